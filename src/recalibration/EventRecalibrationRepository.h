#pragma once

// All database work of automatic recalibration and of calibration lineage:
// camera rows as recalibration sees them, each camera's calibration state and
// incarnation, observing nights, candidates, promotion, activation, rollback,
// manual roots and lineage invalidation. Every operation takes the database
// mutex itself (after its argument checks) and makes its changes in one
// transaction that commits only on success.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/DataBase.h"
#include "skyfit/CalibrationStore.h"

namespace ov {

// Outcome of a repository operation; the values are part of the interface.
enum class RepositoryStatus : int32_t {
    Ok = 0,
    InvalidRequest = 1,
    NotFound = 2,
    WrongState = 3,
    Conflict = 4,
    PersistenceFailed = 5,
    GuardRejected = 6,
};

struct RepositoryOperationResult {
    RepositoryStatus status = RepositoryStatus::PersistenceFailed;
    std::string reason;  // empty on success, else one snake_case word
};

struct CandidateSaveResult {
    RepositoryStatus status = RepositoryStatus::PersistenceFailed;
    int32_t candidate_id = -1;
};

struct PromotionResult {
    RepositoryStatus status = RepositoryStatus::PersistenceFailed;
    int32_t calibration_id = -1;
    std::string reason;
};

// The stored night states.
inline constexpr const char* kNightCollecting = "Collecting";
inline constexpr const char* kNightFinalizing = "Finalizing";
inline constexpr const char* kNightPending = "Pending";
inline constexpr const char* kNightFinalizedNoUpdate = "FinalizedNoUpdate";
inline constexpr const char* kNightActivated = "Activated";

// The canonical form in which image and report paths are stored: the weakly
// canonical path (links resolved in the part that exists), lexically
// normalised; on a file-system error the absolute, lexically normal path.
// Never throws for file-system errors.
std::filesystem::path CanonicalReportPath(const std::filesystem::path& path);
std::string CanonicalReportPathString(const std::string& path);

class EventRecalibrationRepository {
public:
    // A null mutex: the caller owns the database alone; nothing is locked.
    EventRecalibrationRepository(DataBase& database, std::mutex* databaseMutex)
        : database_(database), mutex_(databaseMutex)
    {
    }

    // ---- Loaders: one row by key; a missing row gives "camera_not_found",
    // "calibration_not_found" or "candidate_not_found" (the state row none),
    // a standard exception its message.
    std::optional<CamCfg> LoadCamera(int cameraId, std::string* error = nullptr);
    std::optional<CameraCalibration> LoadCalibration(int calibrationId, std::string* error = nullptr);
    std::optional<CameraAutoCalibrationCandidate> LoadCandidate(int candidateId, std::string* error = nullptr);
    std::optional<CameraCalibrationState> LoadCalibrationState(int cameraId, std::string* error = nullptr);

    // Makes sure table "camera" has a row under the camera's own id (an
    // existing row stays as it is). Throws on failure.
    void EnsureCameraRow(const CamCfg& camera);

    // The camera's state row, created (with a new incarnation) when missing
    // and given an incarnation when it has none. Throws on failure.
    CameraCalibrationState EnsureCalibrationState(int cameraId, int activeCalibrationId,
                                                  const std::string& rootFingerprint);

    // ---- Nights.
    // The camera's night row for the key under its current incarnation,
    // inserted as "Collecting" when there is none. Throws on failure.
    CameraAutoCalibrationNight GetOrCreateNight(int cameraId, const std::string& nightKey, int baseCalibrationId,
                                                const std::string& rootFingerprint, const std::string& solverType,
                                                int solverApiMinor, double startedAt);
    // Open nights of the camera's current incarnation, newest first, at most
    // min(limit, 100).
    std::vector<CameraAutoCalibrationNight> LoadOpenNightsForCamera(int cameraId, int limit,
                                                                    std::string* error = nullptr);
    bool MarkNightFinalizing(int nightId, double endedAt, int queueDrops);
    RepositoryOperationResult MarkNightFinalizingDetailed(int nightId, double endedAt, int queueDrops);
    bool AddQueueDrops(int nightId, int drops);
    RepositoryOperationResult AddQueueDropsDetailed(int nightId, int drops);
    bool FinalizeWithoutUpdate(int nightId, const std::string& reason, double endedAt);
    RepositoryOperationResult FinalizeWithoutUpdateDetailed(int nightId, const std::string& reason, double endedAt);
    bool RecordReportResult(int nightId, const std::string& reportPath, const std::string& reportStatus);
    RepositoryOperationResult RecordReportResultDetailed(int nightId, const std::string& reportPath,
                                                         const std::string& reportStatus);

