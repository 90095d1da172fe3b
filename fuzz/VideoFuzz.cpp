// Fuzz entry of the video files a file scan reads: the shipped FFmpeg camera
// plug-in decodes them, the built-in detector looks at every frame.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "camera/CamPlugin.h"
#include "fuzz/FuzzTargets.h"
#include "plugin_host/DynLib.h"
#include "plugin_host/PluginManager.h"

namespace ov::fuzz {

namespace {

// The shipped plug-ins, loaded once as the station loads them.
struct ShippedPlugins {
    ShippedPlugins()
    {
        spdlog::set_level(spdlog::level::off);  // refused files are logged
        // As the station does: the libraries the plug-in pulls in (FFmpeg,
        // hardware drivers) keep state of their own past their unloading.
        DynLib::KeepClosedLibrariesMapped(true);
        manager.LoadDir(OV_SHIPPED_PLUGIN_DIR);
        camera = manager.cameras.Get("LIBAV");
    }
    PluginManager manager;
    const CameraRegistry::Entry* camera = nullptr;
};

}  // namespace

int VideoFile(const uint8_t* data, size_t size)
{
    static ShippedPlugins plugins;
    if (plugins.camera == nullptr) {
        __builtin_trap();  // the plug-in did not load: nothing would be tested
    }
    const std::string path =
        (std::filesystem::temp_directory_path() / ("ov_fuzz_" + std::to_string(::getpid()) + "_video")).string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CamCfg record;  // the camera defaults, as file-scan mode takes them
    record.id = 1;
    record.device = path;
    MeteorQueue queue(20);
    {
        CamPlugin camera(record, &queue, StationCfg(), *plugins.camera, &plugins.manager.detectors);
        camera.Detect(true, {}, nullptr, nullptr);
    }
    std::filesystem::remove(path);
    return 0;
}

}  // namespace ov::fuzz
