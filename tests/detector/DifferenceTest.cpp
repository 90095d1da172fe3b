// Difference estimation: pairs of frames become a binary hit map.
#include "DetectorTestPeer.h"
#include "detector/Detector.h"
#include "detector/ImageOps.h"

#include <gtest/gtest.h>

namespace Simd::Motion {
namespace {

using Image = View<MiAllocator>;
using Peer = DetectorTestPeer;

constexpr size_t kWidth = 96;
constexpr size_t kHeight = 64;

ovFramePtr Frame(uint8_t background = 20)
{
    auto frame = std::make_shared<ovFrame>(kWidth, kHeight, Image::Gray8);
    FillPixels(frame->gray, background);
    return frame;
}

void Patch(Image& image, size_t left, size_t top, size_t size, uint8_t value)
{
    for (size_t y = top; y < top + size; ++y)
        for (size_t x = left; x < left + size; ++x)
            image.At(x, y) = value;
}

size_t CountHits(const Image& diff)
{
    size_t hits = 0;
    for (size_t y = 0; y < diff.height; ++y)
        for (size_t x = 0; x < diff.width; ++x) {
            EXPECT_TRUE(diff.At(x, y) == 0 || diff.At(x, y) == 255);
            hits += diff.At(x, y) != 0;
        }
    return hits;
}

struct DifferenceFixture : ::testing::Test {
    Detector detector;
    Detector::Scene& scene = Peer::Scene(detector);
    double time = 1.0;

