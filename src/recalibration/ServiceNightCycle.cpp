// The recalibration service's night cycle: on every main-loop pass each
// camera's night is opened after dusk, closed at dawn and handed to the
// worker for finalization, and the calibration the last night left pending
// is checked and activated at the next dusk.
#include <chrono>
#include <deque>
#include <utility>

#include "recalibration/CalibrationSnapshotLoading.h"
#include "recalibration/EventRecalibrationServiceImpl.h"

namespace ov {
namespace {

using Impl = EventRecalibrationService::Impl;
using State = Impl::ReservationState;

// Outstanding work of a closed night is still accepted this long after the
// night's finalization began.
constexpr std::chrono::seconds kFinalizationGrace{5};

// The caller holds state.mutex. Tick asks this before the pass and again before each camera, so a
// stop takes effect between two cameras rather than in the middle of one.
bool ServiceLiveLocked(const State& state)
{
    return state.running && !state.stopping;
}

// No solver at all counts as one without fixed-scale support, so callers need no null check of
// their own.
bool SupportsFixedScale(const std::unique_ptr<SkyFitSolverBackend>& solver)
{
    return solver && solver->SupportsFixedScalePointing();
}

// Takes the camera's items out of the queue in queue order; the other
// cameras' items keep theirs.
std::deque<Impl::WorkItem> TakeQueuedItemsLocked(State& state, int32_t camera_id)
{
    // For a queue A1, B1, A2 and camera A this returns A1, A2 and leaves B1. The camera's queued
    // count is not touched: a caller that drops the items calls ForgetQueuedLocked, one that puts
    // them back leaves the count alone.
    std::deque<Impl::WorkItem> taken;
    std::deque<Impl::WorkItem> kept;
    for (Impl::WorkItem& item : state.work)
        (item.task.camera_id == camera_id ? taken : kept).push_back(std::move(item));
    state.work = std::move(kept);
    return taken;
}

// The camera no longer counts `count` items it held in the queue.
void ForgetQueuedLocked(Impl::CameraState& camera, std::size_t count)
{
    // The count is capped before the cast and the subtraction is done in 64 bits, so neither can
    // overflow. With 3 queued, forgetting 2 leaves 1; forgetting 5 gives -2, which the next line
    // raises to 0.
    const int64_t left = int64_t{camera.queued} - static_cast<int64_t>(std::min<std::size_t>(count, INT32_MAX));
    camera.queued = static_cast<int32_t>(std::max<int64_t>(left, 0));
    camera.status.queued = camera.queued;
}

// Makes every reservation and item of the camera's current night stale.
void CutOffWorkLocked(Impl::CameraState& camera)
{
    // Finalize refuses to start while reserved, queued or in_flight is above zero. Reservations
    // are written off here, but in_flight stays as it is, because work already running still has
    // to finish. The new token makes FinalizeTokenMatchesLocked fail for a finalization that
    // captured the camera earlier, so its outcome is not published.
    camera.work_cancelled = true;
    camera.reserved = 0;
    ++camera.runtime_token;
    if (camera.eligibility) {
        camera.eligibility->cancelled.store(true);
        camera.eligibility->generation.fetch_add(1);
    }
}

bool IsAcceptedSourceKind(const std::string& kind)
{
    return kind == "event_stack" || kind == "event_recalibration";
}

}  // namespace

// ---- Tick.

void EventRecalibrationService::Impl::Tick(double now) noexcept
{
    // The worker holds control_mutex while it writes a night's outcome to the repository. Waiting
    // for it would stall the main loop, so a busy lock just skips this pass. Once taken, it is
    // held for the whole pass, which keeps a night from being finalized while it is being opened
    // or closed here. Lock order is control_mutex first, then state.mutex.
    std::unique_lock<std::mutex> control(control_mutex, std::try_to_lock);
    if (!control.owns_lock())
        return;
    try {
        ReservationState& state = *reservation_state;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!ServiceLiveLocked(state))
                return;
        }
        const ObservingNight night = ClassifyObservingNight(now, station);
        // The ids are copied because state.mutex is released between the steps below and the map
        // may change meanwhile. For the same reason each step looks its camera up again instead of
        // keeping a reference.
        std::vector<int32_t> ids;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            ids.reserve(state.cameras.size());
            for (const auto& entry : state.cameras)
                ids.push_back(entry.first);
        }
        for (const int32_t id : ids) {
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                if (!ServiceLiveLocked(state))
                    break;
                if (state.cameras.find(id) == state.cameras.end())
                    continue;
            }
            FlushDrops(id);
            if (night.is_night)
                TickNight(id, night, now);
            else
                TickDay(id, now);
        }
    } catch (...) {
        // The next tick starts afresh; the cameras not yet visited wait for it.
    }
}

