// Object tracking, linking and creation.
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
using Point = DetectorRecords::Point;
using RegionPtr = Detector::MovingRegionPtr;
using ObjectPtr = Detector::ObjectPtr;

// Builds a region by hand with box, centre and time only. The box is 2 x half wide, so the default
// gives 6 x 6 pixels, centred exactly on (cx, cy).
RegionPtr Region(int64_t cx, int64_t cy, double time, int64_t half = 3)
{
    auto region = std::make_shared<Detector::MovingRegion>();
    region->rect = Rect(cx - half, cy - half, cx + half, cy + half);
    region->point = RectCenter(region->rect);
    region->time = time;
    return region;
}

// An object whose trajectory runs through the given centres, one per 0.04 s.
ObjectPtr Track(int32_t id, const std::vector<Point>& centres, int32_t type = Detector::Moving, double t0 = 1.0)
{
    auto object = std::make_shared<Detector::Object>(id, Region(centres[0].x, centres[0].y, t0));
    for (size_t i = 1; i < centres.size(); ++i)
        object->AddMovingRegion(Region(centres[i].x, centres[i].y, t0 + 0.04 * i), Detector::Size(640, 480),
                                Detector::Options());
    // Set last, so it overrides whatever type the object took on while its regions were added.
    object->type = type;
    return object;
}

// Runs single tracking steps through the peer. Tests fill tracking.objects and scene.movingRegions
// by hand; the current frame is at 1.2 s, after the start of the default tracks at 1.0 s.
struct TrackingFixture : ::testing::Test {
    Detector detector;
    Detector::Scene& scene = Peer::Scene(detector);
    Detector::Tracking& tracking = Peer::Tracking(detector);

    void SetUp() override { Prepare(Options()); }

    void Prepare(const Options& options)
    {
        detector.SetOptions(options);
        Peer::Calibrate(detector, 640, 480);
        auto frame = std::make_shared<ovFrame>(640, 480, Image::Gray8);
        Peer::SetFrame(detector, frame, 1.2);
    }
};

TEST_F(TrackingFixture, EarlierObjectTakesTheContestedRegion)
{
    auto first = Track(0, {{100, 100}, {110, 100}});
    auto second = Track(1, {{101, 100}, {111, 100}});
    tracking.objects = {first, second};
    // The second object ends at 111 and is nearer, 9 pixels against 10, yet the first one gets the
    // region: the order of the object list decides, not the distance.
    scene.movingRegions = {Region(120, 100, 1.2)};
    Peer::LinkObjects(detector);
    EXPECT_EQ(first->trajectory.size(), 3u);
    EXPECT_EQ(second->trajectory.size(), 2u);
    EXPECT_EQ(scene.movingRegions[0]->object, first.get());
}

TEST_F(TrackingFixture, EqualDistancesGoToTheEarlierRegion)
{
    auto object = Track(0, {{100, 100}});
    tracking.objects = {object};
    auto above = Region(100, 96, 1.2);
    auto below = Region(100, 104, 1.2);
    // Both regions lie 4 pixels away. The one listed first wins the tie, so the test depends on
    // the order here.
    scene.movingRegions = {below, above};
    Peer::LinkObjects(detector);
    EXPECT_EQ(object->trajectory.back(), below);
}

TEST_F(TrackingFixture, FarRegionIsNotLinked)
{
    auto object = Track(0, {{100, 100}});
    tracking.objects = {object};
    scene.movingRegions = {Region(200, 100, 1.2)};
    ov::test::LogCapture log;
    // Lets the detailed skip messages through. The level is global to spdlog, so it is put back to
    // info right after the call.
    spdlog::set_level(spdlog::level::trace);
    Peer::LinkObjects(detector);
    spdlog::set_level(spdlog::level::info);
    EXPECT_EQ(object->trajectory.size(), 1u);
    EXPECT_TRUE(log.ContainsFragment("SKIP_NOOVERLAP"));
    EXPECT_TRUE(log.ContainsFragment("NO_LINK"));
    EXPECT_FALSE(log.ContainsFragment("SKIP_PATH"));
    // Static objects still receive the current frame.
    EXPECT_EQ(object->frames.back(), scene.frame);
}

