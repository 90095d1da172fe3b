#pragma once

// The one encoding of a plate solution in a "cameraCalibration" row: the
// solution columns (radians except "roll_deg") and the "params_json"
// document with the pointing and the distortion model.

#include <nlohmann/json.hpp>

#include <string>

#include "database/Records.h"
#include "skyfit/CalibrationStore.h"

namespace ov {

// The compact "params_json" document of `solution`: {"distortion":{...},
// "pointing":{...}}, keys sorted, the distortion normalised about (0, 0).
std::string EncodeCalibrationParams(const PlateCalibSolution& solution);

// Writes the solution columns of `row` from the solution and image size:
// everything "params_json" aside.
void ApplySolutionColumns(const PlateCalibSolution& solution, int32_t imageWidth, int32_t imageHeight,
                          CameraCalibration& row);

// Writes the snapshot's solution and image size into the solution columns
// and "params_json" of `row`; no other column is touched.
void ApplySnapshotToCalibration(const CalibrationSnapshot& snapshot, CameraCalibration& row);

// Replaces each pointing member whose key `object` holds by that number.
// Throws nlohmann::json errors for a value of another type.
void LoadPointing(PlatePointingModel& pointing, const nlohmann::json& object);

// Reads the distortion members `object` holds, then normalises the model
// about (0, 0). Throws nlohmann::json errors for values of another type and
// std::out_of_range for a "type" outside the 32-bit signed range.
void LoadDistortion(DistortionModel& model, const nlohmann::json& object);

// The snapshot a stored row encodes, for an image of the given (already
// resolved) size: pointing and statistics from the columns, overridden by the
// "params_json" document; `converged` true; the pointing not yet normalised
// and no root fingerprint. Throws the JSON library's errors.
CalibrationSnapshot SnapshotFromCalibrationRow(const CameraCalibration& row, int32_t imageWidth, int32_t imageHeight);

}  // namespace ov
