// Operator commands of the recalibration service: list a camera's
// candidates, cancel its pending calibration, roll back to the previous
// one, follow a calibration changed by hand, end a camera's lineage and take
// new recalibration settings. Nothing in the station calls them yet.
#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "recalibration/EventRecalibrationServiceImpl.h"
#include "recalibration/ObservingNight.h"

namespace ov {
namespace {

// A null error pointer means the caller does not want the text, so commands can report without
// testing it themselves.
void SetError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

// The error text of a caught exception: its message, else the command's word.
void SetCaughtError(std::string* error, const char* word)
{
    // Rethrows the exception being handled to find its type, so this may only be called from
    // inside a catch block; with no active exception the bare throw would end the process.
    try {
        throw;
    } catch (const std::exception& e) {
        SetError(error, e.what());
    } catch (...) {
        SetError(error, word);
    }
}

// Tells the two states in which a night still has work to do from those, such as pending, that
// suspension and manual changes must leave alone.
bool IsOpenForWork(const std::string& state)
{
    return state == kNightCollecting || state == kNightFinalizing;
}

}  // namespace

// ---- Facade.

std::vector<CameraAutoCalibrationCandidate> EventRecalibrationService::GetCandidates(int32_t camera_id,
                                                                                     int32_t limit) const
{
    // Without an implementation object the query gives an empty list, while the commands below
    // that return bool fail with a fixed word.
    return impl_ ? impl_->GetCandidates(camera_id, limit) : std::vector<CameraAutoCalibrationCandidate>{};
}

bool EventRecalibrationService::CancelPending(int32_t camera_id, std::string* error)
{
    if (impl_)
        return impl_->CancelPending(camera_id, error);
    SetError(error, "cancel_failed");
    return false;
}

bool EventRecalibrationService::RollbackPrevious(int32_t camera_id, std::string* error)
{
    if (impl_)
        return impl_->RollbackPrevious(camera_id, error);
    SetError(error, "rollback_failed");
    return false;
}

// Has no result to report, so without an implementation object the call does nothing.
void EventRecalibrationService::OnManualCalibrationChanged(int32_t camera_id)
{
    if (impl_)
        impl_->OnManualCalibrationChanged(camera_id);
}

bool EventRecalibrationService::InvalidateCamera(int32_t camera_id, const std::string& reason, std::string* error,
                                                 const CamCfg* replacement)
{
    if (impl_)
        return impl_->InvalidateCamera(camera_id, reason, error, replacement);
    SetError(error, "camera_invalidation_failed");
    return false;
}

void EventRecalibrationService::UpdateCameraConfig(const CamCfg& config)
{
    if (impl_)
        impl_->UpdateCameraConfig(config);
}

// ---- Commands.

std::vector<CameraAutoCalibrationCandidate> EventRecalibrationService::Impl::GetCandidates(int32_t camera_id,
                                                                                           int32_t limit) const
{
    try {
        // Limits the request to 0 to 1000 rows: -5 becomes 0 and 5000 becomes 1000. A failure in
        // the repository gives an empty list instead of an exception.
        return repository.LoadCandidatesForCamera(camera_id, std::clamp(limit, 0, 1000));
    } catch (...) {
        return {};
    }
}

bool EventRecalibrationService::Impl::CancelPending(int32_t camera_id, std::string* error)
{
    // Held for the whole command, so cancel, rollback, manual change, invalidation and config
    // updates run one at a time.
    std::lock_guard<std::mutex> control(control_mutex);
    InvalidateCameraEligibility(camera_id);
    try {
        if (!repository.CancelPending(camera_id, error)) {
            LogTransition(camera_id, "cancel_failed");
            return false;
        }
        // By now the repository has accepted the cancel. A false result from here on means the
        // published state could not be rebuilt, not that the calibration is still pending.
        const bool rebuilt = ReconcilePublished(camera_id, error, std::nullopt);
        LogTransition(camera_id, rebuilt ? "pending_cancelled" : "reconcile_failed");
        return rebuilt;
    } catch (...) {
        SetCaughtError(error, "cancel_failed");
        return false;
    }
}

bool EventRecalibrationService::Impl::RollbackPrevious(int32_t camera_id, std::string* error)
{
    // Works in three steps: check that a rollback is possible, suspend the open night, then change
    // the stored calibration and rebuild what is published. A failure in one step keeps the later
    // ones from running.
    std::lock_guard<std::mutex> control(control_mutex);
    try {
        // Separates a failed load from a missing row: when the load leaves no text,
        // calibration_state_not_found is reported.
        std::string stateError;
        const std::optional<CameraCalibrationState> row = repository.LoadCalibrationState(camera_id, &stateError);
        if (!row) {
            SetError(error, stateError.empty() ? "calibration_state_not_found" : stateError);
            LogTransition(camera_id, "rollback_failed");
            return false;
        }
        // A pending calibration has to be dealt with first, for example through CancelPending.
        if (row->pending_calibration_id >= 0) {
            SetError(error, "pending_calibration_exists");
            LogTransition(camera_id, "rollback_failed");
            return false;
        }
        // Refused before the open night is given up for it: a rollback
        // that cannot happen must not cost the camera its night.
        if (row->previous_calibration_id < 0) {
            SetError(error, "no_previous_calibration");
            LogTransition(camera_id, "rollback_failed");
            return false;
        }
    } catch (...) {
        SetCaughtError(error, "rollback_failed");
        return false;
    }
    // Also succeeds when the camera has no night open for work. It fails for a camera without a
    // runtime entry, and the rollback is then refused.
    if (!SuspendOpenNight(camera_id, "rollback_requested")) {
        SetError(error, "suspension_persistence_failed");
        LogTransition(camera_id, "suspension_persistence_failed");
        return false;
    }
    InvalidateCameraEligibility(camera_id);
    try {
        if (!repository.RollbackPrevious(camera_id, error)) {
            LogTransition(camera_id, "rollback_failed");
            return false;
        }
        const bool rebuilt = ReconcilePublished(camera_id, error, std::nullopt);
        LogTransition(camera_id, rebuilt ? "rollback_activated" : "reconcile_failed");
        return rebuilt;
    } catch (...) {
        SetCaughtError(error, "rollback_failed");
        return false;
    }
}

void EventRecalibrationService::Impl::OnManualCalibrationChanged(int32_t camera_id)
{
    // The order matters: CloseNightsOfManualChange reads the night id from the runtime entry,
    // which DiscardRuntimeCamera erases. The rebuild comes last, once the old runtime and stored
    // entry are gone.
    std::lock_guard<std::mutex> control(control_mutex);
    CloseNightsOfManualChange(camera_id);
    DiscardRuntimeCamera(camera_id);
    calibration_store.Remove(camera_id);
    try {
        // During a night its key is handed to the rebuild, by day an empty string; cancel and
        // rollback pass no key at all.
        const ObservingNight night = ClassifyObservingNight(dependencies.wall_now(), station);
        std::string ignored;
        ReconcilePublished(camera_id, &ignored, night.is_night ? night.night_key : std::string());
    } catch (...) {
        // The camera stays unheld until a later rebuild.
    }
}

bool EventRecalibrationService::Impl::InvalidateCamera(int32_t camera_id, const std::string& reason, std::string* error,
                                                       const CamCfg* replacement)
{
    // Cleared first, so that text from an earlier call does not survive a success.
    SetError(error, "");
    // A replacement is optional, but when given it must carry the same camera id.
    if (camera_id < 0 || reason.empty() || (replacement != nullptr && replacement->id != camera_id)) {
        SetError(error, "invalid_camera_invalidation");
        return false;
    }
    std::lock_guard<std::mutex> control(control_mutex);
    // The repository goes first: if it refuses or throws, the runtime entry and the calibration
    // store stay as they were.
    try {
        const RepositoryOperationResult result =
            repository.InvalidateCameraLineage(camera_id, reason, dependencies.wall_now(), replacement);
        if (result.status != RepositoryStatus::Ok) {
            SetError(error, result.reason.empty() ? "camera_invalidation_failed" : result.reason);
            return false;
        }
        DiscardRuntimeCamera(camera_id);
        calibration_store.Remove(camera_id);
        return true;
    } catch (...) {
        SetCaughtError(error, "camera_invalidation_failed");
        return false;
    }
}

void EventRecalibrationService::Impl::UpdateCameraConfig(const CamCfg& config)
{
    try {
        // The control mutex is taken before the state mutex here, as in the other commands; the
        // opposite order could deadlock.
        std::lock_guard<std::mutex> control(control_mutex);
        ReservationState& state = *reservation_state;
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(config.id);
        if (it == state.cameras.end())
            return;
        CameraState& camera = it->second;
        CamCfg copy = config;
        // Done on a copy, so the live config never holds settings that have not been normalized.
        NormalizeServiceRecalibrationConfig(copy.autoRecalibration);
        const CamCfg& current = camera.config;
        // A config that changes the type, device, image size or active calibration is ignored as a
        // whole. The calibration id is compared with the runtime's snapshot, not with the old
        // config.
        if (copy.type != current.type || copy.device != current.device || copy.width != current.width ||
            copy.height != current.height || copy.activeCalibrationId != camera.snapshot.calibration_id)
            return;
        camera.config = std::move(copy);
        // Turning the feature off ends eligibility at once; turning it on does not restore
        // eligibility here.
        if (!camera.config.autoRecalibration.enabled)
            camera.eligible = false;
    } catch (...) {
        // Nothing changed, or the whole copy was taken.
    }
}

// ---- Suspension and discarding.

bool EventRecalibrationService::Impl::SuspendOpenNight(int32_t camera_id, const std::string& reason) noexcept
{
    // Stops the night in memory under the lock, writes the closure to the repository without it,
    // then locks again to record the outcome. Returns true when no night was open or the closure
    // was stored, false for an unknown camera or a failure.
    try {
        ReservationState& state = *reservation_state;
        int32_t night_id = -1;
        std::string night_key;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            const auto it = state.cameras.find(camera_id);
            if (it == state.cameras.end())
                return false;
            CameraState& camera = it->second;
            if (!IsOpenForWork(camera.status.state))
                return true;
            // The id and key are copied out because the entry may change or vanish while the lock
            // is released.
            night_id = camera.night_id;
            night_key = camera.status.night_key;
            camera.eligible = false;
            camera.finished_night_key = night_key;
            camera.reserved = 0;
            ++camera.runtime_token;
            // Queue items share this object, so a holder of the pointer sees the cancellation
            // without looking up the camera.
            if (camera.eligibility) {
                camera.eligibility->cancelled.store(true);
                camera.eligibility->generation.fetch_add(1);
            }
            camera.finalize_requested = false;
            camera.work_cancelled = true;
            // Queued items of the night would only be refused later; they go
            // now, as when the camera enters recovery.
            const int32_t removed = RemoveQueuedWorkLocked(camera_id, camera.eligibility);
            // Only items of the current eligibility are subtracted: 3 queued with 2 removed leaves
            // 1. The lower bound keeps the count from going negative.
            camera.queued = std::max(camera.queued - removed, 0);
            camera.status.queued = camera.queued;
            state.cv.notify_all();
        }

        bool closed = false;
        // An exception counts as a failed closure, so the step below still runs and puts the
        // camera into recovery instead of leaving it half suspended.
        try {
            closed = repository.FinalizeWithoutUpdateDetailed(night_id, reason, dependencies.wall_now()).status ==
                     RepositoryStatus::Ok;
        } catch (...) {
            closed = false;
        }

        {
            // The lock was free during the write, so the entry is looked up again and must still
            // hold the same night; otherwise the result belongs to a night that is no longer there
            // and nothing is changed.
            std::lock_guard<std::mutex> lock(state.mutex);
            const auto it = state.cameras.find(camera_id);
            if (it == state.cameras.end() || it->second.night_id != night_id ||
                it->second.status.night_key != night_key)
                return false;
            CameraState& camera = it->second;
            if (closed) {
                camera.status.state = kNightFinalizedNoUpdate;
                camera.status.last_reason = reason;
                camera.eligible = false;
            } else {
                EnterRecoveryRequiredLocked(camera_id, camera);
            }
        }
        LogTransition(camera_id, closed ? reason : "suspension_persistence_failed");
        return closed;
    } catch (...) {
        return false;
    }
}