TEST_F(TrackingFixture, DirectionTest)
{
    struct Case {
        std::vector<Point> track;
        Point candidate;
        bool passes;
    };
    // The squared cosine between the track's direction and the new move is held against a limit of
    // 0.75, about 30 degrees, which is halved for three regions. The move (10, 11) gives 100 / 221
    // = 0.45: above 0.375, so it passes after three regions, and below 0.75, so it fails after
    // four. Going straight backwards gives 1, so the sign has to matter as well.
    const Case cases[] = {
        {{{100, 100}, {110, 100}, {120, 100}, {130, 100}}, {140, 100}, true},   // straight on
        {{{100, 100}, {110, 100}, {120, 100}, {130, 100}}, {130, 110}, false},  // 90 degrees
        {{{100, 100}, {110, 100}, {120, 100}, {130, 100}}, {120, 100}, false},  // backwards
        {{{100, 100}, {110, 100}, {120, 100}, {130, 100}}, {132, 103}, true},   // move under 5 px
        {{{100, 100}, {101, 100}, {102, 100}}, {102, 110}, true},               // history under 3 px
        // Three regions: cos² halved to 0.375 (about 52 degrees).
        {{{100, 100}, {110, 100}, {120, 100}}, {130, 111}, true},  // about 48 degrees
        {{{100, 100}, {110, 100}, {120, 100}, {130, 100}}, {140, 111}, false},
        {{{100, 100}}, {100, 140}, true},  // one region: no direction yet
    };
    for (const auto& c : cases) {
        const auto object = Track(0, c.track);
        EXPECT_EQ(Peer::PassesDirectionTest(detector, *object, c.candidate), c.passes)
            << c.track.size() << " regions to (" << c.candidate.x << "," << c.candidate.y << ")";
    }
}

TEST_F(TrackingFixture, RegionsBelowTheBottomBoundaryAreIgnored)
{
    // The centre decides: at 900 the box already reaches 903, yet the region is accepted, while
    // 901 is refused. The list is filled before recalibrating, which must leave it alone.
    scene.movingRegions = {Region(300, 901, 1.2), Region(100, 900, 1.2)};
    Options options;
    Peer::Calibrate(detector, 1920, 1080);
    Peer::AddNewObjects(detector);
    ASSERT_EQ(tracking.objects.size(), 1u);
    EXPECT_EQ(tracking.objects[0]->center, Point(100, 900));
}

TEST_F(TrackingFixture, ObjectCapZeroCreatesNothing)
{
    Options options;
    options.objectsLimit = 0;
    Prepare(options);
    scene.movingRegions = {Region(100, 100, 1.2), Region(300, 300, 1.2)};
    ov::test::LogCapture log;
    Peer::AddNewObjects(detector);
    EXPECT_TRUE(tracking.objects.empty());
    EXPECT_EQ(scene.objectCapHits, 2u);
    EXPECT_TRUE(log.Contains("[NEW] object cap reached: objects=0 limit=0 region=(100,100) size=6x6 hit_count=1"));
}

TEST_F(TrackingFixture, NegativeCapNeverCaps)
{
    Options options;
    options.objectsLimit = -1;
    Prepare(options);
    // A grid of 10 x 4 regions, 60 pixels apart, from (20, 20) to (560, 200): inside the frame and
    // far enough apart that none suppresses another.
    for (int i = 0; i < 40; ++i)
        scene.movingRegions.push_back(Region(20 + (i % 10) * 60, 20 + (i / 10) * 60, 1.2));
    Peer::AddNewObjects(detector);
    EXPECT_EQ(tracking.objects.size(), 40u);
    EXPECT_EQ(tracking.objects[39]->id, 39);
    // New objects take the buffered frames.
    EXPECT_EQ(tracking.objects[0]->frames, scene.frameBuffer);
}

TEST_F(TrackingFixture, NewRegionNearAnExpectedObjectIsSuppressed)
{
    tracking.objects = {Track(0, {{100, 100}, {110, 100}}, Detector::Static)};
    scene.movingRegions = {Region(118, 100, 1.2)};
    // Linking sets this back pointer on a region it assigns; it has not run here, so the test sets
    // it. The new region is 8 pixels from the object's last one, close enough that no second
    // object is made for it.
    tracking.objects[0]->trajectory.back()->object = tracking.objects[0].get();
    Peer::AddNewObjects(detector);
    EXPECT_EQ(tracking.objects.size(), 1u);
}

TEST_F(TrackingFixture, ConfirmedObjectRestartsItsPostFrames)
{
    auto object = Track(0, {{100, 100}, {110, 100}, {120, 100}}, Detector::Confirmed);
    // Five frames already counted. A new link sets the count back to 0, so the collecting that
    // comes before the evaluation starts again, and the object stays confirmed.
    object->postFrameCount = 5;
    tracking.objects = {object};
    scene.movingRegions = {Region(130, 100, 1.2)};
    Peer::LinkObjects(detector);
    EXPECT_EQ(object->type, Detector::Confirmed);
    EXPECT_EQ(object->postFrameCount, 0);
    EXPECT_EQ(object->trajectory.size(), 4u);
}

