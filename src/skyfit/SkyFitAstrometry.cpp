#include "skyfit/SkyFitAstrometry.h"

#include <algorithm>
#include <cmath>

namespace ov {
namespace {

// Clamps into [-1, 1]; fmin makes a NaN argument (0/0 at the zenith) 1.
double Clamp1(double v)
{
    return std::fmax(std::fmin(v, 1.0), -1.0);
}

double Centuries(double jd)
{
    return (jd - kJ2000) / 36525.0;
}

// Nutation terms and the true obliquity of the date.
struct NutationTerms {
    double dpsi;
    double deps;
    double eps;
};

NutationTerms NutationOfDate(double jd)
{
    NutationTerms n{};
    Nutation(jd, n.dpsi, n.deps);
    n.eps = (23.439291 - 0.0130042 * Centuries(jd)) * kDegToRad + n.deps;
    return n;
}

}  // namespace

double WrapTo(double value, double period)
{
    double r = std::fmod(value, period);
    return r < 0.0 ? r + period : r;
}

double WrapPi(double angle)
{
    // Far-off values are reduced by fmod first: stepping by whole turns would
    // never end for a huge or infinite angle (infinity becomes NaN).
    if (!(std::fabs(angle) <= 3.0 * kPi))
        angle = std::fmod(angle, kTwoPi);
    while (angle <= -kPi)
        angle += kTwoPi;
    while (angle > kPi)
        angle -= kTwoPi;
    return angle;
}

double UnixToJD(double unixSeconds)
{
    return unixSeconds / 86400.0 + kUnixEpochJd;
}

double GMST(double jd)
{
    const double d = jd - kJ2000;
    const double t = d / 36525.0;
    const double theta = 280.46061837 + 360.98564736629 * d + 0.000387933 * t * t - t * t * t / 3.871e7;
    return WrapTo(theta, 360.0) * kDegToRad;
}

double LMST(double jd, double lonRad)
{
    return WrapTo(GMST(jd) + lonRad, kTwoPi);
}

double SolarLongitudeDeg(double jd)
{
    const double n = jd - kJ2000;
    const double l = WrapTo(280.46 + 0.9856474 * n, 360.0);
    const double g = WrapTo(357.528 + 0.9856003 * n, 360.0) * kDegToRad;
    return WrapTo(l + 1.915 * std::sin(g) + 0.02 * std::sin(2.0 * g), 360.0);
}

double RaToHA(double ra, double lst)
{
    return WrapTo(lst - ra, kTwoPi);
}

void RaDecToAltAz(double ra, double dec, double lat, double lst, double& alt, double& az)
{
    // Both angles from atan2 of the direction's east, north and up parts:
    // the arc sine and arc cosine forms lose their digits at the zenith.
    const double h = WrapTo(lst - ra, kTwoPi);
    const double sinDec = std::sin(dec), cosDec = std::cos(dec);
    const double sinLat = std::sin(lat), cosLat = std::cos(lat);
    const double east = -cosDec * std::sin(h);
    const double north = cosLat * sinDec - sinLat * cosDec * std::cos(h);
    const double up = sinLat * sinDec + cosLat * cosDec * std::cos(h);
    alt = std::atan2(up, std::hypot(east, north));
    az = WrapTo(std::atan2(east, north), kTwoPi);
}

void AltAzToRaDec(double alt, double az, double lat, double lst, double& ra, double& dec)
{
    // The hour angle and declination from atan2 of the direction's parts:
    // an arc cosine of their ratio loses half its digits on the meridian and
    // all of them at the zenith.
    const double sinAlt = std::sin(alt), cosAlt = std::cos(alt);
    const double sinLat = std::sin(lat), cosLat = std::cos(lat);
    const double hs = -std::sin(az) * cosAlt;                            // cos(dec) sin(h)
    const double hc = cosLat * sinAlt - sinLat * cosAlt * std::cos(az);  // cos(dec) cos(h)
    const double sinDec = sinLat * sinAlt + cosLat * cosAlt * std::cos(az);
    dec = std::atan2(sinDec, std::hypot(hs, hc));
    ra = WrapTo(lst - std::atan2(hs, hc), kTwoPi);
}

double AngularSep(double ra1, double dec1, double ra2, double dec2)
{
    // The inverse cosine can leave some 1e-8 between a position and itself.
    if (ra1 == ra2 && dec1 == dec2)
        return 0.0;
    return std::acos(Clamp1(std::cos(ra1 - ra2) * std::cos(dec1) * std::cos(dec2) + std::sin(dec1) * std::sin(dec2)));
}

void PrecessRaDec(double jdFrom, double jdTo, double& ra, double& dec)
{
    const double t = (jdTo - jdFrom) / 36525.0;
    if (std::fabs(t) < 1e-12)
        return;
    const double T = Centuries(jdFrom);
    const double t2 = t * t, t3 = t2 * t;
    const double base = 2306.2181 + 1.39656 * T - 0.000139 * T * T;
    const double zeta = (base * t + (0.30188 - 0.000344 * T) * t2 + 0.017998 * t3) * kArcsecToRad;
    const double z = (base * t + (1.09468 + 0.000066 * T) * t2 + 0.018203 * t3) * kArcsecToRad;
    const double theta =
        ((2004.3109 - 0.8533 * T - 0.000217 * T * T) * t - (0.42665 + 0.000217 * T) * t2 - 0.041833 * t3) *
        kArcsecToRad;
    const double a = ra + zeta;
    const double cd = std::cos(dec), sd = std::sin(dec);
    const double ct = std::cos(theta), st = std::sin(theta);
    const double newRa = std::atan2(cd * std::sin(a), ct * cd * std::cos(a) - st * sd) + z;
    dec = std::asin(Clamp1(st * cd * std::cos(a) + ct * sd));
    ra = WrapTo(newRa, kTwoPi);
}

void Nutation(double jd, double& dpsi, double& deps)
{
    const double t = Centuries(jd);
    const double omega = (125.04452 - 1934.136261 * t) * kDegToRad;
    const double l = (280.4665 + 36000.7698 * t) * kDegToRad;
    const double lp = (218.3165 + 481267.8813 * t) * kDegToRad;
    dpsi = (-17.2 * std::sin(omega) - 1.32 * std::sin(2.0 * l) - 0.23 * std::sin(2.0 * lp) +
            0.21 * std::sin(2.0 * omega)) *
           kArcsecToRad;
    deps =
        (9.2 * std::cos(omega) + 0.57 * std::cos(2.0 * l) + 0.1 * std::cos(2.0 * lp) - 0.09 * std::cos(2.0 * omega)) *
        kArcsecToRad;
}

double RefractionTrueToApparent(double trueAlt)
{
    const double h = std::max(trueAlt / kDegToRad, -0.5);
    const double arcmin = 1.02 / std::tan((h + 10.3 / (h + 5.11)) * kDegToRad);
    // Above about 89.89 degrees the formula turns negative (at most 0.11
    // arcsec): that would push every position away from the zenith and
    // leave the zenith itself unreachable. Refraction never lowers a star.
    return std::max(arcmin, 0.0) / 60.0 * kDegToRad;
}

void TrueRaDecToApparentAltAz(double jd, double lat, double lon, bool refraction, double ra, double dec, double& alt,
                              double& az)
{
    PrecessRaDec(kJ2000, jd, ra, dec);
    const NutationTerms n = NutationOfDate(jd);
    const double ra1 = ra + std::cos(n.eps) * n.dpsi;
    const double dec1 = dec + std::sin(ra1) * n.deps + std::cos(ra1) * std::sin(n.eps) * n.dpsi;
    RaDecToAltAz(ra1, dec1, lat, LMST(jd, lon), alt, az);
    if (refraction)
        alt += RefractionTrueToApparent(alt);
}

void ApparentAltAzToTrueRaDec(double jd, double lat, double lon, bool refraction, double alt, double az, double& ra,
                              double& dec)
{
    if (refraction) {
        const double apparent = alt;
        double h = apparent;
        for (int i = 0; i < 8; ++i)
            h = h + (apparent - (h + RefractionTrueToApparent(h)));
        alt = h;
    }
    AltAzToRaDec(alt, az, lat, LMST(jd, lon), ra, dec);
    const NutationTerms n = NutationOfDate(jd);
    dec -= std::cos(ra) * std::sin(n.eps) * n.dpsi + std::sin(ra) * n.deps;
    ra -= std::cos(n.eps) * n.dpsi;
    PrecessRaDec(jd, kJ2000, ra, dec);
}

void ApplyRefractionRaDec(double jd, double lat, double lon, double& ra, double& dec)
{
    double alt = 0.0, az = 0.0;
    TrueRaDecToApparentAltAz(jd, lat, lon, true, ra, dec, alt, az);
    ApparentAltAzToTrueRaDec(jd, lat, lon, false, alt, az, ra, dec);
}

void RemoveRefractionRaDec(double jd, double lat, double lon, double& ra, double& dec)
{
    const double seenRa = ra, seenDec = dec;
    double estRa = ra, estDec = dec;
    for (int i = 0; i < 5; ++i) {
        double r = estRa, d = estDec;
        ApplyRefractionRaDec(jd, lat, lon, r, d);
        estRa += seenRa - r;
        estDec += seenDec - d;
    }
    ra = estRa;
    dec = estDec;
}

}  // namespace ov
