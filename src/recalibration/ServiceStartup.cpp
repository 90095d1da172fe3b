// Starting the recalibration service from what the database and the
// calibration store hold, and bringing one camera back in line with the
// database after its stored calibration changed.
#include <cmath>
#include <exception>
#include <utility>

#include "recalibration/CalibrationSnapshotLoading.h"
#include "recalibration/EventRecalibrationServiceImpl.h"

namespace ov {
namespace {

using Impl = EventRecalibrationService::Impl;

// Callers may pass null when they do not want the text. Success paths pass an empty string, which
// clears an earlier message.
void SetError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

// A configured size of 0 or less takes the snapshot's.
void FillSizeFromSnapshot(CamCfg& config, const CalibrationSnapshot& snapshot)
{
    // Width and height are filled independently, so a configured 1920 by 0 keeps its width and
    // takes only the height from the snapshot. TryReserve later requires both to equal the
    // snapshot's size.
    if (config.width <= 0)
        config.width = snapshot.image_width;
    if (config.height <= 0)
        config.height = snapshot.image_height;
}

void CopyCalibrationIds(EventRecalibrationStatus& status, const CameraCalibrationState& row)
{
    status.active_calibration_id = row.active_calibration_id;
    status.previous_calibration_id = row.previous_calibration_id;
    status.pending_calibration_id = row.pending_calibration_id;
}

// Compares identity, size, root fingerprint and the complete solution, so an equal calibration id
// alone does not make two snapshots the same.
bool SameSnapshot(const CalibrationSnapshot& a, const CalibrationSnapshot& b)
{
    return a.calibration_id == b.calibration_id && a.camera_id == b.camera_id && a.image_width == b.image_width &&
           a.image_height == b.image_height && a.root_fingerprint == b.root_fingerprint &&
           service_detail::CompleteSolutionEqual(a.solution, b.solution);
}

bool PositiveFinite(double value)
{
    return std::isfinite(value) && value > 0.0;
}

// A new eligibility record for an installed runtime, its generation equal
// to the runtime's token.
std::shared_ptr<Impl::EligibilityState> FreshEligibility(uint64_t token)
{
    // Every installation gets its own record instead of resetting the old one. Work items hold a
    // shared pointer to the record they were queued under, and EnterRecoveryRequiredLocked
    // compares those pointers to tell current items from earlier ones.
    auto eligibility = std::make_shared<Impl::EligibilityState>();
    eligibility->generation.store(token);
    return eligibility;
}

}  // namespace

// ---- Start.

bool EventRecalibrationService::Impl::Start(std::string* error)
{
    {
        // The inner scope releases stop_mutex before control_mutex is taken, so the two are never
        // held together here. Once stop_started is set, the service cannot be started again.
        std::lock_guard<std::mutex> lock(stop_mutex);
        if (stop_started) {
            SetError(error, "service_stopped");
            return false;
        }
    }
    std::lock_guard<std::mutex> control(control_mutex);
    ReservationState& state = *reservation_state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.stopping) {
            SetError(error, "service_stopping");
            return false;
        }
        // A second Start on a running service succeeds without reloading cameras or creating
        // another worker.
        if (state.running) {
            SetError(error, "");
            return true;
        }
    }

    // The back-end is configured before any camera is prepared and before the worker exists.
    // Failure paths below reset it, so a failed Start leaves no solver behind.
    solver = std::make_unique<SkyFitSolverBackend>();
    if (!solver->SetBackend(solver_entry) || !solver->Configure(solver_options)) {
        // The message must be copied before reset() destroys the solver that holds it.
        SetError(error, solver->LastError());
        solver.reset();
        return false;
    }

    try {
        // Cameras are collected in a local map without holding the state mutex, because preparing
        // them reads the database. If one fails, the installed map has not been touched.
        std::unordered_map<int, CameraState> prepared;
        for (const CamCfg& configured : camera_configs) {
            std::string cameraError;
            if (!PrepareCamera(configured, prepared, cameraError)) {
                SetError(error, cameraError);
                solver.reset();
                return false;
            }
        }
        std::lock_guard<std::mutex> lock(state.mutex);
        // Tickets carry the epoch, so one issued under an earlier start no longer matches in
        // Submit.
        ++state.service_epoch;
        for (auto& entry : prepared) {
            CameraState& runtime = entry.second;
            runtime.service_epoch = state.service_epoch;
            // The counter is shared by all cameras, so tokens differ between them: from 7, two
            // cameras receive 8 and 9. It is not reset between starts.
            runtime.runtime_token = ++state.runtime_token_counter;
            runtime.eligibility = FreshEligibility(runtime.runtime_token);
        }
        state.cameras = std::move(prepared);
        state.running = true;
        state.stopping = false;
        state.worker_exit = false;
    } catch (const std::exception& e) {
        SetError(error, e.what());
        solver.reset();
        return false;
    } catch (...) {
        SetError(error, "service_start_failed");
        solver.reset();
        return false;
    }

    try {
        // The thread starts after the state mutex is released and with running already true, so
        // the worker finds a complete camera map.
        worker = std::thread([this] { WorkerLoop(); });
    } catch (const std::exception& e) {
        // Without a worker the service is not running: undo the installation
        // so that nothing reaches the released back-end and Start may retry.
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.cameras.clear();
            state.running = false;
        }
        solver.reset();
        SetError(error, e.what());
        return false;
    }
    SetError(error, "");
    return true;
}

