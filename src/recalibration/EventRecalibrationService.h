// What event processing sees of the recalibration service: a slot reserved
// in a camera's recalibration queue before an event is saved, and the
// event's gray stack handed over with it afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recalibration/EventMaskGeometry.h"
#include "simd/SimdGeometry.h"
#include "simd/SimdView.h"

namespace ov {

// One event stack, filled by event processing for a saved meteor and moved
// into EventRecalibrationService::Submit.
struct EventRecalibrationTask {
    int32_t camera_id = -1;
    int32_t event_id = -1;
    double event_time = 0.0;                    // Unix seconds
    std::string image_path;                     // the saved event image
    int32_t base_calibration_id = -1;           // set by the service when it accepts the task
    Simd::View<Simd::MiAllocator> stack_image;  // owning 8-bit gray, the composite's size
    Simd::View<Simd::MiAllocator> mask_image;   // owning 8-bit gray of the same size, or empty
    EventMaskGeometry geometry;
};

// The recalibration queue as event processing uses it. Main thread only.
class EventRecalibrationService {
public:
    class QueueReservation;

    // The service side of reservations: takes back a slot that was neither
    // submitted nor given back before. Never throws.
    class ReservationState {
    public:
        virtual ~ReservationState() = default;
        virtual void Release(int32_t camera_id, int32_t night_id, uint64_t service_epoch,
                             uint64_t runtime_token) noexcept = 0;
    };

    virtual ~EventRecalibrationService() = default;

    // One slot of the camera's queue, or nothing when the service refuses.
    virtual std::optional<QueueReservation> TryReserve(int32_t camera_id) = 0;
    // Queues the task for the worker; false (with the slot given back) when
    // the reservation is no longer valid or the task is unusable.
    virtual bool Submit(QueueReservation&& reservation, EventRecalibrationTask&& task) = 0;
};

// A move-only ticket for one queue slot. It gives the slot back exactly once:
// when released, destroyed, moved from or assigned over without having been
// submitted. It holds the service state weakly, so a ticket that outlives
// the service gives nothing back. One thread owns it at a time.
class EventRecalibrationService::QueueReservation {
public:
    QueueReservation(std::weak_ptr<ReservationState> state, int32_t camera_id, int32_t night_id,
                     int32_t base_calibration_id, uint64_t service_epoch, uint64_t runtime_token)
        : reservation_state(std::move(state)),
          camera_id(camera_id),
          night_id(night_id),
          base_calibration_id(base_calibration_id),
          service_epoch(service_epoch),
          runtime_token(runtime_token)
    {
    }
    QueueReservation(const QueueReservation&) = delete;
    QueueReservation& operator=(const QueueReservation&) = delete;
    QueueReservation(QueueReservation&& other) noexcept { TakeFrom(other); }
    QueueReservation& operator=(QueueReservation&& other) noexcept
    {
        if (this != &other) {
            Release();
            TakeFrom(other);
        }
        return *this;
    }
    ~QueueReservation() { Release(); }

    // Gives the slot back unless that already happened or it was submitted.
    void Release() noexcept
    {
        if (released)
            return;
        released = true;
        if (const auto state = reservation_state.lock())
            state->Release(camera_id, night_id, service_epoch, runtime_token);
    }
    // Marks the slot as consumed by Submit without giving it back.
    void Consume() noexcept { released = true; }

    std::weak_ptr<ReservationState> reservation_state;
    int32_t camera_id = -1;
    int32_t night_id = -1;
    int32_t base_calibration_id = -1;
    uint64_t service_epoch = 0;
    uint64_t runtime_token = 0;
    bool released = false;

private:
    void TakeFrom(QueueReservation& other) noexcept
    {
        reservation_state = std::move(other.reservation_state);
        other.reservation_state.reset();
        camera_id = other.camera_id;
        night_id = other.night_id;
        base_calibration_id = other.base_calibration_id;
        service_epoch = other.service_epoch;
        runtime_token = other.runtime_token;
        released = other.released;
        other.released = true;
    }
};

}  // namespace ov
