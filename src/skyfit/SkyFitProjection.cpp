/*
 * Maps between sky positions and camera pixels, and carries a plate pointing to another date for a
 * camera fixed to the ground. SkyToPixel and PixelToSky are inverses built on one equidistant
 * formula, and the pointing code goes through them. NormalizePointingModel settles roll and scale
 * first, then derives the horizontal values from them. CorrectedPointingModel must run before
 * SkyToPixelCorrected, which adjusts the star but not the plate. With refraction on, a carried
 * centre includes it, so a star projected against it must include it too.
 */
#include "skyfit/SkyFitProjection.h"

#include <algorithm>
#include <cmath>

#include "skyfit/SkyFitAstrometry.h"

namespace ov {
namespace {

constexpr double kHalfPi = kPi / 2.0;
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 0.017453292519943295;

double MeanScale(const PlatePointingModel& p)
{
    // The mapping uses one radius for both axes, so unequal scales act through their mean: 58 and
    // 62 give 60 arcseconds per pixel.
    return (p.scale_x + p.scale_y) * 0.5;
}

// Altitude and azimuth at which an ideal image point is seen.
void ImagePointAltAz(const PlatePointingModel& pointing, const ProjectionContext& context, double x, double y,
                     double cx, double cy, const DistortionModel* distortion, bool removeRefraction, double& alt,
                     double& az)
{
    double ox = x - cx, oy = y - cy;
    if (distortion)
        RemoveDistortion(*distortion, cx, cy, ox, oy);
    double ra = 0.0, dec = 0.0;
    PixelToSky(pointing, cx + ox, cy + oy, cx, cy, ra, dec);
    // A pointing whose centre includes refraction yields refracted positions. They are made true
    // first, because the last step adds refraction itself and would otherwise count it twice.
    if (removeRefraction && context.refraction)
        RemoveRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, ra, dec);
    TrueRaDecToApparentAltAz(context.jd, context.lat_rad, context.lon_rad, context.refraction, ra, dec, alt, az);
}

// A sky position fixed to the ground, moved from Julian date `fromJd` to the
// context's date (refraction as the context says).
void CarryFixedPosition(const ProjectionContext& c, double fromJd, double& ra, double& dec, double& alt, double& az)
{
    TrueRaDecToApparentAltAz(fromJd, c.lat_rad, c.lon_rad, c.refraction, ra, dec, alt, az);
    // The apparent altitude and azimuth are what stays constant between the two dates; they are
    // handed back to the caller as well.
    ApparentAltAzToTrueRaDec(c.jd, c.lat_rad, c.lon_rad, c.refraction, alt, az, ra, dec);
    // The input was taken as true but the result includes refraction, so carrying a result again
    // would shift it a second time. AlreadyAtContext detects that case.
    if (c.refraction)
        ApplyRefractionRaDec(c.jd, c.lat_rad, c.lon_rad, ra, dec);
}

// True when a pointing already carried to the context's date still matches
// its stored horizontal centre.
bool AlreadyAtContext(const PlatePointingModel& p, const ProjectionContext& c)
{
    if (!c.refraction || c.jd <= 0.0 || p.ref_time_unix <= 0.0)
        return false;
    // 1e-8 days is a little under a millisecond.
    if (std::fabs(c.jd - UnixToJD(p.ref_time_unix)) > 1e-8)
        return false;
    if (!std::isfinite(p.alt_center_rad) || !std::isfinite(p.az_center_rad))
        return false;
    double ra = 0.0, dec = 0.0;
    ApparentAltAzToTrueRaDec(c.jd, c.lat_rad, c.lon_rad, c.refraction, p.alt_center_rad, p.az_center_rad, ra, dec);
    ApplyRefractionRaDec(c.jd, c.lat_rad, c.lon_rad, ra, dec);
    // Wrapping the difference lets right ascensions just either side of 0 compare as neighbours.
    return std::fabs(WrapPi(ra - p.ra0_rad)) <= 1e-10 && std::fabs(dec - p.dec0_rad) <= 1e-10;
}

}  // namespace

bool SkyToPixel(const PlatePointingModel& p, double ra, double dec, double cx, double cy, double& x, double& y)
{
    const double dra = ra - p.ra0_rad;
    const double sd0 = std::sin(p.dec0_rad), cd0 = std::cos(p.dec0_rad);
    const double sd = std::sin(dec), cd = std::cos(dec);
    const double cosc = sd0 * sd + cd * cd0 * std::cos(dra);
    // Far behind the plate the bearing is meaningless. A NaN (bad input) is
    // refused too rather than landing on the centre through the clamp.
    if (cosc < -0.9 || std::isnan(cosc))
        return false;
    // East and north components of the target seen from the centre, times
    // sin c. The distance comes from atan2 rather than acos(cos c), which
    // loses half the digits within a pixel of the centre.
    const double east = cd * std::sin(dra);
    const double north = cd0 * sd - sd0 * cd * std::cos(dra);
    const double c = std::atan2(std::sqrt(east * east + north * north), cosc);
    // The bearing has no meaning at the centre itself.
    if (c < 1e-12) {
        x = cx;
        y = cy;
        return true;
    }
    const double bearing = std::atan2(east, north);
    // With roll 0, a star 1 degree due north has bearing 0 and phi -pi/2. At 36 arcseconds per
    // pixel r is 100, which puts it at (cx, cy - 100).
    const double phi = p.roll_rad - bearing - kHalfPi;
    const double r = c * kDegPerRad * 3600.0 / MeanScale(p);
    x = cx + r * std::cos(phi);
    y = cy + r * std::sin(phi);
    return true;
}

