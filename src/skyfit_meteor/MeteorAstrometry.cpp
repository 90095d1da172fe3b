/*
 * Places a meteor's pixel track on the sky and derives its speed, magnitude and shower from the
 * camera's active calibration. UsableSnapshot decides whether there is anything to work with; the
 * pointing is then corrected once for the event's time and site, and both track ends go through
 * TrackPointToSky with it. The results gather in a scratch meteor, which the shower association
 * reads in place of the caller's. The caller's meteor is written in one run after the last early
 * return, so a refusal leaves it untouched.
 */
#include "skyfit_meteor/MeteorAstrometry.h"

#include <cmath>

#include "base/StationCfg.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit_meteor/ShowerAssociation.h"

namespace ov {
namespace {

using Meteor = Simd::Motion::DetectorRecords::Meteor;

constexpr double kDegPerRad = 57.29577951308232;

// The active calibration, when the meteor and its image can use it.
CalibrationStore::SnapshotPtr UsableSnapshot(const Meteor& meteor, const CalibrationStore* store,
                                             const Simd::View<Simd::MiAllocator>& image)
{
    if (!image.data || meteor.camid < 0 || !store)
        return nullptr;
    if (!(std::isfinite(meteor.eventTime) && meteor.eventTime > 0.0))
        return nullptr;
    CalibrationStore::SnapshotPtr snapshot = store->Get(meteor.camid);
    if (!snapshot || snapshot->image_width <= 0 || snapshot->image_height <= 0)
        return nullptr;
    // The solution is in pixels of the image size it was made for. A 1280x720 frame against a
    // 1920x1080 calibration would get the wrong centre and scale, so it is refused.
    if (image.width != static_cast<size_t>(snapshot->image_width) ||
        image.height != static_cast<size_t>(snapshot->image_height))
        return nullptr;
    const PlateCalibSolution& s = snapshot->solution;
    if (!s.converged || s.pointing.scale_x <= 0.0 || s.pointing.scale_y <= 0.0)
        return nullptr;
    return snapshot;
}

// True J2000 position of a track pixel, right ascension in [0, 2pi).
void TrackPointToSky(const PlatePointingModel& pointing, const DistortionModel& distortion,
                     const ProjectionContext& context, int32_t x, int32_t y, double cx, double cy, double& ra,
                     double& dec)
{
    // The distortion is removed from offsets to the image centre, in place, and the centre is
    // added back for PixelToSky. With cx = 960, x = 1000 goes in as dx = 40.
    double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
    RemoveDistortion(distortion, cx, cy, dx, dy);
    PixelToSky(pointing, cx + dx, cy + dy, cx, cy, ra, dec);
    // Refraction depends on the height above the horizon, so it can only be taken off once the
    // pixel is a sky direction, for this time and site.
    RemoveRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, ra, dec);
    ra = WrapTo(ra, kTwoPi);
}

// Magnitude of the brightest region; `current` when no region has light.
double TrackMagnitude(const Meteor& meteor, const PlateCalibSolution& s, double cx, double cy, double current)
{
    // Starting at zero with a strict comparison means a region whose sum is zero never becomes the
    // centre.
    double peak = 0.0;
    const Simd::Motion::DetectorRecords::Point* centre = nullptr;
    for (const auto& region : meteor.track) {
        const double sum = static_cast<double>(region.bsum);
        if (sum > peak) {  // of equal maxima the earlier region stays
            peak = sum;
            centre = &region.point;
        }
    }
    if (!centre)
        return current;
    // Pixels from the image centre, for the vignetting term: a region 300 across and 400 down from
    // the centre gives r = 500.
    const double r = std::hypot(static_cast<double>(centre->x) - cx, static_cast<double>(centre->y) - cy);
    return ComputeMagnitude(peak, r, s.mag_lev, s.vignetting_coeff);
}

}  // namespace

bool ComputeMeteorAstrometry(Meteor& meteor, const CalibrationStore* store, const Config& config,
                             const Simd::View<Simd::MiAllocator>& image)
{
    const CalibrationStore::SnapshotPtr snapshot = UsableSnapshot(meteor, store, image);
    if (!snapshot)
        return false;
    // This refers into the snapshot, so the pointer above must be held until the function ends.
    const PlateCalibSolution& s = snapshot->solution;
    const double cx = snapshot->image_width * 0.5, cy = snapshot->image_height * 0.5;

    ProjectionContext context;
    context.lat_rad = static_cast<double>(config.station.latitude) * 3.141592653589793 / 180.0;
    context.lon_rad = WrapLongitudeDeg(config.station.longitude) * 3.141592653589793 / 180.0;
    context.jd = UnixToJD(meteor.eventTime);
    context.refraction = true;
    PlatePointingModel pointing;
    // Reads the context, which must be complete by now.
    CorrectedPointingModel(s.pointing, context, cx, cy, pointing, &s.distortion);

    // Worked out apart from the meteor, which changes only when all is finite.
    Meteor sky;
    // The association reads the time and duration from the scratch meteor. The old speed is
    // carried over so that it survives when there is no positive duration.
    sky.eventTime = meteor.eventTime;
    sky.duration = meteor.duration;
    sky.speed = meteor.speed;
    TrackPointToSky(pointing, s.distortion, context, meteor.beginX, meteor.beginY, cx, cy, sky.beginRa, sky.beginDec);
    TrackPointToSky(pointing, s.distortion, context, meteor.endX, meteor.endY, cx, cy, sky.endRa, sky.endDec);
    // Radians become arcseconds, then are divided by seconds: 10 degrees in 0.5 s gives 10 * 3600
    // / 0.5 = 72000.
    if (meteor.duration > 0.0) {
        // The distance on the sphere: near a pole right ascension turns fast
        // along a track, and a flat sum of its steps overstates the length.
        sky.speed = AngularSep(sky.beginRa, sky.beginDec, sky.endRa, sky.endDec) * kDegPerRad * 3600.0 /
                    meteor.duration;
    }
    // A carried-over speed is tested too, so a non-finite one refuses the meteor even when no new
    // speed was worked out.
    if (!std::isfinite(sky.beginRa) || !std::isfinite(sky.beginDec) || !std::isfinite(sky.endRa) ||
        !std::isfinite(sky.endDec) || !std::isfinite(sky.speed))
        return false;

    const double magnitude = s.photom_valid ? TrackMagnitude(meteor, s, cx, cy, meteor.magnitude) : meteor.magnitude;
    const ShowerAssociationResult shower =
        AssociateMeteorShower(sky, config.station, static_cast<double>(config.showerMaxRadiantSepDeg),
                              static_cast<double>(config.showerScoreHeightWeight));

    meteor.beginRa = sky.beginRa;
    meteor.beginDec = sky.beginDec;
    meteor.endRa = sky.endRa;
    meteor.endDec = sky.endDec;
    meteor.speed = sky.speed;
    meteor.magnitude = magnitude;
    meteor.showerState = shower.state;
    meteor.showerIauNo = shower.iau_no;
    meteor.showerCode = shower.code ? shower.code : "";
    meteor.showerScore = shower.score;
    meteor.showerSol = shower.sol_deg;
    meteor.showerRadiantSep = shower.radiant_sep_deg;
    meteor.showerRadiantRa = shower.radiant_ra;
    meteor.showerRadiantDec = shower.radiant_dec;
    return true;
}

}  // namespace ov
