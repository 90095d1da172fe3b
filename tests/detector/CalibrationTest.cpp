// Calibration: scene model, search region, ROI mask, threshold blocks and
// the scene images built for a frame size.
#include "DetectorTestPeer.h"
#include "detector/Detector.h"
#include "detector/ImageOps.h"

#include <gtest/gtest.h>

namespace Simd::Motion {
namespace {

using Image = View<MiAllocator>;
using Peer = DetectorTestPeer;

// A detector with short names for its scene and model. Members are initialised in declaration
// order, so the detector must stay first and the scene before the model. Being references, the
// names show the state after each later Calibrate too.
struct Calibrated {
    Detector detector;
    Detector::Scene& scene = Peer::Scene(detector);
    Detector::Model& model = scene.model;
};

// The side is a quarter of the shorter frame side, held within 96 to 160. For 640 x 480 that is
// 120, giving 6 columns by 4 rows; for 320 x 240 the quarter is 60, raised to 96, giving 4 by 3.
TEST(DetectorCalibration, ThresholdBlockGrid)
{
    struct Case {
        long width, height;
        size_t blocks;
        int64_t side;
        int64_t lastRowHeight;
    };
    for (const Case c : {Case{1920, 1080, 84, 160, 120}, Case{640, 480, 24, 120, 120}, Case{320, 240, 12, 96, 48},
                         Case{1280, 720, 40, 160, 80}}) {
        Calibrated d;
        Peer::Calibrate(d.detector, c.width, c.height);
        const auto& blocks = d.model.thresholdBlocks;
        ASSERT_EQ(blocks.size(), c.blocks) << c.width << "x" << c.height;
        EXPECT_EQ(blocks[0].right - blocks[0].left, c.side);
        // Blocks at the right and bottom are cut off at the frame's edge: at 1920 x 1080, six rows
        // of 160 leave 120 for the seventh.
        EXPECT_EQ(blocks.back().right, c.width);
        EXPECT_EQ(blocks.back().bottom - blocks.back().top, c.lastRowHeight);
        EXPECT_EQ(blocks[0].count, c.side * c.side);  // whole-frame ROI: every pixel inside
        EXPECT_EQ(d.scene.blockThresholds.size(), c.blocks);
    }
}

TEST(DetectorCalibration, SameSizeKeepsStateNewSizeRebuilds)
{
    Calibrated d;
    Peer::Calibrate(d.detector, 640, 480);
    // Values that calibration itself would not produce are planted, so that kept state can be told
    // from rebuilt state.
    d.scene.blockThresholds[0] = 99;
    d.scene.thresholdUpdateCount = 5;
    d.scene.lastFrameValid = true;
    Peer::Calibrate(d.detector, 640, 480);
    EXPECT_EQ(d.scene.blockThresholds[0], 99);
    EXPECT_EQ(d.scene.thresholdUpdateCount, 5);
    EXPECT_TRUE(d.scene.lastFrameValid);

    // A new size discards all of it: 1280 x 720 has 8 x 5 blocks, each starting again at threshold
    // 15, and the last frame no longer counts as valid.
    Peer::Calibrate(d.detector, 1280, 720);
    EXPECT_EQ(d.model.thresholdBlocks.size(), 40u);
    EXPECT_EQ(d.scene.blockThresholds, std::vector<int32_t>(40, 15));
    EXPECT_EQ(d.scene.thresholdUpdateCount, 0);
    EXPECT_FALSE(d.scene.lastFrameValid);
    EXPECT_EQ(d.scene.diff.width, 1280u);
    EXPECT_EQ(d.scene.frameInterval, 0.04);
}

// A width of 321 is no multiple of a vector size, so rows need padding and a stride merely equal
// to the width would show.
TEST(DetectorCalibration, SceneImagesShareOneAlignedStride)
{
    Calibrated d;
    Peer::Calibrate(d.detector, 321, 200);
    const ptrdiff_t stride = d.scene.diff.stride;
    EXPECT_EQ(stride % static_cast<ptrdiff_t>(SimdAlignment()), 0);
    EXPECT_GE(stride, 321);
    // With one stride for all, an offset of y * stride + x names the same pixel in each of these
    // images; the search region's scanlines are stored as such offsets.
    for (const Image* image : {&d.scene.lastFrame, &d.scene.accum, &d.scene.hitAccum, &d.scene.medianWork,
                               &d.scene.segMask[0], &d.model.roiMask[0]})
        EXPECT_EQ(image->stride, stride);
    EXPECT_EQ(d.scene.hitAccum.At(100, 100), 0);
    EXPECT_EQ(d.scene.accum.At(7, 9), 0);
    EXPECT_EQ(d.scene.segmentationThresholds.create, 25);
    EXPECT_EQ(d.scene.segmentationThresholds.expand, 12);
    // (321^2 + 200^2) * 0.0001^2 truncates to 0.
    EXPECT_EQ(d.scene.minShiftSquared, 0);
}

TEST(DetectorCalibration, SearchRegionIsTheFrameWithoutItsBorder)
{
    Calibrated d;
    Peer::Calibrate(d.detector, 50, 40);
    ASSERT_EQ(d.model.searchRegion.size(), 1u);
    const auto& area = d.model.searchRegion[0];
    // Right and bottom are exclusive, so a 50 x 40 frame less one pixel on each side leaves 48
    // columns and 38 rows.
    EXPECT_EQ(area.rect, DetectorRecords::Rect(1, 1, 49, 39));
    EXPECT_EQ(area.level, 0);
    // The whole-frame ROI: one run per row, columns 1..48.
    ASSERT_EQ(area.scanlines.size(), 38u);
    const int64_t stride = d.model.roiMask[0].stride;
    // A run is a pair of offsets into the mask, its end exclusive: row 1 from column 1 up to, but
    // not including, column 49.
    EXPECT_EQ(area.scanlines[0], std::make_pair(1 * stride + 1, 1 * stride + 49));
    EXPECT_EQ(area.scanlines.back(), std::make_pair(38 * stride + 1, 38 * stride + 49));
}

TEST(DetectorCalibration, PolygonRoiIsScanConverted)
{
    Calibrated d;
    Peer::PublicModel(d.detector) = Model({0.005, 0.005}, Model::WholeFrame());
    Peer::Calibrate(d.detector, 100, 100);
    // The corners at the right and bottom are clamped to the last pixel, 99 rather than 100, which
    // is why the mask ends one pixel short below.
    const std::vector<Simd::Point<long>> expected = {{0, 0}, {99, 0}, {99, 99}, {0, 99}};
    EXPECT_EQ(d.model.screenRoi, expected);
    const Image& mask = d.model.roiMask[0];
    EXPECT_EQ(mask.At(0, 0), 255);
    EXPECT_EQ(mask.At(98, 98), 255);
    EXPECT_EQ(mask.At(99, 50), 0);  // the clamped last column stays outside
    EXPECT_EQ(mask.At(50, 99), 0);  // and so does the last row
}

// Without a polygon the corners lie at the full width and height, not clamped to the last pixel as
// for a given polygon, so the last pixel (29, 19) is inside.
TEST(DetectorCalibration, NoPolygonCoversTheWholeFrame)
{
    Calibrated d;
    Peer::PublicModel(d.detector).roi.clear();
    Peer::Calibrate(d.detector, 30, 20);
    const std::vector<Simd::Point<long>> corners = {{0, 0}, {30, 0}, {30, 20}, {0, 20}};
    EXPECT_EQ(d.model.screenRoi, corners);
    EXPECT_EQ(d.model.roiMask[0].At(29, 19), 255);
}

TEST(DetectorCalibration, MaskOfAnotherSizeIsResizedBilinearly)
{
    Calibrated d;
    Image small(50, 25, Image::Gray8);
    FillPixels(small, 0);
    // The left half is white and the right half black, so blending can show only at the seam
    // between them.
    for (size_t y = 0; y < small.height; ++y)
        for (size_t x = 0; x < small.width / 2; ++x)
            small.At(x, y) = 255;
    Peer::PublicModel(d.detector) = Model({0.005, 0.005}, small);
    Peer::Calibrate(d.detector, 200, 100);

    // The kit's resizer gives the mask, edge pixels blended.
    Image expected(200, 100, Image::Gray8);
    // Run with the same sizes and method, the library's resizer gives the reference that the mask
    // must match pixel by pixel.
    void* resizer = SimdResizerInit(50, 25, 200, 100, 1, SimdResizeChannelByte, SimdResizeMethodBilinear);
    ASSERT_NE(resizer, nullptr);
    SimdResizerRun(resizer, small.data, small.stride, expected.data, expected.stride);
    SimdRelease(resizer);
    const Image& mask = d.model.roiMask[0];
    for (size_t y = 0; y < 100; ++y)
        for (size_t x = 0; x < 200; ++x)
            ASSERT_EQ(mask.At(x, y), expected.At(x, y)) << x << "," << y;
    EXPECT_EQ(mask.At(0, 50), 255);
    EXPECT_EQ(mask.At(199, 50), 0);
    // The scale is 4, so column 99 falls between source columns 24 (255) and 25 (0) and takes a
    // value between them.
    EXPECT_GT(mask.At(99, 50), 0);
    EXPECT_LT(mask.At(99, 50), 255);
}

TEST(DetectorCalibration, LeftHalfPolygon)
{
    Calibrated d;
    // Polygon coordinates run from -1 to 1 across the frame, so x = 0 is column 100 of 200: column
    // 99 is the last one inside.
    Peer::PublicModel(d.detector) = Model({0.005, 0.005}, {{-1.0, 1.0}, {0.0, 1.0}, {0.0, -1.0}, {-1.0, -1.0}});
    Peer::Calibrate(d.detector, 200, 100);
    const Image& mask = d.model.roiMask[0];
    EXPECT_EQ(mask.At(0, 10), 255);
    EXPECT_EQ(mask.At(99, 10), 255);
    EXPECT_EQ(mask.At(100, 10), 0);
    // Blocks of side 96 (min side 100 / 4 < 96): the second block holds
    // columns 96..191 of which 96..99 are inside.
    const auto& blocks = d.model.thresholdBlocks;
    // Three columns, 96, 96 and 8 wide, by two rows, 96 and 4 high.
    ASSERT_EQ(blocks.size(), 6u);
    EXPECT_EQ(blocks[1].count, 4 * 96);
    // The third block has no ROI pixel: its count is its area.
    EXPECT_EQ(blocks[2].count, (200 - 192) * 96);
}

TEST(DetectorCalibration, FrameSizedMaskIsCopiedExactly)
{
    Calibrated d;
    Image mask(40, 30, Image::Gray8);
    FillPixels(mask, 0);
    // Each pixel holds its column number, 10 to 19, so the comparison fails if the mask is turned
    // into plain 0 and 255 or shifted sideways.
    for (size_t y = 5; y < 10; ++y)
        for (size_t x = 10; x < 20; ++x)
            mask.At(x, y) = static_cast<uint8_t>(x);
    Peer::PublicModel(d.detector) = Model({0.005, 0.005}, mask);
    Peer::Calibrate(d.detector, 40, 30);
    const Image& roi = d.model.roiMask[0];
    for (size_t y = 0; y < 30; ++y)
        for (size_t x = 0; x < 40; ++x)
            ASSERT_EQ(roi.At(x, y), mask.At(x, y)) << x << "," << y;
    const auto& area = d.model.searchRegion[0];
    // Only the five rows with mask pixels give a run, and values as low as 10 count as inside. The
    // first run therefore belongs to row 5, not to row 1.
    ASSERT_EQ(area.scanlines.size(), 5u);
    EXPECT_EQ(area.scanlines[0], std::make_pair(5 * roi.stride + 10, 5 * roi.stride + 20));
}

// Doubling an evenly white mask must leave it white, since blending equal values changes nothing.
TEST(DetectorCalibration, MaskOfAnotherSizeIsResized)
{
    Calibrated d;
    Image mask(20, 10, Image::Gray8);
    FillPixels(mask, 255);
    Peer::PublicModel(d.detector) = Model({0.005, 0.005}, mask);
    Peer::Calibrate(d.detector, 40, 20);
    const Image& roi = d.model.roiMask[0];
    EXPECT_EQ(roi.width, 40u);
    EXPECT_EQ(roi.At(20, 10), 255);
}

// An all-black mask still leaves one search region, only without runs, and each block's count
// falls back to its area instead of being zero.
TEST(DetectorCalibration, EmptyMaskGivesNoScanlinesAndAreaCounts)
{
    Calibrated d;
    Image mask(200, 100, Image::Gray8);
    FillPixels(mask, 0);
    Peer::PublicModel(d.detector) = Model({0.005, 0.005}, mask);
    Peer::Calibrate(d.detector, 200, 100);
    EXPECT_TRUE(d.model.searchRegion[0].scanlines.empty());
    for (const auto& block : d.model.thresholdBlocks)
        EXPECT_EQ(block.count, (block.right - block.left) * (block.bottom - block.top));
}

TEST(DetectorCalibration, HitImagesOnlyWhenTheAccumulatorIsOn)
{
    Calibrated d;
    Options options;
    options.hitAccumIncrement = 0;
    // The options have to be set before Calibrate, which is where the scene images are allocated;
    // with an increment of 0 the hit image is left out.
    d.detector.SetOptions(options);
    Peer::Calibrate(d.detector, 64, 48);
    EXPECT_EQ(d.scene.hitAccum.data, nullptr);
}

// The scale is relative to 1920 x 1080 and is 1 before any calibration. At 320 x 240 the plain
// ratio would be below a quarter, so both lower bounds show: 0.5 for ResolutionScale and 1.0 for
// RejectScale.
TEST(DetectorCalibration, ResolutionScale)
{
    Detector detector;
    EXPECT_EQ(detector.ResolutionScale(), 1.0);
    Peer::Calibrate(detector, 1920, 1080);
    EXPECT_NEAR(detector.ResolutionScale(), 1.0, 1e-12);
    Peer::Calibrate(detector, 3840, 2160);
    EXPECT_NEAR(detector.RejectScale(), 2.0, 1e-12);
    Peer::Calibrate(detector, 320, 240);
    EXPECT_EQ(detector.ResolutionScale(), 0.5);
    EXPECT_EQ(detector.RejectScale(), 1.0);
}

}  // namespace
}  // namespace Simd::Motion
