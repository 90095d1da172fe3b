/*
 * Checks how one candidate calibration is chosen from several that were fitted to single events.
 * The helpers build a synthetic fixed camera: a base calibration at kStart, and candidates that
 * hold the same camera's pointing carried to their event time, moved by some pixels where a test
 * wants disagreement. The selection tests vary that input and check the outcome word, the cluster
 * numbers and the selected id. The detail tests compare pair distances and clustering with literal
 * rewrites of both rules kept here, so a change of rule has to be made on both sides.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "recalibration/EventRecalibrationSelection.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"

namespace ov {
namespace {

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr double kCx = kWidth * 0.5, kCy = kHeight * 0.5;
constexpr double kStart = 1718924400.0;  // 2024-06-20 23:00 UTC, night at 23 N 110 E
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Uses a default StationCfg, as the tests do when they hand StationCfg{} to the selection, so the
// fixtures and the code under test work from the same site. The station holds degrees and the
// context radians.
ProjectionContext ContextAt(double unixSeconds)
{
    const StationCfg station;
    return {station.latitude * kPi / 180.0, station.longitude * kPi / 180.0, UnixToJD(unixSeconds), true};
}

// One coefficient of params_rev_x and one of params_rev_y are nudged after initialization and
// before normalization, so the normalizer works from the changed values.
DistortionModel Poly3()
{
    DistortionModel m;
    m.type = kDistortionPoly3Radial3;
    InitializeDistortionModel(m, kCx, kCy, false);
    m.params_rev_x[3] += 2e-3;
    m.params_rev_y[4] -= 1e-3;
    NormalizeDistortionModel(m, kCx, kCy);
    return m;
}

// The camera's calibration at kStart: 50 degrees up in the east, 3'/px.
CalibrationSnapshot Base(const DistortionModel& distortion = Poly3())
{
    CalibrationSnapshot s;
    s.camera_id = 1;
    s.calibration_id = 7;
    s.image_width = kWidth;
    s.image_height = kHeight;
    s.root_fingerprint = "0123456789abcdef";
    PlatePointingModel& p = s.solution.pointing;
    const ProjectionContext c = ContextAt(kStart);
    ApparentAltAzToTrueRaDec(c.jd, c.lat_rad, c.lon_rad, true, 50 * kDegToRad, 100 * kDegToRad, p.ra0_rad, p.dec0_rad);
    p.roll_rad = 0.3;
    // At 180 arcsec per pixel one degree of sky covers 20 px.
    p.scale_x = p.scale_y = 180.0;
    s.solution.distortion = distortion;
    // Normalization comes last because it takes the pointing, the context and the distortion
    // together. The base has to carry the derived scale: OutcomeWords sets f_scale_px_per_deg to 0
    // and expects invalid_base.
    NormalizePointingModel(p, &c, kCx, kCy, &s.solution.distortion);
    s.solution.converged = true;
    s.solution.rms_px = 0.4;
    return s;
}

// The figures have to agree with one another, or the selection answers invalid_candidate: the
// matches of the cells add up to match_count, and the inliers may not exceed the 30 matches. 30 of
// 40 expected stars give the cell ratio 0.75, and 25 inliers give a ratio of about 0.83. The p90
// and the maximum follow from the validation error, so 0.5 gives 0.75 and 1.0.
CandidateMetrics Metrics(int32_t gridCells, int32_t inliers, double validationRms)
{
    CandidateMetrics m;
    m.expected_star_count = m.cell_expected[0] = 40;
    m.match_count = m.cell_matched[0] = 30;
    m.cell_match_ratio[0] = 0.75;
    m.inlier_count = inliers;
    m.grid_cell_count = gridCells;
    m.inlier_ratio = inliers / 30.0;
    m.train_rms_px = 0.3;
    m.base_validation_rms_px = 1.5;
    m.validation_rms_px = validationRms;
    m.validation_p90_px = validationRms * 1.5;
    m.validation_max_px = validationRms * 2;
    m.center_shift_px = 3;
    m.edge_shift_px = 4;
    m.rank_score = -1;
    return m;
}

// The fixed camera's pointing seen at `time`, as a fit of that event would
// give it; `shiftPx` moves the image along +x.
SelectionCandidate Candidate(int32_t id, int32_t event, double time, double shiftPx = 0.0,
                             CandidateMetrics metrics = Metrics(5, 25, 0.5))
{
    const CalibrationSnapshot base = Base();
    SelectionCandidate c;
    c.candidate_id = id;
    c.event_id = event;
    c.event_time = time;
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.root_fingerprint = base.root_fingerprint;
    // Scale and distortion stay exactly those of the base, since the selection compares them
    // without tolerance: 1e-9 more in scale_y already ends as fixed_solution_mismatch.
    c.solution = base.solution;
    const ProjectionContext ctx = ContextAt(time);
    CorrectedPointingModel(base.solution.pointing, ctx, kCx, kCy, c.solution.pointing, &base.solution.distortion);
    // The pointing is recentred on the sky that lay shiftPx to the left of the centre. With 10 px,
    // what was seen at x = 950 now falls on 960, so the whole view moves right by about that much.
    if (shiftPx != 0.0) {
        PlatePointingModel& p = c.solution.pointing;
        PixelToSky(p, kCx - shiftPx, kCy, kCx, kCy, p.ra0_rad, p.dec0_rad);
    }
    c.metrics = metrics;
    return c;
}

// Six events over two hours of one fixed camera; the fourth covers most cells.
std::vector<SelectionCandidate> OneCamera()
{
    // Ids run from 10 to 15, events from 100 to 105, 24 minutes apart. The validation errors grow
    // from 0.50 to 0.55, which keeps all six within 0.1 of the best, so candidate 13 can win by
    // its eight cells although its own error of 0.53 is not the smallest.
    std::vector<SelectionCandidate> v;
    for (int i = 0; i < 6; ++i)
        v.push_back(Candidate(10 + i, 100 + i, kStart + i * 1440.0, 0.0, Metrics(i == 3 ? 8 : 5, 25, 0.5 + 0.01 * i)));
    return v;
}

// The defaults ask for three candidates over ten minutes, a cluster radius of 3 px and a 60
// percent majority; the tests pass or change just the value they are about.
EventRecalibrationConfig Settings(double majority = 0.6, int32_t minSpanMinutes = 10)
{
    EventRecalibrationConfig c;
    c.min_candidates = 3;
    c.min_span_minutes = minSpanMinutes;
    c.cluster_radius_px = 3.0;
    c.cluster_majority = majority;
    return c;
}

TEST(SelectConsistentCandidate, FixedCameraOverTwoHoursAgrees)
{
    const std::vector<SelectionCandidate> candidates = OneCamera();
    const CandidateSelectionResult r = SelectConsistentCandidate(candidates, Base(), StationCfg{}, Settings());
    EXPECT_EQ(r.reason, "selected");
    EXPECT_EQ(r.selected_candidate_id, 13);
    ASSERT_EQ(r.cluster_ids.size(), 6u);
    for (const auto& [id, cluster] : r.cluster_ids)
        EXPECT_EQ(cluster, 0) << id;

    // Without carrying the pointings to one epoch they would lie far apart.
    std::vector<PlateCalibSolution> raw;
    for (const auto& c : candidates)
        raw.push_back(c.solution);
    selection_detail::PairMatrix matrix;
    // Here the solutions go in as fitted, each for its own event time. Over 7200 s the sky turns
    // by 30 degrees, which at 20 px per degree is hundreds of pixels, so the bound of 100 px
    // leaves plenty of room.
    ASSERT_TRUE(selection_detail::MappingDistanceMatrix(raw, ContextAt(kStart + 3600), kWidth, kHeight, matrix));
    EXPECT_GT(matrix.At(0, 5), 100.0);
}

TEST(SelectConsistentCandidate, SecondGroupTenPixelsAway)
{
    struct Case {
        const char* name;
        int inFirst, inSecond;
        double majority;
        const char* reason;
    };
    // The majority is a share of the candidates, and reaching it exactly is enough: 3 of 5 is 0.6
    // and passes at 0.6. When the share is missed, the word depends on the runner-up: 2 against 3
    // is reported as a conflict, 2 against 4 (0.67 below 0.7) as a missing majority.
    const Case cases[] = {
        {"3 and 2, majority 0.6", 3, 2, 0.6, "selected"},
        {"3 and 2, majority 0.7", 3, 2, 0.7, "conflicting_clusters"},
        {"4 and 2, majority 0.7", 4, 2, 0.7, "no_majority_cluster"},
        {"2 and 3, majority 0.6", 2, 3, 0.6, "selected"},
    };
    for (const Case& c : cases) {
        std::vector<SelectionCandidate> candidates;
        int id = 0;
        for (int i = 0; i < c.inFirst; ++i, ++id)
            candidates.push_back(Candidate(id, id, kStart + id * 900.0));
        // The second group is moved by 10 px, well beyond the 3 px radius, so the two groups
        // cannot merge. Ids go on counting from the first group, and event times stay 900 s apart
        // across both.
        for (int i = 0; i < c.inSecond; ++i, ++id)
            candidates.push_back(Candidate(id, id, kStart + id * 900.0, 10.0));
        const CandidateSelectionResult r =
            SelectConsistentCandidate(candidates, Base(), StationCfg{}, Settings(c.majority));
        EXPECT_EQ(r.reason, c.reason) << c.name;
        ASSERT_EQ(r.cluster_ids.size(), candidates.size()) << c.name;
        // Cluster numbers go by size and not by order of arrival: the larger group gets 0. For 2
        // and 3 candidates that is the second group, so ids 2 to 4 expect 0 and ids 0 and 1 expect
        // 1.
        const int topFirst = c.inFirst >= c.inSecond;
        for (int i = 0; i < id; ++i)
            EXPECT_EQ(r.cluster_ids.at(i), (i < c.inFirst) == topFirst ? 0 : 1) << c.name << " " << i;
        if (r.reason == std::string("selected")) {
            // The metrics are all equal here, so the smallest id of the winning group is taken: 0,
            // or 2 for the case of 2 and 3.
            EXPECT_EQ(r.selected_candidate_id, topFirst ? 0 : c.inFirst) << c.name;
        } else {
            EXPECT_EQ(r.selected_candidate_id, -1) << c.name;
        }
    }
}

TEST(SelectConsistentCandidate, OutcomeWords)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<SelectionCandidate>&, CalibrationSnapshot&, StationCfg&,
                           EventRecalibrationConfig&)>
            change;
        // The expected word, and below it whether cluster numbers are reported. They are present
        // once the clustering has run, even when the selection is then refused for its time span
        // or for want of a majority; the earlier refusals leave them empty.
        const char* reason;
        bool clustered;
    };
    using V = std::vector<SelectionCandidate>;
    using B = CalibrationSnapshot;
    using S = StationCfg;
    using C = EventRecalibrationConfig;
    // Every entry edits a fresh valid set of inputs. The limits are tested from both sides where
    // it matters: a majority of 1 is valid and 1.01 is not, a span of 600 s passes and 599.9 s
    // does not.
    const Case cases[] = {
        {"valid", [](V&, B&, S&, C&) {}, "selected", true},
        {"base without fingerprint", [](V&, B& b, S&, C&) { b.root_fingerprint.clear(); }, "invalid_base", false},
        {"base width 0", [](V&, B& b, S&, C&) { b.image_width = 0; }, "invalid_base", false},
        {"base not converged", [](V&, B& b, S&, C&) { b.solution.converged = false; }, "invalid_base", false},
        {"base without derived scale", [](V&, B& b, S&, C&) { b.solution.pointing.f_scale_px_per_deg = 0; },
         "invalid_base", false},
        {"base ra 2pi", [](V&, B& b, S&, C&) { b.solution.pointing.ra0_rad = kTwoPi; }, "invalid_base", false},
        {"latitude 90.5", [](V&, B&, S& s, C&) { s.latitude = 90.5f; }, "invalid_station", false},
        {"altitude NaN", [](V&, B&, S& s, C&) { s.altitude = NAN; }, "invalid_station", false},
        {"longitude 200", [](V&, B&, S& s, C&) { s.longitude = 200.0f; }, "selected", true},
        {"min candidates 2", [](V&, B&, S&, C& c) { c.min_candidates = 2; }, "invalid_config", false},
        {"min span -1", [](V&, B&, S&, C& c) { c.min_span_minutes = -1; }, "invalid_config", false},
        {"radius 0", [](V&, B&, S&, C& c) { c.cluster_radius_px = 0; }, "invalid_config", false},
        {"majority 1.01", [](V&, B&, S&, C& c) { c.cluster_majority = 1.01; }, "invalid_config", false},
        {"majority 1", [](V&, B&, S&, C& c) { c.cluster_majority = 1.0; }, "selected", true},
        {"repeated id", [](V& v, B&, S&, C&) { v[4].candidate_id = v[1].candidate_id; }, "invalid_candidate", false},
        {"negative event", [](V& v, B&, S&, C&) { v[2].event_id = -1; }, "invalid_candidate", false},
        {"event time NaN", [](V& v, B&, S&, C&) { v[2].event_time = kNaN; }, "invalid_candidate", false},
        {"metrics not adding up", [](V& v, B&, S&, C&) { v[0].metrics.cell_matched[1] = 1; }, "invalid_candidate",
         false},
        {"inliers over matches", [](V& v, B&, S&, C&) { v[0].metrics.inlier_count = 31; }, "invalid_candidate", false},
        {"negative fit residual", [](V& v, B&, S&, C&) { v[2].solution.rms_px = -0.1; }, "invalid_candidate", false},
        {"cell ratio above 1 is only a figure here", [](V& v, B&, S&, C&) { v[2].metrics.cell_match_ratio[0] = 1.5; },
         "selected", true},
        {"candidate not converged", [](V& v, B&, S&, C&) { v[5].solution.converged = false; }, "invalid_candidate",
         false},
        {"1280 x 720", [](V& v, B&, S&, C&) { v[3].image_width = 1280, v[3].image_height = 720; },
         "resolution_mismatch", false},
        {"1280 x 720 and a later invalid one",
         [](V& v, B&, S&, C&) {
             // The first candidate has the wrong size and the last one an impossible maximum
             // error. The expected word is that of the last, so the candidates must be checked for
             // validity as a whole before any size is compared with the base.
             v[0].image_width = 1280;
             v[5].metrics.validation_max_px = 0;
         },
         "invalid_candidate", false},
        {"other root", [](V& v, B&, S&, C&) { v[1].root_fingerprint = "0123456789abcdeF"; },
         "root_fingerprint_mismatch", false},
        {"other scale", [](V& v, B&, S&, C&) { v[1].solution.pointing.scale_y += 1e-9; }, "fixed_solution_mismatch",
         false},
        {"other distortion", [](V& v, B&, S&, C&) { v[1].solution.distortion.params_fwd_x.push_back(0); },
         "fixed_solution_mismatch", false},
        {"no candidates", [](V& v, B&, S&, C&) { v.clear(); }, "insufficient_candidates", false},
        {"two events", [](V& v, B&, S&, C&) { v.resize(2); }, "insufficient_candidates", false},
        {"five of three events",
         [](V& v, B&, S&, C&) {
             // Events 100 and 101 now have two candidates each and 102 has one. The count that
             // matters is that of events, and three meets the minimum of three.
             v.resize(5);
             v[3].event_id = v[0].event_id;
             v[4].event_id = v[1].event_id;
         },
         "selected", true},
        {"span 600 s passes",
         [](V& v, B&, S&, C&) {
             // Ten minutes are 600 s, and reaching the minimum exactly is enough. Only the event
             // times are edited; the solutions remain those OneCamera fitted for 0, 1440 and 2880
             // s, and they are still expected to agree.
             v.resize(3);
             v[1].event_time = v[0].event_time + 300;
             v[2].event_time = v[0].event_time + 600;
         },
         "selected", true},
        {"span 599.9 s",
         [](V& v, B&, S&, C&) {
             // A tenth of a second short of the minimum. The clusters are reported all the same,
             // unlike with too few candidates.
             v.resize(3);
             v[1].event_time = v[0].event_time + 300;
             v[2].event_time = v[0].event_time + 599.9;
         },
         "insufficient_time_span", true},
        {"span 0, minimum 0",
         [](V& v, B&, S&, C& c) {
             // Zero is the lowest valid minimum span, as -1 is refused as configuration, and it
             // lets three events at the same instant pass.
             v.resize(3);
             v[1].event_time = v[2].event_time = v[0].event_time;
             c.min_span_minutes = 0;
         },
         "selected", true},
        {"radius below the spread", [](V&, B&, S&, C& c) { c.cluster_radius_px = 1e-9; }, "no_majority_cluster", true},
    };
    for (const Case& c : cases) {
        // Inputs are rebuilt for every case, because the change edits them in place and would
        // otherwise carry over into the next one.
        std::vector<SelectionCandidate> candidates = OneCamera();
        CalibrationSnapshot base = Base();
        StationCfg station;
        EventRecalibrationConfig config = Settings();
        c.change(candidates, base, station, config);
        const CandidateSelectionResult r = SelectConsistentCandidate(candidates, base, station, config);
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(!r.cluster_ids.empty(), c.clustered) << c.name;
        // A refusal must not leave a usable id behind, so callers can rely on -1.
        if (r.reason != std::string("selected")) {
            EXPECT_EQ(r.selected_candidate_id, -1) << c.name;
        }
    }
}

TEST(SelectConsistentCandidate, OneCandidatePerEvent)
{
    std::vector<SelectionCandidate> v = OneCamera();
    // Candidates 20 and 21 are later fits of events 100 and 101: 20 with a
    // better validation error replaces 10; 21 with an equal one does not.
    v.push_back(Candidate(20, 100, kStart + 5, 0.0, Metrics(9, 25, 0.49)));
    // Candidate 21 has the same error as 11, 0.51, and nine cells against five. That it still
    // loses shows that the choice within an event looks at the validation error and that a tie
    // keeps the earlier candidate; cells count only afterwards.
    v.push_back(Candidate(21, 101, kStart + 1445, 0.0, Metrics(9, 25, 0.51)));
    const CandidateSelectionResult r = SelectConsistentCandidate(v, Base(), StationCfg{}, Settings());
    EXPECT_EQ(r.reason, "selected");
    // Candidates dropped in favour of another of the same event get no cluster number at all.
    EXPECT_EQ(r.cluster_ids.count(10), 0u);
    EXPECT_EQ(r.cluster_ids.count(20), 1u);
    EXPECT_EQ(r.cluster_ids.count(11), 1u);
    EXPECT_EQ(r.cluster_ids.count(21), 0u);
    EXPECT_EQ(r.selected_candidate_id, 20);  // nine cells
}

// Among the candidates whose validation error is less than 0.1 px above the best, the order is
// more cells, then more inliers, then smaller p90, then smaller id. The cases make the winner
// worse in a later key, so swapping two keys would show: in the first one it has 20 inliers
// against 29 and still wins by six cells to five.
TEST(SelectConsistentCandidate, BestCandidateKeys)
{
    struct Case {
        const char* name;
        std::vector<CandidateMetrics> metrics;  // candidates 0, 1, 2, ...
        int32_t selected;
    };
    // Same as its rivals except for the p90, 0.6 instead of the 0.75 that Metrics derives.
    CandidateMetrics p90 = Metrics(5, 25, 0.5);
    p90.validation_p90_px = 0.6;
    // Sits exactly on the limit of best plus 0.1. With nine cells and 30 inliers it would win if
    // the limit were inclusive.
    CandidateMetrics atBound = Metrics(9, 30, 0.5 + 0.1);
    const Case cases[] = {
        {"more cells", {Metrics(5, 25, 0.5), Metrics(6, 20, 0.55), Metrics(5, 29, 0.5)}, 1},
        {"more inliers", {Metrics(5, 25, 0.5), Metrics(5, 26, 0.55), Metrics(5, 24, 0.5)}, 1},
        {"smaller p90", {Metrics(5, 25, 0.5), Metrics(5, 25, 0.5), p90}, 2},
        {"all equal: smallest id", {Metrics(5, 25, 0.5), Metrics(5, 25, 0.5), Metrics(5, 25, 0.5)}, 0},
        {"best plus 0.1 is not eligible", {Metrics(5, 25, 0.5), atBound, Metrics(5, 25, 0.55)}, 0},
    };
    for (const Case& c : cases) {
        std::vector<SelectionCandidate> v;
        for (size_t i = 0; i < c.metrics.size(); ++i)
            v.push_back(
                Candidate(static_cast<int32_t>(i), static_cast<int32_t>(i), kStart + i * 600.0, 0.0, c.metrics[i]));
        const CandidateSelectionResult r = SelectConsistentCandidate(v, Base(), StationCfg{}, Settings());
        EXPECT_EQ(r.reason, "selected") << c.name;
        EXPECT_EQ(r.selected_candidate_id, c.selected) << c.name;
    }
}

// The mapping distance as written step by step: every sample of A through
// A's distortion and pointing to the sky and back, and through B.
bool LiteralDirectional(const PlateCalibSolution& a, const PlateCalibSolution& b, const ProjectionContext& ctx,
                        int32_t width, int32_t height, double& maximum)
{
    const double cx = width * 0.5, cy = height * 0.5;
    // The centre and the four corner pixels. The last pixel is width - 1, so x runs to 1919 and y
    // to 1079, while the centre stays at half the size, 960 and 540.
    const double px[5] = {cx, 0, width - 1.0, 0, width - 1.0};
    const double py[5] = {cy, 0, 0, height - 1.0, height - 1.0};
    for (int i = 0; i < 5; ++i) {
        // The distortion functions work on offsets from the centre and change them in place, so
        // the centre is taken off before each call and put back after it.
        double ox = px[i] - cx, oy = py[i] - cy;
        RemoveDistortion(a.distortion, cx, cy, ox, oy);
        double ra = 0, dec = 0;
        PixelToSky(a.pointing, ox + cx, oy + cy, cx, cy, ra, dec);
        if (ctx.refraction)
            RemoveRefractionRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, ra, dec);
        if (!std::isfinite(ra) || !std::isfinite(dec))
            return false;
        // A is projected forward again instead of using the sample pixel itself. Both ends of the
        // distance then come from the same sky position by the same forward steps, and any error
        // of A's inverse does not count as a difference between A and B.
        double ax = 0, ay = 0, bx = 0, by = 0;
        if (!SkyToPixelCorrected(a.pointing, ctx, ra, dec, cx, cy, ax, ay))
            return false;
        ax -= cx, ay -= cy;
        ApplyDistortion(a.distortion, cx, cy, ax, ay);
        ax += cx, ay += cy;
        if (!std::isfinite(ax) || !std::isfinite(ay))
            return false;
        if (!SkyToPixelCorrected(b.pointing, ctx, ra, dec, cx, cy, bx, by))
            return false;
        bx -= cx, by -= cy;
        ApplyDistortion(b.distortion, cx, cy, bx, by);
        bx += cx, by += cy;
        if (!std::isfinite(bx) || !std::isfinite(by))
            return false;
        const double e = std::hypot(bx - ax, by - ay);
        if (!std::isfinite(e))
            return false;
        // The maximum is never reset here. The caller passes the same variable for A to B and then
        // B to A, and so gets the larger of the two directions.
        maximum = std::max(maximum, e);
    }
    return true;
}

TEST(SelectionDetail, MappingDistancesEqualTheLiteralStepsBitForBit)
{
    std::vector<PlateCalibSolution> solutions;
    for (int i = 0; i < 7; ++i) {
        // Shifts repeat as 0, 4 and 8 px, so the pairs include equal and different offsets.
        SelectionCandidate c = Candidate(i, i, kStart + i * 700.0, i % 3 * 4.0);
        if (i == 5)
            c.solution.distortion = DistortionModel{};  // another lens in the mix
        solutions.push_back(c.solution);
    }
    const ProjectionContext ctx = ContextAt(kStart + 2100);
    selection_detail::PairMatrix matrix;
    ASSERT_TRUE(selection_detail::MappingDistanceMatrix(solutions, ctx, kWidth, kHeight, matrix));
    const size_t n = solutions.size();
    ASSERT_EQ(matrix.Size(), n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(matrix.At(i, i), 0.0);
        for (size_t j = i + 1; j < n; ++j) {
            double d = 0;
            ASSERT_TRUE(LiteralDirectional(solutions[i], solutions[j], ctx, kWidth, kHeight, d));
            ASSERT_TRUE(LiteralDirectional(solutions[j], solutions[i], ctx, kWidth, kHeight, d));
            const double stored = matrix.At(i, j);
            // Compares the bytes, not just the values, so the matrix has to do its floating point
            // steps in the same order as the literal version. A rearranged sum that differs in the
            // last bit fails.
            EXPECT_EQ(std::memcmp(&stored, &d, sizeof d), 0) << i << "," << j;
            EXPECT_EQ(matrix.At(j, i), stored);
        }
    }

    // A pointing that cannot see a corner fails the whole matrix.
    solutions[2].pointing.dec0_rad = kNaN;
    EXPECT_FALSE(selection_detail::MappingDistanceMatrix(solutions, ctx, kWidth, kHeight, matrix));
}

// Complete-linkage clustering as written: linkages recomputed from the
// distances on every scan.
std::vector<std::vector<int32_t>> LiteralClusters(const std::vector<double>& d, int32_t n, double radius)
{
    std::vector<std::vector<int32_t>> clusters;
    for (int32_t i = 0; i < n; ++i)
        clusters.push_back({i});
    // Each round merges the closest pair still within the radius and starts over, so at most n - 1
    // merges happen before no pair is left.
    for (;;) {
        bool found = false;
        size_t bi = 0, bj = 0;
        double bg = 0;
        int32_t blo = 0, bhi = 0;
        for (size_t i = 0; i < clusters.size(); ++i) {
            for (size_t j = i + 1; j < clusters.size(); ++j) {
                // The linkage of two clusters is the largest distance between their members. If
                // {0, 1} meets {2} with distances 1 and 3, it is 3, and with a radius of 2 they
                // stay apart although 0 and 2 are close.
                double g = 0;
                for (int32_t a : clusters[i])
                    for (int32_t b : clusters[j])
                        g = std::max(g, d[static_cast<size_t>(a) * n + b]);
                if (g > radius)
                    continue;
                // Members are kept sorted, so the first one is the smallest id of its cluster.
                const int32_t lo = std::min(clusters[i][0], clusters[j][0]);
                const int32_t hi = std::max(clusters[i][0], clusters[j][0]);
                // Linkages within 1e-9 count as equal, and then the smaller ids decide. If 0 and 3
                // are 0.5 + 5e-10 apart and 1 and 2 are 0.5 apart, the pair of 0 and 3 is met
                // first and stays, since the other is not smaller by more than 1e-9 and has the
                // larger low id.
                if (!found || g < bg - 1e-9 || (std::fabs(g - bg) <= 1e-9 && (lo < blo || (lo == blo && hi < bhi)))) {
                    found = true;
                    bi = i, bj = j, bg = g, blo = lo, bhi = hi;
                }
            }
        }
        if (!found)
            return clusters;
        // bi is always before bj, so erasing bj does not move the merged cluster, and the list
        // stays ordered by smallest member. The comparison with BuildClusters includes this order.
        clusters[bi].insert(clusters[bi].end(), clusters[bj].begin(), clusters[bj].end());
        std::sort(clusters[bi].begin(), clusters[bi].end());
        clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(bj));
    }
}

TEST(SelectionDetail, ClustersEqualTheLiteralCompleteLinkage)
{
    std::mt19937 rng(7);
    for (int trial = 0; trial < 60; ++trial) {
        // Sizes run from 2 to 24.
        const int32_t n = 2 + trial % 23;
        std::vector<double> d(static_cast<size_t>(n) * n, 0.0);
        // Coarse values give many exact and near ties.
        std::uniform_int_distribution<int> level(0, 8);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = i + 1; j < n; ++j)
                d[i * n + j] = d[j * n + i] = level(rng) * 0.5 + (level(rng) == 0 ? 5e-10 : 0.0);
        // The radius runs from 0 to 2.5 on the same half steps as the distances, so linkages often
        // equal it exactly, and one that is 5e-10 larger has to stay unmerged.
        const double radius = 0.5 * (trial % 6);
        selection_detail::PairMatrix work(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = i + 1; j < n; ++j)
                work.Set(i, j, d[i * n + j]);
        EXPECT_EQ(selection_detail::BuildClusters(work, radius), LiteralClusters(d, n, radius)) << trial;
    }
}

TEST(SelectionDetail, LinkageAtTheRadiusMerges)
{
    selection_detail::PairMatrix work(2);
    // Set and At take the pair in either order.
    work.Set(1, 0, 3.0);
    EXPECT_EQ(work.At(0, 1), 3.0);
    EXPECT_EQ(selection_detail::BuildClusters(work, 3.0).size(), 1u);
    // Stored again so the second run does not depend on what the first left in the matrix.
    work.Set(0, 1, 3.0);
    // The next double below 3.0 already keeps the two apart: the 1e-9 used for ties gives the
    // radius no slack.
    EXPECT_EQ(selection_detail::BuildClusters(work, std::nextafter(3.0, 0.0)).size(), 2u);
}

}  // namespace
}  // namespace ov