// ---- Night.

void EventRecalibrationService::Impl::TickNight(int32_t camera_id, const ObservingNight& night, double now)
{
    const std::string& key = night.night_key;
    ReservationState& state = *reservation_state;
    std::string expectedRoot;
    int32_t pendingId = -1;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it == state.cameras.end())
            return;
        CameraState& camera = it->second;
        const std::string& word = camera.status.state;
        // A finished key keeps a night that was closed, or whose activation failed, from being
        // taken up again on every tick until the key changes.
        if (word == "RecoveryRequired" || word == "Disabled" || camera.finished_night_key == key) {
            camera.eligible = false;
            return;
        }
        // A pending calibration waits for a night other than the one that produced it. During the
        // rest of its own night the keys are equal, and OpenNight leaves the camera in "Pending";
        // the first tick with a new key activates it.
        if (camera.status.pending_calibration_id >= 0 && camera.status.night_key != key) {
            expectedRoot = camera.snapshot.root_fingerprint;
            pendingId = camera.status.pending_calibration_id;
            camera.eligible = false;
        }
    }
    // Activation has to come before the opening, since OpenNight takes the new night's base
    // calibration and root from the camera's snapshot. When it fails, no night is opened on this
    // tick.
    if (pendingId >= 0 && !ActivatePendingForNight(camera_id, key, expectedRoot, pendingId))
        return;
    OpenNight(camera_id, key, now);
}

// Returns true only when the pending calibration is active in the repository and the published
// camera state has been reconciled with it. It is called without state.mutex, which it takes
// itself for short updates around the repository calls.
bool EventRecalibrationService::Impl::ActivatePendingForNight(int32_t camera_id, const std::string& night_key,
                                                              const std::string& expected_root, int32_t pending_id)
{
    ReservationState& state = *reservation_state;
    std::string error;
    // The lineage is checked before anything is activated, and a calibration that fails is
    // cancelled. Whether the cancellation worked is read further down from pending_calibration_id
    // after the reconciliation, not from the two calls. If nothing is pending any more, the next
    // tick may open this night normally.
    if (!ValidatePendingLineage(camera_id, expected_root, &error)) {
        std::string ignored;
        repository.CancelPending(camera_id, &ignored);
        ReconcilePublished(camera_id, &ignored, std::nullopt);
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it != state.cameras.end()) {
            CameraState& camera = it->second;
            camera.eligible = false;
            camera.status.state = "FinalizedNoUpdate";
            camera.status.last_reason = "pending_lineage_invalid";
            // Still pending (the cancellation or the reconciliation failed):
            // tried again at the next night, not on every tick of this one.
            if (camera.status.pending_calibration_id >= 0)
                camera.finished_night_key = night_key;
        }
        return false;
    }

    std::optional<int> activated = repository.ActivatePending(camera_id, expected_root, &error);
    if (!activated && error == "no_pending_calibration") {
        // An activation committed before its reconciliation failed leaves the
        // pending calibration active and nothing pending: finish it.
        std::string ignored;
        const std::optional<CameraCalibrationState> row = repository.LoadCalibrationState(camera_id, &ignored);
        // Both conditions together show that the earlier activation was committed. With pending id
        // 12, a row with nothing pending and 12 active is carried on; a row with 7 active stays a
        // failure.
        if (row && row->pending_calibration_id < 0 && row->active_calibration_id == pending_id) {
            activated = pending_id;
            // Otherwise a failing reconciliation that gives no text of its own would be reported
            // as "no_pending_calibration".
            error.clear();
        }
    }
    if (activated && ReconcilePublished(camera_id, &error, std::nullopt)) {
        LogTransition(camera_id, "pending_activated");
        return true;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto it = state.cameras.find(camera_id);
    if (it != state.cameras.end()) {
        CameraState& camera = it->second;
        camera.eligible = false;
        // This gives up for the current night only. The pending id is left alone here, so if it is
        // still set, the next night's key leads back to another attempt, including the case of an
        // activation that was committed but not reconciled.
        camera.finished_night_key = night_key;
        camera.status.last_reason = error.empty() ? "activation_failed" : error;
    }
    return false;
}

