#pragma once

// One calibration candidate from one meteor event's frame stack: the
// figures it is judged by and the guards it must pass before it is stored.

#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/EventRecalibrationConfig.h"
#include "base/StationCfg.h"
#include "catalog/SkyFitCatalog.h"
#include "recalibration/EventRecalibrationQuality.h"
#include "skyfit/CalibrationStore.h"
#include "skyfit/SkyFitMatcher.h"
#include "skyfit/SkyFitSolverBackend.h"
#include "skyfit/SkyFitStarMeasure.h"

namespace ov {

// The outcome of building one candidate: qualified with the new calibration
// and its figures, or rejected with the first failing reason and what was
// computed up to that point.
struct EventRecalibrationCandidateResult {
    bool qualified = false;
    CandidateRejectReason reason = CandidateRejectReason::none;
    // Qualified: the new calibration in stored form, referenced to the event
    // time. Rejected: the solution held at the failing step.
    PlateCalibSolution solution;
    CandidateMetrics metrics;
    std::vector<ImageStarObs> observations;  // the stack's stars, in the quality result's order
    // Catalogue stars projected in the last matching pass reached; complete
    // candidates also hold every matched star, sorted by catalogue number.
    std::vector<CatalogStar> catalog;
    // The last matching pass's matches; sorted by catalogue id, then
    // observation id, once the candidate is complete.
    std::vector<StarMatch> matches;
    std::vector<ResidualSample> residuals;  // one per match, complete candidates only
    std::vector<uint8_t> validation_flags;  // one per match: 1 reserved for validation, 0 fitted
};

// Fits a new pointing for the camera from one event stack's stars at the
// active calibration's fixed scale and distortion, through `backend`, and
// judges it on matches no fit saw. Pure apart from the back-end calls; runs
// on the recalibration worker, which must be the back-end's only user.
EventRecalibrationCandidateResult BuildEventRecalibrationCandidate(const ImageQualityResult& quality,
                                                                   const CalibrationSnapshot& base, double eventTime,
                                                                   const StationCfg& station,
                                                                   const EventRecalibrationConfig& config,
                                                                   CatalogView catalog, SkyFitSolverBackend& backend);

// The candidate builder's own helpers, reachable for its tests. Their
// namesakes elsewhere (the selection's, the plate-solver back-end's) apply
// other rules.
namespace candidate_detail {

// Catalogue stars that fall into the frame under a solution: `predicted[i]`
// is where `stars[i]` lies, distortion applied.
struct ProjectedCatalog {
    std::vector<CatalogStar> stars;
    std::vector<PredictedCatalogStar> predicted;
};

// Matches divided into those handed to the solver and those kept back to
// judge the fit.
struct MatchSplit {
    std::vector<StarMatch> fit;
    std::vector<StarMatch> validation;
    std::vector<uint8_t> validation_flags;  // 1 for a reserved match
    std::set<int32_t> validation_cells;     // grid cells holding a reserved match
};

// A catalogue whose every star can be used: ids not negative and unique,
// positions on the sphere with right ascension in [0, 2pi), finite
// magnitude and colour. An empty view is not.
bool ValidCatalog(CatalogView view);

// Every observation well-formed, inside the image and not repeated; an
// empty list is. `duplicate` tells whether a failure was a repeated id or
// position.
bool ValidObservations(const std::vector<ImageStarObs>& observations, int width, int height, bool& duplicate);

// Every observation's nearest pixel is usable in the quality result's mask.
bool ObservationsOnValidPixels(const std::vector<ImageStarObs>& observations, const ImageQualityResult& quality,
                               int width, int height);

// The starting solution of a fit: the active calibration carried to the
// event time, its scales exactly the base's and its reference time the
// event's. False when the result is not finite; `seed` is written always.
bool BuildSeed(const CalibrationSnapshot& base, double eventTime, const ProjectionContext& context,
               PlateCalibSolution& seed);

// Stars of V 6.5 or brighter that the solution puts within 12 px of the
// frame, in catalogue order.
ProjectedCatalog ProjectCatalog(CatalogView view, const PlateCalibSolution& solution, const ProjectionContext& context,
                                int width, int height);

// One-to-one pairs of observations and projected stars within `radius` px,
// sorted by catalogue id, then observation id.
std::vector<StarMatch> BuildMatches(const std::vector<ImageStarObs>& observations, const ProjectedCatalog& projected,
                                    double radius);

// Adds every matched star missing from `list` and sorts it by catalogue
// number. False when a match names a star the view does not hold.
bool IncludeMatchedCatalogStars(CatalogView view, const std::vector<StarMatch>& matches,
                                std::vector<CatalogStar>& list);

// The catalogue numbers the camera should have seen: stars at least as
// bright as the 90th percentile of the matched ones, and every matched star.
bool BuildDetectableCatalogIds(const std::vector<CatalogStar>& list, const std::vector<StarMatch>& matches,
                               std::unordered_set<int32_t>& detectable);

// Fills the grid members of `metrics` (added to) with the expected and
// matched stars per cell and tests the coverage. `invariant` is set when a
// failure means the inputs contradict each other.
bool PopulateGrid(const ProjectedCatalog& projected, const std::vector<StarMatch>& matches,
                  const std::vector<ImageStarObs>& observations, const ImageQualityResult& quality,
                  const std::unordered_set<int32_t>& detectable, int width, int height, int minimumCells,
                  bool& invariant, CandidateMetrics& metrics);

// Reserves, per grid cell, the first match in match order and every fifth
// after it for validation; a cell with one match reserves none.
MatchSplit SplitMatches(const std::vector<StarMatch>& matches, const std::vector<ImageStarObs>& observations, int width,
                        int height);

// Keeps `reserved` as the validation set of rebuilt matches: fitting matches
// sharing an observation or a star with a reserved one are dropped. Flags
// line up with fit followed by validation.
MatchSplit SplitReservedValidation(const std::vector<StarMatch>& matches, const std::vector<ImageStarObs>& observations,
                                   const std::vector<StarMatch>& reserved, int width, int height);

// No validation match's observation is among the fitting matches'.
bool ValidationNeverFit(const std::vector<StarMatch>& fit, const std::vector<StarMatch>& validation);

// Sorts the matches by catalogue id, then observation id, taking their
// flags along. False, changing nothing, unless there is one flag per match.
bool SortMatchesAndFlags(std::vector<StarMatch>& matches, std::vector<uint8_t>& flags);

// A fixed-scale pointing fit through the back-end, accepted only when the
// answer is finite, converged and kept the fixed members. On false `reason`
// says why.
bool Solve(SkyFitSolverBackend& backend, const std::vector<ImageStarObs>& observations,
           const std::vector<CatalogStar>& stars, const std::vector<StarMatch>& matches, double cx, double cy,
           const ProjectionContext& context, PlateCalibSolution& solution, CandidateRejectReason& reason);

// Per-match residuals of a solution through the back-end, one sample per
// match, each checked for consistency. `none` on success.
CandidateRejectReason Residuals(SkyFitSolverBackend& backend, const std::vector<ImageStarObs>& observations,
                                const std::vector<CatalogStar>& stars, const std::vector<StarMatch>& matches,
                                const PlateCalibSolution& solution, double cx, double cy,
                                const ProjectionContext& context, std::vector<ResidualSample>& samples);

// A residual whose figures are finite and whose radial error is the length
// of its offset, to 1e-9 relative (1e-9 px at least).
bool ConsistentResidual(const ResidualSample& sample);

// Median (mean of the two middle values for an even count); 0 when empty.
double Median(std::vector<double> values);

// Root mean square of the radial residuals, without overflow.
double Rms(const std::vector<ResidualSample>& samples);

// The 90th percentile of the radial residuals, no interpolation.
double P90(const std::vector<ResidualSample>& samples);

// How far `candidate` moves the image against the active calibration
// carried to the context's time: at the frame centre and, largest, at the
// corners, in pixels. False when a point cannot be projected.
bool MappingShifts(const CalibrationSnapshot& active, const PlateCalibSolution& candidate,
                   const ProjectionContext& context, double& centerShift, double& edgeShift);

// The stored (formal) form of a pointing solved as seen at the context's
// time: a refraction-free centre and the roll that gives back the seen
// pointing when carried to that time. False when it cannot be rendered.
bool RenderToFormalEvent(const PlateCalibSolution& solved, const ProjectionContext& context, double cx, double cy,
                         PlateCalibSolution& formal);

// At least `minimum` grid cells (column + 3 x row), over at least two rows
// and two columns. An empty set never is.
bool DistributedCells(const std::set<int32_t>& cells, std::size_t minimum);

bool FiniteVector(const std::vector<double>& values);

// Every number finite, the centre on the sphere, positive scales and a
// known distortion type.
bool FiniteSolution(const PlateCalibSolution& solution);

// The members a fixed-scale pointing fit must not change.
bool FixedFieldsEqual(const PlateCalibSolution& a, const PlateCalibSolution& b);

// Counts in range and adding up, ratios in [0, 1], figures finite.
bool FiniteMetrics(const CandidateMetrics& metrics);

// The shared cores of those guards, for the rules the end-of-night
// selection applies to stored candidates as well: FiniteSolution that also
// requires a positive derived scale and fit residuals not below 0,
// FixedFieldsEqual without the reference time, FiniteMetrics whose cell
// ratios need only be finite and not below 0.
bool SolutionInRange(const PlateCalibSolution& solution, bool selectionRules);
bool SameLensAndPhotometry(const PlateCalibSolution& a, const PlateCalibSolution& b);
bool MetricsInRange(const CandidateMetrics& metrics, bool cellRatiosAtMostOne);

}  // namespace candidate_detail

}  // namespace ov
