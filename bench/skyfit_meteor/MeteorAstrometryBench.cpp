// Cost of giving one kept meteor its sky track, speed, magnitude and shower,
// against one sine plus one cosine.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "skyfit/SinCosBaseline.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit_meteor/MeteorAstrometry.h"

namespace {

using namespace ov::bench;

// The snapshot and the meteor must carry the same id, as the store is seeded with this one
// camera's calibration.
constexpr int32_t kCamera = 1;
constexpr double kGeminidNight = 1702584000.0;  // 2023-12-14 20:00 UTC: several showers active

// A fixed camera 60 degrees up in the south-east with a polynomial lens and
// photometry, calibrated an hour before the event.
ov::CalibrationSnapshot Calibration()
{
    ov::CalibrationSnapshot s;
    s.camera_id = kCamera;
    s.image_width = 1920;
    s.image_height = 1080;
    ov::PlatePointingModel& p = s.solution.pointing;
    // The same instant goes into ref_time_unix below: the right ascension that matches a fixed
    // altitude and azimuth changes with time, so the two must stay in step.
    const double jd = ov::UnixToJD(kGeminidNight - 3600.0);
    ov::ApparentAltAzToTrueRaDec(jd, kSiteLat, kSiteLon, true, 60.0 * ov::kDegToRad, 135.0 * ov::kDegToRad, p.ra0_rad,
                                 p.dec0_rad);
    p.roll_rad = 0.4;
    p.scale_x = p.scale_y = 180.0;
    p.ref_time_unix = kGeminidNight - 3600.0;
    ov::DistortionModel& d = s.solution.distortion;
    d.type = ov::kDistortionPoly3Radial3;
    d.params_rev_x.assign(13, 1e-7);
    d.params_rev_y.assign(13, -1e-7);
    d.params_fwd_x.assign(13, -1e-7);
    d.params_fwd_y.assign(13, 1e-7);
    // No fit runs here, so the flags that mark a solved pointing and photometry are set by hand.
    s.solution.converged = true;
    s.solution.photom_valid = true;
    s.solution.mag_lev = 20.0;
    return s;
}

void BM_ComputeMeteorAstrometry(benchmark::State& state)
{
    ov::CalibrationStore store;
    store.Seed(Calibration());
    ov::Config config;
    uint8_t pixel = 0;
    // The view claims 1920 x 1080 over a single byte, which holds only while the computation asks
    // for the image's size and not for its pixels.
    const Simd::View<Simd::MiAllocator> image(1920, 1080, 1920, Simd::View<Simd::MiAllocator>::Gray8, &pixel);
    Simd::Motion::DetectorRecords::Meteor meteor;
    meteor.camid = kCamera;
    meteor.beginX = 700;
    meteor.beginY = 300;
    meteor.endX = 820;
    meteor.endY = 420;
    meteor.eventTime = kGeminidNight;
    meteor.duration = 0.6;
    // Twelve points 10 pixels apart on both axes run from (700, 300) to (810, 410), one step short
    // of the end point. The brightness cycles from 1000 to 1400, so point 7 gets 1200.
    meteor.track.resize(12);
    for (size_t i = 0; i < meteor.track.size(); ++i) {
        meteor.track[i].point = {700 + static_cast<int64_t>(i) * 10, 300 + static_cast<int64_t>(i) * 10};
        meteor.track[i].bsum = 1000 + static_cast<int32_t>(i % 5) * 100;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ov::ComputeMeteorAstrometry(meteor, &store, config, image));
        // Moves the event on so that no two iterations share a moment; the gap to the calibration
        // starts at 3600 s and grows by one second each time.
        meteor.eventTime += 1.0;
    }
    ReportRatioToSinCos(state);
}
BENCHMARK(BM_ComputeMeteorAstrometry);

}  // namespace
