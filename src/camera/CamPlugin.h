// CamPlugin: a camera whose device is driven through a camera plug-in.
// Opens the device with the camera's capture settings, turns every live
// frame into a preview for the web interface and a detect bundle for the
// detect thread, and stops and closes cleanly whatever the order of calls.
#pragma once

#include "base/UrlRedaction.h"
#include "camera/Cam.h"
#include "plugin_host/PluginTables.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Threads: Start, Stop, PrepareStart and RequestStop may come from any
// thread; Start and Stop are serialised with each other, RequestStop never
// waits. A stop while Start opens the device calls the plug-in's stop
// beside its open, which makes an open that waits for its source give up. OnFrame runs on the plug-in's capture thread only; frameCounter and
// the frame-rate window are touched only there.
class CamPlugin : public Cam {
public:
    // Builds the camera and creates the plug-in context; a failed creation is
    // logged and leaves the camera without a context (Start then refuses).
    // `entry` must outlive the camera (the plug-in manager keeps it).
    CamPlugin(const ov::CamCfg& cfg, MeteorQueue* queue, const ov::StationCfg& station,
              const ov::CameraRegistry::Entry& entry, const ov::DetectorRegistry* detectors);
    // As above with a ready detector back-end in place of the configured one.
    CamPlugin(const ov::CamCfg& cfg, MeteorQueue* queue, const ov::StationCfg& station,
              const ov::CameraRegistry::Entry& entry, std::unique_ptr<IDetectorBackend> backend);
    // Stops, then destroys the plug-in context.
    ~CamPlugin() override;

    void PrepareStart() override;
    // Opens the device and starts capture; true when capture runs.
    bool Start() override;
    void RequestStop() override;
    // Stops capture, closes the device and joins the detect thread. Any
    // number of times, from any state. No frame callback runs once it returns.
    void Stop(bool wait) override;
    // Scans the whole video file named by "device" (ScanFile) and returns
    // the meteors found; with `enqueue` each is also pushed into the meteor
    // queue as soon as it is found.
    MeteorList Detect(bool enqueue, const std::function<void(float)>& progress, const std::atomic<bool>* cancel,
                      const int64_t* startTime) override;
    // Where a file scan hands each meteor it finds.
    using MeteorSink = std::function<void(MeteorPtr)>;
    // Scans the whole video file named by "device" through the plug-in's
    // scan_file: every decoded frame goes to the detector back-end, and the
    // candidates are merged and shape-filtered as over the whole file. Each
    // goes to `sink` (on this thread) as soon as no later candidate can join
    // it, while the scan goes on, so that a long recording holds only the
    // candidates still open. `progress` gets the fraction done (an empty
    // function is never called); `cancel` stops the scan: meteors still in
    // flight are dropped, those already complete are handed on. `startTime`
    // (seconds, used when positive) is the time base of a file without
    // birth time. Returns the number of meteors handed on. Runs on the
    // caller's thread; never while live capture runs.
    size_t ScanFile(const MeteorSink& sink, const std::function<void(float)>& progress,
                    const std::atomic<bool>* cancel, const int64_t* startTime);
    // Whether the last scan could not read its file (it could not be
    // opened, or the plug-in cannot scan); the scan logged the file and the
    // reason. A cancelled scan did not fail.
    bool ScanFailed() const { return scanFailed_; }

    // The frame callback handed to the plug-in; `user` is the camera.
    // The frame callback of a file scan; `user` is the scan's context.
    static void ScanFrameCbImpl(void* user, const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                                FrameFormat format) noexcept;
    static void LiveFrameCb(void* user, const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                            FrameFormat format) noexcept;
    // The frame and event callbacks handed to a plug-in's start_timed.
    static void LiveTimedFrameCb(void* user, const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                                 FrameFormat format, int64_t timestampMicros) noexcept;
    // The frame callback handed to a plug-in's start_arrived.
    static void LiveArrivedFrameCb(void* user, const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                                   FrameFormat format, int64_t timestampMicros, int64_t heldMicros) noexcept;
    static void StreamEventCb(void* user, int32_t event) noexcept;
    // One live frame (capture thread) with the source's stamp, if any, and
    // how long ago its data reached the plug-in. The pixels are valid only
    // during the call.
    void OnFrame(const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height, int32_t format,
                 int64_t stampMicros = FrameClock::kNoStamp, int64_t heldMicros = 0);
    // The bundle the detector back-end gets for one preview frame.
    // `scaledPreview`, when given, is the preview already downscaled by
    // "downscale": its BGR plane is copied rather than made again.
    std::shared_ptr<FrameBundle> BuildDetectBundle(const std::shared_ptr<FrameBundle>& preview,
                                                   FrameBundle* scaledPreview = nullptr) const;
    // The detect bundle of one scanned frame (scanning thread). A BGR24
    // frame's planes are made straight from the plug-in's pixels: a scan
    // shows no preview, so none is copied. Equal, pixel for pixel, to
    // BuildDetectBundle of the frame's preview.
    std::shared_ptr<FrameBundle> BuildScanBundle(const uint8_t* data, int32_t strideOrSize, int32_t width,
                                                 int32_t height, int32_t format);
    // The open-options document merged over "camera_plugin_options", as
    // Start hands it to `open`.
    std::string OpenOptionsText() const;

