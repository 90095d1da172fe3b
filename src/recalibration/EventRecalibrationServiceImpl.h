#pragma once

// The inside of the recalibration service: its shared state, each camera's
// runtime, the work queue, and the operations the service's parts share.
// Only the service's own sources and its tests include this header.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/EventRecalibrationConfig.h"
#include "database/Records.h"
#include "recalibration/EventRecalibrationRepository.h"
#include "recalibration/EventRecalibrationService.h"
#include "recalibration/ObservingNight.h"
#include "skyfit/AstrometryReport.h"
#include "skyfit/CalibrationStore.h"
#include "skyfit/SkyFitSolverBackend.h"

namespace ov {

// The camera's recalibration settings as the service uses them: the
// configuration's normalisation, with the queue capacity at most 64.
void NormalizeServiceRecalibrationConfig(EventRecalibrationConfig& settings);

namespace service_detail {

// True when every member of the two solutions is equal, compared exactly
// (a NaN member is never equal).
bool CompleteSolutionEqual(const PlateCalibSolution& a, const PlateCalibSolution& b);
// True when plate scale, distortion model and photometric terms are equal,
// whatever the pointing, reference time and fit statistics.
bool FixedFieldsEqual(const PlateCalibSolution& a, const PlateCalibSolution& b);

// Counter steps: an increment treats a negative value as -1 and stops at
// the int32 maximum; a decrement never goes below zero.
inline void SaturatingIncrement(int32_t& value)
{
    const int64_t next = static_cast<int64_t>(value < 0 ? -1 : value) + 1;
    value = static_cast<int32_t>(next > INT32_MAX ? INT32_MAX : next);
}
inline void FloorDecrement(int32_t& value)
{
    value = (value < 1 ? 1 : value) - 1;
}

// Writes one status record to the log at info level; never throws.
void LogStatus(const EventRecalibrationStatus& status, int32_t event_id, int32_t candidate_id,
               const std::string& reason) noexcept;

}  // namespace service_detail

class EventRecalibrationService::Impl {
public:
    // All mutable per-camera state and the work queue, guarded by `mutex`.
    // Reservations hold it weakly; the worker holds it while it processes
    // one item.
    struct ReservationState final : EventRecalibrationService::ReservationState {
        // Shared by a camera runtime and all work submitted for it: tells
        // that work it has been overtaken. Written under the service mutex,
        // read without it by the worker's store guard.
        struct EligibilityState {
            std::atomic<uint64_t> generation{1};
            std::atomic<bool> stop_requested{false};
            std::atomic<bool> cancelled{false};
            std::atomic<bool> invalidated{false};
            std::atomic<int64_t> deadline{-1};  // steady-clock nanoseconds; -1: none
        };

        // One queued event stack.
        struct WorkItem {
            WorkItem() = default;
            WorkItem(WorkItem&&) = default;
            WorkItem& operator=(WorkItem&&) = default;
            WorkItem(const WorkItem&) = delete;
            WorkItem& operator=(const WorkItem&) = delete;

            EventRecalibrationTask task;
            CalibrationSnapshot snapshot;
            EventRecalibrationConfig recalibration_config;
            int32_t night_id = -1;
            std::string night_key;
            uint64_t service_epoch = 0;
            uint64_t runtime_token = 0;
            std::shared_ptr<EligibilityState> eligibility;
            uint64_t eligibility_generation = 0;
            CandidateRejectReason preset_reject_reason = CandidateRejectReason::none;
        };

        // One camera's runtime.
        struct CameraState {
            CamCfg config;
            CalibrationSnapshot snapshot;
            EventRecalibrationStatus status;
            int32_t night_id = -1;
            std::string finished_night_key;  // a night closed early; not opened again
            uint64_t service_epoch = 0;
            uint64_t runtime_token = 1;
            std::shared_ptr<EligibilityState> eligibility = std::make_shared<EligibilityState>();
            int32_t reserved = 0;
            int32_t queued = 0;
            int32_t in_flight = 0;
            int32_t unflushed_drops = 0;
            bool eligible = false;
            bool finalize_requested = false;
            bool work_cancelled = false;
            double finalization_started_at = 0.0;
            std::chrono::steady_clock::time_point grace_deadline{};
            // Stacks of the night with stars enough whose stars did not match
            // the catalogue near the calibration (too few matches, or matches
            // not spread over the frame): the sign of a moved camera.
            int32_t starry_match_failures = 0;
        };

