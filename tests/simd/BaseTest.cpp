// Copy, fill and frame fill on odd sizes with padded strides.
#include <gtest/gtest.h>

#include "SimdTestUtil.h"
#include "simd/SimdLib.h"

namespace {

using ov::test::OddWidths;
using ov::test::TestImage;

TEST(SimdCopyTest, CopiesEveryPixelAndNothingElse)
{
    for (size_t pixelSize : {1u, 3u, 4u}) {
        for (size_t w : OddWidths()) {
            // Source and destination are padded differently, so a copy that used one stride for
            // both images would misplace the rows after the first.
            TestImage src(w, 3, pixelSize, 7), dst(w, 3, pixelSize, 29);
            src.Randomize(static_cast<uint32_t>(w));
            SimdCopy(src.data(), src.stride, w, 3, pixelSize, dst.data(), dst.stride);
            EXPECT_TRUE(dst.SamePixels(src)) << "width " << w << " pixel " << pixelSize;
            EXPECT_TRUE(dst.GuardsIntact());
        }
    }
}

TEST(SimdCopyTest, ContiguousImagesCopyInOneBlock)
{
    // Without padding the stride equals the 16 bytes of a row, so the four rows lie end to end on
    // both sides.
    TestImage src(16, 4, 1, 0), dst(16, 4, 1, 0);
    src.Randomize(3);
    SimdCopy(src.data(), 16, 16, 4, 1, dst.data(), 16);
    EXPECT_TRUE(dst.SamePixels(src));
}

TEST(SimdFillTest, FillsPixelsOnly)
{
    for (size_t pixelSize : {1u, 3u}) {
        for (size_t w : OddWidths()) {
            TestImage img(w, 2, pixelSize);
            SimdFill(img.data(), img.stride, w, 2, pixelSize, 114);
            for (size_t y = 0; y < 2; ++y) {
                for (size_t i = 0; i < w * pixelSize; ++i) {
                    ASSERT_EQ(img.Row(y)[i], 114);
                }
            }
            EXPECT_TRUE(img.GuardsIntact());
        }
    }
}

TEST(SimdFillFrameTest, FillsOutsideTheFrame)
{
    struct Case {
        size_t left, top, right, bottom;
    };
    const size_t w = 17, h = 9;
    // In order: a border one pixel wide, a frame equal to the image (nothing to fill), a frame
    // reaching past the right and bottom, one of zero width, and one whose left lies beyond its
    // right.
    for (const Case& c :
         {Case{1, 1, w - 1, h - 1}, Case{0, 0, w, h}, Case{3, 2, 40, 40}, Case{5, 5, 5, 8}, Case{8, 3, 2, 6}}) {
        TestImage img(w, h);
        SimdFill(img.data(), img.stride, w, h, 1, 0);
        SimdFillFrame(img.data(), img.stride, w, h, 1, c.left, c.top, c.right, c.bottom, 2);
        // Right and bottom are exclusive and cut to the image: 40, 40 becomes 17, 9. Frame 5, 5,
        // 5, 8 has left equal to right, so it is empty and the whole image is expected to be
        // filled.
        const size_t r = std::min(c.right, w), b = std::min(c.bottom, h);
        const bool emptyFrame = c.left >= r || c.top >= b;
        for (size_t y = 0; y < h; ++y) {
            for (size_t x = 0; x < w; ++x) {
                const bool inside = !emptyFrame && x >= c.left && x < r && y >= c.top && y < b;
                ASSERT_EQ(img.At(x, y), inside ? 0 : 2) << x << "," << y << " frame " << c.left << "," << c.top;
            }
        }
        EXPECT_TRUE(img.GuardsIntact());
    }
}

TEST(SimdFillFrameTest, BgrPixelsAreFilledWhole)
{
    TestImage img(5, 4, 3);
    SimdFill(img.data(), img.stride, 5, 4, 3, 0);
    SimdFillFrame(img.data(), img.stride, 5, 4, 3, 1, 1, 4, 3, 9);
    // The frame holds columns 1 to 3 and rows 1 to 2, so these four probes sit on both sides of
    // its left and right edges, in differing channels.
    EXPECT_EQ(img.At(0, 1, 2), 9);
    EXPECT_EQ(img.At(1, 1, 0), 0);
    EXPECT_EQ(img.At(3, 2, 2), 0);
    EXPECT_EQ(img.At(4, 2, 0), 9);
    EXPECT_TRUE(img.GuardsIntact());
}

TEST(SimdCopyTest, ZeroSizesAndNullPointersDoNothing)
{
    TestImage img(4, 4);
    SimdCopy(nullptr, 4, 4, 4, 1, img.data(), img.stride);
    SimdCopy(img.data(), img.stride, 0, 4, 1, nullptr, 4);
    SimdFill(nullptr, 4, 4, 4, 1, 0);
    SimdFillFrame(img.data(), img.stride, 4, 0, 1, 1, 1, 2, 2, 0);
    EXPECT_TRUE(img.GuardsIntact());
    // A new TestImage holds kGuard in its pixels too, so an untouched pixel still reads as kGuard.
    EXPECT_EQ(img.At(0, 0), ov::test::kGuard);
}

}  // namespace
