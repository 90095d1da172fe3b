// How well live frames are timed for each behaviour of a live source (the
// table of tests/support/FrameSource.h: bursts, segments, stamps at a rate
// the camera does not have, a drifting source clock, a connect's backlog,
// stamps that step back or leap, overlapping pieces, restarts, a stream
// lost and back, rates that change, hiccups, restarts, stamps that run on
// across a loss, two pieces joined in bursts by an encoder with B-frames,
// frames without stamps held up on the way or now and then held with the
// frames behind them, an hour of HLS segments fetched late at random and
// one as a live HLS reader fetches them), side by side with a straight
// stream of the same camera and with the clock before frames were timed
// with hindsight (PreviousFrameClock; counters ending in "_before").
//
// Two figures per behaviour, both against the truth the simulated source
// drives, not against any bound the code documents:
// - frame times: each frame's time from the camera's frame clock against
//   its true capture: mean and worst error, worst after the first 20 s,
//   worst spacing error between consecutive frames (after the behaviour's
//   warm-up), frames not timed after the one before;
// - meteors: 46 s of a synthetic sky with six scripted meteors (0.45 to
//   0.6 s, from 21 s on) through a camera with the built-in detector, its
//   monotonic clock set to each frame's arrival; for a source longer than
//   that (the drifting clocks, an hour), only its last 46 s are detected,
//   after the whole hour has been timed. Duration error in percent of the
//   script (mean, worst), the same for the straight stream of the same
//   camera, worst event-time error, meteors missed and events matching none.
// Reported as counters; the time taken is not the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "ClockReplay.h"
#include "PreviousFrameClock.h"
#include "camera/Cam.h"
#include "camera/FrameClock.h"
#include "detector/BuiltinDetectorBackend.h"
#include "support/DetectOnlyCam.h"
#include "support/FrameSource.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"

#include <spdlog/spdlog.h>

