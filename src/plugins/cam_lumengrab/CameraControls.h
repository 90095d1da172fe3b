#pragma once
// Exposure and gain of a V4L2 camera from the station's options text.

#include <linux/videodev2.h>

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

// Automatic exposure modes in the order they are preferred: full auto,
// aperture priority, shutter priority.
inline constexpr int32_t kAutoExposureModes[] = {V4L2_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY,
                                                 V4L2_EXPOSURE_SHUTTER_PRIORITY};

// Whether the exposure-mode control described by `query` offers `mode`:
// within its range and, for a menu, a menu entry the driver knows.
bool OffersExposureMode(int fd, const v4l2_queryctrl& query, int32_t mode);

// Applies the exposure and gain the options ask for; failures only log.
void ApplyCameraControls(int fd, const ov::CameraControlOptions& options);

}  // namespace lumengrab
