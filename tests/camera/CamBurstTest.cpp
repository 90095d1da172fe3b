// Live sources whose frames do not reach the station as they were
// captured, through a camera with the built-in detector: frames in bursts,
// stamps at a rate the camera does not have, a camera that lowers its rate,
// stamps that step back or run on across a loss, a stream lost and back.
// Each scripted meteor is saved once, with its scripted duration and within
// a second of its scripted time.
#include "../frames/CameraTestFrames.h"
#include "CamTestKit.h"
#include "detector/BuiltinDetectorBackend.h"
#include "support/FrameSource.h"
#include "support/LogCapture.h"
#include "support/SyntheticSky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ov::test {
namespace {

// From midnight at the default station, 2025-06-15 UTC.
constexpr int64_t kMidnightMs = int64_t{1749945600000} + 16 * 3600 * 1000;
// The sky's own timeline starts here; the source's capture clock at 0.
constexpr double kSkyOrigin = 90.0;

struct Scripted {
    double start;  // capture seconds
    double duration;
};

// A sky of `fps` frames a second with a meteor at each `meteors` entry.
std::unique_ptr<SyntheticSky> NightWith(double fps, const std::vector<Scripted>& meteors)
{
    SkyOptions options;
    options.width = 320;
    options.height = 180;
    options.fps = fps;
    options.startTime = kSkyOrigin;
    options.starCount = 20;
    options.seed = 3;
    auto sky = std::make_unique<SyntheticSky>(options);
    double x = 60;
    for (const Scripted& m : meteors) {
        MeteorScript script;
        script.start = {x, 45};
        script.direction = {1, 0.6};
        script.speed = 250;
        script.duration = m.duration;
        script.startTime = kSkyOrigin + m.start;
        script.brightness = 200;
        sky->AddMeteor(script);
        x = x > 150 ? 60 : x + 50;
    }
    return sky;
}

// How often the camera handed on what its detector held at a loss.
int HandOns(const LogCapture& log)
{
    const auto texts = log.Texts();
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.find("stream lost; handing on") != std::string::npos;
    }));
}

// How the frames reach the camera's ring.
enum class Feed {
    // Each once the ring has room, as from a source the station fetches at
    // its own pace.
    kWhenRoom,
    // Each at once, as from a source that pushes its frames (what finds the
    // ring full is dropped). The detector keeps up with the camera's pace:
    // the ring has drained before each frame that comes apart from the one
    // before, but the frames that come together come at once.
    kPushed,
};

// Plays the sky as `source` delivers it into a camera whose monotonic
// clock reads each frame's arrival (the wall clock runs with it) and
// answers the meteors it hands on. No frame is dropped.
MeteorList Play(const SyntheticSky& sky, const FrameSource& source, Feed feed = Feed::kWhenRoom)
{
    LogCapture quiet;
    MeteorQueue queue(20);
    CamCfg cfg;
    cfg.id = 3;
    cfg.fps = static_cast<int32_t>(source.fps);
    auto cam = std::make_unique<TestCam>(cfg, &queue, StationCfg(), std::make_unique<BuiltinDetectorBackend>());
    ManualClock monotonic;
    cam->SetClock([ms = monotonic.ms] { return kMidnightMs + ms->load(); });
    cam->SetMonotonicClock(monotonic.Function());
    cam->nominalFps = static_cast<float>(source.fps);
    cam->Start();
    SkyFrame frame;
    int losses = 0;
    double lastArrival = -1.0;
    for (const SourceFrame& f : Deliver(source)) {
        if (f.afterLoss) {
            // The plug-in tells of the loss while the stream is silent: the
            // frames before it have been detected by then.
            EXPECT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }, 60.0));
            cam->NoteStreamLost();
            ++losses;
            EXPECT_TRUE(WaitFor([&] { return HandOns(quiet) == losses; }, 60.0));
        }
        monotonic.ms->store(std::llround(f.arrival * 1000.0));
        const double time = cam->CaptureTime(f.stampMicros);
        // The sky frame of the moment the frame was captured, whatever
        // rate the camera had then.
        sky.Render(std::llround(f.captured * source.fps), frame);
        if (feed == Feed::kWhenRoom) {
            EXPECT_TRUE(EnqueueWhenRoom(*cam, BundleOf(frame, ov::frame_format::kGray8), time));
            continue;
        }
        if (f.arrival - lastArrival >= 0.75 / source.fps) {
            EXPECT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }, 60.0));
        }
        lastArrival = f.arrival;
        cam->EnqueueFrameBundle(BundleOf(frame, ov::frame_format::kGray8), time);
    }
    EXPECT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }, 60.0));
    cam->Stop(true);
    EXPECT_EQ(cam->frameQueueDrops.load(), 0u);
    return Drain(queue);
}

