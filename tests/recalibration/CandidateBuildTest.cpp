// Candidate building end to end: a star field drawn from a known
// calibration, its stars from the real extractor, fitted through the shared
// test plate-solver plug-in loaded by the plug-in manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TrueSky.h"
#include "catalog/SkyFitCatalog.h"
#include "plugin_host/PluginManager.h"
#include "recalibration/EventRecalibrationCandidate.h"
#include "recalibration/PlateSamples.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"
#include "skyfit/SkyFitStarExtractor.h"
#include "support/LogCapture.h"
#include "support/SolverPlugin.h"
#include "support/StarField.h"
#include "support/TempDir.h"

namespace ov {
namespace {

using Reason = CandidateRejectReason;

using namespace test::truesky;

// Unix seconds. The shared field is drawn for this moment, and a test that changes eventTime has
// to draw its own field to match.
constexpr double kEvent = 1718924400.0;
// Pixels left unusable along each edge of the mask. The masked-pixel case in InputRejections puts
// a star at (3, 3) and relies on this being larger than 3.
constexpr int kBorder = 16;

using test::SolverPlugin;

// The camera's true calibration, referenced at the event.
PlateCalibSolution Truth()
{
    return test::truesky::TruthAt(kEvent);
}

// The truth as a fixed camera's calibration made an hour before the event,
// its centre moved `shiftPx` north and its roll turned `rollDeg`.
CalibrationSnapshot Base(const PlateCalibSolution& truth, double shiftPx, double rollDeg)
{
    CalibrationSnapshot s;
    s.camera_id = 1;
    s.calibration_id = 7;
    s.image_width = kWidth;
    s.image_height = kHeight;
    // Must not be empty: a base without a fingerprint is refused as no_base_calibration.
    s.root_fingerprint = "root-7";
    // Copying the whole truth first keeps its distortion and converged flag; the lines below
    // replace or edit the pointing alone, so drift is the only error a fit has to undo.
    s.solution = truth;
    CorrectedPointingModel(truth.pointing, ContextAt(kEvent - 3600, false), kCx, kCy, s.solution.pointing,
                           &truth.distortion);
    // kScale is in arcseconds per pixel and 206264.8 arcseconds make a radian, so a 4 px shift
    // adds 4 * kScale / 206264.8 rad. It is added after the change of reference time, which would
    // otherwise overwrite it.
    s.solution.pointing.dec0_rad += shiftPx * kScale / 206264.80624709636;
    s.solution.pointing.roll_rad += rollDeg * kDegToRad;
    // The reference position angle has to follow the turned roll, or the two fields would describe
    // different orientations.
    s.solution.pointing.pos_angle_ref_rad = s.solution.pointing.roll_rad;
    return s;
}

// Stands in for the quality stage: an accepted result with a plain border mask and the extractor's
// stars, without judging the image.
ImageQualityResult QualityOf(const test::StarField& field)
{
    ImageQualityResult q;
    q.accepted = true;
    q.reason = Reason::none;
    // One byte per pixel, row by row: 0 is unusable, 1 usable. Everything starts unusable and the
    // loop opens the inner rectangle, leaving kBorder pixels on each side.
    q.mask.assign(static_cast<std::size_t>(kWidth) * kHeight, 0);
    for (int y = kBorder; y < kHeight - kBorder; ++y)
        std::fill_n(q.mask.begin() + static_cast<std::ptrdiff_t>(y) * kWidth + kBorder, kWidth - 2 * kBorder, 1);
    // The extractor sees the whole image, border included, so its stars still have to be checked
    // against the mask.
    const StarExtractionResult extracted = ExtractImageStars(field.image, StarExtractionOptions{});
    for (const ImageStarObs& o : extracted.stars) {
        // A star belongs to the pixel nearest its centre: x = 15.6 rounds to 16, the first usable
        // column. Stars on masked pixels are left out because the builder refuses the whole input
        // over a single one.
        const long x = std::lround(o.x), y = std::lround(o.y);
        if (q.mask[static_cast<std::size_t>(y) * kWidth + x])
            q.stars.push_back(o);
    }
    return q;
}

// Observation ids handed to each fixed-scale fit, from the plug-in's record.
std::vector<std::set<int32_t>> FittedObservations(const test::LogCapture& log)
{
    // This has to match the text the test plug-in logs, as the tests see the contents of a fit
    // only through these lines.
    const std::string prefix = "solve_pointing_fixed_scale match obs ids";
    std::vector<std::set<int32_t>> fits;
    for (const std::string& text : log.Texts()) {
        // rfind with position 0 can only match at the start, so this skips texts that do not begin
        // with the prefix.
        if (text.rfind(prefix, 0) != 0)
            continue;
        std::istringstream ids(text.substr(prefix.size()));
        std::set<int32_t> fit;
        // Reading stops at the end of the text or at the first token that is no integer. A line
        // without ids still adds an empty set below, so the number of sets equals the number of
        // logged solves.
        for (int32_t id = 0; ids >> id;)
            fit.insert(id);
        // Sets are kept in log order, so index 0 is the first pass and the following ones are the
        // refinement solves.
        fits.push_back(fit);
    }
    return fits;
}

// The truth, the field and its quality result are made once and shared by the suite, while solver,
// base, station and configuration are new for each test. A test that needs other stars must edit a
// copy of *quality_, or later tests would see its changes.
class CandidateBuildTest : public ::testing::Test {
public:
    // Runs before the first fixture object exists, which the initializer of base needs, since it
    // dereferences truth_. Inside, the truth comes first, then the field drawn from it, then the
    // stars extracted from that field.
    static void SetUpTestSuite()
    {
        truth_ = new PlateCalibSolution(Truth());
        test::StarFieldOptions options;
        // A fixed seed makes the field, and so the star counts the tests rely on, the same on each
        // run.
        options.seed = 5;
        field_ = new test::StarField(test::GenerateStarField(*truth_, ContextAt(kEvent), options));
        quality_ = new ImageQualityResult(QualityOf(*field_));
    }
    static void TearDownTestSuite()
    {
        delete quality_;
        delete field_;
        delete truth_;
    }

