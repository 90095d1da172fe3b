// Whether an HLS camera's meteors over a night are as whole as a UDP
// camera's: one synthetic 320×180, 25 fps sky with a scripted meteor every
// 25 s (0.72 to 1.08 s long, long enough that the detector's own frame
// phase does not dominate the durations) played at once, in real time, by
// an HLS camera (6 s segments cut by FFmpeg's HLS muxer and published one a
// segment length on loopback, as a live packager does) and by a UDP
// MPEG-TS camera at the recorded pace, each through the shipped FFmpeg
// plug-in, a camera and the built-in detector, beside busy threads that
// stand for a loaded machine. 66 minutes by default; OV_BENCH_MINUTES sets
// another length (5 for a check).
//
// For each source ("hls_", "udp_"): scripted meteors, found (saved at least
// once), repeats (further events of a meteor), strays, the largest and the
// 99th percentile |start error| against the script (s), the largest
// |duration error| against the script (share), ring drops, and the losses
// and reconnects the plug-in logged. Against the UDP camera, for the
// meteors it found: hls_missed (not found by HLS), hls_split (saved more
// than once), hls_start_off (start more than 0.5 s from UDP's), hls_dur_off
// (duration more than 10 % off the script's), the largest |start
// difference| and |duration difference| against UDP's, and as_whole (1 when
// all four are 0). Each meteor's outcome on both goes to standard error.
// The time is not the figure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "BenchUtil.h"
#include "ClockReplay.h"
#include "PreviousFrameClock.h"
#include "camera/UdpLossKit.h"
#include "support/TempDir.h"

