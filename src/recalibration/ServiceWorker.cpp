// The recalibration worker: turns each queued event stack into at most one
// stored candidate under a guarded store, counts and logs it, and runs a
// camera's end-of-night finalization once its work is done.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "recalibration/CandidatePayloads.h"
#include "recalibration/EventRecalibrationService.h"
#include "recalibration/EventRecalibrationServiceImpl.h"

namespace ov {
namespace {

using Impl = EventRecalibrationService::Impl;
using State = Impl::ReservationState;
using CameraState = Impl::CameraState;
using WorkItem = Impl::WorkItem;
using EligibilityState = Impl::EligibilityState;

bool Idle(const CameraState& camera)
{
    return camera.reserved == 0 && camera.queued == 0 && camera.in_flight == 0;
}

bool FinalizationReady(const CameraState& camera)
{
    return camera.finalize_requested && Idle(camera);
}

bool Invalidated(const WorkItem& item)
{
    return item.eligibility && item.eligibility->invalidated.load();
}

// The item's runtime was cut off after it was submitted.
bool CutOff(const WorkItem& item)
{
    const EligibilityState* e = item.eligibility.get();
    return e != nullptr && (e->invalidated.load() || e->stop_requested.load() || e->cancelled.load() ||
                            e->generation.load() != item.eligibility_generation);
}

// Raises the finalization request of a finalizing camera left idle.
void RequestFinalizationIfIdle(State& state, CameraState& camera)
{
    if (camera.status.state == "Finalizing" && Idle(camera)) {
        camera.finalize_requested = true;
        state.cv.notify_one();
    }
}

// What a worker pass takes on: one queued item or one finalization.
struct Assignment {
    bool process = false;
    int32_t finalize_camera = -1;
};

// Takes the front item into `slot`, or names a camera to finalize. Needs
// the service mutex held and something to do.
Assignment TakeNextLocked(State& state, std::optional<WorkItem>& slot)
{
    Assignment next;
    if (state.work.empty()) {
        for (auto& [id, camera] : state.cameras) {
            if (FinalizationReady(camera)) {
                camera.finalize_requested = false;
                next.finalize_camera = id;
                break;
            }
        }
        return next;
    }
    slot.emplace(std::move(state.work.front()));
    state.work.pop_front();
    const WorkItem& item = *slot;
    const auto it = state.cameras.find(item.task.camera_id);
    if (it == state.cameras.end())
        return next;
    CameraState& camera = it->second;
    // An item is counted in `queued` while it belongs to the camera's current runtime.
    const bool counted = item.eligibility == camera.eligibility;
    const bool overtaken =
        camera.service_epoch != item.service_epoch || camera.night_id != item.night_id || Invalidated(item);
    if (counted)
        service_detail::FloorDecrement(camera.queued);
    camera.status.queued = camera.queued;
    if (overtaken) {
        RequestFinalizationIfIdle(state, camera);
        return next;
    }
    service_detail::SaturatingIncrement(camera.in_flight);
    next.process = true;
    return next;
}

// The reason an item is recorded with, decided under the service mutex.
CandidateRejectReason ChooseReason(const State& state, const CameraState& camera, const WorkItem& item,
                                   const std::function<std::chrono::steady_clock::time_point()>& steady_now)
{
    const bool tokensDiffer = camera.service_epoch != item.service_epoch || camera.runtime_token != item.runtime_token;
    if (state.stopping && (camera.work_cancelled || tokensDiffer))
        return CandidateRejectReason::shutdown_cancelled;
    if (state.service_epoch != item.service_epoch || tokensDiffer || camera.night_id != item.night_id ||
        camera.snapshot.root_fingerprint != item.snapshot.root_fingerprint)
        return CandidateRejectReason::finalization_timeout;
    if (camera.status.state == "Finalizing" && steady_now() >= camera.grace_deadline)
        return CandidateRejectReason::finalization_timeout;
    return item.preset_reject_reason;
}

// True while the item's runtime still accepts its result: nothing cut it
// off and its finalization deadline has not passed.
// A stack with stars enough that failed on matching them to the catalogue
// near the calibration: too few matches, or matches that do not spread over
// the frame (a camera just beyond the matching radius gives either, as often).
// A stack refused for its stars (clouds, haze) never gets this far.
bool FailedOnMatching(const std::string& reject_reason)
{
    return reject_reason == CandidateRejectReasonName(CandidateRejectReason::too_few_matches) ||
           reject_reason == CandidateRejectReasonName(CandidateRejectReason::poor_grid_coverage);
}

std::function<bool()> StoreGuard(const WorkItem& item,
                                 const std::function<std::chrono::steady_clock::time_point()>& steady_now)
{
    return [eligibility = item.eligibility, generation = item.eligibility_generation, &steady_now]() noexcept {
        try {
            if (!eligibility || eligibility->invalidated.load() || eligibility->stop_requested.load() ||
                eligibility->cancelled.load() || eligibility->generation.load() != generation)
                return false;
            const int64_t now = std::max<int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now().time_since_epoch()).count(), 0);
            return static_cast<uint64_t>(now) < static_cast<uint64_t>(eligibility->deadline.load());
        } catch (...) {
            return false;
        }
    };
}

