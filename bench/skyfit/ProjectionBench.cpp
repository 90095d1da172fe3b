// Cost of placing one catalogue star on the image and of turning one
// measured pixel back into a sky position, against one sine plus one cosine.
#include <benchmark/benchmark.h>

#include <cmath>

#include "skyfit/SinCosBaseline.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"

namespace {

using namespace ov::bench;

// The optical centre of a 1920 x 1080 image.
constexpr double kCx = 960, kCy = 540;

ov::PlatePointingModel Pointing()
{
    ov::PlatePointingModel p;
    p.ra0_rad = 1.0;
    p.dec0_rad = 0.4;
    p.roll_rad = 0.3;
    p.scale_x = p.scale_y = 120.0;
    return p;
}

// Both directions get 13 terms per axis, the forward ones with the opposite sign, so neither is
// left without coefficients.
ov::DistortionModel Poly3()
{
    ov::DistortionModel m;
    m.type = ov::kDistortionPoly3Radial3;
    m.params_rev_x.assign(13, 1e-7);
    m.params_rev_y.assign(13, -1e-7);
    m.params_fwd_x.assign(13, -1e-7);
    m.params_fwd_y.assign(13, 1e-7);
    return m;
}

void BM_SkyToPixelWithDistortion(benchmark::State& state)
{
    const auto p = Pointing();
    const auto d = Poly3();
    // The star starts 0.05 rad from the pointing centre in both coordinates; a million iterations
    // move it only 0.001 rad, so the input varies but the work stays alike.
    double ra = 1.05;
    for (auto _ : state) {
        double x = 0, y = 0;
        // ApplyDistortion changes offsets from the optical centre in place, hence the subtraction.
        // A star SkyToPixel rejects skips it but still counts as an iteration.
        if (ov::SkyToPixel(p, ra, 0.45, kCx, kCy, x, y)) {
            double ox = x - kCx, oy = y - kCy;
            ov::ApplyDistortion(d, kCx, kCy, ox, oy);
            benchmark::DoNotOptimize(ox);
            benchmark::DoNotOptimize(oy);
        }
        ra += 1e-9;
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_SkyToPixelWithDistortion);

void BM_PixelToTrueSky(benchmark::State& state)
{
    const auto p = Pointing();
    const auto d = Poly3();
    for (auto _ : state) {
        // Set anew each pass because the calls below overwrite them; carried over, the offset
        // would drift from its start at pixel (1260, 340).
        double ox = 300.0, oy = -200.0, ra = 0, dec = 0;
        ov::RemoveDistortion(d, kCx, kCy, ox, oy);
        ov::PixelToSky(p, kCx + ox, kCy + oy, kCx, kCy, ra, dec);
        ov::RemoveRefractionRaDec(kSiteJd, kSiteLat, kSiteLon, ra, dec);
        benchmark::DoNotOptimize(ra);
        benchmark::DoNotOptimize(dec);
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_PixelToTrueSky);

void BM_CorrectedPointingModel(benchmark::State& state)
{
    auto p = Pointing();
    // This is 16660 s, about 4.6 hours, before the moment behind kSiteJd, so the model has a time
    // gap to bridge.
    p.ref_time_unix = 1718900000.0;
    const ov::ProjectionContext ctx{kSiteLat, kSiteLon, kSiteJd, true};
    for (auto _ : state) {
        ov::PlatePointingModel q;
        ov::CorrectedPointingModel(p, ctx, kCx, kCy, q, nullptr);
        benchmark::DoNotOptimize(q);
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_CorrectedPointingModel);

}  // namespace