    // Returns void because the ASSERT macros need that. It may be called again within a test to
    // switch the plug-in's options, as the fault tables do.
    void Bind(const std::string& options = "{}")
    {
        ASSERT_TRUE(backend.SetBackend(plugin.Entry())) << backend.LastError();
        ASSERT_TRUE(backend.Configure(options)) << backend.LastError();
    }

    // Reads base, eventTime, station and config at the moment of the call, so tests set these
    // members first and then build.
    EventRecalibrationCandidateResult Build() { return Build(*quality_); }
    EventRecalibrationCandidateResult Build(const ImageQualityResult& quality)
    {
        return BuildEventRecalibrationCandidate(quality, base, eventTime, station, config, GetBsc5Catalog(), backend);
    }

    static PlateCalibSolution* truth_;
    static test::StarField* field_;
    static ImageQualityResult* quality_;

    // Declared before the backend so that it is destroyed after it: the backend is given this
    // plug-in's entry and must not outlive it.
    SolverPlugin plugin{"default"};
    SkyFitSolverBackend backend;
    // The drift most tests start from, 4 px north and 0.15 degrees of roll: large enough for a
    // measurable improvement, small enough to stay under the 20 px shift bounds checked below.
    CalibrationSnapshot base = Base(*truth_, 4.0, 0.15);
    double eventTime = kEvent;
    StationCfg station;  // 23 N 110 E
    EventRecalibrationConfig config;
};

PlateCalibSolution* CandidateBuildTest::truth_ = nullptr;
test::StarField* CandidateBuildTest::field_ = nullptr;
ImageQualityResult* CandidateBuildTest::quality_ = nullptr;

TEST_F(CandidateBuildTest, DriftedCameraGivesAQualifiedCandidate)
{
    Bind();
    // Checked ahead of the build, so that a poor field is not mistaken for a poor fit.
    ASSERT_GE(quality_->stars.size(), 60u);
    // Capturing must begin before Build, or the solves would be missing from the record read at
    // the end.
    test::LogCapture log;
    const EventRecalibrationCandidateResult r = Build();
    ASSERT_TRUE(r.qualified) << CandidateRejectReasonName(r.reason);
    EXPECT_EQ(r.reason, Reason::none);

    // The new calibration maps the sky as the truth does.
    const ProjectionContext ctx = ContextAt(kEvent);
    // The truth is brought to the same context as the candidate before comparing. Only the
    // pointing is replaced; scale inputs and distortion stay as copied.
    PlateCalibSolution seenTruth = *truth_;
    CorrectedPointingModel(truth_->pointing, ctx, kCx, kCy, seenTruth.pointing, &truth_->distortion);
    // The centre and the four corners. A roll error is invisible at the centre and grows outwards:
    // 0.15 degrees is 0.0026 rad, about 1 px at 400 px from the centre, well over the 0.2 px
    // allowed.
    const double px[5] = {kCx, 0, kWidth - 1.0, 0, kWidth - 1.0};
    const double py[5] = {kCy, 0, 0, kHeight - 1.0, kHeight - 1.0};
    for (int i = 0; i < 5; ++i) {
        double ra = 0, dec = 0, x = 0, y = 0;
        // A round trip: the truth turns the pixel into a sky position and the candidate turns that
        // back into a pixel. With a perfect fit both pixels are the same.
        ASSERT_TRUE(PixelToTrueSky(seenTruth, ctx, px[i], py[i], kCx, kCy, ra, dec));
        ASSERT_TRUE(test::ProjectStar(r.solution, ctx, kWidth, kHeight, ra, dec, x, y));
        EXPECT_LT(std::hypot(x - px[i], y - py[i]), 0.2) << i;
    }
    const PlateCalibSolution& s = r.solution;
    EXPECT_EQ(s.pointing.ref_time_unix, kEvent);
    // The base is referenced an hour earlier than the candidate, so its time is aligned on a copy
    // before the fields a fit may not touch are compared.
    PlateCalibSolution baseAtEvent = base.solution;
    baseAtEvent.pointing.ref_time_unix = kEvent;
    EXPECT_TRUE(candidate_detail::FixedFieldsEqual(s, baseAtEvent));
    EXPECT_EQ(s.distortion.params_fwd_x, base.solution.distortion.params_fwd_x);
    EXPECT_TRUE(s.converged);

    const CandidateMetrics& m = r.metrics;
    // The solution repeats figures from the metrics, and the two must agree exactly because they
    // describe the same final fit.
    EXPECT_EQ(s.total, m.match_count);
    EXPECT_EQ(s.inliers, m.inlier_count);
    EXPECT_EQ(s.rms_px, m.train_rms_px);
    EXPECT_TRUE(candidate_detail::FiniteMetrics(m));
    EXPECT_GE(m.inlier_count, 15);
    EXPECT_GE(m.inlier_ratio, 0.6);
    EXPECT_GE(m.grid_cell_count, 4);
    // The candidate has to beat the base on the held-out stars by at least a tenth: a base at 2.0
    // px allows 1.8 px at most.
    EXPECT_LE(m.validation_rms_px, 0.9 * m.base_validation_rms_px);
    EXPECT_LE(m.center_shift_px, 20.0);
    EXPECT_LE(m.edge_shift_px, 20.0);
    // Without this lower bound, a candidate that simply returned the base, with a shift of 0,
    // would pass the upper limits.
    EXPECT_GT(m.center_shift_px, 2.0);  // the drift that was undone
    std::set<int32_t> covered;
    // Recounts the covered cells from the per-cell metrics. With 8 stars expected, 2 matched give
    // 0.25 and count; a cell expecting a single star does not count even when that star is
    // matched.
    for (int cell = 0; cell < 9; ++cell)
        if (m.cell_expected[cell] >= 2 && m.cell_match_ratio[cell] >= 0.25)
            covered.insert(cell);
    EXPECT_TRUE(candidate_detail::DistributedCells(covered, 4));

    EXPECT_EQ(static_cast<int32_t>(r.matches.size()), m.match_count);
    // Matches are ordered by catalogue id, then by observation id, so equal catalogue ids still
    // have a definite order.
    EXPECT_TRUE(std::is_sorted(r.matches.begin(), r.matches.end(), [](const StarMatch& a, const StarMatch& b) {
        return a.catalog_id != b.catalog_id ? a.catalog_id < b.catalog_id : a.obs_id < b.obs_id;
    }));
    // Flags, residuals and matches are parallel lists: entry i of each belongs to the same match,
    // which the loop below depends on.
    ASSERT_EQ(r.validation_flags.size(), r.matches.size());
    ASSERT_EQ(r.residuals.size(), r.matches.size());
    EXPECT_TRUE(std::is_sorted(r.catalog.begin(), r.catalog.end(),
                               [](const CatalogStar& a, const CatalogStar& b) { return a.id < b.id; }));
    // All observations are carried along, matched or not.
    EXPECT_EQ(r.observations.size(), quality_->stars.size());
    std::set<int32_t> validationObs;
    for (std::size_t i = 0; i < r.matches.size(); ++i) {
        EXPECT_EQ(r.matches[i].residual_px, r.residuals[i].radial_error_px);
        // A nonzero flag marks a match held back from fitting to judge the result.
        if (r.validation_flags[i])
            validationObs.insert(r.matches[i].obs_id);
    }
    EXPECT_GE(validationObs.size(), 4u);

    // Two solves at least (the first pass and the refinement), none of them
    // ever handed a validation observation.
    const std::vector<std::set<int32_t>> fits = FittedObservations(log);
    ASSERT_GE(fits.size(), 2u);
    for (const std::set<int32_t>& fit : fits)
        for (int32_t id : validationObs)
            EXPECT_EQ(fit.count(id), 0u) << id;
}

TEST_F(CandidateBuildTest, FarOutlierIsDroppedAndTheFitSolvedAgain)
{
    Bind();
    const EventRecalibrationCandidateResult clean = Build();
    ASSERT_TRUE(clean.qualified);
    // The brightest fitting star moved 2.5 px: still matched, far off the fit.
    std::set<int32_t> fitted;
    // Only stars that took part in the fit qualify, since moving a validation star would not make
    // any solve drop it.
    for (std::size_t i = 0; i < clean.matches.size(); ++i)
        if (!clean.validation_flags[i])
            fitted.insert(clean.matches[i].obs_id);
    ImageQualityResult quality = *quality_;
    ImageStarObs* brightest = nullptr;
    // Brightest here means highest signal to noise. The pointer leads into the copy's star list,
    // so that list must not grow while it is in use.
    for (ImageStarObs& o : quality.stars)
        if (fitted.count(o.id) && (!brightest || o.snr > brightest->snr))
            brightest = &o;
    ASSERT_NE(brightest, nullptr);
    const int32_t moved = brightest->id;
    brightest->x += 2.5;

    test::LogCapture log;
    const EventRecalibrationCandidateResult r = Build(quality);
    ASSERT_TRUE(r.qualified) << CandidateRejectReasonName(r.reason);
    // The first refinement fit had it, the next one not; the last fit is
    // the clean run's.
    const std::vector<std::set<int32_t>> fits = FittedObservations(log);
    ASSERT_GE(fits.size(), 3u);
    // Index 0 is the first pass, 1 the first refinement solve and 2 the solve after the outlier
    // was dropped.
    EXPECT_EQ(fits[1].count(moved), 1u);
    EXPECT_EQ(fits[2].count(moved), 0u);
    EXPECT_LT(fits[2].size(), fits[1].size());
    EXPECT_EQ(fits.back().count(moved), 0u);
    // Still a match of the candidate, not an inlier.
    EXPECT_EQ(r.metrics.match_count, clean.metrics.match_count);
    // Exactly one inlier is lost, the moved star: 50 inliers in the clean run would become 49
    // here.
    EXPECT_EQ(r.metrics.inlier_count + 1, clean.metrics.inlier_count);
}

// Clean fields under ordinary sky noise, one noise seed and time after
// another: the clip takes the extractor's stray matches off the tail and
// every fit comes to rest within its three refinement solves, so the
// drifted camera's candidate qualifies each time.
TEST_F(CandidateBuildTest, CleanFieldsQualifyForEveryNoiseSeed)
{
    Bind();
    for (uint64_t seed = 1; seed <= 32; ++seed) {
        SCOPED_TRACE(seed);
        // Steps of 97 s shift the sky a little for each seed, up to 3104 s after kEvent at seed
        // 32. The base keeps its reference an hour before kEvent, so it is carried over up to 6704
        // s.
        eventTime = kEvent + 97.0 * static_cast<double>(seed);
        test::StarFieldOptions options;
        options.seed = seed;
        const ImageQualityResult quality = QualityOf(test::GenerateStarField(*truth_, ContextAt(eventTime), options));
        // A new capture for each seed, so the count in the failure message covers this build
        // alone.
        test::LogCapture log;
        const EventRecalibrationCandidateResult r = Build(quality);
        // EXPECT rather than ASSERT, so that one failing seed does not hide the results of the
        // others.
        EXPECT_TRUE(r.qualified) << CandidateRejectReasonName(r.reason) << " after "
                                 << FittedObservations(log).size() << " solves";
    }
}

// A fit that neither keeps its matches nor stays put (here every solve moves
// the centre half a pixel further and every residual computation puts the
// last match 10 px off) is given up after three refinement solves, as the
// field's fault and not the solver's.
TEST_F(CandidateBuildTest, RefinementStillDroppingMatchesAtItsThirdSolveIsRejected)
{
    Bind(R"({"fault":"restless"})");
    test::LogCapture log;
    const EventRecalibrationCandidateResult r = Build();
    EXPECT_EQ(r.reason, Reason::too_few_inliers) << CandidateRejectReasonName(r.reason);
    // The first pass's solve and three refinement solves, each on a part of
    // the one before.
    const std::vector<std::set<int32_t>> fits = FittedObservations(log);
    ASSERT_EQ(fits.size(), 4u);
    // Starts at 2 to compare refinement solves with each other; the first pass at index 0 is not
    // compared. Being contained in the previous set and smaller than it means matches were dropped
    // and none came back. std::includes needs sorted ranges, which sets provide.
    for (std::size_t i = 2; i < fits.size(); ++i) {
        EXPECT_TRUE(std::includes(fits[i - 1].begin(), fits[i - 1].end(), fits[i].begin(), fits[i].end()));
        EXPECT_LT(fits[i].size(), fits[i - 1].size());
    }
}

// Bad fields stay refused: a camera knocked 33 px finds too few of its stars
// near where the calibration expects them, and a field whose stars are all
// scattered by 1.5 to 3.5 px fits no better than the sound calibration it
// would replace.
TEST_F(CandidateBuildTest, BadFieldsAreStillRefused)
{
    Bind();
    base = Base(*truth_, 33.0, 0.15);
    EventRecalibrationCandidateResult r = Build();
    EXPECT_FALSE(r.qualified);
    // Either reason is right: the few matches left may fail by their number or by their spread
    // over the cells.
    EXPECT_TRUE(r.reason == Reason::too_few_matches || r.reason == Reason::poor_grid_coverage)
        << CandidateRejectReasonName(r.reason);

    base = Base(*truth_, 0.0, 0.0);
    // With no drift in the base, the scatter added below is the only error, and there is nothing
    // for a fit to gain.
    ImageQualityResult quality = *quality_;
    for (std::size_t i = 0; i < quality.stars.size(); ++i) {
        // Successive directions are about 137.5 degrees apart and so spread evenly round the
        // circle. The shifts therefore have no common direction that a new pointing could absorb.
        const double angle = 2.399963 * static_cast<double>(i);  // the golden angle
        // i % 5 runs from 0 to 4, which gives shifts of 1.5, 2.0, 2.5, 3.0 and 3.5 px in turn.
        const double shift = 1.5 + 2.0 * static_cast<double>(i % 5) / 4.0;
        quality.stars[i].x += shift * std::cos(angle);
        quality.stars[i].y += shift * std::sin(angle);
    }
    r = Build(quality);
    EXPECT_FALSE(r.qualified);
}

TEST_F(CandidateBuildTest, InputRejections)
{
    Bind();
    // A change may edit the fixture, the quality copy or both, and the reason is the one the
    // builder must report for it.
    struct Case {
        const char* name;
        std::function<void(CandidateBuildTest&, ImageQualityResult&)> change;
        Reason reason;
    };
    // Each entry breaks one input and leaves the others sound, so the reason can be traced to that
    // input. The last one sits on the limit: columns run from 0 to kWidth - 1, so x = kWidth is
    // the first position outside.
    const Case cases[] = {
        {"three stars", [](CandidateBuildTest&, ImageQualityResult& q) { q.stars.resize(3); }, Reason::too_few_stars},
        {"not accepted, none",
         [](CandidateBuildTest&, ImageQualityResult& q) {
             // A refused image without a reason of its own is reported as too_few_stars; the next
             // case shows that a real reason is passed on unchanged.
             q.accepted = false;
             q.reason = Reason::none;
         },
         Reason::too_few_stars},
        {"not accepted, masked fraction",
         [](CandidateBuildTest&, ImageQualityResult& q) {
             q.accepted = false;
             q.reason = Reason::masked_fraction;
         },
         Reason::masked_fraction},
        {"mask one row short",
         [](CandidateBuildTest&, ImageQualityResult& q) { q.mask.resize(kWidth * (kHeight - 1)); },
         Reason::resolution_mismatch},
        {"empty fingerprint", [](CandidateBuildTest& t, ImageQualityResult&) { t.base.root_fingerprint.clear(); },
         Reason::no_base_calibration},
        {"base not converged", [](CandidateBuildTest& t, ImageQualityResult&) { t.base.solution.converged = false; },
         Reason::no_base_calibration},
        {"event time 0", [](CandidateBuildTest& t, ImageQualityResult&) { t.eventTime = 0.0; },
         Reason::solver_invariant_violation},
        {"NaN altitude",
         [](CandidateBuildTest& t, ImageQualityResult&) {
             // NaN compares false with everything, so it slips through a test for values below or
             // above a limit and needs a check for finiteness.
             t.station.altitude = std::numeric_limits<float>::quiet_NaN();
         },
         Reason::solver_invariant_violation},
        {"latitude 90.5", [](CandidateBuildTest& t, ImageQualityResult&) { t.station.latitude = 90.5f; },
         Reason::solver_invariant_violation},
        {"duplicate observation id", [](CandidateBuildTest&, ImageQualityResult& q) { q.stars[5].id = q.stars[2].id; },
         Reason::too_few_matches},
        {"observation on a masked pixel",
         [](CandidateBuildTest&, ImageQualityResult& q) {
             // Pixel (3, 3) lies in the 16 px border, where the mask is 0.
             q.stars[1].x = 3.0;
             q.stars[1].y = 3.0;
         },
         Reason::too_few_stars},
        {"observation outside the image", [](CandidateBuildTest&, ImageQualityResult& q) { q.stars[1].x = kWidth; },
         Reason::too_few_stars},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have changed these members, so they are restored before the next
        // change is applied.
        base = Base(*truth_, 4.0, 0.15);
        eventTime = kEvent;
        station = StationCfg{};
        ImageQualityResult quality = *quality_;
        c.change(*this, quality);
        const EventRecalibrationCandidateResult r = Build(quality);
        EXPECT_FALSE(r.qualified);
        EXPECT_EQ(r.reason, c.reason) << CandidateRejectReasonName(r.reason);
        // Nothing beyond the initial state.
        EXPECT_EQ(r.solution.pointing.ra0_rad, base.solution.pointing.ra0_rad);
        // The observations are handed back even when the input is refused, while the lists
        // produced by later stages stay empty.
        EXPECT_EQ(r.observations.size(), quality.stars.size());
        EXPECT_TRUE(r.catalog.empty() && r.matches.empty() && r.residuals.empty() && r.validation_flags.empty());
        EXPECT_EQ(r.metrics.match_count, 0);
    }

    // A longitude of -200 is a place on Earth: the inputs pass.
    station.longitude = -200.0f;
    // Only the longitude differs from the defaults, as the last case of the loop edited nothing
    // but its quality copy. Turned by 360 degrees, -200 is 160 east. The sky there differs from
    // the drawn field, so the final reason is left open.
    const EventRecalibrationCandidateResult west = Build();
    EXPECT_NE(west.reason, Reason::solver_invariant_violation);
    EXPECT_NE(west.solution.pointing.ref_time_unix, base.solution.pointing.ref_time_unix);  // a seed was built
}

// Exact observations of a few chosen stars of the field.
std::vector<ImageStarObs> ObservationsOf(const std::vector<test::FieldStar>& stars)
{
    std::vector<ImageStarObs> obs;
    for (const test::FieldStar& s : stars) {
        ImageStarObs o;
        // Ids count from 1 and are unique, as the size is read before the star is added; repeated
        // ids would be refused.
        o.id = static_cast<int32_t>(obs.size()) + 1;
        o.x = s.x;
        o.y = s.y;
        o.flux = o.peak = s.peak;
        o.fwhm = 3.0;
        o.snr = 20.0;
        obs.push_back(o);
    }
    return obs;
}

// Bright drawn stars well inside the usable area, by grid cell.
std::vector<std::vector<test::FieldStar>> BrightStarsByCell(const test::StarField& field)
{
    std::vector<std::vector<test::FieldStar>> cells(9);
    for (const test::FieldStar& s : field.truth) {
        // Larger magnitudes are fainter, so stars beyond 4.5 are skipped. The 40 px margin keeps
        // the rest clear of the 16 px masked border.
        if (s.vmag > 4.5 || s.x < 40 || s.y < 40 || s.x > kWidth - 40 || s.y > kHeight - 40)
            continue;
        cells[quality_detail::GridCell(s.x, s.y, kWidth, kHeight)].push_back(s);
    }
    return cells;
}

TEST_F(CandidateBuildTest, FirstPassRejectionsKeepItsMatches)
{
    Bind();
    // The three cells richest in bright stars: 2 + 2 + 3 stars, then one more.
    const auto cells = BrightStarsByCell(*field_);
    std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    // Sorts cell numbers rather than the cells, so cells[order[0]] is the richest and the
    // numbering of cells stays valid.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return cells[a].size() > cells[b].size(); });
    // The richest cell gives three stars now and a fourth later. Checking the third richest for
    // two stars covers the second as well, because of the sort.
    ASSERT_GE(cells[order[0]].size(), 4u);
    ASSERT_GE(cells[order[2]].size(), 2u);
    std::vector<test::FieldStar> chosen;
    // Takes 3 + 2 + 2 = 7 stars, one short of what the first pass accepts.
    for (int k : {0, 1, 2})
        chosen.insert(chosen.end(), cells[order[k]].begin(), cells[order[k]].begin() + (k == 0 ? 3 : 2));
    ImageQualityResult quality = *quality_;
    quality.stars = ObservationsOf(chosen);
    EventRecalibrationCandidateResult r = Build(quality);
    EXPECT_EQ(r.reason, Reason::too_few_matches);
    EXPECT_EQ(r.matches.size(), 7u);
    EXPECT_FALSE(r.catalog.empty());
    // The match count is checked before the split into fitting and validation stars, so no flags
    // exist yet.
    EXPECT_TRUE(r.validation_flags.empty());
    EXPECT_EQ(r.solution.pointing.ref_time_unix, kEvent);  // the seed

    // Eight in three cells: three reserved for validation, too few.
    chosen.push_back(cells[order[0]][3]);
    quality.stars = ObservationsOf(chosen);
    r = Build(quality);
    // Eight matches pass the count and reach the split, which leaves flags behind but is refused
    // before any residuals are computed.
    EXPECT_EQ(r.reason, Reason::poor_grid_coverage);
    ASSERT_EQ(r.matches.size(), 8u);
    ASSERT_EQ(r.validation_flags.size(), 8u);
    EXPECT_EQ(std::count(r.validation_flags.begin(), r.validation_flags.end(), 1), 3);
    EXPECT_TRUE(r.residuals.empty());
}

TEST_F(CandidateBuildTest, FitAndAcceptanceRejections)
{
    // The fault is the plug-in's option text, "{}" being a sound solver. The change is null where
    // the fault alone should cause the refusal, so it is tested before the call.
    struct Case {
        const char* name;
        const char* fault;
        std::function<void(CandidateBuildTest&)> change;
        Reason reason;
    };
    // The first five use a sound solver and fail on a limit or on the base. The rest fail in the
    // plug-in: the last two in its residuals, the others in its solve, as the two helper tests at
    // the end show separately.
    const Case cases[] = {
        {"base is the truth", "{}", [](CandidateBuildTest& t) { t.base = Base(*truth_, 0.0, 0.0); },
         Reason::insufficient_improvement},
        {"centre shift limit 0.5", "{}", [](CandidateBuildTest& t) { t.config.max_center_shift_px = 0.5; },
         Reason::center_shift_exceeded},
        {"edge shift limit 1", "{}", [](CandidateBuildTest& t) { t.config.max_edge_shift_px = 1.0; },
         Reason::edge_shift_exceeded},
        {"more inliers asked than matches", "{}", [](CandidateBuildTest& t) { t.config.min_inliers = 100000; },
         Reason::too_few_inliers},
        {"every match an inlier asked", "{}", [](CandidateBuildTest& t) { t.config.min_inlier_ratio = 1.0; },
         Reason::poor_inlier_ratio},
        {"solver fails", R"({"fault":"fail_empty"})", nullptr, Reason::solver_failed},
        {"solver reports an invariant", R"({"fault":"fail_invariant"})", nullptr, Reason::solver_invariant_violation},
        {"solver changes the scale", R"({"fault":"change_scale"})", nullptr, Reason::solver_invariant_violation},
        {"solver not converged", R"({"fault":"unconverged"})", nullptr, Reason::solver_invariant_violation},
        {"right ascension 2 pi", R"({"fault":"ra_2pi"})", nullptr, Reason::solver_invariant_violation},
        {"residuals with a bad length", R"({"fault":"bad_hypot"})", nullptr, Reason::solver_invariant_violation},
        {"residual count off", R"({"fault":"count_minus_one"})", nullptr, Reason::solver_invariant_violation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Configured anew for every case, or the previous fault would remain in force.
        Bind(c.fault);
        base = Base(*truth_, 4.0, 0.15);
        config = EventRecalibrationConfig{};
        if (c.change)
            c.change(*this);
        const EventRecalibrationCandidateResult r = Build();
        EXPECT_FALSE(r.qualified);
        EXPECT_EQ(r.reason, c.reason) << CandidateRejectReasonName(r.reason);
    }
}

// Refusals by a limit come after the fit, so solution, residuals and metrics are all filled in,
// unlike the refusals of bad input above.
TEST_F(CandidateBuildTest, AcceptanceRejectionsCarryTheCompleteCandidate)
{
    Bind();
    config.max_center_shift_px = 0.5;
    const EventRecalibrationCandidateResult r = Build();
    ASSERT_EQ(r.reason, Reason::center_shift_exceeded);
    EXPECT_EQ(r.residuals.size(), r.matches.size());
    EXPECT_EQ(r.solution.total, r.metrics.match_count);
    EXPECT_GT(r.metrics.center_shift_px, 0.5);
}

TEST_F(CandidateBuildTest, SolverWithoutFixedScaleSlot)
{
    SolverPlugin nofixed("nofixed");
    SkyFitSolverBackend other;
    ASSERT_TRUE(other.SetBackend(nofixed.Entry()));
    ASSERT_TRUE(other.Configure("{}"));
    ImageQualityResult quality = *quality_;
    // A repeated id alone would give too_few_matches. Getting unsupported_solver instead shows
    // that the solver's abilities are checked before the observations.
    quality.stars[3].id = quality.stars[4].id;  // whatever the observations are
    const EventRecalibrationCandidateResult r =
        BuildEventRecalibrationCandidate(quality, base, kEvent, station, config, GetBsc5Catalog(), other);
    EXPECT_EQ(r.reason, Reason::unsupported_solver);
}

TEST_F(CandidateBuildTest, UnusableCatalogue)
{
    Bind();
    std::vector<CatalogStar> stars(GetBsc5Catalog().stars, GetBsc5Catalog().stars + 20);
    // Repeating the fourth star gives 21 entries with one id twice, which makes the whole
    // catalogue unusable.
    stars.push_back(stars[3]);
    const EventRecalibrationCandidateResult r = BuildEventRecalibrationCandidate(
        *quality_, base, kEvent, station, config, {stars.data(), stars.size()}, backend);
    EXPECT_EQ(r.reason, Reason::catalog_unavailable);
}

TEST_F(CandidateBuildTest, SolveReasonMapping)
{
    using candidate_detail::Solve;
    const ProjectionContext ctx = ContextAt(kEvent);
    PlateCalibSolution seed;
    // Seed, projected catalogue and matches are built by the helpers themselves, each needing the
    // result of the one before, so that Solve can be tested without the builder's other checks.
    ASSERT_TRUE(candidate_detail::BuildSeed(base, kEvent, ctx, seed));
    const candidate_detail::ProjectedCatalog projected =
        candidate_detail::ProjectCatalog(GetBsc5Catalog(), seed, ctx, kWidth, kHeight);
    // 12 px is the matching radius, wide enough for the 4 px drift of the base.
    const std::vector<StarMatch> matches = candidate_detail::BuildMatches(quality_->stars, projected, 12.0);
    ASSERT_GE(matches.size(), 4u);
    // Four matches are the fewest Solve accepts; three are refused before the plug-in is called.
    const std::vector<StarMatch> four(matches.begin(), matches.begin() + 4);
    const std::vector<StarMatch> three(matches.begin(), matches.begin() + 3);

    Bind();
    Reason reason = Reason::none;
    // Passed in as the starting point and overwritten by the fit, hence a copy that can be set
    // back to the seed.
    PlateCalibSolution s = seed;
    test::LogCapture log;
    EXPECT_FALSE(Solve(backend, quality_->stars, projected.stars, three, kCx, kCy, ctx, s, reason));
    EXPECT_EQ(reason, Reason::too_few_matches);
    EXPECT_TRUE(FittedObservations(log).empty());  // the back-end was not asked
    EXPECT_EQ(s.pointing.ra0_rad, seed.pointing.ra0_rad);
    reason = Reason::none;
    EXPECT_TRUE(Solve(backend, quality_->stars, projected.stars, four, kCx, kCy, ctx, s, reason));
    EXPECT_EQ(reason, Reason::none);
    // The capture has been running since before the refused call, so a count of one also confirms
    // that the refusal logged no solve.
    EXPECT_EQ(FittedObservations(log).size(), 1u);

    struct Case {
        const char* fault;
        Reason reason;
    };
    for (const Case& c :
         {Case{"fail_empty", Reason::solver_failed}, Case{"fail_invariant", Reason::solver_invariant_violation},
          Case{"change_scale", Reason::solver_invariant_violation},
          Case{"unconverged", Reason::solver_invariant_violation},
          Case{"ra_2pi", Reason::solver_invariant_violation}}) {
        SCOPED_TRACE(c.fault);
        Bind(std::string(R"({"fault":")") + c.fault + "\"}");
        // An earlier solve may have changed s, and each fault should start from the same seed.
        s = seed;
        EXPECT_FALSE(Solve(backend, quality_->stars, projected.stars, four, kCx, kCy, ctx, s, reason));
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(CandidateBuildTest, ResidualsChecks)
{
    const ProjectionContext ctx = ContextAt(kEvent);
    PlateCalibSolution seed;
    ASSERT_TRUE(candidate_detail::BuildSeed(base, kEvent, ctx, seed));
    const candidate_detail::ProjectedCatalog projected =
        candidate_detail::ProjectCatalog(GetBsc5Catalog(), seed, ctx, kWidth, kHeight);
    const std::vector<StarMatch> matches = candidate_detail::BuildMatches(quality_->stars, projected, 12.0);
    struct Case {
        const char* fault;
        Reason reason;
    };
    for (const Case& c : {Case{"{}", Reason::none}, Case{R"({"fault":"fail_empty"})", Reason::solver_failed},
                          Case{R"({"fault":"count_minus_one"})", Reason::solver_invariant_violation},
                          Case{R"({"fault":"bad_hypot"})", Reason::solver_invariant_violation}}) {
        SCOPED_TRACE(c.fault);
        Bind(c.fault);
        std::vector<ResidualSample> samples;
        // Returns the reason directly, with none meaning success. The model is the drifted base
        // itself, as residuals can be computed for any calibration without fitting first.
        EXPECT_EQ(candidate_detail::Residuals(backend, quality_->stars, projected.stars, matches, base.solution, kCx,
                                              kCy, ctx, samples),
                  c.reason);
        if (c.reason == Reason::none) {
            EXPECT_EQ(samples.size(), matches.size());
        }
    }
}

}  // namespace
}  // namespace ov
