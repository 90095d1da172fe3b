// The recalibration service: construction, status, logging, the queue's
// give-back, drops, shutdown and the worker thread.
#include "recalibration/EventRecalibrationService.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "recalibration/EventRecalibrationServiceImpl.h"

namespace ov {
namespace {

using State = EventRecalibrationService::Impl::ReservationState;

// The service whose worker runs on this thread, if any: Stop must not join
// the thread it runs on.
thread_local const EventRecalibrationService::Impl* tWorkerOf = nullptr;

// The default processing of one event stack: both stages always run, and
// an empty catalogue function throws like any empty function object.
EventRecalibrationProcessResult ProcessEventStack(const EventRecalibrationTask& task, const CalibrationSnapshot& base,
                                                  const StationCfg& station, const EventRecalibrationConfig& config,
                                                  SkyFitSolverBackend& backend,
                                                  const std::function<CatalogView()>& catalog)
{
    EventRecalibrationProcessResult result;
    // A task without a mask hands the evaluation a null pointer rather than a view of no pixels.
    const bool hasMask = task.mask_image.data != nullptr;
    result.quality =
        EvaluateEventStackQuality(task.stack_image, hasMask ? &task.mask_image : nullptr, task.geometry, config);
    // The view is fetched once per stack, after the quality evaluation, so a catalogue function
    // that throws ends the processing with the finished quality result lost.
    const CatalogView view = catalog();
    result.candidate =
        BuildEventRecalibrationCandidate(result.quality, base, task.event_time, station, config, view, backend);
    return result;
}

// Goes through nanoseconds before dividing, so the fraction of a second survives. At present-day
// Unix times, around 1.7e9, a double resolves about 0.24 microseconds.
double SystemUnixSeconds()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e9;
}

// Reserved plus queued plus in-flight, as the status reports it.
int32_t Outstanding(const State::CameraState& camera)
{
    // Widened to 64 bits before adding, so that three large counts cannot overflow. With 1
    // reserved, 2 queued and 1 in flight the result is 4.
    const int64_t sum = int64_t{camera.reserved} + camera.queued + camera.in_flight;
    return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

// Cuts the camera's outstanding reservations and work off: every ticket and
// item made under the old token is stale from now on.
void CancelOutstandingWorkLocked(State::CameraState& camera)
{
    // Release compares a ticket's token with this one: a ticket made under token 4 no longer
    // matches once the camera is at 5, so it changes no count. The caller must hold the state
    // mutex.
    ++camera.runtime_token;
    // A camera may have no eligibility object; the new token and the flag below still apply to it.
    if (camera.eligibility) {
        camera.eligibility->stop_requested.store(true);
        camera.eligibility->cancelled.store(true);
        camera.eligibility->generation.fetch_add(1);
    }
    camera.work_cancelled = true;
}

// The caller must hold the state mutex. With no cameras the answer is false, so StopOwner's wait
// ends at once.
bool AnyInFlightLocked(const State& state)
{
    return std::any_of(state.cameras.begin(), state.cameras.end(),
                       [](const auto& entry) { return entry.second.in_flight != 0; });
}

}  // namespace

// ---- Settings and solution comparison.

void NormalizeServiceRecalibrationConfig(EventRecalibrationConfig& settings)
{
    settings = NormalizeEventRecalibrationConfig(settings);
    // The cap comes after the normalisation so that nothing there can raise the value above it
    // again: 200 becomes 64, while 10 stays 10. No lower bound is applied here.
    settings.queue_capacity = std::min(settings.queue_capacity, 64);
}

namespace service_detail {

// Compares scale, distortion and photometry exactly, with no tolerance, so a difference in the
// last bit counts as a change and a NaN in a floating-point field makes even a solution and its
// own copy unequal. The pointing angles, reference time and fit statistics are left out;
// CompleteSolutionEqual adds them. A new field belongs in one of the two, or a change in it goes
// unnoticed.
bool FixedFieldsEqual(const PlateCalibSolution& a, const PlateCalibSolution& b)
{
    const PlatePointingModel& p = a.pointing;
    const PlatePointingModel& q = b.pointing;
    const DistortionModel& d = a.distortion;
    const DistortionModel& e = b.distortion;
    return p.scale_x == q.scale_x && p.scale_y == q.scale_y && p.f_scale_px_per_deg == q.f_scale_px_per_deg &&
           d.type == e.type && d.params == e.params && d.params_fwd_x == e.params_fwd_x &&
           d.params_fwd_y == e.params_fwd_y && d.params_rev_x == e.params_rev_x && d.params_rev_y == e.params_rev_y &&
           d.equal_aspect == e.equal_aspect && d.force_distortion_centre == e.force_distortion_centre &&
           d.asymmetry_corr == e.asymmetry_corr && a.mag_lev == b.mag_lev && a.vignetting_coeff == b.vignetting_coeff &&
           a.mag_lev_stddev == b.mag_lev_stddev && a.gamma_est == b.gamma_est && a.color_term == b.color_term &&
           a.photom_valid == b.photom_valid;
}

// Adds pointing, reference time and fit statistics to what FixedFieldsEqual covers. Two solutions
// that differ only in roll are therefore equal there and different here.
bool CompleteSolutionEqual(const PlateCalibSolution& a, const PlateCalibSolution& b)
{
    const PlatePointingModel& p = a.pointing;
    const PlatePointingModel& q = b.pointing;
    return p.ra0_rad == q.ra0_rad && p.dec0_rad == q.dec0_rad && p.roll_rad == q.roll_rad &&
           p.ref_time_unix == q.ref_time_unix && p.pos_angle_ref_rad == q.pos_angle_ref_rad &&
           p.rotation_from_horiz_rad == q.rotation_from_horiz_rad && p.az_center_rad == q.az_center_rad &&
           p.alt_center_rad == q.alt_center_rad && p.hour_angle_ref_rad == q.hour_angle_ref_rad &&
           a.rms_px == b.rms_px && a.rms_arcsec == b.rms_arcsec && a.inliers == b.inliers && a.total == b.total &&
           a.converged == b.converged && FixedFieldsEqual(a, b);
}

void LogStatus(const EventRecalibrationStatus& s, int32_t event_id, int32_t candidate_id,
               const std::string& reason) noexcept
{
    // Formatting can allocate and throw, and the function is noexcept, so an exception that got
    // out would end the process.
    try {
        spdlog::info(
            "event_recalibration camera_id={} night_key={} state={} event_id={} candidate_id={} reason={} "
            "processed={} qualified={} rejected={} queued={} dropped={}",
            s.camera_id, s.night_key, s.state, event_id, candidate_id, reason, s.processed, s.qualified, s.rejected,
            s.queued, s.dropped);
    } catch (...) {
        // Only the record is lost.
    }
}

}  // namespace service_detail

// ---- Facade.

EventRecalibrationService::EventRecalibrationService() = default;

// Delegates with an empty set of dependencies, which makes Impl's constructor fill in each default
// and leave the hooks empty.
EventRecalibrationService::EventRecalibrationService(EventRecalibrationRepository& repository, CalibrationStore& store,
                                                     StationCfg station, std::vector<CamCfg> cameras,
                                                     SkyFitSolverRegistry::Entry solver, std::string solver_options)
    : EventRecalibrationService(repository, store, std::move(station), std::move(cameras), std::move(solver),
                                std::move(solver_options), EventRecalibrationServiceDependencies{})
{
}

EventRecalibrationService::EventRecalibrationService(EventRecalibrationRepository& repository, CalibrationStore& store,
                                                     StationCfg station, std::vector<CamCfg> cameras,
                                                     SkyFitSolverRegistry::Entry solver, std::string solver_options,
                                                     EventRecalibrationServiceDependencies dependencies)
    : impl_(std::make_unique<Impl>(repository, store, std::move(station), std::move(cameras), std::move(solver),
                                   std::move(solver_options), std::move(dependencies)))
{
}

// Defined here, where Impl is a complete type, because the unique_ptr has to delete it. That
// deletion runs Impl's destructor, which does the stopping.
EventRecalibrationService::~EventRecalibrationService() = default;

bool EventRecalibrationService::Start(std::string* error)
{
    // There is no Impl behind an object built by the protected default constructor. Start then
    // reports failure, Stop and Tick do nothing, and GetStatus answers "Unknown".
    if (!impl_) {
        if (error != nullptr)
            *error = "service_start_failed";
        return false;
    }
    return impl_->Start(error);
}

void EventRecalibrationService::Stop(std::chrono::milliseconds limit)
{
    if (impl_)
        impl_->Stop(limit);
}

void EventRecalibrationService::Tick(double now)
{
    if (impl_)
        impl_->Tick(now);
}

EventRecalibrationStatus EventRecalibrationService::GetStatus(int32_t camera_id) const
{
    if (impl_)
        return impl_->GetStatus(camera_id);
    EventRecalibrationStatus status;
    status.camera_id = camera_id;
    status.state = "Unknown";
    return status;
}

// ---- Construction.

EventRecalibrationService::Impl::Impl(EventRecalibrationRepository& repository_, CalibrationStore& store,
                                      StationCfg station_, std::vector<CamCfg> cameras,
                                      SkyFitSolverRegistry::Entry solver_, std::string solver_options_,
                                      EventRecalibrationServiceDependencies dependencies_)
    : repository(repository_),
      calibration_store(store),
      station(std::move(station_)),
      camera_configs(std::move(cameras)),
      solver_entry(std::move(solver_)),
      solver_options(std::move(solver_options_)),
      dependencies(std::move(dependencies_)),
      reservation_state(std::make_shared<ReservationState>())
{
    // Refers to the member, not to the moved-from parameter, so the defaults set below are kept
    // for the life of the service.
    EventRecalibrationServiceDependencies& d = dependencies;
    if (!d.steady_now)
        d.steady_now = [] { return std::chrono::steady_clock::now(); };
    if (!d.wall_now)
        d.wall_now = SystemUnixSeconds;
    if (!d.process) {
        // The catalogue default is needed only by the default processing; a caller that supplies
        // `process` keeps an empty `catalog` empty.
        if (!d.catalog)
            d.catalog = GetBsc5Catalog;
        // Captures a copy of the function, so a later change to the member `catalog` does not
        // reach the processing.
        d.process = [catalog = d.catalog](const EventRecalibrationTask& task, const CalibrationSnapshot& base,
                                          const StationCfg& station, const EventRecalibrationConfig& config,
                                          SkyFitSolverBackend& backend) {
            return ProcessEventStack(task, base, station, config, backend, catalog);
        };
    }
    if (!d.generate_report)
        d.generate_report = GenerateAstrometryReport;
    if (!d.activate) {
        d.activate = [](CalibrationStore& target, CalibrationSnapshot snapshot) {
            // The fingerprint is copied out before the snapshot is moved. Reading it inside the
            // call would depend on the order in which the arguments are evaluated.
            const std::string expected = snapshot.root_fingerprint;
            return target.Activate(std::move(snapshot), expected);
        };
    }
}

EventRecalibrationService::Impl::~Impl()
{
    // With a limit of zero, outstanding work is cancelled at once, but the join inside still waits
    // for the worker to return. If Stop has already finished, this returns immediately.
    Stop(std::chrono::milliseconds(0));
    // A stop that failed, or one asked of the worker itself, may leave the
    // thread running; the thread object must not be destroyed joinable.
    if (worker.joinable() && tWorkerOf != this) {
        try {
            {
                // The flag changes under the mutex, so a thread that tests it under the same mutex
                // before waiting cannot miss the notification.
                std::lock_guard<std::mutex> lock(reservation_state->mutex);
                reservation_state->worker_exit = true;
            }
            reservation_state->cv.notify_all();
            worker.join();
        } catch (...) {
        }
    }
    // Still joinable here means that the destructor runs on the worker itself, which cannot join
    // itself, or that the join threw.
    if (worker.joinable())
        worker.detach();
}

// ---- Status and logging.

EventRecalibrationStatus EventRecalibrationService::Impl::GetStatus(int32_t camera_id) const noexcept
{
    try {
        std::lock_guard<std::mutex> lock(reservation_state->mutex);
        const auto it = reservation_state->cameras.find(camera_id);
        if (it != reservation_state->cameras.end()) {
            // The copy is made under the lock, so the fields belong together. Its `queued` is then
            // replaced by the sum of outstanding slots, leaving the stored status untouched.
            EventRecalibrationStatus status = it->second.status;
            status.queued = Outstanding(it->second);
            return status;
        }
    } catch (...) {
    }
    // Reached for an unheld camera and also when locking or copying threw. Should building this
    // answer throw too, the last resort is a default status with an empty state and camera_id -1.
    try {
        EventRecalibrationStatus unknown;
        unknown.camera_id = camera_id;
        unknown.state = "Unknown";
        return unknown;
    } catch (...) {
        return {};
    }
}

void EventRecalibrationService::Impl::LogTransition(int32_t camera_id, const std::string& reason) noexcept
{
    try {
        // The status is copied under the lock and logged after the lock is released, so slow log
        // output does not hold up reservations or the worker.
        EventRecalibrationStatus status;
        {
            std::lock_guard<std::mutex> lock(reservation_state->mutex);
            const auto it = reservation_state->cameras.find(camera_id);
            if (it == reservation_state->cameras.end())
                return;
            status = it->second.status;
            status.queued = Outstanding(it->second);
        }
        service_detail::LogStatus(status, -1, -1, reason);
    } catch (...) {
    }
}

// ---- Reservations and drops.

void EventRecalibrationService::Impl::ReservationState::Release(int32_t camera_id, int32_t night_id, uint64_t epoch,
                                                                uint64_t token) noexcept
{
    try {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = cameras.find(camera_id);
        if (it == cameras.end())
            return;
        CameraState& camera = it->second;
        // All conditions must hold, so a ticket from another service run, night or token leaves
        // the count alone. The test for a positive count matters during a stop with a positive
        // limit: StopOwner sets `reserved` to 0 without changing the token, and a ticket given
        // back afterwards would otherwise take it to -1.
        if (service_epoch == epoch && camera.service_epoch == epoch && camera.night_id == night_id &&
            camera.runtime_token == token && camera.reserved > 0)
            --camera.reserved;
    } catch (...) {
    }
}

void EventRecalibrationService::Impl::FlushDrops(int32_t camera_id)
{
    ReservationState& state = *reservation_state;
    int32_t night_id = -1;
    int32_t drops = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it == state.cameras.end())
            return;
        night_id = it->second.night_id;
        // Taking the count and zeroing it in one step under the lock keeps two flushes from
        // writing the same drops. Drops that arrive during the repository call start a new count
        // from 0.
        drops = std::exchange(it->second.unflushed_drops, 0);
    }
    if (drops <= 0)
        return;
    // The repository is called without the state mutex, so a slow write does not block the queue.
    if (repository.AddQueueDropsDetailed(night_id, drops).status == RepositoryStatus::Ok)
        return;
    // Offered again at the next flush, while the night is the same.
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto it = state.cameras.find(camera_id);
    if (it != state.cameras.end() && it->second.night_id == night_id) {
        // Adds instead of assigning, because new drops may have been counted meanwhile: 3 that
        // failed to write plus 2 new ones give 5.
        const int64_t sum = int64_t{it->second.unflushed_drops} + drops;
        it->second.unflushed_drops = static_cast<int32_t>(std::clamp<int64_t>(sum, 0, INT32_MAX));
    }
}

