#pragma once

// The camera the candidate and night tests draw their skies through: a
// 1080p camera of a station at 23 N 110 E, 150 arcseconds a pixel, its
// centre 60 degrees high in the south-south-east, with a radial lens.

#include "skyfit/CalibrationStore.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitDistortion.h"
#include "skyfit/SkyFitProjection.h"

namespace ov::test::truesky {

inline constexpr int kWidth = 1920, kHeight = 1080;
inline constexpr double kCx = kWidth * 0.5, kCy = kHeight * 0.5;
inline constexpr double kScale = 150.0;  // arcsec per pixel

// The station's sky at `unixSeconds`.
inline ProjectionContext ContextAt(double unixSeconds, bool refraction = true)
{
    return {23.0 * kPi / 180.0, 110.0 * kPi / 180.0, UnixToJD(unixSeconds), refraction};
}

// The camera's true calibration, referenced at `unixSeconds`.
inline PlateCalibSolution TruthAt(double unixSeconds)
{
    const ProjectionContext ctx = ContextAt(unixSeconds);
    PlateCalibSolution s;
    PlatePointingModel& p = s.pointing;
    ApparentAltAzToTrueRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, false, 60.0 * kDegToRad, 160.0 * kDegToRad, p.ra0_rad,
                             p.dec0_rad);
    p.roll_rad = 0.6;
    p.scale_x = p.scale_y = kScale;
    p.ref_time_unix = unixSeconds;
    s.distortion.type = kDistortionRadial3;
    InitializeDistortionModel(s.distortion, kCx, kCy, false);
    NormalizePointingModel(p, &ctx, kCx, kCy, &s.distortion);
    s.converged = true;
    return s;
}

}  // namespace ov::test::truesky