// Runs on each night tick that gets past TickNight, so it must be harmless to repeat: a night
// already collecting under the same key only has its eligibility refreshed. Otherwise it closes an
// open night of another key, fetches or creates the row and takes the camera's state from it.
void EventRecalibrationService::Impl::OpenNight(int32_t camera_id, const std::string& night_key, double now)
{
    ReservationState& state = *reservation_state;
    int32_t baseId = -1;
    std::string root;
    int32_t supersededNight = -1;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it == state.cameras.end())
            return;
        CameraState& camera = it->second;
        const std::string& word = camera.status.state;
        const bool sameKey = camera.status.night_key == night_key;
        if (!camera.config.autoRecalibration.enabled || (word == "Pending" && sameKey)) {
            camera.eligible = false;
            return;
        }
        if (word == "Collecting" && sameKey) {
            camera.eligible = SupportsFixedScale(solver);
            return;
        }
        if ((word == "Collecting" || word == "Finalizing") && camera.night_id >= 0) {
            // The night of another key is still open: it is closed first, so
            // that the camera never holds two open nights.
            supersededNight = camera.night_id;
            camera.eligible = false;
            // The dropped items leave the queue and the count together; a count left too high
            // would keep Finalize from ever starting for this camera.
            const std::deque<WorkItem> dropped = TakeQueuedItemsLocked(state, camera_id);
            ForgetQueuedLocked(camera, dropped.size());
            CutOffWorkLocked(camera);
            camera.finalize_requested = false;
        }
        baseId = camera.snapshot.calibration_id;
        root = camera.snapshot.root_fingerprint;
    }
    // If the old night could not be closed, the new one is not opened.
    if (supersededNight >= 0 && !CloseSupersededNight(camera_id, supersededNight, now))
        return;

    // The row may exist already, for example after a restart, and may then be closed. Its state,
    // not the fact that the call succeeded, decides whether the camera collects.
    const CameraAutoCalibrationNight row = repository.GetOrCreateNight(
        camera_id, night_key, baseId, root, solver_entry.type, static_cast<int>(solver_entry.api.api_minor), now);
    const bool collecting = row.state == kNightCollecting;

    if (collecting && !SupportsFixedScale(solver)) {
        // The row is created first and then closed, so that the reason is recorded for this night.
        // Setting finished_night_key on success spares the later ticks of the night the same
        // round.
        const RepositoryOperationResult closed =
            repository.FinalizeWithoutUpdateDetailed(row.id, "unsupported_solver", now);
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            const auto it = state.cameras.find(camera_id);
            if (it == state.cameras.end())
                return;
            CameraState& camera = it->second;
            camera.night_id = row.id;
            camera.status.night_key = row.night_key;
            if (closed.status == RepositoryStatus::Ok) {
                camera.status.state = "FinalizedNoUpdate";
                camera.status.last_reason = "unsupported_solver";
                camera.finished_night_key = night_key;
            } else {
                EnterRecoveryRequiredLocked(camera_id, camera);
            }
            camera.eligible = false;
        }
        LogTransition(camera_id, "unsupported_solver");
        return;
    }

    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it == state.cameras.end())
            return;
        CameraState& camera = it->second;
        // Finalizations captured before this point no longer match the camera.
        ++camera.runtime_token;
        if (camera.eligibility) {
            // The generation goes up before the flags are cleared. The other way round there would
            // be a moment with the old generation and no cancellation, in which stale work could
            // look current.
            camera.eligibility->generation.fetch_add(1);
            camera.eligibility->stop_requested.store(false);
            camera.eligibility->cancelled.store(false);
            // BeginFinalization stores 0 or more, so -1 cannot be mistaken for one of its
            // deadlines.
            camera.eligibility->deadline.store(-1);
        }
        // A row closed already (for example before a restart) is not opened
        // again on every tick of its night.
        if (!collecting)
            camera.finished_night_key = night_key;
        else if (camera.finished_night_key != row.night_key)
            camera.finished_night_key.clear();
        // The counters come from the row rather than starting at zero, so a night resumed after a
        // restart goes on with its earlier totals.
        camera.night_id = row.id;
        EventRecalibrationStatus& status = camera.status;
        status.night_key = row.night_key;
        status.state = row.state;
        status.base_calibration_id = row.base_calibration_id;
        status.processed = row.processed_count;
        status.qualified = row.qualified_count;
        status.rejected = row.rejected_count;
        status.dropped = row.queue_drop_count;
        status.selected_candidate_id = row.selected_candidate_id;
        status.last_reason = row.final_reason;
        camera.eligible = collecting;
        camera.finalize_requested = false;
        camera.work_cancelled = false;
        // Starts at zero, unlike the counters taken from the row. WarnOfMovedCamera compares it
        // with status.processed and warns from half upward: with 10 processed, from 5 failures on,
        // provided none qualified.
        camera.starry_match_failures = 0;
    }
    LogTransition(camera_id, "night_started");
}

