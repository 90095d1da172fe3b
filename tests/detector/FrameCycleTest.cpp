// The frame cycle: frame input, time jumps, end of stream and clearing.
#include "DetectorTestPeer.h"
#include "detector/Detector.h"
#include "detector/ImageOps.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Simd::Motion {
namespace {

using Image = View<MiAllocator>;
using Peer = DetectorTestPeer;

ovFramePtr MakeFrame(size_t width = 64, size_t height = 48, uint8_t value = 20)
{
    auto frame = std::make_shared<ovFrame>(width, height, Image::Gray8);
    FillPixels(frame->gray, value);
    return frame;
}

// A meteor holding `frames` fresh frames.
Detector::MeteorPtr MakeMeteor(int frames = 2, double eventTime = 0.0)
{
    auto meteor = std::make_shared<Detector::Meteor>();
    meteor->eventTime = eventTime;
    for (int i = 0; i < frames; ++i)
        meteor->frames.push_back(MakeFrame(8, 8));
    return meteor;
}

TEST(DetectorFrameInput, FrameIntervalFollowsIncreasingPositiveTimes)
{
    Detector detector;
    auto& scene = Peer::Scene(detector);
    detector.NextFrame(MakeFrame(), 12.0);
    EXPECT_EQ(scene.frameInterval, 0.04);
    EXPECT_EQ(scene.time, 12.0);
    detector.NextFrame(MakeFrame(), 12.04);
    EXPECT_NEAR(scene.frameInterval, 0.04, 1e-9);
    // One longer step may be a pause; a second one is the new rate.
    detector.NextFrame(MakeFrame(), 12.10);
    EXPECT_NEAR(scene.frameInterval, 0.04, 1e-9);
    EXPECT_EQ(scene.frame->time, 12.10);
    detector.NextFrame(MakeFrame(), 12.16);
    EXPECT_NEAR(scene.frameInterval, 0.06, 1e-9);
    // A pause of 1.5 s leaves the interval as it was, before and after.
    detector.NextFrame(MakeFrame(), 13.66);
    EXPECT_NEAR(scene.frameInterval, 0.06, 1e-9);
    detector.NextFrame(MakeFrame(), 13.72);
    EXPECT_NEAR(scene.frameInterval, 0.06, 1e-9);
}

// A live camera's clock that finds a frame came sooner than it thought
// times it a millisecond after the one before; the frames after it come at
// the camera's interval again. That millisecond is neither the interval nor
// makes the step after it a pause.
TEST(DetectorFrameInput, AClocksSqueezeIsNoIntervalAndNoPause)
{
    struct Step {
        double time, interval, pause;
    };
    const Step steps[] = {{12.0, 0.04, 0.0},
                          {12.04, 0.04, 0.0},
                          {12.08, 0.04, 0.0},
                          {12.081, 0.04, 0.0},
                          {12.121, 0.04, 0.0},
                          {12.161, 0.04, 0.0},
                          // A pause of 1.5 s is one, the frame after it is none.
                          {13.661, 0.04, 1.46},
                          {13.701, 0.04, 0.0},
                          {13.741, 0.04, 0.0},
                          {13.781, 0.04, 0.0},
                          // Half the rate: taken from its second frame on, the first beyond
                          // the old interval as a pause may be.
                          {13.861, 0.04, 0.04},
                          {13.941, 0.08, 0.0},
                          {14.021, 0.08, 0.0},
                          // A squeeze at the new rate.
                          {14.022, 0.08, 0.0},
                          {14.102, 0.08, 0.0},
                          {14.182, 0.08, 0.0}};
    Detector detector;
    auto& scene = Peer::Scene(detector);
    for (const Step& step : steps) {
        detector.NextFrame(MakeFrame(), step.time);
        EXPECT_NEAR(scene.frameInterval, step.interval, 1e-9) << "at " << step.time;
        EXPECT_NEAR(Peer::PauseBeforeFrame(detector), step.pause, 1e-9) << "at " << step.time;
    }
}

TEST(DetectorFrameInput, TimeZeroDoesNotSetTheInterval)
{
    Detector detector;
    auto& scene = Peer::Scene(detector);
    Peer::SetFrame(detector, MakeFrame(), 0.0);
    EXPECT_EQ(scene.time, 0.0);
    Peer::SetFrame(detector, MakeFrame(), 0.5);
    EXPECT_EQ(scene.frameInterval, 0.04);
    EXPECT_EQ(scene.time, 0.5);
}

TEST(DetectorFrameInput, FrameBufferKeepsTheNewestFrames)
{
    Detector detector;
    auto& buffer = Peer::Scene(detector).frameBuffer;
    std::vector<ovFramePtr> frames;
    for (int i = 0; i < 25; ++i) {
        frames.push_back(MakeFrame(16, 16));
        detector.NextFrame(frames.back(), 1.0 + i * 0.04);
    }
    ASSERT_EQ(buffer.size(), 20u);
    EXPECT_EQ(buffer.front(), frames[5]);
    EXPECT_EQ(buffer.back(), frames[24]);
}

TEST(DetectorFrameInput, LoweredLimitShrinksOnlyAfterClear)
{
    Detector detector;
    Options options;
    options.FrameBufferCount = 60;
    detector.SetOptions(options);
    auto& buffer = Peer::Scene(detector).frameBuffer;
    for (int i = 0; i < 60; ++i)
        Peer::SetFrame(detector, MakeFrame(8, 8), 1.0 + i * 0.04);
    ASSERT_EQ(buffer.size(), 60u);
    detector.SetFrameBufferCount(10);
    Peer::SetFrame(detector, MakeFrame(8, 8), 4.0);
    EXPECT_EQ(buffer.size(), 60u);
    detector.Clear();
    for (int i = 0; i < 15; ++i)
        Peer::SetFrame(detector, MakeFrame(8, 8), 5.0 + i * 0.04);
    EXPECT_EQ(buffer.size(), 10u);
}

TEST(DetectorFrameInput, ZeroBufferCountKeepsNothing)
{
    Detector detector;
    detector.SetFrameBufferCount(0);
    auto frame = MakeFrame(8, 8);
    std::weak_ptr<ovFrame> watch = frame;
    Peer::SetFrame(detector, std::move(frame), 1.0);
    EXPECT_TRUE(Peer::Scene(detector).frameBuffer.empty());
    EXPECT_FALSE(watch.expired());  // still the current frame
}

TEST(DetectorFrameCycle, ReferenceIsThePreviousFrame)
{
    Detector detector;
    auto& scene = Peer::Scene(detector);
    detector.NextFrame(MakeFrame(32, 24, 40), 1.0);
    EXPECT_TRUE(scene.lastFrameValid);
    EXPECT_EQ(scene.lastFrame.At(5, 5), 40);
    EXPECT_EQ(scene.diff.At(5, 5), 0);
    detector.NextFrame(MakeFrame(32, 24, 90), 1.04);
    EXPECT_EQ(scene.lastFrame.At(31, 23), 90);
}

// A damage stretch as a camera passes it on: its first picture set aside,
// the ones after it with parts held, then a whole picture. Everything from
// the last frame before the damage to the last one with parts held went
// unseen, the picture set aside too (before, the time up to the first frame
// after it was counted as seen); the frames before and after were seen.
TEST(DetectorFrameCycle, TimeFromTheLastFrameBeforeDamageToTheLastWithPartsHeldIsUnseen)
{
    Detector detector;
    detector.NextFrame(MakeFrame(), 10.00);
    detector.NextFrame(MakeFrame(), 10.04);
    // 10.08 set aside.
    detector.RestartReference();
    detector.NotePartsHeld();
    detector.NextFrame(MakeFrame(), 10.12);
    detector.NotePartsHeld();
    detector.NextFrame(MakeFrame(), 10.16);
    detector.RestartReference();
    detector.NextFrame(MakeFrame(), 10.20);
    detector.NextFrame(MakeFrame(), 10.24);
    EXPECT_NEAR(detector.UnseenTime(10.00, 10.24), 0.12, 1e-9);
    EXPECT_NEAR(detector.UnseenTime(10.04, 10.16), 0.12, 1e-9);
    EXPECT_EQ(detector.UnseenTime(10.00, 10.04), 0.0);
    EXPECT_EQ(detector.UnseenTime(10.16, 10.24), 0.0);
}

// Nothing before the first frame counts as unseen, even when the stream
// begins with parts held.
TEST(DetectorFrameCycle, AStreamThatBeginsDamagedHasNoUnseenTimeBeforeIt)
{
    Detector detector;
    detector.RestartReference();
    detector.NotePartsHeld();
    detector.NextFrame(MakeFrame(), 10.00);
    detector.NotePartsHeld();
    detector.NextFrame(MakeFrame(), 10.04);
    EXPECT_EQ(detector.UnseenTime(0.0, 10.00), 0.0);
    EXPECT_NEAR(detector.UnseenTime(0.0, 10.04), 0.04, 1e-9);
}

// A detector whose first frame has been processed, with one chain holding
// two pending meteors.
struct WithPending {
    Detector detector;
    Detector::Tracking& tracking = Peer::Tracking(detector);
    std::vector<Detector::MeteorPtr> meteors{MakeMeteor(3, 0.0), MakeMeteor(2, 0.02)};

