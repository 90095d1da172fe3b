#pragma once
// The V4L2 camera plug-in's context and the plain functions behind its live
// slots. The adapters check arguments and state before calling them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "plugin_api/cam_plugin_api_v1.h"
#include "plugins/cam_lumengrab/CameraControls.h"
#include "plugins/cam_lumengrab/V4l2Device.h"
#include "plugins/common/PluginRuntime.h"

// One camera. The capture object is used by one thread at a time: open and
// close refuse or join the capture thread first.
struct CamPluginCtx {
    std::unique_ptr<lumengrab::V4l2Capture> capture;  // null when not open or while reconnecting
    std::thread captureThread;
    std::atomic<bool> running{false};  // set by start, cleared only by stop
    CamFrameCallback onFrame = nullptr;
    void* frameUser = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 30;
    std::string deviceId;
    std::string devicePath;  // the node the id names: "0", "video0" and "/dev/video0" all name /dev/video0
    std::string formatName;  // "UYVY" or "MJPEG"
    ov::CameraControlOptions controls;
    orvanta::plugin::PluginErrorState errors;
};

namespace lumengrab {

bool IsBusy(const CamPluginCtx& ctx);
bool cam_plugin_open(CamPluginCtx& ctx, const char* deviceId, int32_t width, int32_t height, int32_t fps,
                     const char* options);
// The last-error text of a failed open: it names the node that was tried.
std::string OpenFailure(const CamPluginCtx& ctx);
bool cam_plugin_start(CamPluginCtx& ctx, CamFrameCallback onFrame, void* user);
void cam_plugin_stop(CamPluginCtx& ctx);
void cam_plugin_close(CamPluginCtx& ctx);

}  // namespace lumengrab
