// The recalibration service: keeps every camera's astrometric calibration
// current from its own meteor events, night after night, on a worker thread
// of its own. Event processing sees only its queue: a slot reserved before
// an event is saved, and the event's gray stack handed over afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/SkyFitCatalog.h"
#include "config/Config.h"
#include "plugin_host/PluginRegistry.h"
#include "recalibration/EventMaskGeometry.h"
#include "recalibration/EventRecalibrationProcessing.h"
#include "simd/SimdGeometry.h"
#include "simd/SimdView.h"
#include "skyfit/AstrometryReport.h"
#include "skyfit/CalibrationStore.h"
#include "skyfit/SkyFitSolverBackend.h"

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

class EventRecalibrationRepository;

// What the service reaches only through functions, so that its creator can
// replace each: the clocks, the processing of one event stack, the report
// writer, the activation of a snapshot in the store and the catalogue, plus
// three optional hooks. Each member may be empty; the service fills the
// clocks, the processing, the report writer, the activation and (when
// `process` is empty) the catalogue with their defaults, and leaves the
// hooks empty. The default processing keeps its own copy of `catalog`.
struct EventRecalibrationServiceDependencies {
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    std::function<double()> wall_now;  // Unix seconds
    std::function<EventRecalibrationProcessResult(const EventRecalibrationTask&, const CalibrationSnapshot&,
                                                  const StationCfg&, const EventRecalibrationConfig&,
                                                  SkyFitSolverBackend&)>
        process;
    std::function<bool(const AstrometryReportInput&, std::string*)> generate_report;
    std::function<bool(CalibrationStore&, CalibrationSnapshot)> activate;
    std::function<CatalogView()> catalog;
    std::function<void()> after_selection_hook;
    std::function<void()> before_candidate_commit_hook;
    std::function<void()> before_mark_finalizing_hook;
};

// One camera's recalibration status, as reported and logged.
struct EventRecalibrationStatus {
    int32_t camera_id = -1;
    std::string night_key;
    std::string state;  // "Disabled", "Idle", "Collecting", ... or "Unknown"
    int32_t base_calibration_id = -1;
    std::string solver_type;
    int32_t processed = 0;
    int32_t qualified = 0;
    int32_t rejected = 0;
    int32_t queued = 0;  // reported as reserved + queued + in flight
    int32_t dropped = 0;
    int32_t active_calibration_id = -1;
    int32_t previous_calibration_id = -1;
    int32_t pending_calibration_id = -1;
    int32_t selected_candidate_id = -1;
    std::string last_reason;
    std::string report_status;
};

// The service facade. The application creates one in camera mode, starts
// it, reads each camera's status and stops it at shutdown; event processing
// reserves and submits on the main thread. The queue operations are virtual
// so that tests of event processing can put a substitute in its place.
class EventRecalibrationService {
public:
    class QueueReservation;
    class Impl;

    // The service side of reservations: takes back a slot that was neither
    // submitted nor given back before. Never throws.
    class ReservationState {
    public:
        virtual ~ReservationState() = default;
        virtual void Release(int32_t camera_id, int32_t night_id, uint64_t service_epoch,
                             uint64_t runtime_token) noexcept = 0;
    };

    // Neither reference is owned; both must outlive the service.
    EventRecalibrationService(EventRecalibrationRepository& repository, CalibrationStore& store, StationCfg station,
                              std::vector<CamCfg> cameras, SkyFitSolverRegistry::Entry solver,
                              std::string solver_options);
    EventRecalibrationService(EventRecalibrationRepository& repository, CalibrationStore& store, StationCfg station,
                              std::vector<CamCfg> cameras, SkyFitSolverRegistry::Entry solver,
                              std::string solver_options, EventRecalibrationServiceDependencies dependencies);
    // Stops the service at once (limit 0) when it still runs.
    virtual ~EventRecalibrationService();
    EventRecalibrationService(const EventRecalibrationService&) = delete;
    EventRecalibrationService& operator=(const EventRecalibrationService&) = delete;

    // Binds the plate solver, builds every camera's runtime and starts the
    // worker. True when running; otherwise `error` says why.
    bool Start(std::string* error = nullptr);
    // Cuts off new work, drops queued work, gives running work `limit` to
    // finish, joins the worker and releases the solver. Never throws.
    void Stop(std::chrono::milliseconds limit);
    // One pass of the night cycle at Unix time `now` (seconds): opens each
    // camera's night after dusk, closes it at dawn, activates the calibration
    // the last night left pending. Called on every main-loop pass; never throws.
    void Tick(double now);
    // The camera's status; state "Unknown" for a camera the service does not hold.
    EventRecalibrationStatus GetStatus(int32_t camera_id) const;

    // One slot of the camera's queue, or nothing when the service refuses.
    virtual std::optional<QueueReservation> TryReserve(int32_t camera_id);
    // Queues the task for the worker; false (with the slot given back) when
    // the reservation is no longer valid or the task is unusable.
    virtual bool Submit(QueueReservation&& reservation, EventRecalibrationTask&& task);

protected:
    // A substitute without a service behind it: it starts nothing, holds no
    // camera and refuses every slot unless it overrides the queue operations.
    EventRecalibrationService();

private:
    std::unique_ptr<Impl> impl_;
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