    bool HasContext() const { return ctx != nullptr; }
    // While set, a failing Start logs its reason at debug rather than error:
    // the start-up retry says itself when a camera stays down.
    void QuietStartFailures(bool quiet) { quietStartFailures_.store(quiet); }
    // The line the last failing Start logged; empty after a successful one.
    std::string LastStartFailure() const;
    bool IsOpened() const { return opened.load(); }

    const ov::CameraRegistry::Entry* const entry;

private:
    struct ScanContext;
    // Creates the plug-in context, or logs why there is none.
    void CreateContext();
    // One decoded frame of a file scan (scanning thread).
    void OnScanFrame(ScanContext& scan, const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                     int32_t format);
    // The detect bundle for the back-end's preferred form and the camera's
    // colour and downscale settings; `gray` and `bgr` make the planes at the
    // detect size (each called at most once), `delivered` the bundle of the
    // frame as it came.
    template <class MakeGray, class MakeBgr, class Delivered>
    std::shared_ptr<FrameBundle> AssembleDetectBundle(bool deliveredBgr, const MakeGray& gray, const MakeBgr& bgr,
                                                      const Delivered& delivered) const;
    // Numbers and colour-detaches meteors out of the back-end and adds them
    // to the scan's merge.
    void CollectScanMeteors(MeteorList&& found, float fps, ScanContext& scan) const;
    // Gives settled meteors to the scan's sink.
    static void HandOn(ScanContext& scan, MeteorList&& settled);
    // The end of a scan: hands on every candidate still held; answers how
    // many the scan handed on in all.
    size_t HandOnTheRest(ScanContext& scan);

    // While the plug-in's open runs, asks it to give up (its stop slot).
    void InterruptOpen();
    // Stop's work, with lifecycleMutex_ held.
    void StopLocked();
    // Logs why Start fails (at error unless quiet) and keeps the line.
    void NoteStartFailure(std::string line);
    bool StartLocked();
    // ", error=<text>" with the plug-in's last error, or "".
    std::string ErrorSuffix(CamPluginCtx* context) const;
    void NoteFrameRate();
    // OnFrame's two ways to make the latest frame and the detect bundle;
    // false when the frame is refused.
    // `captured` is the frame's capture time (CaptureTime).
    bool TakePreviewFrame(const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height, int32_t format,
                          double captured);
    bool TakeHalvedPackedFrame(const uint8_t* data, int32_t stride, int32_t width, int32_t height, int32_t format,
                               double captured);
    // Starts the plug-in's capture: through start_timed when it has it.
    PluginStatus StartCapture();
    // Whether the live frame the clock timed is left out of detection: one
    // it could only squeeze in (FrameClock::Squeezed), as frames that came
    // together sooner after their capture than the link showed before (an
    // HLS reader's first segment, a connect's backlog, a segment fetched
    // sooner than any before) are. Their capture times cannot be known, and
    // squeezed so they would show the detector flights that never were. Each
    // run of them is told once at its end; the detector takes the frame
    // after a run of more than one as following a gap (one alone is a pause
    // it takes in its stride). Capture thread.
    bool LeavesOut(bool squeezed);

    CamPluginCtx* ctx = nullptr;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> opened{false};
    uint32_t frameCounter = 0;
    uint64_t squeezedRun_ = 0;  // frames of the present run left out (capture thread)
    uint32_t fpsWindowFrames = 0;
    double fpsWindowStart = 0.0;
    // Serialises Start and Stop: a Stop from another thread waits for a
    // Start in progress, which notices the stop request and undoes itself.
    std::mutex lifecycleMutex_;
    std::mutex openMutex_;  // guards opening_
    bool opening_ = false;  // the plug-in's open runs
    // A scanned frame's full-size gray plane before downscaling (scanning
    // thread only); kept so that a steady scan allocates none.
    Image scanGray_;
    bool scanFailed_ = false;  // see ScanFailed
    std::atomic<bool> quietStartFailures_{false};
    mutable std::mutex startFailureMutex_;  // guards startFailure_
    std::string startFailure_;
};

// The plug-in's last-error text for `context` (null: the calling thread's
// creation error), copied, with the secrets of the URLs in it masked (it
// goes into log lines, and a plug-in is not trusted to have masked them);
// empty when the slot is absent or answers null.
template <class Entry, class Ctx>
std::string CopyPluginError(const Entry& entry, Ctx* context)
{
    if (entry.api.get_last_error == nullptr)
        return {};
    return ov::RedactSecretsInText(ov::CopyPluginText(entry.api.get_last_error(context)));
}
