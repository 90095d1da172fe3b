// Manual roots and lineage invalidation: starting, adopting and ending a
// camera's calibration lineage.

#include <cmath>
#include <ctime>

#include "recalibration/EventRecalibrationRepository.h"

namespace ov {

using namespace ov::db;
using State = CameraCalibrationState;

namespace {

constexpr const char* kConfigImport = "config_import";

// Lets the methods below report without testing for a null `error` each time; an empty text clears
// an earlier message.
void SetError(std::string* error, const std::string& text)
{
    if (error) {
        *error = text;
    }
}

// The columns a solution's encoding writes: a stored import is the caller's
// only when all of them agree.
bool SameSolutionColumns(const CameraCalibration& a, const CameraCalibration& b)
{
    // The comparison is exact, doubles included: a difference in the last bit, or a NaN on either
    // side, makes the import count as a new solution. Id, creation time and root fingerprint are
    // left out because the repository assigns them.
    return a.model == b.model && a.rms_px == b.rms_px && a.rms_arcsec == b.rms_arcsec && a.center_ra == b.center_ra &&
           a.center_dec == b.center_dec && a.roll_deg == b.roll_deg && a.scale_x == b.scale_x &&
           a.scale_y == b.scale_y && a.ref_time == b.ref_time && a.inliers == b.inliers && a.total == b.total &&
           a.params_json == b.params_json && a.mag_lev == b.mag_lev && a.vignetting_coeff == b.vignetting_coeff &&
           a.mag_lev_stddev == b.mag_lev_stddev && a.gamma_est == b.gamma_est && a.color_term == b.color_term &&
           a.photom_valid == b.photom_valid && a.image_width == b.image_width && a.image_height == b.image_height;
}

// Puts the camera's calibration columns into the uncalibrated form, with -1 as the id that means
// none. InvalidateCameraLineage uses it both for the stored camera and for a replacement, so a
// replacement cannot bring old calibration values along.
void ClearCalibrationColumns(CamCfg& camera)
{
    camera.calibEnabled = false;
    camera.activeCalibrationId = -1;
    camera.calibModel.clear();
    camera.calibRmsPx = 0.0;
    camera.calibCenterRa = 0.0;
    camera.calibCenterDec = 0.0;
    camera.calibRollDeg = 0.0;
    camera.calibScaleX = 0.0;
    camera.calibScaleY = 0.0;
}

}  // namespace

// Stores a calibration as the root of a new lineage and makes it active. In one transaction it
// inserts the calibration, fingerprints it, attaches stars and matches, ends the old lineage and
// writes a fresh camera state. `calibration` and `snapshot` are taken by value because ids and
// fingerprint are filled in on the way. An unchanged configuration import is recognised and
// returned as already stored. On failure `camera` and `*saved` keep their old contents.
bool EventRecalibrationRepository::SaveManualRoot(CamCfg& camera, CameraCalibration calibration,
                                                  CalibrationSnapshot snapshot,
                                                  const std::vector<CameraCalibrationStar>& stars,
                                                  const std::vector<CameraCalibrationMatch>& matches,
                                                  CalibrationSnapshot* saved, std::string* error)
{
    SetError(error, "");
    const int cameraId = camera.id;
    // All three objects must name the same camera, and the snapshot needs real image dimensions.
    // This is settled before the lock is taken or anything is read.
    if (!saved || cameraId < 0 || calibration.camera_id != cameraId || snapshot.camera_id != cameraId ||
        snapshot.image_width <= 0 || snapshot.image_height <= 0) {
        SetError(error, "invalid_manual_calibration");
        return false;
    }
    auto lock = Lock();
    std::string reason;
    CalibrationSnapshot result;
    try {
        EventStorage& storage = Storage();
        const bool committed = storage.RunTransaction([&] {
            const std::optional<CamCfg> stored = storage.GetOptional<CamCfg>(cameraId);
            if (!stored) {
                reason = "camera_not_found";
                return false;
            }
            const std::optional<State> state = storage.GetOptional<State>(cameraId);
            if (calibration.source_kind == kConfigImport) {
                // The state row decides which calibration is active; the id in the camera row
                // serves only when there is no state or the state has no active calibration.
                const int activeId = state && state->active_calibration_id >= 0 ? state->active_calibration_id
                                                                                : stored->activeCalibrationId;
                const std::optional<CameraCalibration> active =
                    activeId >= 0 ? storage.GetOptional<CameraCalibration>(activeId) : std::nullopt;
                // Repeating the same import must not start a new lineage, since that would close
                // the open nights and discard the previous and pending pointers. The shortcut
                // applies only when the active calibration is itself an import with the same
                // solution.
                if (active && active->camera_id == cameraId && active->source_kind == kConfigImport &&
                    SameSolutionColumns(*active, calibration)) {
                    // An import without a fingerprint cannot be handed back as a root, so it is
                    // refused here; EnsureExistingRoot is the method that gives a root to a stored
                    // calibration.
                    if (active->root_fingerprint.empty()) {
                        reason = "existing_config_import_has_no_root";
                        return false;
                    }
                    // The stored row replaces the caller's copy, so the id and root of the earlier
                    // save are what the caller gets back. The stars and matches passed in are not
                    // written in this case.
                    calibration = *active;
                    snapshot.calibration_id = active->id;
                    snapshot.root_fingerprint = active->root_fingerprint;
                    result = snapshot;
                    return true;  // already stored and active: nothing to write
                }
            }
            // The key, the creation time and the root are assigned here, whatever the caller had
            // put in them.
            calibration.id = -1;
            calibration.created_at = CurrentTimestamp();
            calibration.root_fingerprint.clear();
            // The calibration is inserted without a root first, because the snapshot must carry
            // the new id before the fingerprint is built from it. The row is then updated with the
            // result. If no fingerprint comes out, returning false abandons the insert as well.
            const auto id = static_cast<int32_t>(storage.Insert(calibration));
            snapshot.calibration_id = id;
            snapshot.root_fingerprint = BuildRootCalibrationFingerprint(snapshot);
            if (snapshot.root_fingerprint.empty()) {
                reason = "invalid_manual_calibration";
                return false;
            }
            calibration.id = id;
            calibration.root_fingerprint = snapshot.root_fingerprint;
            storage.Update(calibration);
            // The loop variable is a copy, so the caller's list keeps its own ids while the stored
            // star points at the new calibration.
            for (CameraCalibrationStar star : stars) {
                star.calibration_id = id;
                storage.Insert(star);
            }
            for (CameraCalibrationMatch match : matches) {
                match.calibration_id = id;
                storage.Insert(match);
            }
            // Open nights are found through the old incarnation id, so they have to be finalized
            // before the state row that holds it is removed.
            if (state) {
                FinalizeOpenNightsForIncarnation(cameraId, state->incarnation_id, "manual_calibration_saved",
                                                 static_cast<double>(std::time(nullptr)));
                storage.Remove<State>(cameraId);
            }
            State fresh;
            fresh.camera_id = cameraId;
            fresh.active_calibration_id = id;
            fresh.previous_calibration_id = -1;
            fresh.pending_calibration_id = -1;
            fresh.root_fingerprint = snapshot.root_fingerprint;
            // A new incarnation id separates the lineages: FindNight and LoadOpenNightsForCamera
            // compare it, so nights collected under the old root are no longer picked up for this
            // camera.
            fresh.incarnation_id = NewCameraIncarnationId();
            fresh.updated_at = CurrentTimestamp();
            storage.InsertOrIgnore(
                fresh, Columns(Col(&State::camera_id), Col(&State::active_calibration_id),
                               Col(&State::previous_calibration_id), Col(&State::pending_calibration_id),
                               Col(&State::root_fingerprint), Col(&State::incarnation_id), Col(&State::updated_at)));
            // An ignored insert does not announce itself, so the row is read back to prove that it
            // exists. The pointers and root are then written again, which makes the outcome the
            // same if a row was already there.
            std::optional<State> written = storage.GetOptional<State>(cameraId);
            if (!written) {
                reason = "calibration_state_insert_failed";
                return false;
            }
            written->active_calibration_id = id;
            written->previous_calibration_id = -1;
            written->pending_calibration_id = -1;
            written->root_fingerprint = snapshot.root_fingerprint;
            written->updated_at = CurrentTimestamp();
            storage.Update(*written);
            // The camera row is brought into line inside the same transaction, so it cannot name a
            // calibration whose save was abandoned.
            SynchronizeCamera(cameraId, calibration);
            result = snapshot;
            return true;
        });
        // Validation refusals bring their own word; the general one is for a transaction that
        // ended without a reason.
        if (!committed) {
            SetError(error, reason.empty() ? "manual_calibration_save_failed" : reason);
            return false;
        }
    } catch (const std::exception& e) {
        SetError(error, e.what());
        return false;
    }
    // The caller's camera is changed only after the commit. For a reused import `calibration` now
    // holds the stored row, so the id set here is the existing one.
    camera.calibEnabled = true;
    camera.activeCalibrationId = calibration.id;
    camera.calibRmsPx = calibration.rms_px;
    camera.calibCenterRa = calibration.center_ra;
    camera.calibCenterDec = calibration.center_dec;
    camera.calibRollDeg = calibration.roll_deg;
    camera.calibScaleX = calibration.scale_x;
    camera.calibScaleY = calibration.scale_y;
    *saved = std::move(result);
    return true;
}

// Adopts an already stored calibration as the root of its camera's lineage, creating the camera
// state if there is none. It can be repeated: with the same calibration still active and the same
// fingerprint it rewrites the same root. It does not move a camera away from a different active
// calibration, and it leaves nights alone.
bool EventRecalibrationRepository::EnsureExistingRoot(CameraCalibration calibration, const std::string& rootFingerprint,
                                                      std::string* error)
{
    SetError(error, "");
    if (calibration.camera_id < 0 || calibration.id < 0 || rootFingerprint.empty()) {
        SetError(error, "invalid_root_lineage");
        return false;
    }
    auto lock = Lock();
    std::string reason;
    try {
        EventStorage& storage = Storage();
        const bool committed = storage.RunTransaction([&] {
            const std::optional<CameraCalibration> stored = storage.GetOptional<CameraCalibration>(calibration.id);
            if (!stored || stored->camera_id != calibration.camera_id) {
                reason = "calibration_not_found";
                return false;
            }
            // A root that is already recorded may be confirmed but not replaced.
            if (!stored->root_fingerprint.empty() && stored->root_fingerprint != rootFingerprint) {
                reason = "root_fingerprint_mismatch";
                return false;
            }
            // An automatically generated calibration should descend from a root, so one without a
            // fingerprint is not turned into a root itself.
            if (stored->root_fingerprint.empty() && stored->auto_generated != 0) {
                reason = "automatic_calibration_has_no_root";
                return false;
            }
            // It is the caller's copy that is written, not the row just read, so the caller must
            // pass the complete calibration and not merely its id.
            calibration.root_fingerprint = rootFingerprint;
            storage.Update(calibration);
            std::optional<State> state = storage.GetOptional<State>(calibration.camera_id);
            if (!state) {
                State created;
                created.camera_id = calibration.camera_id;
                created.active_calibration_id = calibration.id;
                created.previous_calibration_id = -1;
                created.pending_calibration_id = -1;
                created.root_fingerprint = rootFingerprint;
                created.updated_at = CurrentTimestamp();
                storage.InsertOrIgnore(
                    created, Columns(Col(&State::camera_id), Col(&State::active_calibration_id),
                                     Col(&State::previous_calibration_id), Col(&State::pending_calibration_id),
                                     Col(&State::root_fingerprint), Col(&State::updated_at)));
                // The read-back shows what is really stored, whether the insert took effect or was
                // ignored because of an existing row. The check below then treats both cases
                // alike.
                state = storage.GetOptional<State>(calibration.camera_id);
            } else if (state->active_calibration_id < 0 && state->pending_calibration_id < 0) {
                // Left by a start whose calibration could not be loaded: the
                // camera has no calibration yet, so it takes this one.
                state->active_calibration_id = calibration.id;
            }
            // The state must now have this calibration active, and its root must be empty or the
            // same. A state with no active calibration but a pending one also ends here, because
            // the branch above does not adopt over a pending calibration. Returning false also
            // undoes the calibration update made earlier.
            if (!state || state->active_calibration_id != calibration.id ||
                (!state->root_fingerprint.empty() && state->root_fingerprint != rootFingerprint)) {
                reason = "calibration_state_changed";
                return false;
            }
            state->root_fingerprint = rootFingerprint;
            state->updated_at = CurrentTimestamp();
            storage.Update(*state);
            return true;
        });
        if (!committed) {
            SetError(error, reason.empty() ? "root_lineage_save_failed" : reason);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        SetError(error, e.what());
        return false;
    }
}

// Ends a camera's lineage: open nights are finalized with `reason`, the state row is removed and
// the camera's calibration columns are cleared. Calibration rows are not deleted here. With
// `replacement`, the new camera settings are stored in the same transaction, so new settings and
// an old lineage are not left side by side. Results come back as status and reason, also when
// something throws.
RepositoryOperationResult EventRecalibrationRepository::InvalidateCameraLineage(int cameraId, const std::string& reason,
                                                                                double time, const CamCfg* replacement)
{
    RepositoryOperationResult result;
    // `time` becomes the end time passed on for the open nights, so NaN, infinity, zero and
    // negative values are refused.
    if (cameraId < 0 || reason.empty() || !std::isfinite(time) || !(time > 0.0)) {
        return {RepositoryStatus::InvalidRequest, "invalid_camera_invalidation"};
    }
    if (replacement && replacement->id != cameraId) {
        return {RepositoryStatus::InvalidRequest, "replacement_camera_id_mismatch"};
    }
    auto lock = Lock();
    try {
        EventStorage& storage = Storage();
        storage.RunTransaction([&] {
            // A camera without a state has no nights to close by incarnation, which is not an
            // error; its columns are still cleared below. Where a state exists, the nights go
            // first because its incarnation id is needed to find them.
            if (const std::optional<State> state = storage.GetOptional<State>(cameraId)) {
                FinalizeOpenNightsForIncarnation(cameraId, state->incarnation_id, reason, time);
                storage.Remove<State>(cameraId);
            }
            std::optional<CamCfg> stored = storage.GetOptional<CamCfg>(cameraId);
            if (replacement) {
                // A replacement needs an existing camera. Returning false here also takes back the
                // night and state changes made just above.
                if (!stored) {
                    result = {RepositoryStatus::NotFound, "replacement_camera_not_found"};
                    return false;
                }
                // The clearing is done on a copy, as the caller's replacement is const and keeps
                // its own calibration fields.
                CamCfg cleared = *replacement;
                ClearCalibrationColumns(cleared);
                database_.UpdateCamera(cleared);
            } else if (stored) {
                // Without a replacement, a missing camera row is accepted: the lineage is gone and
                // there are no columns to clear.
                ClearCalibrationColumns(*stored);
                storage.Update(*stored);
            }
            result = {RepositoryStatus::Ok, ""};
            return true;
        });
        // A refusal from the body already carries its reason and passes through unchanged; this
        // word is only for a result that was left without one.
        if (result.status != RepositoryStatus::Ok && result.reason.empty()) {
            result = {RepositoryStatus::PersistenceFailed, "camera_invalidation_transaction_rolled_back"};
        }
    } catch (...) {
        result = {RepositoryStatus::PersistenceFailed, "camera_invalidation_persistence_failed"};
    }
    return result;
}

}  // namespace ov