        void Release(int32_t camera_id, int32_t night_id, uint64_t service_epoch,
                     uint64_t runtime_token) noexcept override;

        std::mutex mutex;
        std::condition_variable cv;
        std::unordered_map<int, CameraState> cameras;
        std::deque<WorkItem> work;
        bool running = false;
        bool stopping = false;  // set for good by the first stop
        bool worker_exit = false;
        uint64_t service_epoch = 0;
        uint64_t runtime_token_counter = 0;
    };
    using CameraState = ReservationState::CameraState;
    using EligibilityState = ReservationState::EligibilityState;
    using WorkItem = ReservationState::WorkItem;

    Impl(EventRecalibrationRepository& repository, CalibrationStore& store, StationCfg station,
         std::vector<CamCfg> cameras, SkyFitSolverRegistry::Entry solver, std::string solver_options,
         EventRecalibrationServiceDependencies dependencies);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool Start(std::string* error);
    void Stop(std::chrono::milliseconds limit) noexcept;
    EventRecalibrationStatus GetStatus(int32_t camera_id) const noexcept;
    // Logs the camera's current status with a reason word; nothing for a
    // camera the service does not hold. Never throws.
    void LogTransition(int32_t camera_id, const std::string& reason) noexcept;

    // Brings the camera's published snapshot and runtime back in line with
    // the database after its stored calibration changed. With a night key
    // the camera returns to "Idle" and does not open that night again.
    // Call without the service mutex.
    bool ReconcilePublished(int32_t camera_id, std::string* error, std::optional<std::string> night_key);
    void InitializeFreshRuntime(CameraState& runtime, CamCfg config, CalibrationSnapshot snapshot,
                                const CameraCalibrationState& calibration_state, const std::string& solver_type);
    // Installs `runtime` under its camera id with the next token. Needs the
    // service mutex held.
    void InstallFreshRuntimeLocked(CameraState runtime);

    // ---- Night cycle and end-of-night finalization.
    // One pass over every camera: opens, closes and activates nights by the
    // time of day. Skipped while another control operation runs. Never throws.
    void Tick(double now) noexcept;
    void TickNight(int32_t camera_id, const ObservingNight& night, double now);
    void TickDay(int32_t camera_id, double now);
    // True when the camera's pending calibration descends from its base and
    // may be activated; `error` is "camera_not_found", "pending_lineage_invalid"
    // or empty. Call without the service mutex.
    bool ValidatePendingLineage(int32_t camera_id, const std::string& expected_root, std::string* error);
    // Reduces the camera's closed night to one promoted candidate, or closes
    // it without an update. Runs on the worker without any lock held.
    void Finalize(int32_t camera_id);
    // True while the camera is still in the finalization `expected` was
    // captured from. Needs the service mutex held.
    bool FinalizeTokenMatchesLocked(int32_t camera_id, const CameraState& expected) const;
    // Night cycle steps.
    bool ActivatePendingForNight(int32_t camera_id, const std::string& night_key, const std::string& expected_root,
                                 int32_t pending_id);
    void OpenNight(int32_t camera_id, const std::string& night_key, double now);
    bool CloseSupersededNight(int32_t camera_id, int32_t night_id, double now);
    void BeginFinalization(int32_t camera_id, double now);
    // Finalization steps.
    void FinalizeCaptured(int32_t camera_id, const CameraState& captured);
    void FinalizeAfterFailure(int32_t camera_id, const CameraState& captured) noexcept;
    // After a night closed without update: one warning naming the camera
    // when its stacks had stars but failed on matching.
    void WarnOfMovedCamera(const CameraState& captured) const;
    void PublishCloseLocked(int32_t camera_id, const CameraState& captured, const std::string& reason, bool closed);

    // Adds the camera's counted drops to its open night row; on failure they
    // are kept for the next flush. Call without the service mutex.
    void FlushDrops(int32_t camera_id);

    // ---- Queue reservations, submission and the worker.
    std::optional<QueueReservation> TryReserve(int32_t camera_id);
    bool Submit(QueueReservation&& reservation, EventRecalibrationTask&& task);
    // Cuts the camera's outstanding reservations and work off: it stops
    // accepting slots, and every ticket and item made before is stale.
    // Throws std::system_error when the service mutex cannot be taken.
    void InvalidateCameraEligibility(int32_t camera_id);
    // Takes the camera out of service after a persistence failure and
    // discards its queued work. Needs the service mutex held; never throws.
    void EnterRecoveryRequiredLocked(int32_t camera_id, CameraState& camera) noexcept;