    explicit WithPending(double firstTime = 0.0)
    {
        detector.NextFrame(MakeFrame(), firstTime);
        auto& chain = Peer::AddChain(detector);
        chain.lastTime = firstTime;
        for (const auto& meteor : meteors)
            Peer::HoldPending(detector, chain.id, meteor);
    }
};

TEST(DetectorTimeJump, LargeGapReleasesPendingBeforeTheNewFrame)
{
    WithPending d(0.0);
    EXPECT_TRUE(d.detector.NextFrame(MakeFrame(), 0.04).empty());
    EXPECT_EQ(d.tracking.pendingMeteorCount, 2u);

    const auto result = d.detector.NextFrame(MakeFrame(), 50.0);  // 50 - 0.04 > 40
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], d.meteors[0]);
    EXPECT_EQ(result[1], d.meteors[1]);
    EXPECT_EQ(result[0]->frames.size(), 3u);  // released, not emptied
    EXPECT_TRUE(d.tracking.motionChains.empty());
    EXPECT_EQ(d.tracking.pendingMeteorCount, 0u);
    EXPECT_TRUE(d.tracking.pendingFrameRefs.empty());
    EXPECT_EQ(d.tracking.releasedTotal, 2u);
}

TEST(DetectorTimeJump, WhatCountsAsADiscontinuity)
{
    struct Case {
        double removeTime;
        double durationLimit;
        double first, second;
        bool jump;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0.3, 10.0, 10.0, 9.9, true},    // backwards
        {0.3, 10.0, 10.0, 10.0, false},  // equal time
        {0.3, 10.0, 10.0, 49.9, false},  // within 40 s
        {0.3, 10.0, 10.0, 50.1, true},   // beyond 40 s
        {0.0, 0.0, 10.0, 1e6, false},    // threshold 0: no gap is a jump
        {0.0, 0.0, 10.0, 5.0, true},     // but backwards still is
        {0.3, inf, 10.0, 16.1, true},    // pending off: 4 x 5 x 0.3 = 6 s
        {0.3, inf, 10.0, 15.9, false},  {0.3, 10.0, 10.0, nan, true}, {0.3, 10.0, 10.0, inf, true},
    };
    for (const auto& c : cases) {
        Detector detector;
        Options options;
        options.TrackingRemoveTime = c.removeTime;
        options.DurationLimit = c.durationLimit;
        {
            ov::test::LogCapture quiet;
            detector.SetOptions(options);
        }
        detector.NextFrame(MakeFrame(), c.first);
        Peer::AddChain(detector);
        detector.NextFrame(MakeFrame(), c.second);
        // A discontinuity removes every chain; nothing else does here.
        EXPECT_EQ(Peer::Tracking(detector).motionChains.empty(), c.jump) << c.first << " -> " << c.second;
    }
}

