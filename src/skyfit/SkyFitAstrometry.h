#pragma once

// Time and coordinate conversions of the station's astrometry: Julian date,
// sidereal time, horizontal coordinates, precession, nutation and refraction.
// Angles are radians (SolarLongitudeDeg excepted). A Julian date serves as
// both universal and dynamical time. Pure functions: bad input (NaN,
// infinities) propagates into the outputs.

namespace ov {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 2.0 * kPi;
inline constexpr double kDegToRad = kPi / 180.0;
inline constexpr double kArcsecToRad = 4.84813681109536e-6;
inline constexpr double kJ2000 = 2451545.0;
inline constexpr double kUnixEpochJd = 2440587.5;

// `value` wrapped to [0, period) (remainder, plus period when negative).
double WrapTo(double value, double period);

// An angle brought into (-pi, pi] by whole turns.
double WrapPi(double angle);

// A sine or cosine clamped into [-1, 1] before an inverse sine: rounding can
// push it just past 1 at the zenith or a pole. NaN passes, so that bad input
// still shows as NaN.
inline double ClampSine(double v)
{
    return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
}

// Julian date of a Unix time in seconds.
double UnixToJD(double unixSeconds);

// Greenwich mean sidereal angle, [0, 2pi).
double GMST(double jd);

// Local mean sidereal angle for an east longitude, [0, 2pi).
double LMST(double jd, double lonRad);

// Apparent ecliptic longitude of the Sun in degrees, [0, 360).
double SolarLongitudeDeg(double jd);

// Hour angle, [0, 2pi).
double RaToHA(double ra, double lst);

// Equatorial to horizontal; azimuth from north through east.
void RaDecToAltAz(double ra, double dec, double lat, double lst, double& alt, double& az);

// Horizontal to equatorial; right ascension in [0, 2pi).
void AltAzToRaDec(double alt, double az, double lat, double lst, double& ra, double& dec);

// Great-circle separation, [0, pi]; exactly 0 when both positions are the
// same (so a search of radius 0 keeps the star at its centre, and a point
// track has no length).
double AngularSep(double ra1, double dec1, double ra2, double dec2);

// Rigorous precession (IAU 1976 angles) between two epochs.
void PrecessRaDec(double jdFrom, double jdTo, double& ra, double& dec);

// Nutation in longitude and obliquity (short series).
void Nutation(double jd, double& dpsi, double& deps);

// Refraction amount to add to a true altitude.
double RefractionTrueToApparent(double trueAlt);

// True J2000 position to apparent altitude and azimuth at a site.
void TrueRaDecToApparentAltAz(double jd, double lat, double lon, bool refraction, double ra, double dec, double& alt,
                              double& az);

// Apparent altitude and azimuth at a site to the true J2000 position.
void ApparentAltAzToTrueRaDec(double jd, double lat, double lon, bool refraction, double alt, double az, double& ra,
                              double& dec);

// The J2000 position at which a star is seen: the refraction lift as a shift
// in right ascension and declination.
void ApplyRefractionRaDec(double jd, double lat, double lon, double& ra, double& dec);

// Inverse of ApplyRefractionRaDec. Near right ascension 0 the result may lie
// a whole turn outside [0, 2pi).
void RemoveRefractionRaDec(double jd, double lat, double lon, double& ra, double& dec);

}  // namespace ov
