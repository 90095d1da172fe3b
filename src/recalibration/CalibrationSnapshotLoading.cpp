#include "recalibration/CalibrationSnapshotLoading.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <numbers>

#include "base/StationCfg.h"
#include "config/CameraName.h"
#include "recalibration/CalibrationRowCodec.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitDistortion.h"

namespace ov {

namespace {

// Serialises the start-up materialisation; always taken before the
// database mutex.
std::mutex gFormalMaterializationMutex;

void SetError(std::string* error, const std::string& text)
{
    if (error) {
        *error = text;
    }
}

// Normalises the pointing for the station, at the pointing's own reference
// time when it has one.
void NormalizeSnapshotPointing(CalibrationSnapshot& snapshot, const StationCfg& station)
{
    PlateCalibSolution& solution = snapshot.solution;
    ProjectionContext context;
    context.lat_rad = static_cast<double>(station.latitude) * std::numbers::pi / 180.0;
    context.lon_rad = WrapLongitudeDeg(station.longitude) * std::numbers::pi / 180.0;
    context.jd = solution.pointing.ref_time_unix > 0.0 ? UnixToJD(solution.pointing.ref_time_unix) : 0.0;
    context.refraction = true;
    NormalizePointingModel(solution.pointing, context.jd > 0.0 ? &context : nullptr, snapshot.image_width / 2.0,
                           snapshot.image_height / 2.0, &solution.distortion);
}

void NormalizeSnapshot(CalibrationSnapshot& snapshot, const StationCfg& station)
{
    NormalizeDistortionModel(snapshot.solution.distortion, snapshot.image_width / 2.0, snapshot.image_height / 2.0);
    NormalizeSnapshotPointing(snapshot, station);
}

CameraCalibration BuildConfigImport(int32_t cameraId, const CalibrationSnapshot& snapshot)
{
    CameraCalibration row;
    row.id = -1;
    row.camera_id = cameraId;
    ApplySnapshotToCalibration(snapshot, row);
    row.auto_generated = 0;
    row.parent_calibration_id = -1;
    row.source_kind = "config_import";
    row.source_event_id = -1;
    return row;
}

bool LoadSnapshotUnchecked(EventRecalibrationRepository& repository, const CamCfg& camera, const StationCfg& station,
                           CalibrationSnapshot* out, std::string* error)
{
    if (!out || camera.id < 0 || camera.activeCalibrationId < 0) {
        SetError(error, "no active formal calibration");
        return false;
    }
    std::string loadError;
    const std::optional<CameraCalibration> row = repository.LoadCalibration(camera.activeCalibrationId, &loadError);
    if (!row) {
        SetError(error, loadError);
        return false;
    }
    if (row->camera_id != camera.id) {
        SetError(error, "calibration camera mismatch");
        return false;
    }
    int32_t width = row->image_width;
    int32_t height = row->image_height;
    if (width == 0 && height == 0) {
        width = camera.width;
        height = camera.height;
    }
    if (width <= 0 || height <= 0) {
        SetError(error, "invalid calibration image dimensions");
        return false;
    }
    if ((camera.width > 0 && camera.width != width) || (camera.height > 0 && camera.height != height)) {
        SetError(error, "calibration image dimensions do not match camera");
        return false;
    }
    CalibrationSnapshot snapshot = SnapshotFromCalibrationRow(*row, width, height);
    NormalizeSnapshotPointing(snapshot, station);
    if (!IsUsableSolution(snapshot.solution)) {
        SetError(error, "invalid calibration solution");
        return false;
    }
    if (row->auto_generated != 0 && row->root_fingerprint.empty()) {
        SetError(error, "automatic calibration has no root lineage");
        return false;
    }
    snapshot.root_fingerprint =
        row->root_fingerprint.empty() ? BuildRootCalibrationFingerprint(snapshot) : row->root_fingerprint;
    *out = std::move(snapshot);
    SetError(error, "");
    return true;
}

// The active path: re-stores the active row in canonical form under its lineage.
bool RestoreActiveRoot(EventRecalibrationRepository& repository, CamCfg& camera, const StationCfg& station,
                       CalibrationSnapshot* out, std::string* error)
{
    if (!LoadSnapshotUnchecked(repository, camera, station, out, error)) {
        return false;
    }
    std::string loadError;
    std::optional<CameraCalibration> row = repository.LoadCalibration(out->calibration_id, &loadError);
    if (!row) {
        SetError(error, loadError);
        return false;
    }
    ApplySnapshotToCalibration(*out, *row);
    if (!repository.EnsureExistingRoot(*row, out->root_fingerprint, error)) {
        return false;
    }
    // The camera record now matches the re-stored row, so a later write of the
    // camera row cannot put stale values beside the active id.
    camera.calibModel = row->model;
    camera.calibRmsPx = row->rms_px;
    camera.calibCenterRa = row->center_ra;
    camera.calibCenterDec = row->center_dec;
    camera.calibRollDeg = row->roll_deg;
    camera.calibScaleX = row->scale_x;
    camera.calibScaleY = row->scale_y;
    return true;
}

bool ImportEmbeddedCalibration(EventRecalibrationRepository& repository, CamCfg& camera, const StationCfg& station,
                               CalibrationSnapshot* out, std::string* error)
{
    const CamCalibrationCfg& embedded = camera.calibration;
    if (!camera.calibEnabled || !embedded.enabled || !embedded.hasSolution || camera.width <= 0 || camera.height <= 0 ||
        !IsUsableSolution(embedded.solution)) {
        SetError(error, "no valid embedded calibration to import");
        return false;
    }
    CalibrationSnapshot snapshot;
    snapshot.camera_id = camera.id;
    snapshot.calibration_id = -1;
    snapshot.image_width = camera.width;
    snapshot.image_height = camera.height;
    snapshot.solution = embedded.solution;
    NormalizeSnapshot(snapshot, station);
    if (!IsUsableSolution(snapshot.solution)) {
        SetError(error, "embedded calibration is not canonical");
        return false;
    }
    const CameraCalibration row = BuildConfigImport(camera.id, snapshot);
    if (!repository.SaveManualRoot(camera, row, snapshot, {}, {}, out, error)) {
        return false;
    }
    return LoadSnapshotUnchecked(repository, camera, station, out, error);
}

}  // namespace

bool LoadCalibrationSnapshot(EventRecalibrationRepository& repository, const CamCfg& camera, const StationCfg& station,
                             CalibrationSnapshot* out, std::string* error)
{
    SetError(error, "");
    try {
        return LoadSnapshotUnchecked(repository, camera, station, out, error);
    } catch (const std::exception& e) {
        SetError(error, e.what());
        return false;
    }
}

bool EnsureFormalCalibrationSnapshot(DataBase& /*database*/, CamCfg& camera, const StationCfg& station,
                                     EventRecalibrationRepository& repository, CalibrationSnapshot* out,
                                     std::string* error)
{
    std::lock_guard<std::mutex> materialization(gFormalMaterializationMutex);
    SetError(error, "");
    if (!out || camera.id < 0) {
        SetError(error, "invalid camera");
        return false;
    }
    try {
        repository.EnsureCameraRow(camera);
        std::string loadError;
        const std::optional<CamCfg> stored = repository.LoadCamera(camera.id, &loadError);
        if (!stored) {
            SetError(error, loadError);
            return false;
        }
        const std::optional<CameraCalibrationState> state = repository.LoadCalibrationState(camera.id);
        if (state && state->active_calibration_id >= 0) {
            camera.activeCalibrationId = state->active_calibration_id;
            camera.calibEnabled = true;
        } else if (stored->activeCalibrationId >= 0) {
            camera.activeCalibrationId = stored->activeCalibrationId;
            camera.calibEnabled = true;
        }
        if (camera.activeCalibrationId >= 0) {
            return RestoreActiveRoot(repository, camera, station, out, error);
        }
        return ImportEmbeddedCalibration(repository, camera, station, out, error);
    } catch (const std::exception& e) {
        SetError(error, e.what());
        return false;
    }
}

bool MergeEmbeddedCalibrationForRetry(const CamCfg& source, CamCfg* target)
{
    if (!target || target->activeCalibrationId >= 0 ||
        (target->calibration.enabled && target->calibration.hasSolution) || !source.calibEnabled ||
        !source.calibration.enabled || !source.calibration.hasSolution) {
        return false;
    }
    if ((source.width > 0 && target->width > 0 && source.width != target->width) ||
        (source.height > 0 && target->height > 0 && source.height != target->height)) {
        return false;
    }
    target->calibEnabled = true;
    if (target->width <= 0) {
        target->width = source.width;
    }
    if (target->height <= 0) {
        target->height = source.height;
    }
    target->calibration = source.calibration;
    return true;
}

int MaterializeCalibrationSnapshots(DataBase& database, std::vector<CamCfg>& cameras, const StationCfg& station,
                                    EventRecalibrationRepository& repository, CalibrationStore& store)
{
    int seeded = 0;
    for (CamCfg& camera : cameras) {
        const bool embedded = camera.calibEnabled && camera.calibration.enabled && camera.calibration.hasSolution;
        if (camera.activeCalibrationId < 0 && !embedded) {
            continue;
        }
        std::string error;
        CalibrationSnapshot snapshot;
        bool ok = false;
        try {
            ok = EnsureFormalCalibrationSnapshot(database, camera, station, repository, &snapshot, &error);
        } catch (...) {
            // Not a standard exception (those are reported as error texts).
            error = "unexpected failure";
        }
        if (ok) {
            store.Seed(std::move(snapshot));
            ++seeded;
        } else {
            store.Remove(camera.id);
            spdlog::warn("Camera '{}' calibration unavailable: {}", ov::CameraShownName(camera), error);
        }
    }
    return seeded;
}

}  // namespace ov
