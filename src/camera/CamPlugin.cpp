// Plug-in camera: construction, start, live frames and stop.
#include "camera/CamPlugin.h"

#include "base/UrlRedaction.h"
#include "config/CameraName.h"
#include "frames/FrameViews.h"
#include "plugin_host/PluginOptions.h"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

namespace ff = ov::frame_format;

namespace {

// Frames in one frame-rate window.
constexpr uint32_t kFpsWindow = 30;

}  // namespace

// The base class gets the detector registry and sets up detection itself. Only the address of
// `entry_` is kept, and every later plug-in call goes through its `api` table.
CamPlugin::CamPlugin(const ov::CamCfg& cfg_, MeteorQueue* queue, const ov::StationCfg& station_,
                     const ov::CameraRegistry::Entry& entry_, const ov::DetectorRegistry* detectors)
    : Cam(cfg_, queue, station_, detectors), entry(&entry_)
{
    // Creation cannot fail the constructor: on failure `ctx` stays null, which HasContext,
    // StartLocked and ScanFile each test.
    CreateContext();
}

CamPlugin::CamPlugin(const ov::CamCfg& cfg_, MeteorQueue* queue, const ov::StationCfg& station_,
                     const ov::CameraRegistry::Entry& entry_, std::unique_ptr<IDetectorBackend> backend_)
    : Cam(cfg_, queue, station_, std::move(backend_)), entry(&entry_)
{
    CreateContext();
}

void CamPlugin::CreateContext()
{
    // The slot is checked before the call because a plug-in table may leave it null.
    if (entry->api.create == nullptr) {
        spdlog::error("CamPlugin: plugin '{}' has no v1 create function", entry->type);
        return;
    }
    CamPluginCtx* created = nullptr;
    const PluginStatus status = entry->api.create(&created);
    // Success needs both a zero status and a filled-in pointer. There is no usable context on this
    // path, so the error text is asked for with a null one.
    if (static_cast<uint32_t>(status) != 0 || created == nullptr) {
        // A context that a failing create still filled in is not used.
        const std::string error = CopyPluginError(*entry, static_cast<CamPluginCtx*>(nullptr));
        spdlog::error("CamPlugin: failed to create context (type={}, status={}{}{})", entry->type,
                      static_cast<uint32_t>(status), error.empty() ? "" : ", error=", error);
        return;
    }
    ctx = created;
}

CamPlugin::~CamPlugin()
{
    // Must come before destroy: it ends capture and joins the detect thread, so no callback can
    // still use this object or `ctx` while they go away.
    Stop(true);
    if (ctx != nullptr && entry->api.destroy != nullptr)
        entry->api.destroy(ctx);
    ctx = nullptr;
}

void CamPlugin::PrepareStart()
{
    // Start never clears this flag itself, so a stop requested between PrepareStart and Start
    // still wins. It also means that a Start after a Stop gives up before opening unless
    // PrepareStart was called in between.
    stopRequested.store(false);
}

void CamPlugin::RequestStop()
{
    // The flag is set before InterruptOpen takes `openMutex_`. So either StartLocked sees the flag
    // under that mutex and does not open, or `opening_` is already true and the plug-in's stop is
    // called.
    stopRequested.store(true);
    InterruptOpen();
}

void CamPlugin::InterruptOpen()
{
    // Held across the plug-in's stop call. StartLocked needs the same mutex once its open has
    // returned, so it cannot go on to start or close the device while this call is still running.
    const std::lock_guard lock(openMutex_);
    if (opening_ && entry->api.stop != nullptr)
        entry->api.stop(ctx);
}

std::string CamPlugin::ErrorSuffix(CamPluginCtx* context) const
{
    const std::string error = CopyPluginError(*entry, context);
    return error.empty() ? std::string() : ", error=" + error;
}

