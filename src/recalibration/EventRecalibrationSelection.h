#pragma once

// End-of-night choice among a camera's qualified calibration candidates:
// only a group of candidates that map the image alike, large enough and
// spread over enough of the night, may replace the calibration.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/StationCfg.h"
#include "recalibration/EventRecalibrationConfig.h"
#include "skyfit/CalibrationStore.h"

namespace ov {

// One qualified candidate of the night, as stored.
struct SelectionCandidate {
    int32_t candidate_id = -1;
    int32_t event_id = -1;
    double event_time = 0.0;  // Unix seconds
    int32_t image_width = 0;
    int32_t image_height = 0;
    PlateCalibSolution solution;
    CandidateMetrics metrics;
    std::string root_fingerprint;
};

// The outcome: "selected" with the chosen candidate, or the word that says
// why none was chosen. `cluster_ids` numbers every clustered candidate
// (0 = the top cluster) once clustering has run.
struct CandidateSelectionResult {
    int32_t selected_candidate_id = -1;
    std::string reason;
    std::unordered_map<int32_t, int32_t> cluster_ids;
};

// Checks the night's candidates against the base calibration, keeps the best
// one per event, carries every pointing to the median event time, clusters
// the candidates by how far apart they map the image (complete linkage under
// `config.cluster_radius_px`) and picks from the top cluster when it is a
// large enough majority over a long enough span. Pure; throws only when
// memory runs out.
CandidateSelectionResult SelectConsistentCandidate(const std::vector<SelectionCandidate>& candidates,
                                                   const CalibrationSnapshot& base, const StationCfg& station,
                                                   const EventRecalibrationConfig& config);

namespace selection_detail {

// Symmetric n x n matrix (row-major) of the largest pixel disagreement
// between each pair of solutions over the image centre and four corners,
// every solution already carried to the context's time. False when a
// distance cannot be computed.
bool MappingDistanceMatrix(const std::vector<PlateCalibSolution>& solutions, const ProjectionContext& context,
                           int32_t width, int32_t height, std::vector<double>& matrix);

// Complete-linkage clusters of n items (ids ascending with the index) whose
// linkage is at most `radius`; each cluster lists its indices ascending.
// `matrix` is the distance matrix, used as working space.
std::vector<std::vector<int32_t>> BuildClusters(std::vector<double>& matrix, int32_t n, double radius);

}  // namespace selection_detail

}  // namespace ov
