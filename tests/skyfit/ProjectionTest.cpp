/*
 * Checks how a plate pointing is completed, projected and carried through time. Normalisation
 * settles the rotation, the scales, the reference time and the horizontal centre; PixelToSky and
 * SkyToPixel must then undo each other. The tests of the carried pointing build a plate at a
 * chosen altitude and azimuth, move it to a context's time and compare sky positions or altitude
 * and azimuth before and after. Where a test needs the horizontal centre of a fixed camera, it
 * normalises with the reference context first, because that call stores the time and the centre
 * the carrying relies on. The station and the night are shared constants.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"

namespace ov {
namespace {

struct RotationCase {
    double posAngle;
    double roll;
    double expected;
};

TEST(NormalizePointingModel, UnifiesAndWrapsTheRotation)
{
    // The position angle wins over the roll unless it is practically zero: 0.3 beats 0.5, but
    // 1e-13 counts as unset and -2.0 is taken. The result lies in (-pi, pi], so 4.0 becomes about
    // -2.283 and -pi becomes +pi.
    const RotationCase cases[] = {
        {0.0, 0.5, 0.5},  {0.3, 0.5, 0.3}, {4.0, 0.0, 4.0 - kTwoPi},
        {-kPi, 0.0, kPi}, {0.0, 0.0, 0.0}, {1e-13, -2.0, -2.0},
    };
    for (const auto& c : cases) {
        PlatePointingModel p;
        p.pos_angle_ref_rad = c.posAngle;
        p.roll_rad = c.roll;
        NormalizePointingModel(p, nullptr, 0, 0, nullptr);
        EXPECT_DOUBLE_EQ(p.roll_rad, c.expected) << c.posAngle << " " << c.roll;
        EXPECT_EQ(p.pos_angle_ref_rad, p.roll_rad);
    }
}

TEST(NormalizePointingModel, HugeOrInfiniteRotationDoesNotHang)
{
    PlatePointingModel p;
    // Near 1e300 neighbouring doubles are much further apart than a full turn, so subtracting 2 pi
    // changes nothing and a loop doing so would never end.
    p.roll_rad = 1e300;
    NormalizePointingModel(p, nullptr, 0, 0, nullptr);
    EXPECT_GT(p.roll_rad, -kPi);
    EXPECT_LE(p.roll_rad, kPi);
    // The infinite position angle takes precedence over the finite roll left by the first call. It
    // has no remainder by a full turn, so the outcome is NaN.
    p.pos_angle_ref_rad = INFINITY;
    NormalizePointingModel(p, nullptr, 0, 0, nullptr);
    EXPECT_TRUE(std::isnan(p.roll_rad));
}

// Inputs first, then expected values. The axis scales are in arcseconds per pixel and f is in
// pixels per degree, so f = 3600 / mean scale: 20 gives 180.
struct ScaleCase {
    double sx, sy, f;
    double ex, ey, ef;
};

TEST(NormalizePointingModel, CompletesTheScales)
{
    // One known axis fills the other, and f alone fills both. Zeros stay zero and negative values
    // pass through untouched. For 30 and 60 the mean is 45, so f becomes 80 and the given 999 is
    // overwritten.
    const ScaleCase cases[] = {
        {20, 0, 0, 20, 20, 180},  {0, 0, 180, 20, 20, 180},  {0, 0, 0, 0, 0, 0},
        {-1, -2, -3, -1, -2, -3}, {30, 60, 999, 30, 60, 80},  // recomputed from the mean
        {0, 45, 0, 45, 45, 80},
    };
    for (const auto& c : cases) {
        PlatePointingModel p;
        p.scale_x = c.sx;
        p.scale_y = c.sy;
        p.f_scale_px_per_deg = c.f;
        NormalizePointingModel(p, nullptr, 0, 0, nullptr);
        EXPECT_DOUBLE_EQ(p.scale_x, c.ex);
        EXPECT_DOUBLE_EQ(p.scale_y, c.ey);
        EXPECT_DOUBLE_EQ(p.f_scale_px_per_deg, c.ef);
    }
}

TEST(NormalizePointingModel, WithoutContextLeavesHorizontalTermsAlone)
{
    PlatePointingModel p;
    p.alt_center_rad = 0.7;
    p.az_center_rad = 1.1;
    p.rotation_from_horiz_rad = -0.2;
    p.hour_angle_ref_rad = -1.0;
    NormalizePointingModel(p, nullptr, 640, 360, nullptr);
    EXPECT_EQ(p.alt_center_rad, 0.7);
    EXPECT_EQ(p.az_center_rad, 1.1);
    EXPECT_EQ(p.rotation_from_horiz_rad, -0.2);
    EXPECT_EQ(p.ref_time_unix, 0.0);
    // With no reference time the stored hour angle is only wrapped into a full turn, from -1 to 2
    // pi - 1.
    EXPECT_DOUBLE_EQ(p.hour_angle_ref_rad, kTwoPi - 1.0);

    // A known reference time is enough to derive the angle, even without a context: this instant
    // is Julian date 2451545.0, and its sidereal time replaces the stored value.
    p.ref_time_unix = 946728000.0;  // 2000-01-01 12:00 UTC
    NormalizePointingModel(p, nullptr, 0, 0, nullptr);
    EXPECT_DOUBLE_EQ(p.hour_angle_ref_rad, GMST(kJ2000));
}

TEST(NormalizePointingModel, ContextFillsTimeAndHorizontalCentre)
{
    ProjectionContext ctx{23.0 * kDegToRad, 110.0 * kDegToRad, 2460000.25, true};
    PlatePointingModel p;
    p.ra0_rad = 1.0;
    p.dec0_rad = 0.4;
    p.scale_x = p.scale_y = 60.0;
    NormalizePointingModel(p, &ctx, 640, 360, nullptr);
    // Doubles near 2.46 million are about 4.7e-10 apart, so 1e-9 day allows roughly two steps of
    // rounding in the trip through Unix seconds. The sidereal time below is taken from the
    // round-tripped time for the same reason.
    EXPECT_NEAR(UnixToJD(p.ref_time_unix), ctx.jd, 1e-9);
    EXPECT_DOUBLE_EQ(p.hour_angle_ref_rad, GMST(UnixToJD(p.ref_time_unix)));
    double alt = 0, az = 0;
    // The same conversion on the same inputs, so the stored centre must agree to the last bit.
    TrueRaDecToApparentAltAz(ctx.jd, ctx.lat_rad, ctx.lon_rad, true, 1.0, 0.4, alt, az);
    EXPECT_EQ(p.alt_center_rad, alt);
    EXPECT_EQ(p.az_center_rad, az);
    EXPECT_GT(p.rotation_from_horiz_rad, -kPi);
    EXPECT_LE(p.rotation_from_horiz_rad, kPi);
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

const double kLat = 23.0 * kDegToRad;
const double kLon = 110.0 * kDegToRad;
const double kJd = 2460482.5 + 0.6;  // 2024-06-21, night at the default station

// A pointing whose centre sits at the given apparent altitude and azimuth.
PlatePointingModel PointingAt(double altDeg, double azDeg, double roll, double scale)
{
    PlatePointingModel p;
    // Refraction is off, so the altitude given is the geometric one and the stored centre is a
    // true position. The reference time is left unset; tests that need it normalise with a context
    // or set it themselves.
    ApparentAltAzToTrueRaDec(kJd, kLat, kLon, false, altDeg * kDegToRad, azDeg * kDegToRad, p.ra0_rad, p.dec0_rad);
    p.roll_rad = roll;
    p.scale_x = scale;
    // The axes differ by 1 percent, so a mix-up of the two scales shows in the results.
    p.scale_y = scale * 1.01;
    return p;
}

TEST(PlateProjection, RoundTripOverTheFrame)
{
    PlatePointingModel acrossRa0;
    // At 150 arcseconds per pixel the frame reaches 40 degrees to either side, so it straddles
    // right ascension 0 and part of it wraps to just under 2 pi.
    acrossRa0.ra0_rad = 0.002;
    acrossRa0.dec0_rad = 0.3;
    acrossRa0.roll_rad = 2.5;
    acrossRa0.scale_x = acrossRa0.scale_y = 150.0;
    PlatePointingModel overThePole = acrossRa0;
    overThePole.ra0_rad = 4.0;
    // 1.45 rad is 6.9 degrees short of the pole, which at 170 arcseconds per pixel is about 147 px
    // from the centre.
    overThePole.dec0_rad = 1.45;  // the celestial pole lies in the frame
    overThePole.scale_x = overThePole.scale_y = 170.0;
    const PlatePointingModel pointings[] = {
        PointingAt(90.0, 0.0, 0.4, 170.0),
        PointingAt(45.0, 120.0, -1.0, 60.0),
        PointingAt(10.0, 250.0, 3.1, 100.0),
        acrossRa0,
        overThePole,
    };
    const double cx = 960, cy = 540;
    for (const auto& p : pointings) {
        bool crossedRa0 = false;
        // The grid includes both image edges and, at (960, 540), the centre itself, where the
        // offset is zero and has no direction.
        for (double y = 0; y <= 1080; y += 30) {
            for (double x = 0; x <= 1920; x += 40) {
                double ra = 0, dec = 0, x2 = -1, y2 = -1;
                PixelToSky(p, x, y, cx, cy, ra, dec);
                ASSERT_GE(ra, 0.0);
                ASSERT_LT(ra, kTwoPi);
                // 6.0 rad is about 344 degrees, which a frame centred at 0.002 reaches only by
                // wrapping below zero.
                crossedRa0 = crossedRa0 || ra > 6.0;
                ASSERT_TRUE(SkyToPixel(p, ra, dec, cx, cy, x2, y2));
                EXPECT_NEAR(x2, x, 1e-9) << p.ra0_rad << " " << x << "," << y;
                EXPECT_NEAR(y2, y, 1e-9) << p.ra0_rad << " " << x << "," << y;
            }
        }
        // Index 3 is acrossRa0, so this check depends on the order of the array above. It proves
        // that the round trip really covered the wrap.
        if (&p == &pointings[3]) {
            EXPECT_TRUE(crossedRa0);
        }
    }
}

TEST(PlateProjection, CentreMapsToCentre)
{
    const PlatePointingModel p = PointingAt(45.0, 120.0, -1.0, 60.0);
    double ra = 0, dec = 0, x = 0, y = 0;
    PixelToSky(p, 640, 360, 640, 360, ra, dec);
    // Compared exactly: a zero offset has to give back the stored centre without rounding, and the
    // reverse direction gives back the centre pixel.
    EXPECT_EQ(ra, p.ra0_rad);
    EXPECT_EQ(dec, p.dec0_rad);
    ASSERT_TRUE(SkyToPixel(p, p.ra0_rad, p.dec0_rad, 640, 360, x, y));
    EXPECT_EQ(x, 640);
    EXPECT_EQ(y, 360);
}

TEST(PlateProjection, OneDegreeIsHundredPixelsAtThirtySixArcsec)
{
    PlatePointingModel p;
    p.ra0_rad = 1.0;
    p.dec0_rad = 0.5;
    p.scale_x = p.scale_y = 36.0;
    // North is up (-y) and east left (-x) with roll 0.
    double x = 0, y = 0;
    ASSERT_TRUE(SkyToPixel(p, 1.0, 0.5 + kDegToRad, 500, 500, x, y));
    EXPECT_NEAR(x, 500, 1e-9);
    EXPECT_NEAR(y, 400, 1e-9);
    // The steps of 0.7 rad give nine directions. 100 px must be one degree in each of them, so the
    // scale along a radius does not depend on the bearing.
    for (double bearing = 0; bearing < kTwoPi; bearing += 0.7) {
        // The point one degree away along `bearing`, by the inverse mapping.
        double ra = 0, dec = 0;
        PixelToSky(p, 500 + 100 * std::cos(bearing), 500 + 100 * std::sin(bearing), 500, 500, ra, dec);
        EXPECT_NEAR(AngularSep(ra, dec, 1.0, 0.5), kDegToRad, 1e-12);
    }
}

TEST(PlateProjection, RefusesPointsBehindThePlate)
{
    PlatePointingModel p;
    p.ra0_rad = 0.5;
    p.dec0_rad = 0.0;
    p.scale_x = p.scale_y = 60.0;
    // Marker values: a refused call has to leave its outputs as they were, which the two checks
    // after the refusals confirm.
    double x = -7, y = -8;
    EXPECT_FALSE(SkyToPixel(p, 0.5 + 155.0 * kDegToRad, 0.0, 100, 100, x, y));
    EXPECT_FALSE(SkyToPixel(p, 0.5 + kPi, 0.0, 100, 100, x, y));
    EXPECT_FALSE(SkyToPixel(p, NAN, 0.0, 100, 100, x, y));
    EXPECT_EQ(x, -7);
    EXPECT_EQ(y, -8);
    // The limit lies between 150 and 155 degrees from the centre. At 60 px per degree the accepted
    // point is 9000 px out, so distance stays proportional to angle even this far.
    EXPECT_TRUE(SkyToPixel(p, 0.5 + 150.0 * kDegToRad, 0.0, 100, 100, x, y));
    EXPECT_NEAR(std::hypot(x - 100, y - 100), 150.0 * 60.0, 1e-6);
}

TEST(PlateProjection, VignettingAndMagnitude)
{
    EXPECT_EQ(ComputeMagnitude(0.0, 10, 20.0, 0.001), 99.0);
    EXPECT_EQ(ComputeMagnitude(-5.0, 10, 20.0, 0.001), 99.0);
    // -2.5 log10(100) = -5 on a zero point of 20 gives 15; at radius 0 vignetting plays no part.
    // Sums of zero or less have no logarithm and return 99 above.
    EXPECT_DOUBLE_EQ(ComputeMagnitude(100.0, 0, 20.0, 0.001), 15.0);
    EXPECT_DOUBLE_EQ(CorrectVignetting(10.0, 0.0, 0.5), 10.0);
    // cos(r k) = 0: the correction divides by 1e-6, not by zero.
    EXPECT_DOUBLE_EQ(CorrectVignetting(1.0, kPi / 2, 1.0), 1e6);
}

TEST(RotationWrtHorizon, StoredValueWithoutCentreOrTime)
{
    PlatePointingModel p = PointingAt(45.0, 120.0, 0.3, 60.0);
    p.rotation_from_horiz_rad = 0.123;
    const ProjectionContext ctx{kLat, kLon, kJd, true};
    // A zero centre coordinate, in either axis, or a zero Julian date leaves nothing to compute
    // from, so the stored 0.123 comes back. With all of them present the value is computed.
    EXPECT_EQ(RotationWrtHorizon(p, ctx, 0, 360, nullptr, false), 0.123);
    EXPECT_EQ(RotationWrtHorizon(p, ctx, 640, 0, nullptr, false), 0.123);
    EXPECT_EQ(RotationWrtHorizon(p, ProjectionContext{kLat, kLon, 0.0, true}, 640, 360, nullptr, false), 0.123);
    const double r = RotationWrtHorizon(p, ctx, 640, 360, nullptr, false);
    EXPECT_NE(r, 0.123);
    EXPECT_GT(r, -kPi);
    EXPECT_LE(r, kPi);
}

// Apparent altitude and azimuth of the image centre under a pointing carried
// to the context's time: the reverse chain the station uses for a pixel.
void CentreAltAz(const PlatePointingModel& q, const ProjectionContext& c, double& alt, double& az)
{
    double ra = 0, dec = 0;
    PixelToSky(q, 640, 360, 640, 360, ra, dec);
    // The carried plate holds seen positions, while the conversion below expects a true one and
    // adds refraction itself. Without this step refraction would be counted twice.
    if (c.refraction)
        RemoveRefractionRaDec(c.jd, c.lat_rad, c.lon_rad, ra, dec);
    TrueRaDecToApparentAltAz(c.jd, c.lat_rad, c.lon_rad, c.refraction, ra, dec, alt, az);
}

TEST(CorrectedPointingModel, FixedCameraKeepsItsHorizontalCentreAnHourLater)
{
    for (bool refraction : {false, true}) {
        for (double altDeg : {80.0, 45.0, 15.0}) {
            const ProjectionContext atRef{kLat, kLon, kJd, refraction};
            PlatePointingModel p = PointingAt(altDeg, 200.0, 0.7, 120.0);
            // Must run before the carrying: it stores the reference time and the horizontal centre
            // that the later call holds fixed.
            NormalizePointingModel(p, &atRef, 640, 360, nullptr);
            double alt0 = 0, az0 = 0;
            TrueRaDecToApparentAltAz(kJd, kLat, kLon, refraction, p.ra0_rad, p.dec0_rad, alt0, az0);

            const ProjectionContext later{kLat, kLon, kJd + 1.0 / 24.0, refraction};
            PlatePointingModel q;
            CorrectedPointingModel(p, later, 640, 360, q, nullptr);
            EXPECT_EQ(q.alt_center_rad, p.alt_center_rad);
            EXPECT_EQ(q.az_center_rad, p.az_center_rad);
            double alt1 = 0, az1 = 0;
            CentreAltAz(q, later, alt1, az1);
            EXPECT_NEAR(alt1, alt0, 1e-8) << altDeg << " " << refraction;
            // The remainder keeps azimuths on either side of north from differing by a full turn,
            // and the cosine turns the difference into an angle on the sky, which shrinks towards
            // the zenith.
            EXPECT_NEAR(std::remainder(az1 - az0, kTwoPi) * std::cos(alt0), 0.0, 1e-8) << altDeg;
            // The sky moved by an hour of right ascension under the camera.
            EXPECT_GT(AngularSep(p.ra0_rad, p.dec0_rad, q.ra0_rad, q.dec0_rad), 5.0 * kDegToRad);
            EXPECT_NEAR(UnixToJD(q.ref_time_unix), later.jd, 1e-9);
            EXPECT_DOUBLE_EQ(q.hour_angle_ref_rad, GMST(later.jd));
            EXPECT_EQ(q.scale_x, p.scale_x);
            EXPECT_EQ(q.scale_y, p.scale_y);
            EXPECT_EQ(q.roll_rad, q.pos_angle_ref_rad);

            // A point 200 px off the centre stays at the same altitude and
            // azimuth too: the carried roll keeps the image fixed. Without
            // refraction only the first-order nutation bends the sky, by a
            // tenth of an arcsecond. With refraction the stored plate holds
            // true positions and the carried one seen positions, so the
            // differential refraction across the field shows (up to 20" at
            // 15 degrees altitude).
            double ra = 0, dec = 0, altA = 0, azA = 0, altB = 0, azB = 0;
            PixelToSky(p, 840, 300, 640, 360, ra, dec);
            TrueRaDecToApparentAltAz(kJd, kLat, kLon, refraction, ra, dec, altA, azA);
            PixelToSky(q, 840, 300, 640, 360, ra, dec);
            if (refraction)
                RemoveRefractionRaDec(later.jd, kLat, kLon, ra, dec);
            TrueRaDecToApparentAltAz(later.jd, kLat, kLon, refraction, ra, dec, altB, azB);
            // 1.5e-4 rad is about 31 arcseconds and 2e-6 rad about 0.4, each somewhat above the
            // effect described for its case.
            const double tolerance = refraction ? 1.5e-4 : 2e-6;
            EXPECT_NEAR(altB, altA, tolerance) << altDeg;
            EXPECT_NEAR(std::remainder(azB - azA, kTwoPi) * std::cos(altA), 0.0, tolerance) << altDeg;
        }
    }
}

TEST(CorrectedPointingModel, CarriedPointingIsReturnedUnchangedAtItsOwnTime)
{
    const ProjectionContext atRef{kLat, kLon, kJd, true};
    PlatePointingModel p = PointingAt(50.0, 100.0, 0.2, 90.0);
    NormalizePointingModel(p, &atRef, 640, 360, nullptr);
    const ProjectionContext later{kLat, kLon, kJd + 0.05, true};
    PlatePointingModel q, again;
    CorrectedPointingModel(p, later, 640, 360, q, nullptr);
    // Normalising would replace this with 3600 / 90.45, about 39.8, so its survival shows that the
    // second call copied. Carrying again would also lift the centre by refraction a second time.
    q.f_scale_px_per_deg = 12345.0;  // a copy keeps even an inconsistent member
    CorrectedPointingModel(q, later, 640, 360, again, nullptr);
    EXPECT_EQ(again.ra0_rad, q.ra0_rad);
    EXPECT_EQ(again.dec0_rad, q.dec0_rad);
    EXPECT_EQ(again.roll_rad, q.roll_rad);
    EXPECT_EQ(again.f_scale_px_per_deg, 12345.0);
    EXPECT_EQ(again.rotation_from_horiz_rad, q.rotation_from_horiz_rad);
}

TEST(CorrectedPointingModel, UnknownReferenceTimeTakesTheContextTime)
{
    const ProjectionContext ctx{kLat, kLon, kJd, true};
    // Not normalised, so the reference time is still unset.
    PlatePointingModel p = PointingAt(50.0, 100.0, 0.2, 90.0);
    PlatePointingModel q;
    CorrectedPointingModel(p, ctx, 640, 360, q, nullptr);
    EXPECT_NEAR(UnixToJD(q.ref_time_unix), kJd, 1e-9);
    // Not moved in time: only the refraction lift of the centre (the stored
    // plate holds the true position, the carried one the seen position).
    EXPECT_NEAR(AngularSep(p.ra0_rad, p.dec0_rad, q.ra0_rad, q.dec0_rad), RefractionTrueToApparent(50.0 * kDegToRad),
                2.0 * kArcsecToRad);
    double ra = 0, dec = 0;
    // The short form takes no image centre, yet must give exactly the same sky centre as the full
    // model.
    CorrectedPointing(p, ctx, ra, dec);
    EXPECT_EQ(ra, q.ra0_rad);
    EXPECT_EQ(dec, q.dec0_rad);
}

TEST(CorrectedPointingModel, WithoutContextTimeOnlyNormalises)
{
    PlatePointingModel p = PointingAt(50.0, 100.0, 4.0, 90.0);
    p.ref_time_unix = 1.7e9;
    PlatePointingModel q;
    // A zero Julian date means no time to carry to: the centre is neither moved nor lifted by
    // refraction and the reference time stays. The roll is still wrapped, from 4.0 to about
    // -2.283.
    CorrectedPointingModel(p, ProjectionContext{kLat, kLon, 0.0, true}, 640, 360, q, nullptr);
    EXPECT_EQ(q.ra0_rad, p.ra0_rad);
    EXPECT_EQ(q.dec0_rad, p.dec0_rad);
    EXPECT_DOUBLE_EQ(q.roll_rad, 4.0 - kTwoPi);
    EXPECT_EQ(q.ref_time_unix, 1.7e9);
}

TEST(SkyToPixelCorrected, StarsLandWhereTheCarriedPlateSeesThem)
{
    const ProjectionContext ctx{kLat, kLon, kJd + 0.1, true};
    PlatePointingModel p = PointingAt(30.0, 80.0, -0.4, 100.0);
    // Sets the reference time by hand, as days since the Unix epoch times 86400, so the plate is
    // carried over 0.1 day, or 2.4 hours.
    p.ref_time_unix = (kJd - kUnixEpochJd) * 86400.0;
    PlatePointingModel q;
    CorrectedPointingModel(p, ctx, 640, 360, q, nullptr);
    // A star at the carried centre's true position lands on the centre.
    double ra = q.ra0_rad, dec = q.dec0_rad;
    RemoveRefractionRaDec(ctx.jd, kLat, kLon, ra, dec);
    double x = 0, y = 0;
    ASSERT_TRUE(SkyToPixelCorrected(q, ctx, ra, dec, 640, 360, x, y));
    // 1e-3 px is 0.1 arcsecond at this scale, which leaves room for removing refraction and adding
    // it back not cancelling exactly.
    EXPECT_NEAR(x, 640, 1e-3);
    EXPECT_NEAR(y, 360, 1e-3);
}

}  // namespace
}  // namespace ov