namespace {

using ov::bench::TimeWith;
using ov::test::FrameSource;
using ov::test::SourceFrame;

// Midnight at the default station, 2025-06-15 UTC: every frame is by night.
constexpr int64_t kMidnightMs = int64_t{1749945600000} + 16 * 3600 * 1000;
constexpr double kDetectedSeconds = 46.0;
constexpr double kSkyOrigin = 90.0;

struct Scripted {
    double start;  // seconds after the detected stretch begins
    double duration;
};

const std::vector<Scripted>& Meteors()
{
    static const std::vector<Scripted> meteors = {{21.0, 0.45}, {24.2, 0.6}, {28.6, 0.5},
                                                  {37.0, 0.55}, {40.3, 0.5}, {43.5, 0.6}};
    return meteors;
}

// Where the detected stretch of a source begins, in capture seconds: its
// start, where its steps, losses and restarts are, or for an hour of a
// drifting clock, its end.
double DetectedFrom(const FrameSource& source)
{
    return source.seconds > 600.0 ? source.seconds - kDetectedSeconds : 0.0;
}

std::unique_ptr<ov::test::SyntheticSky> Sky(double fps, double from)
{
    ov::test::SkyOptions options;
    options.width = 320;
    options.height = 180;
    options.fps = fps;
    options.startTime = kSkyOrigin;
    options.starCount = 20;
    options.seed = 3;
    auto sky = std::make_unique<ov::test::SyntheticSky>(options);
    int i = 0;
    for (const Scripted& m : Meteors()) {
        // Each well inside the frame from start to end.
        ov::test::MeteorScript script;
        static const ov::test::SkyPoint starts[] = {{20, 15}, {180, 15}, {60, 45}, {20, 95}, {180, 95}, {100, 90}};
        script.start = starts[i % 6];
        ++i;
        script.direction = {1, 0.6};
        script.speed = 250;
        script.duration = m.duration;
        script.startTime = kSkyOrigin + from + m.start;
        script.brightness = 200;
        sky->AddMeteor(script);
    }
    return sky;
}

// What the detector made of one delivery: the duration and start found for
// each scripted meteor (duration 0 when missed) and the events matching none.
struct Outcome {
    std::vector<double> durations;
    std::vector<double> startErrors;
    int falseEvents = 0;
};

// `before`: the frames are timed by the clock before this one.
Outcome Detect(const FrameSource& source, bool before = false)
{
    const double from = DetectedFrom(source);
    const auto sky = Sky(source.fps, from);
    MeteorQueue queue(64);
    ov::CamCfg cfg;
    cfg.fps = static_cast<int32_t>(source.fps);
    ov::test::TestCam cam(cfg, &queue, ov::StationCfg(), std::make_unique<BuiltinDetectorBackend>());
    auto monotonicMs = std::make_shared<std::atomic<int64_t>>(0);
    cam.SetClock([monotonicMs] { return kMidnightMs + monotonicMs->load(); });
    cam.SetMonotonicClock([monotonicMs] { return monotonicMs->load(); });
    cam.nominalFps = static_cast<float>(source.fps);
    cam.Start();
    ov::test::SkyFrame frame;
    const auto frames = ov::test::Deliver(source);
    const auto times = before ? TimeWith<PreviousFrameClock>(frames) : TimeWith<FrameClock>(frames);
    for (size_t k = 0; k < frames.size(); ++k) {
        const SourceFrame& f = frames[k];
        if (f.afterLoss) {
            // Told while the stream is silent: the ring is empty by then.
            while (cam.frameQueueCount.load() > 0)
                std::this_thread::yield();
            cam.NoteStreamLost();
        }
        monotonicMs->store(std::llround(f.arrival * 1000.0));
        const double time = times[k];
        if (f.captured < from || f.captured >= from + kDetectedSeconds)
            continue;
        // The sky's frame nearest the capture: a camera that changes its
        // rate or pauses captures off the sky's grid of frames.
        sky->Render(std::llround(f.captured * source.fps), frame);
        ov::test::EnqueueWhenRoom(cam, ov::test::BundleOf(frame, ov::frame_format::kGray8), time);
    }
    cam.Stop(true);

    Outcome outcome;
    outcome.durations.assign(Meteors().size(), 0.0);
    outcome.startErrors.assign(Meteors().size(), 0.0);
    std::shared_ptr<Cam::Meteor> meteor;
    while (queue.try_dequeue(meteor)) {
        const double start = meteor->eventTime - static_cast<double>(kMidnightMs) / 1000.0 - from;
        const auto match = std::find_if(Meteors().begin(), Meteors().end(),
                                        [&](const Scripted& s) { return std::fabs(start - s.start) < 1.5; });
        if (match == Meteors().end()) {
            ++outcome.falseEvents;
            continue;
        }
        const auto i = static_cast<size_t>(match - Meteors().begin());
        outcome.durations[i] = meteor->duration;
        outcome.startErrors[i] = start - match->start;
    }
    return outcome;
}

// The straight stream of the same camera and sky: as captured, 5 ms on
// the way, the same stretch detected.
FrameSource Straight(const FrameSource& source)
{
    FrameSource s;
    s.fps = source.fps;
    s.seconds = source.seconds > 600.0 ? source.seconds : kDetectedSeconds;
    return s;
}

// Every behaviour of the test simulator, then frames without stamps held
// up on the way (an MJPEG camera on a busy link) and a link that now and
// then holds one (TCP over Wi-Fi), and the HLS hours last.
std::vector<ov::test::SourceBehaviour> Behaviours()
{
    auto all = ov::test::LiveSourceBehaviours();
    for (const double jitter : {0.04, 0.06}) {
        auto s = ov::test::NamedSource(
            ("no stamps, held up to " + std::to_string(std::lround(jitter * 1000)) + " ms on the way").c_str(), 120);
        s.stamped = false;
        s.jitter = jitter;
        all.push_back({s, 1.0});
    }
    {
        auto s = ov::test::NamedSource("no stamps, a frame held 80-150 ms every 3 s", 120);
        s.stamped = false;
        s.jitter = 0.002;
        s.holdEvery = 3.0;
        all.push_back({s, 1.0});
    }
    all.push_back({ov::test::HlsHour(), 120.0});
    all.push_back({ov::test::HlsReaderHour(), 60.0});
    return all;
}

// The counters of one clock's run, named with `suffix`.
void Report(benchmark::State& state, const char* suffix, const ov::test::TimingErrors& timing, const Outcome& outcome)
{
    double missed = 0, errorSum = 0, errorMax = 0, found = 0, startMax = 0;
    for (size_t i = 0; i < Meteors().size(); ++i) {
        const double script = Meteors()[i].duration;
        if (outcome.durations[i] <= 0.0) {
            ++missed;
            continue;
        }
        const double error = 100.0 * std::fabs(outcome.durations[i] - script) / script;
        errorSum += error;
        errorMax = std::max(errorMax, error);
        startMax = std::max(startMax, std::fabs(outcome.startErrors[i]));
        ++found;
    }
    const std::string s = suffix;
    state.counters["frame_err_mean_ms" + s] = 1000.0 * timing.meanError;
    state.counters["frame_err_max_ms" + s] = 1000.0 * timing.maxError;
    state.counters["frame_err_after_20s_max_ms" + s] = 1000.0 * timing.maxSettledError;
    state.counters["spacing_err_max_pct" + s] = 100.0 * timing.maxSpacingError;
    state.counters["frames_not_after_last" + s] = static_cast<double>(timing.notAfter);
    state.counters["duration_err_mean_pct" + s] = found > 0 ? errorSum / found : 0.0;
    state.counters["duration_err_max_pct" + s] = errorMax;
    state.counters["event_time_err_max_ms" + s] = 1000.0 * startMax;
    state.counters["missed" + s] = missed;
    state.counters["false_events" + s] = outcome.falseEvents;
}

void BM_SourceTiming(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::off);
    const auto behaviours = Behaviours();
    const auto& b = behaviours.at(static_cast<size_t>(state.range(0)));
    const FrameSource& source = b.source;
    state.SetLabel(source.name);

    ov::test::TimingErrors timing, timingBefore;
    Outcome outcome, outcomeBefore, straight;
    for (auto _ : state) {
        const auto frames = ov::test::Deliver(source);
        timing = ov::test::MeasureTiming(frames, TimeWith<FrameClock>(frames), 20.0, b.spacingFrom, b.stackedFrom,
                                         b.stackedTo);
        timingBefore = ov::test::MeasureTiming(frames, TimeWith<PreviousFrameClock>(frames), 20.0, b.spacingFrom,
                                               b.stackedFrom, b.stackedTo);
        outcome = Detect(source);
        outcomeBefore = Detect(source, true);
        straight = Detect(Straight(source));
    }
    Report(state, "", timing, outcome);
    Report(state, "_before", timingBefore, outcomeBefore);
    double straightSum = 0, straightFound = 0;
    for (size_t i = 0; i < Meteors().size(); ++i) {
        if (straight.durations[i] > 0.0) {
            straightSum += 100.0 * std::fabs(straight.durations[i] - Meteors()[i].duration) / Meteors()[i].duration;
            ++straightFound;
        }
    }
    state.counters["straight_duration_err_mean_pct"] = straightFound > 0 ? straightSum / straightFound : 0.0;
}
BENCHMARK(BM_SourceTiming)
    ->Name("FrameClock/SourceTiming")
    ->ArgName("behaviour")
    ->DenseRange(0, static_cast<int64_t>(Behaviours().size()) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
