#pragma once

// Whether one meteor event's frame stack can carry a calibration: the
// border, the camera's mask, the meteor and saturated pixels left out, a
// background neither too bright nor unsteady, and enough well-shaped stars
// spread over the image.

#include <array>
#include <cstdint>
#include <vector>

#include "base/EventRecalibrationConfig.h"
#include "recalibration/EventMaskGeometry.h"
#include "simd/SimdView.h"
#include "skyfit/SkyFitStarMeasure.h"

namespace ov {

using GrayView = Simd::View<Simd::MiAllocator>;

// The verdict on one event stack, handed unchanged to the candidate builder.
struct ImageQualityResult {
    bool accepted = false;                                                // every gate passed
    CandidateRejectReason reason = CandidateRejectReason::too_few_stars;  // the first gate that failed
    // One byte per stack pixel, row-major with rows of exactly the width:
    // 1 where stars may be used, 0 where they may not. Empty for an
    // unusable stack.
    std::vector<uint8_t> mask;
    std::vector<ImageStarObs> stars;      // the accepted stars, numbered 1..n in image order
    double masked_fraction = 0.0;         // share of all pixels left out of the region
    double background_median = 0.0;       // of the region's pixels, a multiple of 0.5
    double background_mad = 0.0;          // about that median, no scale factor
    double saturated_fraction = 0.0;      // share of the region's pixels at 250 or more
    std::array<int32_t, 9> star_cells{};  // stars per grid cell, column + 3 x row
};

// Whether `stack` (8-bit gray) can carry a calibration: excludes the border,
// the bottom band, the camera's `maskImage` (null for none; 128 and above
// usable), the meteor with a margin and saturated pixels; gates the
// background; extracts the stars, keeps the well-shaped ones and checks
// their spread. Pure; allocation failures propagate.
ImageQualityResult EvaluateEventStackQuality(const GrayView& stack, const GrayView* maskImage,
                                             const EventMaskGeometry& geometry, const EventRecalibrationConfig& config);

namespace quality_detail {

// Pixels that may be measured (1) or not (0), w x h, rows of w bytes.
// `region_mask` leaves out the fixed border, the camera's mask and the
// event; `star_mask` also leaves out saturated pixels.
struct MaskData {
    std::vector<uint8_t> star_mask;
    std::vector<uint8_t> region_mask;
};

// Background figures over the region mask.
struct ImageStatistics {
    double masked_fraction = 0.0;
    double background_median = 0.0;
    double background_mad = 0.0;
    double saturated_fraction = 0.0;
};

// A gray 8-bit view whose pixels can all be addressed.
bool UsableGrayView(const GrayView& view);

// The masks for the stack with an exclusion `margin` around the event.
MaskData BuildMask(const GrayView& stack, const GrayView* maskImage, const EventMaskGeometry& geometry, int margin);

// Masked fraction, median and median absolute deviation of the region
// pixels, and their saturated share, from histograms.
ImageStatistics ComputeImageStatistics(const GrayView& stack, const std::vector<uint8_t>& regionMask);

// Cell of the 3 x 3 grid holding (x, y): column + 3 x row.
int GridCell(double x, double y, std::size_t width, std::size_t height);

// At least `minGridCells` cells hold a star, spread over two columns and
// two rows.
bool HasSufficientGridCoverage(const std::array<int32_t, 9>& cells, int32_t minGridCells);

// A w x h copy of the stack (stride w) whose pixels outside the star mask
// take the median of their grid cell's usable pixels.
std::vector<uint8_t> FilledExtractionImage(const GrayView& stack, const std::vector<uint8_t>& starMask);

// Median absolute deviation about `centre`, without scale factor.
double MadValues(const std::vector<double>& values, double centre);

// The stars whose shape agrees with the majority's: plausible values first,
// then FWHM, log flux and SNR within 4.4478 MADs of their medians. Order kept.
std::vector<ImageStarObs> FilterStarShapes(const std::vector<ImageStarObs>& stars);

// Sorts by y, x, SNR, flux, FWHM and peak, then numbers the stars 1..n.
void SortAndAssignObservationIds(std::vector<ImageStarObs>& stars);

// Stars per grid cell, reset first.
void PopulateStarCells(std::size_t width, std::size_t height, const std::vector<ImageStarObs>& stars,
                       std::array<int32_t, 9>& cells);

// The first background gate that fails, in order: masked fraction, median
// above 220, MAD above 35, saturated share above 0.02; `none` when all pass.
CandidateRejectReason BackgroundGate(const ImageStatistics& statistics, double maxMaskedFraction);

// The event's exclusion margin for the second pass: three times the median
// FWHM of `stars` rounded up, when that is more than 12; else 12.
int SecondMargin(const std::vector<ImageStarObs>& stars);

// Finite, inside the image and on a usable pixel of `starMask` (w x h) at its
// rounded centroid.
bool StarInsideMask(const ImageStarObs& star, const std::vector<uint8_t>& starMask, std::size_t width,
                    std::size_t height);

}  // namespace quality_detail

}  // namespace ov