    void Configure(const Options& options) { detector.SetOptions(options); }
    // Runs one full step and returns the resulting hit map.
    const Image& Step(const ovFramePtr& frame)
    {
        detector.NextFrame(frame, time);
        time += 0.04;
        return scene.diff;
    }
};

TEST_F(DifferenceFixture, IdenticalFramesGiveNoHits)
{
    Step(Frame());
    EXPECT_EQ(CountHits(Step(Frame())), 0u);
}

TEST_F(DifferenceFixture, ThresholdIsStrictlyGreater)
{
    for (const auto& [change, hit] : {std::pair{15, false}, std::pair{16, true}}) {
        Detector fresh;
        auto& s = Peer::Scene(fresh);
        fresh.NextFrame(Frame(), 1.0);
        auto changed = Frame();
        Patch(changed->gray, 40, 30, 5, static_cast<uint8_t>(20 + change));
        fresh.NextFrame(changed, 1.04);
        EXPECT_EQ(s.diff.At(42, 32) == 255, hit) << change;
        EXPECT_EQ(CountHits(s.diff), hit ? 25u : 0u) << change;
    }
}

TEST_F(DifferenceFixture, SinglePixelIsRemovedByTheMedian)
{
    Step(Frame());
    auto changed = Frame();
    changed->gray.At(50, 20) = 200;
    EXPECT_EQ(CountHits(Step(changed)), 0u);
}

TEST_F(DifferenceFixture, RoiMaskRestrictsHits)
{
    Image mask(kWidth, kHeight, Image::Gray8);
    FillPixels(mask, 0);
    for (size_t y = 0; y < kHeight; ++y)
        for (size_t x = 0; x < kWidth / 2; ++x)
            mask.At(x, y) = 255;
    Peer::PublicModel(detector) = Model({0.005, 0.005}, mask);
    Step(Frame());
    auto changed = Frame(120);  // the whole frame changes
    const Image& diff = Step(changed);
    EXPECT_EQ(diff.At(10, 10), 255);
    EXPECT_EQ(diff.At(kWidth / 2 + 5, 10), 0);
    EXPECT_EQ(diff.At(kWidth - 1, kHeight - 1), 0);
}

TEST_F(DifferenceFixture, AdaptiveBlockThresholds)
{
    struct Case {
        uint8_t low, high;  // alternating pixel values
        int bright;
        int32_t threshold;
    };
    // Values 1 and 7: mean 4, variance 9, so 2 x 3 + 4 = 10.
    for (const Case c : {Case{1, 7, 0, 10}, Case{1, 7, 15, 15}, Case{0, 200, 15, 255}}) {
        Detector fresh;
        Options options;
        options.AdaptiveThreshK = 2.0f;
        options.brightThreshold = c.bright;
        fresh.SetOptions(options);
        Peer::Calibrate(fresh, 320, 240);
        auto& s = Peer::Scene(fresh);
        for (size_t y = 0; y < 240; ++y)
            for (size_t x = 0; x < 320; ++x)
                s.diff.At(x, y) = (x + y) % 2 ? c.high : c.low;
        // Differenced frames 1 to 9 keep the initial thresholds.
        for (int i = 0; i < 9; ++i)
            Peer::UpdateBlockThresholds(fresh);
        EXPECT_EQ(s.blockThresholds[0], c.bright);
        Peer::UpdateBlockThresholds(fresh);
        EXPECT_EQ(s.blockThresholds[0], c.threshold) << int(c.high);
        EXPECT_EQ(s.thresholdUpdateCount, 0);
    }
}

TEST_F(DifferenceFixture, AccumulationUsesTumblingWindows)
{
    Peer::Calibrate(detector, kWidth, kHeight);
    const auto setDiff = [&](size_t left) {
        FillPixels(scene.diff, 0);
        Patch(scene.diff, left, 10, 3, 255);
    };
    setDiff(10);
    Peer::Accumulate(detector);  // window (1, 2) starts
    EXPECT_EQ(scene.diff.At(11, 11), 255);
    EXPECT_EQ(scene.accumCount, 1);
    setDiff(30);
    Peer::Accumulate(detector);  // second frame: the maximum of both
    EXPECT_EQ(scene.diff.At(11, 11), 255);
    EXPECT_EQ(scene.diff.At(31, 11), 255);
    EXPECT_EQ(scene.accumCount, 0);
    setDiff(50);
    Peer::Accumulate(detector);  // a new window: only the third position
    EXPECT_EQ(scene.diff.At(11, 11), 0);
    EXPECT_EQ(scene.diff.At(31, 11), 0);
    EXPECT_EQ(scene.diff.At(51, 11), 255);
}

TEST_F(DifferenceFixture, MovingPatchAccumulatesOverTwoFrameWindows)
{
    for (const int frames : {1, 2}) {
        Detector fresh;
        Options options;
        options.AccumFrames = frames;
        fresh.SetOptions(options);
        auto& s = Peer::Scene(fresh);
        fresh.NextFrame(Frame(), 1.0);
        std::vector<bool> seenA, seenB;
        for (int step = 1; step <= 4; ++step) {
            auto frame = Frame();
            Patch(frame->gray, static_cast<size_t>(step * 15), 30, 5, 150);  // A=15, B=30, C=45, D=60
            fresh.NextFrame(frame, 1.0 + step * 0.04);
            seenA.push_back(s.diff.At(17, 32) == 255);
            seenB.push_back(s.diff.At(32, 32) == 255);
        }
        if (frames == 2) {
            // Windows (1, 2) and (3, 4): the fourth map still holds B from
            // the third frame's difference.
            EXPECT_EQ(seenA, std::vector<bool>({true, true, false, false}));
            EXPECT_EQ(seenB, std::vector<bool>({false, true, true, true}));
        } else {
            EXPECT_EQ(seenA, std::vector<bool>({true, true, false, false}));
            EXPECT_EQ(seenB, std::vector<bool>({false, true, true, false}));
        }
    }
}

TEST_F(DifferenceFixture, FlickeringPixelIsSuppressedAtItsTwelfthHit)
{
    Options options;
    options.AccumFrames = 1;
    Configure(options);
    Step(Frame());
    for (int hit = 1; hit <= 26; ++hit) {
        auto frame = Frame();
        if (hit % 2 == 1)
            Patch(frame->gray, 40, 30, 5, 120);
        const Image& diff = Step(frame);
        const bool expected = hit < 12;
        EXPECT_EQ(diff.At(42, 32) == 255, expected) << "hit " << hit;
        // One decay step of 2 on the 25th differenced frame.
        EXPECT_EQ(scene.hitAccum.At(42, 32), std::min(hit * 8, 255) - (hit >= 25 ? 2 : 0)) << "hit " << hit;
    }
}

TEST_F(DifferenceFixture, SuppressThresholdOneSuppressesEveryPastHit)
{
    Options options;
    options.AccumFrames = 1;
    options.hitSuppressThreshold = 0;  // treated as 1
    Configure(options);
    Step(Frame());
    auto frame = Frame();
    Patch(frame->gray, 40, 30, 5, 120);
    EXPECT_EQ(CountHits(Step(frame)), 0u);
}

TEST_F(DifferenceFixture, ReferenceIsTheUnfilteredPreviousFrame)
{
    Step(Frame());
    auto frame = Frame();
    frame->gray.At(7, 7) = 99;
    Step(frame);
    EXPECT_EQ(scene.lastFrame.At(7, 7), 99);
    EXPECT_TRUE(scene.lastFrameValid);
}

TEST_F(DifferenceFixture, ClearReestablishesTheReference)
{
    Step(Frame());
    detector.Clear();
    EXPECT_EQ(scene.lastFrame.data, nullptr);
    auto frame = Frame(200);
    EXPECT_EQ(CountHits(Step(frame)), 0u);
    EXPECT_EQ(scene.lastFrame.At(3, 3), 200);
}

}  // namespace
}  // namespace Simd::Motion