// How the store of one item ended.
struct StoreOutcome {
    int32_t candidate_id = -1;
    bool stored = false;
    bool overtaken = false;  // refused because the runtime was cut off meanwhile
    CameraAutoCalibrationCandidate row;
};

}  // namespace

// ---- The loop.

void EventRecalibrationService::Impl::WorkerLoop()
{
    service_detail::MarkWorkerThread(this);
    ReservationState& state = *reservation_state;
    for (;;) {
        std::optional<WorkItem> slot;
        try {
            Assignment next;
            {
                std::unique_lock<std::mutex> lock(state.mutex);
                state.cv.wait(lock, [&] {
                    return state.worker_exit || !state.work.empty() ||
                           std::any_of(state.cameras.begin(), state.cameras.end(),
                                       [](const auto& entry) { return FinalizationReady(entry.second); });
                });
                if (state.worker_exit && state.work.empty())
                    return;  // finalization requests left are kept
                next = TakeNextLocked(state, slot);
            }
            if (next.process) {
                RunningGuard guard(reservation_state, &*slot);
                Process(*slot, guard);
            } else if (next.finalize_camera >= 0) {
                Finalize(next.finalize_camera);
            }
        } catch (...) {
            // The worker outlives every failure of one pass; the guard has
            // settled the item in hand.
        }
    }
}

// ---- One item.

