// The FFmpeg video reader's exported descriptor and getter, and the adapters
// that form its table. The reader never logs.

#include <cstring>
#include <new>

#include "plugins/common/AvLog.h"
#include "plugins/common/PluginRuntime.h"
#include "plugins/vreader_reelscan/ReelscanReader.h"

using orvanta::plugin::PluginErrorState;

namespace {

PluginStatus CreateFailure(PluginStatus status, const char* text)
{
    return static_cast<PluginStatus>(PluginErrorState::FailCreate(static_cast<uint32_t>(status), text));
}

// Runs a slot's body; an exception is recorded in the context (status 6)
// or, without one, as the thread's create error.
template <class Body>
PluginStatus Guarded(VReaderPluginCtx* ctx, const char* unknownText, Body&& body) noexcept
{
    auto record = [&](const char* text) {
        try {
            if (ctx != nullptr)
                return reelscan::Failure(*ctx, PluginStatus::Exception, text);
        } catch (...) {
        }
        return CreateFailure(PluginStatus::Exception, text);
    };
    try {
        return body();
    } catch (const std::exception& e) {
        return record(e.what());
    } catch (...) {
        return record(unknownText);
    }
}

// FFmpeg's own lines are the only ones this plug-in logs.
void V1SetLog(PluginLogCallback callback, void* user)
{
    orvanta::plugin::SetLog(callback, user);
}

PluginStatus V1Create(VReaderPluginCtx** out)
{
    return Guarded(nullptr, "unknown libav reader create exception", [&] {
        if (out == nullptr)
            return CreateFailure(PluginStatus::InvalidArgument, "create output is null");
        *out = nullptr;
        orvanta::plugin::ForwardAvLog("[vreader_reelscan]");
        *out = new (std::nothrow) VReaderPluginCtx();
        if (*out == nullptr)
            return CreateFailure(PluginStatus::Exception, "libav reader context allocation failed");
        PluginErrorState::ClearCreate();
        return PluginStatus::Ok;
    });
}

void V1Destroy(VReaderPluginCtx* ctx)
{
    if (ctx == nullptr)
        return;
    Guarded(nullptr, "unknown libav reader destroy exception", [&] {
        reelscan::CloseDecoder(*ctx);
        return PluginStatus::Ok;
    });
    delete ctx;
}

const char* V1GetLastError(VReaderPluginCtx* ctx)
{
    try {
        return ctx != nullptr ? ctx->errorText.c_str() : PluginErrorState::CreateText();
    } catch (...) {
        CreateFailure(PluginStatus::Exception, "unknown libav reader get_last_error exception");
        return PluginErrorState::CreateText();
    }
}

PluginStatus V1Open(VReaderPluginCtx* ctx, const char* path, const char* /*options_json: not read*/)
{
    return Guarded(ctx, "unknown libav reader open exception", [&] {
        if (ctx == nullptr)
            return PluginStatus::InvalidArgument;
        if (path == nullptr || path[0] == '\0')
            return reelscan::Failure(*ctx, PluginStatus::InvalidArgument, "invalid video path");
        return reelscan::OpenFile(*ctx, path);
    });
}

void V1Close(VReaderPluginCtx* ctx)
{
    if (ctx == nullptr)
        return;
    Guarded(ctx, "unknown libav reader close exception", [&] {
        reelscan::CloseDecoder(*ctx);
        ctx->errorText.clear();
        ctx->errorStatus = 0;
        return PluginStatus::Ok;
    });
}

PluginStatus V1ReadFrame(VReaderPluginCtx* ctx, VReaderFrame* frame)
{
    return Guarded(ctx, "unknown libav reader read_frame exception", [&] {
        if (frame == nullptr) {
            return ctx != nullptr
                       ? reelscan::Failure(*ctx, PluginStatus::InvalidArgument, "invalid reader read_frame arguments")
                       : PluginStatus::InvalidArgument;
        }
        std::memset(static_cast<void*>(frame), 0, sizeof *frame);
        if (ctx == nullptr)
            return PluginStatus::InvalidArgument;
        return reelscan::ReadFrame(*ctx, *frame);
    });
}

int32_t V1Width(VReaderPluginCtx* ctx)
{
    return ctx != nullptr ? ctx->width : 0;
}

int32_t V1Height(VReaderPluginCtx* ctx)
{
    return ctx != nullptr ? ctx->height : 0;
}

double V1Fps(VReaderPluginCtx* ctx)
{
    return ctx != nullptr ? ctx->fps : 0.0;
}

VReaderPluginApiV1 OwnTable()
{
    VReaderPluginApiV1 api{};
    api.struct_size = sizeof(VReaderPluginApiV1);
    api.api_minor = OV_PLUGIN_API_MINOR;
    api.set_log = V1SetLog;
    api.create = V1Create;
    api.destroy = V1Destroy;
    api.get_last_error = V1GetLastError;
    api.open = V1Open;
    api.close = V1Close;
    api.read_frame = V1ReadFrame;
    api.width = V1Width;
    api.height = V1Height;
    api.fps = V1Fps;
    return api;
}

}  // namespace

extern "C" OV_PLUGIN_EXPORT const char* plugin_info(void)
{
    orvanta::plugin::ForwardAvLog("[vreader_reelscan]");
    return R"({"category":"video_reader","type":"LIBAV","name":"libav Video Reader","plugin_version":"1.0.0",)"
           R"("api_major":1,"api_minor":2,"min_host_minor":0})";
}

extern "C" OV_PLUGIN_EXPORT PluginStatus vreader_plugin_get_api_v1(uint32_t /*host_minor*/, VReaderPluginApiV1* api)
{
    return orvanta::plugin::CopyTable(OwnTable(), api, "invalid libav reader API output table",
                                      "unknown libav reader API getter exception");
}