bool EventRecalibrationService::Impl::CloseSupersededNight(int32_t camera_id, int32_t night_id, double now)
{
    const RepositoryOperationResult result =
        repository.FinalizeWithoutUpdateDetailed(night_id, "night_superseded", now);
    // A row no longer open is closed already: nothing is left open either way.
    const bool closed = result.status == RepositoryStatus::Ok || result.status == RepositoryStatus::WrongState;
    ReservationState& state = *reservation_state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it == state.cameras.end())
            return false;
        CameraState& camera = it->second;
        // The outcome is published only after the repository has answered, so the camera does not
        // show a closed night whose row may still be open.
        if (closed) {
            camera.status.state = "FinalizedNoUpdate";
            camera.status.last_reason = "night_superseded";
        } else {
            EnterRecoveryRequiredLocked(camera_id, camera);
        }
        camera.eligible = false;
        state.cv.notify_all();
    }
    LogTransition(camera_id, closed ? "night_superseded" : "finalization_persistence_failed");
    return closed;
}

// ---- Day.

void EventRecalibrationService::Impl::TickDay(int32_t camera_id, double now)
{
    ReservationState& state = *reservation_state;
    // The grace period is measured on this clock, while `now` supplies the times stored with the
    // night. The two must not be mixed.
    const auto steadyNow = dependencies.steady_now();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it == state.cameras.end())
            return;
        CameraState& camera = it->second;
        const std::string& word = camera.status.state;
        if (word == "Disabled") {
            camera.eligible = false;
            return;
        }
        if (word != "Collecting") {
            // Checking work_cancelled makes the cut-off happen once. Repeated on each tick, it
            // would change the token every time and invalidate the finalization it has just asked
            // for. With the finalization begun at 100 s, a tick at 104 s still waits and one at
            // 105 s cuts off.
            if (word == "Finalizing" && !camera.work_cancelled && steadyNow >= camera.grace_deadline) {
                CutOffWorkLocked(camera);
                camera.finalize_requested = true;
            }
            state.cv.notify_one();
            return;
        }
    }
    // Called after the lock above is released, because BeginFinalization locks the same
    // non-recursive mutex. It checks for "Collecting" again itself.
    BeginFinalization(camera_id, now);
}