void EventRecalibrationService::Impl::Process(WorkItem& item, RunningGuard& guard)
{
    ReservationState& state = *reservation_state;
    const int32_t cameraId = item.task.camera_id;

    EventRecalibrationProcessResult result;
    if (item.preset_reject_reason != CandidateRejectReason::none)
        result.candidate.reason = item.preset_reject_reason;
    else if (!solver)
        throw std::logic_error("event recalibration worker runs without a solver");
    else
        result = dependencies.process(item.task, item.snapshot, station, item.recalibration_config, *solver);

    CandidateRejectReason reason = CandidateRejectReason::none;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(cameraId);
        if (it == state.cameras.end())
            return;
        reason = ChooseReason(state, it->second, item, dependencies.steady_now);
    }

    StoreOutcome outcome;
    try {
        outcome.row = BuildRow(item.task, item.snapshot, item.night_id, result, reason);
        CandidateSaveResult saved = repository.SaveCandidateGuarded(
            outcome.row, item.snapshot.calibration_id, item.snapshot.root_fingerprint,
            StoreGuard(item, dependencies.steady_now), dependencies.before_candidate_commit_hook);
        if (saved.status == RepositoryStatus::GuardRejected && !Invalidated(item)) {
            // Recorded as cut off: the reason alone, without the statistics.
            const CandidateRejectReason second = item.eligibility && item.eligibility->stop_requested.load()
                                                     ? CandidateRejectReason::shutdown_cancelled
                                                     : CandidateRejectReason::finalization_timeout;
            EventRecalibrationProcessResult bare;
            bare.candidate.reason = second;
            outcome.row = BuildRow(item.task, item.snapshot, item.night_id, bare, second);
            saved = repository.SaveCandidateGuarded(outcome.row, item.snapshot.calibration_id,
                                                    item.snapshot.root_fingerprint, [] { return true; }, {});
        }
        outcome.stored = saved.status == RepositoryStatus::Ok;
        outcome.candidate_id = outcome.stored ? saved.candidate_id : -1;
        // A refused guard of an invalidated runtime, or a night gone or
        // closed under work that was cut off, is no failure of this camera.
        outcome.overtaken =
            (saved.status == RepositoryStatus::GuardRejected && Invalidated(item)) ||
            ((saved.status == RepositoryStatus::NotFound || saved.status == RepositoryStatus::WrongState) &&
             CutOff(item));
    } catch (...) {
        outcome.stored = false;
        outcome.candidate_id = -1;
    }

    EventRecalibrationStatus logged;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(cameraId);
        if (it == state.cameras.end() || it->second.service_epoch != item.service_epoch) {
            guard.active = false;
            guard.item = nullptr;
            state.cv.notify_all();
            return;
        }
        CameraState& camera = it->second;
        if (camera.night_id != item.night_id || Invalidated(item) || outcome.overtaken) {
            if (!guard.in_flight_released) {
                service_detail::FloorDecrement(camera.in_flight);
                guard.in_flight_released = true;
            }
            guard.active = false;
            guard.item = nullptr;
            if (outcome.overtaken)
                RequestFinalizationIfIdle(state, camera);
            state.cv.notify_all();
            return;
        }
        if (!guard.in_flight_released) {
            service_detail::FloorDecrement(camera.in_flight);
            guard.in_flight_released = true;
        }
        guard.active = false;
        guard.item = nullptr;
        if (outcome.stored) {
            EventRecalibrationStatus& s = camera.status;
            service_detail::SaturatingIncrement(s.processed);
            service_detail::SaturatingIncrement(outcome.row.status == "Qualified" ? s.qualified : s.rejected);
            if (result.quality.accepted && FailedOnMatching(outcome.row.reject_reason))
                service_detail::SaturatingIncrement(camera.starry_match_failures);
            if (s.last_reason == "worker_exception")
                s.last_reason.clear();
        } else {
            EnterRecoveryRequiredLocked(cameraId, camera);
        }
        logged = camera.status;
        state.cv.notify_all();
        RequestFinalizationIfIdle(state, camera);
    }

    FlushDrops(cameraId);
    std::string reasonWord = "persistence_failed";
    if (outcome.stored)
        reasonWord = outcome.row.status == "Qualified" ? "qualified" : outcome.row.reject_reason;
    service_detail::LogStatus(logged, item.task.event_id, outcome.candidate_id, reasonWord);
}

// ---- Settling after a failure.

EventRecalibrationService::Impl::RunningGuard::~RunningGuard()
{
    if (!active || !reservation_state)
        return;
    try {
        State& state = *reservation_state;
        std::lock_guard<std::mutex> lock(state.mutex);
        const WorkItem& work = *item;
        const auto it = state.cameras.find(work.task.camera_id);
        if (it != state.cameras.end()) {
            CameraState& camera = it->second;
            if (camera.service_epoch == work.service_epoch) {
                if (!in_flight_released) {
                    service_detail::FloorDecrement(camera.in_flight);
                    in_flight_released = true;
                }
                if (camera.night_id == work.night_id && !Invalidated(work)) {
                    camera.status.last_reason = "worker_exception";
                    if (camera.status.state == "Finalizing" && Idle(camera))
                        camera.finalize_requested = true;
                }
            }
            active = false;
            item = nullptr;
            state.cv.notify_all();
        }
    } catch (...) {
        // Never throws; the lock guard has released the mutex.
    }
    active = false;
    item = nullptr;
}

}  // namespace ov
