// The FFmpeg camera plug-in's exported descriptor and getter, and the
// adapters that form its table.

#include <new>

#include "plugins/cam_lumenflow/Capture.h"
#include "plugins/cam_lumenflow/FileScan.h"
#include "plugins/common/PluginRuntime.h"

using orvanta::plugin::Fail;
using orvanta::plugin::Guarded;
using orvanta::plugin::GuardedVoid;
using orvanta::plugin::PluginErrorState;

namespace {

PluginErrorState* StateOf(CamPluginCtx* ctx)
{
    return ctx != nullptr ? &ctx->errors : nullptr;
}

void V1SetLog(PluginLogCallback callback, void* user)
{
    orvanta::plugin::SetLog(callback, user);
}

PluginStatus V1Create(CamPluginCtx** out)
{
    return Guarded(nullptr, "unknown create exception", [&] {
        if (out == nullptr)
            return Fail(nullptr, PluginStatus::InvalidArgument, "create output is null");
        *out = nullptr;
        av_log_set_level(AV_LOG_WARNING);
        *out = new CamPluginCtx();
        PluginErrorState::ClearCreate();
        return PluginStatus::Ok;
    });
}

void V1Destroy(CamPluginCtx* ctx)
{
    if (ctx == nullptr)
        return;
    GuardedVoid(StateOf(ctx), "unknown destroy exception", [&] { lumenflow::cam_plugin_close(*ctx); });
    delete ctx;
}

const char* V1GetLastError(CamPluginCtx* ctx)
{
    return orvanta::plugin::LastError(StateOf(ctx), "unknown get_last_error exception");
}

PluginStatus V1Open(CamPluginCtx* ctx, const char* source, int32_t width, int32_t height, int32_t fps,
                    const char* /*options_json: not read*/)
{
    PluginErrorState* state = StateOf(ctx);
    return Guarded(state, "unknown open exception", [&] {
        if (ctx == nullptr || source == nullptr || width < 0 || height < 0 || fps < 0)
            return Fail(state, PluginStatus::InvalidArgument, "invalid open arguments");
        if (lumenflow::IsBusy(*ctx))
            return Fail(state, PluginStatus::AlreadyRunning, "camera is already running");
        if (!lumenflow::cam_plugin_open(*ctx, source, width, height, fps))
            return Fail(state, PluginStatus::Failed, "failed to open video source");
        ctx->errors.Clear();
        return PluginStatus::Ok;
    });
}

void V1Close(CamPluginCtx* ctx)
{
    if (ctx == nullptr)
        return;
    GuardedVoid(&ctx->errors, "unknown close exception", [&] {
        lumenflow::cam_plugin_close(*ctx);
        ctx->errors.Clear();
    });
}

PluginStatus V1Start(CamPluginCtx* ctx, CamFrameCallback onFrame, void* user)
{
    PluginErrorState* state = StateOf(ctx);
    return Guarded(state, "unknown start exception", [&] {
        if (ctx == nullptr || onFrame == nullptr)
            return Fail(state, PluginStatus::InvalidArgument, "invalid start arguments");
        if (lumenflow::IsBusy(*ctx))
            return Fail(state, PluginStatus::AlreadyRunning, "camera is already running");
        if (!lumenflow::cam_plugin_start(*ctx, onFrame, user))
            return Fail(state, PluginStatus::Failed, "failed to start video capture");
        ctx->errors.Clear();
        return PluginStatus::Ok;
    });
}

void V1Stop(CamPluginCtx* ctx)
{
    if (ctx == nullptr)
        return;
    GuardedVoid(&ctx->errors, "unknown stop exception", [&] {
        lumenflow::cam_plugin_stop(*ctx);
        ctx->errors.Clear();
    });
}

PluginStatus V1ScanFile(CamPluginCtx* ctx, const char* path, CamFrameCallback onFrame, void* frameUser,
                        CamProgressCallback onProgress, void* progressUser, const volatile int32_t* cancel, double* fps,
                        int64_t* frameCount, int64_t* birthTime)
{
    PluginErrorState* state = StateOf(ctx);
    return Guarded(state, "unknown scan_file exception", [&] {
        if (ctx == nullptr || path == nullptr || onFrame == nullptr)
            return Fail(state, PluginStatus::InvalidArgument, "invalid scan_file arguments");
        if (PluginCancelRequested(cancel))
            return Fail(state, PluginStatus::Cancelled, "file scan cancelled");
        const int scanned = lumenflow::cam_plugin_scan_file(path, onFrame, frameUser, onProgress, progressUser, cancel,
                                                            fps, frameCount, birthTime);
        // A cancel that arrives after the last picture still counts: the
        // host asked for it and must not take the scan as complete.
        if (PluginCancelRequested(cancel))
            return Fail(state, PluginStatus::Cancelled, "file scan cancelled");
        if (scanned < 0)
            return Fail(state, PluginStatus::Failed, "failed to scan video file");
        ctx->errors.Clear();
        return PluginStatus::Ok;
    });
}

CamPluginApiV1 OwnTable()
{
    CamPluginApiV1 api{};
    api.struct_size = sizeof(CamPluginApiV1);
    api.api_minor = OV_PLUGIN_API_MINOR;
    api.set_log = V1SetLog;
    api.create = V1Create;
    api.destroy = V1Destroy;
    api.get_last_error = V1GetLastError;
    api.open = V1Open;
    api.close = V1Close;
    api.start = V1Start;
    api.stop = V1Stop;
    api.scan_file = V1ScanFile;
    return api;
}

}  // namespace

extern "C" OV_PLUGIN_EXPORT const char* plugin_info(void)
{
    av_log_set_level(AV_LOG_WARNING);
    return R"({"category":"camera","type":"LIBAV","name":"FFmpeg/libav Camera","plugin_version":"1.0.0",)"
           R"("api_major":1,"api_minor":2,"min_host_minor":0})";
}

extern "C" OV_PLUGIN_EXPORT PluginStatus cam_plugin_get_api_v1(uint32_t /*host_minor*/, CamPluginApiV1* api)
{
    return orvanta::plugin::CopyTable(OwnTable(), api, "invalid camera API output table",
                                      "unknown camera API getter exception");
}
