#pragma once
// Exposure and gain of a V4L2 camera from the station's options text.

#include <cstdint>

namespace ov {

// What the options text asks for; a "given" flag says the key was found.
struct CameraControlOptions {
    bool exposureModeGiven = false;
    bool exposureAuto = true;
    bool exposureMsGiven = false;
    double exposureMs = 10.0;
    bool gainModeGiven = false;
    bool gainAuto = true;
    bool gainGiven = false;
    double gain = 0.0;  // the control's raw units
};

// Start of the value of "key" in `text`: the first quoted occurrence of the
// key, then the first ':' after it, then blanks skipped. A substring search,
// not a JSON parser. Null when absent.
const char* FindJsonValue(const char* text, const char* key);

CameraControlOptions ParseCameraControlOptions(const char* text);

}  // namespace ov

namespace lumengrab {

// Writes `wanted` to a control, snapped to its range and step; true when
// the driver took it.
bool WriteSnapped(int fd, uint32_t control, double wanted);

// Applies the exposure and gain the options ask for; failures only log.
void ApplyCameraControls(int fd, const ov::CameraControlOptions& options);

}  // namespace lumengrab
