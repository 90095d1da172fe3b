// The recalibration service's queue: slots reserved before an event is
// saved, the event stack submitted afterwards, and the operations that cut
// a camera's outstanding work off.
#include <algorithm>
#include <cmath>
#include <utility>

#include "recalibration/EventRecalibrationService.h"
#include "recalibration/EventRecalibrationServiceImpl.h"

namespace ov {
namespace {

using Impl = EventRecalibrationService::Impl;
using CameraState = Impl::CameraState;

// At most this many candidates per camera and night, outstanding work included.
constexpr int64_t kNightCandidateCap = 4096;

bool OwnsPixels(const Simd::View<Simd::MiAllocator>& image)
{
    return image.data != nullptr && image.Owner();
}

bool ConfiguredSize(const Simd::View<Simd::MiAllocator>& image, const CamCfg& config)
{
    return image.width == static_cast<size_t>(std::max(config.width, 0)) &&
           image.height == static_cast<size_t>(std::max(config.height, 0));
}

// Give-back inside Submit: the slot returns while the ticket still matches.
void GiveBack(CameraState& camera, const EventRecalibrationService::QueueReservation& ticket)
{
    if (camera.reserved > 0 && camera.service_epoch == ticket.service_epoch && camera.night_id == ticket.night_id &&
        camera.runtime_token == ticket.runtime_token)
        --camera.reserved;
}

// The task is usable and the ticket still current for the camera.
bool Acceptable(const Impl::ReservationState& state, const CameraState& camera,
                const EventRecalibrationService::QueueReservation& ticket, const EventRecalibrationTask& task)
{
    const CamCfg& config = camera.config;
    const bool maskFits = !OwnsPixels(task.mask_image) || (task.mask_image.width == task.stack_image.width &&
                                                           task.mask_image.height == task.stack_image.height);
    return task.camera_id == ticket.camera_id && task.event_id >= 0 && std::isfinite(task.event_time) &&
           task.event_time > 0.0 && OwnsPixels(task.stack_image) && ConfiguredSize(task.stack_image, config) &&
           maskFits && camera.night_id == ticket.night_id &&
           camera.snapshot.calibration_id == ticket.base_calibration_id &&
           camera.service_epoch == ticket.service_epoch && state.service_epoch == camera.service_epoch &&
           camera.runtime_token == ticket.runtime_token && camera.reserved > 0 && camera.eligible;
}

// Advances the camera's token together with its eligibility generation.
void AdvanceToken(CameraState& camera) noexcept
{
    ++camera.runtime_token;
    if (camera.eligibility)
        camera.eligibility->generation.fetch_add(1);
}

}  // namespace

// ---- Facade.

std::optional<EventRecalibrationService::QueueReservation> EventRecalibrationService::TryReserve(int32_t camera_id)
{
    if (!impl_)
        return std::nullopt;  // a substitute without a service refuses every slot
    return impl_->TryReserve(camera_id);
}

bool EventRecalibrationService::Submit(QueueReservation&& reservation, EventRecalibrationTask&& task)
{
    if (!impl_) {
        reservation.Release();
        return false;
    }
    return impl_->Submit(std::move(reservation), std::move(task));
}

// ---- Reservations.

std::optional<EventRecalibrationService::QueueReservation> EventRecalibrationService::Impl::TryReserve(
    int32_t camera_id)
{
    ReservationState& state = *reservation_state;
    std::unique_lock<std::mutex> lock(state.mutex, std::defer_lock);
    try {
        lock.lock();
    } catch (...) {
        return std::nullopt;
    }
    if (!state.running)
        return std::nullopt;
    const auto it = state.cameras.find(camera_id);
    if (it == state.cameras.end() || state.stopping)
        return std::nullopt;
    CameraState& camera = it->second;
    const bool collecting = camera.eligible && camera.config.autoRecalibration.enabled &&
                            camera.status.state == "Collecting" && camera.night_id >= 0 &&
                            camera.snapshot.calibration_id >= 0 && camera.snapshot.image_width == camera.config.width &&
                            camera.snapshot.image_height == camera.config.height && solver &&
                            solver->SupportsFixedScalePointing();
    if (!collecting)
        return std::nullopt;

    const int64_t outstanding = int64_t{camera.reserved} + camera.queued + camera.in_flight;
    if (outstanding >= camera.config.autoRecalibration.queue_capacity ||
        outstanding + camera.status.processed >= kNightCandidateCap) {
        service_detail::SaturatingIncrement(camera.unflushed_drops);
        service_detail::SaturatingIncrement(camera.status.dropped);
        return std::nullopt;
    }
    ++camera.reserved;
    return QueueReservation(reservation_state, camera_id, camera.night_id, camera.snapshot.calibration_id,
                            camera.service_epoch, camera.runtime_token);
}

bool EventRecalibrationService::Impl::Submit(QueueReservation&& reservation, EventRecalibrationTask&& task)
{
    // The ticket is consumed whatever happens; a ticket that was not
    // accepted gives its slot back through its own rule.
    QueueReservation ticket = std::move(reservation);
    const std::shared_ptr<EventRecalibrationService::ReservationState> held = ticket.reservation_state.lock();
    if (!held || held.get() != reservation_state.get() || ticket.released) {
        ticket.Release();
        return false;
    }
    ReservationState& state = *reservation_state;
    try {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(ticket.camera_id);
        if (it == state.cameras.end()) {
            ticket.Consume();
            return false;
        }
        CameraState& camera = it->second;
        if (state.stopping || !Acceptable(state, camera, ticket, task)) {
            GiveBack(camera, ticket);
            ticket.Consume();
            return false;
        }

        task.base_calibration_id = camera.snapshot.calibration_id;
        WorkItem item;
        item.task = std::move(task);
        item.snapshot = camera.snapshot;
        item.recalibration_config = camera.config.autoRecalibration;
        item.night_id = camera.night_id;
        item.night_key = camera.status.night_key;
        item.service_epoch = camera.service_epoch;
        item.runtime_token = camera.runtime_token;
        item.eligibility = camera.eligibility;
        item.eligibility_generation = camera.eligibility ? camera.eligibility->generation.load() : 0;
        item.preset_reject_reason = CandidateRejectReason::none;
        try {
            state.work.push_back(std::move(item));
        } catch (...) {
            service_detail::FloorDecrement(camera.reserved);
            ticket.Consume();
            return false;
        }
        service_detail::FloorDecrement(camera.reserved);
        service_detail::SaturatingIncrement(camera.queued);
        camera.status.queued = camera.queued;
        ticket.Consume();
        state.cv.notify_one();
        return true;
    } catch (...) {
        // A failed lock or a work item that could not be built: the ticket
        // gives its slot back under its own rule once the mutex is free.
    }
    ticket.Release();
    return false;
}

// ---- Cutting a camera's work off.

void EventRecalibrationService::Impl::InvalidateCameraEligibility(int32_t camera_id)
{
    ReservationState& state = *reservation_state;
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto it = state.cameras.find(camera_id);
    if (it == state.cameras.end())
        return;
    CameraState& camera = it->second;
    camera.eligible = false;
    // Earlier tickets no longer match, so nothing will ever give them back.
    camera.reserved = 0;
    AdvanceToken(camera);
}

void EventRecalibrationService::Impl::EnterRecoveryRequiredLocked(int32_t camera_id, CameraState& camera) noexcept
{
    camera.eligible = false;
    try {
        camera.status.state = "RecoveryRequired";
        camera.status.last_reason = "persistence_failed";
    } catch (...) {
        // Short literals; nothing to do if even these cannot be assigned.
    }
    camera.reserved = 0;
    camera.finalize_requested = false;
    camera.work_cancelled = true;
    if (camera.eligibility) {
        camera.eligibility->invalidated.store(true);
        camera.eligibility->cancelled.store(true);
    }
    AdvanceToken(camera);

    // Only items of the current runtime are counted in `queued`.
    std::deque<WorkItem>& work = reservation_state->work;
    int32_t counted = 0;
    const auto end = std::remove_if(work.begin(), work.end(), [&](const WorkItem& item) {
        if (item.task.camera_id != camera_id)
            return false;
        if (item.eligibility == camera.eligibility)
            ++counted;
        return true;
    });
    work.erase(end, work.end());
    camera.queued = std::max(camera.queued - counted, 0);
    camera.status.queued = camera.queued;
}

}  // namespace ov
