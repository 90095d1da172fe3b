// Many threads read the built-in table, filter and search it at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "catalog/SkyFitCatalog.h"

namespace ov {
namespace {

TEST(CatalogConcurrency, ThreadsReadFilterAndSearchAtOnce)
{
    const std::vector<CatalogStar> expectedField = FilterCatalogByFov(GetBsc5Catalog(), 1.0, 0.4, 0.2, 6.5f);
    const size_t expectedOrion = SearchCatalogByName(GetBsc5Catalog(), "ORI", 1000).size();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                CatalogView view = GetBsc5Catalog();
                double sum = 0.0;
                for (uint64_t i = 0; i < view.count; ++i)
                    sum += view.stars[i].vmag + view.stars[i].name.size();
                if (sum <= 0.0)
                    ++mismatches;
                if (FilterCatalogByFov(view, 1.0, 0.4, 0.2, 6.5f).size() != expectedField.size())
                    ++mismatches;
                if (SearchCatalogByName(view, "ori", 1000).size() != expectedOrion)
                    ++mismatches;
                std::vector<CatalogStar> copy;
                if (!LoadBsc5Catalog(copy) || copy.size() != view.count)
                    ++mismatches;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_FALSE(expectedField.empty());
    EXPECT_GT(expectedOrion, 0u);
}

}  // namespace
}  // namespace ov
