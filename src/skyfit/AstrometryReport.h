#pragma once

// The astrometry report of one plate calibration: the event image with the
// fit drawn on it and a JSON document with the same facts, written beside
// the event image, each published whole and never over an existing file.

#include <string>
#include <vector>

#include "base/CatalogStar.h"
#include "base/StationCfg.h"
#include "skyfit/CalibrationStore.h"
#include "skyfit/SkyFitMatcher.h"
#include "skyfit/SkyFitSolverBackend.h"
#include "skyfit/SkyFitStarMeasure.h"

namespace ov {

// What one report shows; built by the caller and never modified.
struct AstrometryReportInput {
    std::string event_image_path;   // the event image, a PNG file; not empty
    std::string output_image_path;  // final report image; empty: derived from the event image
    std::string output_json_path;   // final report document; set together with the image path or not at all
    std::string report_identity;    // copied verbatim into the document
    int32_t image_width = 0;        // pixels, of the event image and of the calibration
    int32_t image_height = 0;
    double event_time = 0.0;  // Unix seconds (UTC), greater than 0
    StationCfg station;       // only longitude, latitude and altitude are read
    PlateCalibSolution solution;
    std::vector<ImageStarObs> observations;
    std::vector<CatalogStar> catalog_stars;
    std::vector<StarMatch> matches;
    std::vector<ResidualSample> residuals;  // one per match, same order
};

// Checks the input completely, draws and serialises the report and publishes
// both files by hard link from exclusively created temporaries. True when
// both files were published. On failure `error` (when given) receives one
// fixed message, and every file this call made is removed again; files that
// existed before the call are never touched. Never throws. Runs on the
// caller's thread; concurrent calls are safe.
bool GenerateAstrometryReport(const AstrometryReportInput& input, std::string* error);

}  // namespace ov
