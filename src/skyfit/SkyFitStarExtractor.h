#pragma once

// Star extraction: the stars of one 8-bit gray image, detected by the
// astrometry.net extractor, ordered by brightness, measured one by one,
// filtered and numbered.

#include <cstdint>
#include <string>
#include <vector>

#include "skyfit/SkyFitStarMeasure.h"

namespace ov {

struct StarExtractionOptions {
    int32_t max_candidates = 600;  // detections examined at most, brightest first
    int32_t max_stars = 400;       // stars accepted at most
    double min_snr = 2.5;          // equal passes
    int32_t edge_margin_px = 10;   // a position must lie this far inside the border
    int32_t centroid_radius = 40;  // the radius handed to RefineStarCentroid
};

struct StarExtractionResult {
    // Sorted by SNR, then flux, both descending; ids 1, 2, ... in the order
    // the stars were accepted.
    std::vector<ImageStarObs> stars;
    std::string error;  // empty on success, also when nothing was accepted
};

// Extracts the stars of `image`. Errors: "invalid grayscale image" (no pixels
// or not 8-bit gray) and "simplexy star detection failed" (the extractor
// failed or found nothing, or an image it cannot take: no rows or columns,
// or more than 2^27 pixels). Calls into the extractor library are
// serialised process-wide; it prints nothing.
StarExtractionResult ExtractImageStars(const GrayImage& image, const StarExtractionOptions& options);

// The extractor is built in.
bool SkyFitStarExtractorAvailable();

}  // namespace ov
