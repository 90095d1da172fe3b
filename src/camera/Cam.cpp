// Camera object: construction (mask, detector options, back-end binding),
// the preview slot, the clock and the memory report.
#include "camera/Cam.h"

#include "base/ReadBinaryFile.h"
#include "config/CameraName.h"
#include "detector/BuiltinDetectorBackend.h"
#include "detector/FrameMemory.h"
#include "detector/PluginDetectorBackend.h"
#include "frames/FrameViews.h"
#include "simd/SimdBytes.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>

using Simd::FormatBytes;
using Simd::Motion::ImageBytes;

namespace {

using Image = Cam::Image;

int64_t WallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t MonotonicClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Logs why the camera's mask file cannot serve; the camera then runs
// without a mask, so the warning is all that tells of it.
Image RefuseMask(const std::string& cameraName, const std::string& path, const std::string& reason)
{
    spdlog::warn("Camera '{}' mask file '{}' refused ({}); running without a mask", cameraName, path, reason);
    return Image();
}

// The mask file decoded as 8-bit gray into an owned, aligned image; empty,
// with one warning naming the file and the reason, when the path names no
// file, a file that is no regular file or too large for a mask, or one that
// cannot be read or decoded. An empty path means no mask, without a word.
Image LoadGrayMask(const std::string& path, const std::string& cameraName)
{
    if (path.empty())
        return Image();
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return RefuseMask(cameraName, path, error ? error.message() : "does not exist");
    std::string refusal;
    const std::vector<uint8_t> bytes = ov::ReadBinaryFile(path, ov::kMaxImageFileBytes, &refusal);
    if (!refusal.empty())
        return RefuseMask(cameraName, path, refusal);
    if (bytes.empty())
        return RefuseMask(cameraName, path, "is empty or cannot be read");
    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = SimdPixelFormatGray8;
    uint8_t* pixels = SimdImageLoadFromMemory(bytes.data(), bytes.size(), &stride, &width, &height, &format);
    if (pixels == nullptr)
        return RefuseMask(cameraName, path, "does not decode as an image");
    Image mask;
    if (format == SimdPixelFormatGray8) {
        const Image decoded(width, height, static_cast<ptrdiff_t>(stride), Image::Gray8, pixels);
        mask = decoded.Clone();
    }
    SimdFree(pixels);
    if (mask.data == nullptr)
        return RefuseMask(cameraName, path, "does not decode as a gray image");
    return mask;
}

// Buffer length in frames: frame rate × buffer time, truncated; not a
// number or beyond 32 bits gives INT_MIN (then clamped by the caller).
int32_t BufferFrames(int32_t fps, float bufferTime)
{
    const float product = static_cast<float>(fps) * bufferTime;
    if (!std::isfinite(product) || product >= 2147483648.0f || product < -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(product);
}

std::string PrintfFixed(double value)
{
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

}  // namespace

Cam::Cam(const ov::CamCfg& cfg_, MeteorQueue* queue, const ov::StationCfg& station_,
         const ov::DetectorRegistry* registry)
    : Cam(cfg_, queue, station_, registry, nullptr)
{
}

Cam::Cam(const ov::CamCfg& cfg_, MeteorQueue* queue, const ov::StationCfg& station_,
         std::unique_ptr<IDetectorBackend> backend_)
    : Cam(cfg_, queue, station_, nullptr, std::move(backend_))
{
}

Cam::Cam(const ov::CamCfg& cfg_, MeteorQueue* queue, const ov::StationCfg& station_,
         const ov::DetectorRegistry* registry, std::unique_ptr<IDetectorBackend> backend_)
    : cfg(cfg_), station(station_), meteorQueue(queue), clock_(WallClockMs), monotonicClock_(MonotonicClockMs)
{
    PrepareMask();
    FillOptions();
    backend = backend_ ? std::move(backend_)
                       : CreateDetectorBackend(cfg.detector_type, cfg.detector_options, ov::CameraShownName(cfg), registry);
    backend->Configure(options, mask);
    SendBackendOptions();
    preferredFormat_ = backend->PreferredFormat();
    AnchorDetectorTime();
}

Cam::~Cam() = default;

void Cam::PrepareMask()
{
    mask = LoadGrayMask(cfg.mask, ov::CameraShownName(cfg));
    if (mask.data == nullptr) {
        mask = Image();
        return;
    }
    if (cfg.downscale > 1.0f) {
        Image scaled = ov::DownscaleView(mask, cfg.downscale);
        if (scaled.data != nullptr)
            mask = std::move(scaled);
    }
    // This detector type reads the mask's gray levels as weights.
    if (cfg.detector_type == "TAV_NATIVE")
        return;
    SimdBinarization(mask.data, static_cast<size_t>(mask.stride), mask.width, mask.height, 127, 255, 0, mask.data,
                     static_cast<size_t>(mask.stride), SimdCompareGreater);
}

void Cam::NoteMaskFit(int32_t frameWidth, int32_t frameHeight)
{
    if (mask.data == nullptr || maskFitNoted_.load(std::memory_order_relaxed))
        return;
    if (mask.width == static_cast<size_t>(frameWidth) && mask.height == static_cast<size_t>(frameHeight))
        return;
    if (maskFitNoted_.exchange(true))
        return;
    const std::string shrunk = cfg.downscale > 1.0f ? fmt::format(" (after \"downscale\" {})", cfg.downscale) : "";
    spdlog::warn("Camera '{}' mask '{}' is {}x{} but its frames are {}x{}{}; the mask is stretched to the frame, "
                 "so it may hide or open the wrong parts of the sky",
                 ov::CameraShownName(cfg), cfg.mask, mask.width, mask.height,
                 frameWidth, frameHeight, shrunk);
}

int32_t Cam::EffectiveFps(const ov::CamCfg& cfg)
{
    return cfg.fps > 0 ? cfg.fps : 30;
}

void Cam::FillOptions()
{
    options.DurationLimit = cfg.timeLimit;
    options.PixelSpeedLimit = cfg.speedLimit;
    options.MinLength = cfg.minLength;
    options.DenoiseLevel = cfg.denoise;
    options.MaxDetectSize = cfg.maxDetSize;
    options.brightThreshold = cfg.brightThreshold;
    options.regionWidthThresh = cfg.regionWidthThresh;
    options.objectsLimit = cfg.objectsLimit;
    options.LinkAngleThreshold = cfg.linkAngleThresh;
    options.StrictConnectivity = cfg.strictConnectivity;
    options.MinAspectRatio = cfg.minAspectRatio;
    options.AccumFrames = cfg.accumFrames;
    options.AdaptiveThreshK = cfg.adaptiveThreshK;
    options.allowTooShortRescue = cfg.allowTooShortRescue;
    options.MaxDeviationRatio = cfg.maxDeviationRatio;
    options.AccumBeforeBinarize = cfg.accumBeforeBinarize;
    options.BboxDominance = cfg.bboxDominance;
    options.BboxMinRatio = cfg.bboxMinRatio;
    options.monotonicMaxBacktrack = cfg.monotonicMaxBacktrack;
    options.speedCVMax = cfg.speedCVMax;
    options.persistenceAngleTol = cfg.persistenceAngleTol;
    options.hitAccumIncrement = cfg.hitAccumIncrement;
    options.hitAccumDecay = cfg.hitAccumDecay;
    options.hitAccumDecayInterval = std::max(1, cfg.hitAccumDecayInterval);
    options.hitSuppressThreshold = cfg.hitSuppressThreshold;
    options.MotionChainLimit = cfg.motionChainLimit;
    options.MotionChainHeadingTol = cfg.motionChainHeadingTol;
    options.builtinDebug = cfg.builtinDebug;
    options.builtinDebugDir = cfg.builtinDebugDir;
    options.sourceName = cfg.device;
    SetFrameCounts(cfg, options);
}

void Cam::SetFrameCounts(const ov::CamCfg& cfg, Simd::Motion::Options& options)
{
    const int32_t n = BufferFrames(EffectiveFps(cfg), cfg.bufferTime);
    options.FrameBufferCount = std::clamp(n, 3, 60);
    options.TrackingTrajectoryMax = std::min(options.TrackingTrajectoryMax, n < 21 ? 60 : 3 * options.FrameBufferCount);
}

void Cam::SendBackendOptions()
{
    backend->SetOption("SaveColor", cfg.color ? "1" : "0");
    backend->SetOption("plugin_config", cfg.detector_options);
    backend->SetOption("dark_path", cfg.dark);
    backend->SetOption("flat_path", cfg.flat);
    backend->SetOption("fps_hint", std::to_string(EffectiveFps(cfg)));
    backend->SetOption("fov_horiz_deg", PrintfFixed(cfg.fovHorizDeg));
    backend->SetOption("fov_vert_deg", PrintfFixed(cfg.fovVertDeg));
    backend->SetOption("result_mode", "block");
}

void Cam::SetGain(int) {}

void Cam::SetExposure(int) {}

Cam::MeteorList Cam::Detect(bool, const std::function<void(float)>&, const std::atomic<bool>*, const int64_t*)
{
    return {};
}

void Cam::SetClock(Clock clock)
{
    clock_ = clock ? std::move(clock) : Clock(WallClockMs);
    AnchorDetectorTime();
}

void Cam::SetMonotonicClock(Clock clock)
{
    monotonicClock_ = clock ? std::move(clock) : Clock(MonotonicClockMs);
    AnchorDetectorTime();
}

double Cam::Now() const
{
    return static_cast<double>(clock_()) / 1000.0;
}

double Cam::MonotonicNow() const
{
    return static_cast<double>(monotonicClock_()) / 1000.0;
}

void Cam::AnchorDetectorTime()
{
    anchorMonotonicMs_ = monotonicClock_();
    anchorWallMs_ = clock_();
}

double Cam::DetectorTime() const
{
    return static_cast<double>(anchorWallMs_ + (monotonicClock_() - anchorMonotonicMs_)) / 1000.0;
}

double Cam::FrameDetectorTime(const FrameBundle* bundle) const
{
    if (bundle == nullptr || std::isnan(bundle->captureTime))
        return DetectorTime();
    const int64_t capturedMs = std::llround(bundle->captureTime * 1000.0);
    return static_cast<double>(anchorWallMs_ + (capturedMs - anchorMonotonicMs_)) / 1000.0;
}

std::shared_ptr<FrameBundle> Cam::GetFrame()
{
    std::lock_guard lock(mutex);
    return std::move(latestFrame);
}

void Cam::SetLatestFrame(std::shared_ptr<FrameBundle> frame)
{
    std::lock_guard lock(mutex);
    latestFrame = std::move(frame);
}

std::vector<std::string> Cam::BuildMemoryDetailLines() const
{
    std::lock_guard lock(mutex);
    FrameBundle::MemoryStats preview;
    if (latestFrame)
        preview = latestFrame->GetMemoryStats();
    const uint64_t previewTotal = preview.HeldBytes();

    uint64_t meteors = 0, trajectoryPoints = 0, thumbnailBytes = 0;
    Simd::Motion::FrameRefSummary frames;
    for (const auto& entry : pending) {
        if (!entry.meteor)
            continue;
        ++meteors;
        trajectoryPoints += entry.meteor->track.size();
        thumbnailBytes += entry.meteor->thumbnail.size();
        for (const auto& frame : entry.meteor->frames)
            frames.Add(frame);
    }

    std::vector<std::string> lines;
    lines.push_back(fmt::format("cam mem cfg mask={} frame_buffer={} tracking_traj_max={} pending_cap={} color={}",
                                FormatBytes(ImageBytes(mask)), options.FrameBufferCount, options.TrackingTrajectoryMax,
                                MAX_PENDING_METEORS, cfg.color ? 1 : 0));
    lines.push_back(fmt::format(
        "cam mem preview={} preview_total={} raw={} gray_owned={} bgr_owned={} gray_cache={} bgr_cache={} "
        "frame_q_count={}/{} frame_q_bytes~={} frame_q_drops={} meteor_q_drops={}",
        latestFrame ? 1 : 0, FormatBytes(previewTotal), FormatBytes(preview.rawBytes),
        FormatBytes(preview.grayOwnedBytes), FormatBytes(preview.bgrOwnedBytes), FormatBytes(preview.grayCacheBytes),
        FormatBytes(preview.bgrCacheBytes), frameQueueCount.load(), FRAME_QUEUE_CAPACITY,
        FormatBytes(static_cast<uint64_t>(std::max<int64_t>(frameQueueBytes.load(), 0))), frameQueueDrops.load(),
        meteorQueueDrops.load()));
    lines.push_back(fmt::format(
        "cam mem pending meteors={}/{} frame_refs={} frame_entries={} frame_bytes={} traj_points={} thumbnail={}",
        meteors, MAX_PENDING_METEORS, frames.references, frames.uniqueEntries, FormatBytes(frames.bytes),
        trajectoryPoints, FormatBytes(thumbnailBytes)));
    if (backend) {
        for (auto& line : backend->DescribeMemory())
            lines.push_back(std::move(line));
    }
    return lines;
}