std::string CamPlugin::OpenOptionsText() const
{
    // These are the camera's own capture settings. Width, height and fps are also passed to `open`
    // as plain arguments.
    const nlohmann::json document = {
        {"format", cfg.format},
        {"exposure_auto", cfg.exposureAuto},
        {"exposure_ms", cfg.exposureMs},
        {"gain_auto", cfg.gainAuto},
        {"gain", cfg.gain},
        {"width", cfg.width},
        {"height", cfg.height},
        {"fps", cfg.fps},
    };
    std::string merged, error;
    // If the user's options cannot be merged, the camera still opens, with its own settings alone,
    // and the warning gives the reason.
    if (ov::MergePluginOptionsJson(cfg.camera_plugin_options, document, &merged, &error))
        return merged;
    spdlog::warn("CamPlugin: ignoring invalid camera options for '{}' (type={}): {}", ov::CameraShownName(cfg), entry->type, error);
    return document.dump();
}

bool CamPlugin::Start()
{
    // Held for the whole start, a slow open included. That is why Stop asks for the open to end
    // instead of just blocking on this mutex.
    const std::lock_guard lifecycle(lifecycleMutex_);
    return StartLocked();
}

void CamPlugin::NoteStartFailure(std::string line)
{
    // Logged before the line is moved into `startFailure_`, which leaves `line` without its text.
    spdlog::log(quietStartFailures_.load() ? spdlog::level::debug : spdlog::level::err, "{}", line);
    std::lock_guard lock(startFailureMutex_);
    startFailure_ = std::move(line);
}

std::string CamPlugin::LastStartFailure() const
{
    // Uses its own mutex, not the lifecycle one, so the last reason can be read while a long Start
    // is running. The text is copied out under the lock.
    std::lock_guard lock(startFailureMutex_);
    return startFailure_;
}

bool CamPlugin::StartLocked()
{
    {
        // Cleared first, so a Start that gives up only because of a stop request returns false
        // with an empty reason. Callers can tell that from a real failure.
        std::lock_guard lock(startFailureMutex_);
        startFailure_.clear();
    }
    const CamPluginApiV1& api = entry->api;
    if (ctx == nullptr) {
        NoteStartFailure(fmt::format("CamPlugin: no plugin context for type '{}'", entry->type));
        return false;
    }
    // All four basic slots are required, even when StartCapture will use a newer start slot in
    // place of `start`.
    if (api.open == nullptr || api.close == nullptr || api.start == nullptr || api.stop == nullptr) {
        NoteStartFailure(fmt::format("CamPlugin: plugin '{}' has an incomplete v1 camera table", entry->type));
        return false;
    }
    const std::string options = OpenOptionsText();
    {
        // Testing the flag and raising `opening_` under one lock leaves no gap in which a stop
        // request could miss both.
        const std::lock_guard lock(openMutex_);
        if (stopRequested.load())
            return false;
        opening_ = true;
    }
    const PluginStatus opening = api.open(ctx, cfg.device.c_str(), cfg.width, cfg.height, cfg.fps, options.c_str());
    {
        // Lowered whether or not the open succeeded. Taking the lock also waits for an
        // InterruptOpen that is still inside the plug-in's stop.
        const std::lock_guard lock(openMutex_);
        opening_ = false;
    }
    if (static_cast<uint32_t>(opening) != 0) {
        // The device text may be a URL with a login: never log it whole.
        NoteStartFailure(fmt::format("CamPlugin: failed to open '{}' (type={}, status={}{})",
                                     ov::RedactSourceSecrets(cfg.device), entry->type,
                                     static_cast<uint32_t>(opening), ErrorSuffix(ctx)));
        return false;
    }
    // Set before the flag is tested again, because StopLocked closes the device only when `opened`
    // is true. A stop that came too late to interrupt the open is caught here.
    opened.store(true);
    if (stopRequested.load()) {
        StopLocked();
        return false;
    }

    // A rate of zero or less counts as 30. With fps 25 the frame period becomes 0.04 s, with fps 0
    // about 0.033 s.
    nominalFps = cfg.fps > 0 ? static_cast<float>(cfg.fps) : 30.0f;
    framePeriod = 1.0 / static_cast<double>(nominalFps);
    // All of this comes before StartCapture because the plug-in may deliver a frame before its
    // start call returns, and OnFrame drops frames while `running` is false. The run of squeezed
    // frames can be reset here because no capture thread is using it yet.
    running.store(true);
    ForgetSourcePulled();
    squeezedRun_ = 0;
    StartDetecting();

    const PluginStatus starting = StartCapture();
    if (static_cast<uint32_t>(starting) == 0) {
        // A stop request that came while capture was starting is honoured here: capture is stopped
        // and the device closed again, and Start returns false.
        if (stopRequested.load()) {
            StopLocked();
            return false;
        }
        return true;
    }
    // The plug-in's error text is read before the device is closed, while it still describes this
    // failure. Capture never began, so the device is closed without a call to `stop`, and the
    // detect thread started above is joined.
    NoteStartFailure(fmt::format("CamPlugin: failed to start capture (type={}, status={}{})", entry->type,
                                 static_cast<uint32_t>(starting), ErrorSuffix(ctx)));
    running.store(false);
    if (opened.exchange(false))
        api.close(ctx);
    JoinDetecting();
    return false;
}

