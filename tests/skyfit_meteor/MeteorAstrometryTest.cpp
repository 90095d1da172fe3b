/*
 * Checks the sky positions, speed, magnitude and shower members that ComputeMeteorAstrometry
 * writes into a meteor, with ERFA as the independent reference. PlateCalibration builds a
 * calibration of an ideal fixed camera, the fixture seeds it into a store, and TrackMeteor
 * supplies a track in pixels. Compute then fills the meteor, and the results are taken back
 * through ERFA to the altitude and azimuth that PlateAltAz gives for the same pixels, or to a
 * separation on the sphere. A calibration has to be seeded before Compute is called. The last test
 * builds its own store and image for each case, because there the inputs themselves are broken.
 */
#include <erfa.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "skyfit/SkyFitAstrometry.h"
#include "skyfit_meteor/MeteorAstrometry.h"

namespace ov {
namespace {

using Meteor = Simd::Motion::DetectorRecords::Meteor;
using Image = Simd::View<Simd::MiAllocator>;
using MeteorRegion = Simd::Motion::DetectorRecords::MeteorRegion;

// The same id goes into the snapshot and into the meteor; a snapshot stored for another camera
// counts as none.
constexpr int32_t kCamera = 3;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kCx = kWidth * 0.5, kCy = kHeight * 0.5;
// 180 arcseconds are 0.05 degrees, so 20 px make one degree and the image is 96 degrees wide at
// this scale.
constexpr double kScale = 180.0;  // arcseconds per pixel
constexpr double kLatDeg = 23.0, kLonDeg = 110.0, kSiteHeight = 20.0;
constexpr double kEventTime = 1718916660.0;  // 2024-06-20 20:51 UTC
constexpr double kArcmin = 60.0 * kArcsecToRad;

// Split UTC Julian date of a Unix time, as ERFA takes it.
void ErfaUtc(double unixSeconds, double& d1, double& d2)
{
    // 2440587.5 is the Julian date of the Unix epoch. Keeping the days since then apart preserves
    // precision: a single double near 2.46 million days resolves only about 40 microseconds.
    d1 = 2440587.5;
    d2 = unixSeconds / 86400.0;
}

// Observed (refracted) altitude and azimuth of an ICRS position at the
// site, by ERFA with standard air (1010 hPa, 10 C).
void ErfaObserved(double unixSeconds, double ra, double dec, double& alt, double& az)
{
    double d1 = 0, d2 = 0, zd = 0, ha = 0, odec = 0, ora = 0, eo = 0;
    ErfaUtc(unixSeconds, d1, d2);
    // The position is taken without proper motion, parallax or radial velocity, and UT1-UTC and
    // polar motion are zero. ErfaFromObserved passes the same site, air and wavelength (0.55
    // micrometres), so that the two functions undo each other; change them together.
    eraAtco13(ra, dec, 0, 0, 0, 0, d1, d2, 0, kLonDeg * kDegToRad, kLatDeg * kDegToRad, kSiteHeight, 0, 0, 1010, 10, 0,
              0.55, &az, &zd, &ha, &odec, &ora, &eo);
    // ERFA returns the distance from the zenith, so 30 degrees there is an altitude of 60.
    alt = kPi / 2 - zd;
}

// ICRS position seen at an observed altitude and azimuth.
void ErfaFromObserved(double unixSeconds, double alt, double az, double& ra, double& dec)
{
    double d1 = 0, d2 = 0;
    ErfaUtc(unixSeconds, d1, d2);
    // Type "A" tells ERFA that the pair is azimuth, counted from north through east, and zenith
    // distance, which is why the altitude is turned round here.
    eraAtoc13("A", az, kPi / 2 - alt, d1, d2, 0, kLonDeg * kDegToRad, kLatDeg * kDegToRad, kSiteHeight, 0, 0, 1010, 10,
              0, 0.55, &ra, &dec);
}

// The test's own plate: a fixed camera whose centre looks at observed
// (kCentreAlt, kCentreAz) with the zenith straight up in the image, mapping
// pixels to the sky by the azimuthal equidistant projection at kScale.
constexpr double kCentreAlt = 60.0 * kDegToRad, kCentreAz = 135.0 * kDegToRad;

// A direction in the horizon frame of the site: east, north and up.
struct Vec3 {
    double e, n, u;
};

// Azimuth runs from north through east, so altitude 0 and azimuth 90 degrees give (1, 0, 0).
Vec3 FromAltAz(double alt, double az)
{
    return {std::cos(alt) * std::sin(az), std::cos(alt) * std::cos(az), std::sin(alt)};
}

// Starts at the centre direction c and turns by the angle rho along the unit tangent t: p =
// cos(rho) c + sin(rho) t. Pixel (960, 440) is 100 px above the centre, so rho is 5 degrees, t is
// `up`, and the result is altitude 65 at azimuth 135.
void PlateAltAz(double x, double y, double& alt, double& az)
{
    const double dx = x - kCx, dy = y - kCy;
    const double rho = std::hypot(dx, dy) * kScale * kArcsecToRad;
    const Vec3 c = FromAltAz(kCentreAlt, kCentreAz);
    // The direction in which the altitude grows at the centre, which is the derivative of
    // FromAltAz with respect to altitude. It is perpendicular to c and has length one, as the
    // rotation below requires.
    const Vec3 up{-std::sin(kCentreAlt) * std::sin(kCentreAz), -std::sin(kCentreAlt) * std::cos(kCentreAz),
                  std::cos(kCentreAlt)};
    const Vec3 left{-std::cos(kCentreAz), std::sin(kCentreAz), 0.0};  // towards lower azimuth
    double te = 0, tn = 0, tu = 0;
    // At the exact centre the direction of the offset is 0 / 0. Leaving the tangent at zero gives
    // p = c instead of NaN.
    if (rho > 0) {
        // Image y grows downwards, so a negative dy points towards the zenith; a negative dx
        // points to lower azimuth.
        const double a = -dy / std::hypot(dx, dy), b = -dx / std::hypot(dx, dy);
        te = a * up.e + b * left.e;
        tn = a * up.n + b * left.n;
        tu = a * up.u + b * left.u;
    }
    const Vec3 p{std::cos(rho) * c.e + std::sin(rho) * te, std::cos(rho) * c.n + std::sin(rho) * tn,
                 std::cos(rho) * c.u + std::sin(rho) * tu};
    alt = std::asin(p.u);
    // atan2 gives -pi to pi; eraAnp brings it into 0 to 2 pi, the range of an azimuth.
    az = eraAnp(std::atan2(p.e, p.n));
}

// A calibration of that camera made at `refTime` (or of one whose centre
// looks at another observed altitude and azimuth): the centre and the roll
// taken from ERFA, the zenith up.
CalibrationSnapshot PlateCalibration(double refTime, double centreAlt = kCentreAlt, double centreAz = kCentreAz)
{
    CalibrationSnapshot s;
    s.camera_id = kCamera;
    s.calibration_id = 1;
    s.image_width = kWidth;
    s.image_height = kHeight;
    PlatePointingModel& p = s.solution.pointing;
    ErfaFromObserved(refTime, centreAlt, centreAz, p.ra0_rad, p.dec0_rad);
    double upRa = 0, upDec = 0;
    // A second point 0.2 degrees above the centre marks the image's up direction on the sky. The
    // roll is the position angle from the centre to that point, counted from north through east,
    // so it depends on the reference time as the centre does.
    ErfaFromObserved(refTime, centreAlt + 0.2 * kDegToRad, centreAz, upRa, upDec);
    p.roll_rad = eraPas(p.ra0_rad, p.dec0_rad, upRa, upDec);
    p.scale_x = p.scale_y = kScale;
    p.ref_time_unix = refTime;
    // Without this flag the computation refuses the calibration.
    s.solution.converged = true;
    return s;
}

// 23, 110 and 20 are exact in float, so the casts do not move the site away from the one ERFA is
// given.
Config StationConfig()
{
    Config config;
    config.station.latitude = static_cast<float>(kLatDeg);
    config.station.longitude = static_cast<float>(kLonDeg);
    config.station.altitude = static_cast<float>(kSiteHeight);
    return config;
}

// Members not set here keep their defaults. Later tests count on them: magnitude 99, shower state
// -1 and right ascension 0 mean that nothing was written.
Meteor TrackMeteor(int bx, int by, int ex, int ey, double eventTime, double duration)
{
    Meteor m;
    m.camid = kCamera;
    m.beginX = bx;
    m.beginY = by;
    m.endX = ex;
    m.endY = ey;
    m.eventTime = eventTime;
    m.duration = duration;
    return m;
}

// A frame of the calibration's size; only its size and pixel pointer count.
struct EventImage {
    // One byte backs a view that claims 1920 by 1080 pixels, so the computation must not read the
    // image content.
    uint8_t pixel = 0;
    Image view{kWidth, kHeight, kWidth, Image::Gray8, &pixel};
};

// GoogleTest builds a new fixture for each test, so the store starts empty every time.
class MeteorAstrometryTest : public ::testing::Test {
protected:
    // Tests call this repeatedly, and the next Compute has to use the snapshot seeded last.
    void Calibrate(const CalibrationSnapshot& snapshot) { store.Seed(snapshot); }
    bool Compute(Meteor& m) { return ComputeMeteorAstrometry(m, &store, config, image.view); }

