// Candidate records: storing a night's candidates behind the service's
// commit guard and listing them.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "recalibration/EventRecalibrationRepository.h"

namespace ov {

using namespace ov::db;
using Candidate = CameraAutoCalibrationCandidate;
using Night = CameraAutoCalibrationNight;
using State = CameraCalibrationState;

namespace {

constexpr int kMaxQualifiedCandidates = 4097;
constexpr const char* kQualified = "Qualified";
constexpr const char* kRejected = "Rejected";

bool ValidCandidate(const Candidate& c)
{
    if (c.night_id < 0 || c.camera_id < 0) {
        return false;
    }
    // A qualified candidate must carry both payloads, while a rejected one may come without them
    // because WorkingCopy clears them anyway. A status other than these two words is refused.
    return c.status == kRejected || (c.status == kQualified && !c.solution_json.empty() && !c.details_json.empty());
}

double FiniteOrZero(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

// The row as stored: a fresh key, the canonical image path, and for a
// rejected event no payloads and no non-finite figure (one odd event must not
// fail its save; a qualified one cannot carry them).
Candidate WorkingCopy(const Candidate& candidate)
{
    Candidate row = candidate;
    row.id = -1;
    // An empty path stays empty instead of going through path resolution.
    if (!row.image_path.empty()) {
        row.image_path = CanonicalReportPathString(row.image_path);
    }
    if (row.status == kRejected) {
        row.solution_json.clear();
        row.details_json.clear();
        for (double* figure : {&row.masked_fraction, &row.background_median, &row.background_mad,
                               &row.saturated_fraction, &row.inlier_ratio, &row.base_validation_rms_px,
                               &row.train_rms_px, &row.validation_rms_px, &row.validation_p90_px,
                               &row.validation_max_px, &row.center_shift_px, &row.edge_shift_px, &row.rank_score}) {
            *figure = FiniteOrZero(*figure);
        }
    }
    return row;
}

// A night counter advanced by one: negative stored values count as 0 and
// the largest value stays.
int32_t Advance(int32_t count)
{
    // The sum is made in 64 bits so that the largest 32-bit value can be advanced before it is
    // capped. A stored 7 becomes 8, 2147483647 stays, and -5 is first raised to -1 and so ends at
    // 0.
    const int64_t next = static_cast<int64_t>(std::max(count, -1)) + 1;
    return static_cast<int32_t>(std::min<int64_t>(next, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Stores a candidate and advances its night's counters in one transaction, which commits only if
// `commitGuard` agrees at the very end. The night must exist, belong to the same camera, be
// collecting or finalizing, and still have the expected base and root. A negative expected base or
// an empty expected fingerprint turns that one comparison off. Failures come back as a status, not
// as an exception.
CandidateSaveResult EventRecalibrationRepository::SaveCandidateGuarded(const Candidate& candidate,
                                                                       int expectedBaseCalibrationId,
                                                                       const std::string& expectedRootFingerprint,
                                                                       const std::function<bool()>& commitGuard,
                                                                       const std::function<void()>& preCommit)
{
    CandidateSaveResult result;
    if (!ValidCandidate(candidate)) {
        result.status = RepositoryStatus::InvalidRequest;
        return result;
    }
    // The copy is made before the lock is taken, so path resolution does not hold up other users
    // of the repository.
    const Candidate row = WorkingCopy(candidate);
    auto lock = Lock();
    RepositoryStatus status = RepositoryStatus::Ok;
    int32_t id = -1;
    try {
        EventStorage& storage = Storage();
        const bool committed = storage.RunTransaction([&] {
            const std::optional<Night> night = storage.GetOptional<Night>(row.night_id);
            if (!night) {
                status = RepositoryStatus::NotFound;
            } else if (night->camera_id != row.camera_id) {
                status = RepositoryStatus::Conflict;
            } else if (night->state != kNightCollecting && night->state != kNightFinalizing) {
                status = RepositoryStatus::WrongState;
            } else if ((expectedBaseCalibrationId >= 0 && night->base_calibration_id != expectedBaseCalibrationId) ||
                       (!expectedRootFingerprint.empty() && night->root_fingerprint != expectedRootFingerprint)) {
                status = RepositoryStatus::Conflict;
            }
            // The checks above only set `status`; this one exit refuses before anything has been
            // written.
            if (status != RepositoryStatus::Ok) {
                return false;
            }
            id = static_cast<int32_t>(storage.Insert(row));
            const bool qualified = row.status == kQualified;
            // The processed count advances for either outcome, together with exactly one of the
            // other two. A night at processed 9, qualified 4 and rejected 5 goes to 10, 5 and 5
            // for a qualified candidate.
            storage.UpdateAll(
                Set(Col(&Night::rejected_count), qualified ? night->rejected_count : Advance(night->rejected_count)),
                Set(Col(&Night::qualified_count), qualified ? Advance(night->qualified_count) : night->qualified_count),
                Set(Col(&Night::processed_count), Advance(night->processed_count)),
                Where(Col(&Night::id) == row.night_id));
            // This optional hook runs after the writes and before the guard is asked, so whatever
            // it changes is visible to the guard. If it throws, the save ends as
            // PersistenceFailed.
            if (preCommit) {
                preCommit();
            }
            // The guard is asked last, as close to the commit as possible, so a change of mind
            // during the writes still stops the save. An empty guard counts as a refusal.
            bool agreed = false;
            try {
                agreed = commitGuard && commitGuard();
            } catch (...) {
                // A throwing guard is a refusal like any other.
            }
            if (!agreed) {
                status = RepositoryStatus::GuardRejected;
                return false;
            }
            return true;
        });
        // The body accepted but the transaction did not commit, so the Ok that is still in
        // `status` must not reach the caller.
        if (!committed && status == RepositoryStatus::Ok) {
            status = RepositoryStatus::PersistenceFailed;
        }
    } catch (...) {
        status = RepositoryStatus::PersistenceFailed;
    }
    result.status = status;
    // `id` may hold a key from an insert that was not committed, so it is handed out only with Ok.
    result.candidate_id = status == RepositoryStatus::Ok ? id : -1;
    return result;
}

// The throwing form of SaveCandidateGuarded, with a guard that always agrees. It returns the new
// candidate's id. Requests that do not fit the night raise std::invalid_argument, and a failure to
// store raises std::runtime_error, so a caller can tell the two apart.
int EventRecalibrationRepository::SaveCandidate(const Candidate& candidate, int expectedBaseCalibrationId,
                                                const std::string& expectedRootFingerprint)
{
    const CandidateSaveResult result =
        SaveCandidateGuarded(candidate, expectedBaseCalibrationId, expectedRootFingerprint, [] { return true; });
    switch (result.status) {
        case RepositoryStatus::Ok:
            return result.candidate_id;
        case RepositoryStatus::InvalidRequest:
        case RepositoryStatus::NotFound:
        case RepositoryStatus::WrongState:
        case RepositoryStatus::Conflict:
            throw std::invalid_argument("candidate finalization token changed");
        default:
            throw std::runtime_error("candidate_persistence_failed");
    }
}

// Returns the night's qualified candidates from oldest to newest, with the id settling equal event
// times so the order is repeatable. A limit of 5000 is cut to 4097, and one of zero or less gives
// an empty list.
std::vector<Candidate> EventRecalibrationRepository::LoadQualifiedCandidates(int nightId, int limit)
{
    if (limit <= 0) {
        return {};
    }
    auto lock = Lock();
    return Storage().GetAll<Candidate>(
        Where(Col(&Candidate::night_id) == nightId && Col(&Candidate::status) == kQualified),
        OrderBy(Col(&Candidate::event_time)).Then(Col(&Candidate::id)),
        Limit(std::min(limit, kMaxQualifiedCandidates)));
}

// Lists the camera's candidates, rejected ones included, newest first. Candidates have no
// incarnation of their own in this query, so each is joined to its night and kept only if that
// night belongs to the camera's current incarnation. Candidates of an ended lineage therefore stay
// stored but are not listed, and a camera without a state row gives an empty list.
std::vector<Candidate> EventRecalibrationRepository::LoadCandidatesForCamera(int cameraId, int limit)
{
    if (cameraId < 0 || limit <= 0) {
        return {};
    }
    auto lock = Lock();
    const std::optional<State> state = Storage().GetOptional<State>(cameraId);
    if (!state) {
        return {};
    }
    return Storage().GetAll<Candidate>(
        Where(Col(&Candidate::night_id) == Col(&Night::id) && Col(&Candidate::camera_id) == cameraId &&
              Col(&Night::camera_id) == cameraId && Col(&Night::camera_incarnation_id) == state->incarnation_id),
        OrderBy(Col(&Candidate::event_time)).Desc().Then(Col(&Candidate::id)).Desc(), Limit(limit));
}

}  // namespace ov
