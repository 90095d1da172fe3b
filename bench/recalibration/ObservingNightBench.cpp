// Cost of classifying one instant as night or day with its night key (the
// recalibration tick does it on every main-loop pass), as a multiple of one
// astronomical dawn/dusk computation. By night it evaluates 373 dusks.
#include <benchmark/benchmark.h>

#include <chrono>

#include "recalibration/ObservingNight.h"
#include "skyfit/SolarCalculator.h"

namespace {

constexpr double kNight = 1718042400.0;  // 2024-06-11 02:00 at UTC+8
constexpr double kDay = 1718006400.0;    // 2024-06-10 16:00 at UTC+8

ov::StationCfg Site()
{
    ov::StationCfg s;
    s.latitude = 23.0f;
    s.longitude = 110.0f;
    s.utcoffset = 8.0f;
    return s;
}

// Seconds of one calcAstronomicalDawnDusk over varying dates, measured once.
double DawnDuskSeconds()
{
    static const double seconds = [] {
        const int n = 1 << 16;
        double sum = 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            double transit = 0.0, dawn = 0.0, dusk = 0.0;
            ov::SolarCalculator::calcAstronomicalDawnDusk(2024, 1 + i % 12, 1 + i % 28, 23.0, 110.0, transit, dawn,
                                                          dusk);
            sum += dusk;
            benchmark::DoNotOptimize(sum);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
    }();
    return seconds;
}

void Classify(benchmark::State& state, double time)
{
    const ov::StationCfg site = Site();
    double offset = 0.0;
    for (auto _ : state) {
        ov::ObservingNight n = ov::ClassifyObservingNight(time + offset, site);
        benchmark::DoNotOptimize(n);
        // A main-loop pass later, within the same hour of night or day.
        offset = offset < 3600.0 ? offset + 0.25 : 0.0;
    }
    state.counters["x_dawndusk"] = benchmark::Counter(static_cast<double>(state.iterations()) * DawnDuskSeconds(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ClassifyObservingNightByNight(benchmark::State& state)
{
    Classify(state, kNight);
}
void BM_ClassifyObservingNightByDay(benchmark::State& state)
{
    Classify(state, kDay);
}

// The baseline itself, for reading the ratio off CPU times as well.
void BM_AstronomicalDawnDusk(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        double transit = 0.0, dawn = 0.0, dusk = 0.0;
        ov::SolarCalculator::calcAstronomicalDawnDusk(2024, 1 + i % 12, 1 + i % 28, 23.0, 110.0, transit, dawn, dusk);
        benchmark::DoNotOptimize(dusk);
        ++i;
    }
}

BENCHMARK(BM_AstronomicalDawnDusk);
BENCHMARK(BM_ClassifyObservingNightByNight);
BENCHMARK(BM_ClassifyObservingNightByDay);

}  // namespace
