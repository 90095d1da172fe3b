// The V4L2 camera plug-in's exported descriptor and getter, and the adapters
// that form its table.

#include <cstdlib>

#include "plugins/cam_lumengrab/GrabContext.h"
#include "plugins/cam_lumengrab/Listings.h"
#include "plugins/common/CameraAdapters.h"
#include "plugins/common/PluginRuntime.h"

using orvanta::plugin::Fail;
using orvanta::plugin::Guarded;
using orvanta::plugin::PluginErrorState;

namespace {

// The plain functions behind the common camera adapters.
struct Lumengrab {
    static constexpr const char* kStartFailed = "failed to start camera capture";
    // The new context belongs to the caller.
    static CamPluginCtx* Create() { return new CamPluginCtx(); }
    // The namespace must be spelled out: a bare IsBusy would find this member and call itself
    // without end.
    static bool IsBusy(const CamPluginCtx& ctx) { return lumengrab::IsBusy(ctx); }
    static bool Open(CamPluginCtx& ctx, const char* device, int32_t width, int32_t height, int32_t fps,
                     const char* options)
    {
        return lumengrab::cam_plugin_open(ctx, device, width, height, fps, options);
    }
    static std::string OpenFailure(const CamPluginCtx& ctx) { return lumengrab::OpenFailure(ctx); }
    static bool Start(CamPluginCtx& ctx, CamFrameCallback onFrame, void* user)
    {
        return lumengrab::cam_plugin_start(ctx, onFrame, user);
    }
    static void Stop(CamPluginCtx& ctx) { lumengrab::cam_plugin_stop(ctx); }
    static void Close(CamPluginCtx& ctx) { lumengrab::cam_plugin_close(ctx); }
};
using Adapters = orvanta::plugin::CameraAdapters<Lumengrab>;

// One listing slot: arguments, the plain function, its failure text.
template <class List>
PluginStatus Listing(CamPluginCtx* ctx, bool argumentsOk, char** out, const char* what, List&& list)
{
    // Taken before ctx is checked, because Guarded and Fail need it to report a null ctx as well.
    PluginErrorState* state = Adapters::StateOf(ctx);
    const std::string name(what);
    // The temporary message string lives until the whole call expression ends, so the pointer
    // stays valid while Guarded runs.
    return Guarded(state, ("unknown list_" + name + " exception").c_str(), [&] {
        // A refusal here leaves the caller's output as it was; past this point it is null unless a
        // listing succeeds.
        if (ctx == nullptr || out == nullptr || !argumentsOk)
            return Fail(state, PluginStatus::InvalidArgument, "invalid list_" + name + " arguments");
        *out = nullptr;
        *out = list();
        // Null means failure; a listing that found nothing is the text "[]" and counts as success.
        if (*out == nullptr)
            return Fail(state, PluginStatus::Failed, "failed to enumerate camera " + name);
        // Only a successful listing wipes the earlier error.
        ctx->errors.Clear();
        return PluginStatus::Ok;
    });
}

PluginStatus V1ListDevices(CamPluginCtx* ctx, char** out)
{
    return Listing(ctx, true, out, "devices", [] { return lumengrab::cam_plugin_list_devices(); });
}

// Only a null id is an invalid argument. An empty one passes, gets no path from DevicePathFromId
// and ends as Failed.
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

// The listings come from malloc inside this library, so they must come back here rather than go to
// the host's own allocator. Null is allowed.
void V1FreeString(char* text)
{
    std::free(text);
}

// Starts from the common adapter table and then sets the three listing slots and the string
// release, which are this plug-in's own.
CamPluginApiV1 OwnTable()
{
    CamPluginApiV1 api = Adapters::Table();
    api.list_devices = V1ListDevices;
    api.list_formats = V1ListFormats;
    api.list_controls = V1ListControls;
    api.free_string = V1FreeString;
    return api;
}

}  // namespace

extern "C" OV_PLUGIN_EXPORT const char* plugin_info(void)
{
    // Two adjacent literals join into one JSON text with static lifetime, so the host must not
    // free it.
    return R"({"category":"camera","type":"V4L2","name":"V4L2 Camera","plugin_version":"1.0.0",)"
           R"("api_major":1,"api_minor":2,"min_host_minor":0})";
}

// The host's minor version is not consulted: each host is offered the same table.
extern "C" OV_PLUGIN_EXPORT PluginStatus cam_plugin_get_api_v1(uint32_t /*host_minor*/, CamPluginApiV1* api)
{
    return orvanta::plugin::CopyTable(OwnTable(), api, "invalid camera API output table",
                                      "unknown camera API getter exception");
}
