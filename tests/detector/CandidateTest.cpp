// Candidate evaluation, too-short rescue, pending staging and chain assignment.
#include "DetectorTestPeer.h"
#include "detector/Detector.h"
#include "detector/ImageOps.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Simd::Motion {
namespace {

using Image = View<MiAllocator>;
using Peer = DetectorTestPeer;
using Rect = DetectorRecords::Rect;
using Point = DetectorRecords::Point;
using ObjectPtr = Detector::ObjectPtr;

Detector::MovingRegionPtr Region(Rect rect, double time, int32_t bmax = 200)
{
    auto region = std::make_shared<Detector::MovingRegion>();
    region->rect = rect;
    region->point = RectCenter(rect);
    region->time = time;
    region->bmax = bmax;
    return region;
}

Detector::MovingRegionPtr At(int64_t x, int64_t y, double time)
{
    return Region(Rect(x - 2, y - 2, x + 2, y + 2), time);
}

struct CandidateFixture : ::testing::Test {
    Detector detector;
    Detector::Scene& scene = Peer::Scene(detector);
    Detector::Tracking& tracking = Peer::Tracking(detector);

    void SetUp() override { Prepare(Options()); }

    void Prepare(const Options& options)
    {
        ov::test::LogCapture quiet;
        detector.SetOptions(options);
        Peer::Calibrate(detector, 1920, 1080);
        Peer::SetFrame(detector, std::make_shared<ovFrame>(1920, 1080, Image::Gray8), 5.0);
    }

    // A Confirmed object through the points, one every `dt` seconds.
    ObjectPtr Track(const std::vector<Point>& points, double dt = 0.04, int32_t id = 1)
    {
        auto object = std::make_shared<Detector::Object>(id, At(points[0].x, points[0].y, 1.0));
        for (size_t i = 1; i < points.size(); ++i)
            object->AddMovingRegion(At(points[i].x, points[i].y, 1.0 + dt * i), scene.model.frameSize,
                                    Peer::Options(detector));
        object->type = Detector::Confirmed;
        object->frames.push_back(scene.frame);
        tracking.removedObjects.push_back(object);
        return object;
    }

