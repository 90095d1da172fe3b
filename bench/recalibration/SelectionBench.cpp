// Cost of the end-of-night selection per pair of candidates, against ten
// SkyToPixel plus ApplyDistortion calls (what one pair's mapping distance
// needs at the least).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "recalibration/EventRecalibrationSelection.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"

namespace {

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr double kCx = kWidth * 0.5, kCy = kHeight * 0.5;
constexpr double kStart = 1718924400.0;  // a night at the default station

// Uses the default StationCfg, as BM_SelectOneCluster does, so the pointings prepared with it
// belong to the same site the selection is told about. Degrees become radians and the Unix time a
// Julian date.
ov::ProjectionContext ContextAt(double unixSeconds)
{
    const ov::StationCfg station;
    return {station.latitude * ov::kPi / 180.0, station.longitude * ov::kPi / 180.0, ov::UnixToJD(unixSeconds), true};
}

ov::CalibrationSnapshot Base()
{
    ov::CalibrationSnapshot s;
    s.image_width = kWidth;
    s.image_height = kHeight;
    s.root_fingerprint = "0123456789abcdef";
    ov::PlateCalibSolution& sol = s.solution;
    sol.distortion.type = ov::kDistortionPoly3Radial3;
    // The model is initialised first, then two reverse terms are shifted, then it is normalised;
    // initialising later could overwrite the shifts. The pointing comes after, because its
    // normalisation takes the finished distortion.
    ov::InitializeDistortionModel(sol.distortion, kCx, kCy, false);
    sol.distortion.params_rev_x[3] += 2e-3;
    sol.distortion.params_rev_y[4] -= 1e-3;
    ov::NormalizeDistortionModel(sol.distortion, kCx, kCy);
    const ov::ProjectionContext c = ContextAt(kStart);
    ov::ApparentAltAzToTrueRaDec(c.jd, c.lat_rad, c.lon_rad, true, 50 * ov::kDegToRad, 100 * ov::kDegToRad,
                                 sol.pointing.ra0_rad, sol.pointing.dec0_rad);
    sol.pointing.roll_rad = 0.3;
    sol.pointing.scale_x = sol.pointing.scale_y = 180.0;
    ov::NormalizePointingModel(sol.pointing, &c, kCx, kCy, &sol.distortion);
    sol.converged = true;
    return s;
}

// n events of one fixed camera over two hours: one cluster.
std::vector<ov::SelectionCandidate> OneCluster(const ov::CalibrationSnapshot& base, int n)
{
    std::vector<ov::SelectionCandidate> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        ov::SelectionCandidate& c = v[static_cast<size_t>(i)];
        c.candidate_id = i;
        c.event_id = i;
        // Spreads the events evenly and stops one step short of the two hours: with n = 200 the
        // step is 36 s and the last event lies at 7164 s.
        c.event_time = kStart + 7200.0 * i / n;
        c.image_width = kWidth;
        c.image_height = kHeight;
        c.root_fingerprint = base.root_fingerprint;
        // Copies the whole solution first, then replaces only the pointing by the one for this
        // event's time, so the distortion and the convergence flag stay those of the base.
        c.solution = base.solution;
        ov::CorrectedPointingModel(base.solution.pointing, ContextAt(c.event_time), kCx, kCy, c.solution.pointing,
                                   &base.solution.distortion);
        // Cycles through seven values, 0.500 to 0.506, so candidates differ slightly in quality
        // and many tie.
        c.metrics.validation_rms_px = 0.5 + 0.001 * (i % 7);
        c.metrics.validation_p90_px = c.metrics.validation_max_px = 1.0;
    }
    return v;
}

// Seconds of ten SkyToPixel plus ApplyDistortion calls, measured once.
double BaselineSeconds()
{
    static const double seconds = [] {
        const ov::CalibrationSnapshot base = Base();
        const ov::PlatePointingModel& p = base.solution.pointing;
        const int rounds = 20000;
        double acc = 0.0, ra = p.ra0_rad;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < 10; ++i) {
                double x = 0, y = 0;
                ov::SkyToPixel(p, ra + 1e-3 * i, p.dec0_rad + 2e-3 * i, kCx, kCy, x, y);
                // SkyToPixel answers image coordinates, so the centre is subtracted to hand
                // ApplyDistortion an offset from it.
                x -= kCx;
                y -= kCy;
                ov::ApplyDistortion(base.solution.distortion, kCx, kCy, x, y);
                acc += x + y;
            }
            // Moves the inputs a little each round, so the compiler cannot compute the ten results
            // once and reuse them.
            ra += 1e-9;
            benchmark::DoNotOptimize(acc);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds;
    }();
    return seconds;
}

void BM_SelectOneCluster(benchmark::State& state)
{
    const ov::CalibrationSnapshot base = Base();
    const int n = static_cast<int>(state.range(0));
    const std::vector<ov::SelectionCandidate> candidates = OneCluster(base, n);
    ov::EventRecalibrationConfig config;
    config.cluster_radius_px = 3.0;
    const ov::StationCfg station;
    for (auto _ : state) {
        const ov::CandidateSelectionResult r = ov::SelectConsistentCandidate(candidates, base, station, config);
        if (r.reason != "selected")
            state.SkipWithError(r.reason.c_str());
        benchmark::DoNotOptimize(r.selected_candidate_id);
    }
    // Unordered pairs, n(n - 1) / 2: 19,900 for 200 candidates and 499,500 for 1000. Dividing by
    // them shows whether the time grows faster than the number of pairs.
    const double pairs = 0.5 * n * (n - 1.0);
    // Time per pair as a multiple of the baseline.
    state.counters["x_baseline_per_pair"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * pairs * BaselineSeconds(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SelectOneCluster)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);
// 4096 candidates make 8,386,560 pairs, about 17 times those of 1000, so a single pass is fixed
// instead of letting the library choose the count.
BENCHMARK(BM_SelectOneCluster)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
