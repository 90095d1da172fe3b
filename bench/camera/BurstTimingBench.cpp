// What frames delivered in bursts do to detection: 60 s of a 25 fps sky
// with six scripted meteors (0.45–0.6 s) and a blinking aircraft go through
// a camera with the built-in detector three ways: one by one as captured,
// in bursts every 0.5 s with the source's stamps (as the FFmpeg plug-in
// hands them on), and in the same bursts without stamps (a source that
// gives none). The camera's monotonic clock is set to each frame's arrival,
// so the figures do not depend on the machine. Reports false_events (events
// that match no scripted meteor), missed meteors, and the mean and worst
// duration error in percent of the meteors found against their durations
// when the same stream is delivered one by one (found anew in each run);
// the time is not the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "camera/Cam.h"
#include "detector/BuiltinDetectorBackend.h"
#include "support/DetectOnlyCam.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"

#include <spdlog/spdlog.h>

namespace {

constexpr int kFps = 25;
constexpr int kStreamSeconds = 60;
constexpr double kBurst = 0.5;
// Midnight at the default station, 2025-06-15 UTC: every frame is by night.
constexpr int64_t kMidnightMs = int64_t{1749945600000} + 16 * 3600 * 1000;

enum Delivery { kStraight = 0, kBurstStamped = 1, kBurstUnstamped = 2 };

struct Scripted {
    double start;
    double duration;
};

std::vector<Scripted> AddMeteors(ov::test::SyntheticSky& sky)
{
    const Scripted meteors[] = {{5.3, 0.45}, {14.1, 0.6}, {23.7, 0.5}, {31.2, 0.55}, {42.9, 0.5}, {51.4, 0.6}};
    double x = 60;
    for (const auto& m : meteors) {
        ov::test::MeteorScript script;
        script.start = {x, 50};
        script.direction = {1, 0.6};
        script.speed = 250;
        script.duration = m.duration;
        script.startTime = m.start;
        script.brightness = 200;
        sky.AddMeteor(script);
        x = x > 200 ? 60 : x + 40;
    }
    ov::test::SlowMoverScript aircraft;
    aircraft.start = {10, 150};
    aircraft.velocity = {5, -1};
    aircraft.brightness = 180;
    aircraft.duration = kStreamSeconds;
    aircraft.blinkPeriod = 1.0;
    sky.AddSlowMover(aircraft);
    return {std::begin(meteors), std::end(meteors)};
}

double Arrival(Delivery delivery, double captured)
{
    if (delivery == kStraight)
        return captured;
    return std::ceil((captured + 1e-9) / kBurst) * kBurst;
}

// What one delivery of the sky gives: the duration found for each scripted
// meteor (0 when missed) and the events that match none.
struct Outcome {
    std::vector<double> durations;
    int falseEvents = 0;
};

Outcome Play(const ov::test::SyntheticSky& sky, const std::vector<Scripted>& scripted, Delivery delivery)
{
    MeteorQueue queue(64);
    ov::CamCfg cfg;
    cfg.fps = kFps;
    ov::test::TestCam cam(cfg, &queue, ov::StationCfg(), std::make_unique<BuiltinDetectorBackend>());
    // The wall clock runs with the monotonic one: no step of it.
    auto monotonicMs = std::make_shared<std::atomic<int64_t>>(0);
    cam.SetClock([monotonicMs] { return kMidnightMs + monotonicMs->load(); });
    cam.SetMonotonicClock([monotonicMs] { return monotonicMs->load(); });
    cam.nominalFps = static_cast<float>(kFps);
    cam.Start();
    ov::test::SkyFrame frame;
    for (int64_t i = 0; i < int64_t{kFps} * kStreamSeconds; ++i) {
        const double captured = static_cast<double>(i) / kFps;
        monotonicMs->store(std::llround(Arrival(delivery, captured) * 1000.0));
        const double time =
            cam.CaptureTime(delivery == kBurstStamped ? std::llround(captured * 1e6) : FrameClock::kNoStamp);
        sky.Render(i, frame);
        while (cam.frameQueueCount.load() >= static_cast<int64_t>(Cam::FRAME_QUEUE_CAPACITY))
            std::this_thread::yield();
        cam.EnqueueFrameBundle(ov::test::BundleOf(frame, ov::frame_format::kGray8), time);
    }
    cam.Stop(true);

    Outcome outcome;
    outcome.durations.assign(scripted.size(), 0.0);
    std::shared_ptr<Cam::Meteor> meteor;
    while (queue.try_dequeue(meteor)) {
        const double start = meteor->eventTime - static_cast<double>(kMidnightMs) / 1000.0;
        const auto match = std::find_if(scripted.begin(), scripted.end(),
                                        [&](const Scripted& s) { return std::fabs(start - s.start) < 1.0; });
        if (match == scripted.end())
            ++outcome.falseEvents;
        else
            outcome.durations[static_cast<size_t>(match - scripted.begin())] = meteor->duration;
    }
    return outcome;
}

void BM_BurstTiming(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::off);
    const auto delivery = static_cast<Delivery>(state.range(0));
    ov::test::SkyOptions options;
    options.width = 320;
    options.height = 180;
    options.fps = kFps;
    options.starCount = 20;
    ov::test::SyntheticSky sky(options);
    const auto scripted = AddMeteors(sky);

    double falseEvents = 0, missed = 0, errorSum = 0, errorMax = 0, compared = 0;
    for (auto _ : state) {
        const Outcome straight = Play(sky, scripted, kStraight);
        const Outcome outcome = Play(sky, scripted, delivery);
        falseEvents += outcome.falseEvents;
        for (size_t i = 0; i < scripted.size(); ++i) {
            if (outcome.durations[i] <= 0.0) {
                ++missed;
                continue;
            }
            if (straight.durations[i] <= 0.0)
                continue;
            const double error =
                100.0 * std::fabs(outcome.durations[i] - straight.durations[i]) / straight.durations[i];
            errorSum += error;
            errorMax = std::max(errorMax, error);
            ++compared;
        }
    }
    using benchmark::Counter;
    state.counters["false_events"] = Counter(falseEvents, Counter::kAvgIterations);
    state.counters["missed"] = Counter(missed, Counter::kAvgIterations);
    // Against the durations the same meteors get delivered one by one.
    state.counters["duration_err_mean_pct"] = compared > 0 ? errorSum / compared : 0.0;
    state.counters["duration_err_max_pct"] = errorMax;
}
BENCHMARK(BM_BurstTiming)
    ->Name("DetectLoop/BurstTiming")
    ->ArgName("delivery_straight0_stamped1_unstamped2")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
