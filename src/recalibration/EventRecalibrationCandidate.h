#pragma once

// One calibration candidate from one meteor event's frame stack: the
// figures it is judged by and the guards it must pass before it is stored.

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "catalog/SkyFitCatalog.h"
#include "recalibration/EventRecalibrationConfig.h"
#include "skyfit/CalibrationStore.h"

namespace ov {

// The candidate builder's own helpers, reachable for its tests. Their
// namesakes elsewhere (the selection's, the plate-solver back-end's) apply
// other rules.
namespace candidate_detail {

// A catalogue whose every star can be used: ids not negative and unique,
// positions on the sphere with right ascension in [0, 2pi), finite
// magnitude and colour. An empty view is not.
bool ValidCatalog(CatalogView view);

// The starting solution of a fit: the active calibration carried to the
// event time, its scales exactly the base's and its reference time the
// event's. False when the result is not finite; `seed` is written always.
bool BuildSeed(const CalibrationSnapshot& base, double eventTime, const ProjectionContext& context,
               PlateCalibSolution& seed);

// Median (mean of the two middle values for an even count); 0 when empty.
double Median(std::vector<double> values);

// Root mean square of the radial residuals, without overflow.
double Rms(const std::vector<double>& radialErrors);

// The 90th percentile of the radial residuals, no interpolation.
double P90(const std::vector<double>& radialErrors);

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
