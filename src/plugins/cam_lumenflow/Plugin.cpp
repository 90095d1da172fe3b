// The FFmpeg camera plug-in's exported descriptor and getter, and the
// adapters that form its table.

#include <mutex>
#include <new>

#include "plugins/cam_lumenflow/Capture.h"
#include "plugins/cam_lumenflow/FileScan.h"
#include "plugins/common/AvLog.h"
#include "plugins/common/CameraAdapters.h"
#include "plugins/common/PluginRuntime.h"

using orvanta::plugin::Fail;
using orvanta::plugin::Guarded;
using orvanta::plugin::PluginErrorState;

namespace {

// The plain functions behind the common camera adapters.
struct Lumenflow {
    static constexpr const char* kStartFailed = "failed to start video capture";
    static CamPluginCtx* Create()
    {
        orvanta::plugin::ForwardAvLog("[cam_lumenflow]");
        return new CamPluginCtx();
    }
    static bool IsBusy(const CamPluginCtx& ctx) { return lumenflow::IsBusy(ctx); }
    static bool Open(CamPluginCtx& ctx, const char* source, int32_t width, int32_t height, int32_t fps,
                     const char* /*options: not read*/)
    {
        return lumenflow::cam_plugin_open(ctx, source, width, height, fps);
    }
    static std::string OpenFailure(const CamPluginCtx&) { return "failed to open video source"; }
    static bool Start(CamPluginCtx& ctx, CamFrameCallback onFrame, void* user)
    {
        return lumenflow::cam_plugin_start(ctx, onFrame, user);
    }
    static void Stop(CamPluginCtx& ctx) { lumenflow::cam_plugin_stop(ctx); }
    static void Close(CamPluginCtx& ctx) { lumenflow::cam_plugin_close(ctx); }
};
using Adapters = orvanta::plugin::CameraAdapters<Lumenflow>;

PluginStatus V1ScanFile(CamPluginCtx* ctx, const char* path, CamFrameCallback onFrame, void* frameUser,
                        CamProgressCallback onProgress, void* progressUser, const volatile int32_t* cancel, double* fps,
                        int64_t* frameCount, int64_t* birthTime)
{
    PluginErrorState* state = Adapters::StateOf(ctx);
    return Guarded(state, "unknown scan_file exception", [&] {
        if (ctx == nullptr || path == nullptr || onFrame == nullptr)
            return Fail(state, PluginStatus::InvalidArgument, "invalid scan_file arguments");
        if (PluginCancelRequested(cancel))
            return Fail(state, PluginStatus::Cancelled, "file scan cancelled");
        std::string failure;
        const int scanned = lumenflow::cam_plugin_scan_file(path, onFrame, frameUser, onProgress, progressUser, cancel,
                                                            fps, frameCount, birthTime, failure);
        // A cancel that arrives after the last picture still counts: the
        // host asked for it and must not take the scan as complete.
        if (PluginCancelRequested(cancel))
            return Fail(state, PluginStatus::Cancelled, "file scan cancelled");
        if (scanned < 0)
            return Fail(state, PluginStatus::Failed, "failed to scan video file: " + failure);
        ctx->errors.Clear();
        return PluginStatus::Ok;
    });
}

PluginStatus V1Open(CamPluginCtx* ctx, const char* source, int32_t width, int32_t height, int32_t fps,
                    const char* options)
{
    const PluginStatus status = Adapters::V1Open(ctx, source, width, height, fps, options);
    if (ctx != nullptr)
        lumenflow::EndOpening(*ctx);
    return status;
}

// A stop while open runs on another thread (the host gives up on a source
// that does not answer) only makes the open give up: the open itself
// releases what it made and records the failure. Under the gate, so that an
// open beginning meanwhile waits until this stop is done.
void V1Stop(CamPluginCtx* ctx)
{
    if (ctx == nullptr)
        return;
    const std::lock_guard gate(ctx->openGate);
    if (ctx->opening) {
        ctx->stopRequested.store(true);
        return;
    }
    Adapters::V1Stop(ctx);
}

// start with stamped frames and the stream-lost event, through `launch`;
// checked as start is.
template <class OnFrame, class Launch>
PluginStatus StartWithEvents(CamPluginCtx* ctx, OnFrame onFrame, CamStreamEventCallback onEvent, void* user,
                             Launch launch)
{
    PluginErrorState* state = Adapters::StateOf(ctx);
    return Guarded(state, "unknown start exception", [&] {
        if (ctx == nullptr || onFrame == nullptr || onEvent == nullptr)
            return Fail(state, PluginStatus::InvalidArgument, "invalid start arguments");
        if (lumenflow::IsBusy(*ctx))
            return Fail(state, PluginStatus::AlreadyRunning, "camera is already running");
        if (!launch(*ctx, onFrame, onEvent, user))
            return Fail(state, PluginStatus::Failed, Lumenflow::kStartFailed);
        ctx->errors.Clear();
        return PluginStatus::Ok;
    });
}

PluginStatus V1StartTimed(CamPluginCtx* ctx, CamTimedFrameCallback onFrame, CamStreamEventCallback onEvent, void* user)
{
    return StartWithEvents(ctx, onFrame, onEvent, user, lumenflow::cam_plugin_start_timed);
}

PluginStatus V1StartArrived(CamPluginCtx* ctx, CamArrivedFrameCallback onFrame, CamStreamEventCallback onEvent,
                            void* user)
{
    return StartWithEvents(ctx, onFrame, onEvent, user, lumenflow::cam_plugin_start_arrived);
}

CamPluginApiV1 OwnTable()
{
    CamPluginApiV1 api = Adapters::Table();
    api.open = V1Open;
    api.stop = V1Stop;
    api.start_timed = V1StartTimed;
    api.start_arrived = V1StartArrived;
    api.scan_file = V1ScanFile;
    return api;
}

}  // namespace

extern "C" OV_PLUGIN_EXPORT const char* plugin_info(void)
{
    orvanta::plugin::ForwardAvLog("[cam_lumenflow]");
    return R"({"category":"camera","type":"LIBAV","name":"FFmpeg/libav Camera","plugin_version":"1.0.0",)"
           R"("api_major":1,"api_minor":2,"min_host_minor":0})";
}

extern "C" OV_PLUGIN_EXPORT PluginStatus cam_plugin_get_api_v1(uint32_t /*host_minor*/, CamPluginApiV1* api)
{
    return orvanta::plugin::CopyTable(OwnTable(), api, "invalid camera API output table",
                                      "unknown camera API getter exception");
}
