// The V4L2 camera plug-in's exported descriptor and getter, and the adapters
// that form its table.

#include <cstdlib>

#include "plugins/cam_lumengrab/GrabContext.h"
#include "plugins/cam_lumengrab/Listings.h"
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
        *out = new CamPluginCtx();
        PluginErrorState::ClearCreate();
        return PluginStatus::Ok;
    });
}

void V1Destroy(CamPluginCtx* ctx)
{
    if (ctx == nullptr)
        return;
    GuardedVoid(StateOf(ctx), "unknown destroy exception", [&] { lumengrab::cam_plugin_close(*ctx); });
    delete ctx;
}

const char* V1GetLastError(CamPluginCtx* ctx)
{
    return orvanta::plugin::LastError(StateOf(ctx), "unknown get_last_error exception");
}

PluginStatus V1Open(CamPluginCtx* ctx, const char* deviceId, int32_t width, int32_t height, int32_t fps,
                    const char* options)
{
    PluginErrorState* state = StateOf(ctx);
    return Guarded(state, "unknown open exception", [&] {
        if (ctx == nullptr || deviceId == nullptr || width < 0 || height < 0 || fps < 0)
            return Fail(state, PluginStatus::InvalidArgument, "invalid open arguments");
        if (lumengrab::IsBusy(*ctx))
            return Fail(state, PluginStatus::AlreadyRunning, "camera is already running");
        if (!lumengrab::cam_plugin_open(*ctx, deviceId, width, height, fps, options))
            return Fail(state, PluginStatus::Failed, "failed to open camera device");
        ctx->errors.Clear();
        return PluginStatus::Ok;
    });
}

void V1Close(CamPluginCtx* ctx)
{
    if (ctx == nullptr)
        return;
    GuardedVoid(&ctx->errors, "unknown close exception", [&] {
        lumengrab::cam_plugin_close(*ctx);
        ctx->errors.Clear();
    });
}

PluginStatus V1Start(CamPluginCtx* ctx, CamFrameCallback onFrame, void* user)
{
    PluginErrorState* state = StateOf(ctx);
    return Guarded(state, "unknown start exception", [&] {
        if (ctx == nullptr || onFrame == nullptr)
            return Fail(state, PluginStatus::InvalidArgument, "invalid start arguments");
        if (lumengrab::IsBusy(*ctx))
            return Fail(state, PluginStatus::AlreadyRunning, "camera is already running");
        if (!lumengrab::cam_plugin_start(*ctx, onFrame, user))
            return Fail(state, PluginStatus::Failed, "failed to start camera capture");
        ctx->errors.Clear();
        return PluginStatus::Ok;
    });
}

void V1Stop(CamPluginCtx* ctx)
{
    if (ctx == nullptr)
        return;
    GuardedVoid(&ctx->errors, "unknown stop exception", [&] {
        lumengrab::cam_plugin_stop(*ctx);
        ctx->errors.Clear();
    });
}

// One listing slot: arguments, the plain function, its failure text.
template <class List>
PluginStatus Listing(CamPluginCtx* ctx, bool argumentsOk, char** out, const char* what, List&& list)
{
    PluginErrorState* state = StateOf(ctx);
    const std::string name(what);
    return Guarded(state, ("unknown list_" + name + " exception").c_str(), [&] {
        if (ctx == nullptr || out == nullptr || !argumentsOk)
            return Fail(state, PluginStatus::InvalidArgument, "invalid list_" + name + " arguments");
        *out = nullptr;
        *out = list();
        if (*out == nullptr)
            return Fail(state, PluginStatus::Failed, "failed to enumerate camera " + name);
        ctx->errors.Clear();
        return PluginStatus::Ok;
    });
}

PluginStatus V1ListDevices(CamPluginCtx* ctx, char** out)
{
    return Listing(ctx, true, out, "devices", [] { return lumengrab::cam_plugin_list_devices(); });
}

PluginStatus V1ListFormats(CamPluginCtx* ctx, const char* deviceId, char** out)
{
    return Listing(ctx, deviceId != nullptr, out, "formats",
                   [&] { return lumengrab::cam_plugin_list_formats(deviceId); });
}

PluginStatus V1ListControls(CamPluginCtx* ctx, const char* deviceId, char** out)
{
    return Listing(ctx, deviceId != nullptr, out, "controls",
                   [&] { return lumengrab::cam_plugin_list_controls(deviceId); });
}

void V1FreeString(char* text)
{
    std::free(text);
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
    api.list_devices = V1ListDevices;
    api.list_formats = V1ListFormats;
    api.list_controls = V1ListControls;
    api.free_string = V1FreeString;
    return api;
}

}  // namespace

extern "C" OV_PLUGIN_EXPORT const char* plugin_info(void)
{
    return R"({"category":"camera","type":"V4L2","name":"V4L2 Camera","plugin_version":"1.0.0",)"
           R"("api_major":1,"api_minor":2,"min_host_minor":0})";
}

extern "C" OV_PLUGIN_EXPORT PluginStatus cam_plugin_get_api_v1(uint32_t /*host_minor*/, CamPluginApiV1* api)
{
    return orvanta::plugin::CopyTable(OwnTable(), api, "invalid camera API output table",
                                      "unknown camera API getter exception");
}
