#include <erfa.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "skyfit/SolarCalculator.h"

namespace ov::SolarCalculator {
namespace {

// Geometric altitude of the Sun's centre in degrees at a UT Julian date,
// from ERFA's Earth ephemeris with precession-nutation, aberration and
// apparent sidereal time: the almanac computation, independent of ours.
double ErfaSunAltitudeDeg(double jdUt, double latDeg, double lonDeg)
{
    const double tt = jdUt + 69.2 / 86400.0;
    double pvh[2][3], pvb[2][3];
    eraEpv00(tt, 0.0, pvh, pvb);
    const double lightDays = 0.0057755;  // aberration as the light time
    double p[3];
    for (int i = 0; i < 3; ++i)
        p[i] = -pvh[0][i] + pvh[1][i] * lightDays;
    double rnpb[3][3], q[3];
    eraPnm06a(tt, 0.0, rnpb);
    eraRxp(rnpb, p, q);
    double ra = 0, dec = 0;
    eraC2s(q, &ra, &dec);
    const double gast = eraGst06a(jdUt, 0.0, tt, 0.0);
    double az = 0, el = 0;
    eraHd2ae(gast + radians(lonDeg) - ra, dec, radians(latDeg), &az, &el);
    return degrees(el);
}

// The UT hour (from 0 h of `day0`) at which the ERFA altitude crosses
// `altitude`, searched by bisection within an hour of `guessHours`.
double ErfaCrossingHours(double day0, double latDeg, double lonDeg, double altitude, double guessHours)
{
    auto f = [&](double hours) { return ErfaSunAltitudeDeg(day0 + hours / 24.0, latDeg, lonDeg) - altitude; };
    double lo = guessHours - 1.0, hi = guessHours + 1.0;
    double flo = f(lo);
    if (flo * f(hi) > 0.0)
        return NAN;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        const double fm = f(mid);
        if (flo * fm <= 0.0) {
            hi = mid;
        } else {
            lo = mid;
            flo = fm;
        }
    }
    return 0.5 * (lo + hi);
}

struct Site {
    const char* name;
    double lat;
    double lon;
};

const Site kSites[] = {
    {"default station 23N 110E", 23.0, 110.0},
    {"Greenwich", 51.4769, -0.0005},
    {"Sydney", -33.8688, 151.2093},
    {"Quito", -0.18, -78.47},
};

struct Date {
    int y, m, d;
};

const Date kDates[] = {{2024, 3, 20}, {2024, 6, 21}, {2024, 9, 22}, {2024, 12, 21}, {2025, 2, 11}};

using EventFunction = std::function<void(int, int, int, double, double, double&, double&, double&)>;

// Rise and set (or dawn and dusk) against the ERFA almanac, within a minute;
// an event the function reports as NaN must have no crossing either.
void ExpectEventsMatchAlmanac(const EventFunction& events, double altitude)
{
    for (const auto& site : kSites) {
        for (const auto& date : kDates) {
            double transit = 0, rise = 0, set = 0;
            events(date.y, date.m, date.d, site.lat, site.lon, transit, rise, set);
            const double day0 = calcJulianDay(date.y, date.m, date.d);
            if (std::isnan(rise) || std::isnan(set)) {
                // The Sun stays on one side of the altitude all day.
                const double noon = ErfaSunAltitudeDeg(day0 + transit / 24.0, site.lat, site.lon);
                const double midnight = ErfaSunAltitudeDeg(day0 + transit / 24.0 + 0.5, site.lat, site.lon);
                EXPECT_TRUE((noon - altitude) * (midnight - altitude) > 0.0)
                    << site.name << " " << date.m << "/" << date.d;
                continue;
            }
            const double refRise = ErfaCrossingHours(day0, site.lat, site.lon, altitude, rise);
            const double refSet = ErfaCrossingHours(day0, site.lat, site.lon, altitude, set);
            EXPECT_NEAR(rise, refRise, 1.0 / 60.0)
                << site.name << " " << date.m << "/" << date.d << " alt " << altitude;
            EXPECT_NEAR(set, refSet, 1.0 / 60.0) << site.name << " " << date.m << "/" << date.d << " alt " << altitude;
        }
    }
}

TEST(SolarCalculator, JulianDayConstructors)
{
    JulianDay epoch(uint64_t{0});
    EXPECT_EQ(epoch.jd, 2440587.5);
    EXPECT_EQ(epoch.fraction, 0.0);
    JulianDay late(uint64_t{86399});
    EXPECT_EQ(late.jd, 2440587.5);
    EXPECT_EQ(late.fraction, 86399.0 / 86400.0);
    EXPECT_EQ(JulianDay(2000, 1, 1, 0, 0, 0).jd, 2451545.0 - 0.5);
    EXPECT_EQ(JulianDay(2000, 1, 1, 18, 0, 0).fraction, 0.75);
    EXPECT_EQ(calcJulianDay(2024, 3, 20), 2460389.5);
    EXPECT_EQ(JulianDay(uint64_t{1710903960}).jd, 2460389.5);
    EXPECT_EQ(fractionalDay(6, 30, 0), 6.5 / 24.0);
}

TEST(SolarCalculator, AngleHelpers)
{
    EXPECT_EQ(wrapTo360(-30.0), 330.0);
    EXPECT_EQ(wrapTo360(360.0), 0.0);
    EXPECT_EQ(wrapTo180(190.0), -170.0);
    EXPECT_EQ(wrapTo180(180.0), -180.0);
    EXPECT_DOUBLE_EQ(degrees(radians(123.0)), 123.0);
    // Interpolation across the +-180 seam stays continuous.
    EXPECT_DOUBLE_EQ(interpolateCoordinates(0.5, 178.0, -179.0, -176.0), -177.5);
    EXPECT_DOUBLE_EQ(interpolateCoordinates(0.0, 10.0, 20.0, 30.0), 20.0);
    EXPECT_DOUBLE_EQ(interpolateCoordinates(1.0, 10.0, 20.0, 30.0), 30.0);
    EXPECT_NEAR(calcDeltaT(2024.0), 67.62 + 0.3645 * 9 + 0.0039755 * 81, 1e-12);
    EXPECT_NEAR(calcDeltaT(1990.0), 64.69 - 8.059 + 0.23604, 1e-12);
}

TEST(SolarCalculator, RefractionSwitchesBelowMinus0575)
{
    EXPECT_NEAR(calcRefraction(-0.575), 0.574, 0.002);
    EXPECT_NEAR(calcRefraction(-0.5750001), 0.575, 0.002);
    EXPECT_NEAR(calcRefraction(0.0), 28.98 / 60.0, 0.001);
    EXPECT_LT(calcRefraction(-10.0), 0.04);
}

TEST(SolarCalculator, SunPositionAgreesWithErfa)
{
    for (uint64_t t = 1704067200; t < 1735689600; t += 86400 * 17 + 3600 * 5) {
        double ra = 0, dec = 0, radius = 0;
        calcEquatorialCoordinates(t, ra, dec, radius);
        const JulianDay day(t);
        const double tt = day.jd + day.fraction + 69.2 / 86400.0;
        double pvh[2][3], pvb[2][3], p[3], q[3], rnpb[3][3];
        eraEpv00(tt, 0.0, pvh, pvb);
        for (int i = 0; i < 3; ++i)
            p[i] = -pvh[0][i] + pvh[1][i] * 0.0057755;
        eraPnm06a(tt, 0.0, rnpb);
        eraRxp(rnpb, p, q);
        double refRa = 0, refDec = 0;
        eraC2s(q, &refRa, &refDec);
        EXPECT_NEAR(wrapTo180(ra - degrees(refRa)), 0.0, 0.01) << t;
        EXPECT_NEAR(dec, degrees(refDec), 0.01) << t;
        EXPECT_NEAR(radius, eraPm(pvh[0]), 1e-4) << t;
        EXPECT_GE(ra, 0.0);
        EXPECT_LT(ra, 360.0);
    }
}

TEST(SolarCalculator, HorizontalCoordinatesAgreeWithErfa)
{
    for (uint64_t t = 1718900000; t < 1718900000 + 86400; t += 3600) {
        double az = 0, el = 0;
        calcHorizontalCoordinates(t, 23.0, 110.0, az, el);
        const JulianDay day(t);
        const double refEl = ErfaSunAltitudeDeg(day.jd + day.fraction, 23.0, 110.0);
        if (refEl > -2.0) {
            EXPECT_NEAR(el, refEl + calcRefraction(refEl), 0.02) << t;
        }
        EXPECT_GT(az, 0.0);
        EXPECT_LE(az, 360.0);
    }
}

TEST(SolarCalculator, SunOverheadGivesNoNaN)
{
    // With the Sun on the meridian at the latitude of its declination the
    // elevation's sine often rounds just past 1.
    for (double lat = -23.5; lat <= 23.5; lat += 0.01) {
        double az = 0, el = 0;
        equatorial2horizontal(0.0, lat, lat, az, el);
        ASSERT_FALSE(std::isnan(el)) << lat;
        EXPECT_NEAR(el, 90.0, 1e-5) << lat;  // asin near 1 magnifies one rounding step
    }
    // The same through the full computation at the sub-solar point.
    for (uint64_t t = 1704067200; t < 1735689600; t += 86400 * 7 + 3600) {
        const JulianDay day(t);
        double ra = 0, dec = 0;
        calcSolarCoordinates(calcJulianCent(day), ra, dec);
        double az = 0, el = 0;
        calcHorizontalCoordinates(t, dec, wrapTo180(ra - calcGrMeanSiderealTime(day)), az, el);
        ASSERT_FALSE(std::isnan(el)) << t;
        EXPECT_NEAR(el, 90.0, 1e-3) << t;
        EXPECT_FALSE(std::isnan(az)) << t;
    }
}

TEST(SolarCalculator, EquationOfTimeExtremes)
{
    EXPECT_NEAR(calcEquationOfTime(2024, 2, 11, 12, 0, 0), -14.2, 0.15);
    EXPECT_NEAR(calcEquationOfTime(2024, 11, 3, 12, 0, 0), 16.4, 0.15);
}

TEST(SolarCalculator, SunriseAndSunsetMatchTheAlmanac)
{
    ExpectEventsMatchAlmanac([](int y, int m, int d, double lat, double lon, double& t, double& r,
                                double& s) { calcSunriseSunset(y, m, d, lat, lon, t, r, s); },
                             kSunriseAltitude);
}

TEST(SolarCalculator, TwilightsMatchTheAlmanac)
{
    ExpectEventsMatchAlmanac([](int y, int m, int d, double lat, double lon, double& t, double& r,
                                double& s) { calcCivilDawnDusk(y, m, d, lat, lon, t, r, s); },
                             kCivilAltitude);
    ExpectEventsMatchAlmanac([](int y, int m, int d, double lat, double lon, double& t, double& r,
                                double& s) { calcNauticalDawnDusk(y, m, d, lat, lon, t, r, s); },
                             kNauticalAltitude);
    ExpectEventsMatchAlmanac([](int y, int m, int d, double lat, double lon, double& t, double& r,
                                double& s) { calcAstronomicalDawnDusk(y, m, d, lat, lon, t, r, s); },
                             kAstronomicalAltitude);
}

TEST(SolarCalculator, DefaultStationCivilTwilight)
{
    double transit = 0, dawn = 0, dusk = 0;
    calcCivilDawnDusk(2024, 6, 21, 23.0, 110.0, transit, dawn, dusk);
    EXPECT_NEAR(dawn, -2.5, 0.1);
    EXPECT_NEAR(dusk, 11.9, 0.1);
    calcCivilDawnDusk(2024, 12, 21, 23.0, 110.0, transit, dawn, dusk);
    EXPECT_NEAR(dawn, -1.1, 0.1);
    EXPECT_NEAR(dusk, 10.4, 0.1);
    // The Unix-time form uses only the UTC date of the time.
    double t2 = 0, dawn2 = 0, dusk2 = 0;
    calcCivilDawnDusk(uint64_t{1734772860}, 23.0, 110.0, t2, dawn2, dusk2);  // 2024-12-21 09:21 UTC
    EXPECT_EQ(dawn2, dawn);
    EXPECT_EQ(dusk2, dusk);
    EXPECT_EQ(t2, transit);
}

// Near the date line local noon falls close to 0 h UTC. The twilight of a
// date must stay that date's: its transit near the site's mean noon of the
// date, so that consecutive dates' dusks lie one day apart (a transit wrapped
// into the UTC day gives one date the next date's dusk, and a day no dusk).
TEST(SolarCalculator, TwilightOfADateStaysOnThatDateNearTheDateLine)
{
    const Site sites[] = {
        {"Fiji", -18.0, 178.4},          {"178.0 E 38.7 S", -38.7, 178.0}, {"Chatham", -44.0, -176.5},
        {"equator 179.9 E", 0.0, 179.9}, {"equator 179.9 W", 0.0, -179.9},
    };
    for (const Site& site : sites) {
        for (int year : {2024, 2031}) {
            double previousDusk = NAN;
            int wrong = 0;
            for (double day0 = calcJulianDay(year, 1, 1); day0 < calcJulianDay(year + 1, 1, 1); day0 += 1.0) {
                double transit = 0, dawn = 0, dusk = 0;
                // The Unix-time form at the date's 12:00 UTC: only its date counts.
                const auto noonUtc = static_cast<uint64_t>((day0 - 2440587.5) * 86400.0 + 43200.0);
                calcAstronomicalDawnDusk(noonUtc, site.lat, site.lon, transit, dawn, dusk);
                const double meanNoon = 12.0 - site.lon / 15.0;
                const double duskHours = (day0 - 2440587.5) * 24.0 + dusk;  // from the Unix epoch
                const bool ok = std::fabs(transit - meanNoon) < 0.5 &&
                                (std::isnan(previousDusk) || std::fabs(duskHours - previousDusk - 24.0) < 0.1);
                if (!ok && ++wrong <= 3)
                    ADD_FAILURE() << site.name << " JD " << day0 << ": transit " << transit << " h, dusk " << dusk
                                  << " h, " << duskHours - previousDusk << " h after the day before's";
                previousDusk = duskHours;
            }
            EXPECT_EQ(wrong, 0) << site.name << " " << year;
        }
    }
}

TEST(SolarCalculator, PolarSummerHasNoTwilight)
{
    double transit = 0, dawn = 0, dusk = 0;
    calcCivilDawnDusk(2024, 6, 21, 80.0, 15.0, transit, dawn, dusk);
    EXPECT_TRUE(std::isfinite(transit));
    EXPECT_TRUE(std::isnan(dawn));
    EXPECT_TRUE(std::isnan(dusk));
    calcAstronomicalDawnDusk(2024, 6, 21, 60.0, 25.0, transit, dawn, dusk);
    EXPECT_TRUE(std::isnan(dawn));
    EXPECT_TRUE(std::isnan(dusk));
    // Refined passes keep a NaN.
    double rise = 0, set = 0;
    calcSunriseSunset(2024, 12, 21, 80.0, 15.0, transit, rise, set, kSunriseAltitude, 3);
    EXPECT_TRUE(std::isnan(rise));
    EXPECT_TRUE(std::isnan(set));
}

TEST(SolarCalculator, IterationCounts)
{
    double transit = 0, rise = 0, set = 0;
    calcSunriseSunset(2024, 6, 21, 23.0, 110.0, transit, rise, set, kSunriseAltitude, -1);
    EXPECT_DOUBLE_EQ(transit, 12.0 - 110.0 / 15.0);
    EXPECT_TRUE(std::isnan(rise));
    EXPECT_TRUE(std::isnan(set));

    // Zero iterations: the single pass from local mean noon.
    const double day0 = calcJulianDay(2024, 6, 21);
    double m[3];
    calcRiseSetTimes(m, JulianDay(day0, 0.5 - 110.0 / 360.0), 23.0, 110.0, kSunriseAltitude);
    calcSunriseSunset(2024, 6, 21, 23.0, 110.0, transit, rise, set, kSunriseAltitude, 0);
    EXPECT_EQ(transit, 24.0 * m[0]);
    EXPECT_EQ(rise, 24.0 * m[1]);
    EXPECT_EQ(set, 24.0 * m[2]);
    EXPECT_GE(transit, 0.0);
    EXPECT_LT(transit, 24.0);
}

}  // namespace
}  // namespace ov::SolarCalculator
