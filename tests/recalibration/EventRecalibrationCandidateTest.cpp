/*
 * Checks the steps that carry a fixed camera's plate calibration to a later event and judge a
 * refitted candidate there. Most tests build on one synthetic calibration made an hour earlier: it
 * is moved to the event time, then bent by a single field or star position so that one rule
 * decides the result. The second half places stars and observations at chosen pixels and follows
 * them through projection, matching, coverage over a 3 x 3 grid and the split into fit and
 * validation matches. Expected values are worked out by hand, so changing a threshold or a tie
 * rule in the tested code shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "recalibration/EventRecalibrationCandidate.h"
#include "recalibration/PlateSamples.h"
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
    // Angles are stored in radians and the time as a Julian date. Tests that compare two pointings
    // must use contexts from the same site, as here, or the difference would include a change of
    // place.
    return {23.0 * kPi / 180.0, 110.0 * kPi / 180.0, UnixToJD(unixSeconds), true};
}

// A fixed camera's calibration made an hour before the event, its centre
// `altDeg` high.
CalibrationSnapshot Active(double altDeg = 55.0, bool lens = true)
{
    CalibrationSnapshot s;
    s.image_width = kWidth;
    s.image_height = kHeight;
    // The context is that of the calibration, not of the event. The sky turns by about 15 degrees
    // in that hour, so the stored centre has to be carried forward before it can be compared with
    // anything at kEvent.
    const ProjectionContext c = ContextAt(kEvent - 3600);
    PlatePointingModel& p = s.solution.pointing;
    // The centre is fixed by altitude and an azimuth of 160 degrees and converted at the
    // calibration's own time. A test can therefore pick a height above the horizon without working
    // out right ascension and declination.
    ApparentAltAzToTrueRaDec(c.jd, c.lat_rad, c.lon_rad, false, altDeg * kDegToRad, 160 * kDegToRad, p.ra0_rad,
                             p.dec0_rad);
    p.roll_rad = 0.6;
    p.scale_x = p.scale_y = 180.0;
    // Without the lens the distortion stays as default constructed, which lets the roll test
    // predict corner shifts by plain geometry.
    if (lens) {
        s.solution.distortion.type = kDistortionRadial3;
        InitializeDistortionModel(s.solution.distortion, kCx, kCy, false);
    }
    // Comes after centre, roll, scale and lens are set, since it takes the pointing and the
    // distortion together. Setting any of them later would leave the normalised pointing out of
    // step with its inputs.
    NormalizePointingModel(p, &c, kCx, kCy, &s.solution.distortion);
    s.solution.converged = true;
    return s;
}

// The active calibration as seen at the event time.
PlateCalibSolution Seen(const CalibrationSnapshot& active)
{
    // Copies the whole solution and then replaces only the pointing, so lens, photometry and fit
    // statistics stay those of the active calibration. Tests that compare fixed fields rely on
    // this.
    PlateCalibSolution s = active.solution;
    CorrectedPointingModel(active.solution.pointing, ContextAt(kEvent), kCx, kCy, s.pointing,
                           &active.solution.distortion);
    return s;
}

CatalogStar Star(int32_t id, double ra, double dec, float vmag = 3.0f, float bv = 0.5f)
{
    // The defaults, magnitude 3 and colour 0.5, pass the catalogue check, so a case that changes
    // one argument is rejected for that argument alone.
    CatalogStar s;
    s.id = id;
    s.ra_rad = ra;
    s.dec_rad = dec;
    s.vmag = vmag;
    s.bv = bv;
    return s;
}

// Accepts the built-in catalogue first, then the extremes, then rejects lists that each break one
// rule.
TEST(CandidateCatalog, ValidCatalog)
{
    EXPECT_TRUE(ValidCatalog(GetBsc5Catalog()));
    // A declination of exactly 90 degrees is allowed, and so is a colour as odd as 99: colour has
    // to be finite, not plausible.
    const CatalogStar pole = Star(0, 0.0, kPi / 2, 1.0f, 99.0f);
    EXPECT_TRUE(ValidCatalog({&pole, 1}));
    EXPECT_FALSE(ValidCatalog({}));
    // A valid pointer with a count of 0 is refused just like an empty view.
    EXPECT_FALSE(ValidCatalog({&pole, 0}));
    struct Case {
        const char* name;
        std::vector<CatalogStar> stars;
    };
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    // Right ascension runs from 0 up to but not including 2 pi, so 2 pi itself and -1e-12 both
    // fail. Declination includes the pole, and nextafter gives the very next double beyond it. In
    // the last case the repeated 5s are not neighbours, so comparing adjacent entries of an
    // unsorted list would miss them.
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

// Builds the seed once from a good calibration and compares it with Seen, then once from a damaged
// one.
TEST(CandidateSeed, ActiveCalibrationCarriedToTheEvent)
{
    const CalibrationSnapshot active = Active();
    const ProjectionContext ctx = ContextAt(kEvent);
    PlateCalibSolution seed;
    ASSERT_TRUE(BuildSeed(active, kEvent, ctx, seed));
    // Compares bytes instead of values, because the scales have to be copied unchanged. A value
    // comparison would let a zero of the other sign through.
    EXPECT_EQ(std::memcmp(&seed.pointing.scale_x, &active.solution.pointing.scale_x, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&seed.pointing.scale_y, &active.solution.pointing.scale_y, sizeof(double)), 0);
    EXPECT_EQ(seed.pointing.f_scale_px_per_deg, active.solution.pointing.f_scale_px_per_deg);
    EXPECT_EQ(seed.pointing.ref_time_unix, kEvent);
    EXPECT_TRUE(SameLensAndPhotometry(seed, active.solution));
    const PlateCalibSolution seen = Seen(active);
    // Exact equality, with no tolerance: the seed has to follow the same arithmetic as
    // CorrectedPointingModel in Seen. Reordering the computation in BuildSeed could fail here by
    // one last bit.
    EXPECT_EQ(seed.pointing.ra0_rad, seen.pointing.ra0_rad);
    EXPECT_EQ(seed.pointing.roll_rad, seen.pointing.roll_rad);

    CalibrationSnapshot broken = active;
    // A single NaN in a photometry field is enough to refuse the whole calibration, even though
    // the pointing is fine. The reference time written by the earlier success is still there
    // afterwards.
    broken.solution.mag_lev = kNaN;
    EXPECT_FALSE(BuildSeed(broken, kEvent, ctx, seed));
    EXPECT_EQ(seed.pointing.ref_time_unix, kEvent);
}

// Residual samples along x with these radial errors.
std::vector<ResidualSample> Samples(std::initializer_list<double> radial)
{
    // The second component is 0, so for r >= 0 the third member equals the length of the first
    // two, which is the relation ConsistentResidual demands.
    std::vector<ResidualSample> samples;
    for (double r : radial)
        samples.push_back({r, 0.0, r, r * 180.0});
    return samples;
}

// Hand-worked values for each statistic, including empty input, which gives 0 and not NaN.
TEST(CandidateStatistics, SpotValues)
{
    EXPECT_EQ(Median({3, 1, 2}), 2.0);
    // Input need not be sorted. With an even count the two middle values are averaged: (2 + 3) / 2
    // = 2.5.
    EXPECT_EQ(Median({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(Median({}), 0.0);
    // (9 + 16) / 2 = 12.5 under the root: the mean is taken over the number of samples, with no
    // correction for degrees of freedom.
    EXPECT_DOUBLE_EQ(Rms(Samples({3, 4})), std::sqrt(12.5));
    EXPECT_DOUBLE_EQ(Rms(Samples({0, 0, 5})), 5 / std::sqrt(3.0));
    EXPECT_EQ(Rms({}), 0.0);
    EXPECT_EQ(Rms(Samples({0, 0})), 0.0);
    // Squaring 1e300 directly gives infinity, so the values have to be scaled down before they are
    // squared.
    EXPECT_DOUBLE_EQ(Rms(Samples({1e300, 1e300})), 1e300);  // no overflow
    // The percentile is a sample, not an interpolation: its rank is 0.9 n rounded up. For 10
    // samples that is rank 9, value 9; for the 11 below, 9.9 becomes rank 10, value 10.
    EXPECT_EQ(P90(Samples({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), 9.0);
    EXPECT_EQ(P90(Samples({11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), 10.0);
    EXPECT_EQ(P90(Samples({7})), 7.0);
    EXPECT_EQ(P90({}), 0.0);
}

// Cells are numbered row by row, so column = cell % 3 and row = cell / 3. Passing takes at least
// the given number of cells and also two different rows and two different columns.
TEST(CandidateSplit, DistributedCells)
{
    // Cells 0, 3 and 6 fill only column 0; cell 7 adds column 1, and with it the set passes.
    EXPECT_TRUE(DistributedCells({0, 3, 6, 7}, 4));
    EXPECT_FALSE(DistributedCells({0, 3, 6}, 3));  // one column
    // Two rows and three columns are spread enough, but four cells miss the minimum of five.
    EXPECT_FALSE(DistributedCells({0, 1, 2, 4}, 5));
    EXPECT_TRUE(DistributedCells({0, 4}, 1));
    EXPECT_FALSE(DistributedCells({0, 1, 2}, 3));  // one row
    // A minimum of 0 does not let an empty set through, since it has no rows or columns.
    EXPECT_FALSE(DistributedCells({}, 0));
}

// Compares where the active calibration and a candidate put the same points, at the image centre
// and at its edge.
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
    // Starts from the calibration as seen at the event, so the added roll is the only difference
    // left to measure.
    PlateCalibSolution rolled = Seen(plain);
    rolled.pointing.roll_rad += 0.01;
    ASSERT_TRUE(MappingShifts(plain, rolled, ctx, centre, edge));
    EXPECT_LT(centre, 1e-6);
    // A turn of 0.01 rad at 1101.5 px from the centre moves a corner by about 11 px. The 0.2 px
    // allowance covers the difference between this small-angle estimate and the real mapping.
    EXPECT_NEAR(edge, std::hypot(kCx, kCy) * 0.01, 0.2);

    // A corner the candidate cannot show: false, not a large number.
    PlateCalibSolution away = Seen(active);
    // Half a turn in right ascension together with the opposite declination points the candidate
    // at the antipode, so what the active calibration shows now lies behind it.
    away.pointing.ra0_rad = WrapTo(away.pointing.ra0_rad + kPi, kTwoPi);
    away.pointing.dec0_rad = -away.pointing.dec0_rad;
    EXPECT_FALSE(MappingShifts(active, away, ctx, centre, edge));
    PlateCalibSolution broken = Seen(active);
    // A NaN among the reverse coefficients also has to end in false. If it reached the shifts,
    // comparisons against a limit would be false and could look like a pass.
    broken.distortion.params_rev_x[0] = kNaN;
    EXPECT_FALSE(MappingShifts(active, broken, ctx, centre, edge));
}

// A round trip: RenderToFormalEvent turns a seen pointing into a stored one, and
// CorrectedPointingModel at the same event has to give the seen pointing back.
TEST(CandidateRender, ReproducesTheSeenPointing)
{
    // Includes the zenith and a point 0.01 degrees from it, where azimuth is undefined or nearly
    // so and an error in the roll would show first, and goes down to 10 degrees, where refraction
    // is strong.
    for (double alt : {90.0, 89.99, 45.0, 20.0, 10.0}) {
        const CalibrationSnapshot active = Active(alt);
        const ProjectionContext ctx = ContextAt(kEvent);
        PlateCalibSolution seen = Seen(active);
        seen.pointing.roll_rad = WrapPi(seen.pointing.roll_rad + 0.002);  // the fit turned the plate a little
        PlateCalibSolution formal;
        ASSERT_TRUE(RenderToFormalEvent(seen, ctx, kCx, kCy, formal)) << alt;
        PlatePointingModel carried;
        CorrectedPointingModel(formal.pointing, ctx, kCx, kCy, carried, &formal.distortion);
        // Right ascension and roll are compared through remainder because they wrap: values just
        // below 2 pi and just above 0 are neighbours, yet their plain difference is almost 2 pi.
        // Declination does not wrap and is subtracted directly.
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
        // The near-zenith heights are left out because refraction almost vanishes there. At 45
        // degrees it is about an arcminute, some 3e-4 rad, well above the 1e-5 limit.
        if (alt < 80) {
            EXPECT_GT(lowered, 1e-5) << alt;
        }
    }
    PlateCalibSolution bad = Seen(Active());
    bad.pointing.dec0_rad = kNaN;
    PlateCalibSolution out;
    EXPECT_FALSE(RenderToFormalEvent(bad, ContextAt(kEvent), kCx, kCy, out));
}

// Each case changes one field of a solution known to pass, so the verdict belongs to that field.
TEST(CandidateGuards, FiniteSolution)
{
    const PlateCalibSolution good = Active().solution;
    ASSERT_TRUE(FiniteSolution(good));
    struct Case {
        const char* name;
        std::function<void(PlateCalibSolution&)> change;
        bool accepted;
    };
    // The name covers more than finiteness: ranges are checked too. Right ascension excludes 2 pi
    // while declination includes both poles. A scale_x of 0 is refused but f_scale_px_per_deg may
    // be 0. The converged flag and the sign of the fit residual are not judged here, so a caller
    // that cares has to test them itself.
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
        // A fresh copy per case keeps one change from leaking into the next.
        PlateCalibSolution s = good;
        c.change(s);
        EXPECT_EQ(FiniteSolution(s), c.accepted) << c.name;
    }
    EXPECT_TRUE(FiniteVector({}));
    EXPECT_FALSE(FiniteVector({1.0, -INFINITY}));
}

// Tells the fields a refit may move, which are ignored, from those it has to leave alone.
TEST(CandidateGuards, FixedFieldsEqual)
{
    const PlateCalibSolution a = Active().solution;
    struct Case {
        const char* name;
        std::function<void(PlateCalibSolution&)> change;
        bool equal;
    };
    // Vectors are compared by length as well as by content, so a trailing 0 counts as a change
    // even where it would add nothing to a polynomial. Numbers are compared by value, so -0 and +0
    // are equal; a byte comparison would report a difference.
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
    // NaN is not equal to itself, so two solutions damaged in the same way still differ. A NaN can
    // therefore not slip through as an unchanged field.
    n1.mag_lev = n2.mag_lev = kNaN;
    EXPECT_FALSE(FixedFieldsEqual(n1, n2));
}

TEST(CandidateGuards, FiniteMetrics)
{
    // The numbers have to agree with each other: 10 + 10 + 10 = 30 expected, 8 + 6 + 6 = 20
    // matched, 8 / 10 = 0.8 in the first cell, 18 / 20 = 0.9 inliers. Change one and its partners
    // must follow, or the base case fails before the rejections are tried. The rank score alone
    // may be negative.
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
    // Mostly cross-checks between fields. For instance, one extra expected star in cell 8 makes
    // the cells sum to 31 against a total of 30, though each number is reasonable by itself.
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

namespace ov {
namespace {

using namespace candidate_detail;

ImageStarObs Obs(int32_t id, double x, double y)
{
    // Raw and corrected positions are the same, so a test does not depend on which of the two the
    // code reads.
    ImageStarObs o;
    o.id = id;
    o.x = o.raw_x = x;
    o.y = o.raw_y = y;
    o.flux = o.peak = 100.0;
    o.fwhm = 2.5;
    o.snr = 20.0;
    return o;
}

StarMatch Match(int32_t catalogId, int32_t obsId)
{
    // MakeMatch takes the observation first, while this helper takes the catalogue star first, the
    // same order as the pairs from Ids. Both are int32_t, so the compiler would not notice a swap.
    return MakeMatch(obsId, catalogId, 1.0);
}

std::vector<std::pair<int32_t, int32_t>> Ids(const std::vector<StarMatch>& matches)
{
    // Keeps the order of the matches, so one comparison checks both the pairing and the sorting.
    std::vector<std::pair<int32_t, int32_t>> ids;
    for (const StarMatch& m : matches)
        ids.emplace_back(m.catalog_id, m.obs_id);
    return ids;
}

// Invalid and duplicate are separate outcomes: the return value says whether the list can be used,
// the flag whether a repeat was the reason.
TEST(CandidateObservations, WellFormedInsideAndUnrepeated)
{
    struct Case {
        const char* name;
        std::vector<ImageStarObs> obs;
        bool valid;
        bool duplicate;
    };
    ImageStarObs nanQuality = Obs(2, 50, 50);
    nanQuality.quality = std::numeric_limits<float>::quiet_NaN();
    // Positions run from 0 up to but not including the width, so 1919.6 is inside although it
    // rounds to 1920. Two observations may share neither an id nor a position. When a list is both
    // malformed and repeated, as in the last case, malformed wins and the flag stays false.
    const Case cases[] = {
        {"empty", {}, true, false},
        {"x = width - 0.4", {Obs(1, kWidth - 0.4, 10)}, true, false},
        {"x = width", {Obs(1, kWidth, 10)}, false, false},
        {"x = -0.0001", {Obs(1, -0.0001, 10)}, false, false},
        {"negative id", {Obs(-1, 5, 10)}, false, false},
        {"same position", {Obs(1, 5, 10), Obs(2, 5, 10)}, false, true},
        {"same id", {Obs(1, 5, 10), Obs(1, 6, 10)}, false, true},
        {"NaN quality", {Obs(1, 5, 10), nanQuality}, false, false},
        {"malformed repeat", {Obs(1, 5, 10), Obs(1, kWidth, 10)}, false, false},
    };
    for (const Case& c : cases) {
        // Starts at the opposite of the expected value, so a call that forgets to write the flag
        // fails.
        bool duplicate = !c.duplicate;
        EXPECT_EQ(ValidObservations(c.obs, kWidth, kHeight, duplicate), c.valid) << c.name;
        EXPECT_EQ(duplicate, c.duplicate) << c.name;
    }
}

// A nonzero mask entry means usable. Positions are rounded to the nearest pixel before the lookup.
TEST(CandidateObservations, OnUsablePixels)
{
    ImageQualityResult q;
    q.mask.assign(static_cast<std::size_t>(kWidth) * kHeight, 0);
    q.mask[10 * kWidth + kWidth - 1] = 1;  // the last column of row 10 only
    EXPECT_TRUE(ObservationsOnValidPixels({}, q, kWidth, kHeight));
    // 1919.6 rounds to 1920, one past the last column, and has to be held at 1919. Without that
    // the index would land on the first pixel of row 11.
    EXPECT_TRUE(ObservationsOnValidPixels({Obs(1, kWidth - 0.4, 10.2)}, q, kWidth, kHeight));
    EXPECT_TRUE(ObservationsOnValidPixels({Obs(1, kWidth - 1.5, 9.5)}, q, kWidth, kHeight));  // halves up
    // 1918.4 rounds to 1918, next to the one usable pixel, so the observation is refused.
    EXPECT_FALSE(ObservationsOnValidPixels({Obs(1, kWidth - 1.6, 10)}, q, kWidth, kHeight));
    // Leaves 21119 entries, while the wanted pixel has index 10 * 1920 + 1919 = 21119, exactly one
    // past the end. The answer has to be false, not a read beyond the map.
    q.mask.resize(10 * kWidth + kWidth - 1);  // a map too short
    EXPECT_FALSE(ObservationsOnValidPixels({Obs(1, kWidth - 0.4, 10)}, q, kWidth, kHeight));
}

// The catalogue star that the seen solution shows at pixel (x, y).
CatalogStar StarAt(int32_t id, const PlateCalibSolution& seen, const ProjectionContext& ctx, double x, double y,
                   double cx, double cy, float vmag = 3.0f)
{
    double ra = 0, dec = 0;
    // Runs the projection backwards, so a test can state the pixel it wants. EXPECT is used since
    // the ASSERT macros return without a value and need a void function.
    EXPECT_TRUE(PixelToTrueSky(seen, ctx, x, y, cx, cy, ra, dec));
    return Star(id, ra, dec, vmag);
}

TEST(CandidateProjection, MagnitudeWindowAndRadius)
{
    const CalibrationSnapshot active = Active();
    const ProjectionContext ctx = ContextAt(kEvent);
    const PlateCalibSolution seen = Seen(active);
    // Pairs on either side of each limit: magnitude 6.5 stays and 6.51 goes; a position up to 12
    // px outside the image stays and one just beyond goes. The margin lets stars near the border
    // still be matched.
    const std::vector<CatalogStar> stars = {
        StarAt(1, seen, ctx, 500, 500, kCx, kCy, 6.5f),       StarAt(2, seen, ctx, 600, 500, kCx, kCy, 6.51f),
        StarAt(3, seen, ctx, -11.999, 300, kCx, kCy),         StarAt(4, seen, ctx, -12.001, 300, kCx, kCy),
        StarAt(5, seen, ctx, kWidth + 11.999, 300, kCx, kCy), StarAt(6, seen, ctx, kWidth + 12.001, 300, kCx, kCy),
        StarAt(7, seen, ctx, kCx + 300, kCy + 400, kCx, kCy),
    };
    const ProjectedCatalog p = ProjectCatalog({stars.data(), stars.size()}, seen, ctx, kWidth, kHeight);
    ASSERT_EQ(p.stars.size(), 4u);
    ASSERT_EQ(p.predicted.size(), 4u);
    const int32_t kept[] = {1, 3, 5, 7};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p.stars[i].id, kept[i]);
        // catalog_index is the position in the filtered star list, neither the star's id nor its
        // place in the input. Star 7 is the last input, yet its index is 3.
        EXPECT_EQ(p.predicted[i].catalog_index, static_cast<int32_t>(i));
    }
    EXPECT_NEAR(p.predicted[3].x, kCx + 300, 1e-6);
    // An offset of (300, 400) is 500 px, divided by the half diagonal of 1101.5 this gives about
    // 0.454.
    EXPECT_NEAR(p.predicted[3].norm_radius, 500 / std::hypot(kCx, kCy), 1e-9);
    EXPECT_TRUE(ProjectCatalog({}, seen, ctx, kWidth, kHeight).stars.empty());

    // On a 1 x 1 image the half diagonal is below 1: the plain distance.
    const CatalogStar far = StarAt(9, seen, ctx, 0.5 + 3, 0.5 + 4, 0.5, 0.5);
    const ProjectedCatalog tiny = ProjectCatalog({&far, 1}, seen, ctx, 1, 1);
    ASSERT_EQ(tiny.predicted.size(), 1u);
    EXPECT_NEAR(tiny.predicted[0].norm_radius, 5.0, 1e-6);
}

// Each star finds the observation next to it, and the result is ordered by catalogue id whatever
// the order of the inputs.
TEST(CandidateMatching, OneToOneInMatchOrder)
{
    ProjectedCatalog p;
    const int32_t ids[] = {40, 7, 22};
    const double xs[] = {100, 300, 500};
    for (int i = 0; i < 3; ++i) {
        p.stars.push_back(Star(ids[i], 0.1 * i, 0.1));
        // The first member has to be the index of the star pushed just above, since matches get
        // their catalogue id through it.
        p.predicted.push_back({i, xs[i], 200, 0.1});
    }
    // Observations listed in another order; observation 5 sits between two stars.
    const std::vector<ImageStarObs> obs = {Obs(9, 501, 200), Obs(3, 101, 201), Obs(4, 299, 200), Obs(5, 200, 200)};
    // With a reach of 3 px, star 40 takes observation 3 at 1.41 px, star 7 takes 4 and star 22
    // takes 9, each at 1 px. Observation 5 is 100 px from the nearest star and stays unmatched.
    const std::vector<StarMatch> m = BuildMatches(obs, p, 3.0);
    EXPECT_EQ(Ids(m), (std::vector<std::pair<int32_t, int32_t>>{{7, 4}, {22, 9}, {40, 3}}));
    for (const StarMatch& match : m)
        EXPECT_EQ(match.weight, 1.0);
    EXPECT_TRUE(BuildMatches(obs, p, 0.0).empty());
    EXPECT_TRUE(BuildMatches({}, p, 3.0).empty());
    EXPECT_TRUE(BuildMatches(obs, ProjectedCatalog{}, 3.0).empty());
}

TEST(CandidateCoverage, DetectableLimitIsTheMatchedNinetiethPercentile)
{
    struct Case {
        std::size_t n;
        float limit;
    };
    // Matched magnitudes are 1 to n, so the limit equals its own rank, 0.9 n rounded up: 25 gives
    // 22.5, hence 23. It follows the same ranking as P90.
    for (const Case& c : {Case{1, 1.0f}, Case{10, 9.0f}, Case{20, 18.0f}, Case{25, 23.0f}}) {
        std::vector<CatalogStar> list;
        std::vector<StarMatch> matches;
        for (std::size_t i = 0; i < c.n; ++i) {
            list.push_back(Star(static_cast<int32_t>(i + 1), 0.1, 0.1, static_cast<float>(i + 1)));
            matches.push_back(Match(static_cast<int32_t>(i + 1), static_cast<int32_t>(i + 1)));
        }
        // Ids from 100 up cannot collide with the matched ids, which end at 25. These stars are
        // unmatched, so only their magnitude decides.
        list.push_back(Star(100, 0.1, 0.1, c.limit));          // at the limit
        list.push_back(Star(101, 0.1, 0.1, c.limit + 0.01f));  // a little fainter
        list.push_back(Star(102, 0.1, 0.1, std::nanf("")));    // never
        std::unordered_set<int32_t> detectable;
        ASSERT_TRUE(BuildDetectableCatalogIds(list, matches, detectable)) << c.n;
        EXPECT_EQ(detectable.count(100), 1u) << c.n;
        EXPECT_EQ(detectable.count(101), 0u) << c.n;
        EXPECT_EQ(detectable.count(102), 0u) << c.n;
        EXPECT_EQ(detectable.count(static_cast<int32_t>(c.n)), 1u) << c.n;  // matched, fainter than the limit
    }
    // Holds a marker value to show that a failed call leaves the output alone. It fails with no
    // matches, and with a match whose star is not in the list.
    std::unordered_set<int32_t> untouched = {5};
    EXPECT_FALSE(BuildDetectableCatalogIds({Star(1, 0.1, 0.1)}, {}, untouched));
    EXPECT_FALSE(BuildDetectableCatalogIds({Star(1, 0.1, 0.1)}, {Match(2, 1)}, untouched));
    EXPECT_EQ(untouched, std::unordered_set<int32_t>{5});
}

TEST(CandidateCoverage, IncludeMatchedCatalogStars)
{
    // Unsorted and with id 10 twice, so the test sees both the sorting of the result and which
    // duplicate is taken.
    const std::vector<CatalogStar> view = {Star(30, 0.1, 0.1), Star(10, 0.2, 0.1), Star(20, 0.3, 0.1),
                                           Star(10, 0.4, 0.1)};
    std::vector<CatalogStar> list = {Star(20, 0.3, 0.1)};
    ASSERT_TRUE(
        IncludeMatchedCatalogStars({view.data(), view.size()}, {Match(30, 1), Match(10, 2), Match(20, 3)}, list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, 10);
    EXPECT_EQ(list[0].ra_rad, 0.2);  // the first of a repeated number
    EXPECT_EQ(list[2].id, 30);

    list = {Star(20, 0.3, 0.1)};
    // Star 30 is found and appended before the unknown 99 stops the call, so a caller cannot go on
    // using the list after false as if it were unchanged.
    EXPECT_FALSE(IncludeMatchedCatalogStars({view.data(), view.size()}, {Match(30, 1), Match(99, 2)}, list));
    ASSERT_EQ(list.size(), 2u);  // what was appended stays, unsorted
    EXPECT_EQ(list[1].id, 30);
}

// A grid over a 900 x 900 image whose every pixel is usable.
struct Grid {
    ProjectedCatalog projected;
    std::vector<ImageStarObs> obs;
    std::vector<StarMatch> matches;
    std::unordered_set<int32_t> detectable;
    ImageQualityResult quality;
    CandidateMetrics metrics;
    // Starts true so that a test expecting false proves PopulateGrid writes it on ordinary input.
    bool invariant = true;

    Grid() { quality.mask.assign(900 * 900, 1); }
    void Expect(int32_t id, double x, double y)
    {
        // Stars and predictions grow together, which keeps the index below, taken before the push,
        // pointing at this star. Adding to one list alone would break the link.
        projected.stars.push_back(Star(id, 0.1, 0.1));
        projected.predicted.push_back({static_cast<int32_t>(projected.predicted.size()), x, y, 0.0});
        detectable.insert(id);
    }
    void See(int32_t id, double x, double y)
    {
        // Observation ids follow the list size, so they start at 1 and do not repeat, even when
        // the same star is seen twice.
        const int32_t obsId = static_cast<int32_t>(obs.size()) + 1;
        obs.push_back(Obs(obsId, x, y));
        matches.push_back(Match(id, obsId));
    }
    bool Populate(int minimum)
    {
        return PopulateGrid(projected, matches, obs, quality, detectable, 900, 900, minimum, invariant, metrics);
    }
};

// Cells are 300 px wide and a boundary belongs to the cell on its right: x = 300 is column 1, x =
// 600 column 2.
TEST(CandidateCoverage, GridCellsAndTheirBoundaries)
{
    Grid g;
    g.Expect(1, 300, 10);         // x = w / 3: column 1
    g.Expect(2, 600, 10);         // x = 2w / 3: column 2
    g.Expect(3, 899.9999, 899);   // column 2, row 2
    g.Expect(4, 900 - 0.3, 450);  // inside: pixel column 899
    g.Expect(5, 900, 450);        // outside
    g.Expect(6, 50, 50);          // expected in cell 0, seen in cell 1
    g.quality.mask[450 * 900 + 899] = 1;
    g.See(6, 350, 50);
    EXPECT_FALSE(g.Populate(1));
    EXPECT_FALSE(g.invariant);
    // Star 5 at x = 900 is outside and dropped, leaving five. Star 6 is counted in cell 1, where
    // it was seen, not in cell 0 where it was predicted. Cell 1 then holds stars 1 and 6 with one
    // match, a ratio of 0.5. Counting it at the predicted place could leave a cell with more
    // matches than expected stars.
    EXPECT_EQ(g.metrics.expected_star_count, 5);
    EXPECT_EQ(g.metrics.cell_expected, (std::array<int32_t, 9>{0, 2, 1, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(g.metrics.cell_matched, (std::array<int32_t, 9>{0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(g.metrics.cell_match_ratio[1], 0.5);
    EXPECT_EQ(g.metrics.grid_cell_count, 1);

    // A masked prediction is not expected; its match counts where it was seen.
    Grid masked;
    masked.Expect(1, 50, 50);
    // Only the predicted pixel is blocked; the observation two pixels to the right still lies on a
    // usable one.
    masked.quality.mask[50 * 900 + 50] = 0;
    masked.See(1, 52, 50);
    masked.Populate(1);
    EXPECT_EQ(masked.metrics.cell_expected[0], 1);
    EXPECT_EQ(masked.metrics.expected_star_count, 1);
}

TEST(CandidateCoverage, CoveredCellsAndTheirSpread)
{
    // Expected / matched per cell and whether the cell counts as covered.
    struct Cell {
        int expected, matched;
        bool covered;
    };
    // A cell needs at least two expected stars, so 1 of 1 does not count, and a matched share of
    // 0.25 or more: 1 of 4 is just enough, 1 of 5 is not.
    for (const Cell& c : {Cell{2, 1, true}, Cell{1, 1, false}, Cell{4, 1, true}, Cell{5, 1, false}}) {
        Grid g;
        for (int i = 0; i < c.expected; ++i)
            g.Expect(i + 1, 10 + 20 * i, 10);
        for (int i = 0; i < c.matched; ++i)
            g.See(i + 1, 10 + 20 * i, 10);
        g.Populate(1);
        EXPECT_EQ(g.metrics.grid_cell_count, c.covered ? 1 : 0) << c.expected << "/" << c.matched;
    }
    // Covered cells at these places, with this minimum.
    struct Spread {
        std::vector<std::pair<double, double>> cells;  // a point in each covered cell
        int minimum;
        bool passes;
    };
    const Spread spreads[] = {
        {{{50, 50}, {350, 50}, {650, 50}}, 3, false},  // one row
        {{{50, 50}, {350, 350}}, 2, true},
        {{{50, 50}, {350, 350}, {650, 650}}, 4, false},  // too few
    };
    for (const Spread& s : spreads) {
        Grid g;
        int32_t id = 1;
        for (const auto& [x, y] : s.cells) {
            // Two expected stars and one match give each cell a ratio of 0.5, enough to be
            // covered, so only the number and the layout of the cells decide.
            g.Expect(id, x, y);
            g.Expect(id + 1, x + 10, y);
            g.See(id, x, y);
            id += 2;
        }
        EXPECT_EQ(g.Populate(s.minimum), s.passes);
        // Poor coverage is an ordinary refusal and has to stay distinct from contradictory input,
        // which sets the flag.
        EXPECT_FALSE(g.invariant);
    }
}

// Input that cannot come from a consistent matching: a star predicted twice, a match to an
// observation that is not in the list, and a star matched twice. The return value is false, as for
// thin coverage, so callers need the flag to tell them apart.
TEST(CandidateCoverage, ContradictionsAreInvariantViolations)
{
    Grid twice;
    twice.Expect(1, 50, 50);
    twice.Expect(1, 60, 50);
    EXPECT_FALSE(twice.Populate(1));
    EXPECT_TRUE(twice.invariant);

    Grid unknownObs;
    unknownObs.Expect(1, 50, 50);
    unknownObs.matches.push_back(Match(1, 77));
    EXPECT_FALSE(unknownObs.Populate(1));
    EXPECT_TRUE(unknownObs.invariant);

    Grid overMatched;  // one star matched twice
    overMatched.See(1, 50, 50);
    overMatched.See(1, 60, 50);
    EXPECT_FALSE(overMatched.Populate(1));
    EXPECT_TRUE(overMatched.invariant);
}

// Within a cell, matches are taken in sorted order and positions 0, 5, 10 and so on are reserved
// for validation. A cell with a single match reserves nothing, so its only star stays in the fit.
TEST(CandidateSplit, ReservationsPerCell)
{
    // n matches in cell 0 (observations in match order): reserved positions.
    struct Case {
        int n;
        std::vector<int> reserved;
    };
    for (const Case& c : {Case{1, {}}, Case{5, {0}}, Case{6, {0, 5}}, Case{11, {0, 5, 10}}}) {
        std::vector<ImageStarObs> obs;
        std::vector<StarMatch> matches;
        for (int i = 0; i < c.n; ++i) {
            // The points run from x = 10 to at most 20, all in cell 0, and catalogue id 100 + i
            // records the sorted position i.
            obs.push_back(Obs(i + 1, 10 + i, 10));
            matches.push_back(Match(100 + i, i + 1));
        }
        std::reverse(matches.begin(), matches.end());  // the input order does not matter
        const MatchSplit s = SplitMatches(matches, obs, 900, 900);
        std::vector<int> reserved;
        for (const StarMatch& m : s.validation)
            reserved.push_back(m.catalog_id - 100);
        std::sort(reserved.begin(), reserved.end());
        EXPECT_EQ(reserved, c.reserved) << c.n;
        EXPECT_EQ(s.fit.size() + s.validation.size(), matches.size());
        EXPECT_EQ(s.validation_cells.size(), c.reserved.empty() ? 0u : 1u);
        // The flags follow the order of the input matches, here reversed, not the sorted order
        // used for choosing.
        for (std::size_t i = 0; i < matches.size(); ++i)
            EXPECT_EQ(s.validation_flags[i],
                      std::count(c.reserved.begin(), c.reserved.end(), matches[i].catalog_id - 100));
        // The fit list keeps the input order too: reversed input has to come out with falling ids.
        EXPECT_TRUE(std::is_sorted(s.fit.begin(), s.fit.end(),
                                   [](const StarMatch& a, const StarMatch& b) { return a.catalog_id > b.catalog_id; }));
    }
    // Unknown observations go to the fit; the right edge and negative rows still have a cell.
    const std::vector<ImageStarObs> obs = {Obs(1, 900, -3), Obs(2, 890, 5)};
    // Position (900, -3) is held to column 2, row 0, the same cell as (890, 5). That cell then has
    // two matches and reserves the first, star 5. Observation 99 has no position, hence no cell.
    const MatchSplit s = SplitMatches({Match(5, 1), Match(6, 2), Match(7, 99)}, obs, 900, 900);
    EXPECT_EQ(Ids(s.validation), (std::vector<std::pair<int32_t, int32_t>>{{5, 1}}));
    EXPECT_EQ(s.validation_cells, (std::set<int32_t>{2}));
    EXPECT_EQ(Ids(s.fit), (std::vector<std::pair<int32_t, int32_t>>{{6, 2}, {7, 99}}));
}

// Once matches are reserved they stay reserved when the matching is rebuilt, so a later fit cannot
// learn from them.
TEST(CandidateSplit, ReservedValidationAndSorting)
{
    const std::vector<ImageStarObs> obs = {Obs(1, 10, 10), Obs(2, 500, 500), Obs(3, 800, 10), Obs(4, 20, 20)};
    const std::vector<StarMatch> reserved = {Match(11, 1), Match(13, 3)};
    // Rebuilt matches: one shares only the observation, one only the star.
    const MatchSplit s =
        SplitReservedValidation({Match(12, 1), Match(14, 2), Match(13, 4), Match(15, 9)}, obs, reserved, 900, 900);
    EXPECT_EQ(Ids(s.fit), (std::vector<std::pair<int32_t, int32_t>>{{14, 2}, {15, 9}}));
    EXPECT_EQ(Ids(s.validation), Ids(reserved));
    // Flags here cover the fit matches first and the validation matches after them, unlike
    // SplitMatches, where they line up with the input.
    EXPECT_EQ(s.validation_flags, (std::vector<uint8_t>{0, 0, 1, 1}));
    EXPECT_EQ(s.validation_cells, (std::set<int32_t>{0, 2}));
    EXPECT_TRUE(ValidationNeverFit(s.fit, s.validation));
    // Star 99 is new, but observation 3 belongs to the reserved (13, 3), so this counts as a leak.
    EXPECT_FALSE(ValidationNeverFit({Match(99, 3)}, s.validation));
    EXPECT_TRUE(ValidationNeverFit({}, {}));

    const MatchSplit none = SplitReservedValidation({Match(12, 1), Match(14, 2)}, obs, {}, 900, 900);
    EXPECT_EQ(none.fit.size(), 2u);
    EXPECT_TRUE(none.validation.empty() && none.validation_cells.empty());
    EXPECT_EQ(none.validation_flags, (std::vector<uint8_t>{0, 0}));

    // Sorted by catalogue id, then by observation id. The flag of (7, 2) has to travel with it
    // from first to last place; sorting the matches alone would mark the wrong one as validation.
    std::vector<StarMatch> m = {Match(7, 2), Match(3, 9), Match(7, 1)};
    std::vector<uint8_t> flags = {1, 0, 0};
    ASSERT_TRUE(SortMatchesAndFlags(m, flags));
    EXPECT_EQ(Ids(m), (std::vector<std::pair<int32_t, int32_t>>{{3, 9}, {7, 1}, {7, 2}}));
    EXPECT_EQ(flags, (std::vector<uint8_t>{0, 0, 1}));
    flags.push_back(1);  // not one flag per match: refused, nothing changed
    EXPECT_FALSE(SortMatchesAndFlags(m, flags));
    EXPECT_EQ(flags.size(), 4u);
}

// The third member has to be the length of the first two: for (3, 4) an error of 1e-9 passes as
// rounding and 1e-5 does not. A negative length is refused however small, and so is NaN in the
// last member, which the length check alone would not notice.
TEST(CandidateStatistics, ResidualConsistency)
{
    EXPECT_FALSE(ConsistentResidual({3, 4, 5.00001, 1}));
    EXPECT_TRUE(ConsistentResidual({3, 4, 5.000000001, 1}));
    EXPECT_FALSE(ConsistentResidual({0, 0, -1e-12, 0}));
    EXPECT_TRUE(ConsistentResidual({0, 0, 0, 0}));
    EXPECT_FALSE(ConsistentResidual({3, 4, 5, kNaN}));
}

}  // namespace
}  // namespace ov
