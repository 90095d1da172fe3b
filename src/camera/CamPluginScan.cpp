// Plug-in camera: scanning a whole video file.
#include "camera/CamPlugin.h"

#include "base/UrlRedaction.h"
#include "camera/FileScanRules.h"
#include "camera/ScanCancelBridge.h"
#include "frames/FrameViews.h"

#include <spdlog/spdlog.h>

namespace {

// ScanFile handles this status apart from the other non-zero ones: a cancelled scan does not set
// `scanFailed_`.
constexpr uint32_t kStatusCancelled = 5;

// The progress callback handed to scan_file; `user` points at the caller's
// progress function.
void ScanProgressCbImpl(void* user, float fraction) noexcept
{
    // `user` is the address of a pointer to the function, hence the double indirection. An empty
    // function is skipped, because calling it would throw.
    const auto* const* progress = static_cast<const std::function<void(float)>* const*>(user);
    if (progress == nullptr || *progress == nullptr || !**progress)
        return;
    try {
        (**progress)(fraction);
    } catch (const std::exception& e) {
        // Nothing may cross back into the plug-in.
        spdlog::error("CamPlugin: progress report failed: {}", e.what());
    }
}

}  // namespace

// What one scan's frame callback works with.
struct CamPlugin::ScanContext {
    // The pointers lead to locals and arguments of ScanFile, so a context is valid only until that
    // call returns.
    CamPlugin* camera = nullptr;
    ov::FileCandidateMerger* merger = nullptr;
    const MeteorSink* sink = nullptr;
    size_t raw = 0;       // candidates out of the back-end
    size_t handedOn = 0;  // candidates given to the sink
    // The plug-in writes the frame rate and the birth time through these while it scans. They are
    // read anew for each frame, so a value counts from the moment it is reported.
    double* reportedFps = nullptr;
    int64_t* reportedBirthTime = nullptr;  // whole seconds, 0 unknown
    double baseTime = 0.0;                 // seconds; used without a birth time
    int64_t frameIndex = 0;                // of the next frame
    // The same flag the plug-in polls, so the frame callback and the plug-in's own loop see one
    // cancel request.
    const volatile int32_t* pluginCancel = nullptr;
};

Cam::MeteorList CamPlugin::Detect(bool enqueue, const std::function<void(float)>& progress,
                                  const std::atomic<bool>* cancel, const int64_t* startTime)
{
    MeteorList results;
    const MeteorSink collect = [&](MeteorPtr meteor) {
        // The meteor is queued before it is moved into the results, so both the queue and the
        // returned list get it.
        if (enqueue && meteorQueue != nullptr)
            meteorQueue->enqueue(meteor);  // a refused push is skipped
        results.push_back(std::move(meteor));
    };
    ScanFile(collect, progress, cancel, startTime);
    return results;
}

size_t CamPlugin::ScanFile(const MeteorSink& sink, const std::function<void(float)>& progress,
                           const std::atomic<bool>* cancel, const int64_t* startTime)
{
    const auto scanFile = entry->api.scan_file;
    // Set afresh by each scan, and already true for the two refusals below. Otherwise it turns
    // true only if the plug-in reports a failure.
    scanFailed_ = scanFile == nullptr || ctx == nullptr;
    if (scanFile == nullptr) {
        spdlog::error("CamPlugin: plugin '{}' does not support file scanning; cannot scan '{}'", entry->type,
                      ov::RedactSourceSecrets(cfg.device));
        return 0;
    }
    if (ctx == nullptr) {
        spdlog::error("CamPlugin: no context in Detect(); cannot scan '{}'", ov::RedactSourceSecrets(cfg.device));
        return 0;
    }

    double reportedFps = 0.0;
    int64_t reportedBirthTime = 0;
    int64_t totalFrames = 0;
    ov::FileCandidateMerger merger(cfg.maxDeviationRatio);
    ScanContext scan;
    scan.camera = this;
    scan.merger = &merger;
    scan.sink = &sink;
    scan.reportedFps = &reportedFps;
    scan.reportedBirthTime = &reportedBirthTime;
    // A missing, zero or negative start time gives a base of 0.
    scan.baseTime = startTime != nullptr && *startTime > 0 ? static_cast<double>(*startTime) : 0.0;

    {
        std::lock_guard lock(mutex);
        // The back-end is used only under `mutex` in this scan: here for its options, later for
        // each frame and for finishing.
        for (const auto& [key, value] : ov::FileScanDetectorOptions(cfg))
            backend->SetOption(key, value);
    }

    // The caller cancels through an atomic bool, while the plug-in reads a plain 32-bit flag. The
    // bridge links the two, and Finish ends that once the plug-in has returned.
    ov::ScanCancelBridge bridge(cancel);
    scan.pluginCancel = bridge.PluginFlag();
    // The callback's `user` is a plain void pointer, to which the address of a const function does
    // not convert. The address of this local pointer does.
    const std::function<void(float)>* progressFn = &progress;
    // Blocks until the file is done, cancelled or failed. The frame and progress callbacks run
    // during this call.
    const PluginStatus status =
        scanFile(ctx, cfg.device.c_str(), &CamPlugin::ScanFrameCbImpl, &scan, &ScanProgressCbImpl, &progressFn,
                 scan.pluginCancel, &reportedFps, &totalFrames, &reportedBirthTime);
    bridge.Finish();

    const auto code = static_cast<uint32_t>(status);
    if (code == kStatusCancelled) {
        // Meteors still in flight are dropped; those already complete are
        // handed on as at the end of a file.
        spdlog::debug("CamPlugin: file scan cancelled for '{}' (type={})", ov::RedactSourceSecrets(cfg.device),
                      entry->type);
        MeteorList complete;
        {
            // FinishStopped yields the meteors that were complete at the cancel, and Clear then
            // drops what the back-end still holds, so that nothing leaks into a later use.
            std::lock_guard lock(mutex);
            complete = backend->FinishStopped();
            backend->Clear();
        }
        CollectScanMeteors(std::move(complete), static_cast<float>(ov::FileFrameRate(reportedFps)), scan);
        return HandOnTheRest(scan);
    }
    if (code != 0) {
        // A failure does not end the function. Meteors found before the file broke off are still
        // finished and handed on below, and ScanFailed tells the caller that the scan was not
        // complete.
        scanFailed_ = true;
        const std::string error = CopyPluginError(*entry, ctx);
        spdlog::error("CamPlugin: file scan failed for '{}' (type={}, status={}{}{})",
                      ov::RedactSourceSecrets(cfg.device), entry->type, code, error.empty() ? "" : ", error=", error);
    }

    MeteorList pending;
    {
        std::lock_guard lock(mutex);
        pending = backend->Finish();
    }
    // Done after the lock is released, as merging needs no access to the back-end.
    CollectScanMeteors(std::move(pending), static_cast<float>(ov::FileFrameRate(reportedFps)), scan);
    return HandOnTheRest(scan);
}