void PixelToSky(const PlatePointingModel& p, double x, double y, double cx, double cy, double& ra, double& dec)
{
    const double dx = x - cx, dy = y - cy;
    const double r = std::sqrt(dx * dx + dy * dy);
    if (r < 1e-12) {
        ra = p.ra0_rad;
        dec = p.dec0_rad;
        return;
    }
    const double c = r * MeanScale(p) / 3600.0 * kRadPerDeg;
    // The formula for phi in SkyToPixel solved for the bearing; the two must change together. For
    // (cx, cy - 100) with roll 0, atan2 gives -pi/2 and the bearing comes out as 0, north again.
    const double bearing = p.roll_rad - std::atan2(dy, dx) - kHalfPi;
    const double sd0 = std::sin(p.dec0_rad), cd0 = std::cos(p.dec0_rad);
    const double sc = std::sin(c), cc = std::cos(c), cb = std::cos(bearing);
    dec = std::asin(ClampSine(sd0 * cc + cd0 * sc * cb));
    ra = WrapTo(p.ra0_rad + std::atan2(std::sin(bearing) * sc, cd0 * cc - sd0 * sc * cb), kTwoPi);
}

void NormalizePointingModel(PlatePointingModel& p, const ProjectionContext* context, double cx, double cy,
                            const DistortionModel* distortion)
{
    // The position angle wins over the roll unless it is practically zero. Code that changes
    // roll_rad must therefore set pos_angle_ref_rad too, or the old angle overwrites the new roll
    // here.
    double rotation = p.pos_angle_ref_rad;
    if (std::fabs(rotation) < 1e-12 && std::fabs(p.roll_rad) > 1e-12)
        rotation = p.roll_rad;
    rotation = WrapPi(rotation);
    p.roll_rad = rotation;
    p.pos_angle_ref_rad = rotation;

    // The arcsecond scales take precedence over f_scale_px_per_deg, which counts when neither is
    // positive: 100 pixels per degree then gives 36 arcseconds per pixel. Two positive scales are
    // kept even if they differ; with nothing positive the fields stay as they are.
    double scale = 0.0;
    if (p.scale_x > 0.0 && p.scale_y > 0.0)
        scale = (p.scale_x + p.scale_y) / 2.0;
    else if (p.scale_x > 0.0)
        scale = p.scale_x;
    else if (p.scale_y > 0.0)
        scale = p.scale_y;
    else if (p.f_scale_px_per_deg > 0.0)
        scale = 3600.0 / p.f_scale_px_per_deg;
    if (scale > 0.0) {
        if (!(p.scale_x > 0.0))
            p.scale_x = scale;
        if (!(p.scale_y > 0.0))
            p.scale_y = scale;
        p.f_scale_px_per_deg = 3600.0 / scale;
    }

    const bool timed = context && context->jd > 0.0;
    // A known reference time is kept, even if the context has another date.
    if (timed && p.ref_time_unix <= 0.0)
        p.ref_time_unix = (context->jd - kUnixEpochJd) * 86400.0;
    if (p.ref_time_unix > 0.0)
        p.hour_angle_ref_rad = GMST(UnixToJD(p.ref_time_unix));
    else if (timed)
        p.hour_angle_ref_rad = GMST(context->jd);
    else
        p.hour_angle_ref_rad = WrapTo(p.hour_angle_ref_rad, kTwoPi);

    if (timed) {
        TrueRaDecToApparentAltAz(context->jd, context->lat_rad, context->lon_rad, context->refraction, p.ra0_rad,
                                 p.dec0_rad, p.alt_center_rad, p.az_center_rad);
        // Roll and scales must be final by now, since the rotation is measured by projecting
        // pixels through them.
        p.rotation_from_horiz_rad = RotationWrtHorizon(p, *context, cx, cy, distortion, false);
    }
}

