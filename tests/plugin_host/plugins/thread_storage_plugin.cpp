// A plug-in with state of its own in each calling thread: every call of its
// getter gives the calling thread its own block of the plug-in's thread
// storage, as FFmpeg and driver libraries do in the threads that call them.
#include <cstring>

#include "plugin_api/plugin_api.h"

namespace {

// Small enough that the loader gives each thread its block from malloc.
thread_local char scratch[100];

}  // namespace

extern "C" OV_PLUGIN_EXPORT const char* plugin_info()
{
    return R"({"category":"video_exporter","type":"THREADSTORE"})";
}

extern "C" OV_PLUGIN_EXPORT PluginStatus vexp_plugin_get_api_v1(uint32_t, VexpPluginApiV1* api)
{
    std::memset(scratch, 1, sizeof scratch);
    if (api != nullptr)
        std::memset(api, 0, sizeof *api);
    return PluginStatus::Ok;
}
