// Segmentation: hit maps become the frame's moving regions.
#include "DetectorTestPeer.h"
#include "detector/Detector.h"
#include "detector/ImageOps.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace Simd::Motion {
namespace {

using Image = View<MiAllocator>;
using Peer = DetectorTestPeer;
using Rect = DetectorRecords::Rect;

// Runs the segmentation step alone: Prepare sets up a calibrated detector with an evenly grey
// frame and an empty hit map, Hit paints blobs, and Segment turns them into regions.
struct SegmentationFixture : ::testing::Test {
    Detector detector;
    Detector::Scene& scene = Peer::Scene(detector);
    ovFramePtr frame;

    void SetUp() override { Prepare(Options()); }

    // Clears the hit map last, so hits have to be painted after this call, and a second call wipes
    // those of the previous case. SetUp has already run it with default options before a test body
    // starts.
    void Prepare(const Options& options, size_t width = 320, size_t height = 240)
    {
        detector.SetOptions(options);
        Peer::Calibrate(detector, static_cast<long>(width), static_cast<long>(height));
        frame = std::make_shared<ovFrame>(width, height, Image::Gray8);
        FillPixels(frame->gray, 30);
        Peer::SetFrame(detector, frame, 2.0);
        FillPixels(scene.diff, 0);
    }

    // The box is half-open: right and bottom are one past the last hit pixel. A brightness of 0
    // leaves the frame's grey value alone, so this helper cannot paint black. The box has to lie
    // inside the image.
    void Hit(int64_t left, int64_t top, int64_t right, int64_t bottom, uint8_t brightness = 0)
    {
        for (int64_t y = top; y < bottom; ++y)
            for (int64_t x = left; x < right; ++x) {
                scene.diff.At(x, y) = 255;
                if (brightness != 0)
                    frame->gray.At(x, y) = brightness;
            }
    }

    const std::vector<Detector::MovingRegionPtr>& Segment()
    {
        Peer::PerformSegmentation(detector);
        return scene.movingRegions;
    }
};

TEST_F(SegmentationFixture, NoHitsNoRegions)
{
    EXPECT_TRUE(Segment().empty());
}

TEST_F(SegmentationFixture, RegionBoxCentreAndTrueCounts)
{
    Hit(10, 20, 17, 24, 100);  // 7 x 4 pixels
    const auto& regions = Segment();
    ASSERT_EQ(regions.size(), 1u);
    const auto& r = *regions[0];
    EXPECT_EQ(r.rect, Rect(10, 20, 17, 24));
    EXPECT_EQ(r.point, DetectorRecords::Point(14, 22));  // 13.5 rounds away from zero
    // Labels start at 3 because the mask uses the lower values itself: 0 for unclaimed, 1 for a
    // possible seed and 2 for the frame edge.
    EXPECT_EQ(r.index, 3);
    EXPECT_EQ(r.time, 2.0);
    // Every pixel is counted once however many neighbours reach it.
    EXPECT_EQ(r.bcnt, 28);
    EXPECT_EQ(r.bsum, 2800);
    EXPECT_EQ(r.bavg, 100);
    EXPECT_EQ(r.bmax, 100);
    ASSERT_TRUE(r.hitCrop);
    EXPECT_EQ(r.hitCrop->width, 7u);
    EXPECT_EQ(r.hitCrop->height, 4u);
    EXPECT_EQ(r.hitCrop->At(6, 3), 255);
    EXPECT_EQ(r.object, nullptr);
}

// The small-size rule drops a blob only when both sides are 5 or less, while the maximum drops it
// as soon as one side reaches the limit: with 60, a width of 60 goes and 59 stays.
TEST_F(SegmentationFixture, SizeRules)
{
    struct Case {
        int64_t w, h;
        float minAspect;
        int maxDetectSize;
        bool kept;
    };
    const Case cases[] = {
        {1, 1, 0.0f, 1000, false},                             // too small
        {5, 5, 0.0f, 1000, false},                             // neither side exceeds 5
        {6, 1, 0.0f, 1000, true},                              // one side does
        {21, 21, 1.5f, 1000, false},                           // circular blob
        {20, 20, 1.5f, 1000, true},                            // too small to be tested as a blob
        {60, 8, 0.0f, 60, false},                              // max detect size
        {59, 8, 0.0f, 60, true},     {300, 8, 0.0f, 0, true},  // 0 disables the size limit
    };
    for (const auto& c : cases) {
        Options options;
        options.MinAspectRatio = c.minAspect;
        options.MaxDetectSize = c.maxDetectSize;
        Prepare(options);
        Hit(10, 10, 10 + c.w, 10 + c.h);
        EXPECT_EQ(Segment().size(), c.kept ? 1u : 0u) << c.w << "x" << c.h;
    }
}

// The second blob's box is grown by the border and must then overlap the first. With a border of
// 20 and a gap of 19 the grown box starts at 39 - 20 = 19, before the first blob's end at 20; with
// a gap of 20 it starts at 20 and the half-open boxes merely touch.
TEST_F(SegmentationFixture, MergeWithinTheBorder)
{
    for (const auto& [gap, merged] : {std::pair{19, true}, std::pair{20, false}}) {
        Prepare(Options());
        Hit(10, 50, 20, 53);
        Hit(20 + gap, 50, 30 + gap, 53);
        const auto& regions = Segment();
        ASSERT_EQ(regions.size(), merged ? 1u : 2u) << gap;
        if (merged) {
            EXPECT_EQ(regions[0]->rect, Rect(10, 50, 30 + gap, 53));
            EXPECT_EQ(regions[0]->point, RectCenter(Rect(10, 50, 30 + gap, 53)));
            EXPECT_EQ(regions[0]->hitCrop->width, static_cast<size_t>(20 + gap));
            EXPECT_EQ(regions[0]->bcnt, 30);  // the first blob's counts are kept
        }
    }
}

TEST_F(SegmentationFixture, WeakHitsJoinButDoNotSeed)
{
    scene.diff.At(100, 100) = 20;  // not above the create threshold 25
    scene.diff.At(101, 100) = 20;
    EXPECT_TRUE(Segment().empty());
    // The weak pixels are still in the hit map, as Prepare is not called again. The strong run
    // from 102 to 107 seeds a region, which then takes in the two of strength 20 and so starts at
    // 100.
    Hit(102, 100, 108, 101);
    const auto& regions = Segment();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0]->rect, Rect(100, 100, 108, 101));
}

