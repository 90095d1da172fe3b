// Segmentation: hit maps become the frame's moving regions.
#include "DetectorTestPeer.h"
#include "detector/Detector.h"
#include "detector/ImageOps.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace Simd::Motion {
namespace {

using Image = View<MiAllocator>;
using Peer = DetectorTestPeer;
using Rect = DetectorRecords::Rect;

struct SegmentationFixture : ::testing::Test {
    Detector detector;
    Detector::Scene& scene = Peer::Scene(detector);
    ovFramePtr frame;

    void SetUp() override { Prepare(Options()); }

    void Prepare(const Options& options, size_t width = 320, size_t height = 240)
    {
        detector.SetOptions(options);
        Peer::Calibrate(detector, static_cast<long>(width), static_cast<long>(height));
        frame = std::make_shared<ovFrame>(width, height, Image::Gray8);
        FillPixels(frame->gray, 30);
        Peer::SetFrame(detector, frame, 2.0);
        FillPixels(scene.diff, 0);
    }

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

}  // namespace
}  // namespace Simd::Motion