    // Evaluates with pending off, so that an accepted meteor is returned.
    Detector::MeteorPtr Evaluate(const ObjectPtr& object)
    {
        Peer::Options(detector).DurationLimit = 0.0;
        return Peer::EvaluateCandidate(detector, object, "deleted");
    }
};

TEST_F(CandidateFixture, StraightFastTrackIsAMeteor)
{
    auto object = Track({{100, 100}, {120, 110}, {140, 120}, {160, 130}, {180, 140}});
    const auto meteor = Evaluate(object);
    ASSERT_TRUE(meteor);
    EXPECT_EQ(meteor->beginX, 100);
    EXPECT_EQ(meteor->endY, 140);
    EXPECT_NEAR(meteor->duration, 0.16, 1e-9);
    // The box diagonal (84 x 44) exceeds the centroid distance.
    EXPECT_NEAR(meteor->length, std::hypot(84.0, 44.0), 1e-9);
    EXPECT_NEAR(meteor->speed, std::hypot(80.0, 40.0) / 0.16, 1e-6);
    EXPECT_EQ(meteor->track.size(), 5u);
    EXPECT_EQ(meteor->bbox, Rect(98, 98, 182, 142));
    EXPECT_EQ(meteor->frames.size(), 1u);
    EXPECT_TRUE(object->frames.empty());  // taken over by the meteor
    EXPECT_TRUE(meteor->monotonic);
    EXPECT_EQ(object->status, 0);
}

TEST_F(CandidateFixture, RejectionsSetTheirStatus)
{
    struct Case {
        std::vector<Point> points;
        double dt;
        int32_t status;
    };
    const Case cases[] = {
        {{{100, 100}, {101, 100}, {102, 100}}, 1.0, -2},                                       // 1 px/s: too slow
        {{{100, 100}, {101, 100}}, 0.04, -5},                                                  // 1 px long
        {{{100, 100}, {150, 140}, {200, 100}}, 0.04, -6},                                      // crooked
        {{{100, 100}, {110, 100}, {106, 100}, {120, 100}, {114, 100}, {130, 100}}, 0.04, -8},  // backtracks
        {{{100, 100}, {101, 100}, {102, 100}, {103, 100}, {203, 100}}, 0.04, -9},              // uneven speed
        {{{100, 100}, {100, 1000}}, 0.04, -12},                                                // below row 900
    };
    for (const auto& c : cases) {
        auto object = Track(c.points, c.dt);
        EXPECT_FALSE(Evaluate(object)) << c.status;
        EXPECT_EQ(object->status, c.status);
    }
}

// Damage the camera did not hold shows for a few frames where it struck: a
// track that short, seen only in frames that came with parts held and staying
// where it was first seen, is no meteor; one seen in a whole frame too, seen
// longer, or moving on, still may be.
TEST_F(CandidateFixture, ShortTrackSeenOnlyWithPartsHeldIsDamage)
{
    struct Case {
        int sightings;
        int step;                 // pixels the track moves from one frame to the next
        double heldFrom, heldTo;  // span of unseen time: frames in (from, to] had parts held
        bool blotch;
    };
    const Case cases[] = {
        {2, 1, 0.96, 1.04, true},    // two frames with parts held, in place
        {4, 0, 0.96, 1.12, true},    // four
        {5, 0, 0.96, 1.16, false},   // five: seen long enough
        {2, 1, 0.96, 1.00, false},   // the second frame whole
        {2, 1, 1.00, 1.04, false},   // the first frame whole
        {2, 1, 0.0, 0.0, false},     // no damage at all
        {2, 20, 0.96, 1.04, false},  // moving on
    };
    for (const auto& c : cases) {
        std::vector<Point> points;
        for (int i = 0; i < c.sightings; ++i)
            points.push_back({100 + c.step * i, 100});
        tracking.unseenSpans.clear();
        if (c.heldTo > c.heldFrom)
            tracking.unseenSpans.emplace_back(c.heldFrom, c.heldTo);
        auto object = Track(points);
        const auto meteor = Evaluate(object);
        const std::string name = std::to_string(c.sightings) + " sightings " + std::to_string(c.step) +
                                 " px apart, held " + std::to_string(c.heldFrom) + "-" + std::to_string(c.heldTo);
        EXPECT_EQ(object->status == -13, c.blotch) << name;
        if (c.blotch)
            EXPECT_FALSE(meteor) << name;
        if (c.step > 1)
            EXPECT_TRUE(meteor) << name;
    }
}

// A blotch of damage that began a chain of its own is nothing a mover left:
// it leaves the chain and no ended fragment behind. Kept, it was the end of
// a track that a meteor seen two seconds later, through a long damage
// stretch, was taken to continue, and the meteor failed as a crooked chain.
TEST_F(CandidateFixture, ABlotchThatBeganItsChainLeavesNoTrackBehind)
{
    tracking.unseenSpans.emplace_back(0.96, 1.04);
    auto object = Track({{100, 100}, {101, 100}});
    object->chainId = Peer::CreateMotionChain(detector, false);
    Peer::UpdateMotionChain(detector, object);
    ASSERT_NE(Peer::FindMotionChain(detector, object->chainId), nullptr);

    EXPECT_FALSE(Evaluate(object));
    EXPECT_EQ(object->status, -13);
    EXPECT_EQ(object->chainId, -1);
    EXPECT_TRUE(tracking.terminatedRecords.empty());
    EXPECT_TRUE(tracking.motionChains.empty());
}

TEST_F(CandidateFixture, SpeedEqualToTheLimitIsRejected)
{
    Options options;
    options.PixelSpeedLimit = 250.0;  // 10 px in 0.04 s
    Prepare(options);
    auto object = Track({{100, 100}, {110, 100}});
    EXPECT_FALSE(Evaluate(object));
    EXPECT_EQ(object->status, -2);
}

TEST(SpeedCV, Examples)
{
    // Speeds 10, 10 and 40 px/s: mean 20, population deviation 14.14.
    const std::vector<ov::TrajPoint> points = {{0, 0, 0}, {10, 0, 1}, {20, 0, 2}, {60, 0, 3}};
    EXPECT_NEAR(ov::SpeedCV(points), 0.7071f, 1e-4);
    EXPECT_EQ(ov::SpeedCV({{0, 0, 0}, {10, 0, 1}}), 0.0f);
    EXPECT_EQ(ov::SpeedCV({{0, 0, 0}, {10, 0, 0}, {20, 0, 0}}), 0.0f);
}

// A frame a live camera's clock squeezed to a millisecond after the one
// before was captured a whole interval after it: the step counts as the
// track's usual one. A step of half the usual one is a real change.
TEST(SpeedCV, AClocksSqueezeCountsAsAUsualStep)
{
    std::vector<ov::TrajPoint> points;
    double t = 10.0;
    for (int i = 0; i < 12; ++i) {
        points.push_back({10.0 * i, 0, t});
        t += i == 5 ? 0.001 : 0.04;
    }
    EXPECT_NEAR(ov::SpeedCV(points), 0.0f, 1e-4);
    points = {{0, 0, 0}, {10, 0, 0.04}, {20, 0, 0.08}, {30, 0, 0.10}, {40, 0, 0.14}};
    // Speeds 250, 250, 500 and 250 px/s: mean 312.5, deviation 108.3.
    EXPECT_NEAR(ov::SpeedCV(points), 0.3464f, 1e-4);
}

TEST_F(CandidateFixture, RescueBars)
{
    Options options;
    options.allowTooShortRescue = true;
    Prepare(options);
    struct Case {
        Rect rect;
        int32_t bmax;
        bool rescued;
    };
    const Case cases[] = {
        {Rect(100, 100, 102, 106), 220, true},   // 2 x 6: area 12, diagonal 6.32
        {Rect(100, 100, 103, 104), 255, false},  // 3 x 4: diagonal 5
        {Rect(100, 100, 103, 105), 255, false},  // 3 x 5: diagonal 5.83
        {Rect(100, 100, 102, 106), 219, false},  // not bright enough
        {Rect(3, 100, 5, 106), 255, false},      // too close to the left edge
        {Rect(4, 100, 6, 106), 255, true},
    };
    for (const auto& c : cases) {
        auto object = std::make_shared<Detector::Object>(1, Region(c.rect, 1.0, c.bmax));
        object->type = Detector::Moving;
        object->frames.push_back(scene.frame);
        EXPECT_EQ(Peer::CanRescueTooShortObject(detector, *object), c.rescued) << c.rect.left << " " << c.bmax;
    }
}

// A single flash is rescued where allowed, but not in a frame that came with
// parts held, where it may be damage the camera did not hold.
TEST_F(CandidateFixture, SingleFlashIsRescuedOnlyWhenAllowed)
{
    struct Case {
        bool allowed, held, rescued;
    };
    for (const auto& [allowed, held, rescued] : {Case{false, false, false}, {true, false, true}, {true, true, false}}) {
        Options options;
        options.allowTooShortRescue = allowed;
        Prepare(options);
        tracking.unseenSpans.clear();
        if (held)
            tracking.unseenSpans.emplace_back(0.96, 1.0);
        auto object = std::make_shared<Detector::Object>(1, Region(Rect(100, 100, 102, 106), 1.0, 250));
        object->type = Detector::Moving;
        object->frames.push_back(scene.frame);
        tracking.objects = {object};
        scene.time = 1.5;
        scene.frameInterval = 0.04;
        const auto meteors = Peer::DeleteOldObjects(detector);
        EXPECT_EQ(meteors.size(), rescued ? 1u : 0u) << allowed << held;
        EXPECT_EQ(object->status, rescued ? 0 : -4) << allowed << held;
        if (rescued) {
            EXPECT_NEAR(meteors[0]->duration, 0.08, 1e-9);  // two frame intervals
        }
    }
}

TEST_F(CandidateFixture, TerminatedFragmentIsRecordedOnce)
{
    auto object = Track({{100, 100}, {120, 100}, {140, 100}});
    object->type = Detector::Moving;
    Peer::RecordTerminatedFragment(detector, object, true);
    Peer::RecordTerminatedFragment(detector, object, true);
    EXPECT_EQ(tracking.terminatedRecords.size(), 1u);
    ASSERT_GE(object->chainId, 0);
    EXPECT_TRUE(Peer::FindMotionChain(detector, object->chainId)->dormant);
}

// Pending: a meteor with `frames` frames, each with its own identity.
Detector::PendingCandidate Candidate(int frames, int objectId = 1, double eventTime = 1.0)
{
    Detector::PendingCandidate candidate;
    candidate.meteor = std::make_shared<Detector::Meteor>();
    candidate.meteor->eventTime = eventTime;
    for (int i = 0; i < frames; ++i)
        candidate.meteor->frames.push_back(std::make_shared<ovFrame>());
    candidate.objectId = objectId;
    return candidate;
}

TEST_F(CandidateFixture, StagingWithoutAChainReleasesAtOnce)
{
    EXPECT_TRUE(Peer::StagePendingCandidate(detector, -1, Candidate(2)));
    EXPECT_EQ(tracking.readyMeteors.size(), 1u);
    EXPECT_EQ(tracking.pendingMeteorCount, 0u);

    Peer::Options(detector).DurationLimit = 0.0;
    EXPECT_FALSE(Peer::StagePendingCandidate(detector, -1, Candidate(2)));
}

TEST_F(CandidateFixture, SameChainCandidateIsDroppedAtFullCaps)
{
    Options options;
    options.objectsLimit = 1;  // chain cap 1, meteor cap 16
    Prepare(options);
    const int chain = Peer::AddChain(detector).id;
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(Peer::StagePendingCandidate(detector, chain, Candidate(1, i)));
    EXPECT_EQ(tracking.pendingMeteorCount, 16u);
    auto extra = Candidate(1, 99);
    auto meteor = extra.meteor;
    ov::test::LogCapture log;
    EXPECT_TRUE(Peer::StagePendingCandidate(detector, chain, std::move(extra)));
    EXPECT_EQ(tracking.pendingMeteorCount, 16u);
    EXPECT_TRUE(meteor->frames.empty());
    EXPECT_EQ(tracking.pendingDroppedTotal, 1u);
    EXPECT_TRUE(log.ContainsFragment("Builtin pending overflow dropping same-chain candidate chain=0"));
}

TEST_F(CandidateFixture, WeakestHoldingChainIsReleasedForAStrongOne)
{
    Options options;
    options.objectsLimit = 1;  // one chain may hold candidates
    Prepare(options);
    auto& weak = Peer::AddChain(detector);
    const int weakId = weak.id;
    weak.points = {{1.0, 0, 0, 1}};
    weak.lastTime = 1.2;
    weak.fragments = {1};
    ASSERT_TRUE(Peer::StagePendingCandidate(detector, weakId, Candidate(1, 1)));
    ASSERT_TRUE(Peer::StagePendingCandidate(detector, weakId, Candidate(1, 2)));
    auto& strong = Peer::AddChain(detector);
    const int strongId = strong.id;
    strong.points = {{1.0, 0, 0, 3}, {1.5, 50, 0, 4}};
    strong.lastTime = 3.0;
    strong.fragments = {3, 4};
    ov::test::LogCapture log;
    ASSERT_TRUE(Peer::StagePendingCandidate(detector, strongId, Candidate(1, 3)));
    EXPECT_EQ(tracking.readyMeteors.size(), 2u);
    EXPECT_EQ(tracking.overflowReleasedTotal, 2u);
    EXPECT_TRUE(Peer::FindMotionChain(detector, weakId)->pending.empty());
    EXPECT_EQ(Peer::FindMotionChain(detector, strongId)->pending.size(), 1u);
    EXPECT_TRUE(log.ContainsFragment("Builtin pending overflow chain=0 candidates=2"));
}

TEST_F(CandidateFixture, FinishReleasesEveryPendingCandidate)
{
    const int a = Peer::AddChain(detector).id;
    const int b = Peer::AddChain(detector).id;
    Peer::StagePendingCandidate(detector, a, Candidate(2));
    Peer::StagePendingCandidate(detector, b, Candidate(2));
    EXPECT_EQ(detector.FinishInternal().size(), 2u);
    EXPECT_EQ(tracking.pendingMeteorCount, 0u);
    EXPECT_TRUE(tracking.pendingFrameRefs.empty());
}

// A meteor the tracker followed as two objects side by side: the short
// piece split off it ends, and is staged, first. The pieces leave in the
// order they began whatever ended the group, so that the camera, which
// joins a piece only to one begun before it, saves them as one meteor.
TEST_F(CandidateFixture, AGroupLeavesInTheOrderItsPiecesBegan)
{
    for (const bool finish : {false, true}) {
        Prepare(Options());
        const int chain = Peer::AddChain(detector).id;
        auto late = Candidate(1, 2, 10.5);   // 10.5 .. 11.1 s, ended first
        auto early = Candidate(1, 1, 10.0);  // 10.0 .. 11.2 s
        auto blank = Candidate(0, 3, 9.0);
        blank.meteor = nullptr;
        const auto first = early.meteor, second = late.meteor;
        ASSERT_TRUE(Peer::StagePendingCandidate(detector, chain, std::move(late)));
        ASSERT_TRUE(Peer::StagePendingCandidate(detector, chain, std::move(blank)));
        ASSERT_TRUE(Peer::StagePendingCandidate(detector, chain, std::move(early)));
        Detector::MeteorList out;
        if (finish) {
            out = detector.FinishInternal();
        } else {
            Peer::ReleasePendingGroup(detector, *Peer::FindMotionChain(detector, chain), "released_after_idle", false);
            out.swap(tracking.readyMeteors);
        }
        ASSERT_EQ(out.size(), 2u) << finish;
        EXPECT_EQ(out[0].get(), first.get()) << finish;
        EXPECT_EQ(out[1].get(), second.get()) << finish;
        EXPECT_EQ(tracking.pendingMeteorCount, 0u) << finish;
    }
}

TEST_F(CandidateFixture, RecordWithoutDirectionMatchesWithinTwentyPixels)
{
    Detector::Tracking::TerminatedRecord record;
    record.endPoint = {100, 100};
    EXPECT_TRUE(Peer::MatchTerminatedRecord(detector, {120, 100}, record, 0.1, 0.5, 0.0));   // 400
    EXPECT_FALSE(Peer::MatchTerminatedRecord(detector, {120, 101}, record, 0.1, 0.5, 0.0));  // 401
}

TEST_F(CandidateFixture, CloseTargetPassesTheHeadingWhateverItsBearing)
{
    Detector::Tracking::TerminatedRecord record;
    record.endPoint = {100, 100};
    record.direction = {1.0, 0.0};
    record.speed = 1.0;
    record.hasDirection = true;
    EXPECT_TRUE(Peer::MatchTerminatedRecord(detector, {96, 100}, record, 0.0, 0.5, 0.0));  // 4 px behind
    EXPECT_FALSE(Peer::MatchTerminatedRecord(detector, {80, 100}, record, 0.0, 0.5, 0.0));
}

TEST_F(CandidateFixture, TightTurnGap)
{
    Detector::Tracking::TerminatedRecord record;
    record.endPoint = {100, 100};
    record.lastRect = Rect(98, 98, 102, 102);
    const auto region = At(105, 115, 1.0);  // 15.8 px from the end, outside the grown box
    EXPECT_TRUE(Peer::MatchTightTurn(detector, *region, record, 0.5));
    EXPECT_FALSE(Peer::MatchTightTurn(detector, *region, record, 0.5001));
}

}  // namespace
}  // namespace Simd::Motion