TEST_F(SegmentationFixture, GrowthStopsOneInsideTheEdge)
{
    Hit(0, 0, 10, 3);
    const auto& regions = Segment();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0]->rect, Rect(1, 1, 10, 3));
}

TEST_F(SegmentationFixture, RegionCapEndsTheFrame)
{
    // With no border, neighbouring blobs stay separate regions. The loops paint 34 x 9 = 306 of
    // them, each 7 wide and so above the size rule, which is more than a frame may hold.
    Options options;
    options.SegmentationMergeBorder = 0;
    Prepare(options);
    // 7 x 1 blobs, one column apart, rows two apart: 35 a row, 9 rows.
    for (int row = 0; row < 9; ++row)
        for (int col = 0; col < 34; ++col)
            Hit(2 + col * 9, 2 + row * 2, 9 + col * 9, 3 + row * 2);
    ov::test::LogCapture log;
    const auto& regions = Segment();
    EXPECT_EQ(regions.size(), 253u);
    // Indices run from 3 to 255, the largest value of 8 bits, which is why 253 regions is the most
    // a mask can label.
    EXPECT_EQ(regions.back()->index, 255);
    EXPECT_TRUE(log.Contains("[SEG] moving region cap reached: regions=253 limit=252 hit_count=1"));
    EXPECT_EQ(scene.regionCapHits, 1u);
}

TEST_F(SegmentationFixture, FullFrameFlashCountsEachPixelOnce)
{
    Prepare(Options(), 64, 48);
    FillPixels(frame->gray, 255);
    Hit(1, 1, 63, 47);
    const auto& regions = Segment();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0]->bcnt, 62 * 46);
    EXPECT_EQ(regions[0]->bsum, 62 * 46 * 255);
    EXPECT_EQ(regions[0]->bavg, 255);
}

// Segmentation of a hit map by the simple definition: seeds in row order,
// each grown pixel by pixel from a stack (a pixel labelled when pushed), then
// the size rules and merging. The region list it returns and the mask it
// leaves are what the detector must produce.
struct DefinitionRegion {
    uint8_t index = 0;
    Rect rect;
    int32_t bmax = 0;
    uint64_t bsum = 0;
    int64_t bcnt = 0;
};

