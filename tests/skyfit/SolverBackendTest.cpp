// The plate-solver back-end on the real test plug-in, loaded through the
// plug-in manager from a temporary directory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalog/SkyFitCatalog.h"
#include "plugin_host/PluginManager.h"
#include "skyfit/SkyFitSolverBackend.h"
#include "skyfit/SkyFitStarExtractor.h"
#include "support/LogCapture.h"
#include "support/SolverPlugin.h"
#include "support/StarField.h"
#include "support/TempDir.h"

namespace ov {
namespace {

// Drives the solver back-end with a test plug-in whose behaviour is picked by a variant name or by
// a "fault" entry in the configuration JSON. Most tests share a fixture: it builds a synthetic
// plate with exact star positions, binds and then configures the back-end, solves a copy of the
// plate in place and compares the outcome or the LastError text. The others take a back-end that
// is unbound, refused, limited or bound several times. Where the result alone cannot show what
// reached the plug-in, its log lines are searched.
constexpr double kPi = 3.14159265358979323846;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

using test::SolverPlugin;

// Catalogue stars, exact observations and matches of a known plate.
struct Plate {
    PlateCalibSolution solution;
    ProjectionContext context;
    std::vector<CatalogStar> stars;
    std::vector<ImageStarObs> obs;
    std::vector<StarMatch> matches;
    test::StarField field;
};

// Draws the catalogue through a known plate and pairs each drawn star with its true pixel
// position, so a solve has an exact answer to reach. stars, obs and matches are filled in step,
// one entry per star.
Plate ExactPlate()
{
    Plate p;
    p.solution = test::ExamplePlate(120.0, kWidth, kHeight, p.context);
    test::StarFieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.maxVmag = 5.0;
    p.field = test::GenerateStarField(p.solution, p.context, options);
    // Holds pointers into the catalogue view, so the stars are copied out below before the plate
    // is returned.
    std::map<int32_t, const CatalogStar*> byId;
    const CatalogView all = GetBsc5Catalog();
    for (uint64_t i = 0; i < all.count; ++i)
        byId[all.stars[i].id] = &all.stars[i];
    int32_t id = 1;
    for (const test::FieldStar& s : p.field.truth) {
        p.stars.push_back(*byId.at(s.catalog_id));
        ImageStarObs o;
        o.id = id++;
        o.x = s.x;
        o.y = s.y;
        // id has already moved on here: the first observation has id 1 and flux 200.
        o.flux = 100.0 * id;
        p.obs.push_back(o);
        p.matches.push_back(MakeMatch(o.id, s.catalog_id, 1.0));
    }
    return p;
}

// The seed: the centre moved about 5 px, the roll 0.3 degrees.
PlateCalibSolution Seed(const PlateCalibSolution& plate)
{
    PlateCalibSolution seed = plate;
    // At 120 arcseconds per pixel, 5 px are 600 arcseconds; divided by the arcseconds in a radian,
    // that is about 0.0029 rad.
    seed.pointing.dec0_rad += 5.0 * 120.0 / 206264.806;
    // Only the roll moves; pos_angle_ref_rad keeps the plate's value, so a solve has to bring the
    // two together again.
    seed.pointing.roll_rad += 0.3 * kPi / 180.0;
    return seed;
}

// The plug-in is declared before the back-end, so the back-end is destroyed first, while the
// plug-in it is bound to still exists.
class SolverBackendTest : public ::testing::Test {
protected:
    // Binding has to come first, since Configure fails on an unbound back-end. A test may call
    // this again to switch to another fault. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void Bind(const std::string& options = "{}")
    {
        ASSERT_TRUE(backend.SetBackend(plugin.Entry())) << backend.LastError();
        ASSERT_TRUE(backend.Configure(options)) << backend.LastError();
    }
    SolverPlugin plugin{"default"};
    SkyFitSolverBackend backend;
    Plate plate = ExactPlate();
    const double cx = kWidth / 2.0;
    const double cy = kHeight / 2.0;
};

TEST_F(SolverBackendTest, FixedScaleRecoversExactPlateAndKeepsFixedFields)
{
    Bind();
    ASSERT_GE(plate.matches.size(), 8u);
    PlateCalibSolution s = Seed(plate.solution);
    // The solve overwrites s, so the fields it must not touch are compared with this copy. They
    // are compared exactly, because they should be carried over and not computed again.
    const PlateCalibSolution before = s;
    ASSERT_TRUE(backend.SolvePointingFixedScale(plate.obs, plate.stars, plate.matches, cx, cy, s, plate.context))
        << backend.LastError();
    EXPECT_NEAR(s.pointing.ra0_rad, plate.solution.pointing.ra0_rad, 1e-9);
    EXPECT_NEAR(s.pointing.dec0_rad, plate.solution.pointing.dec0_rad, 1e-9);
    EXPECT_NEAR(s.pointing.roll_rad, plate.solution.pointing.roll_rad, 1e-9);
    EXPECT_EQ(s.pointing.pos_angle_ref_rad, s.pointing.roll_rad);
    EXPECT_EQ(s.pointing.scale_x, before.pointing.scale_x);
    EXPECT_EQ(s.pointing.scale_y, before.pointing.scale_y);
    EXPECT_EQ(s.pointing.f_scale_px_per_deg, before.pointing.f_scale_px_per_deg);
    EXPECT_EQ(s.pointing.ref_time_unix, before.pointing.ref_time_unix);
    EXPECT_EQ(s.distortion.params_rev_x, before.distortion.params_rev_x);
    EXPECT_EQ(s.gamma_est, before.gamma_est);
    EXPECT_TRUE(s.converged);
    EXPECT_EQ(s.total, static_cast<int32_t>(plate.matches.size()));
    EXPECT_LT(s.rms_px, 1e-6);
    EXPECT_TRUE(backend.LastError().empty());

    // The residuals are taken at the solved plate, so they check the solution by a second call,
    // independent of the rms_px it reports.
    std::vector<ResidualSample> residuals;
    ASSERT_TRUE(backend.ComputeResiduals(plate.obs, plate.stars, plate.matches, s, cx, cy, residuals, plate.context));
    ASSERT_EQ(residuals.size(), plate.matches.size());
    for (const ResidualSample& r : residuals) {
        EXPECT_LT(r.radial_error_px, 1e-6);
        EXPECT_DOUBLE_EQ(r.radial_error_px, std::hypot(r.dx, r.dy));
    }
}

TEST_F(SolverBackendTest, FixedScaleOnExtractedStarsFitsWithinATenthOfAPixel)
{
    Bind();
    test::StarFieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.noiseSigma = 1.0;
    options.seed = 7;
    // Only the field is drawn again, now with noise; plate.obs and plate.matches still describe
    // the exact plate and are not used below.
    plate.field = test::GenerateStarField(plate.solution, plate.context, options);
    // The whole catalogue is handed over, not just the stars in view, so the matches have to find
    // their stars by id and not by list position.
    plate.stars.clear();
    const CatalogView all = GetBsc5Catalog();
    for (uint64_t i = 0; i < all.count; ++i)
        plate.stars.push_back(all.stars[i]);
    const StarExtractionResult extracted = ExtractImageStars(plate.field.image, StarExtractionOptions{});
    ASSERT_TRUE(extracted.error.empty()) << extracted.error;
    // Pairs each detection with the drawn stars less than 1.5 px away. Detections without such a
    // star, noise for example, get no match and so should not pull on the fit.
    std::vector<StarMatch> matches;
    for (const ImageStarObs& o : extracted.stars)
        for (std::size_t i = 0; i < plate.field.truth.size(); ++i)
            if (std::hypot(o.x - plate.field.truth[i].x, o.y - plate.field.truth[i].y) < 1.5)
                matches.push_back(MakeMatch(o.id, plate.field.truth[i].catalog_id, 1.0));
    ASSERT_GE(matches.size(), 6u);
    PlateCalibSolution s = Seed(plate.solution);
    ASSERT_TRUE(backend.SolvePointingFixedScale(extracted.stars, plate.stars, matches, cx, cy, s, plate.context))
        << backend.LastError();
    // Measures the fit at nine points: the corners, the edge middles and the centre. Star
    // residuals alone could hide a roll error that grows towards the corners. With fx = fy = 1 the
    // point is pixel (639, 479).
    for (double fx : {0.0, 0.5, 1.0})
        for (double fy : {0.0, 0.5, 1.0}) {
            double ra = 0.0, dec = 0.0;
            PixelToSky(plate.solution.pointing, fx * (kWidth - 1), fy * (kHeight - 1), cx, cy, ra, dec);
            double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            // The true position is projected back from the sky too, instead of using the starting
            // pixel, so both sides go through the same function and only the pointings differ.
            ASSERT_TRUE(SkyToPixel(plate.solution.pointing, ra, dec, cx, cy, x0, y0));
            ASSERT_TRUE(SkyToPixel(s.pointing, ra, dec, cx, cy, x1, y1));
            EXPECT_LT(std::hypot(x1 - x0, y1 - y0), 0.1) << fx << "," << fy;
        }
}

TEST_F(SolverBackendTest, RollOfFourIsCommittedWrapped)
{
    Bind(R"({"fault":"roll_4"})");
    PlateCalibSolution s = Seed(plate.solution);
    ASSERT_TRUE(backend.SolvePointingFixedScale(plate.obs, plate.stars, plate.matches, cx, cy, s, plate.context))
        << backend.LastError();
    // 4 rad lies beyond pi, so one full turn is taken off: 4 - 6.2832 = -2.2832. The position
    // angle has to follow with the same wrapped value.
    EXPECT_DOUBLE_EQ(s.pointing.roll_rad, 4.0 - 2.0 * kPi);
    EXPECT_DOUBLE_EQ(s.pointing.pos_angle_ref_rad, 4.0 - 2.0 * kPi);
}

TEST_F(SolverBackendTest, FaultModesGiveTheirTextAndChangeNothing)
{
    struct Case {
        const char* fault;
        bool residuals;  // fault shows in ComputeResiduals, else in the fixed-scale solve
        const char* text;
    };
    // fail_empty is listed twice because its expected text depends on the operation that failed,
    // while the other faults end in one common text.
    const Case cases[] = {
        {"fail_empty", false, "SkyFit fixed-scale pointing solve failed"},
        {"fail_invariant", false, "solver_invariant_violation"},
        {"change_scale", false, "solver_invariant_violation"},
        {"nan_ra", false, "solver_invariant_violation"},
        {"fail_empty", true, "SkyFit residual computation failed"},
        {"count_plus_one", true, "solver_invariant_violation"},
        {"count_minus_one", true, "solver_invariant_violation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Configures the fault by its name, for example {"fault":"nan_ra"}, and binds afresh so
        // that no case depends on the one before.
        Bind(std::string(R"({"fault":")") + c.fault + "\"}");
        PlateCalibSolution s = Seed(plate.solution);
        const PlateCalibSolution before = s;
        const std::vector<ImageStarObs> obs = plate.obs;
        // Starts with three entries, so the check for an empty vector proves that a failed call
        // clears old residuals instead of leaving them for the caller to read.
        std::vector<ResidualSample> residuals(3);
        const bool ok =
            c.residuals ? backend.ComputeResiduals(obs, plate.stars, plate.matches, s, cx, cy, residuals, plate.context)
                        : backend.SolvePointingFixedScale(obs, plate.stars, plate.matches, cx, cy, s, plate.context);
        EXPECT_FALSE(ok);
        EXPECT_EQ(backend.LastError(), c.text);
        // The solution is written in place only on success; after a failure the caller can go on
        // with its seed.
        EXPECT_EQ(s.pointing.ra0_rad, before.pointing.ra0_rad);
        EXPECT_EQ(s.pointing.roll_rad, before.pointing.roll_rad);
        EXPECT_EQ(s.rms_px, before.rms_px);
        if (c.residuals) {
            EXPECT_TRUE(residuals.empty());
        }
    }
}

TEST_F(SolverBackendTest, AcceptedOddAnswers)
{
    // Unconverged and bad-hypot answers pass the back-end: its callers judge them.
    Bind(R"({"fault":"unconverged"})");
    PlateCalibSolution s = Seed(plate.solution);
    ASSERT_TRUE(backend.SolvePointingFixedScale(plate.obs, plate.stars, plate.matches, cx, cy, s, plate.context));
    EXPECT_FALSE(s.converged);

    // A finite right ascension of 2 pi breaks no checked invariant: it is kept as returned.
    Bind(R"({"fault":"ra_2pi"})");
    // The solve above has already overwritten s, so this one needs a new seed.
    s = Seed(plate.solution);
    ASSERT_TRUE(backend.SolvePointingFixedScale(plate.obs, plate.stars, plate.matches, cx, cy, s, plate.context));
    EXPECT_EQ(s.pointing.ra0_rad, 2.0 * kPi);

    Bind(R"({"fault":"bad_hypot"})");
    std::vector<ResidualSample> residuals;
    ASSERT_TRUE(backend.ComputeResiduals(plate.obs, plate.stars, plate.matches, plate.solution, cx, cy, residuals,
                                         plate.context));
    // At the exact plate the true errors are close to 0. A first value above 0.99 therefore shows
    // that the plug-in's radial error is passed on and not computed again from dx and dy.
    ASSERT_FALSE(residuals.empty());
    EXPECT_GT(residuals[0].radial_error_px, 0.99);
}

// Each operation refuses with its own text, read straight after the call because the next failure
// replaces it. Empty inputs are enough, as the refusal does not depend on the data.
TEST(SolverBackend, UnboundBackendIsNotReady)
{
    SkyFitSolverBackend backend;
    EXPECT_FALSE(backend.SupportsFixedScalePointing());
    PlateCalibSolution s;
    std::vector<ImageStarObs> obs;
    std::vector<ResidualSample> residuals;
    const ProjectionContext context;
    EXPECT_FALSE(backend.SolvePointingFixedScale({}, {}, {}, 1, 1, s, context));
    EXPECT_EQ(backend.LastError(), "SkyFit solver does not support fixed-scale pointing");
    EXPECT_FALSE(backend.SolvePointingOnly({}, {}, {}, 1, 1, s, context));
    EXPECT_EQ(backend.LastError(), "SkyFit solver backend is not ready for pointing");
    EXPECT_FALSE(backend.SolveWithDistortion({}, {}, {}, 1, 1, s, context));
    EXPECT_EQ(backend.LastError(), "SkyFit solver backend is not ready for distortion");
    EXPECT_FALSE(backend.ComputeResiduals({}, {}, {}, s, 1, 1, residuals, context));
    EXPECT_EQ(backend.LastError(), "SkyFit solver backend is not ready for residuals");
    EXPECT_FALSE(backend.SolvePhotometry({}, {}, 1, 1, obs, s, context));
    EXPECT_EQ(backend.LastError(), "SkyFit solver backend is not ready for photometry");
    EXPECT_FALSE(backend.Configure("{}"));
    EXPECT_EQ(backend.LastError(), "SkyFit solver backend is not configured");
}

// These variants bind and configure normally and are refused only when fixed-scale pointing is
// wanted. A caller can find this out beforehand from SupportsFixedScalePointing, which answers
// false even though the back-end is configured.
TEST(SolverBackend, TableVariantsWithoutFixedScaleSupport)
{
    for (const char* variant : {"minor1", "size88", "nofixed"}) {
        SCOPED_TRACE(variant);
        SolverPlugin plugin(variant);
        SkyFitSolverBackend backend;
        ASSERT_TRUE(backend.SetBackend(plugin.Entry()));
        ASSERT_TRUE(backend.Configure("{}"));
        EXPECT_FALSE(backend.SupportsFixedScalePointing());
        PlateCalibSolution s;
        EXPECT_FALSE(backend.SolvePointingFixedScale({}, {}, {}, 1, 1, s, ProjectionContext{}));
        EXPECT_EQ(backend.LastError(), "SkyFit solver does not support fixed-scale pointing");
    }
}

// After a failed SetBackend the back-end acts as if it had never been bound: Configure gives the
// same text as in UnboundBackendIsNotReady.
TEST(SolverBackend, CreateWithoutContextLeavesItUnbound)
{
    SolverPlugin plugin("noctx");
    SkyFitSolverBackend backend;
    EXPECT_FALSE(backend.SetBackend(plugin.Entry()));
    EXPECT_EQ(backend.LastError(), "SkyFit solver context creation failed");
    EXPECT_FALSE(backend.Configure("{}"));
    EXPECT_EQ(backend.LastError(), "SkyFit solver backend is not configured");
}

TEST(SolverBackend, MissingLifecycleSlotIsRefused)
{
    // Only the type is set; the function table keeps its defaults, so the refusal must come before
    // anything is called through it.
    SkyFitSolverRegistry::Entry entry;
    entry.type = "DEFAULT";
    SkyFitSolverBackend backend;
    EXPECT_FALSE(backend.SetBackend(entry));
    EXPECT_EQ(backend.LastError(), "SkyFit solver plugin table is missing lifecycle functions");
}

// A refused configuration stops the solves but keeps the binding: the second Configure works
// without another SetBackend, and the same solve then succeeds.
TEST_F(SolverBackendTest, FailedConfigureThenSuccessfulOne)
{
    ASSERT_TRUE(backend.SetBackend(plugin.Entry()));
    EXPECT_FALSE(backend.Configure(R"({"fault":"reject"})"));
    EXPECT_EQ(backend.LastError(), "configuration refused");
    PlateCalibSolution s = Seed(plate.solution);
    EXPECT_FALSE(backend.SolvePointingOnly(plate.obs, plate.stars, plate.matches, cx, cy, s, plate.context));
    EXPECT_EQ(backend.LastError(), "SkyFit solver backend is not ready for pointing");
    ASSERT_TRUE(backend.Configure("{}"));
    EXPECT_TRUE(backend.SolvePointingOnly(plate.obs, plate.stars, plate.matches, cx, cy, s, plate.context))
        << backend.LastError();
}

TEST_F(SolverBackendTest, EmptyVectorsPassNullAndZero)
{
    Bind();
    // Set up before the call, so that the plug-in's line about its arguments is caught.
    test::LogCapture log;
    std::vector<ResidualSample> residuals;
    EXPECT_TRUE(backend.ComputeResiduals({}, {}, {}, plate.solution, cx, cy, residuals, plate.context));
    EXPECT_TRUE(residuals.empty());
    // The line reports a count of 0 and a null pointer, so the plug-in must not read the array
    // when the count is 0.
    EXPECT_TRUE(log.ContainsFragment("compute_residuals obs 0 null 1"));
    PlateCalibSolution s = plate.solution;
    // Having no matches is a valid question for residuals, answered by an empty list, but not for
    // a solve, which has nothing to fit.
    EXPECT_FALSE(backend.SolvePointingOnly({}, {}, {}, cx, cy, s, plate.context));
    EXPECT_EQ(backend.LastError(), "too few matches");
}

TEST_F(SolverBackendTest, MoreThanThirtyTwoParamsBreakTheFixedScaleInvariant)
{
    Bind();
    PlateCalibSolution s = Seed(plate.solution);
    // The wire record holds 32 params, as SolverCodecTest shows, so 40 cannot come back whole from
    // a solve that has to keep the distortion unchanged. The solve fails, and the caller's vector
    // keeps its 40 entries.
    s.distortion.params.assign(40, 0.0);
    EXPECT_FALSE(backend.SolvePointingFixedScale(plate.obs, plate.stars, plate.matches, cx, cy, s, plate.context));
    EXPECT_EQ(backend.LastError(), "solver_invariant_violation");
    EXPECT_EQ(s.distortion.params.size(), 40u);
}

TEST_F(SolverBackendTest, PhotometryKeepsLengthAndBooleans)
{
    Bind();
    // A copy, because SolvePhotometry writes its results into the observations; plate.obs stays as
    // the reference for the length.
    std::vector<ImageStarObs> obs = plate.obs;
    PlateCalibSolution s = plate.solution;
    ASSERT_TRUE(backend.SolvePhotometry(plate.stars, plate.matches, cx, cy, obs, s, plate.context));
    ASSERT_EQ(obs.size(), plate.obs.size());
    EXPECT_TRUE(obs[0].manual);
    EXPECT_FALSE(obs[0].locked);
    // 99.0 is the magnitude that a newly extracted star carries, so another value shows that one
    // was measured.
    EXPECT_NE(obs[0].magnitude, 99.0);
    EXPECT_TRUE(s.photom_valid);
    EXPECT_EQ(s.mag_lev, 5.5);
}

TEST_F(SolverBackendTest, RefineHandsUndistortedThenOwnObservations)
{
    Bind();
    PlateCalibSolution s = Seed(plate.solution);
    s.distortion.type = 1;
    InitializeDistortionModel(s.distortion, cx, cy, false);
    // A small forward coefficient makes the undistorted position differ from the observed one.
    // Without it the log lines of the two kinds of solve could not be told apart.
    if (!s.distortion.params_fwd_x.empty())
        s.distortion.params_fwd_x.back() = 1e-6;
    NormalizeDistortionModel(s.distortion, cx, cy);
    // RemoveDistortion works on offsets from the centre and changes them in place, so cx is added
    // back before printing.
    double ux = plate.obs[0].x - cx, uy = plate.obs[0].y - cy;
    RemoveDistortion(s.distortion, cx, cy, ux, uy);
    char undistorted[64], own[64];
    // 17 significant digits identify a double exactly, so finding this text in the log means that
    // the plug-in received this very value.
    std::snprintf(undistorted, sizeof undistorted, "x0 %.17g", ux + cx);
    std::snprintf(own, sizeof own, "x0 %.17g", plate.obs[0].x);

    test::LogCapture log;
    ASSERT_TRUE(backend.RefinePointingAndDistortion(plate.obs, plate.stars, plate.matches, cx, cy, s, plate.context))
        << backend.LastError();
    int pointingUndistorted = 0, distortionOwn = 0;
    for (const std::string& text : log.Texts()) {
        if (text.find("solve_pointing obs") != std::string::npos && text.find(undistorted) != std::string::npos)
            ++pointingUndistorted;
        if (text.find("solve_distortion obs") != std::string::npos && text.find(own) != std::string::npos)
            ++distortionOwn;
    }
    // Both rounds undistort with the model the distortion solve left as it was.
    ASSERT_NE(ux + cx, plate.obs[0].x);
    // Refinement runs two rounds, each with a pointing solve on undistorted positions and a
    // distortion solve on the observed ones. Swapping the inputs would bring both counts to 0.
    EXPECT_EQ(pointingUndistorted, 2);
    EXPECT_EQ(distortionOwn, 2);

    Bind(R"({"fault":"fail_empty"})");
    const PlateCalibSolution before = s;
    EXPECT_FALSE(backend.RefinePointingAndDistortion(plate.obs, plate.stars, plate.matches, cx, cy, s, plate.context));
    EXPECT_EQ(s.pointing.ra0_rad, before.pointing.ra0_rad);
}

TEST(SolverBackend, DestroyOncePerContext)
{
    SolverPlugin plugin("default");
    // Opened outside the inner scope, so that it also catches the destroy line written when the
    // back-end goes out of scope.
    test::LogCapture log;
    {
        SkyFitSolverBackend backend;
        ASSERT_TRUE(backend.SetBackend(plugin.Entry()));
        ASSERT_TRUE(backend.SetBackend(plugin.Entry()));  // rebinding
        backend.Reset();
        backend.Reset();
        ASSERT_TRUE(backend.SetBackend(plugin.Entry()));
    }  // destruction
    int created = 0, destroyed = 0;
    for (const std::string& text : log.Texts()) {
        created += text == "sfsolve_test create";
        destroyed += text == "sfsolve_test destroy";
    }
    // Each of the three SetBackend calls creates a context. The rebinding destroys the first, the
    // first Reset the second, and the destructor the third; the second Reset finds nothing left to
    // destroy.
    EXPECT_EQ(created, 3);
    EXPECT_EQ(destroyed, 3);
}

}  // namespace
}  // namespace ov
