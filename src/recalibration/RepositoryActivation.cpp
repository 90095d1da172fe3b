// Activation, cancellation and rollback: moving a camera's calibration
// pointers after a promotion.

#include "recalibration/EventRecalibrationRepository.h"

namespace ov {

using namespace ov::db;
using Night = CameraAutoCalibrationNight;
using State = CameraCalibrationState;

// Runs `body` as one transaction under the repository lock and turns the outcome into a bool plus
// a reason word. ActivatePending, CancelPending and RollbackPrevious do their checks and writes
// inside it, so the camera state, the night and the camera row change together. A body refuses by
// setting `reason` and returning false. `error` may be null; it is cleared first, so a success
// leaves it empty.
bool EventRecalibrationRepository::RunLineageOperation(std::string* error, const char* fallbackWord,
                                                       const std::function<bool(std::string& reason)>& body)
{
    if (error) {
        error->clear();
    }
    auto lock = Lock();
    std::string reason;
    try {
        if (Storage().RunTransaction([&] { return body(reason); })) {
            return true;
        }
        // The fallback word covers a transaction that fails without the body naming a reason, so
        // the caller still gets a word to report.
        if (error) {
            *error = reason.empty() ? fallbackWord : reason;
        }
    } catch (const std::exception& e) {
        if (error) {
            *error = e.what();
        }
    }
    return false;
}

namespace {

// The camera's nights that hold `calibrationId` as their pending calibration.
std::vector<Night> PendingNights(EventStorage& storage, int cameraId, int calibrationId)
{
    // Activated and cancelled nights keep their promoted_calibration_id, so the state has to be
    // part of the filter.
    return storage.GetAll<Night>(Where(Col(&Night::camera_id) == cameraId && Col(&Night::state) == kNightPending &&
                                       Col(&Night::promoted_calibration_id) == calibrationId));
}

}  // namespace

// Makes the pending calibration active and returns its id, or nullopt with the reason in `error`.
// With active 5, previous 3 and pending 8, the state becomes active 8, previous 5 and pending -1,
// and 3 can no longer be reached by RollbackPrevious.
std::optional<int> EventRecalibrationRepository::ActivatePending(int cameraId,
                                                                 const std::string& expectedRootFingerprint,
                                                                 std::string* error)
{
    int activated = -1;
    const bool ok = RunLineageOperation(error, "activation_failed", [&](std::string& reason) {
        EventStorage& storage = Storage();
        std::optional<State> state = storage.GetOptional<State>(cameraId);
        if (!state) {
            reason = "calibration_state_not_found";
            return false;
        }
        if (state->pending_calibration_id < 0) {
            reason = "no_pending_calibration";
            return false;
        }
        const std::optional<CameraCalibration> pending =
            storage.GetOptional<CameraCalibration>(state->pending_calibration_id);
        if (!pending) {
            reason = "pending_calibration_not_found";
            return false;
        }
        // The caller, the camera state and the pending calibration must agree on one root. An
        // empty expected value is refused by itself, since it would otherwise match a state and a
        // calibration that both lack a root.
        if (pending->camera_id != cameraId || expectedRootFingerprint.empty() ||
            expectedRootFingerprint != state->root_fingerprint ||
            pending->root_fingerprint != expectedRootFingerprint) {
            reason = "root_fingerprint_mismatch";
            return false;
        }
        std::vector<Night> nights = PendingNights(storage, cameraId, pending->id);
        // The night is updated below through nights.front(), so neither zero nor two matching
        // nights will do.
        if (nights.size() != 1) {
            reason = "pending_night_not_found";
            return false;
        }
        // The order matters: the old active id is saved before it is overwritten, and the pending
        // id is moved before it is reset to -1.
        state->previous_calibration_id = state->active_calibration_id;
        state->active_calibration_id = state->pending_calibration_id;
        state->pending_calibration_id = -1;
        state->updated_at = CurrentTimestamp();
        storage.Update(*state);
        SynchronizeCamera(cameraId, *pending);
        Night& night = nights.front();
        night.state = kNightActivated;
        night.final_reason.clear();
        storage.Update(night);
        activated = pending->id;
        return true;
    });
    // `activated` is set before the commit, so it counts only when the whole operation succeeded.
    return ok ? std::optional<int>(activated) : std::nullopt;
}

// Drops the pending calibration and closes its night as finalized without an update. The active
// and previous pointers stay as they are, so the camera row needs no synchronizing.
bool EventRecalibrationRepository::CancelPending(int cameraId, std::string* error)
{
    return RunLineageOperation(error, "cancel_failed", [&](std::string& reason) {
        EventStorage& storage = Storage();
        std::optional<State> state = storage.GetOptional<State>(cameraId);
        if (!state) {
            reason = "calibration_state_not_found";
            return false;
        }
        if (state->pending_calibration_id < 0) {
            reason = "no_pending_calibration";
            return false;
        }
        std::vector<Night> nights = PendingNights(storage, cameraId, state->pending_calibration_id);
        if (nights.size() != 1) {
            reason = "pending_night_not_found";
            return false;
        }
        state->pending_calibration_id = -1;
        state->updated_at = CurrentTimestamp();
        storage.Update(*state);
        Night& night = nights.front();
        night.state = kNightFinalizedNoUpdate;
        night.final_reason = "pending_cancelled";
        storage.Update(night);
        return true;
    });
}

// Exchanges the active and previous calibrations instead of discarding one: active 8 and previous
// 5 become active 5 and previous 8, and a second call goes back to 8. Night records are not
// touched.
std::optional<int> EventRecalibrationRepository::RollbackPrevious(int cameraId, std::string* error)
{
    int active = -1;
    const bool ok = RunLineageOperation(error, "rollback_failed", [&](std::string& reason) {
        EventStorage& storage = Storage();
        std::optional<State> state = storage.GetOptional<State>(cameraId);
        if (!state) {
            reason = "calibration_state_not_found";
            return false;
        }
        // A pending calibration has to be activated or cancelled before the pointers beneath it
        // may move.
        if (state->pending_calibration_id >= 0) {
            reason = "pending_calibration_exists";
            return false;
        }
        if (state->previous_calibration_id < 0) {
            reason = "no_previous_calibration";
            return false;
        }
        const std::optional<CameraCalibration> previous =
            storage.GetOptional<CameraCalibration>(state->previous_calibration_id);
        if (!previous) {
            reason = "previous_calibration_not_found";
            return false;
        }
        if (previous->camera_id != cameraId || previous->root_fingerprint != state->root_fingerprint) {
            reason = "root_fingerprint_mismatch";
            return false;
        }
        std::swap(state->active_calibration_id, state->previous_calibration_id);
        state->updated_at = CurrentTimestamp();
        storage.Update(*state);
        // `previous` was loaded before the swap and is now the active calibration, so the camera
        // row has to follow it.
        SynchronizeCamera(cameraId, *previous);
        active = previous->id;
        return true;
    });
    return ok ? std::optional<int>(active) : std::nullopt;
}

}  // namespace ov
