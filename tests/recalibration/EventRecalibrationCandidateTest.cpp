#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "recalibration/EventRecalibrationCandidate.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"

namespace ov {
namespace {

using namespace candidate_detail;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr double kCx = kWidth * 0.5, kCy = kHeight * 0.5;
constexpr double kEvent = 1718924400.0;  // a night at 23 N 110 E

ProjectionContext ContextAt(double unixSeconds)
{
    return {23.0 * kPi / 180.0, 110.0 * kPi / 180.0, UnixToJD(unixSeconds), true};
}

// A fixed camera's calibration made an hour before the event, its centre
// `altDeg` high.
CalibrationSnapshot Active(double altDeg = 55.0, bool lens = true)
{
    CalibrationSnapshot s;
    s.image_width = kWidth;
    s.image_height = kHeight;
    const ProjectionContext c = ContextAt(kEvent - 3600);
    PlatePointingModel& p = s.solution.pointing;
    ApparentAltAzToTrueRaDec(c.jd, c.lat_rad, c.lon_rad, false, altDeg * kDegToRad, 160 * kDegToRad, p.ra0_rad,
                             p.dec0_rad);
    p.roll_rad = 0.6;
    p.scale_x = p.scale_y = 180.0;
    if (lens) {
        s.solution.distortion.type = kDistortionRadial3;
        InitializeDistortionModel(s.solution.distortion, kCx, kCy, false);
    }
    NormalizePointingModel(p, &c, kCx, kCy, &s.solution.distortion);
    s.solution.converged = true;
    return s;
}

// The active calibration as seen at the event time.
PlateCalibSolution Seen(const CalibrationSnapshot& active)
{
    PlateCalibSolution s = active.solution;
    CorrectedPointingModel(active.solution.pointing, ContextAt(kEvent), kCx, kCy, s.pointing,
                           &active.solution.distortion);
    return s;
}

CatalogStar Star(int32_t id, double ra, double dec, float vmag = 3.0f, float bv = 0.5f)
{
    CatalogStar s;
    s.id = id;
    s.ra_rad = ra;
    s.dec_rad = dec;
    s.vmag = vmag;
    s.bv = bv;
    return s;
}

TEST(CandidateCatalog, ValidCatalog)
{
    EXPECT_TRUE(ValidCatalog(GetBsc5Catalog()));
    const CatalogStar pole = Star(0, 0.0, kPi / 2, 1.0f, 99.0f);
    EXPECT_TRUE(ValidCatalog({&pole, 1}));
    EXPECT_FALSE(ValidCatalog({}));
    EXPECT_FALSE(ValidCatalog({&pole, 0}));
    struct Case {
        const char* name;
        std::vector<CatalogStar> stars;
    };
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const Case unusable[] = {
        {"ra 2pi", {Star(1, kTwoPi, 0.1)}},
        {"ra negative", {Star(1, -1e-12, 0.1)}},
        {"dec past the pole", {Star(1, 1.0, std::nextafter(1.5707963267948966, 2.0))}},
        {"negative id", {Star(-1, 1.0, 0.1)}},
        {"NaN magnitude", {Star(1, 1.0, 0.1, nanf)}},
        {"infinite colour", {Star(1, 1.0, 0.1, 2.0f, INFINITY)}},
        {"repeated id", {Star(5, 1.0, 0.1), Star(6, 1.1, 0.1), Star(5, 1.2, 0.1)}},
    };
    for (const Case& c : unusable)
        EXPECT_FALSE(ValidCatalog({c.stars.data(), c.stars.size()})) << c.name;
}

TEST(CandidateSeed, ActiveCalibrationCarriedToTheEvent)
{
    const CalibrationSnapshot active = Active();
    const ProjectionContext ctx = ContextAt(kEvent);
    PlateCalibSolution seed;
    ASSERT_TRUE(BuildSeed(active, kEvent, ctx, seed));
    EXPECT_EQ(std::memcmp(&seed.pointing.scale_x, &active.solution.pointing.scale_x, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&seed.pointing.scale_y, &active.solution.pointing.scale_y, sizeof(double)), 0);
    EXPECT_EQ(seed.pointing.f_scale_px_per_deg, active.solution.pointing.f_scale_px_per_deg);
    EXPECT_EQ(seed.pointing.ref_time_unix, kEvent);
    EXPECT_TRUE(SameLensAndPhotometry(seed, active.solution));
    const PlateCalibSolution seen = Seen(active);
    EXPECT_EQ(seed.pointing.ra0_rad, seen.pointing.ra0_rad);
    EXPECT_EQ(seed.pointing.roll_rad, seen.pointing.roll_rad);

    CalibrationSnapshot broken = active;
    broken.solution.mag_lev = kNaN;
    EXPECT_FALSE(BuildSeed(broken, kEvent, ctx, seed));
    EXPECT_EQ(seed.pointing.ref_time_unix, kEvent);
}

// Residual samples along x with these radial errors.
std::vector<ResidualSample> Samples(std::initializer_list<double> radial)
{
    std::vector<ResidualSample> samples;
    for (double r : radial)
        samples.push_back({r, 0.0, r, r * 180.0});
    return samples;
}

TEST(CandidateStatistics, SpotValues)
{
    EXPECT_EQ(Median({3, 1, 2}), 2.0);
    EXPECT_EQ(Median({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(Median({}), 0.0);
    EXPECT_DOUBLE_EQ(Rms(Samples({3, 4})), std::sqrt(12.5));
    EXPECT_DOUBLE_EQ(Rms(Samples({0, 0, 5})), 5 / std::sqrt(3.0));
    EXPECT_EQ(Rms({}), 0.0);
    EXPECT_EQ(Rms(Samples({0, 0})), 0.0);
    EXPECT_DOUBLE_EQ(Rms(Samples({1e300, 1e300})), 1e300);  // no overflow
    EXPECT_EQ(P90(Samples({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), 9.0);
    EXPECT_EQ(P90(Samples({11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), 10.0);
    EXPECT_EQ(P90(Samples({7})), 7.0);
    EXPECT_EQ(P90({}), 0.0);
}

TEST(CandidateSplit, DistributedCells)
{
    EXPECT_TRUE(DistributedCells({0, 3, 6, 7}, 4));
    EXPECT_FALSE(DistributedCells({0, 3, 6}, 3));  // one column
    EXPECT_FALSE(DistributedCells({0, 1, 2, 4}, 5));
    EXPECT_TRUE(DistributedCells({0, 4}, 1));
    EXPECT_FALSE(DistributedCells({0, 1, 2}, 3));  // one row
    EXPECT_FALSE(DistributedCells({}, 0));
}

TEST(CandidateMappingShifts, SameRollAndUnprojectable)
{
    const CalibrationSnapshot active = Active();
    const ProjectionContext ctx = ContextAt(kEvent);
    double centre = -1, edge = -1;
    ASSERT_TRUE(MappingShifts(active, Seen(active), ctx, centre, edge));
    EXPECT_LT(centre, 1e-6);
    EXPECT_LT(edge, 1e-6);

    // A roll-only change of a lens without distortion: nothing at the
    // centre, the half-diagonal times the angle at the corners.
    const CalibrationSnapshot plain = Active(55.0, false);
    PlateCalibSolution rolled = Seen(plain);
    rolled.pointing.roll_rad += 0.01;
    ASSERT_TRUE(MappingShifts(plain, rolled, ctx, centre, edge));
    EXPECT_LT(centre, 1e-6);
    EXPECT_NEAR(edge, std::hypot(kCx, kCy) * 0.01, 0.2);

    // A corner the candidate cannot show: false, not a large number.
    PlateCalibSolution away = Seen(active);
    away.pointing.ra0_rad = WrapTo(away.pointing.ra0_rad + kPi, kTwoPi);
    away.pointing.dec0_rad = -away.pointing.dec0_rad;
    EXPECT_FALSE(MappingShifts(active, away, ctx, centre, edge));
    PlateCalibSolution broken = Seen(active);
    broken.distortion.params_rev_x[0] = kNaN;
    EXPECT_FALSE(MappingShifts(active, broken, ctx, centre, edge));
}

TEST(CandidateRender, ReproducesTheSeenPointing)
{
    for (double alt : {90.0, 89.99, 45.0, 20.0, 10.0}) {
        const CalibrationSnapshot active = Active(alt);
        const ProjectionContext ctx = ContextAt(kEvent);
        PlateCalibSolution seen = Seen(active);
        seen.pointing.roll_rad = WrapPi(seen.pointing.roll_rad + 0.002);  // the fit turned the plate a little
        PlateCalibSolution formal;
        ASSERT_TRUE(RenderToFormalEvent(seen, ctx, kCx, kCy, formal)) << alt;
        PlatePointingModel carried;
        CorrectedPointingModel(formal.pointing, ctx, kCx, kCy, carried, &formal.distortion);
        EXPECT_LE(std::fabs(std::remainder(carried.ra0_rad - seen.pointing.ra0_rad, kTwoPi)), 1e-10) << alt;
        EXPECT_LE(std::fabs(carried.dec0_rad - seen.pointing.dec0_rad), 1e-10) << alt;
        EXPECT_LE(std::fabs(std::remainder(carried.roll_rad - seen.pointing.roll_rad, kTwoPi)), 1e-10) << alt;
        EXPECT_EQ(formal.pointing.ref_time_unix, seen.pointing.ref_time_unix);
        EXPECT_EQ(formal.pointing.pos_angle_ref_rad, formal.pointing.roll_rad);
        EXPECT_TRUE(FixedFieldsEqual(formal, seen));
        // The stored centre carries no refraction: it lies below the seen one
        // (the same at the zenith, where there is none).
        const double lowered = AngularSep(formal.pointing.ra0_rad, formal.pointing.dec0_rad, seen.pointing.ra0_rad,
                                          seen.pointing.dec0_rad);
        if (alt < 80)
            EXPECT_GT(lowered, 1e-5) << alt;
    }
    PlateCalibSolution bad = Seen(Active());
    bad.pointing.dec0_rad = kNaN;
    PlateCalibSolution out;
    EXPECT_FALSE(RenderToFormalEvent(bad, ContextAt(kEvent), kCx, kCy, out));
}

TEST(CandidateGuards, FiniteSolution)
{
    const PlateCalibSolution good = Active().solution;
    ASSERT_TRUE(FiniteSolution(good));
    struct Case {
        const char* name;
        std::function<void(PlateCalibSolution&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"ra0 2pi", [](PlateCalibSolution& s) { s.pointing.ra0_rad = kTwoPi; }, false},
        {"ra0 negative", [](PlateCalibSolution& s) { s.pointing.ra0_rad = -1e-9; }, false},
        {"dec0 past the pole", [](PlateCalibSolution& s) { s.pointing.dec0_rad = std::nextafter(kPi / 2, 2.0); },
         false},
        {"dec0 at the pole", [](PlateCalibSolution& s) { s.pointing.dec0_rad = -1.5707963267948966; }, true},
        {"scale_x 0", [](PlateCalibSolution& s) { s.pointing.scale_x = 0; }, false},
        {"f_scale 0", [](PlateCalibSolution& s) { s.pointing.f_scale_px_per_deg = 0; }, true},
        {"type 6", [](PlateCalibSolution& s) { s.distortion.type = 6; }, false},
        {"type -1", [](PlateCalibSolution& s) { s.distortion.type = -1; }, false},
        {"NaN in a vector", [](PlateCalibSolution& s) { s.distortion.params_fwd_y.push_back(kNaN); }, false},
        {"infinite color term", [](PlateCalibSolution& s) { s.color_term = INFINITY; }, false},
        {"not converged", [](PlateCalibSolution& s) { s.converged = false; }, true},
        {"negative fit residual", [](PlateCalibSolution& s) { s.rms_px = -1; }, true},
    };
    for (const Case& c : cases) {
        PlateCalibSolution s = good;
        c.change(s);
        EXPECT_EQ(FiniteSolution(s), c.accepted) << c.name;
    }
    EXPECT_TRUE(FiniteVector({}));
    EXPECT_FALSE(FiniteVector({1.0, -INFINITY}));
}

TEST(CandidateGuards, FixedFieldsEqual)
{
    const PlateCalibSolution a = Active().solution;
    struct Case {
        const char* name;
        std::function<void(PlateCalibSolution&)> change;
        bool equal;
    };
    const Case cases[] = {
        {"centre, roll and statistics may differ",
         [](PlateCalibSolution& s) {
             s.pointing.ra0_rad += 0.1;
             s.pointing.roll_rad += 0.1;
             s.rms_px = 9;
             s.converged = false;
         },
         true},
        {"trailing 0", [](PlateCalibSolution& s) { s.distortion.params.push_back(0.0); }, false},
        {"reference time", [](PlateCalibSolution& s) { s.pointing.ref_time_unix += 1; }, false},
        {"-0 equals +0", [](PlateCalibSolution& s) { s.color_term = -0.0; }, true},
        {"photometry flag", [](PlateCalibSolution& s) { s.photom_valid = true; }, false},
        {"distortion flag", [](PlateCalibSolution& s) { s.distortion.asymmetry_corr = true; }, false},
    };
    for (const Case& c : cases) {
        PlateCalibSolution b = a;
        c.change(b);
        EXPECT_EQ(FixedFieldsEqual(a, b), c.equal) << c.name;
    }
    PlateCalibSolution n1 = a, n2 = a;
    n1.mag_lev = n2.mag_lev = kNaN;
    EXPECT_FALSE(FixedFieldsEqual(n1, n2));
}

TEST(CandidateGuards, FiniteMetrics)
{
    CandidateMetrics good;
    good.expected_star_count = 30;
    good.cell_expected = {10, 10, 10, 0, 0, 0, 0, 0, 0};
    good.match_count = 20;
    good.cell_matched = {8, 6, 6, 0, 0, 0, 0, 0, 0};
    good.cell_match_ratio = {0.8, 0.6, 0.6, 0, 0, 0, 0, 0, 0};
    good.inlier_count = 18;
    good.inlier_ratio = 0.9;
    good.validation_p90_px = good.validation_max_px = 1.0;
    good.rank_score = -3;
    ASSERT_TRUE(FiniteMetrics(good));
    struct Case {
        const char* name;
        std::function<void(CandidateMetrics&)> change;
    };
    const Case rejected[] = {
        {"inliers over matches", [](CandidateMetrics& m) { m.inlier_count = 21; }},
        {"grid cells 10", [](CandidateMetrics& m) { m.grid_cell_count = 10; }},
        {"inlier ratio 1.0000001", [](CandidateMetrics& m) { m.inlier_ratio = 1.0000001; }},
        {"max below p90", [](CandidateMetrics& m) { m.validation_max_px = 0.9; }},
        {"cells not adding up", [](CandidateMetrics& m) { m.cell_expected[8] = 1; }},
        {"matched cells not adding up", [](CandidateMetrics& m) { m.cell_matched[0] = 9; }},
        {"cell ratio above 1", [](CandidateMetrics& m) { m.cell_match_ratio[0] = 1.5; }},
        {"negative shift", [](CandidateMetrics& m) { m.edge_shift_px = -1; }},
        {"NaN rank", [](CandidateMetrics& m) { m.rank_score = kNaN; }},
    };
    for (const Case& c : rejected) {
        CandidateMetrics m = good;
        c.change(m);
        EXPECT_FALSE(FiniteMetrics(m)) << c.name;
    }
}

}  // namespace
}  // namespace ov
