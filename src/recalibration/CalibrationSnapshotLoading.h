#pragma once

// Turning stored calibration rows into calibration snapshots, and making each
// camera's calibration a stored, fingerprinted root at start-up.

#include <string>

#include "config/Config.h"
#include "database/DataBase.h"
#include "recalibration/EventRecalibrationRepository.h"
#include "skyfit/CalibrationStore.h"

namespace ov {

// The snapshot of the calibration row the camera names as active: checked
// against the camera and its image size, decoded, normalised for the
// station, usable, with its root fingerprint. `out` is written only on
// success; `error` is emptied first and names the failure.
bool LoadCalibrationSnapshot(EventRecalibrationRepository& repository, const CamCfg& camera, const StationCfg& station,
                             CalibrationSnapshot* out, std::string* error = nullptr);

// Start-up, once per camera with an active calibration id or an enabled
// embedded calibration: re-stores the camera's active calibration in
// canonical form under its root lineage, or imports the embedded calibration
// as a new manual root, and answers its snapshot. Updates `camera`'s active
// id, flag and calibration summary. Calls run one at a time.
bool EnsureFormalCalibrationSnapshot(DataBase& database, CamCfg& camera, const StationCfg& station,
                                     EventRecalibrationRepository& repository, CalibrationSnapshot* out,
                                     std::string* error = nullptr);

// Copies the embedded calibration of `source` into `target` when the target
// has none and the two agree on the image size; true when it changed.
bool MergeEmbeddedCalibrationForRetry(const CamCfg& source, CamCfg* target);

}  // namespace ov

namespace ov {

// Start-up: for every camera with an active calibration id, or with its
// calibration flag set and an enabled embedded calibration with a solution,
// ensures its formal snapshot and seeds `store` with it; a camera that fails
// (an exception included) has its snapshot removed and the warning
// "Camera '{}' calibration unavailable: {}" logged, and the next camera goes
// on. Answers how many cameras were seeded.
int MaterializeCalibrationSnapshots(DataBase& database, std::vector<CamCfg>& cameras, const StationCfg& station,
                                    EventRecalibrationRepository& repository, CalibrationStore& store);

}  // namespace ov