// Each scripted meteor saved once, none else, each within 10 % of its
// scripted duration and a second of its scripted time.
void ExpectScripted(const MeteorList& saved, const std::vector<Scripted>& scripted)
{
    ASSERT_EQ(saved.size(), scripted.size());
    for (const Scripted& m : scripted) {
        const auto match = std::find_if(saved.begin(), saved.end(), [&](const MeteorPtr& meteor) {
            return std::fabs(meteor->eventTime - static_cast<double>(kMidnightMs) / 1000.0 - m.start) <= 1.0;
        });
        ASSERT_NE(match, saved.end()) << "no meteor within 1 s of " << m.start << " s";
        EXPECT_NEAR((*match)->duration, m.duration, 0.1 * m.duration) << "the meteor of " << m.start << " s";
    }
}

// The meteors of the undisturbed stream saved again, none else, each within
// half a second of its time and 10 % of its duration.
void ExpectUndisturbed(const MeteorList& saved, const MeteorList& undisturbed)
{
    ASSERT_EQ(saved.size(), undisturbed.size());
    for (const MeteorPtr& m : undisturbed) {
        const auto match = std::find_if(saved.begin(), saved.end(), [&](const MeteorPtr& other) {
            return std::fabs(other->eventTime - m->eventTime) <= 0.5;
        });
        ASSERT_NE(match, saved.end()) << "no meteor within 0.5 s of " << m->eventTime;
        EXPECT_NEAR((*match)->duration, m->duration, 0.1 * m->duration) << "the meteor of " << m->eventTime;
    }
}

struct Delivery {
    FrameSource source;
    std::vector<Scripted> meteors;
};

FrameSource Source(const char* name, double fps, double seconds)
{
    FrameSource s;
    s.name = name;
    s.fps = fps;
    s.seconds = seconds;
    s.stampOrigin = kSkyOrigin;
    return s;
}

TEST(CamBurst, EveryScriptedMeteorKeepsItsDurationAndTimeHoweverItsFramesCome)
{
    std::vector<Delivery> deliveries;
    {
        auto s = Source("one by one as captured", 25, 3);
        deliveries.push_back({s, {{1.0, 0.5}}});
    }
    {
        auto s = Source("in bursts of 0.5 s", 25, 3);
        s.burst = 0.5;
        deliveries.push_back({s, {{1.0, 0.5}}});
    }
    {
        // Raw MJPEG as FFmpeg stamps it: 40 ms apart whatever the rate.
        auto s = Source("15 fps stamped 40 ms apart", 15, 6);
        s.stampInterval = 0.04;
        s.jitter = 0.02;
        deliveries.push_back({s, {{1.5, 0.6}, {4.0, 0.5}}});
    }
    {
        auto s = Source("a stamp that steps back 0.14 s inside the meteor, bursts of 0.5 s", 25, 4);
        s.burst = 0.5;
        s.steps = {{2.26, -0.14, false}};
        deliveries.push_back({s, {{2.0, 0.5}}});
    }
    {
        // A connect's backlog, then the stream is lost and comes back
        // with its stamps from 0.
        auto s = Source("a backlog of 3 s, lost for 2 s and back from stamp 0", 25, 12);
        s.backlog = 3.0;
        s.jitter = 0.02;
        s.lostFrom = 6.0;
        s.lostTo = 8.0;
        deliveries.push_back({s, {{4.5, 0.5}, {10.0, 0.5}}});
    }
    {
        // An MJPEG camera that halves its rate in the dark: its format
        // carries no stamps, so its frames are timed as they arrive.
        auto s = Source("no stamps, 25 fps and 12.5 from 3 s on", 25, 8);
        s.stamped = false;
        s.rates = {{3.0, 12.5}};
        s.jitter = 0.01;
        deliveries.push_back({s, {{1.0, 0.5}, {5.0, 1.0}}});
    }
    {
        auto s = Source("stamps that run on across 3 s lost, 2 s of backlog after", 25, 12);
        s.jitter = 0.02;
        s.lostFrom = 4.0;
        s.lostTo = 7.0;
        s.keepStampsAfterLoss = true;
        s.backlogAfterLoss = 2.0;
        deliveries.push_back({s, {{2.0, 0.5}, {7.5, 0.5}, {10.0, 0.5}}});
    }
    {
        // An MJPEG camera over a link that now and then holds one frame
        // 80-150 ms while the frames behind it wait (TCP over Wi-Fi), a
        // hold inside each meteor. Timed at their arrivals, the held
        // frame and those behind it came a millisecond apart.
        auto s = Source("no stamps, a frame held 80-150 ms every 3 s", 25, 12);
        s.stamped = false;
        s.jitter = 0.002;
        s.holdEvery = 3.0;
        deliveries.push_back({s, {{2.9, 0.9}, {5.8, 0.9}, {8.9, 0.9}}});
    }
    // The built-in detector's measure of a meteor moves by a frame or two
    // with where its frames fall (a 0.5 s meteor of this sky comes out 0.40
    // to 0.56 s on an undisturbed stream, by its start alone): the meteors
    // after a hiccup, a restart or a step are long enough for the 10 % to
    // tell the clock's error from that.
    {
        auto s = Source("hiccups of 1.5 s every 3 s", 25, 14);
        s.hiccups = {{2.0, 1.5, false}, {5.0, 1.5, false}, {8.0, 1.5, false}};
        s.jitter = 0.01;
        deliveries.push_back({s, {{1.0, 0.5}, {10.5, 0.9}}});
    }
    {
        // An encoder that restarts: other pictures, stamps from 0, no backlog.
        auto s = Source("lost for 3 s and back from stamp 0 without a backlog", 25, 11);
        s.jitter = 0.02;
        s.lostFrom = 4.0;
        s.lostTo = 7.0;
        deliveries.push_back({s, {{2.0, 0.5}, {8.5, 0.9}}});
    }
    {
        // Two MPEG-TS pieces served one after the other over one connection.
        auto s = Source("a stamp that steps forward 0.12 s, bursts of 0.5 s", 25, 6);
        s.burst = 0.5;
        s.steps = {{3.0, 0.12, false}};
        deliveries.push_back({s, {{1.0, 0.5}, {3.5, 0.9}}});
    }
    for (const Delivery& d : deliveries) {
        SCOPED_TRACE(d.source.name);
        const auto sky = NightWith(d.source.fps, d.meteors);
        ExpectScripted(Play(*sky, d.source), d.meteors);
    }
}

