/*
 * Computes the Sun's position from short series and derives rise, transit, set and twilight times
 * from it. An instant is held as a JulianDay and turned into centuries for the mean longitude and
 * anomaly, which give the ecliptic longitude and then right ascension and declination; sidereal
 * time and longitude add the hour angle. calcRiseSetTimes solves one step for an altitude,
 * calcSunriseSunset repeats it, and the twilight functions call that solver with lower altitudes.
 * Overloads taking Unix seconds or calendar fields only build a JulianDay or date and forward.
 * Nothing is kept between calls, so their order is free.
 */
#include "skyfit/SolarCalculator.h"

#include <cmath>
#include <limits>

#include "skyfit/SkyFitAstrometry.h"

namespace ov::SolarCalculator {
namespace {

double SinD(double deg)
{
    return std::sin(radians(deg));
}

double CosD(double deg)
{
    return std::cos(radians(deg));
}

// The Sun's apparent right ascension (unwrapped, degrees) and declination
// at the moment `day` names.
void SunPosition(JulianDay day, double& ra, double& dec)
{
    calcSolarCoordinates(calcJulianCent(day), ra, dec);
}

// Local mean noon of a longitude as a fraction of the UTC day, in [0, 1].
double LocalMeanNoon(double lon)
{
    // Longitude must lie within +-180 for the stated range: 90 E gives 0.25 (06:00 UTC), 180 E
    // gives 0 and 180 W gives 1.
    return 0.5 - lon / 360.0;
}

JulianDay DayOnly(JulianDay day)
{
    return JulianDay(day.jd, 0.0);
}

}  // namespace

// The integer division must come before the conversion to double, so that jd stays exactly on 0 h
// UT: 946728000 s gives 10957 whole days, hence jd 2451544.5 and fraction 0.5.
JulianDay::JulianDay(uint64_t unixSeconds)
    : jd(static_cast<double>(unixSeconds / 86400) + 2440587.5),
      fraction(static_cast<double>(unixSeconds % 86400) / 86400.0)
{
}

JulianDay::JulianDay(int year, int month, int day, int hour, int minute, int second)
    : jd(calcJulianDay(year, month, day)), fraction(fractionalDay(hour, minute, second))
{
}

double calcJulianDay(int year, int month, int day)
{
    // The integer divisions truncate on purpose, as they encode leap years and month lengths;
    // floating-point division would break the count. 1 January 2000 gives 734000 - 3500 + 30 + 1 +
    // 1721013.5 = 2451544.5. The short leap rule has no century exception, so it holds from March
    // 1900 to February 2100.
    return 367.0 * year - (7 * (year + (month + 9) / 12)) / 4 + (275 * month) / 9 + day + 1721013.5;
}

double fractionalDay(int hour, int minute, int second)
{
    return (hour + minute / 60.0 + second / 3600.0) / 24.0;
}

double radians(double deg)
{
    return deg * kPi / 180.0;
}

double degrees(double rad)
{
    return rad * 180.0 / kPi;
}

double wrapTo360(double angle)
{
    return WrapTo(angle, 360.0);
}

double wrapTo180(double angle)
{
    // The result lies in [-180, 180): 190 becomes -170, and 180 itself becomes -180.
    return wrapTo360(angle + 180.0) - 180.0;
}

double interpolateCoordinates(double n, double y1, double y2, double y3)
{
    // Unwrap across +-180 so that the three samples are continuous.
    if (std::fabs(y2 - y1) > 180.0) {
        // The sign tells which sample to shift, so inputs must be signed angles. y2 stays fixed:
        // 179, -179, -177 becomes -181, -179, -177, and n = 0.5 then gives -178.
        if (y1 < 0.0)
            y1 += 360.0;
        else if (y2 < 0.0)
            y1 -= 360.0;
    } else if (std::fabs(y3 - y2) > 180.0) {
        if (y3 < 0.0)
            y3 += 360.0;
        else if (y2 < 0.0)
            y3 -= 360.0;
    }
    const double a = y2 - y1;
    const double b = y3 - y2;
    // The parabola passes through all three samples: n = -1 returns y1, 0 returns y2 and 1 returns
    // y3. After unwrapping, the result may lie outside +-180.
    return y2 + n / 2.0 * (a + b + n * (b - a));
}

double calcJulianCent(JulianDay day)
{
    // The two large day numbers are subtracted first, so the small fraction is added without
    // losing digits.
    return (day.jd - kJ2000 + day.fraction) / 36525.0;
}

double calcGeomMeanLongSun(double t)
{
    return wrapTo360(280.46646 + 36000.76983 * t);
}

double calcGeomMeanAnomalySun(double t)
{
    return wrapTo360(357.52911 + 35999.05029 * t);
}

double calcSunEqOfCenter(double t)
{
    const double m = radians(calcGeomMeanAnomalySun(t));
    return 1.914602 * std::sin(m) + 0.019993 * std::sin(2.0 * m);
}

double calcSunRadVector(double t)
{
    const double m = radians(calcGeomMeanAnomalySun(t));
    return 1.00014 - 0.01671 * std::cos(m) - 0.00014 * std::cos(2.0 * m);
}

double calcMeanObliquityOfEcliptic(double t)
{
    return 23.4392911 - 0.0130042 * t;
}

void calcSolarCoordinates(double t, double& ra, double& dec)
{
    // Apparent longitude: aberration constant only, no nutation term.
    const double lambda = radians(calcGeomMeanLongSun(t) + calcSunEqOfCenter(t) - 0.00569);
    const double eps = radians(calcMeanObliquityOfEcliptic(t));
    // atan2 keeps the quadrant, which a plain arctangent of the ratio would lose.
    ra = degrees(std::atan2(std::cos(eps) * std::sin(lambda), std::cos(lambda)));
    dec = degrees(std::asin(ClampSine(std::sin(eps) * std::sin(lambda))));
}

double calcGrMeanSiderealTime(JulianDay day)
{
    // The first term is the angle at 0 h UT, so day.jd must not carry a time of day. The fraction
    // then adds the Earth's turn, slightly over 360 degrees per day because it is measured against
    // the stars.
    const double theta0 = wrapTo360(100.46061837 + 0.98564736629 * (day.jd - kJ2000));
    return wrapTo360(theta0 + 360.985647 * day.fraction);
}

void equatorial2horizontal(double hourAngle, double dec, double lat, double& az, double& el)
{
    // The hour angle needs no wrapping, since only its sine and cosine are used. At hour angle 0,
    // latitude 50 and declination 0 this gives azimuth 0 (south) and elevation 40.
    az = degrees(std::atan2(SinD(hourAngle), SinD(lat) * CosD(hourAngle) - CosD(lat) * std::tan(radians(dec))));
    el = degrees(std::asin(ClampSine(SinD(lat) * SinD(dec) + CosD(lat) * CosD(dec) * CosD(hourAngle))));
}

double calcRefraction(double elevation)
{
    // The formula below has a pole at -5.11 degrees, so low elevations use this one, which fades
    // to nothing towards -90. The two meet at about 0.57 degrees of refraction; one is in
    // arcseconds, the other in arcminutes, hence the different divisors.
    if (elevation < -0.575)
        return -20.774 / std::tan(radians(elevation)) / 3600.0;
    return 1.02 / std::tan(radians(elevation + 10.3 / (elevation + 5.11))) / 60.0;
}

double equationOfTimeSmart(double t)
{
    const double l0 = radians(calcGeomMeanLongSun(t));
    const double m = radians(calcGeomMeanAnomalySun(t));
    return 2.465 * std::sin(2.0 * l0) - 1.913 * std::sin(m) + 0.165 * std::sin(m) * std::cos(2.0 * l0) -
           0.053 * std::sin(4.0 * l0) - 0.02 * std::sin(2.0 * m);
}

double calcDeltaT(double year)
{
    // 1997 itself still takes the older polynomial; the two differ there by less than 0.1 s.
    if (year > 1997) {
        const double u = year - 2015;
        return 67.62 + 0.3645 * u + 0.0039755 * u * u;
    }
    const double c = (year - 2000) / 100.0;
    return 64.69 + 80.59 * c + 23.604 * c * c;
}

void calcRiseSetTimes(double m[3], JulianDay day, double lat, double lon, double altitude)
{
    double ra = 0.0, dec = 0.0;
    SunPosition(day, ra, dec);
    const double theta = calcGrMeanSiderealTime(day);
    // Not clamped on purpose: NaN says the Sun never reaches the altitude.
    const double h0 = degrees(std::acos((SinD(altitude) - SinD(lat) * SinD(dec)) / (CosD(lat) * CosD(dec))));
    // The transit within half a day of the date's local mean noon, not
    // wrapped into the UTC day: near the date line local noon lies close to
    // 0 h UTC, and a wrap there would hand one date the next date's (or the
    // day before's) transit, and with it its dusk.
    const double meanNoon = LocalMeanNoon(lon);
    // Subtracting the mean noon inside the wrap and adding it back outside picks the transit
    // nearest to it. One degree of remaining hour angle moves the transit by 1/360 day, or 4
    // minutes.
    m[0] = meanNoon + wrapTo180(360.0 * (day.fraction - meanNoon) + ra - lon - theta) / 360.0;
    // A NaN h0 spoils only rise and set; the transit stays valid, and callers can still use it.
    m[1] = m[0] - h0 / 360.0;
    m[2] = m[0] + h0 / 360.0;
}

double calcEquationOfTime(JulianDay day)
{
    // The series is in degrees, and the Earth turns one degree in 4 minutes.
    return 4.0 * equationOfTimeSmart(calcJulianCent(day));
}

double calcEquationOfTime(uint64_t unixSeconds)
{
    return calcEquationOfTime(JulianDay(unixSeconds));
}

double calcEquationOfTime(int year, int month, int day, int hour, int minute, int second)
{
    return calcEquationOfTime(JulianDay(year, month, day, hour, minute, second));
}

void calcEquatorialCoordinates(JulianDay day, double& ra, double& dec, double& radius)
{
    SunPosition(day, ra, dec);
    ra = wrapTo360(ra);
    radius = calcSunRadVector(calcJulianCent(day));
}

void calcEquatorialCoordinates(uint64_t unixSeconds, double& ra, double& dec, double& radius)
{
    calcEquatorialCoordinates(JulianDay(unixSeconds), ra, dec, radius);
}

void calcEquatorialCoordinates(int year, int month, int day, int hour, int minute, int second, double& ra, double& dec,
                               double& radius)
{
    calcEquatorialCoordinates(JulianDay(year, month, day, hour, minute, second), ra, dec, radius);
}

void calcHorizontalCoordinates(JulianDay day, double lat, double lon, double& az, double& el)
{
    double ra = 0.0, dec = 0.0;
    SunPosition(day, ra, dec);
    equatorial2horizontal(calcGrMeanSiderealTime(day) + lon - ra, dec, lat, az, el);
    // From south-based to north-based azimuth, and the elevation as seen.
    az += 180.0;
    // Refraction is taken from the geometric elevation. Code that compares with a twilight
    // altitude should call equatorial2horizontal directly, as the station day test does, because
    // this lift would shift the crossing.
    el += calcRefraction(el);
}

void calcHorizontalCoordinates(uint64_t unixSeconds, double lat, double lon, double& az, double& el)
{
    calcHorizontalCoordinates(JulianDay(unixSeconds), lat, lon, az, el);
}

void calcHorizontalCoordinates(int year, int month, int day, int hour, int minute, int second, double lat, double lon,
                               double& az, double& el)
{
    calcHorizontalCoordinates(JulianDay(year, month, day, hour, minute, second), lat, lon, az, el);
}

void calcSunriseSunset(JulianDay day, double lat, double lon, double& transit, double& rise, double& set,
                       double altitude, int iterations)
{
    const double meanNoon = LocalMeanNoon(lon);
    if (iterations < 0) {
        transit = meanNoon * 24.0;
        rise = set = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    double m[3] = {meanNoon, 0.0, 0.0};
    // This first step uses the Sun at local mean noon for all three events; with zero iterations
    // it is the final answer.
    calcRiseSetTimes(m, JulianDay(day.jd, m[0]), lat, lon, altitude);
    for (int pass = 1; pass <= iterations; ++pass) {
        // Each event is refined with the Sun's position at its own time.
        for (int j = 0; j < 3; ++j) {
            double step[3];
            calcRiseSetTimes(step, JulianDay(day.jd, m[j]), lat, lon, altitude);
            // A step yields all three events, but only the one whose time was fed in is kept. That
            // time may fall below 0 or above 1, which the formulas accept as a moment on a
            // neighbouring day.
            m[j] = step[j];
        }
    }
    transit = 24.0 * m[0];
    // Hours are not wrapped to 0..24: at 120 E mean noon is 4 h, so a rise six hours earlier is
    // -2, meaning 22:00 UTC on the previous date.
    rise = 24.0 * m[1];
    set = 24.0 * m[2];
}

void calcSunriseSunset(uint64_t unixSeconds, double lat, double lon, double& transit, double& rise, double& set,
                       double altitude, int iterations)
{
    calcSunriseSunset(DayOnly(JulianDay(unixSeconds)), lat, lon, transit, rise, set, altitude, iterations);
}

void calcSunriseSunset(int year, int month, int day, double lat, double lon, double& transit, double& rise, double& set,
                       double altitude, int iterations)
{
    calcSunriseSunset(JulianDay(calcJulianDay(year, month, day), 0.0), lat, lon, transit, rise, set, altitude,
                      iterations);
}

void calcCivilDawnDusk(uint64_t unixSeconds, double lat, double lon, double& transit, double& dawn, double& dusk)
{
    // One iteration means two evaluations per event: the step at mean noon, then one at the
    // event's own estimated time.
    calcSunriseSunset(unixSeconds, lat, lon, transit, dawn, dusk, kCivilAltitude, 1);
}

void calcCivilDawnDusk(int year, int month, int day, double lat, double lon, double& transit, double& dawn,
                       double& dusk)
{
    calcSunriseSunset(year, month, day, lat, lon, transit, dawn, dusk, kCivilAltitude, 1);
}

void calcNauticalDawnDusk(uint64_t unixSeconds, double lat, double lon, double& transit, double& dawn, double& dusk)
{
    calcSunriseSunset(unixSeconds, lat, lon, transit, dawn, dusk, kNauticalAltitude, 1);
}

void calcNauticalDawnDusk(int year, int month, int day, double lat, double lon, double& transit, double& dawn,
                          double& dusk)
{
    calcSunriseSunset(year, month, day, lat, lon, transit, dawn, dusk, kNauticalAltitude, 1);
}

void calcAstronomicalDawnDusk(uint64_t unixSeconds, double lat, double lon, double& transit, double& dawn, double& dusk)
{
    // This limit fails first as nights shorten: at latitude 50 in late June the midnight Sun sinks
    // to about -16.6 degrees, so dawn and dusk are NaN here while the nautical times still exist.
    calcSunriseSunset(unixSeconds, lat, lon, transit, dawn, dusk, kAstronomicalAltitude, 1);
}

void calcAstronomicalDawnDusk(int year, int month, int day, double lat, double lon, double& transit, double& dawn,
                              double& dusk)
{
    calcSunriseSunset(year, month, day, lat, lon, transit, dawn, dusk, kAstronomicalAltitude, 1);
}

}  // namespace ov::SolarCalculator