// Works in three steps: take the camera's items out of the queue under the lock, mark the night in
// the repository without it, then lock again and either enter "Finalizing" with the items put back
// or drop them.
void EventRecalibrationService::Impl::BeginFinalization(int32_t camera_id, double now)
{
    ReservationState& state = *reservation_state;
    int32_t nightId = -1;
    int32_t drops = 0;
    std::deque<WorkItem> taken;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it == state.cameras.end() || it->second.status.state != "Collecting")
            return;
        CameraState& camera = it->second;
        // New work is shut out before the queue is emptied, so that nothing should join it while
        // the mark is written. camera.queued still includes the taken items.
        camera.eligible = false;
        nightId = camera.night_id;
        drops = camera.unflushed_drops;
        taken = TakeQueuedItemsLocked(state, camera_id);
        state.cv.notify_one();
    }

    RepositoryOperationResult marked;
    try {
        if (dependencies.before_mark_finalizing_hook)
            dependencies.before_mark_finalizing_hook();
        marked = repository.MarkNightFinalizingDetailed(nightId, now, drops);
    } catch (...) {
        // The status only has to differ from Ok: an exception then takes the same path as a
        // refused write.
        marked.status = RepositoryStatus::InvalidRequest;
        marked.reason.clear();
    }
    const bool ok = marked.status == RepositoryStatus::Ok;
    // Read after the write, so that a slow repository does not use up part of the grace period.
    const auto steadyNow = dependencies.steady_now();

    bool logged = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it == state.cameras.end())
            return;
        CameraState& camera = it->second;
        // The mutex was free during the write, so the camera may have moved on. A changed camera
        // is neither put into "Finalizing" nor into recovery.
        const bool unchanged = camera.night_id == nightId && camera.status.state == "Collecting";
        if (ok && unchanged) {
            camera.status.state = "Finalizing";
            // Only the drops handed over with the mark are subtracted. With 3 handed over and 2
            // more counted during the write, 5 - 3 leaves 2 still to be flushed.
            camera.unflushed_drops = std::max(camera.unflushed_drops - drops, 0);
            camera.grace_deadline = steadyNow + kFinalizationGrace;
            if (camera.eligibility) {
                const int64_t deadline =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(camera.grace_deadline.time_since_epoch())
                        .count();
                camera.eligibility->cancelled.store(false);
                camera.eligibility->deadline.store(deadline > 0 ? deadline : 0);
            }
            // The worker later passes this time to the repository as the night's end, so the
            // stored end is the start of finalization, however long the selection takes.
            camera.finalization_started_at = now;
            camera.finalize_requested = true;
            camera.work_cancelled = false;
            // The items go back to the end of the queue with their rejection already set. Their
            // number never left camera.queued, so it is not raised here.
            for (WorkItem& item : taken) {
                item.preset_reject_reason = CandidateRejectReason::finalization_timeout;
                state.work.push_back(std::move(item));
            }
            taken.clear();
            state.cv.notify_all();
            logged = true;
        } else {
            // The taken items are dropped here: the camera stops counting them.
            ForgetQueuedLocked(camera, taken.size());
            taken.clear();
            if (!ok && unchanged) {
                EnterRecoveryRequiredLocked(camera_id, camera);
                state.cv.notify_all();
            }
            logged = !ok;
        }
    }
    if (logged)
        LogTransition(camera_id, ok ? "finalization_started" : "finalization_persistence_failed");
}

// ---- Pending lineage.

bool EventRecalibrationService::Impl::ValidatePendingLineage(int32_t camera_id, const std::string& expected_root,
                                                             std::string* error)
{
    auto answer = [error](const char* text, bool result) {
        if (error != nullptr)
            *error = text;
        return result;
    };
    // The checks below work on a copy, so the repository is read without holding state.mutex.
    CameraState camera;
    {
        ReservationState& state = *reservation_state;
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it == state.cameras.end())
            return answer("camera_not_found", false);
        camera = it->second;
    }
    const CalibrationSnapshot& base = camera.snapshot;
    const int32_t pendingId = camera.status.pending_calibration_id;
    if (!SupportsFixedScale(solver) || pendingId < 0 || expected_root.empty() || expected_root != base.root_fingerprint)
        return answer("pending_lineage_invalid", false);

    std::string ignored;
    const std::optional<CameraCalibration> pending = repository.LoadCalibration(pendingId, &ignored);
    // The pending calibration must be a direct child of the calibration now in use, and its image
    // size must match both that base and the current configuration. If the camera was switched
    // from 1920x1080 to 1280x720 since, a calibration made for the old size is refused.
    if (!pending || pending->camera_id != camera_id || pending->auto_generated == 0 ||
        pending->parent_calibration_id != base.calibration_id || pending->root_fingerprint != expected_root ||
        !IsAcceptedSourceKind(pending->source_kind) || pending->image_width != base.image_width ||
        pending->image_height != base.image_height || pending->image_width != camera.config.width ||
        pending->image_height != camera.config.height)
        return answer("pending_lineage_invalid", false);

    // Loads a given calibration by naming it as the active one in a copy of the configuration; the
    // camera's own configuration stays unchanged. The id is compared afterwards, so a snapshot of
    // some other calibration does not pass.
    auto loadSnapshot = [&](int32_t calibration_id, CalibrationSnapshot& out) {
        CamCfg config = camera.config;
        config.activeCalibrationId = calibration_id;
        return LoadCalibrationSnapshot(repository, config, station, &out, &ignored) &&
               out.calibration_id == calibration_id && out.root_fingerprint == expected_root;
    };
    CalibrationSnapshot baseSnapshot;
    CalibrationSnapshot pendingSnapshot;
    // The base is loaded afresh too instead of using the camera's snapshot, so both solutions
    // compared come through the same loading.
    if (!loadSnapshot(base.calibration_id, baseSnapshot) || !loadSnapshot(pending->id, pendingSnapshot) ||
        !service_detail::FixedFieldsEqual(baseSnapshot.solution, pendingSnapshot.solution))
        return answer("pending_lineage_invalid", false);
    return answer("", true);
}

}  // namespace ov