size_t CamPlugin::HandOnTheRest(ScanContext& scan)
{
    // Has to run before the log line and the return, since it raises `handedOn`. Five candidates
    // merged into two meteors show as raw=5 and after_merge=2.
    HandOn(scan, scan.merger->TakeAll());
    spdlog::debug("CamPlugin file candidates source={} raw={} after_merge={}", ov::RedactSourceSecrets(cfg.device),
                  scan.raw, scan.handedOn);
    return scan.handedOn;
}

void CamPlugin::ScanFrameCbImpl(void* user, const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                                FrameFormat format) noexcept
{
    // A null context or camera is refused here, before anything is read through it.
    auto* scan = static_cast<ScanContext*>(user);
    if (scan == nullptr || scan->camera == nullptr)
        return;
    try {
        scan->camera->OnScanFrame(*scan, data, strideOrSize, width, height, static_cast<int32_t>(format));
    } catch (const std::exception& e) {
        // Nothing may cross back into the plug-in.
        spdlog::error("CamPlugin: frame dropped: {}", e.what());
    }
}

void CamPlugin::OnScanFrame(ScanContext& scan, const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                            int32_t format)
{
    // A plug-in may still deliver frames after a cancel. They are dropped before they reach the
    // back-end.
    if (PluginCancelRequested(scan.pluginCancel) != 0)
        return;  // not counted
    const double rate = ov::FileFrameRate(*scan.reportedFps);
    // Counted before the skip test and before the bundle is made, so a frame's time depends on its
    // place in the file. With skip 1, frames 0, 2 and 4 are detected and keep those numbers.
    const int64_t index = scan.frameIndex++;
    // "skip" as a live camera applies it: every (skip + 1)-th frame is
    // detected, the others count for timing only.
    if (cfg.skip != 0 && static_cast<uint64_t>(index) % (static_cast<uint64_t>(cfg.skip) + 1) != 0)
        return;
    auto detectBundle = BuildScanBundle(data, strideOrSize, width, height, format);
    if (!detectBundle)
        return;  // refused or undecodable: the frame still counts for timing
    // Takes the size of the detect bundle, which with downscaling is smaller than the frame in the
    // file.
    NoteMaskFit(detectBundle->width, detectBundle->height);
    const double time = ov::FileFrameTime(*scan.reportedBirthTime, scan.baseTime, rate, index);
    MeteorList found;
    double horizon = 0.0;
    {
        // The horizon is read under the same lock as the frame was fed, so it describes the
        // back-end just after this frame.
        std::lock_guard lock(mutex);
        found = backend->NextFrame(std::move(detectBundle), time);
        horizon = backend->EarliestOpenEventTime();
    }
    // New candidates must enter the merger before settled ones are taken out. In the other order,
    // an earlier candidate could be handed on without the part that has just arrived.
    CollectScanMeteors(std::move(found), static_cast<float>(rate), scan);
    HandOn(scan, scan.merger->TakeSettled(horizon));
}

void CamPlugin::CollectScanMeteors(MeteorList&& found, float fps, ScanContext& scan) const
{
    for (auto& meteor : found) {
        // Null entries are passed over and do not count as raw candidates.
        if (!meteor)
            continue;
        // The camera number, the frame rate and the colour policy are applied before the merge, so
        // whatever comes out of the merger already carries them.
        meteor->camid = cfg.id;
        meteor->fps = fps;
        ApplyColorPolicy(meteor);
        ++scan.raw;
        scan.merger->Add(std::move(meteor));
    }
}

void CamPlugin::HandOn(ScanContext& scan, MeteorList&& settled)
{
    for (auto& meteor : settled) {
        // Counts meteors after merging, over the whole scan. The total is what ScanFile returns.
        ++scan.handedOn;
        (*scan.sink)(std::move(meteor));
    }
}
