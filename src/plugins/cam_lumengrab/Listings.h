#pragma once
// What a set-up tool asks of the V4L2 plug-in without opening a capture:
// the capture devices, one device's modes and its exposure and gain
// controls, each as a compact JSON text allocated with malloc.

#include <string>

namespace ov {

// One control's description in the controls listing.
struct CameraControlCapability {
    bool supported = false;
    double min = 0;
    double max = 0;
    double step = 1;
    double defaultValue = 0;
    double value = 0;
    bool autoSupported = false;
    bool manualSupported = false;
    bool autoOn = false;
    const char* unit = "raw";
};

// Appends `"name":{...}` (after a comma when asked).
void AppendControlJson(std::string& text, const char* name, const CameraControlCapability& control, bool commaFirst);

}  // namespace ov

namespace lumengrab {

// "0" -> "/dev/video0", "video0" -> "/dev/video0", "/dev/..." unchanged;
// empty for a null or empty id.
std::string DevicePathFromId(const char* id);
std::string JsonEscape(const std::string& text);

// Each gives null when the device cannot be examined or the text cannot be
// allocated.
char* cam_plugin_list_devices();
char* cam_plugin_list_formats(const char* deviceId);
char* cam_plugin_list_controls(const char* deviceId);

}  // namespace lumengrab
