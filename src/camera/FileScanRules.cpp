// Whole-file scan rules.
#include "camera/FileScanRules.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "camera/MeteorPostProcess.h"

namespace ov {

namespace {

constexpr double kDefaultRate = 25.0;
constexpr double kMaxRate = 1000.0;
constexpr double kMergeReach = 1.0;    // seconds from a's end to b's start
constexpr double kTouchingGap = 0.5;   // seconds within which touching boxes merge
constexpr int64_t kTouchMargin = 8;    // pixels
constexpr double kMaxJump = 150.0;     // pixels from a's end to b's start
constexpr double kSameSpot = 2.0;      // pixels
constexpr double kMinAlignment = 0.4;  // cosine between a track and the jump
// Beyond the merge reach by more than rounding: a merged candidate's end is
// recomputed from its start and duration.
constexpr double kSettleMargin = 1e-3;  // seconds

bool CanScan(const CameraRegistry::Entry& entry)
{
    return entry.api.scan_file != nullptr;
}

bool BoxesTouch(const Simd::Rectangle<int64_t>& a, const Simd::Rectangle<int64_t>& b)
{
    return b.right > a.left - kTouchMargin && b.left < a.right + kTouchMargin && b.bottom > a.top - kTouchMargin &&
           b.top < a.bottom + kTouchMargin;
}

// A track longer than kSameSpot must point along the jump (ux, uy).
bool AlongJump(int32_t x0, int32_t y0, int32_t x1, int32_t y1, double ux, double uy)
{
    const double dx = static_cast<double>(x1) - x0, dy = static_cast<double>(y1) - y0;
    const double length = std::hypot(dx, dy);
    return length <= kSameSpot || (dx * ux + dy * uy) / length >= kMinAlignment;
}

// One merge pass: each candidate absorbs the later ones that continue it;
// absorbed slots are emptied, then dropped. True when something merged.
bool MergePass(Simd::Motion::DetectorRecords::MeteorList& list)
{
    bool merged = false;
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i])
            continue;
        auto& a = *list[i];
        for (size_t j = i + 1; j < list.size(); ++j) {
            if (!list[j])
                continue;
            const CandidateRelation relation = RelateCandidates(a, *list[j]);
            if (relation == CandidateRelation::kBeyondReach)
                break;
            if (relation == CandidateRelation::kMerge) {
                MeteorPostProcess::MeteorMergeInto(a, *list[j]);
                list[j].reset();
                merged = true;
            }
        }
    }
    std::erase(list, nullptr);
    return merged;
}

// Whether a candidate starting at `start` is out of merge reach of every
// candidate ending at `end` or earlier.
bool BeyondReach(double start, double end)
{
    return start - end > kMergeReach + kSettleMargin;
}

bool EarlierEvent(const Simd::Motion::DetectorRecords::MeteorPtr& a,
                  const Simd::Motion::DetectorRecords::MeteorPtr& b)
{
    return a->eventTime < b->eventTime;
}

}  // namespace

const CameraRegistry::Entry* SelectFileCameraEntry(const CameraRegistry& registry, const std::string& requestedType)
{
    if (!requestedType.empty()) {
        if (const auto* entry = registry.Get(requestedType); entry != nullptr && CanScan(*entry))
            return entry;
    }
    for (const char* type : {"LIBAV", "GSTREAMER", "OPENCV"}) {
        if (const auto* entry = registry.Get(type); entry != nullptr && CanScan(*entry))
            return entry;
    }
    for (const auto& [type, entry] : registry) {
        if (CanScan(entry))
            return &entry;
    }
    return nullptr;
}

std::vector<std::pair<std::string, std::string>> FileScanDetectorOptions(const CamCfg& cam)
{
    const int32_t fps = cam.fps > 0 ? cam.fps : static_cast<int32_t>(kDefaultRate);
    const float frames = cam.bufferTime * static_cast<float>(fps);
    // The truncated product, clamped before the conversion so that huge or
    // non-finite settings cannot overflow it.
    const float clamped = std::isnan(frames) ? 10.0f : std::clamp(std::trunc(frames), 10.0f, 60.0f);
    return {
        {"FrameBufferCount", fmt::format("{:02d}", static_cast<int>(clamped))},
        {"SaveColor", cam.color ? "1" : "0"},
        {"plugin_config", cam.detector_options},
        {"dark_path", cam.dark},
        {"flat_path", cam.flat},
        {"fps_hint", std::to_string(fps)},
        {"fov_horiz_deg", fmt::format("{:.6f}", cam.fovHorizDeg)},
        {"fov_vert_deg", fmt::format("{:.6f}", cam.fovVertDeg)},
        {"result_mode", "finish"},
    };
}