// The mask has to match diff in size and is overwritten. It keeps the labels of blobs that the
// size rules drop, and seeds not reached because of the cap stay at 1. The blob rule driven by
// MinAspectRatio has no counterpart here, so results agree with the detector only for options
// under which that rule drops nothing.
std::vector<DefinitionRegion> SegmentByDefinition(const Image& diff, const Image& gray, int create, const Options& o,
                                                  Image& mask)
{
    const int64_t w = int64_t(diff.width), h = int64_t(diff.height);
    FillPixels(mask, 0);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
            mask.At(x, y) = edge ? 2 : diff.At(x, y) > create ? 1 : 0;
        }
    std::vector<DefinitionRegion> regions;
    for (int64_t sy = 1; sy < h - 1; ++sy)
        for (int64_t sx = 1; sx < w - 1; ++sx) {
            if (mask.At(sx, sy) != 1)
                continue;
            // Checked before a seed is taken: at 252 regions the next label is 255, at 253 it
            // would be 256 and wrap to 0.
            if (regions.size() >= 253)
                return regions;
            DefinitionRegion r;
            // Derived from the list length, so a blob that is dropped or merged gives its label to
            // the next one.
            r.index = uint8_t(regions.size() + 3);
            std::vector<std::pair<int64_t, int64_t>> stack{{sx, sy}};
            mask.At(sx, sy) = r.index;
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                r.rect = r.bcnt == 0 ? Rect(px, py, px + 1, py + 1) : (r.rect | Rect(px, py, px + 1, py + 1));
                r.bmax = std::max<int32_t>(r.bmax, gray.At(px, py));
                r.bsum += gray.At(px, py);
                ++r.bcnt;
                for (int64_t dy = -1; dy <= 1; ++dy)
                    for (int64_t dx = -1; dx <= 1; ++dx) {
                        const int64_t nx = px + dx, ny = py + dy;
                        // Any nonzero neighbour joins, including those too weak to seed. A mask
                        // value above 1 means edge or already claimed, by this blob or another,
                        // and keeps a pixel from being pushed and counted twice.
                        if (nx < 0 || ny < 0 || nx >= w || ny >= h || diff.At(nx, ny) == 0 || mask.At(nx, ny) > 1)
                            continue;
                        mask.At(nx, ny) = r.index;
                        stack.push_back({nx, ny});
                    }
            }
            const int64_t rw = r.rect.Width(), rh = r.rect.Height();
            // Size is judged before merging, so a small fragment is lost even right beside a large
            // region.
            if (rw <= o.regionWidthThresh && rh <= o.regionWidthThresh)
                continue;
            if (o.MaxDetectSize > 0 && (rw >= o.MaxDetectSize || rh >= o.MaxDetectSize))
                continue;
            // Only the first overlapping region in list order takes the blob. Its box grows while
            // its index and counts stay, and regions that now overlap each other are not joined.
            const Rect grown = r.rect.AddBorder(o.SegmentationMergeBorder);
            auto merged = std::find_if(regions.begin(), regions.end(),
                                       [&](const DefinitionRegion& e) { return e.rect.Overlaps(grown); });
            if (merged != regions.end())
                merged->rect |= r.rect;
            else
                regions.push_back(r);
        }
    return regions;
}

TEST_F(SegmentationFixture, RunFillMatchesThePixelDefinition)
{
    struct Case {
        double density;  // share of hit pixels
        int widthThresh;
        int mergeBorder;
    };
    std::mt19937 random(11);
    for (const Case c : {Case{0.05, 0, 0}, Case{0.3, 1, 0}, Case{0.45, 5, 2}, Case{0.6, 0, 0}, Case{0.95, 5, 20}}) {
        Options options;
        options.regionWidthThresh = c.widthThresh;
        options.SegmentationMergeBorder = c.mergeBorder;
        // The inner area is 99 x 75, so a dense map can grow a blob past this limit. Such a blob
        // is missing from the list but keeps its label in the mask, which the last loop compares.
        options.MaxDetectSize = 60;
        Prepare(options, 101, 77);
        for (size_t y = 0; y < 77; ++y)
            for (size_t x = 0; x < 101; ++x) {
                // Hits of every strength, some below the create threshold.
                const bool hit = random() % 1000 < c.density * 1000;
                scene.diff.At(x, y) = hit ? uint8_t(1 + random() % 255) : 0;
                frame->gray.At(x, y) = uint8_t(random() % 256);
            }
        Image expectedMask(101, 77, Image::Gray8);
        // Computed before Segment runs, from the same inputs and the detector's own create
        // threshold.
        const auto expected =
            SegmentByDefinition(scene.diff, frame->gray, scene.segmentationThresholds.create, options, expectedMask);
        ov::test::LogCapture log;  // a sparse map reaches the region cap
        const auto& regions = Segment();
        ASSERT_EQ(regions.size(), expected.size()) << c.density;
        for (size_t i = 0; i < regions.size(); ++i) {
            const auto& r = *regions[i];
            const auto& e = expected[i];
            EXPECT_EQ(r.index, e.index);
            EXPECT_EQ(r.rect, e.rect) << c.density << " region " << i;
            EXPECT_EQ(r.bcnt, e.bcnt);
            EXPECT_EQ(r.bsum, int32_t(std::min<uint64_t>(e.bsum, std::numeric_limits<int32_t>::max())));
            EXPECT_EQ(r.bmax, e.bmax);
        }
        for (size_t y = 0; y < 77; ++y)
            for (size_t x = 0; x < 101; ++x)
                ASSERT_EQ(scene.segMask[0].At(x, y), expectedMask.At(x, y)) << c.density << " at " << x << "," << y;
    }
}

}  // namespace
}  // namespace Simd::Motion
