// End-of-night finalization, on the worker thread: the night's qualified
// candidates are reduced to one consistent candidate, which becomes the
// camera's pending calibration, or the night is closed without an update.
// The slow part runs without a lock on a captured copy of the camera; the
// outcome is written and published only while the camera provably is still
// in that finalization.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/CameraName.h"
#include "recalibration/CandidatePayloads.h"
#include "recalibration/EventRecalibrationSelection.h"
#include "recalibration/EventRecalibrationServiceImpl.h"

namespace ov {
namespace {

// The most qualified candidates loaded per night; one more than a night may
// hold, so that loading this many means the night holds too many.
constexpr int32_t kCandidateLoadLimit = 4097;
constexpr std::size_t kCandidateCap = 4096;

// The row holds no per-cell star figures: all stars go into the first cell,
// with counts raised so that stars >= matches >= inliers.
CandidateMetrics MetricsFromRow(const CameraAutoCalibrationCandidate& row)
{
    CandidateMetrics m;
    m.expected_star_count = std::max({row.detected_star_count, row.match_count, row.inlier_count});
    m.match_count = std::max(row.match_count, row.inlier_count);
    m.inlier_count = row.inlier_count;
    m.grid_cell_count = row.grid_cell_count;
    m.inlier_ratio = row.inlier_ratio;
    m.train_rms_px = row.train_rms_px;
    m.base_validation_rms_px = row.base_validation_rms_px;
    m.validation_rms_px = row.validation_rms_px;
    m.validation_p90_px = row.validation_p90_px;
    m.validation_max_px = row.validation_max_px;
    m.center_shift_px = row.center_shift_px;
    m.edge_shift_px = row.edge_shift_px;
    m.rank_score = row.rank_score;
    m.cell_expected[0] = m.expected_star_count;
    m.cell_matched[0] = m.match_count;
    m.cell_match_ratio[0] =
        m.expected_star_count > 0 ? static_cast<double>(m.match_count) / m.expected_star_count : 0.0;
    return m;
}

// The selection's view of one stored row; nothing when its solution text is
// unusable.
std::optional<SelectionCandidate> SelectionCandidateFromRow(const CameraAutoCalibrationCandidate& row)
{
    try {
        SelectionCandidate candidate;
        candidate.candidate_id = row.id;
        candidate.event_id = row.event_id;
        candidate.event_time = row.event_time;
        candidate.image_width = row.image_width;
        candidate.image_height = row.image_height;
        candidate.metrics = MetricsFromRow(row);
        const nlohmann::json document = nlohmann::json::parse(row.solution_json);
        candidate.root_fingerprint = document.at("root_fingerprint").get<std::string>();
        candidate.solution = ParseSolution(row.solution_json);
        return candidate;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<SelectionCandidate> BuildSelectionInput(const std::vector<CameraAutoCalibrationCandidate>& rows)
{
    std::vector<SelectionCandidate> candidates;
    candidates.reserve(rows.size());
    for (const CameraAutoCalibrationCandidate& row : rows) {
        std::optional<SelectionCandidate> candidate = SelectionCandidateFromRow(row);
        if (!candidate)
            continue;
        try {
            candidates.push_back(std::move(*candidate));
        } catch (...) {
            // Only this row is left out.
        }
    }
    return candidates;
}

}  // namespace

bool EventRecalibrationService::Impl::FinalizeTokenMatchesLocked(int32_t camera_id, const CameraState& expected) const
{
    const ReservationState& state = *reservation_state;
    if (!state.running)
        return false;
    const auto it = state.cameras.find(camera_id);
    if (it == state.cameras.end() || state.stopping)
        return false;
    const CameraState& camera = it->second;
    return expected.service_epoch == state.service_epoch && camera.service_epoch == state.service_epoch &&
           camera.runtime_token == expected.runtime_token && camera.night_id == expected.night_id &&
           camera.status.night_key == expected.status.night_key && camera.status.state == "Finalizing" &&
           camera.in_flight == 0 && camera.snapshot.calibration_id == expected.snapshot.calibration_id &&
           camera.snapshot.root_fingerprint == expected.snapshot.root_fingerprint;
}

void EventRecalibrationService::Impl::Finalize(int32_t camera_id)
{
    CameraState captured;
    {
        ReservationState& state = *reservation_state;
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it == state.cameras.end())
            return;
        const CameraState& camera = it->second;
        if (camera.status.state != "Finalizing" || camera.reserved != 0 || camera.queued != 0 || camera.in_flight != 0)
            return;
        captured = camera;
    }
    try {
        FinalizeCaptured(camera_id, captured);
    } catch (...) {
        FinalizeAfterFailure(camera_id, captured);
    }
}

void EventRecalibrationService::Impl::FinalizeCaptured(int32_t camera_id, const CameraState& captured)
{
    ReservationState& state = *reservation_state;
    const int32_t nightId = captured.night_id;
    const double endedAt = captured.finalization_started_at;
    const std::vector<CameraAutoCalibrationCandidate> rows =
        repository.LoadQualifiedCandidates(nightId, kCandidateLoadLimit);

    if (rows.size() > kCandidateCap) {
        std::unique_lock<std::mutex> control(control_mutex);
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!FinalizeTokenMatchesLocked(camera_id, captured))
                return;
        }
        const bool closed =
            repository.FinalizeWithoutUpdateDetailed(nightId, "candidate_limit_exceeded", endedAt).status ==
            RepositoryStatus::Ok;
        std::lock_guard<std::mutex> lock(state.mutex);
        PublishCloseLocked(camera_id, captured, "candidate_limit_exceeded", closed);
        return;
    }