TEST_F(TrackingFixture, LinkBeyondTheDurationLimitDeletes)
{
    Options options;
    // The track starts at 1.0 and the new region is at 1.2, so the link would make it last 0.2 s,
    // well over the limit.
    options.DurationLimit = 0.05;
    {
        ov::test::LogCapture quiet;
        Prepare(options);
    }
    auto object = Track(0, {{100, 100}, {110, 100}});
    // Two entries of the same frame, so the list's length is what shows that the old ones were
    // dropped.
    object->frames = {scene.frame, scene.frame};
    tracking.objects = {object};
    scene.movingRegions = {Region(120, 100, 1.2)};
    Peer::LinkObjects(detector);
    EXPECT_EQ(object->type, Detector::Deleted);
    EXPECT_EQ(object->status, -3);
    ASSERT_EQ(object->frames.size(), 1u);  // only the current frame afterwards
    EXPECT_EQ(object->frames[0], scene.frame);
}

TEST_F(TrackingFixture, ClassificationUsesInclusiveThresholds)
{
    Options options;
    options.ClassificationTimeMin = 0.25;
    Prepare(options);
    auto object = Track(0, {{100, 100}, {103, 104}}, Detector::Static);
    tracking.objects = {object};
    // Both limits are met exactly: the shift (3, 4) gives 9 + 16 = 25, and the age is 0.25 s.
    // These values are exact in binary, so rounding cannot decide the outcome.
    scene.minShiftSquared = 25;
    scene.time = object->timeStart + 0.25;
    Peer::ClassifyObjects(detector);
    EXPECT_EQ(object->type, Detector::Moving);
    EXPECT_EQ(object->movingId, 0);
    EXPECT_EQ(scene.nextMovingId, 1);
}

TEST_F(TrackingFixture, MergeAbsorbsAnEarlierNeighbour)
{
    auto earlier = Track(0, {{100, 100}, {110, 100}});
    auto later = Track(1, {{120, 100}, {130, 100}}, Detector::Confirmed, 1.0 + 0.04 * 2);
    earlier->frames = {scene.frame};
    EXPECT_TRUE(later->Merge(earlier, 1.1f, 0.3f));
    EXPECT_EQ(later->trajectory.size(), 4u);
    EXPECT_EQ(later->startPoint, Point(100, 100));
    EXPECT_EQ(later->timeStart, 1.0);
    EXPECT_EQ(earlier->type, Detector::Deleted);
    EXPECT_TRUE(earlier->trajectory.empty());
    EXPECT_EQ(later->frames.size(), 1u);

    // An object that ended after this one began is refused.
    auto overlapping = Track(2, {{100, 100}, {110, 100}}, Detector::Moving, 5.0);
    // It ends at 5.04 s, while the merged object now begins at 1.0 s.
    EXPECT_FALSE(later->Merge(overlapping, 1.1f, 0.3f));
}

TEST_F(TrackingFixture, SmoothedRectangleWithAZeroHalfRange)
{
    Detector::Options options;
    options.TrackingAveragingHalfRange = 0;  // would divide by zero
    auto object = Track(0, {{100, 100}});
    object->AddMovingRegion(Region(110, 100, 1.04), Detector::Size(640, 480), options);
    EXPECT_EQ(object->rect, Rect(107, 97, 113, 103));
}

TEST_F(TrackingFixture, StaticObjectTimesOut)
{
    auto object = Track(0, {{100, 100}}, Detector::Static);
    tracking.objects = {object};
    // 0.31 s after its last region the object has timed out. A static one ends with status -1; a
    // moving one of the same age and with a single region gets -4 in the next test.
    scene.time = 1.0 + 0.31;
    Peer::DeleteOldObjects(detector);
    EXPECT_TRUE(tracking.objects.empty());
    ASSERT_EQ(tracking.removedObjects.size(), 1u);
    EXPECT_EQ(object->status, -1);
}

TEST_F(TrackingFixture, MovingSingleRegionIsTooShort)
{
    auto object = Track(0, {{100, 100}});
    tracking.objects = {object};
    scene.time = 1.0 + 0.31;
    Peer::DeleteOldObjects(detector);
    EXPECT_EQ(object->status, -4);
    EXPECT_EQ(object->type, Detector::Deleted);
    EXPECT_EQ(tracking.removedObjects.size(), 1u);
}

