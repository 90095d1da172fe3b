// Frames that reach the station in bursts, through a camera with the
// built-in detector: with the source's stamps a scripted meteor keeps its
// duration, as when the same frames arrive one by one.
#include "../frames/CameraTestFrames.h"
#include "CamTestKit.h"
#include "detector/BuiltinDetectorBackend.h"
#include "support/LogCapture.h"
#include "support/SyntheticSky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ov::test {
namespace {

constexpr double kMeteorDuration = 0.5;

std::unique_ptr<SyntheticSky> NightWithOneMeteor()
{
    SkyOptions options;
    options.width = 320;
    options.height = 180;
    options.fps = 25;
    options.startTime = 90.0;  // the stream's own timeline
    options.starCount = 20;
    options.seed = 3;
    auto sky = std::make_unique<SyntheticSky>(options);
    MeteorScript script;
    script.start = {60, 45};
    script.direction = {1, 0.6};
    script.speed = 250;
    script.duration = kMeteorDuration;
    script.startTime = 91.0;
    script.brightness = 200;
    sky->AddMeteor(script);
    return sky;
}

// Plays 3 s of the sky into a camera whose monotonic clock reads each
// frame's arrival (`arrival` of its capture second, from 0) and answers
// the meteors it hands on.
MeteorList Play(const SyntheticSky& sky, double (*arrival)(double captured))
{
    LogCapture quiet;
    MeteorQueue queue(20);
    CamCfg cfg;
    cfg.id = 3;
    cfg.fps = 25;
    auto cam = std::make_unique<TestCam>(cfg, &queue, StationCfg(), std::make_unique<BuiltinDetectorBackend>());
    // From midnight at the default station, 2025-06-15 UTC; the wall clock
    // runs with the monotonic one.
    ManualClock monotonic;
    cam->SetClock([ms = monotonic.ms] { return int64_t{1749945600000} + 16 * 3600 * 1000 + ms->load(); });
    cam->SetMonotonicClock(monotonic.Function());
    cam->nominalFps = 25.0f;
    cam->Start();
    SkyFrame frame;
    for (int64_t i = 0; i < 75; ++i) {
        const double captured = static_cast<double>(i) / 25.0;
        monotonic.SetSeconds(arrival(captured));
        const double time = cam->CaptureTime(std::llround(sky.FrameTime(i) * 1e6));
        sky.Render(i, frame);
        while (cam->frameQueueCount.load() >= static_cast<int64_t>(Cam::FRAME_QUEUE_CAPACITY))
            std::this_thread::yield();
        EXPECT_TRUE(cam->EnqueueFrameBundle(BundleOf(frame, ov::frame_format::kGray8), time));
    }
    EXPECT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }, 60.0));
    cam->Stop(true);
    EXPECT_EQ(cam->frameQueueDrops.load(), 0u);
    return Drain(queue);
}

TEST(CamBurst, AMeteorInBurstsOfHalfASecondKeepsItsDuration)
{
    const auto sky = NightWithOneMeteor();
    const auto straight = Play(*sky, [](double captured) { return captured; });
    const auto bursts = Play(*sky, [](double captured) { return std::ceil((captured + 1e-9) / 0.5) * 0.5; });
    ASSERT_EQ(straight.size(), 1u);
    ASSERT_EQ(bursts.size(), 1u);
    EXPECT_NEAR(straight[0]->duration, kMeteorDuration, 0.1 * kMeteorDuration);
    EXPECT_NEAR(bursts[0]->duration, kMeteorDuration, 0.1 * kMeteorDuration);
    EXPECT_NEAR(bursts[0]->duration, straight[0]->duration, 0.1 * straight[0]->duration);
    // Its frames are as far apart as they were captured (whole milliseconds,
    // less what the clock may take while it learns the link's delay).
    std::vector<double> times;
    for (const auto& frame : bursts[0]->frames)
        times.push_back(frame->time);
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    ASSERT_GE(times.size(), 10u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 0.04 * (1.0 - FrameClock::kSlewRate) - 0.0011) << i;
        EXPECT_LE(times[i] - times[i - 1], 0.04 + 0.0011) << i;
    }
}

}  // namespace
}  // namespace ov::test
