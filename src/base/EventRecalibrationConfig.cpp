/*
 * Brings one camera's recalibration settings into usable ranges and maps reject reasons to the
 * names they are stored under. Normalization works on a copy, field by field, with two helpers
 * that differ in how they treat zero and negative numbers. Nothing here keeps state, so calls may
 * come in any order.
 */
#include "base/EventRecalibrationConfig.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ov {
namespace {

// Valid when finite and above zero; positive subnormals count as valid.
double PositiveOr(double value, double fallback)
{
    return std::isfinite(value) && value > 0.0 ? value : fallback;
}

// NaN and infinities take the fallback; anything else is clamped to [0, 1].
double FractionOr(double value, double fallback)
{
    // Tested before the clamp, which would otherwise turn NaN into 0 and +infinity into 1 instead
    // of the fallback.
    if (!std::isfinite(value))
        return fallback;
    return std::min(1.0, std::max(0.0, value));
}

// Indexed by the enumerator's value, so entry 15 must stay "solver_failed" and a new reason is
// appended here and in the enum alike.
constexpr std::string_view kReasonNames[] = {
    "none",
    "no_base_calibration",
    "resolution_mismatch",
    "unsupported_solver",
    "unsupported_star_extractor",
    "catalog_unavailable",
    "queue_full",
    "masked_fraction",
    "background_too_bright",
    "background_unstable",
    "saturated",
    "too_few_stars",
    "poor_star_shape",
    "poor_grid_coverage",
    "too_few_matches",
    "solver_failed",
    "solver_invariant_violation",
    "too_few_inliers",
    "poor_inlier_ratio",
    "insufficient_improvement",
    "center_shift_exceeded",
    "edge_shift_exceeded",
    "persistence_failed",
    "transition_persistence_failed",
    "finalization_timeout",
    "shutdown_cancelled",
};

}  // namespace

EventRecalibrationConfig NormalizeEventRecalibrationConfig(EventRecalibrationConfig s)
{
    s.min_stars = std::max(s.min_stars, 1);
    s.min_inliers = std::max(s.min_inliers, 1);
    s.min_inlier_ratio = FractionOr(s.min_inlier_ratio, 0.6);
    // Nine is the number of cells in the 3 x 3 grid; a higher minimum could never be met.
    s.min_grid_cells = std::clamp(s.min_grid_cells, 1, 9);
    s.initial_radius_px = PositiveOr(s.initial_radius_px, 12.0);
    // The second matching pass must never search wider than the first.
    s.final_radius_px = std::min(PositiveOr(s.final_radius_px, 4.0), s.initial_radius_px);
    s.min_improvement = FractionOr(s.min_improvement, 0.1);
    s.max_center_shift_px = PositiveOr(s.max_center_shift_px, 20.0);
    s.max_edge_shift_px = PositiveOr(s.max_edge_shift_px, 20.0);
    s.max_masked_fraction = FractionOr(s.max_masked_fraction, 0.2);
    s.min_candidates = std::max(s.min_candidates, 3);
    s.min_span_minutes = std::max(s.min_span_minutes, 0);
    s.cluster_radius_px = PositiveOr(s.cluster_radius_px, 3.0);
    // Unlike the other fractions, zero or a negative value takes 0.6 here instead of becoming 0;
    // 1.5 becomes 1.
    s.cluster_majority = std::min(PositiveOr(s.cluster_majority, 0.6), 1.0);
    s.queue_capacity = std::max(s.queue_capacity, 1);
    return s;
}

std::string_view CandidateRejectReasonName(CandidateRejectReason reason)
{
    // Compared as unsigned so that a negative value falls outside the table too.
    const auto index = static_cast<uint32_t>(reason);
    if (index >= std::size(kReasonNames))
        return kReasonNames[static_cast<int>(CandidateRejectReason::solver_failed)];
    return kReasonNames[index];
}

}  // namespace ov