TEST_F(TrackingFixture, DeletedObjectSeenRecentlyLeavesQuietly)
{
    auto object = Track(0, {{100, 100}, {110, 100}}, Detector::Deleted);
    tracking.objects = {object};
    // The last region is at 1.04, 0.06 s ago. An object already deleted leaves the list without
    // waiting for the timeout and is not reported in removedObjects.
    scene.time = 1.1;
    Peer::DeleteOldObjects(detector);
    EXPECT_TRUE(tracking.objects.empty());
    EXPECT_TRUE(tracking.removedObjects.empty());
}

// A bright square crossing a dark frame, one step per frame, then gone.
class LinearMover : public ::testing::Test {
protected:
    Detector detector;
    Detector::Tracking& tracking = Peer::Tracking(detector);
    double time = 10.0;

    // Feeds one whole frame through NextFrame and then moves the clock on by 0.04 s, so time holds
    // the stamp of the next frame and a test can set it beforehand. A negative x gives a frame
    // without the square; otherwise x + 6 must stay within the width of 320.
    Detector::MeteorList Step(int64_t x)
    {
        auto frame = std::make_shared<ovFrame>(320, 240, Image::Gray8);
        FillPixels(frame->gray, 10);
        if (x >= 0)
            for (size_t y = 100; y < 106; ++y)
                for (int64_t px = x; px < x + 6; ++px)
                    frame->gray.At(static_cast<size_t>(px), y) = 200;
        Detector::MeteorList meteors = detector.NextFrame(frame, time);
        time += 0.04;
        return meteors;
    }
};

TEST_F(LinearMover, StaticMovingConfirmedThenEvaluated)
{
    Step(-1);
    for (int i = 0; i < 12; ++i)
        Step(40 + 12 * i);
    ASSERT_EQ(tracking.objects.size(), 1u);
    // A shared pointer copy, so the object can still be examined after the detector has dropped
    // it.
    const ObjectPtr object = tracking.objects[0];
    EXPECT_EQ(object->type, Detector::Moving);
    EXPECT_GE(object->trajectory.size(), 10u);

    // The mover is gone: after TrackingRemoveTime the object is confirmed,
    // then it collects FrameBufferCount frames and is evaluated.
    int confirmedAt = -1, removedAt = -1;
    // Bounded at 40 empty frames, 1.6 s, so a missing removal fails the checks below instead of
    // looping forever.
    for (int i = 0; i < 40 && removedAt < 0; ++i) {
        Step(-1);
        if (confirmedAt < 0 && object->type == Detector::Confirmed)
            confirmedAt = i;
        for (const auto& removed : tracking.removedObjects)
            if (removed == object)
                removedAt = i;
    }
    ASSERT_GE(confirmedAt, 0);
    ASSERT_GE(removedAt, 0);
    EXPECT_EQ(removedAt - confirmedAt, 20);
    EXPECT_EQ(object->postFrameCount, 20);
    EXPECT_TRUE(tracking.objects.empty());
}

TEST_F(LinearMover, SmallBackwardClockStepKeepsObjects)
{
    Step(-1);
    for (int i = 0; i < 5; ++i)
        Step(40 + 12 * i);
    ASSERT_EQ(tracking.objects.size(), 1u);
    const ObjectPtr object = tracking.objects[0];
    time = 2.0;  // 8 s back: within the 40 s discontinuity threshold
    Step(-1);
    EXPECT_NE(std::find(tracking.objects.begin(), tracking.objects.end(), object), tracking.objects.end());
}

TEST_F(LinearMover, ClockFarBackRetiresObjectsAfterJudgingThem)
{
    Step(-1);
    for (int i = 0; i < 5; ++i)
        Step(40 + 12 * i);
    ASSERT_EQ(tracking.objects.size(), 1u);
    const ObjectPtr object = tracking.objects[0];
    ASSERT_GE(object->trajectory.size(), 2u);
    time = -100.0;  // beyond the threshold
    // The meteors come back from the same call that retires the object, so they have to be kept to
    // tell an accepted object from one dropped without a reason.
    const Detector::MeteorList meteors = Step(-1);
    EXPECT_EQ(std::find(tracking.objects.begin(), tracking.objects.end(), object), tracking.objects.end());
    // Judged as at the end of a stream: handed out, or rejected with a reason.
    EXPECT_TRUE(!meteors.empty() || object->status != 0);
}

}  // namespace
}  // namespace Simd::Motion