double FileFrameRate(double reported)
{
    return std::isfinite(reported) && reported > 0.0 && reported <= kMaxRate ? reported : kDefaultRate;
}

double FileFrameTime(int64_t birthTime, double baseTime, double rate, int64_t index)
{
    const double base = birthTime > 0 ? static_cast<double>(birthTime) : baseTime;
    return base + static_cast<double>(index) / rate;
}

CandidateRelation RelateCandidates(const Simd::Motion::DetectorRecords::Meteor& a,
                                   const Simd::Motion::DetectorRecords::Meteor& b)
{
    const double gap = b.eventTime - (a.eventTime + a.duration);
    if (gap > kMergeReach)
        return CandidateRelation::kBeyondReach;
    if (gap < -a.duration || a.bboxCompact != b.bboxCompact)
        return CandidateRelation::kApart;
    if (gap <= kTouchingGap && BoxesTouch(a.bbox, b.bbox))
        return CandidateRelation::kMerge;
    const int64_t jx = static_cast<int64_t>(b.beginX) - a.endX, jy = static_cast<int64_t>(b.beginY) - a.endY;
    const double jump = std::hypot(static_cast<double>(jx), static_cast<double>(jy));
    if (jump > kMaxJump)
        return CandidateRelation::kApart;
    if (jump <= kSameSpot)
        return CandidateRelation::kMerge;
    const double ux = static_cast<double>(jx) / jump, uy = static_cast<double>(jy) / jump;
    if (!AlongJump(a.beginX, a.beginY, a.endX, a.endY, ux, uy) ||
        !AlongJump(b.beginX, b.beginY, b.endX, b.endY, ux, uy))
        return CandidateRelation::kApart;
    return CandidateRelation::kMerge;
}

void MergeAndFilterFileCandidates(Simd::Motion::DetectorRecords::MeteorList& candidates, float maxDeviationRatio)
{
    if (candidates.size() > 1) {
        std::stable_sort(candidates.begin(), candidates.end(), EarlierEvent);
        while (MergePass(candidates)) {
        }
    }
    if (maxDeviationRatio > 0.0f) {
        std::erase_if(candidates, [](const auto& m) { return MeteorPostProcess::MeteorShapeReject(*m); });
    }
}

void FileCandidateMerger::Add(MeteorPtr candidate)
{
    if (!candidate)
        return;
    if (!BeyondReach(candidate->eventTime, takenEnd_))
        spdlog::debug("File candidate at {:.3f} s came after candidates it might join were handed on",
                      candidate->eventTime);
    if (!held_.empty() && EarlierEvent(candidate, held_.back()))
        sorted_ = false;
    held_.push_back(std::move(candidate));
}

FileCandidateMerger::MeteorList FileCandidateMerger::TakeSettled(double horizon)
{
    SortHeld();
    // A merge keeps the earlier candidate's start and takes the later one's
    // end, so a group of candidates reaches no further than the latest end
    // among them. A leading group is settled when the next held candidate,
    // and every one still to come, starts beyond reach of that end.
    double end = -std::numeric_limits<double>::infinity();
    size_t settled = 0;
    for (size_t k = 0; k < held_.size(); ++k) {
        const auto& candidate = *held_[k];
        end = std::max({end, candidate.eventTime, candidate.eventTime + candidate.duration});
        if (!BeyondReach(horizon, end))
            break;
        if (k + 1 == held_.size() || BeyondReach(held_[k + 1]->eventTime, end))
            settled = k + 1;
    }
    return TakeFirst(settled);
}

FileCandidateMerger::MeteorList FileCandidateMerger::TakeAll()
{
    SortHeld();
    return TakeFirst(held_.size());
}

void FileCandidateMerger::SortHeld()
{
    if (!sorted_)
        std::stable_sort(held_.begin(), held_.end(), EarlierEvent);
    sorted_ = true;
}

FileCandidateMerger::MeteorList FileCandidateMerger::TakeFirst(size_t count)
{
    if (count == 0)
        return {};
    MeteorList taken(std::make_move_iterator(held_.begin()),
                     std::make_move_iterator(held_.begin() + static_cast<std::ptrdiff_t>(count)));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
    for (const auto& candidate : taken)
        takenEnd_ = std::max({takenEnd_, candidate->eventTime, candidate->eventTime + candidate->duration});
    MergeAndFilterFileCandidates(taken, maxDeviationRatio_);
    return taken;
}

}  // namespace ov