// Returns false, which aborts the whole start, only when the camera row cannot be loaded. A
// missing or conflicting calibration instead adds the camera as "Disabled" and returns true, so
// the other cameras can still start.
bool EventRecalibrationService::Impl::PrepareCamera(const CamCfg& configured,
                                                    std::unordered_map<int, CameraState>& prepared, std::string& error)
{
    CamCfg config = configured;
    NormalizeServiceRecalibrationConfig(config.autoRecalibration);
    repository.EnsureCameraRow(config);
    std::string loadError;
    // The database row replaces the configured values from here on. An empty loadError means the
    // row was not found without an error being reported, hence the fallback word.
    std::optional<CamCfg> row = repository.LoadCamera(config.id, &loadError);
    if (!row) {
        error = loadError.empty() ? "camera_not_committed" : loadError;
        return false;
    }
    config = std::move(*row);
    // The row was loaded afresh, so the earlier normalization of the configured copy does not
    // cover it.
    NormalizeServiceRecalibrationConfig(config.autoRecalibration);

    CalibrationStore::SnapshotPtr published = calibration_store.Get(config.id);
    CalibrationSnapshot loaded;
    const bool hasBase = LoadCalibrationSnapshot(repository, config, station, &loaded, &loadError);

    CameraState runtime;
    runtime.status.camera_id = config.id;
    runtime.status.solver_type = solver_entry.type;

    if (!hasBase) {
        const CameraCalibrationState calibrationState = repository.EnsureCalibrationState(config.id, -1, "");
        runtime.status.state = "Disabled";
        CopyCalibrationIds(runtime.status, calibrationState);
        runtime.status.base_calibration_id = -1;
        // The load error is reported only if the row names an active calibration. With none named,
        // having no base is an ordinary state and gets the plain reason.
        runtime.status.last_reason =
            config.activeCalibrationId >= 0 && !loadError.empty() ? loadError : "no_base_calibration";
        runtime.config = std::move(config);
        // try_emplace keeps the first entry if the same camera id is configured twice.
        prepared.try_emplace(runtime.config.id, std::move(runtime));
        return true;
    }

    if (published) {
        // The store and the database disagree about the calibration. The camera is disabled and
        // the store left unchanged, so neither side silently overrides the other.
        if (!SameSnapshot(*published, loaded)) {
            runtime.status.state = "Disabled";
            runtime.status.last_reason = "calibration_store_mismatch";
            runtime.config = std::move(config);
            prepared.try_emplace(runtime.config.id, std::move(runtime));
            return true;
        }
    } else {
        // The store had nothing for this camera, so it receives the database's snapshot and is
        // read back, making the runtime use what is actually published.
        calibration_store.Seed(loaded);
        published = calibration_store.Get(config.id);
    }
    // Published by the store now (a concurrent removal leaves the loaded one).
    runtime.snapshot = published ? *published : loaded;
    // Must happen before config is moved into the runtime on the next line.
    FillSizeFromSnapshot(config, runtime.snapshot);
    runtime.config = std::move(config);
    runtime.status.state = "Idle";
    runtime.status.base_calibration_id = runtime.snapshot.calibration_id;
    const CameraCalibrationState calibrationState = repository.EnsureCalibrationState(
        runtime.config.id, runtime.snapshot.calibration_id, runtime.snapshot.root_fingerprint);
    CopyCalibrationIds(runtime.status, calibrationState);
    // Needs the snapshot and config in place, since it compares the open night with both the
    // calibration id and the fingerprint. It may replace the "Idle" set above.
    DecideFromOpenNights(runtime);
    prepared.try_emplace(runtime.config.id, std::move(runtime));
    return true;
}

