// Reading the camera controls from the options text and writing them to the
// device.

#include "plugins/cam_lumengrab/CameraControls.h"

#include <linux/videodev2.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/cam_lumengrab/SystemCalls.h"
#include "plugins/common/PluginRuntime.h"

using orvanta::plugin::plog;

namespace ov {
namespace {

// "true"/"false" at the start of the value; anything else is absent.
void ReadBool(const char* text, const char* key, bool* given, bool* value)
{
    const char* v = FindJsonValue(text, key);
    if (v == nullptr)
        return;
    if (std::strncmp(v, "true", 4) == 0) {
        *given = true;
        *value = true;
    } else if (std::strncmp(v, "false", 5) == 0) {
        *given = true;
        *value = false;
    }
}

// Takes the number strtod finds at the start of the value and ignores what follows it. Otherwise
// both outputs stay untouched, so the default in CameraControlOptions stands.
void ReadNumber(const char* text, const char* key, bool* given, double* value)
{
    const char* v = FindJsonValue(text, key);
    if (v == nullptr)
        return;
    char* end = nullptr;
    const double number = std::strtod(v, &end);
    // end == v means nothing was converted, as with a quoted number. Infinity and NaN are refused
    // because ApplyCameraControls rounds the value to an integer.
    if (end != v && std::isfinite(number)) {
        *given = true;
        *value = number;
    }
}

}  // namespace

const char* FindJsonValue(const char* text, const char* key)
{
    if (text == nullptr || key == nullptr)
        return nullptr;
    // The quotes are part of the search, so that "gain" does not match inside "gain_auto".
    const std::string quoted = std::string("\"") + key + "\"";
    const char* at = std::strstr(text, quoted.c_str());
    if (at == nullptr)
        return nullptr;
    const char* colon = std::strchr(at + quoted.size(), ':');
    if (colon == nullptr)
        return nullptr;
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t' || *v == '\n' || *v == '\r')
        ++v;
    // Points into `text`, so it lives no longer than that. It may point at the terminating null,
    // which both readers treat as absent.
    return v;
}

// A null text gives the defaults with every "given" flag false, and ApplyCameraControls then
// writes nothing.
CameraControlOptions ParseCameraControlOptions(const char* text)
{
    CameraControlOptions o;
    ReadBool(text, "exposure_auto", &o.exposureModeGiven, &o.exposureAuto);
    ReadNumber(text, "exposure_ms", &o.exposureMsGiven, &o.exposureMs);
    ReadBool(text, "gain_auto", &o.gainModeGiven, &o.gainAuto);
    ReadNumber(text, "gain", &o.gainGiven, &o.gain);
    return o;
}

}  // namespace ov

namespace lumengrab {
namespace {

bool QueryControl(int fd, uint32_t control, v4l2_queryctrl* query)
{
    *query = {};
    query->id = control;
    return Sys().ioctl(fd, VIDIOC_QUERYCTRL, query) == 0;
}

bool SetControl(int fd, uint32_t control, int32_t value)
{
    v4l2_control set{};
    set.id = control;
    set.value = value;
    return Sys().ioctl(fd, VIDIOC_S_CTRL, &set) == 0;
}

// Automatic exposure: full auto, then aperture priority, then shutter
// priority, whichever the camera offers first.
bool SetAutomaticExposure(int fd)
{
    v4l2_queryctrl query;
    if (!QueryControl(fd, V4L2_CID_EXPOSURE_AUTO, &query) || (query.flags & V4L2_CTRL_FLAG_DISABLED) != 0)
        return false;
    for (const int32_t mode : kAutoExposureModes) {
        // The offer is checked before the write because WriteSnapped clamps: with a range of 0 to
        // 1, aperture priority (3) would be written as 1, manual, and still count as success.
        if (OffersExposureMode(fd, query, mode) && WriteSnapped(fd, V4L2_CID_EXPOSURE_AUTO, mode))
            return true;
    }
    return false;
}

}  // namespace

// A menu's range may have holes, so a mode between minimum and maximum is also asked for by its
// index; the driver refuses an index it does not have.
bool OffersExposureMode(int fd, const v4l2_queryctrl& query, int32_t mode)
{
    if (mode < query.minimum || mode > query.maximum)
        return false;
    if (query.type != V4L2_CTRL_TYPE_MENU)
        return true;
    v4l2_querymenu menu{};
    menu.id = query.id;
    menu.index = static_cast<uint32_t>(mode);
    return Sys().ioctl(fd, VIDIOC_QUERYMENU, &menu) == 0;
}

bool WriteSnapped(int fd, uint32_t control, double wanted)
{
    v4l2_queryctrl query;
    // Without a usable range the value goes out unsnapped, its fraction cut off, and the driver's
    // answer decides.
    if (!QueryControl(fd, control, &query) || (query.flags & V4L2_CTRL_FLAG_DISABLED) != 0)
        return SetControl(fd, control, static_cast<int32_t>(wanted));
    const double minimum = query.minimum, maximum = query.maximum;
    // A step of 0 or 1 counts as 1, which also keeps the division below from dividing by zero.
    const double step = query.step >= 2 ? query.step : 1;
    const double clamped = std::fmin(std::fmax(wanted, minimum), maximum);
    // Steps count from the minimum, not from zero: with minimum 3, step 10 and 100 wanted, k is
    // round(9.7) = 10 and 103 is written.
    const double k = std::round((clamped - minimum) / step);  // halves away from zero
    // Rounding up can pass the maximum: with range 0 to 255, step 10 and 255 wanted, k is 26 and
    // 260 is brought back to 255.
    const double snapped = std::fmin(std::fmax(minimum + k * step, minimum), maximum);
    return SetControl(fd, control, static_cast<int32_t>(snapped));
}

void ApplyCameraControls(int fd, const ov::CameraControlOptions& o)
{
    // An exposure time counts only together with "exposure_auto": false; given alone it is
    // ignored. Gain follows the same rule.
    if (o.exposureModeGiven) {
        if (o.exposureAuto) {
            if (!SetAutomaticExposure(fd))
                plog(1, "[cam_lumengrab] Automatic exposure is not supported");
        } else {
            // Manual mode comes first, since a driver may refuse an exposure time while exposure
            // is automatic. Its result is not checked, so the time is tried either way; 10 ms
            // become 100 units.
            WriteSnapped(fd, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL);
            // The control counts units of 100 µs.
            if (o.exposureMsGiven &&
                !WriteSnapped(fd, V4L2_CID_EXPOSURE_ABSOLUTE, static_cast<double>(std::llround(o.exposureMs * 10))))
                plog(3, "[cam_lumengrab] Failed to set manual exposure");
        }
    }
    if (o.gainModeGiven) {
        if (o.gainAuto) {
            if (!WriteSnapped(fd, V4L2_CID_AUTOGAIN, 1))
                plog(1, "[cam_lumengrab] Automatic gain is not supported");
        } else {
            // Automatic gain is switched off before the gain is written, so that it does not
            // override the value.
            WriteSnapped(fd, V4L2_CID_AUTOGAIN, 0);
            if (o.gainGiven && !WriteSnapped(fd, V4L2_CID_GAIN, static_cast<double>(std::llround(o.gain))))
                plog(3, "[cam_lumengrab] Failed to set manual gain");
        }
    }
}

}  // namespace lumengrab
