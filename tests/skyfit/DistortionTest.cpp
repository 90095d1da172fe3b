/*
 * Exercises the lens distortion model: how many coefficients each type has, how incomplete or
 * older coefficient sets are normalised, and how offsets from the image centre are distorted and
 * restored. ApplyDistortion works from the reverse set, and RemoveDistortion undoes it with the
 * forward set or, for polynomial types without one, by iteration. NormalizeDistortionModel fills
 * the separate lists and the compact params list that both depend on. Because the coefficients
 * enter the calibration fingerprint, some tests also check that normalising yields the expected
 * one and does not alter it when repeated. Sizes passed as 960 and 540 are half the width and
 * height of the frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "skyfit/CalibrationStore.h"
#include "skyfit/SkyFitDistortion.h"

namespace ov {
namespace {

// One combination of type and flags with the number of coefficients expected for it, counted per
// axis for the polynomial types.
struct CountCase {
    int32_t type;
    bool force;
    bool equal;
    bool asym;
    std::size_t count;
};

TEST(DistortionModel, ParamCountPerTypeAndFlags)
{
    // Radial types add up their parts: two for the centre unless it is forced, one for the aspect
    // unless it is equal, two for asymmetry, then one or two radial terms. Radial5 with a free
    // centre, free aspect and asymmetry has 2 + 1 + 2 + 2 = 7. Polynomial types have 12, 13 or 14
    // whatever the flags say, and unknown types have none.
    const CountCase cases[] = {
        {kDistortionPointingOnly, false, false, false, 0},
        {kDistortionRadial3, false, false, false, 4},  // x0n, y0n, xy, k1
        {kDistortionRadial3, false, true, false, 3},
        {kDistortionRadial3, true, true, false, 1},  // k1 only
        {kDistortionRadial3, false, false, true, 6},
        {kDistortionRadial5, false, false, true, 7},
        {kDistortionRadial5, false, true, false, 4},
        {kDistortionRadial5, true, true, false, 2},
        {kDistortionPoly3Radial, false, true, false, 12},
        {kDistortionPoly3Radial3, false, true, false, 13},
        {kDistortionPoly3Radial5, true, false, true, 14},
        {6, false, false, false, 0},
        {-1, false, false, false, 0},
    };
    for (const auto& c : cases) {
        DistortionModel m;
        m.type = c.type;
        m.force_distortion_centre = c.force;
        m.equal_aspect = c.equal;
        m.asymmetry_corr = c.asym;
        EXPECT_EQ(DistortionParamCount(m), c.count)
            << "type " << c.type << " force " << c.force << " equal " << c.equal << " asym " << c.asym;
    }
}

TEST(DistortionModel, DefaultsAndTypeNames)
{
    DistortionModel m;
    EXPECT_EQ(m.type, 0);
    EXPECT_TRUE(m.equal_aspect);
    EXPECT_FALSE(m.force_distortion_centre);
    EXPECT_FALSE(m.asymmetry_corr);
    EXPECT_STREQ(DistortionTypeName(0), "pointing_only");
    EXPECT_STREQ(DistortionTypeName(1), "radial3");
    EXPECT_STREQ(DistortionTypeName(2), "radial5");
    EXPECT_STREQ(DistortionTypeName(3), "poly3+radial");
    EXPECT_STREQ(DistortionTypeName(4), "poly3+radial3");
    EXPECT_STREQ(DistortionTypeName(5), "poly3+radial5");
    // Types outside the known range fall back to the name of type 0.
    EXPECT_STREQ(DistortionTypeName(6), "pointing_only");
    EXPECT_STREQ(DistortionTypeName(-1), "pointing_only");
}

TEST(NormalizeDistortionModel, TypeZeroLosesAllVectors)
{
    DistortionModel m;
    m.params = {1, 2};
    m.params_fwd_x = {3};
    m.params_fwd_y = {4};
    m.params_rev_x = {5};
    m.params_rev_y = {6};
    // The model still has its default type 0, which uses no coefficients, so leftovers in any list
    // have to go. The zero sizes do not matter here.
    NormalizeDistortionModel(m, 0, 0);
    EXPECT_TRUE(m.params.empty());
    EXPECT_TRUE(m.params_fwd_x.empty());
    EXPECT_TRUE(m.params_fwd_y.empty());
    EXPECT_TRUE(m.params_rev_x.empty());
    EXPECT_TRUE(m.params_rev_y.empty());
}

TEST(NormalizeDistortionModel, CompactPolynomialFillsReverseSetOnly)
{
    DistortionModel m;
    m.type = kDistortionPoly3Radial;
    // The compact form holds the x coefficients and then the y ones. With 12 per axis, values 1 to
    // 12 belong to x and 13 to 24 to y, which is why the reverse y list must begin with 13.
    for (int i = 0; i < 24; ++i)
        m.params.push_back(i + 1);
    m.params.push_back(99);  // beyond 2n: ignored
    NormalizeDistortionModel(m, 640, 360);
    ASSERT_EQ(m.params_rev_x.size(), 12u);
    ASSERT_EQ(m.params_rev_y.size(), 12u);
    EXPECT_EQ(m.params_rev_x.front(), 1);
    EXPECT_EQ(m.params_rev_y.front(), 13);
    // The forward set stays empty on purpose: that is what makes RemoveDistortion invert the
    // polynomial by iteration.
    EXPECT_TRUE(m.params_fwd_x.empty());
    EXPECT_TRUE(m.params_fwd_y.empty());
    ASSERT_EQ(m.params.size(), 24u);
    EXPECT_EQ(m.params.back(), 24);
}

TEST(NormalizeDistortionModel, PolynomialVectorsCutPaddedAndCopiedFromPartner)
{
    DistortionModel m;
    m.type = kDistortionPoly3Radial3;
    m.params_rev_x.assign(20, 1.0);  // cut to 13
    m.params_rev_y = {2.0, 3.0};     // filled up to 13
    m.params_fwd_x = {4.0};
    NormalizeDistortionModel(m, 0, 0);
    EXPECT_EQ(m.params_rev_x, std::vector<double>(13, 1.0));
    std::vector<double> y(13, 0.0);
    y[0] = 2.0;
    y[1] = 3.0;
    EXPECT_EQ(m.params_rev_y, y);
    ASSERT_EQ(m.params_fwd_x.size(), 13u);
    EXPECT_EQ(m.params_fwd_x[0], 4.0);
    EXPECT_EQ(m.params_fwd_y, y);  // copied from its reverse partner
    ASSERT_EQ(m.params.size(), 26u);
    // The compact list is rebuilt as two blocks of 13, so index 13 is the first y coefficient.
    EXPECT_EQ(m.params[13], 2.0);
}

TEST(NormalizeDistortionModel, PolynomialWithoutForwardSetCopiesItFromTheReverseSet)
{
    DistortionModel m;
    m.type = kDistortionPoly3Radial;
    m.params_rev_x.assign(12, 1e-3);
    m.params_rev_y.assign(12, -1e-3);
    NormalizeDistortionModel(m, 640, 360);
    // Unlike a model given in compact form, one given by its reverse lists gets a forward set.
    EXPECT_EQ(m.params_fwd_x, m.params_rev_x);
    EXPECT_EQ(m.params_fwd_y, m.params_rev_y);
    EXPECT_EQ(m.params.size(), 24u);
}

// The fingerprint of the normalised model is the one a store written by the
// canonical rules holds: the forward set is copied from the reverse set.
TEST(NormalizeDistortionModel, ReverseOnlyModelHasTheCanonicalFingerprint)
{
    CalibrationSnapshot s;
    s.camera_id = 3;
    s.calibration_id = 12;
    s.image_width = 1920;
    s.image_height = 1080;
    s.solution.pointing.scale_x = 60.5;
    s.solution.pointing.scale_y = 60.25;
    s.solution.converged = true;
    DistortionModel& m = s.solution.distortion;
    m.type = kDistortionPoly3Radial;
    // Both lists are shorter than the 12 values needed and are padded with zeros, which the
    // expected strings below spell out.
    m.params_rev_x = {2.0, 1e-3};
    m.params_rev_y = {-1.0, 0.0, 2e-3};
    NormalizeDistortionModel(m, 0, 0);
    const std::string x = "12:2;0.001;0;0;0;0;0;0;0;0;0;0;";
    const std::string y = "12:-1;0;0.002;0;0;0;0;0;0;0;0;0;";
    // The compact list of 24 holds x and then y. The pair x + y follows twice, because the forward
    // and reverse sets are equal after normalising.
    EXPECT_EQ(RootCalibrationFingerprintText(s),
              "calibration_id:12;width:1920;height:1080;60.5;60.25;3;1;0;0;24:2;0.001;0;0;0;0;0;0;0;0;0;0;-1;0;"
              "0.002;0;0;0;0;0;0;0;0;0;" +
                  x + y + x + y + "0;0.001;0;1;0;0;");
    EXPECT_EQ(BuildRootCalibrationFingerprint(s), "fa88af6a5f3454a6");
}

TEST(NormalizeDistortionModel, OneAxisReverseModelRoundTrips)
{
    for (int32_t type : {kDistortionPoly3Radial, kDistortionPoly3Radial3, kDistortionPoly3Radial5}) {
        for (const bool xAxis : {true, false}) {
            DistortionModel m;
            m.type = type;
            (xAxis ? m.params_rev_x : m.params_rev_y) = {2.0, 1e-3, -2e-4};
            NormalizeDistortionModel(m, 960, 540);
            for (const auto& [x0, y0] : {std::pair{100.0, 50.0}, std::pair{-700.0, 400.0}, std::pair{0.0, 0.0}}) {
                // Both functions change their arguments in place, so the starting point stays in
                // x0 and y0 for the comparison.
                double x = x0, y = y0;
                ApplyDistortion(m, 960, 540, x, y);
                RemoveDistortion(m, 960, 540, x, y);
                EXPECT_NEAR(x, x0, 1e-6) << type << " x axis " << xAxis;
                EXPECT_NEAR(y, y0, 1e-6) << type << " x axis " << xAxis;
            }
        }
    }
}

TEST(NormalizeDistortionModel, EmptyPolynomialIsReinitialisedWithHalfPixelConstants)
{
    DistortionModel m;
    m.type = kDistortionPoly3Radial5;
    // A compact model of this type needs 2 * 14 = 28 values. These three are dropped and do not
    // end up as the first coefficients.
    m.params = {1, 2, 3};  // too short to be a compact model
    NormalizeDistortionModel(m, 640, 360);
    for (const auto* v : {&m.params_fwd_x, &m.params_fwd_y, &m.params_rev_x, &m.params_rev_y}) {
        ASSERT_EQ(v->size(), 14u);
        EXPECT_EQ((*v)[0], 0.5);
        for (std::size_t i = 1; i < v->size(); ++i)
            EXPECT_EQ((*v)[i], 0.0);
    }
    EXPECT_EQ(m.params.size(), 28u);
}

TEST(NormalizeDistortionModel, RadialCompactOfTwoValuesIsTheOldestForm)
{
    for (int32_t type : {kDistortionRadial3, kDistortionRadial5}) {
        DistortionModel m;
        m.type = type;
        // Both flags start out opposite to what the old form implies, so the checks below show
        // that normalising really sets them.
        m.equal_aspect = false;
        m.asymmetry_corr = true;
        m.params = {-0.01, 0.002};
        NormalizeDistortionModel(m, 0, 0);
        EXPECT_TRUE(m.equal_aspect);
        EXPECT_TRUE(m.force_distortion_centre);
        EXPECT_FALSE(m.asymmetry_corr);
        // The two values are k1 and k2. Radial3 has room for k1 alone, while radial5 keeps both.
        const std::vector<double> expected =
            type == kDistortionRadial3 ? std::vector<double>{-0.01} : std::vector<double>{-0.01, 0.002};
        EXPECT_EQ(m.params_fwd_x, expected);
        EXPECT_EQ(m.params_rev_x, expected);
        EXPECT_EQ(m.params, expected);
        // Radial types keep their coefficients in the x lists; the y lists stay empty.
        EXPECT_TRUE(m.params_fwd_y.empty());
        EXPECT_TRUE(m.params_rev_y.empty());
    }
}

TEST(NormalizeDistortionModel, RadialWithoutCoefficientsStartsHalfAPixelOff)
{
    DistortionModel m;
    m.type = kDistortionRadial3;
    m.equal_aspect = false;
    NormalizeDistortionModel(m, 640, 360);
    // The order is centre x, centre y, aspect, k1. The centre is a fraction of the half size, so
    // 0.5 / 640 is half a pixel. It needs the real image size, unlike the cases that pass zeros.
    const std::vector<double> expected = {0.5 / 640, 0.5 / 360, 0.0, 0.0};
    EXPECT_EQ(m.params_fwd_x, expected);
    EXPECT_EQ(m.params_rev_x, expected);
    EXPECT_EQ(m.params, expected);
}

TEST(NormalizeDistortionModel, IsIdempotentAndKeepsTheFingerprint)
{
    // The models cover reverse only, forward only, compact, empty and one-sided input, since each
    // is filled in by a different route and each result must survive a second pass unchanged.
    std::vector<DistortionModel> models(7);
    models[0].type = kDistortionRadial3;
    models[0].params_rev_x = {0.01, -0.02, -0.05};
    models[1].type = kDistortionRadial5;
    models[1].asymmetry_corr = true;
    models[1].params_fwd_x = {0.01, 0.02, 0.001, 0.1, -0.03, 0.004};
    models[2].type = kDistortionPoly3Radial;
    models[2].params_rev_x.assign(12, 1e-4);
    models[2].params_rev_y.assign(12, -1e-4);
    models[3].type = kDistortionPoly3Radial3;
    models[3].params.assign(26, 2e-5);  // compact: the forward set stays empty
    models[4].type = kDistortionPoly3Radial5;
    models[5].type = kDistortionPoly3Radial;
    models[5].params_rev_y = {2.0, 1e-3};
    models[6].type = kDistortionPoly3Radial5;
    models[6].params_fwd_x = {0.5, 1e-3};
    models[6].params_rev_y = {-0.5};
    for (auto m : models) {
        NormalizeDistortionModel(m, 640, 360);
        DistortionModel again = m;
        NormalizeDistortionModel(again, 640, 360);
        EXPECT_EQ(again.params, m.params) << m.type;
        EXPECT_EQ(again.params_fwd_x, m.params_fwd_x) << m.type;
        EXPECT_EQ(again.params_fwd_y, m.params_fwd_y) << m.type;
        EXPECT_EQ(again.params_rev_x, m.params_rev_x) << m.type;
        EXPECT_EQ(again.params_rev_y, m.params_rev_y) << m.type;

        CalibrationSnapshot once;
        once.camera_id = 1;
        once.calibration_id = 1;
        once.image_width = 1280;
        once.image_height = 720;
        once.solution.pointing.scale_x = once.solution.pointing.scale_y = 100.0;
        once.solution.converged = true;
        // Copied before the distortion is set, so the two snapshots can differ only in their
        // models.
        CalibrationSnapshot twice = once;
        once.solution.distortion = m;
        twice.solution.distortion = again;
        // Two unusable snapshots would both give an empty string and compare equal, so this check
        // has to come first.
        EXPECT_FALSE(BuildRootCalibrationFingerprint(once).empty());
        EXPECT_EQ(BuildRootCalibrationFingerprint(twice), BuildRootCalibrationFingerprint(once)) << m.type;
    }
}

TEST(ApplyDistortion, RadialCentreOnlyShiftsTheOffset)
{
    DistortionModel m;
    m.type = kDistortionRadial3;  // equal aspect: x0n, y0n, k1
    m.params_rev_x = {0.0, 0.0, 0.0};
    double x = 123.0, y = -45.0;
    ApplyDistortion(m, 640, 360, x, y);
    EXPECT_EQ(x, 123.0);
    EXPECT_EQ(y, -45.0);

    // With k1 at zero only the centre acts: 10 / 640 of the half width of 640 is 10 pixels, which
    // takes x from 123 to 133.
    m.params_rev_x = {10.0 / 640.0, 0.0, 0.0};
    ApplyDistortion(m, 640, 360, x, y);
    EXPECT_NEAR(x, 133.0, 1e-12);
    EXPECT_EQ(y, -45.0);
}

TEST(ApplyDistortion, RadialCentreWrapsIntoTheImage)
{
    DistortionModel m;
    m.type = kDistortionRadial3;
    // A centre of 1.5 lies outside the range from -1 to 1 and wraps to 1.5 - 2 = -0.5, and -0.5 *
    // 640 is -320.
    m.params_rev_x = {1.5, 0.0, -0.2};
    double x = 0.0, y = 0.0;  // the plate centre: no radial term
    ApplyDistortion(m, 640, 360, x, y);
    EXPECT_DOUBLE_EQ(x, -320.0);
    EXPECT_DOUBLE_EQ(y, 0.0);
}

TEST(ApplyDistortion, UnusableModelsLeaveTheOffset)
{
    std::vector<DistortionModel> models(4);
    models[0].type = kDistortionPointingOnly;
    models[1].type = kDistortionRadial3;  // no coefficients at all
    models[2].type = kDistortionRadial3;
    models[2].equal_aspect = false;
    models[2].params_rev_x = {0.1, 0.1, 0.0};  // k1 missing
    models[3].type = kDistortionPoly3Radial;
    // The y list is complete, but one coefficient missing in x must disable both axes and not just
    // the short one.
    models[3].params_rev_x.assign(11, 0.3);  // too short
    models[3].params_rev_y.assign(12, 0.3);
    for (const auto& m : models) {
        double x = 10.0, y = 20.0;
        ApplyDistortion(m, 640, 360, x, y);
        RemoveDistortion(m, 640, 360, x, y);
        // Compared exactly: an unusable model must leave the offset as it was, without even a
        // rounding change.
        EXPECT_EQ(x, 10.0);
        EXPECT_EQ(y, 20.0);
    }
}

TEST(RemoveDistortion, PolynomialWithoutForwardSetIsInvertedByIteration)
{
    DistortionModel m;
    m.type = kDistortionPoly3Radial;
    // The compact list is used here without normalising first. Index 0 is the constant term of x
    // and index 12 that of y.
    m.params.assign(24, 0.0);
    m.params[0] = 0.5;
    m.params[12] = 0.5;
    double x = 100.0, y = -50.0;
    // ApplyDistortion subtracts the constant of 0.5, so its inverse adds it back: 100 becomes
    // 100.5 and -50 becomes -49.5.
    RemoveDistortion(m, 640, 360, x, y);
    EXPECT_DOUBLE_EQ(x, 100.5);
    EXPECT_DOUBLE_EQ(y, -49.5);
}

// Fits the forward radial coefficients to a reverse set, as a solver would:
// with u' = u (1 - s(u)) the forward scale must be s(u) / (1 - s(u)).
// Least squares over the radii of the frame, one or two unknowns.
std::vector<double> FitForwardRadial(double k1, double k2, bool quintic, double uMax)
{
    double m11 = 0, m12 = 0, m22 = 0, b1 = 0, b2 = 0;
    // Sampling begins at 1, since radius zero would add nothing to the sums.
    for (int i = 1; i <= 400; ++i) {
        const double u = uMax * i / 400.0;
        const double s = k1 * u * u + k2 * u * u * u * u;
        const double up = u * (1.0 - s);
        // The factor that leads from u' back to u is 1 + target. With u = 1 and s = -0.002, u' is
        // 1.002, target is about -0.001996, and 1.002 * 0.998004 gives 1 again.
        const double target = s / (1.0 - s);
        const double a1 = up * up, a2 = a1 * a1;
        // Sums of the normal equations for the two basis functions, the second and fourth powers
        // of the distorted radius.
        m11 += a1 * a1;
        m12 += a1 * a2;
        m22 += a2 * a2;
        b1 += a1 * target;
        b2 += a2 * target;
    }
    // With a single unknown the equations reduce to one division, and the sums for the fourth
    // power are not used.
    if (!quintic)
        return {b1 / m11};
    // Solves the two equations by Cramer's rule. The determinant is not zero because the two
    // powers are not proportional over several different radii.
    const double det = m11 * m22 - m12 * m12;
    return {(b1 * m22 - b2 * m12) / det, (m11 * b2 - m12 * b1) / det};
}

void ExpectRoundTripOverFrame(const DistortionModel& m, double tolerance)
{
    const double hx = 960, hy = 540;
    double worst = 0.0;
    // The steps divide the frame evenly, 31 rows by 41 columns, so the edges, the corners and the
    // centre are among the points.
    for (double y = -hy; y <= hy; y += 36) {
        for (double x = -hx; x <= hx; x += 48) {
            double dx = x, dy = y;
            ApplyDistortion(m, hx, hy, dx, dy);
            RemoveDistortion(m, hx, hy, dx, dy);
            // Keeps the largest error, so a bad model gives one failure with the worst distance
            // and not one for each of 1271 points.
            worst = std::max(worst, std::hypot(dx - x, dy - y));
        }
    }
    EXPECT_LT(worst, tolerance) << "type " << m.type;
}

TEST(DistortionRoundTrip, PolynomialTypesInvertByIteration)
{
    for (int32_t type : {kDistortionPoly3Radial, kDistortionPoly3Radial3, kDistortionPoly3Radial5}) {
        DistortionModel m;
        m.type = type;
        // About a pixel or two from each group of terms at the frame corner.
        const std::vector<double> cx = {0.3,    1.5e-3, -8e-4, 1e-6, -5e-7, 8e-7,  1e-9,
                                        -5e-10, 7e-10,  3e-10, 1e-6, -4e-7, 8e-13, 1e-18};
        const std::vector<double> cy = {-0.2,  6e-4,  1.2e-3, -7e-7, 9e-7, 4e-7,   -6e-10,
                                        8e-10, 2e-10, -9e-10, -8e-7, 5e-7, -6e-13, -2e-18};
        const std::size_t n = DistortionParamCount(m);
        // Given in the compact form, the model keeps no forward set.
        m.params.assign(cx.begin(), cx.begin() + static_cast<std::ptrdiff_t>(n));
        // Appended after the x block, which gives the compact layout of x coefficients followed by
        // y coefficients.
        m.params.insert(m.params.end(), cy.begin(), cy.begin() + static_cast<std::ptrdiff_t>(n));
        NormalizeDistortionModel(m, 960, 540);
        // If a forward set had been filled in, the round trip below would not test the iteration.
        ASSERT_TRUE(m.params_fwd_x.empty());
        double x = 900, y = 500;
        ApplyDistortion(m, 960, 540, x, y);
        // A model that did nothing would pass the round trip trivially, so the corner region must
        // move by more than a pixel first.
        EXPECT_GT(std::hypot(x - 900, y - 500), 1.0);  // the model does distort
        ExpectRoundTripOverFrame(m, 1e-4);
    }
}

TEST(DistortionRoundTrip, RadialTypesWithFittedForwardSets)
{
    // The radial inverse is the forward set itself, not an iteration, so the
    // round trip is as good as the forward set's fit to the reverse one; for
    // distortions of a fraction of a pixel that is within 1e-4 px.
    const double uMax = std::hypot(960.0 + 40, 540.0 + 40) / 960.0;
    {
        DistortionModel m;
        m.type = kDistortionRadial3;
        m.equal_aspect = false;
        // At the frame corner this shifts a point by roughly 0.3 pixels, small enough for a single
        // fitted coefficient to invert within the tolerance.
        const double k1 = -2e-4;
        const std::vector<double> fwd = FitForwardRadial(k1, 0.0, false, uMax);
        m.params_rev_x = {12.0 / 960, -7.0 / 540, 0.002, k1};
        // Centre and aspect are the same in both sets; only the radial term differs between the
        // two directions.
        m.params_fwd_x = {12.0 / 960, -7.0 / 540, 0.002, fwd[0]};
        ExpectRoundTripOverFrame(m, 1e-4);
    }
    {
        DistortionModel m;
        m.type = kDistortionRadial5;
        m.equal_aspect = false;
        m.asymmetry_corr = true;
        // This distortion reaches about 3 pixels at the corner, and its forward set is fitted with
        // two unknowns.
        const double k1 = -2e-3, k2 = 2e-5;
        const std::vector<double> fwd = FitForwardRadial(k1, k2, true, uMax * 1.01);
        // Seven values in the order centre, aspect, asymmetry, k1, k2. The first five must match
        // in both sets, because the fit supplies only the last two.
        m.params_rev_x = {-20.0 / 960, 15.0 / 540, -0.001, 0.003, 0.3, k1, k2};
        m.params_fwd_x = {-20.0 / 960, 15.0 / 540, -0.001, 0.003, 0.3, fwd[0], fwd[1]};
        ExpectRoundTripOverFrame(m, 1e-4);
    }
}

}  // namespace
}  // namespace ov
