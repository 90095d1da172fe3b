#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "recalibration/EventRecalibrationQuality.h"

namespace ov {
namespace {

using namespace quality_detail;

// An owning gray image of one value.
GrayView Gray(std::size_t w, std::size_t h, uint8_t value)
{
    GrayView v(w, h, GrayView::Gray8);
    for (std::size_t y = 0; y < h; ++y)
        std::fill_n(v.data + y * v.stride, w, value);
    return v;
}

std::size_t Ones(const std::vector<uint8_t>& mask)
{
    return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
}

TEST(StackQualityMasks, UsableViews)
{
    uint8_t pixels[64] = {};
    EXPECT_TRUE(UsableGrayView(GrayView(8, 8, 8, GrayView::Gray8, pixels)));
    EXPECT_FALSE(UsableGrayView(GrayView(8, 8, 8, GrayView::Gray8, nullptr)));
    EXPECT_FALSE(UsableGrayView(GrayView(2, 8, 8, GrayView::Bgr24, pixels)));
    EXPECT_FALSE(UsableGrayView(GrayView(0, 8, 8, GrayView::Gray8, pixels)));
    EXPECT_FALSE(UsableGrayView(GrayView(8, 0, 8, GrayView::Gray8, pixels)));
    EXPECT_FALSE(UsableGrayView(GrayView(8, 8, 7, GrayView::Gray8, pixels)));
    EXPECT_FALSE(UsableGrayView(GrayView(8, 8, -8, GrayView::Gray8, pixels)));
    EXPECT_FALSE(UsableGrayView(GrayView(std::size_t{1} << 31, 1, std::ptrdiff_t{1} << 31, GrayView::Gray8, pixels)));
    // (h - 1) x stride must fit a signed 64-bit offset.
    EXPECT_FALSE(UsableGrayView(GrayView(8, 2147483647, std::ptrdiff_t{1} << 33, GrayView::Gray8, pixels)));
}

TEST(StackQualityMasks, FixedExclusions)
{
    struct Case {
        std::size_t w, h, keptRows, keptColumns;
    };
    const Case cases[] = {
        {1920, 1080, 1022, 1900}, {640, 480, 422, 620}, {100, 100, 42, 80}, {100, 59, 1, 80},
        {100, 58, 0, 0},          {100, 48, 0, 0},      {20, 100, 0, 0},    {21, 100, 42, 1},
    };
    for (const Case& c : cases) {
        const GrayView stack = Gray(c.w, c.h, 30);
        const MaskData d = BuildMask(stack, nullptr, EventMaskGeometry{}, 12);
        EXPECT_EQ(Ones(d.region_mask), c.keptRows * c.keptColumns) << c.w << "x" << c.h;
        EXPECT_EQ(d.star_mask, d.region_mask);
        const ImageStatistics s = ComputeImageStatistics(stack, d.region_mask);
        EXPECT_DOUBLE_EQ(s.masked_fraction, 1.0 - double(c.keptRows * c.keptColumns) / double(c.w * c.h));
        if (c.keptRows) {
            EXPECT_EQ(d.region_mask[10 * c.w + 10], 1);
            EXPECT_EQ(d.region_mask[(c.h - 49) * c.w + c.w - 11], 1);
            EXPECT_EQ(d.region_mask[(c.h - 48) * c.w + 10], 0);
            EXPECT_EQ(d.region_mask[10 * c.w + c.w - 10], 0);
        } else {
            EXPECT_EQ(s.masked_fraction, 1.0);
            EXPECT_EQ(s.background_median, 0.0);
            EXPECT_EQ(s.background_mad, 0.0);
            EXPECT_EQ(s.saturated_fraction, 0.0);
        }
    }
    EXPECT_NEAR(1.0 - 1022.0 * 1900 / (1920.0 * 1080), 0.06356, 1e-5);
}

TEST(StackQualityMasks, MaskImageSaturationAndEvent)
{
    const std::size_t w = 200, h = 150;
    GrayView stack = Gray(w, h, 40);
    stack.data[60 * stack.stride + 70] = 250;  // saturated: out of the star mask only
    stack.data[60 * stack.stride + 71] = 249;
    // A mask image with a wider stride: below 128 excluded.
    GrayView maskImage(w, h, GrayView::Gray8, 64);
    ASSERT_GT(static_cast<std::size_t>(maskImage.stride), w);
    for (std::size_t y = 0; y < h; ++y)
        std::fill_n(maskImage.data + y * maskImage.stride, maskImage.stride, 255);
    maskImage.data[30 * maskImage.stride + 30] = 127;
    maskImage.data[30 * maskImage.stride + 31] = 128;

    EventMaskGeometry g;
    g.bounding_box = {100, 40, 110, 45};
    g.track_points = {{150, 80}, {-5, 70}, {1000, 1000}};
    const MaskData d = BuildMask(stack, &maskImage, g, 12);
    auto region = [&](std::size_t x, std::size_t y) { return d.region_mask[y * w + x]; };
    auto star = [&](std::size_t x, std::size_t y) { return d.star_mask[y * w + x]; };
    EXPECT_EQ(region(30, 30), 0);
    EXPECT_EQ(region(31, 30), 1);
    EXPECT_EQ(region(70, 60), 1);
    EXPECT_EQ(star(70, 60), 0);
    EXPECT_EQ(star(71, 60), 1);
    // The box grows by the margin on every side, right and bottom exclusive.
    EXPECT_EQ(region(88, 28), 0);
    EXPECT_EQ(region(87, 28), 1);
    EXPECT_EQ(region(121, 56), 0);
    EXPECT_EQ(region(122, 56), 1);
    EXPECT_EQ(region(121, 57), 1);
    // A disc of radius 12, its edge included.
    EXPECT_EQ(region(162, 80), 0);
    EXPECT_EQ(region(163, 80), 1);
    EXPECT_EQ(region(150 + 8, 80 + 8), 0);  // 128 <= 144
    EXPECT_EQ(region(150 + 9, 80 + 9), 1);  // 162 > 144
    // A point left of the image still clears what its disc reaches.
    const MaskData wide = BuildMask(stack, &maskImage, g, 20);
    EXPECT_EQ(wide.region_mask[70 * w + 15], 0);
    EXPECT_EQ(wide.region_mask[70 * w + 16], 1);
}

TEST(StackQualityMasks, GeometryAtTheLimitsClearsWhatItReaches)
{
    const GrayView stack = Gray(100, 100, 40);
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    const std::size_t fixedOnly = 42 * 80;
    struct Case {
        const char* name;
        EventMaskGeometry geometry;
        std::size_t kept;
    };
    const Case cases[] = {
        {"empty box", {{50, 50, 50, 60}, {}}, fixedOnly},
        {"inverted box", {{60, 50, 50, 60}, {}}, fixedOnly},
        {"box over everything", {{lo, lo, hi, hi}, {}}, 0},
        {"box far left", {{lo, 0, lo + 5, 100}, {}}, fixedOnly},
        {"box far right", {{hi - 5, 0, hi, 100}, {}}, fixedOnly},
        {"box ending just inside", {{lo, lo, -11, hi}, {}}, fixedOnly - 42 * 0},
        {"points far away", {{0, 0, 0, 0}, {{lo, lo}, {hi, hi}, {lo, 50}, {50, hi}}}, fixedOnly},
    };
    for (const Case& c : cases) {
        const MaskData d = BuildMask(stack, nullptr, c.geometry, 12);
        EXPECT_EQ(Ones(d.region_mask), c.kept) << c.name;
    }
    // A box whose right edge plus the margin reaches column 10 clears it.
    EventMaskGeometry g{{lo, lo, -1, hi}, {}};
    EXPECT_EQ(Ones(BuildMask(stack, nullptr, g, 12).region_mask), 42u * 79);
}

TEST(StackQualityStatistics, HistogramMedianAndMad)
{
    // Region pixels half 10 and half 11: median 10.5, MAD 0.5.
    const std::size_t w = 100, h = 100;
    GrayView stack = Gray(w, h, 10);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; x += 2)
            stack.data[y * stack.stride + x] = 11;
    const MaskData d = BuildMask(stack, nullptr, EventMaskGeometry{}, 12);
    ImageStatistics s = ComputeImageStatistics(stack, d.region_mask);
    EXPECT_EQ(s.background_median, 10.5);
    EXPECT_EQ(s.background_mad, 0.5);
    EXPECT_EQ(s.saturated_fraction, 0.0);