    // Settles the one item the worker processes when processing ends
    // without doing so: its in-flight slot is given back and, while the item
    // is current, the camera's last reason becomes "worker_exception".
    struct RunningGuard {
        RunningGuard(std::shared_ptr<ReservationState> state, WorkItem* work_item)
            : reservation_state(std::move(state)), item(work_item)
        {
        }
        ~RunningGuard();
        RunningGuard(const RunningGuard&) = delete;
        RunningGuard& operator=(const RunningGuard&) = delete;

        std::shared_ptr<ReservationState> reservation_state;
        WorkItem* item = nullptr;
        bool active = true;
        bool in_flight_released = false;
    };
    // The worker thread's body: serves `work` first in, first out, and a
    // camera's end-of-night finalization once it has no outstanding work.
    void WorkerLoop();
    // Turns one taken item into at most one stored candidate and settles it.
    void Process(WorkItem& item, RunningGuard& guard);

    EventRecalibrationRepository& repository;
    CalibrationStore& calibration_store;
    StationCfg station;
    std::vector<CamCfg> camera_configs;
    SkyFitSolverRegistry::Entry solver_entry;
    std::string solver_options;
    EventRecalibrationServiceDependencies dependencies;
    std::shared_ptr<ReservationState> reservation_state;
    std::mutex control_mutex;
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stop_started = false;
    bool stop_finished = false;
    std::unique_ptr<SkyFitSolverBackend> solver;
    std::thread worker;

    // ---- Selected-candidate report and operator commands.

    // Fills `input` from a promoted candidate's stored row: canonical event
    // and report paths beside the event image, the parsed solution and the
    // stored observations, catalogue stars and matches. False with
    // "report_input_mismatch" (input untouched) or "report_input_invalid".
    bool BuildReportInput(const CameraAutoCalibrationCandidate& candidate, int32_t night_id,
                          const std::string& root_fingerprint, AstrometryReportInput* input,
                          std::string* error = nullptr) const;
    // Writes the report of a promoted candidate and records the outcome on
    // the night row and the camera's status. Best effort: never throws and
    // never undoes the promotion. Call without any lock of the service.
    void GenerateSelectedReportBestEffort(int32_t camera_id, int32_t night_id,
                                          const CameraAutoCalibrationCandidate& candidate,
                                          const std::string& root_fingerprint) noexcept;

    std::vector<CameraAutoCalibrationCandidate> GetCandidates(int32_t camera_id, int32_t limit) const;
    bool CancelPending(int32_t camera_id, std::string* error);
    bool RollbackPrevious(int32_t camera_id, std::string* error);
    void OnManualCalibrationChanged(int32_t camera_id);
    bool InvalidateCamera(int32_t camera_id, const std::string& reason, std::string* error, const CamCfg* replacement);
    void UpdateCameraConfig(const CamCfg& config);
    // Closes the camera's open night without an update; true when there was
    // none or its row was closed. Call without the service mutex.
    bool SuspendOpenNight(int32_t camera_id, const std::string& reason) noexcept;
    // Removes the camera's runtime and every queued item of it.
    void DiscardRuntimeCamera(int32_t camera_id) noexcept;
    // Takes the camera's queued items out of `work`, the others keeping
    // their order; answers how many of them belonged to the runtime whose
    // eligibility record is `current` (those counted in its `queued`).
    // Needs the service mutex held.
    int32_t RemoveQueuedWorkLocked(int32_t camera_id, const std::shared_ptr<EligibilityState>& current);
    void CloseNightsOfManualChange(int32_t camera_id) noexcept;

private:
    void StopOwner(std::chrono::milliseconds limit);
    // Prepares one configured camera's runtime into `prepared`; false (with
    // `error`) when its row cannot be read back.
    bool PrepareCamera(const CamCfg& configured, std::unordered_map<int, CameraState>& prepared, std::string& error);
    void DecideFromOpenNights(CameraState& runtime);
};

namespace service_detail {

// Tells a stop running on this thread that it is the worker of `impl`.
void MarkWorkerThread(const EventRecalibrationService::Impl* impl) noexcept;

}  // namespace service_detail

}  // namespace ov