    // ---- Candidates.
    // Stores one candidate of a "Collecting" or "Finalizing" night and counts
    // it, committing only when `commitGuard` agrees; `preCommit` (may be empty)
    // runs after the insert. Never throws for storage failures.
    CandidateSaveResult SaveCandidateGuarded(const CameraAutoCalibrationCandidate& candidate,
                                             int expectedBaseCalibrationId, const std::string& expectedRootFingerprint,
                                             const std::function<bool()>& commitGuard,
                                             const std::function<void()>& preCommit = {});
    // The same without a guard; answers the new id or throws.
    int SaveCandidate(const CameraAutoCalibrationCandidate& candidate, int expectedBaseCalibrationId,
                      const std::string& expectedRootFingerprint);
    // The night's qualified candidates by event time, at most min(limit, 4097).
    std::vector<CameraAutoCalibrationCandidate> LoadQualifiedCandidates(int nightId, int limit);
    // The newest candidates of the camera's current incarnation.
    std::vector<CameraAutoCalibrationCandidate> LoadCandidatesForCamera(int cameraId, int limit);

    // ---- Promotion, activation, cancellation and rollback.
    // Turns the night's selected qualified candidate into a new calibration of
    // the base's lineage and makes it the camera's pending calibration. -1 and
    // a reason word on failure.
    int PromoteCandidateToPending(int nightId, int candidateId, std::string* error, int expectedBaseCalibrationId,
                                  const std::string& expectedRootFingerprint,
                                  const std::unordered_map<int32_t, int32_t>& clusterIds);
    PromotionResult PromoteCandidateToPendingDetailed(int nightId, int candidateId, int expectedBaseCalibrationId,
                                                      const std::string& expectedRootFingerprint,
                                                      const std::unordered_map<int32_t, int32_t>& clusterIds);
    // Pending becomes active (active becomes previous); answers the new active id.
    std::optional<int> ActivatePending(int cameraId, const std::string& expectedRootFingerprint,
                                       std::string* error = nullptr);
    // Drops the pending calibration and closes its night ("pending_cancelled").
    bool CancelPending(int cameraId, std::string* error = nullptr);
    // Exchanges active and previous; answers the new active id.
    std::optional<int> RollbackPrevious(int cameraId, std::string* error = nullptr);

    // ---- Manual roots and lineage.
    // Stores `calibration` as the root of a new lineage (or reuses the active
    // stored configuration import) and points state and camera row at it.
    bool SaveManualRoot(CamCfg& camera, CameraCalibration calibration, CalibrationSnapshot snapshot,
                        const std::vector<CameraCalibrationStar>& stars,
                        const std::vector<CameraCalibrationMatch>& matches, CalibrationSnapshot* saved,
                        std::string* error = nullptr);
    // Accepts a stored calibration as the root of the camera's current lineage.
    bool EnsureExistingRoot(CameraCalibration calibration, const std::string& rootFingerprint,
                            std::string* error = nullptr);
    // Ends the camera's lineage: closes its open nights, removes its state
    // row, clears the camera row's calibration (or writes `replacement`).
    RepositoryOperationResult InvalidateCameraLineage(int cameraId, const std::string& reason, double time,
                                                      const CamCfg* replacement = nullptr);

private:
    EventStorage& Storage() { return database_.Storage(); }
    std::unique_lock<std::mutex> Lock();
    std::string CurrentTimestamp();
    CameraCalibrationState EnsureCameraIncarnationState(int cameraId, int activeCalibrationId,
                                                        const std::string& rootFingerprint);
    void FinalizeOpenNightsForIncarnation(int cameraId, const std::string& incarnationId, const std::string& reason,
                                          double endedAt);
    void SynchronizeCamera(int cameraId, const CameraCalibration& calibration);
    std::optional<CameraAutoCalibrationNight> FindNight(int cameraId, const std::string& incarnationId,
                                                        const std::string& nightKey);
    // Runs one Detailed night operation's frame around `body`.
    // Runs the body of a boolean lineage operation: lock, one transaction,
    // the reason word or `fallbackWord`, a standard exception's message.
    bool RunLineageOperation(std::string* error, const char* fallbackWord,
                             const std::function<bool(std::string& reason)>& body);
    template <class Body>
    RepositoryOperationResult RunNightOperation(int nightId, const char* rolledBackWord, const char* persistenceWord,
                                                Body&& body);

    DataBase& database_;
    std::mutex* mutex_;
};

// A new camera incarnation id: 32 lower-case hex digits from SQLite's
// random source.
std::string NewCameraIncarnationId();

}  // namespace ov