// An MJPEG camera whose frames are held up to 40 or 60 ms on the way, in
// order (a busy link, or a capture thread held up on a busy machine). Its
// format carries no stamps, so its frames are timed by their arrivals
// alone. Timed at their arrivals, a meteor's frames reached the detector
// up to 60 ms off their spacing, and three of the four meteors were lost
// at 60 ms (one at 40 ms). Each is saved once, within 0.5 s of its time on
// the undisturbed stream and within 10 % of its duration there (this sky's
// 0.9 s meteors come out 0.80-0.96 s on an undisturbed stream, by where
// their frames fall).
TEST(CamBurst, UnstampedFramesHeldUpOnTheWayKeepTheirMeteors)
{
    const std::vector<Scripted> meteors = {{1.0, 0.9}, {3.5, 0.9}, {6.0, 0.9}, {8.5, 0.9}};
    auto steady = Source("no stamps, as captured", 25, 12);
    steady.stamped = false;
    const auto sky = NightWith(steady.fps, meteors);
    const MeteorList undisturbed = Play(*sky, steady);
    ASSERT_EQ(undisturbed.size(), meteors.size());
    for (const double jitter : {0.04, 0.06}) {
        auto held = steady;
        held.name = "no stamps, held up to " + std::to_string(std::lround(jitter * 1000)) + " ms on the way";
        held.jitter = jitter;
        SCOPED_TRACE(held.name);
        ExpectUndisturbed(Play(*sky, held), undisturbed);
    }
}

// A link that holds a frame as long as the frame clock may hold frames for
// hindsight: the frames captured meanwhile come together right after it,
// and the detect thread waits for the held frame's time until the frame
// after them comes apart. Pushed at once, all of them wait in the ring
// meanwhile: none is dropped, and the meteors are those of the undisturbed
// stream.
TEST(CamBurst, APushedSourceLosesNoFrameOfTheLongestRunHeldForHindsight)
{
    const std::vector<Scripted> meteors = {{1.0, 0.9}, {3.5, 0.9}, {6.0, 0.9}};
    auto steady = Source("no stamps, as captured", 25, 8);
    steady.stamped = false;
    const auto sky = NightWith(steady.fps, meteors);
    const MeteorList undisturbed = Play(*sky, steady, Feed::kPushed);
    ASSERT_EQ(undisturbed.size(), meteors.size());
    auto held = steady;
    held.name = "no stamps, a frame held for the clock's longest run";
    // Each hold leaves kRun - 1 frames waiting behind the held one.
    held.holdEvery = 2.5;
    held.holdMin = held.holdMax = static_cast<double>(FrameClock::kRun - 1) / held.fps + 0.01;
    SCOPED_TRACE(held.name);
    ExpectUndisturbed(Play(*sky, held, Feed::kPushed), undisturbed);
}

// A meteor's frames are as far apart as they were captured (whole
// milliseconds), though they came in bursts.
TEST(CamBurst, AMeteorInBurstsOfHalfASecondKeepsItsFrameSpacing)
{
    const std::vector<Scripted> meteors = {{2.0, 0.5}};
    const auto sky = NightWith(25, meteors);
    auto s = Source("bursts", 25, 4);
    s.burst = 0.5;
    const auto saved = Play(*sky, s);
    ASSERT_EQ(saved.size(), 1u);
    std::vector<double> times;
    // The first burst, before any showed the link's delay, is a millisecond
    // apart; the frames the detector keeps before the meteor reach back into
    // the second.
    for (const auto& frame : saved[0]->frames)
        if (frame->time >= static_cast<double>(kMidnightMs) / 1000.0 + 1.0)
            times.push_back(frame->time);
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    ASSERT_GE(times.size(), 10u);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_NEAR(times[i] - times[i - 1], 0.04, 0.0011) << i;
}

}  // namespace
}  // namespace ov::test
