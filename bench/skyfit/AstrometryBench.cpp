// Cost of the astronomy the station calls per event and per tick, each
// reported against a named baseline: one sine plus one cosine.
#include <benchmark/benchmark.h>

#include <cmath>

#include "skyfit/SinCosBaseline.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SolarCalculator.h"

namespace {

using namespace ov::bench;

void BM_TrueRaDecToApparentAltAz(benchmark::State& state)
{
    double ra = 1.0, dec = 0.3;
    for (auto _ : state) {
        double alt = 0, az = 0;
        ov::TrueRaDecToApparentAltAz(kSiteJd, kSiteLat, kSiteLon, true, ra, dec, alt, az);
        benchmark::DoNotOptimize(alt);
        benchmark::DoNotOptimize(az);
        ra += 1e-7;
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_TrueRaDecToApparentAltAz);

void BM_RemoveRefractionRaDec(benchmark::State& state)
{
    for (auto _ : state) {
        double ra = 1.0, dec = 0.3;
        ov::RemoveRefractionRaDec(kSiteJd, kSiteLat, kSiteLon, ra, dec);
        benchmark::DoNotOptimize(ra);
        benchmark::DoNotOptimize(dec);
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_RemoveRefractionRaDec);

// One call per simulated day of a solar calculator that answers three times
// of the day (sunrise / transit / sunset, or dawn / transit / dusk).
template <class Calc>
void RunDailyTimes(benchmark::State& state, Calc calc)
{
    uint64_t t = kSiteUnixTime;
    for (auto _ : state) {
        double transit = 0, first = 0, last = 0;
        calc(t, kSiteLatDeg, kSiteLonDeg, transit, first, last);
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(last);
        t += 86400;
    }
    ReportRatioToSinCos(state);
}

void BM_SunriseSunset(benchmark::State& state)
{
    RunDailyTimes(state, [](uint64_t t, double lat, double lon, double& transit, double& rise, double& set) {
        ov::SolarCalculator::calcSunriseSunset(t, lat, lon, transit, rise, set);
    });
}
BENCHMARK(BM_SunriseSunset);

void BM_AstronomicalDawnDusk(benchmark::State& state)
{
    RunDailyTimes(state, [](uint64_t t, double lat, double lon, double& transit, double& dawn, double& dusk) {
        ov::SolarCalculator::calcAstronomicalDawnDusk(t, lat, lon, transit, dawn, dusk);
    });
}
BENCHMARK(BM_AstronomicalDawnDusk);

void BM_SunElevation(benchmark::State& state)
{
    uint64_t t = kSiteUnixTime;
    for (auto _ : state) {
        double az = 0, el = 0;
        ov::SolarCalculator::calcHorizontalCoordinates(t, kSiteLatDeg, kSiteLonDeg, az, el);
        benchmark::DoNotOptimize(el);
        t += 60;
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_SunElevation);

}  // namespace