void EventRecalibrationService::Impl::DiscardRuntimeCamera(int32_t camera_id) noexcept
{
    ReservationState& state = *reservation_state;
    // Declared outside the try block so that the lock is held until the function returns.
    std::unique_lock<std::mutex> lock;
    try {
        lock = std::unique_lock<std::mutex>(state.mutex);
    } catch (...) {
        return;
    }
    try {
        const auto it = state.cameras.find(camera_id);
        if (it != state.cameras.end()) {
            CameraState& camera = it->second;
            camera.eligible = false;
            ++camera.runtime_token;
            // Work that shares this object can outlive the map entry, so it is marked before the
            // entry is erased.
            if (camera.eligibility) {
                camera.eligibility->invalidated.store(true);
                camera.eligibility->cancelled.store(true);
                camera.eligibility->generation.fetch_add(1);
            }
        }
        // Runs even when the camera has no entry. With a null pointer the items are removed
        // without being counted, as the count goes away with the entry.
        RemoveQueuedWorkLocked(camera_id, nullptr);
        if (it != state.cameras.end())
            state.cameras.erase(it);
    } catch (...) {
    }
    // Reached after an exception too, so waiting threads look at the changed queue in either case.
    state.cv.notify_all();
}

// Requires the caller to hold the state mutex. Removes every queued item of the camera but counts
// only those carrying the given eligibility: with three items, two of them current, three go and 2
// is returned. Items of other cameras keep their order.
int32_t EventRecalibrationService::Impl::RemoveQueuedWorkLocked(int32_t camera_id,
                                                                const std::shared_ptr<EligibilityState>& current)
{
    std::deque<WorkItem>& work = reservation_state->work;
    int32_t counted = 0;
    const auto end = std::remove_if(work.begin(), work.end(), [&](const WorkItem& item) {
        if (item.task.camera_id != camera_id)
            return false;
        if (current && item.eligibility == current)
            ++counted;
        return true;
    });
    work.erase(end, work.end());
    return counted;
}

