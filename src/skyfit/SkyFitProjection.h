#pragma once

// Plate pointing model of a camera fixed to the ground: where the plate
// centre points, and the azimuthal equidistant mapping between sky positions
// and camera pixels.

#include "skyfit/SkyFitDistortion.h"

namespace ov {

// Where the plate centre points at `ref_time_unix`, how the plate is rotated
// and scaled. Angles in radians, scales in arcseconds per pixel. The members
// after `ref_time_unix` are derived by NormalizePointingModel.
struct PlatePointingModel {
    double ra0_rad = 0.0;
    double dec0_rad = 0.0;
    // North lies at roll_rad - pi/2 in the image, measured from +x toward +y.
    double roll_rad = 0.0;
    double scale_x = 1.0;
    double scale_y = 1.0;
    // 0 or less: unknown.
    double ref_time_unix = 0.0;
    double pos_angle_ref_rad = 0.0;
    double rotation_from_horiz_rad = 0.0;
    double az_center_rad = 0.0;
    double alt_center_rad = 0.0;
    double hour_angle_ref_rad = 0.0;
    double f_scale_px_per_deg = 0.0;
};

// Where and when an observation is made.
struct ProjectionContext {
    double lat_rad = 0.0;
    double lon_rad = 0.0;
    // Julian date; 0 or less means no time is known.
    double jd = 0.0;
    // Apparent positions carry atmospheric refraction.
    bool refraction = false;
};

// Sky position to ideal pixel. Returns false, leaving x and y untouched, for
// a position more than about 154 degrees from the plate centre.
bool SkyToPixel(const PlatePointingModel& pointing, double ra, double dec, double cx, double cy, double& x, double& y);

// Ideal pixel to sky position (J2000 frame of the pointing).
void PixelToSky(const PlatePointingModel& pointing, double x, double y, double cx, double cy, double& ra, double& dec);

// Completes a pointing in place: unifies and wraps roll and position angle,
// completes the scale pair, and with a context of known time fills the
// reference time, sidereal angle, centre altitude/azimuth and rotation.
void NormalizePointingModel(PlatePointingModel& pointing, const ProjectionContext* context, double cx, double cy,
                            const DistortionModel* distortion);

// Direction of the image +x axis against the horizon, in (-pi, pi].
double RotationWrtHorizon(const PlatePointingModel& pointing, const ProjectionContext& context, double cx, double cy,
                          const DistortionModel* distortion, bool removeRefraction);

// Carries a pointing to the context's time for a camera that stays fixed in
// altitude and azimuth.
void CorrectedPointingModel(const PlatePointingModel& pointing, const ProjectionContext& context, double cx, double cy,
                            PlatePointingModel& out, const DistortionModel* distortion);

// Plate centre carried to the context's time.
void CorrectedPointing(const PlatePointingModel& pointing, const ProjectionContext& context, double& ra, double& dec);

// SkyToPixel for a true J2000 position, refraction applied when the context
// asks for it; the pointing must already be carried to the context's time.
bool SkyToPixelCorrected(const PlatePointingModel& pointing, const ProjectionContext& context, double ra, double dec,
                         double cx, double cy, double& x, double& y);

// Brightness corrected for vignetting at `radiusPx` from the centre;
// `coeff` is in radians per pixel.
double CorrectVignetting(double value, double radiusPx, double coeff);

// Magnitude of a vignetting-corrected value; 99.0 when it is not positive.
double ComputeMagnitude(double value, double radiusPx, double magLev, double coeff);

}  // namespace ov