TEST(DetectorTimeJump, ObjectsLoseTheirChainLink)
{
    WithPending d(10.0);
    auto object = std::make_shared<Detector::Object>();
    object->chainId = 0;
    object->chainPointCount = 4;
    object->terminatedRecorded = true;
    d.tracking.objects.push_back(object);
    d.tracking.terminatedRecords.emplace_back();
    d.detector.NextFrame(MakeFrame(), 9.0);
    EXPECT_EQ(object->chainId, -1);
    EXPECT_EQ(object->chainPointCount, 0u);
    EXPECT_FALSE(object->terminatedRecorded);
    EXPECT_TRUE(d.tracking.terminatedRecords.empty());
}

TEST(DetectorPending, IdleChainIsReleasedAtTheEndOfAStep)
{
    WithPending d(1.0);  // the chain's last observation is at 1.0; idle 10 s
    EXPECT_TRUE(d.detector.NextFrame(MakeFrame(), 10.9).empty());
    const auto result = d.detector.NextFrame(MakeFrame(), 11.0);
    EXPECT_EQ(result.size(), 2u);
    EXPECT_EQ(d.tracking.pendingMeteorCount, 0u);
}

TEST(DetectorPending, RejectedGroupFreesItsFrames)
{
    WithPending d(1.0);
    auto object = std::make_shared<Detector::Object>();
    object->id = 0;
    d.tracking.removedObjects.push_back(object);
    auto& chain = d.tracking.motionChains[0];
    Peer::RejectPendingGroup(d.detector, chain, "chain_shape_pending", false);
    EXPECT_TRUE(d.meteors[0]->frames.empty());
    EXPECT_TRUE(d.meteors[0]->track.empty());
    EXPECT_EQ(object->status, -10);
    EXPECT_EQ(chain.rejectedCount, 2u);
    EXPECT_EQ(d.tracking.pendingMeteorCount, 0u);
    EXPECT_TRUE(d.tracking.pendingFrameRefs.empty());
    EXPECT_EQ(chain.pendingSince, 0.0);
}

