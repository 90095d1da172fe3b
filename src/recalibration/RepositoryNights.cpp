// Night records: creating, listing and advancing a camera's observing
// nights, and the canonical form of stored paths.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "recalibration/EventRecalibrationRepository.h"

namespace ov {

namespace fs = std::filesystem;
using namespace ov::db;
using Night = CameraAutoCalibrationNight;
using State = CameraCalibrationState;

namespace {

constexpr int kMaxOpenNights = 100;

bool PositiveTime(double t)
{
    // Infinity would pass a plain comparison with zero, so finiteness is tested as well.
    return std::isfinite(t) && t > 0.0;
}

// Stored drops plus `add`, without overflow, kept within 0..2147483647.
int32_t AddDropsSaturating(int32_t stored, int32_t add)
{
    // The addition is made in 64 bits: 2147483600 plus 100 gives 2147483700, which is stored as
    // 2147483647. A negative stored count cannot survive as one either, since -3 plus 2 gives -1
    // and is stored as 0.
    const int64_t sum = static_cast<int64_t>(stored) + add;
    return static_cast<int32_t>(std::clamp<int64_t>(sum, 0, std::numeric_limits<int32_t>::max()));
}

RepositoryOperationResult Failure(RepositoryStatus status, const char* reason)
{
    return {status, reason};
}

}  // namespace

// Gives different spellings of one path the same stored form, without throwing. Weak
// canonicalization resolves links in the part that exists and accepts a tail that does not, so a
// file still to be written can be named. If that fails, the absolute path is used, and if that
// fails too, the path is only tidied as text: "a/../b/x.jpg" becomes "b/x.jpg".
fs::path CanonicalReportPath(const fs::path& path)
{
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    if (!ec) {
        return canonical.lexically_normal();
    }
    ec.clear();
    const fs::path absolute = fs::absolute(path, ec);
    return ec ? path.lexically_normal() : absolute.lexically_normal();
}

std::string CanonicalReportPathString(const std::string& path)
{
    return CanonicalReportPath(fs::path(path)).string();
}

// Looks a night up by camera, incarnation and night key together; the same key under an earlier
// incarnation is a different night. It takes no lock itself, and GetOrCreateNight calls it with
// the lock already held.
std::optional<Night> EventRecalibrationRepository::FindNight(int cameraId, const std::string& incarnationId,
                                                             const std::string& nightKey)
{
    std::vector<Night> rows = Storage().GetAll<Night>(
        Where(Col(&Night::camera_id) == cameraId && Col(&Night::camera_incarnation_id) == incarnationId &&
              Col(&Night::night_key) == nightKey),
        Limit(1));
    if (rows.empty()) {
        return std::nullopt;
    }
    return std::move(rows.front());
}

// Returns the camera's night for this key, creating it in the collecting state when there is none.
// An existing night comes back as stored, whatever its state: the base, root, solver and start
// time passed in are used only for a new row. Unlike the methods that return a result object, this
// one reports problems by throwing.
Night EventRecalibrationRepository::GetOrCreateNight(int cameraId, const std::string& nightKey, int baseCalibrationId,
                                                     const std::string& rootFingerprint, const std::string& solverType,
                                                     int solverApiMinor, double startedAt)
{
    if (cameraId < 0 || nightKey.empty()) {
        throw std::invalid_argument("camera and night key are required");
    }
    auto lock = Lock();
    // The incarnation has to be settled first, because it is part of the key by which the night is
    // looked up and inserted.
    const State state = EnsureCameraIncarnationState(cameraId, baseCalibrationId, rootFingerprint);
    if (std::optional<Night> found = FindNight(cameraId, state.incarnation_id, nightKey)) {
        return *found;
    }
    Night row;
    row.camera_id = cameraId;
    row.camera_incarnation_id = state.incarnation_id;
    row.night_key = nightKey;
    row.base_calibration_id = baseCalibrationId;
    row.root_fingerprint = rootFingerprint;
    row.state = kNightCollecting;
    row.started_at = startedAt;
    row.solver_type = solverType;
    row.solver_api_minor = solverApiMinor;
    Storage().InsertOrIgnore(
        row, Columns(Col(&Night::camera_id), Col(&Night::camera_incarnation_id), Col(&Night::night_key),
                     Col(&Night::base_calibration_id), Col(&Night::root_fingerprint), Col(&Night::state),
                     Col(&Night::started_at), Col(&Night::solver_type), Col(&Night::solver_api_minor)));
    // Reading the row back gives its database id and also covers an insert that was ignored
    // because the night already existed.
    std::optional<Night> created = FindNight(cameraId, state.incarnation_id, nightKey);
    if (!created) {
        throw std::runtime_error("night insert failed");
    }
    return *created;
}

// Lists the collecting, finalizing and pending nights of the camera's current incarnation, newest
// start first and then highest id. An empty list can mean no nights, an invalid argument, no
// camera state or a failed read; only the failed read puts a text into `error`.
std::vector<Night> EventRecalibrationRepository::LoadOpenNightsForCamera(int cameraId, int limit, std::string* error)
{
    if (error) {
        error->clear();
    }
    if (cameraId < 0 || limit < 1) {
        return {};
    }
    // A request for 500 nights is cut to 100, while one for 20 stays at 20.
    const int effective = std::min(limit, kMaxOpenNights);
    auto lock = Lock();
    try {
        std::optional<State> state = Storage().GetOptional<State>(cameraId);
        if (!state) {
            return {};
        }
        return Storage().GetAll<Night>(
            Where(Col(&Night::camera_id) == cameraId && Col(&Night::camera_incarnation_id) == state->incarnation_id &&
                  (Col(&Night::state) == kNightCollecting || Col(&Night::state) == kNightFinalizing ||
                   Col(&Night::state) == kNightPending)),
            OrderBy(Col(&Night::started_at)).Desc().Then(Col(&Night::id)).Desc(), Limit(effective));
    } catch (const std::exception& e) {
        if (error) {
            *error = e.what();
        }
        return {};
    }
}

// The shared frame of the night updates: it locks, opens a transaction, loads the night and passes
// it to `body`, which checks the state and writes. The read and the write share one transaction,
// so the state that was checked is the state that is changed. The transaction is accepted only if
// the body returns Ok. The two words name the calling operation in failures that have no reason of
// their own.
template <class Body>
RepositoryOperationResult EventRecalibrationRepository::RunNightOperation(int nightId, const char* rolledBackWord,
                                                                          const char* persistenceWord, Body&& body)
{
    RepositoryOperationResult result;
    auto lock = Lock();
    try {
        EventStorage& storage = Storage();
        storage.RunTransaction([&] {
            std::optional<Night> night = storage.GetOptional<Night>(nightId);
            if (!night) {
                result = Failure(RepositoryStatus::NotFound, "night_not_found");
                return false;
            }
            result = body(*night);
            return result.status == RepositoryStatus::Ok;
        });
        // Refusals such as "night_not_found" keep their own word; only a result without a reason
        // is replaced.
        if (result.status != RepositoryStatus::Ok && result.reason.empty()) {
            result = Failure(RepositoryStatus::PersistenceFailed, rolledBackWord);
        }
    } catch (...) {
        // Whatever failed (statement, commit), the transaction is rolled back.
        result = Failure(RepositoryStatus::PersistenceFailed, persistenceWord);
    }
    return result;
}

// Moves a collecting night to finalizing, sets its end time and adds the dropped events to its
// count. A repeated call on a finalizing night adds its drops but keeps the first end time. With 3
// stored drops, calls with 2 and then 4 leave 9. Nights in another state are refused.
RepositoryOperationResult EventRecalibrationRepository::MarkNightFinalizingDetailed(int nightId, double endedAt,
                                                                                    int queueDrops)
{
    if (nightId < 0 || !PositiveTime(endedAt) || queueDrops < 0) {
        return Failure(RepositoryStatus::InvalidRequest, "invalid_finalization_request");
    }
    return RunNightOperation(
        nightId, "finalization_transaction_rolled_back", "finalization_persistence_failed", [&](const Night& night) {
            const int32_t drops = AddDropsSaturating(night.queue_drop_count, queueDrops);
            if (night.state == kNightCollecting) {
                // Named columns are updated instead of the whole row, so the other columns of the
                // night are not rewritten from the copy that was read.
                Storage().UpdateAll(Set(Col(&Night::state), kNightFinalizing), Set(Col(&Night::ended_at), endedAt),
                                    Set(Col(&Night::queue_drop_count), drops), Where(Col(&Night::id) == nightId));
            } else if (night.state == kNightFinalizing) {
                Storage().UpdateAll(Set(Col(&Night::queue_drop_count), drops), Where(Col(&Night::id) == nightId));
            } else {
                return Failure(RepositoryStatus::WrongState, "night_not_collecting");
            }
            return RepositoryOperationResult{RepositoryStatus::Ok, ""};
        });
}

// Adds drops while the night is still collecting. Once it is finalizing, further drops have to
// come through MarkNightFinalizingDetailed, which accepts that state. Zero drops are allowed and
// leave an ordinary count unchanged.
RepositoryOperationResult EventRecalibrationRepository::AddQueueDropsDetailed(int nightId, int drops)
{
    if (nightId < 0 || drops < 0) {
        return Failure(RepositoryStatus::InvalidRequest, "invalid_queue_drop_request");
    }
    return RunNightOperation(
        nightId, "queue_drop_transaction_rolled_back", "queue_drop_persistence_failed", [&](const Night& night) {
            if (night.state != kNightCollecting) {
                return Failure(RepositoryStatus::WrongState, "night_not_collecting");
            }
            Storage().UpdateAll(Set(Col(&Night::queue_drop_count), AddDropsSaturating(night.queue_drop_count, drops)),
                                Where(Col(&Night::id) == nightId));
            return RepositoryOperationResult{RepositoryStatus::Ok, ""};
        });
}

// Closes a collecting or finalizing night without a new calibration and records why. The end time
// is overwritten even if finalizing had already set one.
RepositoryOperationResult EventRecalibrationRepository::FinalizeWithoutUpdateDetailed(int nightId,
                                                                                      const std::string& reason,
                                                                                      double endedAt)
{
    if (nightId < 0 || !PositiveTime(endedAt)) {
        return Failure(RepositoryStatus::InvalidRequest, "invalid_finalize_without_update_request");
    }
    return RunNightOperation(nightId, "finalize_without_update_transaction_rolled_back",
                             "finalize_without_update_persistence_failed", [&](const Night& night) {
                                 // A pending night is refused here because the camera state still
                                 // points at its calibration; CancelPending closes such a night
                                 // and clears that pointer together.
                                 if (night.state != kNightCollecting && night.state != kNightFinalizing) {
                                     return Failure(RepositoryStatus::WrongState, "night_not_open");
                                 }
                                 Storage().UpdateAll(Set(Col(&Night::state), kNightFinalizedNoUpdate),
                                                     Set(Col(&Night::final_reason), reason),
                                                     Set(Col(&Night::ended_at), endedAt),
                                                     Where(Col(&Night::id) == nightId));
                                 return RepositoryOperationResult{RepositoryStatus::Ok, ""};
                             });
}

// Records how report generation ended, in whichever state the night is. Status and path must fit
// together: "generated" needs a path and "report_generation_failed" must come without one.
RepositoryOperationResult EventRecalibrationRepository::RecordReportResultDetailed(int nightId,
                                                                                   const std::string& reportPath,
                                                                                   const std::string& reportStatus)
{
    const bool generated = reportStatus == "generated" && !reportPath.empty();
    const bool failed = reportStatus == "report_generation_failed" && reportPath.empty();
    if (nightId < 0 || !(generated || failed)) {
        return Failure(RepositoryStatus::InvalidRequest, "invalid_report_result");
    }
    return RunNightOperation(
        nightId, "report_result_transaction_rolled_back", "report_result_persistence_failed", [&](const Night&) {
            // Both columns are written together, so a recorded failure also replaces an earlier
            // path with the empty one and the pair stays consistent.
            Storage().UpdateAll(Set(Col(&Night::report_path), reportPath),
                                Set(Col(&Night::report_status), reportStatus), Where(Col(&Night::id) == nightId));
            return RepositoryOperationResult{RepositoryStatus::Ok, ""};
        });
}

// This and the three methods below are short forms of the detailed calls for callers that need
// only success or failure; the status and reason word are dropped.
bool EventRecalibrationRepository::MarkNightFinalizing(int nightId, double endedAt, int queueDrops)
{
    return MarkNightFinalizingDetailed(nightId, endedAt, queueDrops).status == RepositoryStatus::Ok;
}

bool EventRecalibrationRepository::AddQueueDrops(int nightId, int drops)
{
    return AddQueueDropsDetailed(nightId, drops).status == RepositoryStatus::Ok;
}

bool EventRecalibrationRepository::FinalizeWithoutUpdate(int nightId, const std::string& reason, double endedAt)
{
    return FinalizeWithoutUpdateDetailed(nightId, reason, endedAt).status == RepositoryStatus::Ok;
}

bool EventRecalibrationRepository::RecordReportResult(int nightId, const std::string& reportPath,
                                                      const std::string& reportStatus)
{
    return RecordReportResultDetailed(nightId, reportPath, reportStatus).status == RepositoryStatus::Ok;
}

}  // namespace ov
