// The PNG encoder's bands of rows on threads of their own, alone so that the
// ThreadSanitizer build stays small.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "SimdTestUtil.h"
#include "simd/SimdLib.h"

namespace {

using ov::test::TestImage;

std::vector<uint8_t> EncodePng(const TestImage& img)
{
    size_t size = 0;
    uint8_t* bytes = SimdImageSaveToMemory(img.data(), img.stride, img.width, img.height, SimdPixelFormatBgr24,
                                           SimdImageFilePng, 6, &size);
    std::vector<uint8_t> out(bytes, bytes + size);
    SimdFree(bytes);
    return out;
}

// Callers on several threads at once, each encode itself split over
// threads: every file is the one a lone call writes, and decodes exactly.
TEST(PngEncodeConcurrency, ConcurrentCallersGetTheLoneCallersFile)
{
    TestImage img(640, 320, 3);  // above the size that is split into bands
    img.Randomize(3);
    const std::vector<uint8_t> alone = EncodePng(img);
    ASSERT_FALSE(alone.empty());

    constexpr int kCallers = 3;
    std::vector<std::vector<uint8_t>> files(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] { files[i] = EncodePng(img); });
    }
    for (auto& t : callers) {
        t.join();
    }
    for (const auto& file : files) {
        EXPECT_EQ(file, alone);
    }

    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = SimdPixelFormatBgr24;
    uint8_t* back = SimdImageLoadFromMemory(alone.data(), alone.size(), &stride, &width, &height, &format);
    ASSERT_NE(back, nullptr);
    for (size_t y = 0; y < img.height; ++y) {
        ASSERT_EQ(std::memcmp(back + y * stride, img.Row(y), img.width * 3), 0) << "row " << y;
    }
    SimdFree(back);
}

}  // namespace
