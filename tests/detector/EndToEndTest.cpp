// The built-in detector end to end on synthetic skies from the test kit.
#include "CameraOptions.h"
#include "DetectorTestPeer.h"
#include "detector/BuiltinDetectorBackend.h"
#include "support/LogCapture.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace Simd::Motion {
namespace {

using MeteorList = IDetectorBackend::MeteorList;

// The time a stream stamps on frame `i`.
using FrameClock = std::function<double(int64_t)>;

// Runs `count` frames of the sky through a built-in back-end, then finishes
// the stream; returns every meteor handed out. `clock` stamps the frames
// (the sky's own frame times by default); `afterFrame` sees the back-end
// after each frame.
MeteorList Detect(const ov::test::SyntheticSky& sky, int64_t count, const Options& options = Options(),
                  const FrameClock& clock = {},
                  const std::function<void(int64_t, BuiltinDetectorBackend&)>& afterFrame = {})
{
    BuiltinDetectorBackend backend;
    backend.Configure(options, BuiltinDetectorBackend::Mask());
    MeteorList all;
    ov::test::SkyFrame frame;
    for (int64_t i = 0; i < count; ++i) {
        sky.Render(i, frame);
        const double t = clock ? clock(i) : sky.FrameTime(i);
        for (auto& meteor : backend.NextFrame(ov::test::BundleOf(frame, ov::frame_format::kGray8), t))
            all.push_back(std::move(meteor));
        if (afterFrame)
            afterFrame(i, backend);
    }
    for (auto& meteor : backend.Finish())
        all.push_back(std::move(meteor));
    return all;
}

ov::test::SkyOptions Sky(int width, int height)
{
    ov::test::SkyOptions options;
    options.width = width;
    options.height = height;
    options.fps = 25;
    options.startTime = 1000.0;
    options.noiseSigma = 3;
    options.starCount = 60;
    return options;
}

// Centre of the stretch a meteor shows in the frame at `frameTime`, from
// the end of its trail to its head.
ov::test::SkyPoint StretchCentre(const ov::test::Mover& mover, double frameTime)
{
    const auto head = mover.PositionAt(frameTime);
    const auto tail = mover.TailAt(frameTime);
    return {(head.x + tail.x) / 2, (head.y + tail.y) / 2};
}

// Times of the first and the last frame of `count` that show the mover.
std::pair<double, double> LitFrameTimes(const ov::test::SyntheticSky& sky, const ov::test::Mover& mover, int64_t count)
{
    std::optional<double> first;
    double last = 0;
    for (int64_t i = 0; i < count; ++i) {
        const double t = sky.FrameTime(i);
        if (mover.VisibleInFrame(t, sky.FramePeriod())) {
            first = first.value_or(t);
            last = t;
        }
    }
    EXPECT_TRUE(first.has_value());
    return {first.value_or(0), last};
}

// A bright streak crossing the frame from frame 10 for 0.5 s (to about
// frame 23); it collects after-frames until about frame 43.
ov::test::MeteorScript BrightStreak(const ov::test::SyntheticSky& sky)
{
    ov::test::MeteorScript script;
    script.start = {800, 400};
    script.direction = {1, 0.5};
    script.speed = 600;  // 300 px in 0.5 s
    script.duration = 0.5;
    script.startTime = 1000.0 + 10 * sky.FramePeriod() + 0.01;
    script.brightness = 180;
    return script;
}

TEST(DetectorEndToEnd, BrightStreakGivesOneMeteor)
{
    ov::test::SyntheticSky sky(Sky(1920, 1080));
    const auto script = BrightStreak(sky);
    const auto& mover = sky.MoverAt(sky.AddMeteor(script));
    const int64_t frameCount = 60;
    const MeteorList meteors = Detect(sky, frameCount);
    ASSERT_EQ(meteors.size(), 1u);
    const auto& meteor = *meteors[0];

    // Begin and end are the centres of the track's first and last hit
    // regions. The first is the stretch the first frame shows as it lights
    // up (here from the start point to 18 px along); the last is where the
    // final stretch goes dark in the frame after it, so its centre is half
    // a trail behind the last head drawn. The script's own end point lies
    // further on still: the meteor ends between two frames. Against the
    // script's start and end this is about 10 and 33 px.
    const auto [firstLit, lastLit] = LitFrameTimes(sky, mover, frameCount);
    const auto begin = StretchCentre(mover, firstLit);
    const auto end = StretchCentre(mover, lastLit);
    EXPECT_NEAR(meteor.beginX, begin.x, 2);
    EXPECT_NEAR(meteor.beginY, begin.y, 2);
    EXPECT_NEAR(meteor.endX, end.x, 2);
    EXPECT_NEAR(meteor.endY, end.y, 2);
    EXPECT_NEAR(meteor.eventTime, mover.BeginTime(), sky.FramePeriod());
    EXPECT_NEAR(meteor.duration, script.duration, sky.FramePeriod());
    EXPECT_GT(meteor.speed, 400.0);
    EXPECT_FALSE(meteor.frames.empty());
}

// Frames too large for the frame memory limit: the detector keeps fewer of
// them, says so once, and still hands the meteor out with what it kept.
TEST(DetectorEndToEnd, FrameMemoryLimitBoundsTheFramesKeptAndTheMeteorStillComes)
{
    ov::test::SyntheticSky sky(Sky(1920, 1080));
    sky.AddMeteor(BrightStreak(sky));
    const uint64_t frameBytes = 2 * 1920 * 1080;  // a gray bundle: its raw copy and its gray plane
    struct Case {
        uint64_t limit;
        size_t kept;          // frames that fit in the buffer
        size_t objectFrames;  // most frames of one track with its after-frames
        size_t pendingCap;    // distinct frames pending meteors may hold
        bool warned;
    };
    // The second: the default limit, with the track length a camera sets.
    const Case cases[] = {{5 * frameBytes + frameBytes / 2, 5, 5 + 5, 5, true},
                          {Options().FrameMemoryLimit, 20, 90 + 20, 80, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Options options;
        options.FrameMemoryLimit = c.limit;
        options.TrackingTrajectoryMax = 90;
        ov::test::LogCapture log;
        size_t mostBuffered = 0, mostPerObject = 0, mostPending = 0, pendingCap = 0;
        const MeteorList meteors = Detect(sky, 60, options, {}, [&](int64_t, BuiltinDetectorBackend& backend) {
            Detector& detector = DetectorTestPeer::Engine(backend);
            const auto& scene = DetectorTestPeer::Scene(detector);
            mostBuffered = std::max(mostBuffered, scene.frameBuffer.size());
            for (const auto& object : scene.tracking.objects)
                mostPerObject = std::max(mostPerObject, object->frames.size());
            mostPending = std::max(mostPending, scene.tracking.pendingFrameRefs.size());
            pendingCap = detector.PendingFrameRefCap();
        });
        ASSERT_EQ(meteors.size(), 1u);
        EXPECT_FALSE(meteors[0]->frames.empty());
        EXPECT_EQ(mostBuffered, c.kept);
        // The track's own frames and its after-frames, each within the limit.
        EXPECT_LE(mostPerObject, c.objectFrames);
        EXPECT_LE(meteors[0]->frames.size(), c.objectFrames);
        EXPECT_EQ(pendingCap, c.pendingCap);
        EXPECT_LE(mostPending, c.pendingCap);
        const auto warnings = log.Texts(spdlog::level::warn);
        const auto budget = std::count_if(warnings.begin(), warnings.end(), [](const std::string& w) {
            return w.find("frame memory limit") != std::string::npos;
        });
        EXPECT_EQ(budget, c.warned ? 1 : 0);
        if (c.warned) {
            EXPECT_EQ(log.Texts(spdlog::level::warn)[0],
                      fmt::format("Detector frames of 1920x1080 hold {} bytes each: keeping at most 5 of them "
                                  "within the frame memory limit of {} bytes",
                                  frameBytes, c.limit));
        }
    }
}

// The sky's clock, except that frame `stepped` is stamped `back` seconds
// before the frame preceding it; with `shift`, the frames after it follow
// the new clock (a wall clock set back by a time service).
FrameClock SteppedClock(const ov::test::SyntheticSky& sky, int64_t stepped, double back, bool shift)
{
    return [&sky, stepped, back, shift](int64_t i) {
        if (i == stepped)
            return sky.FrameTime(i - 1) - back;
        const double t = sky.FrameTime(i);
        return shift && i > stepped ? t - back - sky.FramePeriod() : t;
    };
}

TEST(DetectorEndToEnd, SmallClockStepBackKeepsTheMeteorWhole)
{
    ov::test::SyntheticSky sky(Sky(1920, 1080));
    sky.AddMeteor(BrightStreak(sky));
    const MeteorList plain = Detect(sky, 60);
    ASSERT_EQ(plain.size(), 1u);
    // Frame 16 is in the meteor's flight, frame 30 among its after-frames.
    for (const int64_t stepped : {16, 30}) {
        const MeteorList meteors = Detect(sky, 60, Options(), SteppedClock(sky, stepped, 0.001, false));
        ASSERT_EQ(meteors.size(), 1u) << "step at frame " << stepped;
        EXPECT_EQ(meteors[0]->beginX, plain[0]->beginX) << stepped;
        EXPECT_EQ(meteors[0]->beginY, plain[0]->beginY) << stepped;
        EXPECT_EQ(meteors[0]->endX, plain[0]->endX) << stepped;
        EXPECT_EQ(meteors[0]->endY, plain[0]->endY) << stepped;
    }
}

TEST(DetectorEndToEnd, ClockJumpBackOrNaNLeavesNothingStuckAndKeepsTheConfirmedMeteor)
{
    ov::test::SyntheticSky sky(Sky(1920, 1080));
    sky.AddMeteor(BrightStreak(sky));
    const int64_t jumped = 40;  // the meteor is confirmed and collects its after-frames
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const FrameClock clocks[] = {
        SteppedClock(sky, jumped, 3600.0, true),
        [&sky, nan](int64_t i) { return i == jumped ? nan : sky.FrameTime(i); },
    };
    for (const auto& clock : clocks) {
        // From the frame after the jump on, every tracked object was last
        // seen at or before the clock's present.
        const auto noneAhead = [&](int64_t i, BuiltinDetectorBackend& backend) {
            if (i <= jumped)
                return;
            Detector& detector = DetectorTestPeer::Engine(backend);
            const double now = DetectorTestPeer::Scene(detector).time;
            for (const auto& object : DetectorTestPeer::Tracking(detector).objects)
                EXPECT_LE(object->timeLast, now) << "frame " << i << " Obj#" << object->id;
        };
        EXPECT_EQ(Detect(sky, 60, Options(), clock, noneAhead).size(), 1u);
    }
}

TEST(DetectorEndToEnd, SlowSteadyMoverIsRejectedAsTooSlow)
{
    ov::test::SyntheticSky sky(Sky(1920, 1080));
    ov::test::SlowMoverScript script;
    script.start = {900, 500};
    script.velocity = {15, 5};  // about 16 px/s, below the 20 px/s limit
    script.brightness = 150;
    script.duration = 2;
    script.startTime = 1000.2;
    sky.AddSlowMover(script);
    ov::test::LogCapture log;
    EXPECT_TRUE(Detect(sky, 70).empty());
    EXPECT_TRUE(log.ContainsFragment("REJECT_SPEED"));
}

// Frames a camera left out or passed on with damaged parts held still: the
// picture at `standIn` is set aside, and the ones after it up to `lastHeld`
// come as that picture again (the damage struck where the mover is), each
// announced as having parts held.
struct HeldStretch {
    const char* name;
    int64_t standIn = -1;  // -1: the stream arrives whole
    int64_t lastHeld = -1;
    // Held rows: -1, the whole picture, as the picture set aside showed it;
    // else rows bandTop to bandTop + 47, as the picture before it did.
    int bandTop = -1;
};

// Damage the camera did not hold, drawn into frame `index` as it comes.
using DrawDamage = std::function<void(int64_t index, ov::test::SkyFrame& frame)>;

// Runs frames `first` to `end` - 1 of the sky through a built-in back-end
// with `stretch` of them damaged, then finishes the stream; returns every
// meteor handed out.
MeteorList DetectThroughDamage(const ov::test::SyntheticSky& sky, const Options& options, int64_t first, int64_t end,
                               const HeldStretch& stretch, const DrawDamage& drawDamage = {})
{
    constexpr int kBandRows = 48;
    BuiltinDetectorBackend backend;
    backend.Configure(options, BuiltinDetectorBackend::Mask());
    MeteorList meteors;
    const auto take = [&](MeteorList list) {
        for (auto& meteor : list)
            meteors.push_back(std::move(meteor));
    };
    const bool whole = stretch.bandTop < 0;
    ov::test::SkyFrame frame, standIn;
    for (int64_t i = first; i < end; ++i) {
        const bool held = i > stretch.standIn && i <= stretch.lastHeld;
        if (i == stretch.standIn) {
            if (whole)
                sky.Render(i, standIn);
            else
                standIn = frame;
            continue;
        }
        if (i == stretch.standIn + 1 || i == stretch.lastHeld + 1)
            backend.RestartReference();
        if (held)
            backend.NotePartsHeld();
        if (!held || !whole)
            sky.Render(i, frame);
        if (held && !whole)
            for (int y = stretch.bandTop; y < std::min(stretch.bandTop + kBandRows, frame.height); ++y)
                std::copy_n(standIn.Row(y), frame.width, frame.Row(y));
        if (drawDamage)
            drawDamage(i, held && whole ? standIn : frame);
        take(backend.NextFrame(ov::test::BundleOf(held && whole ? standIn : frame, ov::frame_format::kGray8),
                               sky.FrameTime(i)));
    }
    take(backend.Finish());
    return meteors;
}

void PrintTo(const HeldStretch& stretch, std::ostream* out)
{
    *out << stretch.name;
}

class SlowMoverBehindDamage : public ::testing::TestWithParam<HeldStretch> {};

// A blinking aircraft (lit for half of each second) crossing at 38 px/s for
// 12 s, more than twice the time limit, so that its track is never a
// meteor. Its fragments one blink apart are linked by starting near where
// the last one ended; when damage hid the second half of its first blink,
// the next one began some 30 px from the end seen, beyond the 20 px reach
// of a fragment too short to show a direction, and the first blink came out
// as a meteor on its own (at 0.24 s). A fragment cut short by damage may now
// be followed anywhere within the search radius. When damage hides every
// blink but the first (as at 3 % datagram loss), nothing ties that one to
// the aircraft's path: it came out as a meteor of 38 px/s; a slow piece with
// unseen time around it is now no meteor.
TEST_P(SlowMoverBehindDamage, StaysOneTrackAndIsNoMeteor)
{
    const HeldStretch stretch = GetParam();
    ov::test::SyntheticSky sky(Sky(640, 360));
    ov::test::SlowMoverScript aircraft;
    aircraft.start = {25, 335};
    aircraft.velocity = {38, -1.4};
    aircraft.brightness = 150;
    aircraft.blinkPeriod = 1.0;
    aircraft.duration = 12;
    aircraft.startTime = sky.FrameTime(5);
    sky.AddSlowMover(aircraft);
    // As a camera sets them by default.
    Options options;
    options.DurationLimit = 5;
    options.PixelSpeedLimit = 15;
    options.LinkAngleThreshold = 45;
    options.StrictConnectivity = true;
    options.MaxDetectSize = 0;
    options.FrameBufferCount = 25;

    for (const auto& meteor : DetectThroughDamage(sky, options, 0, 450, stretch))
        ADD_FAILURE() << "meteor at " << meteor->eventTime - sky.FrameTime(0) << " s, x " << meteor->beginX << "-"
                      << meteor->endX;
}

INSTANTIATE_TEST_SUITE_P(DetectorEndToEnd, SlowMoverBehindDamage,
                         ::testing::Values(HeldStretch{"Whole"}, HeldStretch{"EndOfFirstBlinkHeld", 10, 17},
                                           HeldStretch{"LaterBlinkHeld", 85, 92},
                                           HeldStretch{"OnlyFirstBlinkSeen", 20, 449}),
                         [](const auto& info) { return std::string(info.param.name); });

// The benchmark's sky options: 640 x 360 at 25 frames a second.
ov::test::SkyOptions DemoSkyOptions()
{
    ov::test::SkyOptions options;
    options.width = 640;
    options.height = 360;
    options.fps = 25;
    options.seed = 7;
    options.starCount = 30;
    return options;
}

// The UDP loss benchmark's sky at 640 x 360: a meteor every 4 s taking
// turns at four lanes and five lengths, steady satellites crossing in 80 s
// and blinking aircraft low in the frame crossing in 16 s, one after the
// other. Returns the meteors' starts.
struct ScriptedStart {
    double time, x, y;
};
std::vector<ScriptedStart> AddDemoSky(ov::test::SyntheticSky& sky, double seconds)
{
    struct Lane {
        double x, y, dx, dy;
    };
    static constexpr Lane kLanes[] = {
        {0.15, 0.25, 1, 0.5}, {0.85, 0.3, -1, 0.4}, {0.3, 0.15, 0.5, 1}, {0.2, 0.8, 1, -0.6}};
    static constexpr double kDurations[] = {0.5, 0.6, 0.45, 0.55, 0.4};
    constexpr double w = 640, h = 360;
    std::vector<ScriptedStart> starts;
    for (int i = 0; 4.0 + i * 4.0 + 1.5 < seconds; ++i) {
        const Lane& lane = kLanes[i % 4];
        ov::test::MeteorScript meteor;
        meteor.start = {lane.x * w, lane.y * h};
        meteor.direction = {lane.dx, lane.dy};
        meteor.speed = 0.75 * w;
        meteor.length = 0.05 * w;
        meteor.brightness = 200;
        meteor.duration = kDurations[i % 5];
        meteor.startTime = 4.0 + i * 4.0 + 0.013 * i;
        sky.AddMeteor(meteor);
        starts.push_back({meteor.startTime, meteor.start.x, meteor.start.y});
    }
    for (int i = 0; i * 40 < seconds; ++i) {
        ov::test::SlowMoverScript satellite;
        satellite.start = {0.02 * w, (i % 2 == 0 ? 0.62 : 0.4) * h};
        satellite.velocity = {0.95 * w / 80, 0.05 * h / 80};
        satellite.duration = 80;
        satellite.startTime = i * 40;
        sky.AddSlowMover(satellite);
    }
    for (int i = 0; i * 16 < seconds; ++i) {
        ov::test::SlowMoverScript aircraft;
        aircraft.start = {0.04 * w, 0.93 * h};
        aircraft.velocity = {0.95 * w / 16, -0.06 * h / 16};
        aircraft.brightness = 150;
        aircraft.blinkPeriod = 1.0;
        aircraft.duration = 16;
        aircraft.startTime = i * 16;
        sky.AddSlowMover(aircraft);
    }
    return starts;
}

// Each meteor begun after `from` and ended a second before `to` is found
// once, where and when it began; nothing else comes out.
void ExpectEachMeteorOnce(const MeteorList& meteors, const std::vector<ScriptedStart>& starts, double from, double to)
{
    std::vector<int> found(starts.size(), 0);
    for (const auto& meteor : meteors) {
        const auto near = std::find_if(starts.begin(), starts.end(), [&](const ScriptedStart& start) {
            return std::abs(meteor->eventTime - start.time) < 0.1 &&
                   std::hypot(meteor->beginX - start.x, meteor->beginY - start.y) < 40;
        });
        if (near == starts.end())
            ADD_FAILURE() << "meteor at " << meteor->eventTime << " s, x " << meteor->beginX << "-" << meteor->endX
                          << ", y " << meteor->beginY << "-" << meteor->endY;
        else
            ++found[near - starts.begin()];
    }
    for (size_t i = 0; i < starts.size(); ++i)
        if (starts[i].time > from && starts[i].time + 1 < to)
            EXPECT_EQ(found[i], 1) << "meteor at " << starts[i].time << " s";
}


// An aircraft enters the frame at 32 s, lit from its second frame; damage
// strikes the rows it crosses two frames later and holds them up to the
// next key frame at 33 s. Its first blink is seen in three whole frames,
// too few to show a direction, and its next blink begins 35 px on: the
// first blink must be followed there and go with the aircraft's track, not
// out on its own as a meteor five seconds later (nor at once when the
// pending store is full of a meteor). The meteors around it are found.
// (A blink seen in three frames was held to a 20 px reach, as a fragment of
// a frame or two is, which may be the damage itself.)
TEST(DetectorEndToEnd, SlowMoversBlinkOfThreeFramesCutShortByDamageIsNoMeteor)
{
    ov::test::SyntheticSky sky(DemoSkyOptions());
    const std::vector<ScriptedStart> starts = AddDemoSky(sky, 42);
    const Options options = CameraOptions();

    // From 24 s on; picture 804 (32.16 s) is set aside, and up to the key
    // frame at 825 rows 300 to 347 come as the picture before it showed
    // them.
    constexpr int64_t kFirst = 600, kEnd = 1050;
    const MeteorList meteors = DetectThroughDamage(sky, options, kFirst, kEnd, {"AircraftRows", 804, 824, 300});

    ExpectEachMeteorOnce(meteors, starts, sky.FrameTime(kFirst), sky.FrameTime(kEnd));
}

// The meteor at 12.03 s falls down the frame from row 54; picture 305
// (12.2 s, as it reaches row 120) is set aside, and up to the key frame at
// 321 rows 120 to 167 come as the picture before it showed them: the
// meteor is seen above them, hidden in them, and seen again below them.
// The two pieces damage cut it into are one meteor, not a meteor and a
// repeat of it.
TEST(DetectorEndToEnd, AMeteorCutInTwoByHeldRowsIsOneMeteor)
{
    ov::test::SyntheticSky sky(DemoSkyOptions());
    const std::vector<ScriptedStart> starts = AddDemoSky(sky, 20);
    constexpr int64_t kFirst = 250, kEnd = 400;
    const MeteorList meteors =
        DetectThroughDamage(sky, CameraOptions(), kFirst, kEnd, {"MeteorRows", 305, 320, 120});
    ExpectEachMeteorOnce(meteors, starts, sky.FrameTime(kFirst), sky.FrameTime(kEnd));
}

// A meteor crosses from (600, 100) down to the left for 0.4 s from frame
// 25; from frame 37, just after it ended, data is lost, and up to the key
// frame two seconds later the pictures come with parts held (rows 0 to 47,
// where nothing moves). Twice the damage shows as a tall streak for two
// frames ahead on the meteor's line, where it would have gone in the time
// the frames showed (held frames count as unseen). The streaks stay where
// they struck, in frames with parts held: damage, not the meteor going on;
// tied to its track they made it a path that bends, and the meteor was
// refused.
TEST(DetectorEndToEnd, DamageAheadOnAMeteorsLineLeavesTheMeteorWhole)
{
    ov::test::SyntheticSky sky(Sky(640, 360));
    ov::test::MeteorScript script;
    script.start = {600, 100};
    script.direction = {-0.925, 0.38};
    script.speed = 370;
    script.duration = 0.4;
    script.startTime = sky.FrameTime(25) + 0.01;
    script.brightness = 150;
    const auto& mover = sky.MoverAt(sky.AddMeteor(script));
    // Streaks of 12 x 120 px centred on the line, 15 px to either side of it.
    struct Streak {
        int64_t frame;
        double along, aside;
    };
    const std::array<Streak, 2> streaks{{{70, 250, 15}, {87, 380, -15}}};
    const auto end = mover.PositionAt(script.startTime + script.duration);
    const DrawDamage draw = [&](int64_t index, ov::test::SkyFrame& frame) {
        for (const Streak& streak : streaks) {
            if (index < streak.frame || index > streak.frame + 1)
                continue;
            const double x = end.x + script.direction.x * streak.along - script.direction.y * streak.aside;
            const double y = end.y + script.direction.y * streak.along + script.direction.x * streak.aside;
            for (int row = std::max(0, static_cast<int>(y) - 60); row < std::min(frame.height, static_cast<int>(y) + 60);
                 ++row)
                for (int col = std::max(0, static_cast<int>(x) - 6); col < std::min(frame.width, static_cast<int>(x) + 6);
                     ++col)
                    frame.Row(row)[col] = 200;
        }
    };
    const MeteorList meteors = DetectThroughDamage(sky, CameraOptions(), 0, 200, {"AfterTheMeteor", 37, 88, 0}, draw);
    ASSERT_EQ(meteors.size(), 1u);
    EXPECT_NEAR(meteors[0]->eventTime, mover.BeginTime(), sky.FramePeriod());
    EXPECT_NEAR(meteors[0]->duration, script.duration, 2 * sky.FramePeriod());
}

// A hard-edged 2 x 6 flash of the brightness a rescue needs, lit for
// `duration` seconds from the middle of frame `frame`.
ov::test::FlashScript SmallFlash(const ov::test::SyntheticSky& sky, int64_t frame, double duration)
{
    ov::test::FlashScript flash;
    flash.position = {960.5, 540};  // columns 960-961, rows 537-542
    flash.boxWidth = 2;
    flash.boxHeight = 6;
    flash.brightness = 220;
    flash.time = sky.FrameTime(frame) + sky.FramePeriod() / 2;
    flash.duration = duration;
    return flash;
}

Options RescueOption(bool on)
{
    Options options;
    options.allowTooShortRescue = on;
    return options;
}

TEST(DetectorEndToEnd, OneFrameFlashIsNoMeteorWithOrWithoutRescue)
{
    // Frame differencing sees the flash twice, lighting up and going dark,
    // at the same place: the two hit regions make one stationary track of
    // two regions, which is rejected as too slow. The rescue is only for
    // tracks of a single region, so the option changes nothing here.
    for (const bool rescue : {false, true}) {
        ov::test::SyntheticSky sky(Sky(1920, 1080));
        sky.AddFlash(SmallFlash(sky, 6, 0));
        ov::test::LogCapture log;
        EXPECT_TRUE(Detect(sky, 24, RescueOption(rescue)).empty()) << "rescue " << rescue;
        EXPECT_TRUE(log.ContainsFragment("REJECT_SPEED")) << "rescue " << rescue;
        EXPECT_FALSE(log.ContainsFragment("RESCUE_TOOSHORT")) << "rescue " << rescue;
    }
}

TEST(DetectorEndToEnd, GlintSeenAsOneRegionIsRescuedOnlyWhenAllowed)
{
    // A small glint that stays lit longer than an object may go unseen
    // shows as a hit only when it lights up, and is retired as a track of
    // that one region before it goes dark. It lights up in an even frame:
    // hit maps are accumulated in pairs of frames (1, 2), (3, 4), ..., so
    // the hit closes its pair; lit in an odd frame it would be repeated in
    // the next map and make a stationary two-region track.
    for (const bool rescue : {false, true}) {
        ov::test::SyntheticSky sky(Sky(1920, 1080));
        const auto& glint = sky.MoverAt(sky.AddFlash(SmallFlash(sky, 6, 0.4)));
        const MeteorList meteors = Detect(sky, 24, RescueOption(rescue));
        if (!rescue) {
            EXPECT_TRUE(meteors.empty());
            continue;
        }
        ASSERT_EQ(meteors.size(), 1u);
        const auto& meteor = *meteors[0];
        ASSERT_EQ(meteor.track.size(), 1u);
        EXPECT_EQ(meteor.track[0].rect, DetectorRecords::Rect(960, 537, 962, 543));
        EXPECT_EQ(meteor.beginX, 961);
        EXPECT_EQ(meteor.beginY, 540);
        EXPECT_EQ(meteor.endX, 961);
        EXPECT_EQ(meteor.endY, 540);
        EXPECT_DOUBLE_EQ(meteor.eventTime, sky.FrameTime(6));
        EXPECT_NEAR(glint.BeginTime() - meteor.eventTime, sky.FramePeriod() / 2, 1e-9);
        // A single region has no extent in time; a rescue gives it two frames.
        EXPECT_NEAR(meteor.duration, 2 * sky.FramePeriod(), 1e-9);
        EXPECT_FALSE(meteor.frames.empty());
    }
}

TEST(DetectorEndToEnd, TenMinutesOfNoiseAndStarsGiveNothing)
{
    // Small frames keep this long stream affordable under the sanitizers.
    ov::test::SyntheticSky sky(Sky(160, 120));
    EXPECT_TRUE(Detect(sky, 10 * 60 * 25).empty());
}

// A meteor of 400 px/s starting `after` seconds into the sky's stream.
ov::test::MeteorScript Streak(const ov::test::SyntheticSky& sky, ov::test::SkyPoint start,
                              ov::test::SkyPoint direction, double after, double duration = 0.5)
{
    ov::test::MeteorScript m;
    m.start = start;
    m.direction = direction;
    m.speed = 400;
    m.brightness = 200;
    m.duration = duration;
    m.startTime = sky.FrameTime(0) + after;
    return m;
}

// A camera that delivers nothing for `gap` seconds from `gapStart` on (a
// hiccup), then goes on with the frames as captured: runs the sky's frames
// except those inside the gap; returns every meteor handed out.
MeteorList DetectAcrossHiccup(const ov::test::SyntheticSky& sky, int64_t count, const Options& options, double gapStart,
                              double gap)
{
    BuiltinDetectorBackend backend;
    backend.Configure(options, BuiltinDetectorBackend::Mask());
    MeteorList all;
    ov::test::SkyFrame frame;
    for (int64_t i = 0; i < count; ++i) {
        const double t = sky.FrameTime(i);
        if (t >= gapStart && t < gapStart + gap)
            continue;
        sky.Render(i, frame);
        for (auto& meteor : backend.NextFrame(ov::test::BundleOf(frame, ov::frame_format::kGray8), t))
            all.push_back(std::move(meteor));
    }
    for (auto& meteor : backend.Finish())
        all.push_back(std::move(meteor));
    return all;
}

// A meteor that ends just before a hiccup keeps the length it was seen for,
// and the meteor after the hiccup is whole: the last frame a meteor shows is
// its end, however long the camera is silent after it.
TEST(DetectorEndToEnd, MeteorEndingJustBeforeAHiccupKeepsItsLengthAndTheNextIsWhole)
{
    Options options;
    options.DurationLimit = 5.0;  // a camera's default "timeLimit"
    for (const double gap : {0.5, 1.5, 1.9}) {
        for (const int64_t framesBefore : {0, 2}) {
            SCOPED_TRACE(::testing::Message()
                         << "hiccup " << gap << " s, " << framesBefore << " frames after the meteor's end");
            ov::test::SyntheticSky sky(Sky(640, 360));
            const auto first = Streak(sky, {60, 80}, {1, 0.3}, 1.0, 0.9);
            const auto& firstMover = sky.MoverAt(sky.AddMeteor(first));
            // The hiccup starts `framesBefore` frames after the meteor's last lit frame.
            const auto [firstLit, lastLit] = LitFrameTimes(sky, firstMover, 25 * 4);
            const double gapStart = lastLit + (static_cast<double>(framesBefore) + 0.5) * sky.FramePeriod();
            // The next meteor starts just after a frame, 1.5 s after the hiccup.
            const double nextAfter =
                std::ceil((gapStart + gap + 1.5 - sky.FrameTime(0)) / sky.FramePeriod()) * sky.FramePeriod() + 0.01;
            const auto next = Streak(sky, {560, 60}, {-0.7, 1}, nextAfter, 0.6);
            const auto& nextMover = sky.MoverAt(sky.AddMeteor(next));
            const auto count = static_cast<int64_t>((nextAfter + 2.0) / sky.FramePeriod());

            MeteorList meteors = DetectAcrossHiccup(sky, count, options, gapStart, gap);
            std::sort(meteors.begin(), meteors.end(),
                      [](const auto& a, const auto& b) { return a->eventTime < b->eventTime; });
            ASSERT_EQ(meteors.size(), 2u);
            EXPECT_NEAR(meteors[0]->eventTime, firstMover.BeginTime(), sky.FramePeriod());
            EXPECT_NEAR(meteors[0]->duration, first.duration, 0.1 * first.duration);
            EXPECT_NEAR(meteors[0]->eventTime + meteors[0]->duration, firstMover.EndTime(), 0.1 * first.duration);
            EXPECT_NEAR(meteors[1]->eventTime, nextMover.BeginTime(), sky.FramePeriod());
            EXPECT_NEAR(meteors[1]->duration, next.duration, 0.1 * next.duration);
        }
    }
}

// A glint rescued as one region is given two frames of the camera's rate,
// whether or not the camera was silent before the frame it is handed out on:
// a pause is no frame interval.
TEST(DetectorEndToEnd, GlintRescuedAcrossAHiccupKeepsTwoFramesOfTheCamerasRate)
{
    Options options = RescueOption(true);
    options.DurationLimit = 5.0;  // a camera's default "timeLimit"
    for (const int64_t hiccupFrame : {8, 12, 16}) {
        SCOPED_TRACE(::testing::Message() << "1.5 s hiccup from frame " << hiccupFrame);
        ov::test::SyntheticSky sky(Sky(1920, 1080));
        sky.AddFlash(SmallFlash(sky, 6, 0.4));
        const double gapStart = sky.FrameTime(hiccupFrame) - 0.01;
        const MeteorList meteors = DetectAcrossHiccup(sky, hiccupFrame + 38 + 12, options, gapStart, 1.5);
        EXPECT_EQ(meteors.size(), 1u);
        if (meteors.size() != 1)
            continue;
        EXPECT_DOUBLE_EQ(meteors[0]->eventTime, sky.FrameTime(6));
        EXPECT_NEAR(meteors[0]->duration, 2 * sky.FramePeriod(), 1e-9);
    }
}

// A file scan hands a meteor on once nothing the detector still holds, or
// will start, can reach it: so no meteor may start before an open time the
// detector gave earlier. In a quiet sky the open time keeps up with the
// frames, so nothing is held longer than it must be.
TEST(DetectorEndToEnd, NoMeteorStartsBeforeAnOpenTimeGivenEarlier)
{
    const struct {
        const char* what;
        std::function<void(ov::test::SyntheticSky&)> script;
    } cases[] = {
        {"meteors overlapping in time",
         [](auto& sky) {
             sky.AddMeteor(Streak(sky, {60, 60}, {1, 0.4}, 1.0));
             sky.AddMeteor(Streak(sky, {560, 80}, {-0.7, 1}, 1.2));
             sky.AddMeteor(Streak(sky, {100, 300}, {1, -0.5}, 3.0, 0.8));
         }},
        {"a meteor broken by a gap",
         [](auto& sky) {
             // 160 px in 0.4 s along x, dark for 0.3 s, then on along the same line.
             sky.AddMeteor(Streak(sky, {80, 180}, {1, 0}, 1.0, 0.4));
             sky.AddMeteor(Streak(sky, {360, 180}, {1, 0}, 1.7, 0.4));
         }},
        {"an aircraft and a flash beside a meteor",
         [](auto& sky) {
             ov::test::SlowMoverScript aircraft;
             aircraft.start = {20, 330};
             aircraft.velocity = {45, -6};
             aircraft.duration = 12;
             aircraft.startTime = sky.FrameTime(0);
             aircraft.blinkPeriod = 1.0;
             aircraft.brightness = 140;
             sky.AddSlowMover(aircraft);
             ov::test::FlashScript flash;
             flash.position = {500, 60};
             flash.time = sky.FrameTime(0) + 2.5;
             sky.AddFlash(flash);
             sky.AddMeteor(Streak(sky, {300, 60}, {0.3, 1}, 2.0));
         }},
    };
    Options options;
    options.DurationLimit = 5.0;  // a camera's default "timeLimit"
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ov::test::SyntheticSky sky(Sky(640, 360));
        c.script(sky);
        BuiltinDetectorBackend backend;
        backend.Configure(options, BuiltinDetectorBackend::Mask());
        double given = -std::numeric_limits<double>::infinity();
        size_t meteors = 0;
        int early = 0;
        const auto check = [&](const MeteorList& found) {
            for (const auto& meteor : found) {
                ++meteors;
                if (meteor->eventTime < given)
                    ++early;
            }
        };
        ov::test::SkyFrame frame;
        const int64_t count = 20 * 25;
        double open = 0.0;
        for (int64_t i = 0; i < count; ++i) {
            sky.Render(i, frame);
            check(backend.NextFrame(ov::test::BundleOf(frame, ov::frame_format::kGray8), sky.FrameTime(i)));
            open = backend.EarliestOpenEventTime();
            EXPECT_LE(open, sky.FrameTime(i));
            given = std::max(given, open);
        }
        check(backend.Finish());
        EXPECT_GT(meteors, 0u);
        EXPECT_EQ(early, 0);
        EXPECT_EQ(open, sky.FrameTime(count - 1));  // nothing held after the quiet end
    }
}

}  // namespace
}  // namespace Simd::Motion
