// A plug-in written in C++ whose getter lets an exception escape: outside
// the interface, but the host must survive it and read the message while
// the library is still open.
#include <stdexcept>
#include <string>

#include "plugin_api/plugin_api.h"

namespace {

// Lives in this library, so reading it after dlclose would fault.
class GetterFailure : public std::runtime_error {
public:
    GetterFailure() : std::runtime_error(std::string("getter exploded in ") + "vexp_throws") {}
};

}  // namespace

extern "C" OV_PLUGIN_EXPORT const char* plugin_info()
{
    return R"({"category":"video_exporter","type":"THROWS"})";
}

extern "C" OV_PLUGIN_EXPORT PluginStatus vexp_plugin_get_api_v1(uint32_t, VexpPluginApiV1*)
{
    throw GetterFailure();
}
