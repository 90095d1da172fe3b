#pragma once

// Per-camera automatic recalibration settings and the vocabulary shared by
// the candidate builder, the night selection and the recalibration service:
// reject reasons with their stored names and the figures of merit of one
// candidate.

#include <array>
#include <cstdint>
#include <string_view>

namespace ov {

// One camera's automatic recalibration settings, as read from the camera's
// "autoRecalibration..." configuration keys and stored in the camera row.
// A plain value; the defaults are those of a default camera record.
struct EventRecalibrationConfig {
    bool enabled = false;
    int32_t min_stars = 20;
    int32_t min_inliers = 15;
    double min_inlier_ratio = 0.6;
    int32_t min_grid_cells = 4;
    double initial_radius_px = 12.0;
    double final_radius_px = 4.0;
    double min_improvement = 0.1;
    double max_center_shift_px = 20.0;
    double max_edge_shift_px = 20.0;
    double max_masked_fraction = 0.2;
    int32_t min_candidates = 3;
    int32_t min_span_minutes = 10;
    double cluster_radius_px = 3.0;
    double cluster_majority = 0.6;
    int32_t queue_capacity = 2;
};

// Returns `settings` with every value brought into its usable range: counts
// raised to their minimum, fractions clamped to [0, 1], non-finite or
// non-positive radii and limits replaced by their defaults, and the final
// matching radius never wider than the initial one. Never fails.
EventRecalibrationConfig NormalizeEventRecalibrationConfig(EventRecalibrationConfig settings);

// Why a candidate was not qualified, or why the service recorded it. The
// values are stored by name (see CandidateRejectReasonName), so neither the
// numbers nor the order may change.
enum class CandidateRejectReason : int32_t {
    none = 0,
    no_base_calibration = 1,
    resolution_mismatch = 2,
    unsupported_solver = 3,
    unsupported_star_extractor = 4,
    catalog_unavailable = 5,
    queue_full = 6,
    masked_fraction = 7,
    background_too_bright = 8,
    background_unstable = 9,
    saturated = 10,
    too_few_stars = 11,
    poor_star_shape = 12,
    poor_grid_coverage = 13,
    too_few_matches = 14,
    solver_failed = 15,
    solver_invariant_violation = 16,
    too_few_inliers = 17,
    poor_inlier_ratio = 18,
    insufficient_improvement = 19,
    center_shift_exceeded = 20,
    edge_shift_exceeded = 21,
    persistence_failed = 22,
    transition_persistence_failed = 23,
    finalization_timeout = 24,
    shutdown_cancelled = 25,
};

// The name stored for `reason` ("none", "no_base_calibration", ...). A value
// outside 0..25 (a negative one included) has the name "solver_failed".
std::string_view CandidateRejectReasonName(CandidateRejectReason reason);

// Figures of merit of one calibration candidate. Every member stays zero until
// the step that computes it runs. Grid cells are the 3 x 3 division of the
// image, numbered row by row from the top left.
struct CandidateMetrics {
    int32_t expected_star_count = 0;
    int32_t match_count = 0;
    int32_t inlier_count = 0;
    int32_t grid_cell_count = 0;
    double inlier_ratio = 0.0;
    double train_rms_px = 0.0;
    double base_validation_rms_px = 0.0;
    double validation_rms_px = 0.0;
    double validation_p90_px = 0.0;
    double validation_max_px = 0.0;
    double center_shift_px = 0.0;
    double edge_shift_px = 0.0;
    double rank_score = 0.0;
    std::array<int32_t, 9> cell_expected{};
    std::array<int32_t, 9> cell_matched{};
    std::array<double, 9> cell_match_ratio{};
};

}  // namespace ov
