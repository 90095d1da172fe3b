// Access to the built-in table: copies, the field-of-view filter and the
// name search.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "catalog/SkyFitCatalog.h"
#include "skyfit/SkyFitAstrometry.h"

namespace ov {
namespace {

const CatalogStar& StarById(int32_t id)
{
    CatalogView view = GetBsc5Catalog();
    for (uint64_t i = 0; i < view.count; ++i)
        if (view.stars[i].id == id)
            return view.stars[i];
    ADD_FAILURE() << "no star " << id;
    return view.stars[0];
}

std::vector<int32_t> Ids(const std::vector<CatalogStar>& stars)
{
    std::vector<int32_t> ids;
    for (const CatalogStar& s : stars)
        ids.push_back(s.id);
    return ids;
}

TEST(LoadBsc5Catalog, ReplacesTheContentByAFullCopy)
{
    std::vector<CatalogStar> out(3);
    out[0].name = "left over";
    std::string error;
    ASSERT_TRUE(LoadBsc5Catalog(out, &error));
    EXPECT_EQ(error, "");
    ASSERT_EQ(out.size(), 9096u);
    CatalogView view = GetBsc5Catalog();
    EXPECT_EQ(out[0].name, view.stars[0].name);
    EXPECT_EQ(out[9095].id, view.stars[9095].id);
    EXPECT_NE(out.data(), view.stars);
}

TEST(LoadBsc5Catalog, PathOverloadReadsNothing)
{
    std::vector<CatalogStar> out(1);
    EXPECT_TRUE(LoadBsc5Catalog("/nonexistent/bsc5.dat", out));
    EXPECT_EQ(out.size(), 9096u);
    EXPECT_EQ(out[0].id, 2491);
}

TEST(FilterCatalogByFov, ZeroRadiusKeepsOnlyRowsAtTheCentre)
{
    // The two components of 29 Gam Vir share one catalogue position.
    const CatalogStar& gamVir = StarById(4825);
    auto found = FilterCatalogByFov(GetBsc5Catalog(), gamVir.ra_rad, gamVir.dec_rad, 0.0, 99.0f);
    EXPECT_EQ(Ids(found), (std::vector<int32_t>{4825, 4826}));

    const CatalogStar& sirius = StarById(2491);
    found = FilterCatalogByFov(GetBsc5Catalog(), sirius.ra_rad, sirius.dec_rad, 0.0, 99.0f);
    EXPECT_EQ(Ids(found), (std::vector<int32_t>{2491}));
}

TEST(FilterCatalogByFov, RowsExactlyAtTheRadiusAndTheMagnitudeLimitPass)
{
    const CatalogStar& eta = StarById(1165);  // Alcyone, in the Pleiades
    const CatalogStar& edge = StarById(1144);
    const double radius = AngularSep(edge.ra_rad, edge.dec_rad, eta.ra_rad, eta.dec_rad);
    auto found = FilterCatalogByFov(GetBsc5Catalog(), eta.ra_rad, eta.dec_rad, radius, edge.vmag);
    // Table order: brightest first, ids ascending within one magnitude.
    EXPECT_EQ(Ids(found), (std::vector<int32_t>{1165, 1178, 1142, 1149, 1156, 1145, 1180, 1172, 1140, 1144}));

    found = FilterCatalogByFov(GetBsc5Catalog(), eta.ra_rad, eta.dec_rad, std::nextafter(radius, 0.0), edge.vmag);
    EXPECT_EQ(found.size(), 9u);
    found = FilterCatalogByFov(GetBsc5Catalog(), eta.ra_rad, eta.dec_rad, radius, std::nextafter(edge.vmag, 0.0f));
    EXPECT_EQ(found.size(), 9u);
}

TEST(FilterCatalogByFov, NegativeRadiusOrEmptyViewGiveNothing)
{
    const CatalogStar& sirius = StarById(2491);
    EXPECT_TRUE(FilterCatalogByFov(GetBsc5Catalog(), sirius.ra_rad, sirius.dec_rad, -1e-9, 99.0f).empty());
    EXPECT_TRUE(FilterCatalogByFov(CatalogView{}, 0.0, 0.0, 10.0, 99.0f).empty());
    CatalogView none{GetBsc5Catalog().stars, 0};
    EXPECT_TRUE(FilterCatalogByFov(none, sirius.ra_rad, sirius.dec_rad, 10.0, 99.0f).empty());
}

TEST(SearchCatalogByName, EmptyQueryGivesTheBrightestRows)
{
    auto found = SearchCatalogByName(GetBsc5Catalog(), "", 10);
    ASSERT_EQ(found.size(), 10u);
    CatalogView view = GetBsc5Catalog();
    for (size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ(found[i].id, view.stars[i].id);
}

TEST(SearchCatalogByName, IgnoresCaseAndKeepsViewOrder)
{
    auto lower = SearchCatalogByName(GetBsc5Catalog(), "cru", std::numeric_limits<uint64_t>::max());
    auto upper = SearchCatalogByName(GetBsc5Catalog(), "CRU", std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(lower.size(), 16u);
    EXPECT_EQ(Ids(lower), Ids(upper));
    EXPECT_EQ(Ids(SearchCatalogByName(GetBsc5Catalog(), "Cru", 3)), (std::vector<int32_t>{4853, 4730, 4763}));
    EXPECT_EQ(Ids(SearchCatalogByName(GetBsc5Catalog(), "gam cru", 5)), (std::vector<int32_t>{4763, 4764}));
}

TEST(SearchCatalogByName, LimitsAndUnusualQueries)
{
    EXPECT_TRUE(SearchCatalogByName(GetBsc5Catalog(), "", 0).empty());
    EXPECT_TRUE(SearchCatalogByName(GetBsc5Catalog(), "Sirius", 10).empty());
    // Non-ASCII bytes (UTF-8 "Ωμέγα") must neither trip the sanitizers nor
    // match anything.
    EXPECT_TRUE(SearchCatalogByName(GetBsc5Catalog(), "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1", 10).empty());
    auto all = SearchCatalogByName(GetBsc5Catalog(), "", std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(all.size(), 9096u);
    EXPECT_TRUE(SearchCatalogByName(CatalogView{}, "", std::numeric_limits<uint64_t>::max()).empty());
}

}  // namespace
}  // namespace ov