// Resumes the camera's single open night, or disables the camera when the stored nights do not
// allow that. On the disabling paths night_id is left alone, so no night is attached.
void EventRecalibrationService::Impl::DecideFromOpenNights(CameraState& runtime)
{
    std::string nightError;
    // A limit of 2 is enough to tell one open night from several without loading them all.
    const std::vector<CameraAutoCalibrationNight> nights =
        repository.LoadOpenNightsForCamera(runtime.config.id, 2, &nightError);
    EventRecalibrationStatus& status = runtime.status;
    if (!nightError.empty()) {
        status.state = "Disabled";
        status.last_reason = "recovery_failed";
        return;
    }
    if (nights.size() >= 2) {
        status.state = "Disabled";
        status.last_reason = "multiple_open_nights";
        return;
    }
    if (nights.empty())
        return;  // "Idle"
    const CameraAutoCalibrationNight& night = nights.front();
    // An open night's candidates belong to the calibration it began with, so a different id or
    // fingerprint rules out continuing it.
    if (night.base_calibration_id != runtime.snapshot.calibration_id ||
        night.root_fingerprint != runtime.snapshot.root_fingerprint) {
        status.state = "Disabled";
        status.last_reason = "open_night_lineage_mismatch";
        return;
    }
    const bool finalizing = night.state == kNightFinalizing;
    // The grace period below is computed from ended_at, so a finalizing night with a zero,
    // negative, NaN or infinite end time cannot be resumed.
    if (finalizing && !PositiveFinite(night.ended_at)) {
        status.state = "Disabled";
        status.last_reason = "recovery_failed";
        return;
    }

    runtime.night_id = night.id;
    status.night_key = night.night_key;
    status.state = night.state;
    status.base_calibration_id = night.base_calibration_id;
    // The stored counters are carried over, so the nightly candidate cap in TryReserve also counts
    // work done before the restart.
    status.processed = night.processed_count;
    status.qualified = night.qualified_count;
    status.rejected = night.rejected_count;
    status.dropped = night.queue_drop_count;
    status.selected_candidate_id = night.selected_candidate_id;
    status.last_reason = night.final_reason;
    status.report_status = night.report_status;
    runtime.finalize_requested = finalizing;
    if (!finalizing)
        return;
    // The grace period after the night's end goes on across a restart.
    runtime.finalization_started_at = night.ended_at;
    const double now = dependencies.wall_now();
    const auto steady = dependencies.steady_now();
    const double elapsed = now - night.ended_at;
    // With an end at 1000 and now at 1003.5, 1.5 seconds remain; at 1010 none do. If the wall
    // clock reads 998, elapsed is -2 and counts as 0, so the wait never exceeds the full 5
    // seconds.
    const double remaining = std::max(0.0, 5.0 - std::max(elapsed, 0.0));
    // The remainder is moved onto the steady clock, so later wall clock changes cannot stretch or
    // shorten the wait.
    runtime.grace_deadline =
        steady + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(remaining));
    // With no grace time left, outstanding work is marked cancelled at once.
    runtime.work_cancelled = remaining <= 0.0;
}

// ---- Runtime reconciliation.