// Closes the camera's nights that were collecting or finalizing on the
// calibration that was replaced by hand: its runtime's own night and any
// such row of its current lineage. A row the change already closed is left
// as it is.
void EventRecalibrationService::Impl::CloseNightsOfManualChange(int32_t camera_id) noexcept
{
    try {
        // A set, because the runtime's own night is usually among the repository's open rows too
        // and must be closed only once.
        std::set<int32_t> nights;
        {
            // The lock covers only this lookup and is released before the repository calls.
            ReservationState& state = *reservation_state;
            std::lock_guard<std::mutex> lock(state.mutex);
            const auto it = state.cameras.find(camera_id);
            if (it != state.cameras.end() && it->second.night_id >= 0 && IsOpenForWork(it->second.status.state))
                nights.insert(it->second.night_id);
        }
        for (const CameraAutoCalibrationNight& night : repository.LoadOpenNightsForCamera(camera_id, 100))
            if (IsOpenForWork(night.state))
                nights.insert(night.id);
        if (nights.empty())
            return;
        // Read once, so that the nights closed together carry the same time.
        const double now = dependencies.wall_now();
        for (const int32_t night_id : nights)
            repository.FinalizeWithoutUpdateDetailed(night_id, "manual_calibration_changed", now);
    } catch (...) {
        // A row left open is found again at the next start-up.
    }
}

}  // namespace ov