    const CandidateSelectionResult selection = SelectConsistentCandidate(BuildSelectionInput(rows), captured.snapshot,
                                                                         station, captured.config.autoRecalibration);
    if (dependencies.after_selection_hook)
        dependencies.after_selection_hook();

    std::unique_lock<std::mutex> control(control_mutex);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!FinalizeTokenMatchesLocked(camera_id, captured))
            return;
    }

    if (selection.selected_candidate_id < 0) {
        const std::string reason = selection.reason.empty() ? "insufficient_candidates" : selection.reason;
        const bool closed =
            repository.FinalizeWithoutUpdateDetailed(nightId, reason, endedAt).status == RepositoryStatus::Ok;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            PublishCloseLocked(camera_id, captured, reason, closed);
        }
        // Logged before the control lock goes, so that whoever sees the
        // closed state and then takes the lock finds the night's lines too.
        LogTransition(camera_id, closed ? "finalized_without_update" : "finalization_persistence_failed");
        if (closed)
            WarnOfMovedCamera(captured);
        return;
    }

    const auto selected = std::find_if(rows.begin(), rows.end(), [&](const CameraAutoCalibrationCandidate& row) {
        return row.id == selection.selected_candidate_id;
    });
    if (selected == rows.end())
        throw std::runtime_error("selected candidate disappeared");
    const CameraAutoCalibrationCandidate row = *selected;
    const std::string root = captured.snapshot.root_fingerprint;

    const PromotionResult promotion = repository.PromoteCandidateToPendingDetailed(
        nightId, selection.selected_candidate_id, captured.snapshot.calibration_id, root, selection.cluster_ids);
    if (promotion.calibration_id >= 0) {
        bool published = false;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (FinalizeTokenMatchesLocked(camera_id, captured)) {
                CameraState& camera = state.cameras.find(camera_id)->second;
                camera.status.state = "Pending";
                camera.status.pending_calibration_id = promotion.calibration_id;
                camera.status.selected_candidate_id = selection.selected_candidate_id;
                camera.status.last_reason.clear();
                camera.status.report_status.clear();
                camera.eligible = false;
                published = true;
            }
        }
        if (!published)
            return;
        LogTransition(camera_id, "candidate_pending");
        control.unlock();
        GenerateSelectedReportBestEffort(captured.status.camera_id, nightId, row, root);
        return;
    }

    const std::string reason = promotion.reason.empty() ? "promotion_failed" : promotion.reason;
    // After a failed write of the promotion itself no further write is tried.
    const bool closed =
        promotion.status != RepositoryStatus::PersistenceFailed &&
        repository.FinalizeWithoutUpdateDetailed(nightId, reason, endedAt).status == RepositoryStatus::Ok;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        PublishCloseLocked(camera_id, captured, reason, closed);
    }
    LogTransition(camera_id, closed ? "promotion_rejected" : "finalization_persistence_failed");
}

void EventRecalibrationService::Impl::WarnOfMovedCamera(const CameraState& captured) const
{
    // Stars enough, but most of the night's stacks found too few of them
    // where the calibration expects them, or not across the frame: unlike a
    // cloudy night, that is what a knocked camera looks like, and
    // recalibration only follows small drifts.
    const EventRecalibrationStatus& s = captured.status;
    const int32_t failures = captured.starry_match_failures;
    if (s.qualified != 0 || failures <= 0 || 2 * static_cast<int64_t>(failures) < s.processed)
        return;
    spdlog::warn(
        "event_recalibration camera_id={} night_key={}: camera '{}' may have moved: {} of the night's {} "
        "event stacks held stars enough, but too few of them matched the catalogue near where the "
        "calibration puts them, or not across the frame; a camera moved beyond the matching radius needs "
        "a new calibration",
        s.camera_id, s.night_key, CameraShownName(captured.config), failures, s.processed);
}

void EventRecalibrationService::Impl::FinalizeAfterFailure(int32_t camera_id, const CameraState& captured) noexcept
{
    try {
        ReservationState& state = *reservation_state;
        std::lock_guard<std::mutex> control(control_mutex);
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!FinalizeTokenMatchesLocked(camera_id, captured))
                return;
        }
        bool closed = false;
        try {
            closed = repository
                         .FinalizeWithoutUpdateDetailed(captured.night_id, "persistence_failed",
                                                        captured.finalization_started_at)
                         .status == RepositoryStatus::Ok;
        } catch (...) {
            closed = false;
        }
        std::lock_guard<std::mutex> lock(state.mutex);
        PublishCloseLocked(camera_id, captured, "persistence_failed", closed);
    } catch (...) {
        // The camera stays "Finalizing"; a later request finalizes it again.
    }
}

void EventRecalibrationService::Impl::PublishCloseLocked(int32_t camera_id, const CameraState& captured,
                                                         const std::string& reason, bool closed)
{
    if (!FinalizeTokenMatchesLocked(camera_id, captured))
        return;
    CameraState& camera = reservation_state->cameras.find(camera_id)->second;
    if (closed) {
        camera.status.state = "FinalizedNoUpdate";
        camera.status.last_reason = reason;
        camera.eligible = false;
    } else {
        EnterRecoveryRequiredLocked(camera_id, camera);
    }
}

}  // namespace ov
