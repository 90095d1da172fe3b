/*
 * Checks how an event stack is judged fit for star matching, from single helpers up to the whole
 * evaluation. Fixed borders, an optional mask image and the event geometry give a region mask,
 * from which saturated pixels are also removed to give the star mask. Statistics over the region
 * feed the background gate; detected stars then pass a shape filter, a mask lookup, sorting and a
 * count per grid cell. The early tests use tiny hand-made images whose expected numbers can be
 * worked out on paper. The last ones draw a full star field with a meteor and check the accepted
 * result or the first reason for rejection.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "recalibration/EventRecalibrationQuality.h"
#include "support/StarField.h"

namespace ov {
namespace {

using namespace quality_detail;

// An owning gray image of one value.
GrayView Gray(std::size_t w, std::size_t h, uint8_t value)
{
    // The view picks its own stride here, which may exceed the width, so rows are addressed
    // through the stride. Bytes past the width keep whatever they held.
    GrayView v(w, h, GrayView::Gray8);
    for (std::size_t y = 0; y < h; ++y)
        std::fill_n(v.data + y * v.stride, w, value);
    return v;
}

std::size_t Ones(const std::vector<uint8_t>& mask)
{
    // Counts the value 1 exactly, so a mask written with 255 for usable pixels would count as
    // empty.
    return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
}

TEST(StackQualityMasks, UsableViews)
{
    uint8_t pixels[64] = {};
    // The baseline that passes; each line below changes it so that one condition fails.
    EXPECT_TRUE(UsableGrayView(GrayView(8, 8, 8, GrayView::Gray8, pixels)));
    EXPECT_FALSE(UsableGrayView(GrayView(8, 8, 8, GrayView::Gray8, nullptr)));
    // Two Bgr24 pixels need 6 bytes and the stride is 8, so the format alone is what rejects this
    // view.
    EXPECT_FALSE(UsableGrayView(GrayView(2, 8, 8, GrayView::Bgr24, pixels)));
    EXPECT_FALSE(UsableGrayView(GrayView(0, 8, 8, GrayView::Gray8, pixels)));
    EXPECT_FALSE(UsableGrayView(GrayView(8, 0, 8, GrayView::Gray8, pixels)));
    // A stride one byte short of the width would make neighbouring rows overlap; the negative one
    // below describes a bottom-up image, which is refused too.
    EXPECT_FALSE(UsableGrayView(GrayView(8, 8, 7, GrayView::Gray8, pixels)));
    EXPECT_FALSE(UsableGrayView(GrayView(8, 8, -8, GrayView::Gray8, pixels)));
    // A width of 2^31 is one more than a signed 32-bit integer holds. The stride matches it and
    // there is a single row, so neither of those is the cause.
    EXPECT_FALSE(UsableGrayView(GrayView(std::size_t{1} << 31, 1, std::ptrdiff_t{1} << 31, GrayView::Gray8, pixels)));
    // (h - 1) x stride must fit a signed 64-bit offset.
    EXPECT_FALSE(UsableGrayView(GrayView(8, 2147483647, std::ptrdiff_t{1} << 33, GrayView::Gray8, pixels)));
}

// The fixed border takes 10 columns on each side, 10 rows at the top and 48 at the bottom. What
// remains is (w - 20) x (h - 58), so 640 x 480 keeps 620 x 422, and the result has to stop at zero
// instead of wrapping when the image is smaller than the border.
TEST(StackQualityMasks, FixedExclusions)
{
    struct Case {
        std::size_t w, h, keptRows, keptColumns;
    };
    // 59 rows leave a single usable row and 58 leave none; likewise 21 columns leave one and 20
    // none. Once either count is zero the table holds zero for both, since no pixel is left.
    const Case cases[] = {
        {1920, 1080, 1022, 1900}, {640, 480, 422, 620}, {100, 100, 42, 80}, {100, 59, 1, 80},
        {100, 58, 0, 0},          {100, 48, 0, 0},      {20, 100, 0, 0},    {21, 100, 42, 1},
    };
    for (const Case& c : cases) {
        const GrayView stack = Gray(c.w, c.h, 30);
        const MaskData d = BuildMask(stack, nullptr, EventMaskGeometry{}, 12);
        EXPECT_EQ(Ones(d.region_mask), c.keptRows * c.keptColumns) << c.w << "x" << c.h;
        // A value of 30 is far from saturation and there is no event, so both masks must agree.
        EXPECT_EQ(d.star_mask, d.region_mask);
        const ImageStatistics s = ComputeImageStatistics(stack, d.region_mask);
        EXPECT_DOUBLE_EQ(s.masked_fraction, 1.0 - double(c.keptRows * c.keptColumns) / double(c.w * c.h));
        if (c.keptRows) {
            // The two opposite corners of the kept rectangle, (10, 10) and (w - 11, h - 49),
            // followed by the first row below it and the first column to its right.
            EXPECT_EQ(d.region_mask[10 * c.w + 10], 1);
            EXPECT_EQ(d.region_mask[(c.h - 49) * c.w + c.w - 11], 1);
            EXPECT_EQ(d.region_mask[(c.h - 48) * c.w + 10], 0);
            EXPECT_EQ(d.region_mask[10 * c.w + c.w - 10], 0);
        } else {
            // With no pixel in the region there is nothing to take a median of or divide by; the
            // figures must come out as exact zeros and not as NaN.
            EXPECT_EQ(s.masked_fraction, 1.0);
            EXPECT_EQ(s.background_median, 0.0);
            EXPECT_EQ(s.background_mad, 0.0);
            EXPECT_EQ(s.saturated_fraction, 0.0);
        }
    }
    EXPECT_NEAR(1.0 - 1022.0 * 1900 / (1920.0 * 1080), 0.06356, 1e-5);
}

// Saturation starts at 250, so 250 leaves the star mask and 249 stays. The pixel remains in the
// region mask because the saturated fraction is measured over the region.
TEST(StackQualityMasks, MaskImageSaturationAndEvent)
{
    const std::size_t w = 200, h = 150;
    GrayView stack = Gray(w, h, 40);
    stack.data[60 * stack.stride + 70] = 250;  // saturated: out of the star mask only
    stack.data[60 * stack.stride + 71] = 249;
    // A mask image with a wider stride: below 128 excluded.
    GrayView maskImage(w, h, GrayView::Gray8, 64);
    // Without padding, code that stepped through the mask image by width instead of stride would
    // pass unnoticed, so the test stops if the alignment gave none.
    ASSERT_GT(static_cast<std::size_t>(maskImage.stride), w);
    for (std::size_t y = 0; y < h; ++y)
        std::fill_n(maskImage.data + y * maskImage.stride, maskImage.stride, 255);
    maskImage.data[30 * maskImage.stride + 30] = 127;
    maskImage.data[30 * maskImage.stride + 31] = 128;

    EventMaskGeometry g;
    // With a margin of 12 the box covers columns 88 to 121 and rows 28 to 56.
    g.bounding_box = {100, 40, 110, 45};
    // One point inside the image, one left of it, and one so far off that its disc reaches no
    // pixel.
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
    // The disc around (-5, 70) ends at column 7 with a margin of 12, inside the border that is
    // excluded anyway. A margin of 20 takes it to column 15, where its effect shows.
    EXPECT_EQ(wide.region_mask[70 * w + 15], 0);
    EXPECT_EQ(wide.region_mask[70 * w + 16], 1);
}

// Coordinates at the ends of the 64-bit range: adding the margin to them, or squaring a distance
// from them, would overflow unless the geometry is clamped first. Each case compares the number of
// kept pixels with what the fixed border alone leaves.
TEST(StackQualityMasks, GeometryAtTheLimitsClearsWhatItReaches)
{
    const GrayView stack = Gray(100, 100, 40);
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    // The rows and columns left of a 100 x 100 image by the border: 100 - 58 and 100 - 20.
    const std::size_t fixedOnly = 42 * 80;
    struct Case {
        const char* name;
        EventMaskGeometry geometry;
        std::size_t kept;
    };
    // An empty or inverted box clears nothing, not even its margin. The box ending at -11 grows to
    // an exclusive right edge of 1, so it touches column 0, which the border already holds.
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
    // The right edge becomes -1 + 12 = 11, exclusive, so column 10 goes and 79 of the 80 columns
    // stay in each of the 42 rows.
    EXPECT_EQ(Ones(BuildMask(stack, nullptr, g, 12).region_mask), 42u * 79);
}

TEST(StackQualityStatistics, HistogramMedianAndMad)
{
    // Region pixels half 10 and half 11: median 10.5, MAD 0.5.
    const std::size_t w = 100, h = 100;
    // The region spans columns 10 to 89, 40 even and 40 odd, which gives equal halves. An even
    // count takes the mean of the two middle values, and each pixel then lies 0.5 from 10.5.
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
    // The region mask still holds these pixels, or the figures above could not be measured, while
    // the star mask loses all of them.
    EXPECT_EQ(Ones(dw.star_mask), 0u);

    // An odd count: 0, 0, 100 -> median 0, MAD 0; 0, 50, 100 -> 50, 50.
    std::vector<uint8_t> region(3 * 1, 1);
    uint8_t px[3] = {0, 0, 100};
    const GrayView three(3, 1, 3, GrayView::Gray8, px);
    s = ComputeImageStatistics(three, region);
    EXPECT_EQ(s.background_median, 0.0);
    EXPECT_EQ(s.background_mad, 0.0);
    // The view reads px directly, so changing the array changes the image. The deviations from 50
    // are now 50, 0 and 50, whose median is 50.
    px[1] = 50;
    s = ComputeImageStatistics(three, region);
    EXPECT_EQ(s.background_median, 50.0);
    EXPECT_EQ(s.background_mad, 50.0);
}

// Cells are numbered row by row in a 3 x 3 grid, so a cell is 3 x row + column; (300, 100) is row
// 1, column 2 and gives 5. A position on a dividing line belongs to the cell after it.
TEST(StackQualityGrid, CellsAndCoverage)
{
    // Positions outside the image go to the nearest edge cell.
    EXPECT_EQ(GridCell(-1, -1, 300, 300), 0);
    EXPECT_EQ(GridCell(99.999, 0, 300, 300), 0);
    EXPECT_EQ(GridCell(100, 0, 300, 300), 1);
    EXPECT_EQ(GridCell(299.9, 299.9, 300, 300), 8);
    EXPECT_EQ(GridCell(300, 100, 300, 300), 5);
    // A huge x ends in the last column and a NaN y in row 0. Converting such doubles to an integer
    // before limiting them would be undefined behaviour.
    EXPECT_EQ(GridCell(1e300, std::numeric_limits<double>::quiet_NaN(), 300, 300), 2);

    struct Case {
        std::array<int32_t, 9> cells;
        int32_t minGridCells;
        bool covered;
    };
    // Two conditions apply together: at least minGridCells cells hold a star, and the occupied
    // cells span more than one row and more than one column. Cells 0 and 4 meet the second with
    // two stars, then fail once three cells are asked for.
    const Case cases[] = {
        {{1, 0, 0, 1, 0, 0, 1, 0, 0}, 1, false},  // one column
        {{5, 5, 5, 0, 0, 0, 0, 0, 0}, 1, false},  // one row
        {{1, 0, 0, 0, 1, 0, 0, 0, 0}, 1, true},  {{1, 0, 0, 0, 1, 0, 0, 0, 0}, 3, false},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, true},  {{1, 1, 1, 1, 1, 1, 1, 1, 0}, 9, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HasSufficientGridCoverage(c.cells, c.minGridCells), c.covered);
}

// Each excluded pixel gets the median of the usable pixels in its own grid cell, here 30 x 30, so
// the extractor sees no hard edge at a mask. Usable pixels keep their value.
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
    // Column 44 holds a 10 and column 45 an 11. Taking out one of each keeps the halves equal, so
    // the median stays 10.5 and shows the rounding up to 11.
    mask[45 * w + 44] = 0;  // one 10 and one 11 out: 449 of each remain
    mask[45 * w + 45] = 0;
    mask[5 * w + 5] = 0;
    const std::vector<uint8_t> image = FilledExtractionImage(stack, mask);
    // The result is packed at w bytes a row, unlike the stack, which is read through its stride.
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
    // The second argument is the centre to measure from. From 3 the deviations are 2, 1, 1 and 7;
    // sorted, the middle two are 1 and 2, whose mean is 1.5. An empty list gives 0.
    EXPECT_EQ(MadValues({1.0, 2.0, 4.0, 10.0}, 3.0), 1.5);
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

using namespace quality_detail;
using Reason = CandidateRejectReason;

// The defaults describe a star that passes the shape filter, so a test states just the values it
// wants to vary.
ImageStarObs Star(double x, double y, double fwhm = 2.5, double flux = 1000.0, double snr = 30.0, double peak = 80.0)
{
    ImageStarObs s;
    s.x = x;
    s.y = y;
    s.fwhm = fwhm;
    s.flux = flux;
    s.snr = snr;
    s.peak = peak;
    return s;
}

// A stack of `value` whose first `count` region pixels (row by row) take `other`.
GrayView Patched(std::size_t w, std::size_t h, uint8_t value, uint8_t other, std::size_t count)
{
    GrayView v(w, h, GrayView::Gray8);
    for (std::size_t y = 0; y < h; ++y)
        std::fill_n(v.data + y * v.stride, w, value);
    // The loops run over the same rectangle that the fixed border leaves, so `count` is exactly
    // the number of region pixels changed as long as the region is that large. Both conditions
    // test the count, which ends the walk in the middle of a row.
    for (std::size_t y = 10; y + 48 < h && count > 0; ++y)
        for (std::size_t x = 10; x + 10 < w && count > 0; ++x, --count)
            v.data[y * v.stride + x] = other;
    return v;
}

// A stack that cannot be read gives an empty mask and zero figures. A mask image that cannot be
// used is treated as hiding everything: the mask has full size but is all zero, so a broken camera
// mask does not pass for having none.
TEST(StackQualityEvaluation, UnusableStacksAndMaskImages)
{
    uint8_t pixels[100 * 100] = {};
    const GrayView valid(100, 100, 100, GrayView::Gray8, pixels);
    // The Bgr24 view is 33 pixels or 99 bytes wide and fits its stride of 100, so the format is
    // what rejects it.
    const GrayView unusable[] = {
        GrayView(100, 100, 100, GrayView::Gray8, nullptr), GrayView(33, 100, 100, GrayView::Bgr24, pixels),
        GrayView(0, 100, 100, GrayView::Gray8, pixels), GrayView(100, 0, 100, GrayView::Gray8, pixels),
        GrayView(100, 100, 99, GrayView::Gray8, pixels)};
    for (const GrayView& stack : unusable) {
        const ImageQualityResult r = EvaluateEventStackQuality(stack, nullptr, {}, {});
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.reason, Reason::too_few_stars);
        EXPECT_TRUE(r.mask.empty() && r.stars.empty());
        EXPECT_EQ(r.masked_fraction, 0.0);
        EXPECT_EQ(r.background_median, 0.0);
    }
    uint8_t small[99 * 100] = {};
    // The wrong width, the wrong format, and no pixels. All three are put beside a valid stack, so
    // the mask image alone decides the result.
    const GrayView masks[] = {GrayView(99, 100, 99, GrayView::Gray8, small),
                              GrayView(33, 100, 99, GrayView::Bgr24, small),
                              GrayView(100, 100, 100, GrayView::Gray8, nullptr)};
    for (const GrayView& mask : masks) {
        const ImageQualityResult r = EvaluateEventStackQuality(valid, &mask, {}, {});
        EXPECT_EQ(r.reason, Reason::masked_fraction);
        EXPECT_EQ(r.masked_fraction, 1.0);
        EXPECT_EQ(r.mask, std::vector<uint8_t>(100 * 100, 0));
    }
}

TEST(StackQualityEvaluation, BackgroundGateLimits)
{
    // Each figure at its limit passes, just above it fails; in gate order.
    struct Case {
        ImageStatistics s;
        Reason reason;
    };
    // The figures are masked fraction, median, MAD and saturated fraction. The second case breaks
    // all four limits and reports the first; each later case repairs one more figure, so the next
    // reason in line appears.
    const Case cases[] = {
        {{0.2, 220.0, 35.0, 0.02}, Reason::none},
        {{std::nextafter(0.2, 1.0), 220.5, 35.5, 0.03}, Reason::masked_fraction},
        {{0.2, 220.5, 35.5, 0.03}, Reason::background_too_bright},
        {{0.2, 220.0, 35.5, 0.03}, Reason::background_unstable},
        {{0.2, 220.0, 35.0, std::nextafter(0.02, 1.0)}, Reason::saturated},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BackgroundGate(c.s, 0.2), c.reason) << CandidateRejectReasonName(c.reason);
    // A MAD of exactly 35 from the stack's own pixels: half 100, half 170.
    const GrayView stack = Patched(120, 108, 100, 170, 2500);
    const ImageStatistics s = ComputeImageStatistics(stack, BuildMask(stack, nullptr, {}, 12).region_mask);
    EXPECT_EQ(s.background_median, 135.0);
    EXPECT_EQ(s.background_mad, 35.0);
    // The border excludes about 61% of so small an image, so the masked limit is opened to 1 to
    // let the MAD be judged.
    EXPECT_EQ(BackgroundGate(s, 1.0), Reason::none);
}

TEST(StackQualityEvaluation, BackgroundGatesPassAtTheirLimits)
{
    // 120 x 108: a region of 100 x 50 = 5000 pixels.
    constexpr std::size_t kW = 120, kH = 108;
    // Written with the same arithmetic as the evaluation, since the limit case depends on both
    // doubles being equal to the last bit.
    const double maskedFraction = 1.0 - 5000.0 / (kW * kH);
    struct Case {
        const char* name;
        GrayView stack;
        double maxMasked;
        Reason reason;
    };
    // Here too_few_stars means that the background gate let the stack through, because the star
    // gate behind it is set to fail. 100 saturated pixels of 5000 are exactly 2%, and 101 are just
    // over.
    Case cases[] = {
        {"median 220", Patched(kW, kH, 220, 220, 0), 1.0, Reason::too_few_stars},
        {"median 220.5", Patched(kW, kH, 221, 220, 2500), 1.0, Reason::background_too_bright},
        {"MAD 35.5", Patched(kW, kH, 100, 171, 2500), 1.0, Reason::background_unstable},
        {"2% saturated", Patched(kW, kH, 30, 250, 100), 1.0, Reason::too_few_stars},
        {"2.02% saturated", Patched(kW, kH, 30, 250, 101), 1.0, Reason::saturated},
        {"masked fraction at the limit", Patched(kW, kH, 30, 30, 0), maskedFraction, Reason::too_few_stars},
        {"masked fraction above", Patched(kW, kH, 30, 30, 0), std::nextafter(maskedFraction, 0.0),
         Reason::masked_fraction},
        {"NaN limit acts as 0.2", Patched(kW, kH, 30, 30, 0), std::nan(""), Reason::masked_fraction},
        {"1.5 acts as 1", Patched(kW, kH, 30, 30, 0), 1.5, Reason::too_few_stars},
        {"48 rows: all excluded", Patched(kW, 48, 30, 30, 0), 1.0, Reason::too_few_stars},
    };
    for (const Case& c : cases) {
        EventRecalibrationConfig config;
        config.max_masked_fraction = c.maxMasked;
        config.min_stars = 1000;  // the star gate fails whatever the extractor makes of the patterns
        const ImageQualityResult r = EvaluateEventStackQuality(c.stack, nullptr, {}, config);
        EXPECT_FALSE(r.accepted) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name << ": " << CandidateRejectReasonName(r.reason);
        // A rejected stack still returns its full mask, which lets a caller show what was
        // excluded; the star list stays empty.
        EXPECT_EQ(r.mask.size(), c.stack.width * c.stack.height) << c.name;
        EXPECT_TRUE(r.stars.empty()) << c.name;
    }
    // A wholly excluded stack: every figure 0 but the masked fraction; no
    // star, also with a least star count of 0 (acting as 1).
    EventRecalibrationConfig all;
    all.max_masked_fraction = 1.0;
    all.min_stars = 0;
    const ImageQualityResult r = EvaluateEventStackQuality(Patched(kW, 48, 30, 30, 0), nullptr, {}, all);
    EXPECT_EQ(r.masked_fraction, 1.0);
    EXPECT_EQ(r.background_median, 0.0);
    EXPECT_EQ(r.background_mad, 0.0);
    EXPECT_EQ(r.reason, Reason::too_few_stars);

    // Uniform white: too bright before saturated; the default limit at 100 x 100.
    const ImageQualityResult white = EvaluateEventStackQuality(Gray(1920, 1080, 255), nullptr, {}, {});
    // The median of 255 and the saturated fraction of 1 both break their limits, and the
    // brightness is tested first.
    EXPECT_EQ(white.reason, Reason::background_too_bright);
    EXPECT_NEAR(white.masked_fraction, 0.06356, 1e-5);
    EXPECT_EQ(EvaluateEventStackQuality(Gray(100, 100, 20), nullptr, {}, {}).reason, Reason::masked_fraction);
}

TEST(StackQualityShape, FilterKeepsTheMajoritysShape)
{
    // Ten stars close in width (2.50 to 2.59), flux (1000 to 1009) and SNR (30.0 to 30.9) form the
    // majority. Each star added after them differs from it in one respect, and its x tells it
    // apart.
    std::vector<ImageStarObs> stars;
    for (int i = 0; i < 10; ++i)
        stars.push_back(Star(10 * i, 5, 2.5 + 0.01 * i, 1000.0 + i, 30.0 + 0.1 * i));
    stars.push_back(Star(200, 5, 6.0));                       // too wide
    stars.push_back(Star(210, 5, 2.5, 50000.0));              // too bright
    stars.push_back(Star(220, 5, 2.5, 1000.0, 80.0));         // SNR far off
    stars.push_back(Star(230, 5, 0.79));                      // implausible
    stars.push_back(Star(240, 5, 2.5, 1000.0, 4.99));         // implausible
    stars.push_back(Star(250, 5, 2.5, 1000.0, 30.0, 250.0));  // saturated peak
    stars.push_back(Star(260, 5, 2.5, 0.0));                  // no flux
    stars.push_back(Star(270, std::nan(""), 2.5));            // not finite
    const std::vector<ImageStarObs> kept = FilterStarShapes(stars);
    // Must stop the test on failure, because the loop below indexes ten elements.
    ASSERT_EQ(kept.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(kept[i].x, 10 * i);                            // order kept
    EXPECT_EQ(FilterStarShapes({Star(1, 1, 11.9)}).size(), 1u);  // alone, a star passes its own medians
    // A lone star equals its own medians, so this one fails on the fixed upper width limit, which
    // lies between 11.9 and 12.1.
    EXPECT_TRUE(FilterStarShapes({Star(1, 1, 12.1)}).empty());
    EXPECT_TRUE(FilterStarShapes({}).empty());
}

// The margin is three times the median FWHM, rounded up: widths 3 and 9 have the median 6 and give
// 18. With no star to measure it is 12.
TEST(StackQualityShape, SecondMargin)
{
    EXPECT_EQ(SecondMargin({Star(0, 0, 4.2)}), 13);  // ceil(12.6)
    EXPECT_EQ(SecondMargin({Star(0, 0, 4.0)}), 12);
    EXPECT_EQ(SecondMargin({Star(0, 0, 3.0), Star(0, 0, 9.0)}), 18);
    EXPECT_EQ(SecondMargin({}), 12);
    EXPECT_EQ(SecondMargin({Star(0, 0, 12.0)}), 36);
}

// Stars are ordered by y, then x, SNR, flux and FWHM, so the ids, counted from 1, do not depend on
// the order in which stars were found.
TEST(StackQualityStars, OrderIdsAndCells)
{
    std::vector<ImageStarObs> stars = {Star(5, 7, 2.5, 900, 30),
                                       Star(5, 7, 2.5, 800, 30),
                                       Star(5, 7, 2.4, 800, 30),
                                       Star(5, 7, 2.5, 1000, 20),
                                       Star(9, 3),
                                       Star(1, 7)};
    // Set beforehand so that the test sees the flag being cleared.
    for (ImageStarObs& s : stars)
        s.manual = true;
    SortAndAssignObservationIds(stars);
    const double expectX[] = {9, 1, 5, 5, 5, 5};
    const double expectFlux[] = {1000, 1000, 1000, 800, 800, 900};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(stars[i].id, i + 1);
        EXPECT_FALSE(stars[i].manual);
        EXPECT_EQ(stars[i].x, expectX[i]) << i;
        EXPECT_EQ(stars[i].flux, expectFlux[i]) << i;
    }
    EXPECT_EQ(stars[2].snr, 20.0);  // lowest SNR first among equal positions
    EXPECT_EQ(stars[3].fwhm, 2.4);  // then flux, then FWHM

    std::array<int32_t, 9> cells;
    // Stale counts must be overwritten, not added to. Of the four stars the last lies outside the
    // image at (90, -1) and is counted in the nearest cell, number 2.
    cells.fill(7);
    PopulateStarCells(90, 90, {Star(0, 0), Star(30, 0), Star(89, 89), Star(90, -1)}, cells);
    EXPECT_EQ(cells, (std::array<int32_t, 9>{1, 1, 1, 0, 0, 0, 0, 0, 1}));
}

TEST(StackQualityStars, DroppedOnExcludedPixels)
{
    GrayView stack = Gray(200, 200, 20);
    stack.data[100 * stack.stride + 50] = 255;  // saturated
    GrayView maskImage = Gray(200, 200, 255);
    maskImage.data[100 * maskImage.stride + 150] = 0;
    EventMaskGeometry g;
    g.track_points.push_back({100, 40});
    const MaskData d = BuildMask(stack, &maskImage, g, 12);
    struct Case {
        const char* name;
        double x, y;
        bool inside;
    };
    // A star is judged by the pixel nearest to its centre: (50.4, 99.6) falls on the saturated
    // (50, 100), and x = 9.5 rounds to 10, the first column past the border. Row 52 is exactly 12
    // from the track point and still excluded, while 52.5 rounds to 53 and is free.
    const Case cases[] = {
        {"usable", 100, 100, true},
        {"saturated", 50.4, 99.6, false},
        {"border", 9.4, 100, false},
        {"just off the border", 9.5, 100, true},
        {"masked", 150, 100, false},
        {"event margin", 100, 52, false},
        {"outside the margin", 100, 52.5, true},
        {"beyond the last column", 199.01, 100, false},
        {"NaN", std::nan(""), 100, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StarInsideMask(Star(c.x, c.y), d.star_mask, 200, 200), c.inside) << c.name;
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

using Reason = CandidateRejectReason;

// A 1920 x 1080 event stack: stars spread over the chosen grid cells, a
// meteor with its geometry, and a camera mask hiding the lower-left corner.
struct EventStack {
    test::StarField field;
    GrayView mask;
    EventMaskGeometry geometry;
};

// The streak's extent widened by 60 pixels on each side, so that no drawn star is lost to the
// event margin.
bool NearMeteor(double x, double y)
{
    return x > 640 && x < 1160 && y > 340 && y < 660;
}

bool UnderMask(double x, double y)
{
    return x < 300 && y > 800;
}

// The seed is fixed, so every run draws the same stars for the same arguments.
EventStack MakeStack(const std::vector<int>& cells, int perCell, uint8_t background = 20)
{
    uint64_t state = 12345;
    auto next = [&state](double span) {
        // Unsigned overflow wraps by definition, which this generator relies on. The top 53 bits
        // divided by 2^53 give a value from 0 up to but not including 1, scaled to the span.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0 * span;
    };
    std::vector<test::FieldStar> stars;
    for (int cell : cells) {
        const double x0 = (cell % 3) * 640.0, y0 = (cell / 3) * 360.0;
        // Only accepted positions count, so a refused one is drawn again. A cell lying wholly
        // under the meteor or the mask would loop forever; the centre cell has just the strip from
        // x = 1160 to 1220 left.
        for (int placed = 0; placed < perCell;) {
            test::FieldStar s;
            // Keeping 60 pixels from the cell's edges also keeps stars off the fixed border: the
            // lowest row drawn is below 1020, and usable rows end at 1031.
            s.x = x0 + 60 + next(520);
            s.y = y0 + 60 + next(240);
            s.vmag = 3.0 + next(0.5);
            if (NearMeteor(s.x, s.y) || UnderMask(s.x, s.y))
                continue;
            stars.push_back(s);
            ++placed;
        }
    }
    test::StarFieldOptions options;
    options.background = background;
    // Light noise: on a 1080p frame of sigma 3 the extractor finds some 120
    // noise blobs, which would outvote 60 stars in the shape filter.
    options.noiseSigma = 0.6;
    EventStack e{test::DrawStarField(stars, options), Gray(1920, 1080, 255), {}};
    // The meteor: a bright streak from (700, 400) to (1100, 600), five pixels wide.
    GrayView& image = e.field.image;
    for (int i = 0; i <= 400; ++i) {
        const int cx = 700 + i, cy = 400 + i / 2;
        // 240 lies below the saturation level, so the streak is kept out by its geometry and adds
        // nothing to the saturated fraction.
        for (int dy = -2; dy <= 2; ++dy)
            image.data[(cy + dy) * image.stride + cx] = 240;
        // Track points are about 22 pixels apart, less than twice the margin of 12, so
        // neighbouring discs overlap along the streak.
        if (i % 20 == 0)
            e.geometry.track_points.push_back({cx, cy});
    }
    // Right and bottom are exclusive: the streak covers columns 700 to 1100 and rows 398 to 602.
    e.geometry.bounding_box = Simd::Rectangle<int64_t>(698, 398, 1103, 603);
    for (int y = 801; y < 1080; ++y)
        std::fill_n(e.mask.data + y * e.mask.stride, 300, 0);
    return e;
}

TEST(StackQualityField, StarFieldWithAMeteorIsAccepted)
{
    const EventStack e = MakeStack({0, 1, 2, 3, 4, 5, 6, 7, 8}, 7);
    EventRecalibrationConfig config;
    config.min_grid_cells = 12;  // acts as 9: every cell holds stars
    const ImageQualityResult r = EvaluateEventStackQuality(e.field.image, &e.mask, e.geometry, config);
    ASSERT_TRUE(r.accepted) << CandidateRejectReasonName(r.reason);
    EXPECT_EQ(r.reason, Reason::none);
    EXPECT_EQ(r.mask.size(), 1920u * 1080u);
    // Nearly every drawn star found, each star found near a drawn one.
    EXPECT_GE(r.stars.size() + 3, e.field.truth.size());
    for (const ImageStarObs& s : r.stars) {
        double nearest = 1e9;
        for (const test::FieldStar& t : e.field.truth)
            nearest = std::min(nearest, std::hypot(s.x - t.x, s.y - t.y));
        EXPECT_LT(nearest, 1.0) << s.x << "," << s.y;
    }
    // Seven stars were drawn in each cell and at least five must be found there. The sum shows
    // that every reported star is counted in exactly one cell.
    int32_t total = 0;
    for (int32_t n : r.star_cells) {
        EXPECT_GE(n, 5);
        total += n;
    }
    EXPECT_EQ(total, static_cast<int32_t>(r.stars.size()));
    for (std::size_t i = 0; i < r.stars.size(); ++i) {
        const ImageStarObs& s = r.stars[i];
        EXPECT_EQ(s.id, static_cast<int32_t>(i + 1));
        EXPECT_FALSE(s.manual);
        if (i > 0) {
            const ImageStarObs& p = r.stars[i - 1];
            EXPECT_TRUE(p.y < s.y || (p.y == s.y && p.x <= s.x));
        }
        for (const auto& t : e.geometry.track_points)
            EXPECT_GT(std::hypot(s.x - t.x, s.y - t.y), 12.0);
        EXPECT_FALSE(UnderMask(s.x, s.y));
        // Rounds to the nearest pixel, as the mask lookup for stars does; the mask is packed at
        // 1920 bytes a row.
        EXPECT_EQ(r.mask[static_cast<std::size_t>(std::lround(s.y)) * 1920 + std::lround(s.x)], 1);
    }
    // The meteor and the masked corner are out of the usable pixels.
    EXPECT_EQ(r.mask[500 * 1920 + 900], 0);
    EXPECT_EQ(r.mask[1000 * 1920 + 100], 0);
    EXPECT_LT(r.background_mad, 5.0);
    EXPECT_NEAR(r.background_median, 20.0, 1.0);
}

TEST(StackQualityField, StarFieldRejections)
{
    struct Case {
        const char* name;
        std::vector<int> cells;
        int perCell;
        uint8_t background;
        bool saturatedPatch;
        int minGridCells;
        Reason reason;
    };
    // The first case draws 15 stars in five cells, enough for a least cell count of 4, so the star
    // count is what fails. The last draws 30 in one column, and a least cell count of 0 does not
    // lift the demand for a second column.
    const Case cases[] = {
        {"fewer stars", {0, 2, 4, 6, 8}, 3, 20, false, 4, Reason::too_few_stars},
        {"bright sky", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 7, 230, false, 4, Reason::background_too_bright},
        {"saturated patch", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 7, 20, true, 4, Reason::saturated},
        {"one column, any least cell count", {0, 3, 6}, 10, 20, false, 0, Reason::poor_grid_coverage},
    };
    for (const Case& c : cases) {
        EventStack e = MakeStack(c.cells, c.perCell, c.background);
        // The patch of 300 x 300 = 90000 pixels is at least 4.6% of the region, above the 2%
        // limit, yet far too small to move the median. It lies clear of the meteor's margin, so
        // none of it is excluded.
        if (c.saturatedPatch)
            for (int y = 100; y < 400; ++y)
                std::fill_n(e.field.image.data + y * e.field.image.stride + 1200, 300, 255);
        EventRecalibrationConfig config;
        config.min_grid_cells = c.minGridCells;
        const ImageQualityResult r = EvaluateEventStackQuality(e.field.image, &e.mask, e.geometry, config);
        EXPECT_FALSE(r.accepted) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name << ": " << CandidateRejectReasonName(r.reason);
    }
}

}  // namespace
}  // namespace ov
