/*
 * Finds the shower whose radiant and speed best explain a meteor's track. What depends on the
 * meteor and the site alone is worked out once into a Track; FitRow then puts each table row
 * through its tests, from activity to radiant position to implied height, and scores the rows that
 * pass. The lowest score names the shower, and a meteor that no row fits is sporadic. Tracks too
 * poor to define a great circle return before the walk with the state still at -1, which keeps
 * them apart from sporadic ones.
 */
#include "skyfit_meteor/ShowerAssociation.h"

#include <cmath>

#include "base/StationCfg.h"
#include "skyfit/SkyFitAstrometry.h"

namespace ov {
namespace {

constexpr double kRadPerDeg = 0.017453292519943295;
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kHalfPi = kPi / 2.0;
// WGS84 semi-major axis (m) and first eccentricity squared.
constexpr double kEarthA = 6378137.0;
constexpr double kEarthE2 = 0.0066943799901378;
// Escape velocity squared, (11099.21 m/s)^2.
constexpr double kEscapeVelocity2 = 123192522.25622007;

struct Vec3 {
    double x, y, z;
};

// Angles in radians; x points to right ascension 0 on the equator and z to the north pole, so ra =
// 90 degrees, dec = 0 gives (0, 1, 0).
Vec3 UnitVector(double ra, double dec)
{
    return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

double Dot(const Vec3& a, const Vec3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vec3 Cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double Wrap360(double deg)
{
    return WrapTo(deg, 360.0);
}

// Rounding can carry the dot product of two unit vectors just past 1, where acos would give NaN.
double AcosClamped(double v)
{
    return std::acos(ClampSine(v));
}

// What the meteor and the site give every row.
struct Track {
    Vec3 begin, end, pole;
    double arc;  // angle between begin and end
    double beginAlt, endAlt;
    double lat, lst;
    double earthRadius;  // prime-vertical radius of curvature at the site
    double siteRadius;   // the site's distance from the sphere's centre
    double duration;
};

bool IsActive(const BuiltinShower& row, double sol)
{
    if (std::isnan(row.sol_begin_deg) || std::isnan(row.sol_end_deg))
        return false;
    // With bounds 350 and 10 the window crosses zero: 355 and 5 are inside, 180 is not. Both
    // bounds count as inside.
    const double b = Wrap360(row.sol_begin_deg), e = Wrap360(row.sol_end_deg);
    if (e >= b)
        return b <= sol && sol <= e;
    return sol >= b || sol <= e;  // a window across 0 degrees
}

// Height above the sphere of a point at `range` metres seen at `alt`.
double HeightAt(const Track& t, double range, double alt)
{
    // Law of cosines in the triangle of sphere centre, site and point. The angle at the site is
    // the altitude plus 90 degrees, so straight up the cosine is -1 and the distance is rs +
    // range.
    const double rs = t.siteRadius;
    const double d2 = rs * rs + range * range - 2.0 * rs * range * std::cos(alt + kHalfPi);
    return std::fabs(std::sqrt(d2 > 0.0 ? d2 : 0.0) - t.earthRadius);
}

struct RowFit {
    double score, sep, ra, dec;
};

// The row's fit to the track, or false when one of its tests rejects it.
bool FitRow(const BuiltinShower& row, const Track& t, double sol, double maxSepDeg, double heightWeight, RowFit& fit)
{
    if (!IsActive(row, sol))
        return false;

    // Solar longitude since the maximum, taken the short way round: sol = 2 with a maximum at 358
    // gives -356, which becomes 4 degrees after it.
    double dl = sol - Wrap360(row.sol_max_deg);
    if (dl > 180.0)
        dl -= 360.0;
    else if (dl < -180.0)
        dl += 360.0;
    const double raDeg = Wrap360(row.ra_max_deg + row.dra_deg * dl);
    const double decDeg = row.dec_max_deg + row.ddec_deg * dl;
    if (std::fabs(decDeg) > 89.9)
        return false;

    double vg = (row.vg_kms + row.dvg_kms * dl) * 1000.0;
    vg = vg > 1000.0 ? vg : 1000.0;  // NaN too
    // Energy adds the escape velocity in squares: a vg of 59 km/s enters at about 60.0 km/s.
    const double vInf = std::sqrt(vg * vg + kEscapeVelocity2);

    // Zenith attraction raises the radiant by dz, tan(dz/2) = tan(z/2)(vInf - vg)/(vInf + vg).
    double alt = 0.0, az = 0.0;
    RaDecToAltAz(raDeg * kRadPerDeg, decDeg * kRadPerDeg, t.lat, t.lst, alt, az);
    const double z = kHalfPi - alt;
    // The new altitude is 90 degrees - (z - dz). For vg = 20 km/s and z = 60 degrees, vInf is
    // about 22.9 km/s and dz about 4.4 degrees, so the altitude goes from 30 to about 34.4.
    const double attractedAlt = 2.0 * std::atan2(std::tan(z / 2.0) * (vInf - vg), vg + vInf) - z + kHalfPi;
    // Tested after the raise, so a radiant slightly below the horizon can still pass.
    if (attractedAlt < 0.0)
        return false;

    double ra = 0.0, dec = 0.0;
    AltAzToRaDec(attractedAlt, az, t.lat, t.lst, ra, dec);
    const Vec3 radiant = UnitVector(ra, dec);
    // The dot product with the pole is the sine of the distance from the great circle: a radiant
    // on the circle is 90 degrees from the pole and gives 0. The absolute value treats both sides
    // alike.
    const double sep = std::asin(std::fmin(std::fabs(Dot(t.pole, radiant)), 1.0)) * kDegPerRad;
    if (sep > maxSepDeg)
        return false;

    // The meteor must not move towards the radiant.
    const double distBegin = AcosClamped(Dot(t.begin, radiant));
    const double distEnd = AcosClamped(Dot(t.end, radiant));
    if (distBegin > distEnd)
        return false;

    // Triangle site, begin, end with the track along -radiant.
    const double speedKms = std::fmax(vInf / 1000.0, 1.0);
    const double pathM = std::fmax(vInf * t.duration, 1.0);
    // Law of sines: each range is opposite the angle at the other end, and the arc is the angle at
    // the site. A 30 km path, a 30 degree arc and a right angle at the end give rangeBegin = 30 /
    // 0.5 = 60 km.
    const double angleAtEnd = AcosClamped(-Dot(radiant, t.end));
    const double rangeBegin = pathM * std::sin(angleAtEnd) / std::sin(t.arc);
    const double rangeEnd = pathM * std::sin(distBegin) / std::sin(t.arc);
    const double height = (HeightAt(t, rangeBegin, t.beginAlt) + HeightAt(t, rangeEnd, t.endAlt)) / 2.0;
    if (height <= 0.0)
        return false;

    const double v3 = speedKms * speedKms * speedKms;
    // The height band in metres for this speed. At 60 km/s it is about 81.9 to 122.2 km, and with
    // the margins below, heights from about 61.4 to 152.8 km pass.
    const double low = (0.3743 * speedKms + 59.4751 - 11193.7365 / v3) * 1000.0;
    const double high = (0.4081 * speedKms + 97.8411 - 20919.3867 / v3) * 1000.0;
    if (height < 0.75 * low || height > 1.25 * high)
        return false;

    // Degrees off the circle plus weighted kilometres from the middle of the band: 2 degrees and
    // 10 km at a weight of 0.1 score 3.
    fit = {std::fabs(height - (low + high) / 2.0) * heightWeight / 1000.0 + sep, sep, ra, dec};
    return true;
}

}  // namespace

ShowerAssociationResult AssociateMeteorShower(const Simd::Motion::DetectorRecords::Meteor& meteor,
                                              const StationCfg& station, double maxRadiantSepDeg, double heightWeight,
                                              std::span<const BuiltinShower> showers)
{
    ShowerAssociationResult result;
    if (meteor.beginRa == 0.0 && meteor.beginDec == 0.0 && meteor.endRa == 0.0 && meteor.endDec == 0.0)
        return result;  // no sky track

    const double jd = UnixToJD(meteor.eventTime);
    const double sol = Wrap360(SolarLongitudeDeg(jd));
    // Set before the track tests, so a result that stays at -1 because of a short track still
    // carries it.
    result.sol_deg = sol;

    Track t{};
    t.begin = UnitVector(meteor.beginRa, meteor.beginDec);
    t.end = UnitVector(meteor.endRa, meteor.endDec);
    t.arc = AcosClamped(Dot(t.begin, t.end));
    // FitRow divides by the sine of this arc.
    if (t.arc < 1e-6)
        return result;

    t.lat = static_cast<double>(station.latitude) * kRadPerDeg;
    t.lst = LMST(jd, WrapLongitudeDeg(station.longitude) * kRadPerDeg);
    double az = 0.0;
    RaDecToAltAz(meteor.beginRa, meteor.beginDec, t.lat, t.lst, t.beginAlt, az);
    RaDecToAltAz(meteor.endRa, meteor.endDec, t.lat, t.lst, t.endAlt, az);
    const double sinLat = std::sin(t.lat);
    t.earthRadius = kEarthA / std::sqrt(1.0 - kEarthE2 * sinLat * sinLat);
    t.siteRadius = t.earthRadius + static_cast<double>(station.altitude);
    t.duration = meteor.duration > 0.001 ? meteor.duration : 0.001;  // NaN too

    const Vec3 pole = Cross(t.begin, t.end);
    const double poleNorm = std::sqrt(Dot(pole, pole));
    // Nearly opposite directions pass the arc test but define no single great circle; their cross
    // product is close to zero.
    if (poleNorm < 1e-8)
        return result;
    t.pole = {pole.x / poleNorm, pole.y / poleNorm, pole.z / poleNorm};

    // Kept apart from `best`, because a row can pass with a NaN score that never beats the best
    // one. The state then stays at -1 instead of turning sporadic.
    bool associated = false;
    const BuiltinShower* best = nullptr;
    RowFit bestFit{1e30, 0.0, 0.0, 0.0};
    for (const BuiltinShower& row : showers) {
        RowFit fit{};
        if (!FitRow(row, t, sol, maxRadiantSepDeg, heightWeight, fit))
            continue;
        associated = true;
        if (fit.score < bestFit.score) {  // equal scores keep the earlier row
            best = &row;
            bestFit = fit;
        }
    }

    if (!associated) {
        result.state = 0;
        result.code = "SPO";
        return result;
    }
    if (best) {
        result.state = 1;
        result.iau_no = best->iau_no;
        result.code = best->code;
        result.score = bestFit.score;
        result.radiant_sep_deg = bestFit.sep;
        result.radiant_ra = bestFit.ra;
        result.radiant_dec = bestFit.dec;
    }
    return result;
}

ShowerAssociationResult AssociateMeteorShower(const Simd::Motion::DetectorRecords::Meteor& meteor,
                                              const StationCfg& station, double maxRadiantSepDeg, double heightWeight)
{
    return AssociateMeteorShower(meteor, station, maxRadiantSepDeg, heightWeight,
                                 std::span<const BuiltinShower>(kBuiltinShowers, kBuiltinShowersCount));
}

}  // namespace ov