namespace {

using ov::test::SourceFrame;
using ov::test::UdpLossOutcome;

constexpr int kSegmentSeconds = 6;

double Percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

void SourceCounters(benchmark::State& state, const std::string& prefix, const UdpLossOutcome& outcome)
{
    std::vector<double> startErrors;
    for (double e : outcome.timeErrors)
        startErrors.push_back(std::abs(e));
    double durationError = 0;
    for (double e : outcome.durationErrors)
        durationError = std::max(durationError, std::abs(e));
    state.counters[prefix + "scripted"] = outcome.scripted;
    state.counters[prefix + "found"] = outcome.found;
    state.counters[prefix + "repeats"] = outcome.repeats;
    state.counters[prefix + "strays"] = outcome.strays;
    state.counters[prefix + "start_err_max_s"] = Percentile(startErrors, 1.0);
    state.counters[prefix + "start_err_p99_s"] = Percentile(startErrors, 0.99);
    state.counters[prefix + "dur_err_max"] = durationError;
    state.counters[prefix + "ring_drops"] = static_cast<double>(outcome.queueDrops);
    state.counters[prefix + "losses"] = outcome.losses;
    state.counters[prefix + "reconnects"] = outcome.reconnects;
    for (const std::string& line : outcome.sourceLines)
        std::fprintf(stderr, "%s log: %s\n", prefix.c_str(), line.c_str());
    for (const std::string& stray : outcome.strayEvents)
        std::fprintf(stderr, "%s stray event: %s\n", prefix.c_str(), stray.c_str());
    for (const std::string& line : outcome.queueFullLines)
        std::fprintf(stderr, "%s ring: %s\n", prefix.c_str(), line.c_str());
    for (std::size_t i = 0; i < outcome.eventNotes.size(); ++i) {
        if (outcome.eventNotes[i].size() < 2)
            continue;
        std::fprintf(stderr, "%s meteor at %.2f s (%.2f s long) saved %zu times:\n", prefix.c_str(),
                     outcome.scriptedStarts[i], outcome.scriptedDurations[i], outcome.eventNotes[i].size());
        for (const std::string& note : outcome.eventNotes[i])
            std::fprintf(stderr, "  %s\n", note.c_str());
    }
}

// The HLS camera against the UDP camera, meteor by meteor: of the meteors
// the UDP camera found, those the HLS camera missed, split, dated more than
// 0.5 s from the UDP camera's start or measured more than 10 % off the
// script's duration (each camera's own frame phase makes its durations
// differ by a frame or two, so the UDP camera's duration is no truth).
void Comparison(benchmark::State& state, const UdpLossOutcome& hls, const UdpLossOutcome& udp)
{
    constexpr double kStartLimit = 0.5, kDurationLimit = 0.1;
    int missed = 0, split = 0, startOff = 0, durationOff = 0;
    double startMax = 0, durationMax = 0;
    for (std::size_t i = 0; i < udp.events.size() && i < hls.events.size(); ++i) {
        const double start = hls.starts[i] - udp.starts[i];
        const double duration = hls.durations[i] / hls.scriptedDurations[i] - 1.0;
        const bool found = hls.events[i] > 0;
        std::fprintf(stderr,
                     "meteor at %.2f s (%.2f s long): hls %d events, start %+.3f s, %.3f s long; "
                     "udp %d events, start %+.3f s, %.3f s long\n",
                     udp.scriptedStarts[i], udp.scriptedDurations[i], hls.events[i],
                     hls.starts[i] - hls.scriptedStarts[i], hls.durations[i], udp.events[i],
                     udp.starts[i] - udp.scriptedStarts[i], udp.durations[i]);
        if (udp.events[i] == 0)
            continue;
        missed += found ? 0 : 1;
        split += hls.events[i] > 1 ? 1 : 0;
        if (found) {
            startOff += std::abs(start) > kStartLimit ? 1 : 0;
            durationOff += std::abs(duration) > kDurationLimit ? 1 : 0;
            startMax = std::max(startMax, std::abs(start));
            durationMax = std::max(durationMax, std::abs(hls.durations[i] / udp.durations[i] - 1.0));
        }
    }
    state.counters["hls_missed"] = missed;
    state.counters["hls_split"] = split;
    state.counters["hls_start_off"] = startOff;
    state.counters["hls_dur_off"] = durationOff;
    state.counters["hls_vs_udp_start_max_s"] = startMax;
    state.counters["hls_vs_udp_dur_max"] = durationMax;
    state.counters["as_whole"] = missed + split + startOff + durationOff == 0 ? 1 : 0;
}

void BM_HlsBesideUdp(benchmark::State& state)
{
    static ov::test::TempDir dir;  // the clip and its segments are written once for all runs
    const char* minutes = std::getenv("OV_BENCH_MINUTES");
    ov::test::UdpLossScenario scenario;
    scenario.seconds = 60.0 * (minutes != nullptr ? std::atof(minutes) : static_cast<double>(state.range(0)));
    scenario.width = 320;
    scenario.height = 180;
    // A key frame every 2 s and none at scene cuts (as a camera's encoder
    // with a fixed group of pictures): the muxer cuts every segment at 6 s,
    // the length the server publishes them at, so that none is out before
    // its last frame was captured.
    scenario.gopSize = 50;
    scenario.x264Params = "scenecut=0";
    scenario.firstMeteor = 20;
    scenario.meteorSpacing = 25;
    scenario.meteorDuration = 0.9;
    scenario.meteorSpeed = 0.4;
    scenario.waitForCamera = false;
    scenario.seed = 5;
    // OV_BENCH_DEBUG_DIR: where the cameras write the detector's debug tables.
    if (const char* debugDir = std::getenv("OV_BENCH_DEBUG_DIR"))
        scenario.debugDir = debugDir;
    ov::test::HlsBesideUdpOutcome outcome;
    for (auto _ : state) {
        const ov::bench::BusyCores load(static_cast<int>(state.range(1)));
        outcome = ov::test::RunHlsBesideUdp(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario, kSegmentSeconds);
    }
    SourceCounters(state, "hls_", outcome.hls);
    SourceCounters(state, "udp_", outcome.udp);
    Comparison(state, outcome.hls, outcome.udp);
}
BENCHMARK(BM_HlsBesideUdp)
    ->Name("LumenflowHls/BesideUdp")
    ->ArgNames({"minutes", "busy_threads"})
    ->Args({66, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// How a clock dated the frames of an HLS start, from their times alone:
// each frame's time less its capture (least and most) in the backlog and
// after it; the largest |start error| the meteors after the backlog would
// get from the first frame that shows each, scored as the run's meteors
// are (against the sky as the reader got it); the largest spacing error
// between consecutive frames after the backlog (a share); and the frames
// dated less than half their true spacing after the frame before (a
// burst dated as it came).
struct Dating {
    static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();  // no frame
    double backlogLeast = kNone, backlogMost = kNone;
    double afterLeast = kNone, afterMost = kNone;
    double startErrorMax = 0;
    double spacingErrorMax = 0;
    int stacked = 0;
};

Dating DatingOf(const std::vector<SourceFrame>& frames, const std::vector<double>& times, const UdpLossOutcome& outcome,
                double backlog)
{
    Dating d;
    const double settled = outcome.skyStart + backlog;
    const auto widen = [](double& least, double& most, double off) {
        least = std::isnan(least) ? off : std::min(least, off);
        most = std::isnan(most) ? off : std::max(most, off);
    };
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const double off = times[k] - frames[k].captured;
        if (frames[k].captured < settled)
            widen(d.backlogLeast, d.backlogMost, off);
        else
            widen(d.afterLeast, d.afterMost, off);
        if (k > 0 && times[k] - times[k - 1] < 0.5 * (frames[k].captured - frames[k - 1].captured))
            ++d.stacked;
    }
    for (const double start : outcome.scriptedStarts) {
        if (start < backlog)
            continue;
        const double at = outcome.skyStart + start;
        std::size_t first = frames.size();
        for (std::size_t k = 0; k < frames.size(); ++k)
            if (frames[k].captured >= at && (first == frames.size() || frames[k].captured < frames[first].captured))
                first = k;
        if (first < frames.size())
            d.startErrorMax =
                std::max(d.startErrorMax, std::abs(times[first] - outcome.skyStart - outcome.fetchLag - start));
    }
    d.spacingErrorMax = ov::test::MeasureTiming(frames, times, settled, settled).maxSpacingError;
    return d;
}

// The counters of one clock's dating, named with `suffix`.
void ReportDating(benchmark::State& state, const std::string& suffix, const Dating& d)
{
    state.counters["backlog_dated_min_s" + suffix] = d.backlogLeast;
    state.counters["backlog_dated_max_s" + suffix] = d.backlogMost;
    state.counters["after_dated_min_s" + suffix] = d.afterLeast;
    state.counters["after_dated_max_s" + suffix] = d.afterMost;
    state.counters["after_start_err_times_max_s" + suffix] = d.startErrorMax;
    state.counters["after_spacing_err_max_pct" + suffix] = 100.0 * d.spacingErrorMax;
    state.counters["frames_stacked" + suffix] = d.stacked;
    std::fprintf(stderr,
                 "clock%s: backlog dated %+.3f .. %+.3f s off capture, after it %+.3f .. %+.3f s; start error "
                 "from times at most %.3f s; spacing error after the backlog at most %.1f %%; %d frames stacked\n",
                 suffix.c_str(), d.backlogLeast, d.backlogMost, d.afterLeast, d.afterMost, d.startErrorMax,
                 100.0 * d.spacingErrorMax, d.stacked);
}

// The run's frames as the present clock dated them (those it squeezed in
// are left out of detection, and of the dating) and as the clock before it
// dates the same arrivals and stamps ("_before").
void CompareClocks(benchmark::State& state, const UdpLossOutcome& outcome, double backlog)
{
    std::vector<SourceFrame> all, dated;
    std::vector<double> times;
    for (const ov::test::ClockedFrame& c : outcome.clocked) {
        if (std::isnan(c.frame.captured))
            continue;  // no stamp tells its place in the sky
        all.push_back(c.frame);
        if (c.squeezed)
            continue;
        // Stamped: the first time handed is the final one.
        dated.push_back(c.frame);
        times.push_back(c.time);
    }
    state.counters["frames_timed"] = static_cast<double>(all.size());
    state.counters["frames_squeezed"] = static_cast<double>(all.size() - dated.size());
    state.counters["fetch_lag_s"] = outcome.fetchLag;
    ReportDating(state, "", DatingOf(dated, times, outcome, backlog));
    ReportDating(state, "_before", DatingOf(all, ov::bench::TimeWith<PreviousFrameClock>(all), outcome, backlog));
}

// An HLS camera started three segments behind the live edge, at a phase of
// the packager's period (arg 0, tenths of a second), its third backlog
// segment answered at once or late (arg 1, tenths of a second): the sky of
// the HLS start tests (a meteor every 4 s, none across a segment's end, and
// a blinking aircraft) for OV_BENCH_MINUTES (default 1) beside busy threads
// (arg 2). Per meteor of the backlog and after it: found once at its length
// (within 10 % and a frame), found off its length, split, or lost; strays;
// the frames left out of detection as the log tells them; and the largest
// |start error| of the meteors found after the backlog. Beside that, from
// the arrivals and stamps the camera's clock was given, how it dated the
// frames (see Dating) and how the clock before it dates them ("_before").
void BM_HlsStart(benchmark::State& state)
{
    static ov::test::TempDir dir;
    constexpr int kInitial = 3, kRate = 25;
    const char* minutes = std::getenv("OV_BENCH_MINUTES");
    ov::test::UdpLossScenario scenario =
        ov::test::HlsStartSky(minutes != nullptr ? 60.0 * std::atof(minutes) : 5 * kSegmentSeconds + 2, kRate);
    if (const char* debugDir = std::getenv("OV_BENCH_DEBUG_DIR"))
        scenario.debugDir = debugDir;
    const ov::test::HlsStartPlan plan{kInitial, static_cast<double>(state.range(0)) / 10.0, kInitial - 1,
                                      static_cast<double>(state.range(1)) / 10.0};
    UdpLossOutcome outcome;
    for (auto _ : state) {
        const ov::bench::BusyCores load(static_cast<int>(state.range(2)));
        outcome = ov::test::RunHlsStart(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario, kSegmentSeconds, plan);
    }
    const double backlog = kInitial * kSegmentSeconds;
    int wholeBacklog = 0, offBacklog = 0, lostBacklog = 0, whole = 0, off = 0, lost = 0, split = 0;
    double startMax = 0;
    for (std::size_t i = 0; i < outcome.scriptedStarts.size(); ++i) {
        const double scripted = outcome.scriptedDurations[i];
        const bool found = outcome.events[i] > 0;
        const bool atLength = found && std::abs(outcome.durations[i] - scripted) <= 0.1 * scripted + 1.0 / kRate;
        const bool inBacklog = outcome.scriptedStarts[i] < backlog;
        (inBacklog ? wholeBacklog : whole) += atLength ? 1 : 0;
        (inBacklog ? offBacklog : off) += found && !atLength ? 1 : 0;
        (inBacklog ? lostBacklog : lost) += found ? 0 : 1;
        split += outcome.events[i] > 1 ? 1 : 0;
        if (found && !inBacklog)
            startMax = std::max(startMax, std::abs(outcome.starts[i] - outcome.scriptedStarts[i]));
        std::fprintf(stderr, "meteor at %.2f s (%.2f s long): %d events, start %+.3f s, %.3f s long\n",
                     outcome.scriptedStarts[i], scripted, outcome.events[i],
                     outcome.starts[i] - outcome.scriptedStarts[i], outcome.durations[i]);
    }
    int leftOut = 0;
    for (const std::string& line : outcome.sourceLines) {
        constexpr std::string_view kTold = "left out of detection ";
        if (const std::size_t at = line.find(kTold); at != std::string::npos)
            leftOut += std::atoi(line.c_str() + at + kTold.size());
        std::fprintf(stderr, "log: %s\n", line.c_str());
    }
    for (const std::string& stray : outcome.strayEvents)
        std::fprintf(stderr, "stray event: %s\n", stray.c_str());
    state.counters["scripted"] = outcome.scripted;
    state.counters["backlog_whole"] = wholeBacklog;
    state.counters["backlog_off"] = offBacklog;
    state.counters["backlog_lost"] = lostBacklog;
    state.counters["after_whole"] = whole;
    state.counters["after_off"] = off;
    state.counters["after_lost"] = lost;
    state.counters["split"] = split;
    state.counters["strays"] = outcome.strays;
    state.counters["frames_left_out"] = leftOut;
    state.counters["after_start_err_max_s"] = startMax;
    CompareClocks(state, outcome, backlog);
}
BENCHMARK(BM_HlsStart)
    ->Name("LumenflowHls/Start")
    ->ArgNames({"phase_ds", "late_ds", "busy_threads"})
    ->ArgsProduct({{0, 15, 30, 45}, {0, 10}, {2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