// ---- Shutdown.

void EventRecalibrationService::Impl::Stop(std::chrono::milliseconds limit) noexcept
{
    // Joining from the worker would make the thread wait for itself. The check comes before
    // stop_started is set, so a later Stop from another thread can still do the work.
    if (tWorkerOf == this) {
        try {
            spdlog::error("Event recalibration stop requested from its own worker thread; ignored");
        } catch (...) {
        }
        return;
    }
    try {
        {
            std::unique_lock<std::mutex> lock(stop_mutex);
            if (stop_finished)
                return;
            // The first caller carries out the shutdown; one that arrives meanwhile blocks until
            // it is over, so that returning from Stop means the same to both.
            if (stop_started) {
                stop_cv.wait(lock, [this] { return stop_finished; });
                return;
            }
            stop_started = true;
        }
        try {
            StopOwner(limit);
        } catch (...) {
            // StopOwner threw partway, so the minimum is done again: tell the worker to exit, wake
            // it and join it if that has not happened yet.
            try {
                {
                    std::lock_guard<std::mutex> lock(reservation_state->mutex);
                    reservation_state->worker_exit = true;
                }
                reservation_state->cv.notify_all();
                if (worker.joinable())
                    worker.join();
            } catch (...) {
            }
        }
        {
            std::lock_guard<std::mutex> lock(stop_mutex);
            // Set after a failed shutdown as well, since callers waiting on stop_cv would
            // otherwise never wake.
            stop_finished = true;
        }
        stop_cv.notify_all();
    } catch (...) {
    }
}