bool EventRecalibrationService::Impl::ReconcilePublished(int32_t camera_id, std::string* error,
                                                         std::optional<std::string> night_key)
{
    // All three database reads come before any change, so a failed one returns with the store and
    // the live camera untouched.
    std::string localError;
    std::optional<CamCfg> row = repository.LoadCamera(camera_id, &localError);
    if (!row) {
        SetError(error, localError);
        return false;
    }
    CalibrationSnapshot snapshot;
    if (!LoadCalibrationSnapshot(repository, *row, station, &snapshot, &localError)) {
        SetError(error, localError);
        return false;
    }
    std::optional<CameraCalibrationState> calibrationState = repository.LoadCalibrationState(camera_id, &localError);
    if (!calibrationState) {
        SetError(error, localError);
        return false;
    }

    bool activated = false;
    try {
        // A false return and an exception are treated alike: the snapshot is then seeded into the
        // store directly.
        activated = dependencies.activate(calibration_store, snapshot);
    } catch (...) {
        activated = false;
    }
    if (!activated)
        calibration_store.Seed(snapshot);

    ReservationState& state = *reservation_state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        // A camera that is unknown, or was disabled without a base calibration, has no runtime
        // worth keeping and gets a new one. Others are updated in place, which preserves their
        // token, counters and queue.
        const bool fresh = it == state.cameras.end() ||
                           (it->second.status.state == "Disabled" && it->second.snapshot.calibration_id < 0);
        if (fresh) {
            CameraState runtime;
            InitializeFreshRuntime(runtime, *row, snapshot, *calibrationState, solver_entry.type);
            if (night_key)
                runtime.finished_night_key = *night_key;
            InstallFreshRuntimeLocked(std::move(runtime));
        } else {
            CameraState& camera = it->second;
            camera.config = *row;
            // The row may hold sizes of 0 or less, so replacing the config means filling them
            // again.
            FillSizeFromSnapshot(camera.config, snapshot);
            camera.snapshot = snapshot;
            CopyCalibrationIds(camera.status, *calibrationState);
            camera.status.base_calibration_id = snapshot.calibration_id;
            // Eligibility is withdrawn even when no night key is given, so TryReserve and Submit
            // refuse this camera until it is set again.
            camera.eligible = false;
            // A given key means that night is over: the camera is detached from it and returns to
            // "Idle". Without a key, the night and state stay as they were and only the
            // calibration changes.
            if (night_key) {
                camera.status.state = "Idle";
                camera.status.last_reason.clear();
                camera.night_id = -1;
                camera.finished_night_key = *night_key;
                camera.finalize_requested = false;
                camera.work_cancelled = false;
            }
        }
    }
    SetError(error, "");
    return true;
}

void EventRecalibrationService::Impl::InitializeFreshRuntime(CameraState& runtime, CamCfg config,
                                                             CalibrationSnapshot snapshot,
                                                             const CameraCalibrationState& calibration_state,
                                                             const std::string& solver_type)
{
    // Assigning a default state first clears anything the caller's object held, such as night,
    // counters and flags.
    runtime = CameraState{};
    runtime.config = std::move(config);
    runtime.snapshot = std::move(snapshot);
    // Both moves must come first, because the sizes are filled in the runtime's own config from
    // its own snapshot.
    FillSizeFromSnapshot(runtime.config, runtime.snapshot);
    runtime.status.camera_id = runtime.config.id;
    runtime.status.state = "Idle";
    runtime.status.solver_type = solver_type;
    CopyCalibrationIds(runtime.status, calibration_state);
    runtime.status.base_calibration_id = runtime.snapshot.calibration_id;
}

// The caller must hold the state mutex, as ReconcilePublished does; the token counter, camera map
// and condition variable are used here without locking.
void EventRecalibrationService::Impl::InstallFreshRuntimeLocked(CameraState runtime)
{
    ReservationState& state = *reservation_state;
    runtime.service_epoch = state.service_epoch;
    // A new token makes tickets issued for a replaced runtime of the same camera stop matching.
    runtime.runtime_token = ++state.runtime_token_counter;
    runtime.eligibility = FreshEligibility(runtime.runtime_token);
    // The id is copied out first because the runtime is moved from in the next statement.
    const int id = runtime.config.id;
    // An existing entry is replaced here, unlike in PrepareCamera, where the first one stays.
    state.cameras.insert_or_assign(id, std::move(runtime));
    state.cv.notify_all();
}

}  // namespace ov
