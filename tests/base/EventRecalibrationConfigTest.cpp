/*
 * Tests how event recalibration settings are normalised and how candidate reject reasons are
 * named. Default records are altered by small lambdas, passed through
 * NormalizeEventRecalibrationConfig and compared field by field in ExpectSame with a second
 * default record that carries the expected values. Numbers out of range are either clamped to the
 * nearest bound or put back to their default, depending on the field and on whether a usable bound
 * exists. The last test turns reason codes into their text, including codes that have no entry.
 */
#include "base/EventRecalibrationConfig.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ov {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The smallest double above zero: it passes a plain "finite and greater than zero" check but would
// fail one that asks for a normal number or compares with an epsilon.
constexpr double kSubnormal = std::numeric_limits<double>::denorm_min();

// Doubles are compared exactly, since normalisation should yield the very bound, default or input
// value. NaN equals nothing, so a NaN left in the result fails here. A setting added to the record
// needs a line here, or a change to it goes unnoticed.
void ExpectSame(const EventRecalibrationConfig& a, const EventRecalibrationConfig& b)
{
    EXPECT_EQ(a.enabled, b.enabled);
    EXPECT_EQ(a.min_stars, b.min_stars);
    EXPECT_EQ(a.min_inliers, b.min_inliers);
    EXPECT_EQ(a.min_inlier_ratio, b.min_inlier_ratio);
    EXPECT_EQ(a.min_grid_cells, b.min_grid_cells);
    EXPECT_EQ(a.initial_radius_px, b.initial_radius_px);
    EXPECT_EQ(a.final_radius_px, b.final_radius_px);
    EXPECT_EQ(a.min_improvement, b.min_improvement);
    EXPECT_EQ(a.max_center_shift_px, b.max_center_shift_px);
    EXPECT_EQ(a.max_edge_shift_px, b.max_edge_shift_px);
    EXPECT_EQ(a.max_masked_fraction, b.max_masked_fraction);
    EXPECT_EQ(a.min_candidates, b.min_candidates);
    EXPECT_EQ(a.min_span_minutes, b.min_span_minutes);
    EXPECT_EQ(a.cluster_radius_px, b.cluster_radius_px);
    EXPECT_EQ(a.cluster_majority, b.cluster_majority);
    EXPECT_EQ(a.queue_capacity, b.queue_capacity);
}

TEST(EventRecalibrationConfig, DefaultsAreTheDocumentedOnesAndAlreadyNormal)
{
    const EventRecalibrationConfig d;
    EXPECT_FALSE(d.enabled);
    EXPECT_EQ(d.min_stars, 20);
    EXPECT_EQ(d.min_inliers, 15);
    EXPECT_EQ(d.min_inlier_ratio, 0.6);
    EXPECT_EQ(d.min_grid_cells, 4);
    EXPECT_EQ(d.initial_radius_px, 12.0);
    EXPECT_EQ(d.final_radius_px, 4.0);
    EXPECT_EQ(d.min_improvement, 0.1);
    EXPECT_EQ(d.max_center_shift_px, 20.0);
    EXPECT_EQ(d.max_edge_shift_px, 20.0);
    EXPECT_EQ(d.max_masked_fraction, 0.2);
    EXPECT_EQ(d.min_candidates, 3);
    EXPECT_EQ(d.min_span_minutes, 10);
    EXPECT_EQ(d.cluster_radius_px, 3.0);
    EXPECT_EQ(d.cluster_majority, 0.6);
    EXPECT_EQ(d.queue_capacity, 2);
    // Normalising must leave the defaults alone, since the cases below expect untouched settings
    // to keep them.
    ExpectSame(NormalizeEventRecalibrationConfig(d), d);
}

// Each case changes some settings of a default record and states the
// settings expected after normalisation; the rest must stay at the defaults.
struct Case {
    std::string name;
    // Applied to a fresh default record to make the input; `expected` is applied to another one,
    // so it must also name changed settings that keep their value.
    std::function<void(EventRecalibrationConfig&)> given;
    std::function<void(EventRecalibrationConfig&)> expected;
};