void EventRecalibrationService::Impl::StopOwner(std::chrono::milliseconds limit)
{
    ReservationState& state = *reservation_state;
    std::vector<int32_t> stopped;
    {
        // control_mutex is taken before the state mutex; code that needs both must keep this order
        // to avoid a deadlock.
        std::lock_guard<std::mutex> control(control_mutex);
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.running && !worker.joinable())
            return;
        if (!state.stopping) {
            state.stopping = true;
            for (auto& [id, camera] : state.cameras) {
                stopped.push_back(id);
                camera.eligible = false;
                camera.status.state = "Stopping";
                // With a positive limit the tokens stay valid for now, so running work may still
                // finish; it is cut off below if the deadline passes.
                if (limit.count() <= 0)
                    CancelOutstandingWorkLocked(camera);
                // `in_flight` is deliberately not cleared with these two: the wait below relies on
                // it to know when running work is done.
                camera.reserved = 0;
                camera.queued = 0;
                camera.status.queued = 0;
            }
            state.work.clear();
            state.cv.notify_all();
        }
    }
    // FlushDrops locks the state mutex itself, so it has to run after the block above has released
    // it.
    for (const int32_t id : stopped)
        FlushDrops(id);
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        // The limit runs on the real clock: a test clock must not stall shutdown.
        const auto deadline = std::chrono::steady_clock::now() + std::max(limit, std::chrono::milliseconds(0));
        // With limit 0 the deadline is already reached, so this tests for idle work and goes on
        // without a real wait.
        const bool idle = state.cv.wait_until(lock, deadline, [&] { return !AnyInFlightLocked(state); });
        // A limit of zero or less has already cancelled the work above, so the tokens are not
        // raised a second time here.
        if (!idle && limit.count() > 0) {
            for (auto& entry : state.cameras)
                CancelOutstandingWorkLocked(entry.second);
        }
        state.worker_exit = true;
    }
    state.cv.notify_all();
    // The limit does not bound this join: work still running past the deadline has been marked
    // cancelled, and the thread is waited for until it returns.
    if (worker.joinable())
        worker.join();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.running = false;
        for (auto& entry : state.cameras)
            entry.second.status.state = "Stopped";
    }
    for (const int32_t id : stopped)
        LogTransition(id, "service_stopped");
    // Released after the join, because processing on the worker uses the backend by reference.
    solver.reset();
}

// ---- Worker.

namespace service_detail {

// Must be called on the worker thread itself, since the variable is separate for each thread. Stop
// and Impl's destructor compare it with `this`, so without the mark they would try to join their
// own thread.
void MarkWorkerThread(const EventRecalibrationService::Impl* impl) noexcept
{
    tWorkerOf = impl;
}

}  // namespace service_detail

}  // namespace ov
