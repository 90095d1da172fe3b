#pragma once
// The camera table's common adapters (set_log, create, destroy,
// get_last_error, open, close, start, stop) over one camera plug-in's plain
// functions. `Camera` supplies them as static members:
//   IsBusy(ctx)                   running, or a capture thread not yet joined
//   Open(ctx, device, w, h, fps, options) -> bool
//   Start(ctx, callback, user)    -> bool (false without an open source)
//   Stop(ctx), Close(ctx)
//   OpenFailure(ctx)              the failure text of an open that failed
//   kStartFailed                  the failure text of a start that failed
// CamPluginCtx is the plug-in's own context with an `errors` member.

#include "plugin_api/cam_plugin_api_v1.h"
#include "plugins/common/PluginRuntime.h"

namespace orvanta::plugin {

template <class Camera>
struct CameraAdapters {
    static PluginErrorState* StateOf(CamPluginCtx* ctx) { return ctx != nullptr ? &ctx->errors : nullptr; }

    static void V1SetLog(PluginLogCallback callback, void* user) { SetLog(callback, user); }

    static PluginStatus V1Create(CamPluginCtx** out)
    {
        return Guarded(nullptr, "unknown create exception", [&] {
            if (out == nullptr)
                return Fail(nullptr, PluginStatus::InvalidArgument, "create output is null");
            *out = nullptr;
            *out = Camera::Create();
            PluginErrorState::ClearCreate();
            return PluginStatus::Ok;
        });
    }

    static void V1Destroy(CamPluginCtx* ctx)
    {
        if (ctx == nullptr)
            return;
        GuardedVoid(StateOf(ctx), "unknown destroy exception", [&] { Camera::Close(*ctx); });
        delete ctx;
    }

    static const char* V1GetLastError(CamPluginCtx* ctx)
    {
        return LastError(StateOf(ctx), "unknown get_last_error exception");
    }

    static PluginStatus V1Open(CamPluginCtx* ctx, const char* device, int32_t width, int32_t height, int32_t fps,
                               const char* options)
    {
        PluginErrorState* state = StateOf(ctx);
        return Guarded(state, "unknown open exception", [&] {
            if (ctx == nullptr || device == nullptr || width < 0 || height < 0 || fps < 0)
                return Fail(state, PluginStatus::InvalidArgument, "invalid open arguments");
            if (Camera::IsBusy(*ctx))
                return Fail(state, PluginStatus::AlreadyRunning, "camera is already running");
            if (!Camera::Open(*ctx, device, width, height, fps, options))
                return Fail(state, PluginStatus::Failed, Camera::OpenFailure(*ctx));
            ctx->errors.Clear();
            return PluginStatus::Ok;
        });
    }

    static void V1Close(CamPluginCtx* ctx)
    {
        if (ctx == nullptr)
            return;
        GuardedVoid(&ctx->errors, "unknown close exception", [&] {
            Camera::Close(*ctx);
            ctx->errors.Clear();
        });
    }

    static PluginStatus V1Start(CamPluginCtx* ctx, CamFrameCallback onFrame, void* user)
    {
        PluginErrorState* state = StateOf(ctx);
        return Guarded(state, "unknown start exception", [&] {
            if (ctx == nullptr || onFrame == nullptr)
                return Fail(state, PluginStatus::InvalidArgument, "invalid start arguments");
            if (Camera::IsBusy(*ctx))
                return Fail(state, PluginStatus::AlreadyRunning, "camera is already running");
            if (!Camera::Start(*ctx, onFrame, user))
                return Fail(state, PluginStatus::Failed, Camera::kStartFailed);
            ctx->errors.Clear();
            return PluginStatus::Ok;
        });
    }

    // Leaves the error text alone: the host may stop beside an open on
    // another thread, and the open's failure must reach it with its reason.
    static void V1Stop(CamPluginCtx* ctx)
    {
        if (ctx == nullptr)
            return;
        GuardedVoid(&ctx->errors, "unknown stop exception", [&] { Camera::Stop(*ctx); });
    }

    // The table with the common slots filled; the plug-in adds its own.
    static CamPluginApiV1 Table()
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
        return api;
    }
};

}  // namespace orvanta::plugin
