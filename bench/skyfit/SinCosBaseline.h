#pragma once

// The named baseline of the sky-fit benchmarks: one sine plus one cosine of
// a varying argument. Results are reported as multiples of it, so that they
// compare across machines. Also the observing site they all compute for.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>

#include "skyfit/SkyFitAstrometry.h"

namespace ov::bench {

// The site and moment the sky-fit benchmarks compute for: a summer-solstice
// evening at 23 N, 110 E.
constexpr uint64_t kSiteUnixTime = 1718916660;
constexpr double kSiteLatDeg = 23.0;
constexpr double kSiteLonDeg = 110.0;
inline const double kSiteJd = UnixToJD(static_cast<double>(kSiteUnixTime));
constexpr double kSiteLat = kSiteLatDeg * kDegToRad;
constexpr double kSiteLon = kSiteLonDeg * kDegToRad;

// Seconds of one sin + cos, measured once per process.
inline double SinCosSeconds()
{
    static const double seconds = [] {
        const int n = 1 << 20;
        double x = 0.1, acc = 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            acc += std::sin(x) + std::cos(x);
            x += 1e-6;
            benchmark::DoNotOptimize(acc);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
    }();
    return seconds;
}

// Adds the counter "x_sincos": the time per iteration over the baseline's.
// Call after the benchmark loop.
inline void ReportRatioToSinCos(benchmark::State& state)
{
    state.counters["x_sincos"] = benchmark::Counter(static_cast<double>(state.iterations()) * SinCosSeconds(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace ov::bench
