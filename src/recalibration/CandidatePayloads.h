#pragma once

// The stored form of one processed event: its candidate row and the three
// JSON texts the row carries ("solution_json", "quality_json",
// "details_json"). Compact JSON, object keys in ascending byte order; the
// repository's promotion and the report read these texts back.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "database/Records.h"
#include "recalibration/EventRecalibrationProcessing.h"
#include "recalibration/EventRecalibrationService.h"
#include "skyfit/CalibrationStore.h"

namespace ov {

// The candidate row of one processed event: "Qualified" only when `reason`
// is none and the candidate part qualified, otherwise "Rejected" with
// `reason` (or, when none, the candidate part's own reason). Id, cluster id
// and creation time are left for the repository. Throws on a text that is
// not valid UTF-8 and on allocation failure.
CameraAutoCalibrationCandidate BuildRow(const EventRecalibrationTask& task, const CalibrationSnapshot& base,
                                        int32_t night_id, const EventRecalibrationProcessResult& result,
                                        CandidateRejectReason reason);

// {"root_fingerprint": ..., "solution": {...}}: every member of the
// solution under its own name, written as it is.
nlohmann::json SolutionJson(const PlateCalibSolution& solution, const std::string& root_fingerprint);

// Reads a stored solution text back, strictly: every member is required,
// integers may be given as numbers or booleans (fractions truncated), and
// each failure throws the JSON library's error (an integer outside the
// 32-bit range, or not finite, an out-of-range error). The root
// fingerprint is not read.
PlateCalibSolution ParseSolution(const std::string& text);

}  // namespace ov