TEST(DetectorPending, SharedBundlesCountOncePerIdentity)
{
    Detector detector;
    auto& tracking = Peer::Tracking(detector);
    auto& chain = Peer::AddChain(detector);
    auto shared = MakeFrame(8, 8);
    auto first = std::make_shared<Detector::Meteor>();
    auto second = std::make_shared<Detector::Meteor>();
    first->frames = {shared, shared, MakeFrame(8, 8)};
    second->frames = {shared};
    Peer::HoldPending(detector, chain.id, first);
    Peer::HoldPending(detector, chain.id, second);
    EXPECT_EQ(tracking.pendingFrameRefs.size(), 2u);
    EXPECT_EQ(tracking.pendingFrameRefs.at(shared.get()), 2u);
}

TEST(DetectorPending, CapsFollowTheOptions)
{
    struct Case {
        int objectsLimit, frameBufferCount;
        size_t chains, meteors, frameRefs;
    };
    for (const Case c : {Case{32, 20, 32, 64, 80}, Case{1, 16, 1, 16, 64}, Case{9, 17, 9, 18, 68},
                         Case{100, 60, 32, 64, 240}, Case{-1, 59, 1, 16, 236},
                         // Doubling the limit must not overflow.
                         Case{1 << 30, 20, 32, 64, 80}, Case{std::numeric_limits<int>::max(), 20, 32, 64, 80}}) {
        Detector detector;
        Options options;
        options.objectsLimit = c.objectsLimit;
        options.FrameBufferCount = c.frameBufferCount;
        detector.SetOptions(options);
        EXPECT_EQ(detector.PendingChainCap(), c.chains) << c.objectsLimit;
        EXPECT_EQ(detector.PendingMeteorCap(), c.meteors) << c.objectsLimit;
        EXPECT_EQ(detector.PendingFrameRefCap(), c.frameRefs) << c.frameBufferCount;
    }
}

