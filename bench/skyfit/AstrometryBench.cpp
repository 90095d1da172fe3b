// Cost of the astronomy the station calls per event and per tick, each
// reported against a named baseline: one sine plus one cosine.
#include <benchmark/benchmark.h>

#include <cmath>

#include "skyfit/SinCosBaseline.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SolarCalculator.h"

namespace {

using ov::bench::ReportRatioToSinCos;

void BM_TrueRaDecToApparentAltAz(benchmark::State& state)
{
    const double jd = ov::UnixToJD(1718916660.0), lat = 23.0 * ov::kDegToRad, lon = 110.0 * ov::kDegToRad;
    double ra = 1.0, dec = 0.3;
    for (auto _ : state) {
        double alt = 0, az = 0;
        ov::TrueRaDecToApparentAltAz(jd, lat, lon, true, ra, dec, alt, az);
        benchmark::DoNotOptimize(alt);
        benchmark::DoNotOptimize(az);
        ra += 1e-7;
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_TrueRaDecToApparentAltAz);

void BM_RemoveRefractionRaDec(benchmark::State& state)
{
    const double jd = ov::UnixToJD(1718916660.0), lat = 23.0 * ov::kDegToRad, lon = 110.0 * ov::kDegToRad;
    for (auto _ : state) {
        double ra = 1.0, dec = 0.3;
        ov::RemoveRefractionRaDec(jd, lat, lon, ra, dec);
        benchmark::DoNotOptimize(ra);
        benchmark::DoNotOptimize(dec);
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_RemoveRefractionRaDec);

void BM_SunriseSunset(benchmark::State& state)
{
    uint64_t t = 1718916660;
    for (auto _ : state) {
        double transit = 0, rise = 0, set = 0;
        ov::SolarCalculator::calcSunriseSunset(t, 23.0, 110.0, transit, rise, set);
        benchmark::DoNotOptimize(rise);
        benchmark::DoNotOptimize(set);
        t += 86400;
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_SunriseSunset);

void BM_AstronomicalDawnDusk(benchmark::State& state)
{
    uint64_t t = 1718916660;
    for (auto _ : state) {
        double transit = 0, dawn = 0, dusk = 0;
        ov::SolarCalculator::calcAstronomicalDawnDusk(t, 23.0, 110.0, transit, dawn, dusk);
        benchmark::DoNotOptimize(dawn);
        benchmark::DoNotOptimize(dusk);
        t += 86400;
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_AstronomicalDawnDusk);

void BM_SunElevation(benchmark::State& state)
{
    uint64_t t = 1718916660;
    for (auto _ : state) {
        double az = 0, el = 0;
        ov::SolarCalculator::calcHorizontalCoordinates(t, 23.0, 110.0, az, el);
        benchmark::DoNotOptimize(el);
        t += 60;
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_SunElevation);

}  // namespace