    // Uniform 255: everything saturated, median 255, no spread.
    const GrayView white = Gray(1920, 1080, 255);
    const MaskData dw = BuildMask(white, nullptr, EventMaskGeometry{}, 12);
    s = ComputeImageStatistics(white, dw.region_mask);
    EXPECT_EQ(s.background_median, 255.0);
    EXPECT_EQ(s.background_mad, 0.0);
    EXPECT_EQ(s.saturated_fraction, 1.0);
    EXPECT_EQ(Ones(dw.star_mask), 0u);

    // An odd count: 0, 0, 100 -> median 0, MAD 0; 0, 50, 100 -> 50, 50.
    std::vector<uint8_t> region(3 * 1, 1);
    uint8_t px[3] = {0, 0, 100};
    const GrayView three(3, 1, 3, GrayView::Gray8, px);
    s = ComputeImageStatistics(three, region);
    EXPECT_EQ(s.background_median, 0.0);
    EXPECT_EQ(s.background_mad, 0.0);
    px[1] = 50;
    s = ComputeImageStatistics(three, region);
    EXPECT_EQ(s.background_median, 50.0);
    EXPECT_EQ(s.background_mad, 50.0);
}

TEST(StackQualityGrid, CellsAndCoverage)
{
    EXPECT_EQ(GridCell(-1, -1, 300, 300), 0);
    EXPECT_EQ(GridCell(99.999, 0, 300, 300), 0);
    EXPECT_EQ(GridCell(100, 0, 300, 300), 1);
    EXPECT_EQ(GridCell(299.9, 299.9, 300, 300), 8);
    EXPECT_EQ(GridCell(300, 100, 300, 300), 5);
    EXPECT_EQ(GridCell(1e300, std::numeric_limits<double>::quiet_NaN(), 300, 300), 2);

    struct Case {
        std::array<int32_t, 9> cells;
        int32_t minGridCells;
        bool covered;
    };
    const Case cases[] = {
        {{1, 0, 0, 1, 0, 0, 1, 0, 0}, 1, false},  // one column
        {{5, 5, 5, 0, 0, 0, 0, 0, 0}, 1, false},  // one row
        {{1, 0, 0, 0, 1, 0, 0, 0, 0}, 1, true},  {{1, 0, 0, 0, 1, 0, 0, 0, 0}, 3, false},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, true},  {{1, 1, 1, 1, 1, 1, 1, 1, 0}, 9, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HasSufficientGridCoverage(c.cells, c.minGridCells), c.covered);
}

TEST(StackQualityFill, ExcludedPixelsTakeTheirCellsMedian)
{
    const std::size_t w = 90, h = 90;
    GrayView stack = Gray(w, h, 20);
    // Usable pixels of the centre cell hold 10 and 11 (median 10.5 -> 11),
    // the bottom-right cell has none usable and takes the overall median.
    for (std::size_t y = 30; y < 60; ++y)
        for (std::size_t x = 30; x < 60; ++x)
            stack.data[y * stack.stride + x] = static_cast<uint8_t>(10 + (x % 2));
    std::vector<uint8_t> mask(w * h, 1);
    for (std::size_t y = 60; y < 90; ++y)
        for (std::size_t x = 60; x < 90; ++x)
            mask[y * w + x] = 0;
    mask[45 * w + 44] = 0;  // one 10 and one 11 out: 449 of each remain
    mask[45 * w + 45] = 0;
    mask[5 * w + 5] = 0;
    const std::vector<uint8_t> image = FilledExtractionImage(stack, mask);
    EXPECT_EQ(image[45 * w + 45], 11);
    EXPECT_EQ(image[45 * w + 46], stack.data[45 * stack.stride + 46]);
    EXPECT_EQ(image[5 * w + 5], 20);
    EXPECT_EQ(image[70 * w + 70], 20);

    // Nothing usable anywhere: the fill is 0.
    const std::vector<uint8_t> none = FilledExtractionImage(stack, std::vector<uint8_t>(w * h, 0));
    EXPECT_EQ(std::count(none.begin(), none.end(), 0), static_cast<std::ptrdiff_t>(w * h));
}

TEST(StackQualityShape, MadValues)
{
    EXPECT_EQ(MadValues({}, 1.0), 0.0);
    EXPECT_EQ(MadValues({1.0, 2.0, 4.0, 10.0}, 3.0), 1.5);
}

}  // namespace
}  // namespace ov