    CalibrationStore store;
    Config config = StationConfig();
    EventImage image;
};

TEST_F(MeteorAstrometryTest, PositionsLandWhereThePlateSeesThePixels)
{
    const int pixels[][2] = {{960, 540}, {100, 80}, {1800, 60},   {300, 900}, {1700, 1000},
                             {960, 10},  {10, 540}, {1919, 1079}, {0, 0},     {1400, 700}};
    // With the calibration made an hour before the event, the sky has turned by about 15 degrees
    // in between. The camera is fixed, so a pixel must still land on the same altitude and
    // azimuth.
    for (double refOffset : {0.0, -3600.0}) {
        Calibrate(PlateCalibration(kEventTime + refOffset));
        int checked = 0;
        for (const auto& b : pixels) {
            for (const auto& e : pixels) {
                Meteor m = TrackMeteor(b[0], b[1], e[0], e[1], kEventTime, 1.0);
                ASSERT_TRUE(Compute(m));
                EXPECT_GE(m.beginRa, 0.0);
                EXPECT_LT(m.beginRa, kTwoPi);
                EXPECT_GE(m.endRa, 0.0);
                EXPECT_LT(m.endRa, kTwoPi);
                const double sky[2][2] = {{m.beginRa, m.beginDec}, {m.endRa, m.endDec}};
                const int* px[2] = {b, e};
                for (int i = 0; i < 2; ++i) {
                    double alt = 0, az = 0, plateAlt = 0, plateAz = 0;
                    PlateAltAz(px[i][0], px[i][1], plateAlt, plateAz);
                    // Of these pixels only (1919, 1079), at an altitude of about 17 degrees, falls
                    // under the limit. It is an end of 20 of the 200 positions, so 180 are checked
                    // for each reference time.
                    if (plateAlt < 20.0 * kDegToRad)
                        continue;
                    ErfaObserved(kEventTime, sky[i][0], sky[i][1], alt, az);
                    EXPECT_LT(eraSeps(az, alt, plateAz, plateAlt), kArcmin)
                        << "ref " << refOffset << " pixel " << px[i][0] << "," << px[i][1];
                    ++checked;
                }
            }
        }
        // Guards against a test that passes because the altitude limit skipped nearly everything.
        EXPECT_GT(checked, 100);
    }
}

// Seconds of arc per second between the two positions, by ERFA.
double ErfaSpeed(const Meteor& m)
{
    // eraSeps returns radians. A track 3 degrees long that lasts 0.5 s gives 10800 / 0.5 = 21600.
    // The duration must not be zero.
    return eraSeps(m.beginRa, m.beginDec, m.endRa, m.endDec) / kArcsecToRad / m.duration;
}

TEST_F(MeteorAstrometryTest, SpeedIsTheSeparationOverTheDuration)
{
    Calibrate(PlateCalibration(kEventTime));
    const int tracks[][4] = {{960, 540, 1030, 560}, {300, 300, 360, 250}, {1500, 800, 1440, 870}, {700, 200, 700, 280}};
    for (const auto& t : tracks) {
        Meteor m = TrackMeteor(t[0], t[1], t[2], t[3], kEventTime, 0.7);
        ASSERT_TRUE(Compute(m));
        // At the plate scale the longest track, 60 by 70 px, covers about 92 px or 4.6 degrees.
        ASSERT_LT(eraSeps(m.beginRa, m.beginDec, m.endRa, m.endDec), 5.0 * kDegToRad);
        EXPECT_NEAR(m.speed / ErfaSpeed(m), 1.0, 1e-3) << t[0] << "," << t[1];
    }
}

// Near a celestial pole right ascension changes fast along a track, and the
// speed must still be the distance on the sphere: tracks 3 degrees long
// across the meridian through the J2000 pole and above it (at declinations
// of about 85 and 75), and one at low declination as a control.
TEST_F(MeteorAstrometryTest, SpeedNearThePoleIsTheDistanceOnTheSphere)
{
    double poleAlt = 0, poleAz = 0;
    // The camera must look at the refracted place of the pole, because PlateCalibration takes an
    // observed altitude and azimuth.
    ErfaObserved(kEventTime, 0.0, kPi / 2, poleAlt, poleAz);
    struct Case {
        const char* name;
        bool atPole;        // the camera looks at the pole, else the default camera
        int track[4];       // begin x, y, end x, y
        double decFrom, decTo;  // where the track's ends lie, degrees
    };
    // At 20 px per degree the first track ends 1.5 degrees on either side of the pole, both at
    // declination 88.5. Rows 100 and 300 px above the centre lie 5 and 15 degrees from the pole,
    // hence 85 and 75.
    const Case cases[] = {
        {"through the pole", true, {930, 540, 990, 540}, 88.4, 90.0},
        {"at declination 85", true, {930, 440, 990, 440}, 84.0, 86.0},
        {"at declination 75", true, {930, 240, 990, 240}, 74.0, 76.0},
        {"low declination", false, {900, 500, 960, 540}, -60.0, 45.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calibrate(c.atPole ? PlateCalibration(kEventTime, poleAlt, poleAz) : PlateCalibration(kEventTime));
        Meteor m = TrackMeteor(c.track[0], c.track[1], c.track[2], c.track[3], kEventTime, 0.5);
        ASSERT_TRUE(Compute(m));
        for (double dec : {m.beginDec, m.endDec}) {
            EXPECT_GE(dec / kDegToRad, c.decFrom);
            EXPECT_LE(dec / kDegToRad, c.decTo);
        }
        // At declination 85 a difference in right ascension taken without the cosine of the
        // declination would be about 11 times too large, far outside this 1%.
        EXPECT_NEAR(m.speed / ErfaSpeed(m), 1.0, 0.01);
    }
}

TEST_F(MeteorAstrometryTest, TrackAcrossRightAscensionZeroKeepsItsSpeed)
{
    // The fixed camera sees right ascension 0 at its centre some hours after
    // its calibration, and right ascension 12h half a sidereal day later.
    const CalibrationSnapshot calibration = PlateCalibration(kEventTime);
    Calibrate(calibration);
    const double siderealDay = 86164.0905;
    // The right ascension at the centre of a fixed camera grows by a full turn in one sidereal
    // day. The wait is the fraction still missing to 2 pi: from 18h it would be a quarter of a
    // day, about 21541 s.
    const double atZero = kEventTime + (kTwoPi - calibration.solution.pointing.ra0_rad) / kTwoPi * siderealDay;
    const double mirrored = atZero + siderealDay / 2;

    Meteor across = TrackMeteor(920, 540, 1010, 540, atZero, 0.5);
    Meteor away = TrackMeteor(920, 540, 1010, 540, mirrored, 0.5);
    ASSERT_TRUE(Compute(across));
    ASSERT_TRUE(Compute(away));
    // A difference above pi proves that the ends lie on both sides of the jump from 2 pi to 0;
    // otherwise the speed checks below would not exercise the wrap.
    EXPECT_GT(std::fabs(across.endRa - across.beginRa), kPi) << across.beginRa << " " << across.endRa;
    EXPECT_LT(std::fabs(away.endRa - away.beginRa), 0.2);
    EXPECT_NEAR(across.speed / ErfaSpeed(across), 1.0, 1e-3);
    EXPECT_NEAR(across.speed / away.speed, 1.0, 1e-3);
}

TEST_F(MeteorAstrometryTest, ZeroDurationKeepsTheSpeed)
{
    Calibrate(PlateCalibration(kEventTime));
    Meteor m = TrackMeteor(900, 500, 960, 540, kEventTime, 0.0);
    m.speed = 42.0;  // the detector's pixel speed
    ASSERT_TRUE(Compute(m));
    // No speed can be formed by dividing by zero seconds, so the earlier value stays, while the
    // positions and the shower are still computed.
    EXPECT_EQ(m.speed, 42.0);
    EXPECT_NE(m.beginRa, 0.0);
    EXPECT_NE(m.showerState, -1);
}

TEST_F(MeteorAstrometryTest, PointTrackHasNoShowerButItsSolarLongitude)
{
    Calibrate(PlateCalibration(kEventTime));
    Meteor m = TrackMeteor(900, 500, 900, 500, kEventTime, 0.4);
    ASSERT_TRUE(Compute(m));
    EXPECT_EQ(m.beginRa, m.endRa);
    EXPECT_EQ(m.beginDec, m.endDec);
    EXPECT_EQ(m.speed, 0.0);
    // Two equal ends define no great circle to trace back to a radiant. The solar longitude
    // depends on the time alone and is still filled in.
    EXPECT_EQ(m.showerState, -1);
    EXPECT_EQ(m.showerCode, "");
    EXPECT_NEAR(m.showerSol, 89.0, 1.5);  // just before the June solstice
}

// bsum is the value that the test below passes to ComputeMagnitude as the brightness.
MeteorRegion Region(int64_t x, int64_t y, int32_t bsum)
{
    MeteorRegion r;
    r.point = {x, y};
    r.bsum = bsum;
    return r;
}

TEST_F(MeteorAstrometryTest, MagnitudeOfTheFirstBrightestRegion)
{
    CalibrationSnapshot calibration = PlateCalibration(kEventTime);
    calibration.solution.photom_valid = true;
    calibration.solution.mag_lev = 20.0;
    calibration.solution.vignetting_coeff = 0.0008;
    Calibrate(calibration);

    Meteor m = TrackMeteor(900, 500, 960, 540, kEventTime, 0.4);
    // Two regions share the highest bsum of 5000, and the first in track order must win. The 300
    // before them and the 4999 after them catch a choice of simply the first or the last region.
    m.track = {Region(960, 540, 300), Region(100, 80, 5000), Region(1800, 1000, 5000), Region(960, 540, 4999)};
    ASSERT_TRUE(Compute(m));
    const double first = ComputeMagnitude(5000, std::hypot(100 - kCx, 80 - kCy), 20.0, 0.0008);
    const double second = ComputeMagnitude(5000, std::hypot(1800 - kCx, 1000 - kCy), 20.0, 0.0008);
    // The two tied regions are about 975 and 958 px from the centre, so vignetting separates their
    // magnitudes. Without a visible difference the next check could not tell which one was chosen.
    ASSERT_GT(std::fabs(first - second), 0.01);
    EXPECT_DOUBLE_EQ(m.magnitude, first);

    struct Case {
        const char* name;
        bool photometry;
        std::vector<MeteorRegion> track;
    };
    const Case unchanged[] = {
        {"photometry not valid", false, {Region(960, 540, 5000)}},
        {"no light in any region", true, {Region(960, 540, 0), Region(10, 10, 0), Region(20, 20, -5)}},
        {"no regions", true, {}},
    };
    // A missing magnitude must not stop the rest: each case keeps 99 but still gets its position,
    // speed and shower.
    for (const Case& c : unchanged) {
        calibration.solution.photom_valid = c.photometry;
        Calibrate(calibration);
        Meteor n = TrackMeteor(900, 500, 960, 540, kEventTime, 0.4);
        n.track = c.track;
        ASSERT_TRUE(Compute(n)) << c.name;
        EXPECT_EQ(n.magnitude, 99.0) << c.name;
        EXPECT_NE(n.beginRa, 0.0) << c.name;
        EXPECT_GT(n.speed, 0.0) << c.name;
        EXPECT_NE(n.showerState, -1) << c.name;
    }
}

// The members the computation writes, compared bit for bit.
bool SameSkyMembers(const Meteor& a, const Meteor& b)
{
    const double da[] = {a.beginRa,         a.beginDec,    a.endRa,     a.endDec,           a.speed,
                         a.magnitude,       a.showerScore, a.showerSol, a.showerRadiantSep, a.showerRadiantRa,
                         a.showerRadiantDec};
    const double db[] = {b.beginRa,         b.beginDec,    b.endRa,     b.endDec,           b.speed,
                         b.magnitude,       b.showerScore, b.showerSol, b.showerRadiantSep, b.showerRadiantRa,
                         b.showerRadiantDec};
    // Comparing bytes treats a NaN as equal to itself and tells 0.0 from -0.0, which == does not.
    // Both arrays must list the members in the same order.
    return std::memcmp(da, db, sizeof da) == 0 && a.showerState == b.showerState && a.showerIauNo == b.showerIauNo &&
           a.showerCode == b.showerCode;
}

TEST(MeteorAstrometryPreconditions, FailuresLeaveTheMeteorAsItWas)
{
    // The defaults describe an input that meets the preconditions, and each case spoils one aspect
    // of it, so a failure can be traced to the named condition.
    struct Setup {
        bool storeGiven = true;
        bool seeded = true;
        CalibrationSnapshot snapshot = PlateCalibration(kEventTime);
        Meteor meteor = TrackMeteor(900, 500, 960, 540, kEventTime, 0.4);
        size_t imageWidth = kWidth, imageHeight = kHeight;
        bool imagePixels = true;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(Setup&)> change;
    };
    const Case cases[] = {
        {"missing image", [](Setup& s) { s.imagePixels = false; }},
        {"null store", [](Setup& s) { s.storeGiven = false; }},
        {"camid -1", [](Setup& s) { s.meteor.camid = -1; }},
        {"eventTime 0", [](Setup& s) { s.meteor.eventTime = 0.0; }},
        {"eventTime -1", [](Setup& s) { s.meteor.eventTime = -1.0; }},
        {"eventTime NaN", [&](Setup& s) { s.meteor.eventTime = nan; }},
        {"eventTime infinite", [&](Setup& s) { s.meteor.eventTime = inf; }},
        {"no snapshot", [](Setup& s) { s.seeded = false; }},
        {"snapshot of another camera", [](Setup& s) { s.snapshot.camera_id = kCamera + 1; }},
        {"zero width", [](Setup& s) { s.snapshot.image_width = 0; }},
        {"zero height", [](Setup& s) { s.snapshot.image_height = 0; }},
        {"image narrower", [](Setup& s) { s.imageWidth = kWidth - 1; }},
        {"image taller", [](Setup& s) { s.imageHeight = kHeight + 1; }},
        {"not converged", [](Setup& s) { s.snapshot.solution.converged = false; }},
        {"scale_x 0", [](Setup& s) { s.snapshot.solution.pointing.scale_x = 0.0; }},
        {"scale_y 0", [](Setup& s) { s.snapshot.solution.pointing.scale_y = 0.0; }},
        {"scale_y negative", [](Setup& s) { s.snapshot.solution.pointing.scale_y = -180.0; }},
        {"both scales NaN (normalisation repairs one)",
         [&](Setup& s) { s.snapshot.solution.pointing.scale_x = s.snapshot.solution.pointing.scale_y = nan; }},
    };
    const Config config = StationConfig();
    for (const Case& c : cases) {
        Setup s;
        c.change(s);
        CalibrationStore store;
        // The snapshot is seeded after the case has changed it, so the store holds the spoiled
        // version.
        if (s.seeded)
            store.Seed(s.snapshot);
        uint8_t pixel = 0;
        const Image image(s.imageWidth, s.imageHeight, static_cast<ptrdiff_t>(s.imageWidth), Image::Gray8,
                          s.imagePixels ? &pixel : nullptr);
        const Meteor before = s.meteor;
        EXPECT_FALSE(ComputeMeteorAstrometry(s.meteor, s.storeGiven ? &store : nullptr, config, image)) << c.name;
        EXPECT_TRUE(SameSkyMembers(s.meteor, before)) << c.name;
        // The defaults are checked as well, because the comparison with `before` only shows that
        // nothing changed, not that the members were unset to begin with.
        EXPECT_EQ(s.meteor.beginRa, 0.0) << c.name;
        EXPECT_EQ(s.meteor.magnitude, 99.0) << c.name;
        EXPECT_EQ(s.meteor.showerState, -1) << c.name;
        EXPECT_EQ(s.meteor.showerCode, "") << c.name;
    }
}

}  // namespace
}  // namespace ov
