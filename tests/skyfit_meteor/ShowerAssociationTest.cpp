/*
 * Checks AssociateMeteorShower and the built-in shower table, mostly with a meteor whose answer is
 * known beforehand. ShowerGeometry takes a table row, a time and a starting direction, works out
 * where the radiant stands and solves for a track between two heights; Track gives that track as
 * sky positions. The association has to find its way back from those positions to the row. The
 * association tests share one such meteor and vary its track, the rows, the limits and the height
 * weight around it.
 */
#include <erfa.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "skyfit/SkyFitAstrometry.h"
#include "skyfit_meteor/ShowerAssociation.h"

namespace ov {
namespace {

using Meteor = Simd::Motion::DetectorRecords::Meteor;

// Marks an absent window bound, as the table itself does in row 11.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Throws on a number the table lacks, so a wrong number fails the test at once. The result refers
// to the table's own row; a test that changes a row copies it first.
const BuiltinShower& Row(int32_t iauNo)
{
    for (const BuiltinShower& row : kBuiltinShowers) {
        if (row.iau_no == iauNo)
            return row;
    }
    throw std::runtime_error("no such shower");
}

struct Vec3 {
    double x, y, z;
};

Vec3 operator-(Vec3 a, Vec3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 operator*(double k, Vec3 a)
{
    return {k * a.x, k * a.y, k * a.z};
}
double Norm(Vec3 a)
{
    return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
}

// A meteor of a shower seen from the default station, built from geometry:
// the station on the WGS84 ellipsoid, sidereal time and horizon conversions
// by ERFA, the radiant drifted to the day and raised by zenith attraction,
// the meteor running from about 100 km down to 85 km away from it.
class ShowerGeometry {
public:
    // The steps depend on their order: Height reads lat_, lon_ and site_, and the radiant's hour
    // angle needs lst_. The radiant must stand well above the horizon at the given hour, or the
    // track would not descend.
    ShowerGeometry(const BuiltinShower& row, int year, int month, int day, int hour, double startAltDeg,
                   double startAzDeg)
    {
        double d1 = 0, d2 = 0;
        eraDtf2d("UTC", year, month, day, hour, 0, 0.0, &d1, &d2);
        // 2440587.5 is the Julian date of the Unix epoch. Taking it from the large part d1 first
        // keeps the digits of the day's fraction in d2.
        eventTime_ = (d1 - 2440587.5 + d2) * 86400.0;
        lat_ = station_.latitude * kDegToRad;
        lon_ = station_.longitude * kDegToRad;
        eraGd2gc(1, lon_, lat_, station_.altitude, site_);
        lst_ = eraAnp(eraGmst82(d1, d2) + lon_);

        const double sol = SolarLongitudeDeg(UnixToJD(eventTime_));
        // Not folded at 360, so the day and the row's maximum must lie on the same side of 0.
        const double dl = sol - row.sol_max_deg;
        const double ra = (row.ra_max_deg + row.dra_deg * dl) * kDegToRad;
        const double dec = (row.dec_max_deg + row.ddec_deg * dl) * kDegToRad;
        const double vg = (row.vg_kms + row.dvg_kms * dl) * 1000.0;
        // The speeds add as squares: a vg of 35 km/s gives about 36.7 km/s.
        vInf_ = std::sqrt(vg * vg + 11099.21 * 11099.21);
        double az = 0, alt = 0;
        eraHd2ae(lst_ - ra, dec, lat_, &az, &alt);
        const double z = kPi / 2 - alt;
        // The pull shifts the radiant towards the zenith, more the lower it stands and the slower
        // the meteor. With 35 and 36.7 km/s at a zenith distance of 45 degrees the shift is about
        // 1.1 degrees; at the zenith it is 0.
        const double attracted = alt + 2.0 * std::atan(std::tan(z / 2) * (vInf_ - vg) / (vInf_ + vg));
        const Vec3 radiant = Local(attracted, az);

        const Vec3 toBegin = Local(startAltDeg * kDegToRad, startAzDeg * kDegToRad);
        const double range = Solve([&](double r) { return Height(r * toBegin); }, 0.0, 2e6, 100e3);
        begin_ = range * toBegin;
        // The meteor moves away from the radiant, so its height falls as l grows. Solve needs an
        // increasing function, hence the minus sign on both the height and the target.
        path_ = Solve([&](double l) { return -Height(begin_ - l * radiant); }, 0.0, 1e6, -85e3);
        end_ = begin_ - path_ * radiant;
        meanHeight_ = (Height(begin_) + Height(end_)) / 2;
    }

    Meteor Track(bool reversed = false) const
    {
        Meteor m;
        m.eventTime = eventTime_;
        m.duration = path_ / vInf_;
        ToRaDec(reversed ? end_ : begin_, m.beginRa, m.beginDec);
        ToRaDec(reversed ? begin_ : end_, m.endRa, m.endDec);
        return m;
    }

    const StationCfg& Station() const { return station_; }
    double MeanHeight() const { return meanHeight_; }
    double SpeedKms() const { return vInf_ / 1000.0; }

private:
    // Unit vector (east, north, up) of an altitude and azimuth.
    static Vec3 Local(double alt, double az)
    {
        return {std::cos(alt) * std::sin(az), std::cos(alt) * std::cos(az), std::sin(alt)};
    }

    // Height above the ellipsoid of a point given east, north, up of the site.
    double Height(Vec3 enu) const
    {
        const double sl = std::sin(lat_), cl = std::cos(lat_), so = std::sin(lon_), co = std::cos(lon_);
        // The site plus the east, north and up unit vectors in geocentric axes, each scaled by its
        // component. Up is the ellipsoid's normal, because lat_ is the geodetic latitude.
        double xyz[3] = {site_[0] - so * enu.x - sl * co * enu.y + cl * co * enu.z,
                         site_[1] + co * enu.x - sl * so * enu.y + cl * so * enu.z, site_[2] + cl * enu.y + sl * enu.z};
        double elong = 0, phi = 0, height = 0;
        eraGc2gd(1, xyz, &elong, &phi, &height);
        return height;
    }

    // The argument in [lo, hi] at which an increasing function reaches `target`.
    template <class F>
    static double Solve(F f, double lo, double hi, double target)
    {
        // The interval shrinks to the resolution of a double long before 200 halvings; the rest
        // change nothing. A target outside [lo, hi] is not reported: the result then ends up at
        // one of the bounds.
        for (int i = 0; i < 200; ++i) {
            const double mid = (lo + hi) / 2;
            (f(mid) < target ? lo : hi) = mid;
        }
        return (lo + hi) / 2;
    }

    void ToRaDec(Vec3 enu, double& ra, double& dec) const
    {
        const double n = Norm(enu);
        // East comes first in atan2, so azimuth runs from north through east, as in Local and in
        // ERFA's horizon conversions.
        const double alt = std::asin(enu.z / n), az = std::atan2(enu.x, enu.y);
        double ha = 0;
        eraAe2hd(az, alt, lat_, &ha, &dec);
        ra = eraAnp(lst_ - ha);
    }

    StationCfg station_;
    // Unix seconds, radians and metres per second.
    double eventTime_ = 0, lat_ = 0, lon_ = 0, lst_ = 0, vInf_ = 0;
    double site_[3] = {};
    Vec3 begin_{}, end_{};
    double path_ = 0, meanHeight_ = 0;
};

// The Part's height window's centre for a speed in km/s, metres.
double WindowCentre(double v)
{
    // For v = 36 the window runs from about 72.7 to 112.1 km, with its centre near 92.4 km. A
    // speed of 0 would divide by zero.
    const double low = (0.3743 * v + 59.4751 - 11193.7365 / (v * v * v)) * 1000.0;
    const double high = (0.4081 * v + 97.8411 - 20919.3867 / (v * v * v)) * 1000.0;
    return (low + high) / 2;
}

const ShowerGeometry& Geminid()
{
    // Built on first use and then shared, so the solving is done once; it is const, so no test can
    // disturb another.
    static const ShowerGeometry geometry(Row(4), 2023, 12, 14, 20, 40.0, 200.0);
    return geometry;
}

TEST(ShowerAssociation, GeminidFromGeometry)
{
    const ShowerGeometry& g = Geminid();
    const Meteor m = g.Track();
    const ShowerAssociationResult r = AssociateMeteorShower(m, g.Station(), 7.5, 0.1);
    EXPECT_EQ(r.state, 1);
    EXPECT_EQ(r.iau_no, 4);
    EXPECT_STREQ(r.code, "GEM");
    // Leaving out the zenith attraction would miss this limit by far.
    EXPECT_LT(r.radiant_sep_deg, 0.01);
    EXPECT_NEAR(r.sol_deg, SolarLongitudeDeg(UnixToJD(m.eventTime)), 1e-12);
    // score = |H - window centre| x weight / 1000 + separation.
    const double expected = std::fabs(g.MeanHeight() - WindowCentre(g.SpeedKms())) * 0.1 / 1000.0 + r.radiant_sep_deg;
    // The tolerance is 1 km of mean height, which at a weight of 0.1 is 0.1 in the score.
    EXPECT_NEAR(r.score, expected, 1000.0 * 0.1 / 1000.0);
    EXPECT_NEAR(g.MeanHeight(), 92.5e3, 1.0);

    const ShowerAssociationResult reversed = AssociateMeteorShower(g.Track(true), g.Station(), 7.5, 0.1);
    // Run backwards, the track points to a radiant on the other side of the sky. Another shower
    // may happen to fit there, so only a failed computation, state -1, is ruled out.
    EXPECT_NE(reversed.iau_no, 4);
    EXPECT_GE(reversed.state, 0);
}

TEST(ShowerAssociation, HeightDecidesTheScore)
{
    // A weight of 1 puts the height term in kilometres: the mean height the
    // association finds agrees with the geometry's within 1 km.
    const ShowerGeometry& g = Geminid();
    const ShowerAssociationResult r = AssociateMeteorShower(g.Track(), g.Station(), 7.5, 1.0);
    ASSERT_EQ(r.iau_no, 4);
    EXPECT_NEAR(r.score - r.radiant_sep_deg, std::fabs(g.MeanHeight() - WindowCentre(g.SpeedKms())) / 1000.0, 1.0);
}

BuiltinShower WithWindow(BuiltinShower row, double begin, double end)
{
    row.sol_begin_deg = begin;
    row.sol_end_deg = end;
    return row;
}

TEST(ShowerAssociation, EdgeCases)
{
    const ShowerGeometry& g = Geminid();
    const Meteor geminid = g.Track();
    const BuiltinShower& gem = Row(4);
    // The separation exactly as the association computes it, so that the limit cases below can sit
    // on it to the last bit.
    const double sep = AssociateMeteorShower(geminid, g.Station(), 7.5, 0.1).radiant_sep_deg;
    // Same data under another identity: both rows score exactly alike, and only their order can
    // decide.
    BuiltinShower twin = gem;
    twin.iau_no = 9004;
    twin.code = "TWN";

    Meteor noSky;
    noSky.eventTime = geminid.eventTime;
    noSky.duration = 0.5;
    Meteor point = geminid;
    point.endRa = point.beginRa;
    point.endDec = point.beginDec;
    // The track stays good, so the answer must be sporadic (0) and not undetermined (-1).
    Meteor quietSky = geminid;
    quietSky.eventTime = 1711843200.0;  // 2024-03-31: no shower of the table is active

    struct Case {
        const char* name;
        Meteor meteor;
        std::vector<BuiltinShower> rows;  // empty: the built-in table
        double maxSep, weight;
        int state, iauNo;
        const char* code;
    };
    // The window cases place the meteor's solar longitude between 260 and 263. Bounds count modulo
    // 360: 256 + 720 is 256 and 266 - 360 is 266. The separation limit is inclusive: sep itself
    // matches, the next smaller double does not.
    const Case cases[] = {
        {"no sky positions", noSky, {}, 7.5, 0.1, -1, -1, ""},
        {"begin equals end", point, {}, 7.5, 0.1, -1, -1, ""},
        {"no shower active", quietSky, {}, 7.5, 0.1, 0, -1, "SPO"},
        {"the row under another number", geminid, {twin}, 7.5, 0.1, 1, 9004, "TWN"},
        {"begin absent", geminid, {WithWindow(gem, kNaN, 266)}, 7.5, 0.1, 0, -1, "SPO"},
        {"end absent", geminid, {WithWindow(gem, 256, kNaN)}, 7.5, 0.1, 0, -1, "SPO"},
        {"window across 0, after its begin", geminid, {WithWindow(gem, 260, 10)}, 7.5, 0.1, 1, 4, "GEM"},
        {"window across 0, before its end", geminid, {WithWindow(gem, 300, 263)}, 7.5, 0.1, 1, 4, "GEM"},
        {"window across 0, outside", geminid, {WithWindow(gem, 300, 250)}, 7.5, 0.1, 0, -1, "SPO"},
        {"window given past 360", geminid, {WithWindow(gem, 256 + 720, 266 - 360)}, 7.5, 0.1, 1, 4, "GEM"},
        {"separation at the limit", geminid, {gem}, sep, 0.1, 1, 4, "GEM"},
        {"separation just past the limit", geminid, {gem}, std::nextafter(sep, 0.0), 0.1, 0, -1, "SPO"},
        {"limit 0", geminid, {gem}, 0.0, 0.1, 0, -1, "SPO"},
        {"negative limit", geminid, {}, -1.0, 0.1, 0, -1, "SPO"},
        {"equal scores: earlier row", geminid, {gem, twin}, 7.5, 0.1, 1, 4, "GEM"},
        {"equal scores: earlier row, swapped", geminid, {twin, gem}, 7.5, 0.1, 1, 9004, "TWN"},
    };
    for (const Case& c : cases) {
        const ShowerAssociationResult r =
            c.rows.empty() ? AssociateMeteorShower(c.meteor, g.Station(), c.maxSep, c.weight)
                           : AssociateMeteorShower(c.meteor, g.Station(), c.maxSep, c.weight, c.rows);
        EXPECT_EQ(r.state, c.state) << c.name;
        EXPECT_EQ(r.iau_no, c.iauNo) << c.name;
        EXPECT_STREQ(r.code, c.code) << c.name;
        if (r.state != 1) {
            EXPECT_EQ(r.score, 0.0) << c.name;
            EXPECT_EQ(r.radiant_sep_deg, 0.0) << c.name;
            EXPECT_EQ(r.radiant_ra, 0.0) << c.name;
            EXPECT_EQ(r.radiant_dec, 0.0) << c.name;
        }
        // Only the case without sky positions leaves the solar longitude at 0, so it must stay
        // first in the list. A begin equal to the end also gives -1, yet its solar longitude is
        // filled in.
        if (&c == &cases[0]) {
            EXPECT_EQ(r.sol_deg, 0.0);
        } else {
            EXPECT_GT(r.sol_deg, 0.0) << c.name;
        }
    }

    // Nothing to walk: sporadic.
    const ShowerAssociationResult none =
        AssociateMeteorShower(geminid, g.Station(), 7.5, 0.1, std::span<const BuiltinShower>());
    // An empty list in the cases above selects the built-in table, so an empty span needs a call
    // of its own.
    EXPECT_EQ(none.state, 0);
    EXPECT_STREQ(none.code, "SPO");

    // A weight of 0 leaves the separation as the score.
    const ShowerAssociationResult unweighted = AssociateMeteorShower(geminid, g.Station(), 7.5, 0.0);
    ASSERT_EQ(unweighted.iau_no, 4);
    EXPECT_EQ(unweighted.score, unweighted.radiant_sep_deg);
}

TEST(ShowerCatalogBuiltin, EightyEightRowsInIauOrder)
{
    ASSERT_EQ(kBuiltinShowersCount, 88u);
    std::set<std::string> codes;
    for (size_t i = 0; i < kBuiltinShowersCount; ++i) {
        const BuiltinShower& row = kBuiltinShowers[i];
        if (i > 0) {
            // Strictly greater, so a repeated number fails as well as a misplaced one.
            EXPECT_GT(row.iau_no, kBuiltinShowers[i - 1].iau_no) << i;
        }
        EXPECT_EQ(std::strlen(row.code), 3u) << row.iau_no;
        EXPECT_TRUE(codes.insert(row.code).second) << row.code;
        // A window has both bounds or neither.
        EXPECT_EQ(std::isnan(row.sol_begin_deg), std::isnan(row.sol_end_deg)) << row.code;
        EXPECT_FALSE(std::isnan(row.sol_max_deg)) << row.code;
    }
    EXPECT_EQ(kBuiltinShowers[0].iau_no, 1);
    EXPECT_EQ(kBuiltinShowers[kBuiltinShowersCount - 1].iau_no, 1130);
    const BuiltinShower& gem = Row(4);
    EXPECT_STREQ(gem.name, "Geminids");
    EXPECT_EQ(gem.ra_max_deg, 113.4);
    EXPECT_EQ(gem.dvg_kms, 0.11);
    EXPECT_TRUE(std::isnan(Row(11).sol_begin_deg));
    EXPECT_EQ(Row(184).dra_deg, -0.18);
}

}  // namespace
}  // namespace ov