double RotationWrtHorizon(const PlatePointingModel& p, const ProjectionContext& context, double cx, double cy,
                          const DistortionModel* distortion, bool removeRefraction)
{
    // Without a centre or a date nothing can be measured, so the stored rotation is returned.
    if (cy <= 0.0 || cx <= 0.0 || context.jd <= 0.0)
        return p.rotation_from_horiz_rad;
    double alt1 = 0.0, az1 = 0.0, alt2 = 0.0, az2 = 0.0;
    ImagePointAltAz(p, context, cx, cy, cx, cy, distortion, removeRefraction, alt1, az1);
    ImagePointAltAz(p, context, cx + 10.0, cy, cx, cy, distortion, removeRefraction, alt2, az2);
    // Azimuth steps are not scaled by cos(altitude): 0 means +x runs along
    // increasing azimuth, +pi/2 that it points straight up.
    return WrapPi(std::atan2(alt2 - alt1, WrapPi(az2 - az1)));
}

void CorrectedPointingModel(const PlatePointingModel& p, const ProjectionContext& c, double cx, double cy,
                            PlatePointingModel& q, const DistortionModel* distortion)
{
    // Carrying the same pointing twice would add refraction to its centre again.
    if (AlreadyAtContext(p, c)) {
        q = p;
        return;
    }
    q = p;
    // Passing no context keeps an unknown reference time unknown, which knownRef has to see below.
    NormalizePointingModel(q, nullptr, 0.0, 0.0, nullptr);
    if (c.jd <= 0.0) {
        NormalizePointingModel(q, &c, cx, cy, distortion);
        return;
    }
    const bool knownRef = q.ref_time_unix > 0.0;
    // With an unknown reference time both dates are equal, so the carry changes nothing but
    // refraction.
    const double refJd = knownRef ? UnixToJD(q.ref_time_unix) : c.jd;

    double alt = 0.0, az = 0.0;
    CarryFixedPosition(c, refJd, q.ra0_rad, q.dec0_rad, alt, az);

    if (cx > 0.0 && cy > 0.0) {
        // The roll follows a probe 10 pixels along +x, placed with the
        // stored pointing and carried like the centre.
        double pra = 0.0, pdec = 0.0, palt = 0.0, paz = 0.0;
        PixelToSky(p, cx + 10.0, cy, cx, cy, pra, pdec);
        CarryFixedPosition(c, refJd, pra, pdec, palt, paz);
        double x = 0.0, y = 0.0;
        if (SkyToPixel(q, pra, pdec, cx, cy, x, y)) {
            // The drift is the angle at which the carried probe now appears; it should be 0. A
            // probe seen at +0.02 radians lowers the roll by 0.02, which turns it back onto +x.
            const double drift = (x == cx && y == cy) ? 0.0 : std::atan2(y - cy, x - cx);
            q.roll_rad = WrapPi(q.roll_rad - drift);
            q.pos_angle_ref_rad = q.roll_rad;
        }
    }

    // An unknown reference time becomes the context's: the output holds at
    // that time.
    if (!knownRef || std::fabs(c.jd - refJd) > 1e-8)
        q.ref_time_unix = (c.jd - kUnixEpochJd) * 86400.0;
    q.hour_angle_ref_rad = GMST(c.jd);
    q.alt_center_rad = alt;
    q.az_center_rad = az;
    // The carried centre includes any refraction, hence the true for removing it, unlike the call
    // in NormalizePointingModel.
    q.rotation_from_horiz_rad = RotationWrtHorizon(q, c, cx, cy, distortion, true);
}

void CorrectedPointing(const PlatePointingModel& p, const ProjectionContext& c, double& ra, double& dec)
{
    PlatePointingModel q;
    // A centre of (0, 0) skips the roll probe, which this caller has no use for.
    CorrectedPointingModel(p, c, 0.0, 0.0, q, nullptr);
    ra = q.ra0_rad;
    dec = q.dec0_rad;
}

bool SkyToPixelCorrected(const PlatePointingModel& p, const ProjectionContext& c, double ra, double dec, double cx,
                         double cy, double& x, double& y)
{
    // ra and dec are copies, so the caller's true position stays unchanged.
    if (c.jd > 0.0 && c.refraction)
        ApplyRefractionRaDec(c.jd, c.lat_rad, c.lon_rad, ra, dec);
    return SkyToPixel(p, ra, dec, cx, cy, x, y);
}

double CorrectVignetting(double value, double radiusPx, double coeff)
{
    // Light falls off with the fourth power of the cosine. At 500 pixels and 0.001 radians per
    // pixel the divisor is about 0.593, so 100 becomes about 168.6. The floor of 1e-6 avoids
    // dividing by zero near 90 degrees.
    const double c = std::cos(radiusPx * coeff);
    return value / std::max(1e-6, c * c * c * c);
}

double ComputeMagnitude(double value, double radiusPx, double magLev, double coeff)
{
    const double corrected = CorrectVignetting(value, radiusPx, coeff);
    // The logarithm needs a positive value. With no vignetting, a value of 100 and a magLev of 10
    // give magnitude 5.
    if (corrected <= 0.0)
        return 99.0;
    return -2.5 * std::log10(corrected) + magLev;
}

}  // namespace ov