TEST(EventRecalibrationConfig, NormalisationClampsAndReplaces)
{
    using C = EventRecalibrationConfig;
    // Clamped: an inlier ratio of 1.5 becomes 1.0 and -0.2 becomes 0.0. Replaced by the default:
    // NaN, infinities, and zero or negative values where only positive ones make sense, so a
    // cluster majority of 0.0 becomes 0.6. The final radius is also capped by the initial one,
    // after that has been repaired: with -1 and 20, the initial radius becomes 12 and the final
    // one then 12, not -1 or 4.
    const Case cases[] = {
        {"counts below their minimum",
         [](C& s) {
             s.min_stars = -4, s.min_inliers = 0, s.min_candidates = 1, s.min_span_minutes = -5, s.queue_capacity = 0;
         },
         [](C& s) {
             s.min_stars = 1, s.min_inliers = 1, s.min_candidates = 3, s.min_span_minutes = 0, s.queue_capacity = 1;
         }},
        {"grid cells low", [](C& s) { s.min_grid_cells = 0; }, [](C& s) { s.min_grid_cells = 1; }},
        {"grid cells high", [](C& s) { s.min_grid_cells = 12; }, [](C& s) { s.min_grid_cells = 9; }},
        {"inlier ratio NaN", [](C& s) { s.min_inlier_ratio = kNaN; }, [](C& s) { s.min_inlier_ratio = 0.6; }},
        {"inlier ratio above 1", [](C& s) { s.min_inlier_ratio = 1.5; }, [](C& s) { s.min_inlier_ratio = 1.0; }},
        {"inlier ratio negative", [](C& s) { s.min_inlier_ratio = -0.2; }, [](C& s) { s.min_inlier_ratio = 0.0; }},
        {"improvement above 1 and masked fraction -inf",
         [](C& s) { s.min_improvement = 1.5, s.max_masked_fraction = -kInf; },
         [](C& s) { s.min_improvement = 1.0, s.max_masked_fraction = 0.2; }},
        {"improvement NaN", [](C& s) { s.min_improvement = kNaN; }, [](C& s) { s.min_improvement = 0.1; }},
        {"final radius wider than initial", [](C& s) { s.initial_radius_px = 6.0, s.final_radius_px = 8.0; },
         [](C& s) { s.initial_radius_px = 6.0, s.final_radius_px = 6.0; }},
        {"initial radius negative", [](C& s) { s.initial_radius_px = -1.0, s.final_radius_px = 20.0; },
         [](C& s) { s.initial_radius_px = 12.0, s.final_radius_px = 12.0; }},
        {"final radius zero", [](C& s) { s.final_radius_px = 0.0; }, [](C& s) { s.final_radius_px = 4.0; }},
        {"subnormal radius is valid", [](C& s) { s.final_radius_px = kSubnormal; },
         [](C& s) { s.final_radius_px = kSubnormal; }},
        {"shifts not finite or not positive", [](C& s) { s.max_center_shift_px = kNaN, s.max_edge_shift_px = 0.0; },
         [](C& s) { s.max_center_shift_px = 20.0, s.max_edge_shift_px = 20.0; }},
        {"cluster radius infinite", [](C& s) { s.cluster_radius_px = kInf; }, [](C& s) { s.cluster_radius_px = 3.0; }},
        {"cluster majority above 1", [](C& s) { s.cluster_majority = 1.7; }, [](C& s) { s.cluster_majority = 1.0; }},
        {"cluster majority zero", [](C& s) { s.cluster_majority = 0.0; }, [](C& s) { s.cluster_majority = 0.6; }},
        {"cluster majority NaN", [](C& s) { s.cluster_majority = kNaN; }, [](C& s) { s.cluster_majority = 0.6; }},
        {"enabled is kept", [](C& s) { s.enabled = true; }, [](C& s) { s.enabled = true; }},
    };
    for (const auto& c : cases) {
        // Failures are reported from lines inside ExpectSame, which are the same for each case;
        // the trace tells which case failed.
        SCOPED_TRACE(c.name);
        EventRecalibrationConfig given, expected;
        c.given(given);
        c.expected(expected);
        ExpectSame(NormalizeEventRecalibrationConfig(given), expected);
    }
}

TEST(EventRecalibrationConfig, NormalisingTwiceChangesNothing)
{
    // Mixes the three kinds of repair: the NaN ratio becomes 0.6, the final radius 9 is capped to
    // 5, and the majority 3 is clamped to 1. A second pass must find nothing left to repair.
    EventRecalibrationConfig s;
    s.min_inlier_ratio = kNaN;
    s.initial_radius_px = 5.0;
    s.final_radius_px = 9.0;
    s.cluster_majority = 3.0;
    const auto once = NormalizeEventRecalibrationConfig(s);
    ExpectSame(NormalizeEventRecalibrationConfig(once), once);
}

TEST(CandidateRejectReason, NamesFollowTheStoredTable)
{
    EXPECT_EQ(CandidateRejectReasonName(CandidateRejectReason::none), "none");
    EXPECT_EQ(CandidateRejectReasonName(CandidateRejectReason::unsupported_star_extractor),
              "unsupported_star_extractor");
    EXPECT_EQ(CandidateRejectReasonName(CandidateRejectReason::too_few_matches), "too_few_matches");
    EXPECT_EQ(CandidateRejectReasonName(CandidateRejectReason::edge_shift_exceeded), "edge_shift_exceeded");
    EXPECT_EQ(CandidateRejectReasonName(CandidateRejectReason::shutdown_cancelled), "shutdown_cancelled");
    // Codes outside the table, negative ones included, read as "solver_failed" instead of failing
    // or giving an empty name.
    for (int32_t outside : {26, 1000, -1})
        EXPECT_EQ(CandidateRejectReasonName(static_cast<CandidateRejectReason>(outside)), "solver_failed") << outside;
}

}  // namespace
}  // namespace ov