TEST(DetectorFinish, SecondFinishReturnsNothing)
{
    WithPending d(1.0);
    const auto first = d.detector.FinishInternal();
    EXPECT_EQ(first.size(), 2u);
    EXPECT_TRUE(d.detector.FinishInternal().empty());
    // Chains and the reference frame survive the end of a stream.
    EXPECT_EQ(d.tracking.motionChains.size(), 1u);
    EXPECT_TRUE(Peer::Scene(d.detector).lastFrameValid);
}

TEST(DetectorClear, WarnsAboutDiscardedMeteorsAndResetsTheStream)
{
    WithPending d(1.0);
    auto& scene = Peer::Scene(d.detector);
    d.tracking.nextObjectId = 7;
    scene.regionCapHits = 3;
    ov::test::LogCapture log;
    d.detector.Clear();
    EXPECT_TRUE(log.Contains("Builtin Clear discarding pending state chains=1 meteors=2 frame_refs=5 ready_meteors=0"));
    EXPECT_TRUE(d.tracking.motionChains.empty());
    EXPECT_EQ(d.tracking.pendingMeteorCount, 0u);
    EXPECT_EQ(d.tracking.nextObjectId, 0);
    EXPECT_EQ(d.tracking.nextMotionChainId, 0);
    EXPECT_EQ(d.tracking.stagedTotal, 0u);
    EXPECT_FALSE(scene.lastFrameValid);
    EXPECT_EQ(scene.lastFrame.data, nullptr);
    EXPECT_TRUE(scene.frameBuffer.empty());
    EXPECT_EQ(scene.time, 0.0);
    EXPECT_EQ(scene.frameInterval, 0.04);
    EXPECT_EQ(scene.regionCapHits, 3u);  // cumulative, never reset
    EXPECT_EQ(scene.model.inputFrameSize, Detector::Size(64, 48));

    // The next frame rebuilds the reference; nothing is handed out.
    EXPECT_TRUE(d.detector.NextFrame(MakeFrame(), 2.0).empty());
    EXPECT_NE(scene.lastFrame.data, nullptr);
}

TEST(DetectorClear, QuietWithoutPendingState)
{
    Detector detector;
    detector.NextFrame(MakeFrame(), 1.0);
    ov::test::LogCapture log;
    detector.Clear();
    EXPECT_TRUE(log.Texts().empty());
}

TEST(DetectorPruning, CadenceFollowsTheRemoveTime)
{
    Detector detector;
    auto& tracking = Peer::Tracking(detector);
    detector.NextFrame(MakeFrame(), 0.0);
    EXPECT_EQ(tracking.lastChainPruneTime, 0.0);  // time 0 equals the last prune time
    std::vector<double> pruned;
    for (int i = 1; i <= 17; ++i) {
        const double t = i * 0.04;
        detector.NextFrame(MakeFrame(), t);
        if (tracking.lastChainPruneTime == t)
            pruned.push_back(t);
    }
    // The first step with a non-zero time prunes, then every eighth step
    // once 0.3 s have accumulated.
    ASSERT_EQ(pruned.size(), 3u);
    EXPECT_DOUBLE_EQ(pruned[0], 0.04);
    EXPECT_DOUBLE_EQ(pruned[1], 0.36);
    EXPECT_DOUBLE_EQ(pruned[2], 0.68);
}

}  // namespace
}  // namespace Simd::Motion
