#pragma once

// End-of-night choice among a camera's qualified calibration candidates:
// only a group of candidates that map the image alike, large enough and
// spread over enough of the night, may replace the calibration.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/EventRecalibrationConfig.h"
#include "base/StationCfg.h"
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

// A symmetric n x n matrix with a zero diagonal, storing only the pairs
// i < j (row by row), so that each distance is held once.
class PairMatrix {
public:
    PairMatrix() = default;
    explicit PairMatrix(std::size_t n) : n_(n), values_(n * (n > 0 ? n - 1 : 0) / 2, 0.0) {}

    std::size_t Size() const { return n_; }

    // Entry (i, j) of a pair with i < j.
    double& Upper(std::size_t i, std::size_t j) { return values_[i * (2 * n_ - i - 1) / 2 + (j - i - 1)]; }
    double Upper(std::size_t i, std::size_t j) const { return values_[i * (2 * n_ - i - 1) / 2 + (j - i - 1)]; }

    double At(std::size_t i, std::size_t j) const { return i == j ? 0.0 : (i < j ? Upper(i, j) : Upper(j, i)); }
    void Set(std::size_t i, std::size_t j, double v) { (i < j ? Upper(i, j) : Upper(j, i)) = v; }

private:
    std::size_t n_ = 0;
    std::vector<double> values_;
};

// The largest pixel disagreement between each pair of solutions over the
// image centre and four corners, every solution already carried to the
// context's time. False when a distance cannot be computed.
bool MappingDistanceMatrix(const std::vector<PlateCalibSolution>& solutions, const ProjectionContext& context,
                           int32_t width, int32_t height, PairMatrix& matrix);

// Complete-linkage clusters of the matrix's items (ids ascending with the
// index) whose linkage is at most `radius`; each cluster lists its indices
// ascending. The matrix serves as working space.
std::vector<std::vector<int32_t>> BuildClusters(PairMatrix& matrix, double radius);

}  // namespace selection_detail

}  // namespace ov
