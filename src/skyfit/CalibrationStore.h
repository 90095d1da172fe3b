#pragma once

// Plate solutions, calibration snapshots and the store of each camera's
// active snapshot.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "skyfit/SkyFitProjection.h"

namespace ov {

// A camera's astrometric calibration: pointing, distortion, the fit's
// statistics and the photometric terms.
struct PlateCalibSolution {
    PlatePointingModel pointing;
    DistortionModel distortion;
    double rms_px = 0.0;
    double rms_arcsec = 0.0;
    int32_t inliers = 0;
    int32_t total = 0;
    bool converged = false;
    double mag_lev = 0.0;
    double vignetting_coeff = 0.001;
    double mag_lev_stddev = 0.0;
    double gamma_est = 1.0;
    double color_term = 0.0;
    bool photom_valid = false;
};

// A solution bound to one camera, one stored calibration row and one image
// size, with the fingerprint of the root calibration of its lineage.
struct CalibrationSnapshot {
    int32_t camera_id = -1;
    int32_t calibration_id = -1;
    int32_t image_width = 0;
    int32_t image_height = 0;
    std::string root_fingerprint;
    PlateCalibSolution solution;
};

// True when the solution can be used at all: finite throughout, positive
// scales, a known distortion type, and converged.
bool IsUsableSolution(const PlateCalibSolution& solution);

// The lineage key of a root calibration: 16 lower-case hex digits over the
// parts an automatic recalibration must keep unchanged. Empty when the
// snapshot cannot be fingerprinted.
std::string BuildRootCalibrationFingerprint(const CalibrationSnapshot& snapshot);

// The canonical text the fingerprint hashes (exposed for diagnostics and
// tests); empty when the snapshot cannot be fingerprinted.
std::string RootCalibrationFingerprintText(const CalibrationSnapshot& snapshot);

// Each camera's active calibration snapshot, shared read-only. Snapshots
// never change once stored: readers keep the pointer they got for as long as
// they like, and a replacement is a new object. Safe from any thread.
class CalibrationStore {
public:
    using SnapshotPtr = std::shared_ptr<const CalibrationSnapshot>;

    CalibrationStore() = default;
    CalibrationStore(const CalibrationStore&) = delete;
    CalibrationStore& operator=(const CalibrationStore&) = delete;

    // The camera's snapshot, or an empty pointer when it has none.
    SnapshotPtr Get(int32_t cameraId) const;

    // Installs the snapshot under its camera id, replacing any other.
    void Seed(CalibrationSnapshot snapshot);

    // Replaces the camera's snapshot only when the camera has one and both
    // the stored and the new snapshot carry `expectedRootFingerprint` (which
    // must not be empty). Returns whether it replaced.
    bool Activate(CalibrationSnapshot snapshot, const std::string& expectedRootFingerprint);

    // Drops the camera's snapshot, if any.
    void Remove(int32_t cameraId);

private:
    mutable std::mutex mutex_;
    std::unordered_map<int32_t, SnapshotPtr> snapshots_;
};

}  // namespace ov