PluginStatus CamPlugin::StartCapture()
{
    const CamPluginApiV1& api = entry->api;
    // The slots are tried from the richest to the plainest. `start_arrived` gives a stamp and the
    // time a frame was held, `start_timed` only the stamp, and `start` neither. With plain `start`
    // no stream events arrive either, as it takes no event callback.
    if (ov::HasSlot(api, &CamPluginApiV1::start_arrived))
        return api.start_arrived(ctx, &CamPlugin::LiveArrivedFrameCb, &CamPlugin::StreamEventCb, this);
    if (ov::HasSlot(api, &CamPluginApiV1::start_timed))
        return api.start_timed(ctx, &CamPlugin::LiveTimedFrameCb, &CamPlugin::StreamEventCb, this);
    return api.start(ctx, &CamPlugin::LiveFrameCb, this);
}

void CamPlugin::Stop(bool)
{
    // Called before the lifecycle lock is taken: a Start in progress holds that lock and would
    // otherwise never hear of the stop.
    RequestStop();
    // A request that reached the plug-in just before its open began is
    // lost there: say it again until the start in progress gives up.
    while (!lifecycleMutex_.try_lock()) {
        InterruptOpen();
        // The request is repeated about every 50 ms. While no open is running, as when another
        // Stop holds the lock, InterruptOpen does nothing and this is a plain wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop above has already locked the mutex, so the guard only takes over releasing it.
    const std::lock_guard lifecycle(lifecycleMutex_, std::adopt_lock);
    StopLocked();
}

void CamPlugin::StopLocked()
{
    // Raises the flag again in case a PrepareStart lowered it while Stop waited for the lock. No
    // open can be running here, since opens happen under the lifecycle lock.
    RequestStop();
    // Frames that still arrive while the plug-in winds down are dropped at the top of OnFrame from
    // here on.
    running.store(false);
    // The exchange lets just one call stop and close the device. A repeated Stop, or one after a
    // failed Start, finds false and goes straight to joining.
    if (opened.exchange(false) && ctx != nullptr) {
        if (entry->api.stop != nullptr)
            entry->api.stop(ctx);
        if (entry->api.close != nullptr)
            entry->api.close(ctx);
    }
    // Only after the plug-in's stop: no frame can reach the ring any more.
    JoinDetecting();
}

void CamPlugin::LiveFrameCb(void* user, const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                            FrameFormat format) noexcept
{
    // An exception leaving a noexcept function would end the process, so a failing frame is logged
    // and given up while capture goes on.
    try {
        static_cast<CamPlugin*>(user)->OnFrame(data, strideOrSize, width, height, static_cast<int32_t>(format));
    } catch (const std::exception& e) {
        // Nothing may cross back into the plug-in's thread.
        spdlog::error("CamPlugin: frame dropped: {}", e.what());
    }
}

void CamPlugin::LiveTimedFrameCb(void* user, const uint8_t* data, int32_t strideOrSize, int32_t width,
                                 int32_t height, FrameFormat format, int64_t timestampMicros) noexcept
{
    try {
        // The plug-in's "no stamp" is the frame clock's.
        static_assert(CAM_NO_TIMESTAMP == FrameClock::kNoStamp);
        static_cast<CamPlugin*>(user)->OnFrame(data, strideOrSize, width, height, static_cast<int32_t>(format),
                                               timestampMicros);
    } catch (const std::exception& e) {
        spdlog::error("CamPlugin: frame dropped: {}", e.what());
    }
}

void CamPlugin::LiveArrivedFrameCb(void* user, const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                                   FrameFormat format, int64_t timestampMicros, int64_t heldMicros) noexcept
{
    // The stamp and the held time are handed on unchanged. OnFrame treats a negative held time as
    // zero.
    try {
        static_cast<CamPlugin*>(user)->OnFrame(data, strideOrSize, width, height, static_cast<int32_t>(format),
                                               timestampMicros, heldMicros);
    } catch (const std::exception& e) {
        spdlog::error("CamPlugin: frame dropped: {}", e.what());
    }
}

void CamPlugin::StreamEventCb(void* user, int32_t event) noexcept
{
    // Unknown events are a later plug-in's: ignored.
    if (event == CamStreamEvent_Lost)
        static_cast<CamPlugin*>(user)->NoteStreamLost();
    else if (event == CamStreamEvent_Gap)
        static_cast<CamPlugin*>(user)->NoteFramesLeftOut();
    else if (event == CamStreamEvent_Pulled)
        static_cast<CamPlugin*>(user)->NoteSourcePulled();
    else if (event == CamStreamEvent_PartsHeld)
        static_cast<CamPlugin*>(user)->NoteFramePartsHeld();
    else if (event == CamStreamEvent_FrameSkipped)
        static_cast<CamPlugin*>(user)->NoteFrameSkipped();
}

void CamPlugin::OnFrame(const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height, int32_t format,
                        int64_t stampMicros, int64_t heldMicros)
{
    if (!running.load())
        return;
    // With skip 2, frames 0, 3, 6 and so on pass. Skipped frames leave before CaptureTime, so the
    // frame clock never sees them.
    if (cfg.skip != 0) {
        // In 64 bits: "skip" 4294967295 lets every 4294967296th frame pass.
        const uint32_t taken = frameCounter++;
        if (static_cast<uint64_t>(taken) % (static_cast<uint64_t>(cfg.skip) + 1) != 0)
            return;
    }
    // Timed as its data reached the station, before any conversion.
    bool squeezed = false;
    // The held time goes from microseconds to seconds, so 250000 becomes 0.25. CaptureTime also
    // sets `squeezed`, which is why it has to run before LeavesOut.
    const double captured =
        CaptureTime(stampMicros, static_cast<double>(std::max<int64_t>(heldMicros, 0)) / 1e6, &squeezed);
    // A frame left out here makes no preview and is not counted in the frame rate either.
    if (LeavesOut(squeezed))
        return;
    // Packed YUV frames that the downscale halves exactly take the short way without a full-size
    // picture. Everything else goes through a preview bundle.
    const bool packed = format == ff::kUyvy || format == ff::kYuyv;
    const bool kept = packed && ov::HalvesExactly(width, height, cfg.downscale)
                          ? TakeHalvedPackedFrame(data, strideOrSize, width, height, format, captured)
                          : TakePreviewFrame(data, strideOrSize, width, height, format, captured);
    // Refused, skipped and left-out frames do not count, so the measured rate is that of the
    // frames in use: a 30 fps source with skip 2 shows about 10.
    if (kept)
        NoteFrameRate();
}

bool CamPlugin::LeavesOut(bool squeezed)
{
    // For three squeezed frames and then a good one, the first three calls count up and return
    // true. The fourth notes a gap, logs "3 frames", resets the count and returns false, so the
    // good frame itself is used.
    if (squeezed) {
        ++squeezedRun_;
        return true;
    }
    if (squeezedRun_ == 0)
        return false;
    if (squeezedRun_ > 1)
        NoteFramesLeftOut();
    spdlog::info("Cam id={} name='{}' left out of detection {} frame{} that came closer together than captured, "
                 "sooner after capture than the link's delay shown before: their capture times cannot be known",
                 cfg.id, cfg.name, squeezedRun_, squeezedRun_ == 1 ? "" : "s");
    squeezedRun_ = 0;
    return false;
}

bool CamPlugin::TakePreviewFrame(const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                                 int32_t format, double captured)
{
    auto preview = ov::MakePreviewBundle(data, strideOrSize, width, height, format);
    if (!preview)
        return false;  // refused (counted by the bundle) or out of memory
    // Without downscaling, the latest frame and the preview are the same bundle, and the pointer
    // comparison below relies on that.
    std::shared_ptr<FrameBundle> latest = preview;
    if (cfg.downscale > 1.0f) {
        Image scaled = ov::DownscaleView(preview->BGR24(), cfg.downscale);
        // If the downscale fails, `latest` is null: the web interface keeps its previous frame,
        // while the detect bundle is still built from the full-size preview.
        latest = scaled.data != nullptr ? std::make_shared<FrameBundle>(std::move(scaled)) : nullptr;
    }
    // Must come before `latest` is moved away, since the detect bundle copies its BGR plane from
    // it.
    EnqueueFrameBundle(BuildDetectBundle(preview, latest != preview ? latest.get() : nullptr), captured);
    if (latest)
        SetLatestFrame(std::move(latest));
    return true;
}

// The full-size preview bundle of a packed frame is only ever read to be
// downscaled: with a halving downscale both half-size planes come straight
// from the plug-in's pixels, and the frame is neither copied nor converted
// at full size.
bool CamPlugin::TakeHalvedPackedFrame(const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                                      int32_t format, double captured)
{
    // Checked before any pixel is read, as the halving below works directly on the plug-in's
    // buffer.
    if (!FrameBundle::AcceptRaw(data, stride, width, height, format))
        return false;
    const int pf = PreferredFormat();
    Image bgr, gray;
    // The gray plane is left out only when the camera is not in colour and the detector prefers
    // BGR, the one case in which AssembleDetectBundle never asks for it.
    ov::HalvePackedFrame(data, stride, width, height, format, bgr, cfg.color || pf != 1 ? &gray : nullptr);
    // The bundle takes over the BGR plane for the preview, so the detector gets a copy of it. The
    // gray plane has no second user and is moved out, which works because each plane maker is
    // called at most once.
    auto latest = bgr.data != nullptr ? std::make_shared<FrameBundle>(std::move(bgr)) : nullptr;
    // A halving downscale always makes new planes: nothing is delivered as it came.
    EnqueueFrameBundle(AssembleDetectBundle(
        /*deliveredBgr=*/false, [&] { return std::move(gray); },
        [&] { return latest ? ov::CopyView(latest->BGR24()) : Image(); },
        [] { return std::shared_ptr<FrameBundle>(); }),
        captured);
    if (latest)
        SetLatestFrame(std::move(latest));
    return true;
}

void CamPlugin::NoteFrameRate()
{
    // An interval: a step of the wall clock must not show as a frame rate.
    const double now = MonotonicNow();
    // The first frame only opens the window and notes its time. There is no interval to measure
    // yet.
    if (fpsWindowFrames == 0) {
        fpsWindowStart = now;
        fpsWindowFrames = 1;
        return;
    }
    if (++fpsWindowFrames == kFpsWindow) {
        // Zero makes the next frame open a new window. `measuredFps` keeps its last value until
        // that window is full.
        fpsWindowFrames = 0;
        measuredFps.store(static_cast<float>(kFpsWindow / (now - fpsWindowStart)));
    }
}

template <class MakeGray, class MakeBgr, class Delivered>
std::shared_ptr<FrameBundle> CamPlugin::AssembleDetectBundle(bool deliveredBgr, const MakeGray& gray,
                                                             const MakeBgr& bgr, const Delivered& delivered) const
{
    // A preference of 1 asks for BGR and 0 for gray; a negative one takes the frame as it came.
    // The last needs no new plane unless the frame must shrink, and that holds for a colour camera
    // too.
    const int pf = PreferredFormat();
    const bool shrink = cfg.downscale > 1.0f;
    if (pf < 0 && !shrink)
        return delivered();
    // A plane that cannot be made (an MJPEG frame that does not decode) or
    // copied gives no detect bundle: the frame is not detected.
    if (cfg.color) {
        Image g = gray(), c = bgr();
        if (g.data == nullptr || c.data == nullptr)
            return nullptr;
        // A colour bundle holds both planes, and this code names the one that counts as its raw
        // format: the preferred one or, without a preference, the one matching what the plug-in
        // delivered.
        const int32_t code = pf == 1 ? ff::kBgr24 : pf >= 0 ? ff::kGray8 : (deliveredBgr ? ff::kBgr24 : ff::kGray8);
        return std::make_shared<FrameBundle>(std::move(g), std::move(c), code);
    }
    // Without colour a single plane is enough. A shrunk BGR frame stays BGR when there is no
    // preference, while a shrunk frame of another format becomes gray.
    if (pf == 1 || (pf != 0 && deliveredBgr)) {
        Image c = bgr();
        return c.data != nullptr ? std::make_shared<FrameBundle>(std::move(c)) : nullptr;
    }
    if (pf == 0 || shrink) {
        Image g = gray();
        return g.data != nullptr ? std::make_shared<FrameBundle>(std::move(g), ff::kGray8) : nullptr;
    }
    return delivered();
}

std::shared_ptr<FrameBundle> CamPlugin::BuildDetectBundle(const std::shared_ptr<FrameBundle>& preview,
                                                          FrameBundle* scaledPreview) const
{
    // BuildScanBundle passes the result of MakePreviewBundle on untested, so a refused frame
    // arrives here as null.
    if (!preview)
        return nullptr;
    const float d = cfg.downscale;
    const bool shrink = d > 1.0f;
    // Without shrinking the plane is copied, since the preview bundle keeps its own for the web
    // interface.
    const auto scaled = [&](const Image& plane) { return shrink ? ov::DownscaleView(plane, d) : ov::CopyView(plane); };
    return AssembleDetectBundle(
        preview->rawFormat == ff::kBgr24, [&] { return scaled(preview->Gray8()); },
        [&] { return shrink && scaledPreview ? ov::CopyView(scaledPreview->BGR24()) : scaled(preview->BGR24()); },
        [&] { return preview; });
}

std::shared_ptr<FrameBundle> CamPlugin::BuildScanBundle(const uint8_t* data, int32_t strideOrSize, int32_t width,
                                                        int32_t height, int32_t format)
{
    // Other formats have to be decoded or converted first, which the preview bundle does.
    if (format != ff::kBgr24)
        return BuildDetectBundle(ov::MakePreviewBundle(data, strideOrSize, width, height, format));
    if (!FrameBundle::AcceptRaw(data, strideOrSize, width, height, format))
        return nullptr;
    const auto w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    // The plug-in's pixels, read only during this call.
    const Image frame(w, h, strideOrSize, Image::Bgr24, const_cast<uint8_t*>(data));
    const float d = cfg.downscale;
    const bool shrink = d > 1.0f;
    // A plane that could not be allocated is left as it is. AssembleDetectBundle then finds it
    // null and makes no bundle.
    const auto toGray = [&](Image& gray) {
        if (gray.data != nullptr)
            SimdBgrToGray(data, static_cast<size_t>(frame.stride), w, h, gray.data, static_cast<size_t>(gray.stride));
    };
    // Unshrunk, the gray plane is moved into the bundle, so each frame needs a new one. When
    // shrinking, the full-size plane is only an intermediate step and `scanGray_` is reused until
    // the frame size changes.
    const auto gray = [&] {
        if (!shrink) {
            Image full(w, h, Image::Gray8);
            toGray(full);
            return full;
        }
        if (scanGray_.data == nullptr || scanGray_.width != w || scanGray_.height != h)
            scanGray_.Recreate(w, h, Image::Gray8);
        toGray(scanGray_);
        return scanGray_.data != nullptr ? ov::DownscaleView(scanGray_, d) : Image();
    };
    const auto bgr = [&] { return shrink ? ov::DownscaleView(frame, d) : ov::CopyView(frame); };
    // Even a frame passed on as it came has to be copied, because the bundle outlives the callback
    // in which the plug-in's pixels are valid.
    const auto delivered = [&]() -> std::shared_ptr<FrameBundle> {
        Image copy = ov::CopyView(frame);
        return copy.data != nullptr ? std::make_shared<FrameBundle>(std::move(copy)) : nullptr;
    };
    return AssembleDetectBundle(true, gray, bgr, delivered);
}
