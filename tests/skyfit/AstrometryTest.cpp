/*
 * Checks the sky-fit time, precession, nutation, refraction and horizontal-coordinate functions
 * against worked textbook examples, the ERFA library and their own inverses. Angles are in radians
 * unless a division by kDegToRad or kArcsec shows otherwise. Most conversions write their results
 * through reference arguments, so each test sets up locals, lets the call overwrite them and then
 * compares. Differences of right ascension or azimuth usually go through std::remainder, which
 * makes values on either side of the wrap count as close. The tests share constants and small
 * helpers but no state, so they can run in any order.
 */
#include <erfa.h>
#include <gtest/gtest.h>

#include <cmath>

#include "skyfit/SkyFitAstrometry.h"

namespace ov {
namespace {

constexpr double kArcsec = kArcsecToRad;

// Minutes and seconds are added with their own sign, so a negative angle has to be written as
// -Deg(77, 3, 56). Deg(-77, 3, 56) would be about -76.934 degrees instead of -77.066.
double Deg(double d, double m = 0.0, double s = 0.0)
{
    return (d + m / 60.0 + s / 3600.0) * kDegToRad;
}

double Hours(double h, double m = 0.0, double s = 0.0)
{
    return (h + m / 60.0 + s / 3600.0) * 15.0 * kDegToRad;
}

TEST(TimeConversions, UnixToJulianDate)
{
    // Exact comparison works because these day counts are representable in binary: 946728000 /
    // 86400 is 10957.5, and 2440587.5 + 10957.5 gives 2451545.0.
    EXPECT_EQ(UnixToJD(0.0), 2440587.5);
    EXPECT_EQ(UnixToJD(946728000.0), 2451545.0);  // 2000-01-01 12:00 UTC
    EXPECT_EQ(UnixToJD(-86400.0), 2440586.5);
}

TEST(TimeConversions, SiderealTimeOfTextbookDates)
{
    // Meeus, Astronomical Algorithms, examples 12.a and 12.b (1987 April 10).
    EXPECT_NEAR(GMST(2446895.5), Hours(13, 10, 46.3668), 0.001 * 15 * kArcsec);
    // Julian days begin at noon, so the fraction .30625 means 19:21 UT. The tolerance is a
    // thousandth of a second of time, that is 0.015 arcseconds.
    EXPECT_NEAR(GMST(2446896.30625), Hours(8, 34, 57.0896), 0.001 * 15 * kArcsec);
    // Local time adds the east longitude and wraps.
    EXPECT_NEAR(LMST(2446895.5, -Deg(77, 3, 56)), Hours(13, 10, 46.3668) - Deg(77, 3, 56), 1e-7);
    // 197.69 + 170 is 367.69 degrees, so the expected value has one turn taken off and is about
    // 7.69 degrees. The difference is compared directly, which makes a result that was not wrapped
    // fail.
    EXPECT_NEAR(LMST(2446895.5, Deg(170)), Hours(13, 10, 46.3668) + Deg(170) - kTwoPi, 1e-7);
}

TEST(TimeConversions, SiderealTimeAgreesWithErfa)
{
    // The step is not a whole number of days, so the time of day changes from sample to sample
    // along with the date.
    for (double jd = 2440000.5; jd < 2470000.0; jd += 1234.567) {
        // ERFA takes a Julian date as the sum of two parts; the whole date goes in the first one
        // and the second stays zero.
        const double reference = eraGmst82(jd, 0.0);
        EXPECT_NEAR(std::remainder(GMST(jd) - reference, kTwoPi), 0.0, 0.001 * 15 * kArcsec) << jd;
    }
}

// One instant with the longitude the Sun should have then; the event text only labels a failure.
struct SolarLongitudeCase {
    const char* event;
    double unixSeconds;
    double longitudeDeg;
};

TEST(SolarLongitude, EquinoxesAndSolsticesOf2024)
{
    // Instants of the 2024 equinoxes and solstices (UTC, to the minute).
    const SolarLongitudeCase cases[] = {
        {"March equinox 03-20 03:06", 1710903960.0, 0.0},
        {"June solstice 06-20 20:51", 1718916660.0, 90.0},
        {"September equinox 09-22 12:44", 1727009040.0, 180.0},
        {"December solstice 12-21 09:21", 1734772860.0, 270.0},
    };
    for (const auto& c : cases) {
        const double lon = SolarLongitudeDeg(UnixToJD(c.unixSeconds));
        // At the March equinox a result of 359.999 is as good as 0.001, which the remainder allows
        // for. The Sun moves about one degree a day, so 0.01 degrees is roughly a quarter of an
        // hour, far coarser than the rounding of the instants to a minute.
        EXPECT_NEAR(std::remainder(lon - c.longitudeDeg, 360.0), 0.0, 0.01) << c.event;
        // The range is checked separately, because the remainder above would also accept -0.001 or
        // 360.001.
        EXPECT_GE(lon, 0.0);
        EXPECT_LT(lon, 360.0);
    }
}

TEST(Precession, TextbookExample)
{
    // Meeus example 21.b: theta Persei (proper motion applied) to 2028 Nov 13.19.
    double ra = 41.054063 * kDegToRad, dec = 49.227750 * kDegToRad;
    // The position is converted in place from the first epoch to the second. The tolerance of 2e-6
    // degrees below is about 0.007 arcseconds.
    PrecessRaDec(kJ2000, 2462088.69, ra, dec);
    EXPECT_NEAR(ra / kDegToRad, 41.547214, 2e-6);
    EXPECT_NEAR(dec / kDegToRad, 49.348483, 2e-6);
}

TEST(Precession, AgreesWithErfaAndReturns)
{
    // The dates lie on both sides of J2000, so the conversion is tried backwards as well as
    // forwards in time.
    const double dates[] = {2433282.5, 2455000.5, 2460676.5, 2469807.5};
    // These positions include a right ascension just short of a full turn and a declination of
    // 1.45 rad, about 83 degrees, near the pole.
    const double positions[][2] = {{0.1, 0.2}, {3.0, -1.2}, {6.2, 1.45}, {4.5, -0.01}};
    for (double jd : dates) {
        double rp[3][3];
        // The reference comes from the IAU 1976 matrix, which rotates J2000 vectors to the date:
        // the position becomes a unit vector, is rotated, and is turned back into angles.
        eraPmat76(jd, 0.0, rp);
        for (const auto& pos : positions) {
            double p[3], q[3];
            eraS2c(pos[0], pos[1], p);
            eraRxp(rp, p, q);
            double refRa = 0, refDec = 0;
            eraC2s(q, &refRa, &refDec);
            double ra = pos[0], dec = pos[1];
            PrecessRaDec(kJ2000, jd, ra, dec);
            // Near the pole a tiny shift on the sky is a large change in right ascension. The
            // cosine of the declination, about 0.12 at 1.45 rad, scales the difference back to a
            // distance on the sky.
            EXPECT_NEAR(std::remainder(ra - refRa, kTwoPi) * std::cos(dec), 0.0, 1e-9) << jd;
            EXPECT_NEAR(dec, refDec, 1e-9) << jd;
            // Here ra and dec still hold the precessed position, so swapping the epochs must lead
            // back to pos.
            PrecessRaDec(jd, kJ2000, ra, dec);
            EXPECT_NEAR(std::remainder(ra - pos[0], kTwoPi) * std::cos(dec), 0.0, 1e-8) << jd;
            EXPECT_NEAR(dec, pos[1], 1e-8) << jd;
        }
    }
}

TEST(Precession, EqualEpochsChangeNothing)
{
    // -1.0 lies outside the range from 0 to two pi on purpose: a function that normalised its
    // output even for equal epochs would return about 5.283.
    double ra = -1.0, dec = 0.3;
    PrecessRaDec(2460000.5, 2460000.5, ra, dec);
    EXPECT_EQ(ra, -1.0);  // not even wrapped
    EXPECT_EQ(dec, 0.3);
}

TEST(Nutation, TextbookExampleAndErfaWithinTheShortSeriesAccuracy)
{
    // Meeus example 22.a, 1987 April 10 0h: dpsi -3.788", deps +9.443".
    double dpsi = 0, deps = 0;
    Nutation(2446895.5, dpsi, deps);
    EXPECT_NEAR(dpsi / kArcsec, -3.788, 0.5);
    EXPECT_NEAR(deps / kArcsec, 9.443, 0.1);
    for (double jd = 2445000.5; jd < 2470000.0; jd += 977.3) {
        double refPsi = 0, refEps = 0;
        // The reference is the full IAU 1980 series. The limits of 0.5 arcseconds in longitude and
        // 0.1 in obliquity are the accuracy demanded of the short one.
        eraNut80(jd, 0.0, &refPsi, &refEps);
        Nutation(jd, dpsi, deps);
        EXPECT_NEAR(dpsi / kArcsec, refPsi / kArcsec, 0.5) << jd;
        EXPECT_NEAR(deps / kArcsec, refEps / kArcsec, 0.1) << jd;
    }
}

// A true altitude in degrees, negative below the horizon, and the refraction expected there in
// arcminutes.
struct RefractionCase {
    double trueAltDeg;
    double arcmin;
};

TEST(Refraction, SpotValues)
{
    // The values at -0.5 and -3 degrees are equal, so refraction must not go on growing further
    // below the horizon. At 90 degrees the tolerance of 0.005 arcminutes also admits the exact
    // zero that another test here requires.
    const RefractionCase cases[] = {
        {0.0, 28.98}, {-0.5, 33.69}, {-3.0, 33.69}, {10.0, 5.41}, {45.0, 1.013}, {90.0, -0.0019},
    };
    for (const auto& c : cases) {
        const double r = RefractionTrueToApparent(c.trueAltDeg * kDegToRad) / kDegToRad * 60.0;
        EXPECT_NEAR(r, c.arcmin, 0.005) << c.trueAltDeg;
    }
}

TEST(HorizontalCoordinates, AgreeWithErfa)
{
    const double lat = Deg(23), lst = 1.3;
    for (double ra = 0.05; ra < kTwoPi; ra += 0.37) {
        for (double dec = -1.4; dec < 1.5; dec += 0.31) {
            double alt = 0, az = 0, refAz = 0, refEl = 0;
            RaDecToAltAz(ra, dec, lat, lst, alt, az);
            // ERFA wants the hour angle, local sidereal time minus right ascension, and returns
            // azimuth before elevation, the reverse of the order used by RaDecToAltAz.
            eraHd2ae(lst - ra, dec, lat, &refAz, &refEl);
            EXPECT_NEAR(alt, refEl, 1e-12);
            EXPECT_NEAR(std::remainder(az - refAz, kTwoPi), 0.0, 1e-9);
            // No remainder is used here, so this also fixes the range of RaToHA: eraAnp brings the
            // angle into 0 to two pi, and lst - ra is negative for much of the loop.
            EXPECT_NEAR(RaToHA(ra, lst), eraAnp(lst - ra), 1e-12);
        }
    }
}

TEST(HorizontalCoordinates, RoundTripAwayFromThePoles)
{
    for (double lat : {Deg(-60), Deg(0), Deg(23), Deg(51.5)}) {
        for (double ra = 0.01; ra < kTwoPi; ra += 0.29) {
            // Declinations stay within 1.3 rad of the equator, because right ascension becomes
            // ill-conditioned at the celestial poles just as azimuth does at the zenith.
            for (double dec = -1.3; dec < 1.35; dec += 0.23) {
                double alt = 0, az = 0, ra2 = 0, dec2 = 0;
                RaDecToAltAz(ra, dec, lat, 2.0, alt, az);
                if (std::fabs(alt) > Deg(88))
                    continue;  // the azimuth is ill-conditioned at the zenith
                AltAzToRaDec(alt, az, lat, 2.0, ra2, dec2);
                EXPECT_NEAR(std::remainder(ra2 - ra, kTwoPi), 0.0, 1e-9) << lat << " " << ra << " " << dec;
                EXPECT_NEAR(dec2, dec, 1e-9);
            }
        }
    }
}

// Unit vector of a direction given by two angles (longitude-like, latitude-like).
void UnitVector(double lon, double lat, double v[3])
{
    // With lat close to a right angle the first two components nearly vanish, so directions near
    // the zenith compare as close even when their azimuths differ.
    v[0] = std::cos(lat) * std::cos(lon);
    v[1] = std::cos(lat) * std::sin(lon);
    v[2] = std::sin(lat);
}

TEST(HorizontalCoordinates, ExactAtTheZenithAndOnTheMeridian)
{
    const double lst = 1.0;
    for (double lat : {Deg(-33), Deg(0), Deg(23), Deg(51.5)}) {
        // The zenith is the meridian at the latitude's declination, whatever the azimuth.
        for (double az : {0.0, 1.0, kPi, 4.0}) {
            double ra = 0, dec = 0;
            AltAzToRaDec(kPi / 2, az, lat, lst, ra, dec);
            EXPECT_NEAR(std::remainder(ra - lst, kTwoPi), 0.0, 1e-15) << lat << " " << az;
            EXPECT_NEAR(dec, lat, 1e-15);
        }
        // On the meridian and next to the zenith, the way back lands on the
        // same direction to 1e-13 rad.
        for (double alt : {Deg(30), Deg(89.9999), Deg(90) - 1e-9}) {
            for (double az : {0.0, kPi, 0.3}) {
                double ra = 0, dec = 0, alt2 = 0, az2 = 0;
                AltAzToRaDec(alt, az, lat, lst, ra, dec);
                RaDecToAltAz(ra, dec, lat, lst, alt2, az2);
                double a[3], b[3];
                UnitVector(az, alt, a);
                UnitVector(az2, alt2, b);
                // Length of the difference of the two unit vectors, which for small gaps equals
                // the angle in radians. At 1e-9 rad from the zenith an azimuth error of 1e-5 adds
                // only 1e-14 here, where comparing azimuths directly would fail.
                const double gap = std::hypot(a[0] - b[0], std::hypot(a[1] - b[1], a[2] - b[2]));
                EXPECT_LT(gap, 1e-13) << lat << " " << alt << " " << az;
            }
        }
    }
}

TEST(Refraction, NeverNegativeAndTheZenithReachable)
{
    // Deg(0, 1) is one arcminute, so the quotient is the refraction in arcminutes.
    EXPECT_NEAR(RefractionTrueToApparent(Deg(45)) / Deg(0, 1), 1.0127, 1e-4);  // about an arcminute
    EXPECT_GT(RefractionTrueToApparent(Deg(89.8)), 0.0);
    // The comparison is exact: close to the zenith the result has to be zero itself, not a tiny
    // value of either sign.
    EXPECT_EQ(RefractionTrueToApparent(Deg(89.95)), 0.0);
    EXPECT_EQ(RefractionTrueToApparent(Deg(90)), 0.0);
    // The seen zenith comes back from the true one and the other way round.
    const double jd = 2460000.5, lat = Deg(23), lon = Deg(110);
    double ra = 0, dec = 0;
    // With refraction switched off, altitude pi / 2 yields the true position of the zenith. It
    // stays in ra and dec as the reference while the copies are changed in place.
    ApparentAltAzToTrueRaDec(jd, lat, lon, false, kPi / 2, 0.0, ra, dec);
    double seenRa = ra, seenDec = dec;
    ApplyRefractionRaDec(jd, lat, lon, seenRa, seenDec);
    RemoveRefractionRaDec(jd, lat, lon, seenRa, seenDec);
    EXPECT_LT(AngularSep(ra, dec, seenRa, seenDec), 1e-12);
}

TEST(HorizontalCoordinates, ZenithGivesNoNaN)
{
    // For these latitudes the altitude's sine rounds to 1.0000000000000002.
    for (double lat : {0.017, 0.025, 0.056, Deg(23), Deg(90)}) {
        double alt = 0, az = 0;
        // Right ascension equals sidereal time and declination equals latitude, so the target
        // stands exactly at the zenith. The arcsine of a value just above 1 would be NaN.
        RaDecToAltAz(1.0, lat, lat, 1.0, alt, az);
        EXPECT_FALSE(std::isnan(alt)) << lat;
        EXPECT_FALSE(std::isnan(az)) << lat;
        // The sine is flat at its top: an error of 1e-16 in it moves the altitude by about 1.5e-8
        // rad, so the limit cannot be as tight as the 1e-12 used for the declination below.
        EXPECT_NEAR(alt, kPi / 2, 1e-7);
        double ra = 0, dec = 0;
        AltAzToRaDec(kPi / 2, 0.0, lat, 1.0, ra, dec);
        EXPECT_FALSE(std::isnan(ra));
        EXPECT_NEAR(dec, lat, 1e-12);
        double appAlt = 0;
        TrueRaDecToApparentAltAz(2460000.5, lat, 0.0, true, 0.0, lat, appAlt, az);
        EXPECT_FALSE(std::isnan(appAlt));
        EXPECT_FALSE(std::isnan(az));
    }
    // Bad input still shows as NaN.
    double alt = 0, az = 0;
    // Guards the way rounding is limited: std::min(1.0, x) returns 1.0 for a NaN x, which would
    // turn bad input into a plausible altitude.
    RaDecToAltAz(NAN, 0.2, 0.3, 1.0, alt, az);
    EXPECT_TRUE(std::isnan(alt));
}

TEST(AngularSeparation, KnownPairs)
{
    // Meeus example 17.a: Arcturus and Spica, 32.7930 degrees.
    EXPECT_NEAR(AngularSep(Deg(213.9154), Deg(19.1825), Deg(201.2983), Deg(-11.1614)) / kDegToRad, 32.7930, 1e-4);
    // Identical directions must give exactly zero. An arccosine of a rounded dot product could
    // give about 1e-8 or NaN instead.
    EXPECT_EQ(AngularSep(1.0, 0.5, 1.0, 0.5), 0.0);
    EXPECT_NEAR(AngularSep(0.0, kPi / 2, 3.0, -kPi / 2), kPi, 1e-15);
}

TEST(ApparentPositions, TrueToApparentAndBackAtSeveralSites)
{
    const double jd = UnixToJD(1718916660.0);
    for (double lat : {Deg(23), Deg(-33.9), Deg(51.5)}) {
        for (bool refraction : {false, true}) {
            for (double ra = 0.2; ra < kTwoPi; ra += 0.9) {
                for (double dec = -1.0; dec < 1.2; dec += 0.4) {
                    double alt = 0, az = 0, ra2 = 0, dec2 = 0;
                    TrueRaDecToApparentAltAz(jd, lat, Deg(110), refraction, ra, dec, alt, az);
                    // Only apparent altitudes from 5 to 85 degrees are compared, which leaves out
                    // targets below or near the horizon and those close to the zenith.
                    if (alt < Deg(5) || alt > Deg(85))
                        continue;
                    ApparentAltAzToTrueRaDec(jd, lat, Deg(110), refraction, alt, az, ra2, dec2);
                    // The first-order nutation is applied and removed with
                    // slightly different angles: a few milliarcseconds.
                    EXPECT_NEAR(std::remainder(ra2 - ra, kTwoPi) * std::cos(dec), 0.0, 0.01 * kArcsec);
                    EXPECT_NEAR(dec2, dec, 0.01 * kArcsec);
                }
            }
        }
    }
}

TEST(ApparentPositions, RefractionApplyAndRemoveAreInverse)
{
    const double jd = UnixToJD(1700000000.0), lat = Deg(23), lon = Deg(110);
    int checked = 0;
    for (double ra = 0.1; ra < kTwoPi; ra += 0.21) {
        for (double dec = -0.8; dec < 1.4; dec += 0.2) {
            double alt = 0, az = 0;
            // Refraction is off here, so alt is the airless altitude, the one
            // RefractionTrueToApparent expects below.
            TrueRaDecToApparentAltAz(jd, lat, lon, false, ra, dec, alt, az);
            if (alt < Deg(10))
                continue;
            double r = ra, d = dec;
            ApplyRefractionRaDec(jd, lat, lon, r, d);
            // Refraction moves a star only along its vertical circle, so the distance between the
            // old and new positions must equal the refraction at that altitude.
            const double lift = AngularSep(ra, dec, r, d);
            EXPECT_NEAR(lift, RefractionTrueToApparent(alt), 0.05 * kArcsec);
            RemoveRefractionRaDec(jd, lat, lon, r, d);
            EXPECT_NEAR(std::remainder(r - ra, kTwoPi) * std::cos(dec), 0.0, 1e-8);
            EXPECT_NEAR(d, dec, 1e-8);
            ++checked;
        }
    }
    // Makes sure the altitude filter did not skip nearly the whole grid of more than 300 points
    // and leave the test passing without comparisons.
    EXPECT_GT(checked, 50);
}

TEST(Wrapping, Ranges)
{
    EXPECT_EQ(WrapTo(-1.0, 360.0), 359.0);
    // A full turn gives 0 and not 360: the range includes its lower end and leaves out the upper
    // one.
    EXPECT_EQ(WrapTo(720.0, 360.0), 0.0);
    // WrapPi does the opposite and keeps the upper end, so -pi becomes pi. In the third case 3 pi
    // + 0.5 loses two turns, 4 pi, and ends at -pi + 0.5.
    EXPECT_EQ(WrapPi(-kPi), kPi);
    EXPECT_EQ(WrapPi(kPi), kPi);
    EXPECT_DOUBLE_EQ(WrapPi(3 * kPi + 0.5), -kPi + 0.5);
    EXPECT_TRUE(std::isnan(WrapPi(INFINITY)));
}

}  // namespace
}  // namespace ov
