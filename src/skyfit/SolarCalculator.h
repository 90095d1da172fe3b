#pragma once

// Where the Sun is and when it crosses a given altitude, for the camera's day
// test and the observing-night decision. Everything here is in degrees,
// latitude north-positive and longitude east-positive; event times are hours
// of UTC counted from 0 h UT of the given date. Rise, set, dawn and dusk are
// NaN when the Sun does not reach the altitude that day.

#include <cstdint>

namespace ov::SolarCalculator {

// The standard altitude of sunrise and sunset: the Sun's upper limb on the
// horizon under mean refraction (34' + 16').
inline constexpr double kSunriseAltitude = -0.8333;
inline constexpr double kCivilAltitude = -6.0;
inline constexpr double kNauticalAltitude = -12.0;
inline constexpr double kAstronomicalAltitude = -18.0;

// A day and the elapsed part of it.
struct JulianDay {
    // Julian date of 0 h UT of the day (ends in .5).
    double jd = 0.0;
    // Elapsed fraction of the day, 0 <= fraction < 1.
    double fraction = 0.0;

    JulianDay() = default;
    JulianDay(double jdValue, double fractionValue) : jd(jdValue), fraction(fractionValue) {}
    explicit JulianDay(uint64_t unixSeconds);
    JulianDay(int year, int month, int day, int hour, int minute, int second);
};

// Building blocks.
double calcJulianDay(int year, int month, int day);
double fractionalDay(int hour, int minute, int second);
double radians(double deg);
double degrees(double rad);
double wrapTo360(double angle);
double wrapTo180(double angle);
double interpolateCoordinates(double n, double y1, double y2, double y3);
double calcJulianCent(JulianDay day);
double calcGeomMeanLongSun(double t);
double calcGeomMeanAnomalySun(double t);
double calcSunEqOfCenter(double t);
double calcSunRadVector(double t);
double calcMeanObliquityOfEcliptic(double t);
// Apparent right ascension in (-180, 180] and declination.
void calcSolarCoordinates(double t, double& ra, double& dec);
double calcGrMeanSiderealTime(JulianDay day);
// Azimuth from the south (westward positive) and elevation, no refraction.
void equatorial2horizontal(double hourAngle, double dec, double lat, double& az, double& el);
double calcRefraction(double elevation);
double equationOfTimeSmart(double t);
double calcDeltaT(double year);
// One step of the rise/set iteration: transit, rise and set as fractions of
// the day for the Sun's position at day.jd + day.fraction. The transit is the
// one within half a day of the longitude's local mean noon, so near the date
// line it may lie just before 0 h or just after 24 h UT of the day.
void calcRiseSetTimes(double m[3], JulianDay day, double lat, double lon, double altitude);

// Equation of time in minutes.
double calcEquationOfTime(JulianDay day);
double calcEquationOfTime(uint64_t unixSeconds);
double calcEquationOfTime(int year, int month, int day, int hour, int minute, int second);

// Right ascension in [0, 360), declination, radius vector (astronomical units).
void calcEquatorialCoordinates(JulianDay day, double& ra, double& dec, double& radius);
void calcEquatorialCoordinates(uint64_t unixSeconds, double& ra, double& dec, double& radius);
void calcEquatorialCoordinates(int year, int month, int day, int hour, int minute, int second, double& ra, double& dec,
                               double& radius);

// Azimuth (north through east, (0, 360]) and refraction-corrected elevation.
void calcHorizontalCoordinates(JulianDay day, double lat, double lon, double& az, double& el);
void calcHorizontalCoordinates(uint64_t unixSeconds, double lat, double lon, double& az, double& el);
void calcHorizontalCoordinates(int year, int month, int day, int hour, int minute, int second, double lat, double lon,
                               double& az, double& el);

// Transit, rise and set (hours UT) of the Sun's centre crossing `altitude`.
// Only the day is used; a negative iteration count gives the mean transit
// and NaN rise and set.
void calcSunriseSunset(JulianDay day, double lat, double lon, double& transit, double& rise, double& set,
                       double altitude = kSunriseAltitude, int iterations = 1);
void calcSunriseSunset(uint64_t unixSeconds, double lat, double lon, double& transit, double& rise, double& set,
                       double altitude = kSunriseAltitude, int iterations = 1);
void calcSunriseSunset(int year, int month, int day, double lat, double lon, double& transit, double& rise, double& set,
                       double altitude = kSunriseAltitude, int iterations = 1);

// Twilight: the Sun at -6, -12 or -18 degrees.
void calcCivilDawnDusk(uint64_t unixSeconds, double lat, double lon, double& transit, double& dawn, double& dusk);
void calcCivilDawnDusk(int year, int month, int day, double lat, double lon, double& transit, double& dawn,
                       double& dusk);
void calcNauticalDawnDusk(uint64_t unixSeconds, double lat, double lon, double& transit, double& dawn, double& dusk);
void calcNauticalDawnDusk(int year, int month, int day, double lat, double lon, double& transit, double& dawn,
                          double& dusk);
void calcAstronomicalDawnDusk(uint64_t unixSeconds, double lat, double lon, double& transit, double& dawn,
                              double& dusk);
void calcAstronomicalDawnDusk(int year, int month, int day, double lat, double lon, double& transit, double& dawn,
                              double& dusk);

}  // namespace ov::SolarCalculator
