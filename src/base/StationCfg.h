#pragma once

// The observing site. Also the row record of the "station" table.

#include <cmath>
#include <cstdint>
#include <string>

namespace ov {

struct StationCfg {
    int32_t id = -1;  // -1 is the lowest id the configuration reader accepts
    std::string name = "MySite";
    float longitude = 110.0f;  // degrees, east positive
    float latitude = 23.0f;    // degrees, north positive
    float altitude = 20.0f;    // metres
    float utcoffset = 8.0f;    // hours from UTC to local time
};

// The widest longitude the configuration accepts, either way (degrees).
inline constexpr double kLongitudeLimitDeg = 360.0;

// A longitude as the meridian it names, in [-180, 180): the configuration
// accepts -360 to 360, and 200 is 160 W, 180 is -180. Every use of the
// station's longitude goes through this. A value already in range comes back
// unchanged to the last bit; NaN and infinities come back NaN.
inline double WrapLongitudeDeg(double longitude)
{
    if (longitude >= -180.0 && longitude < 180.0)
        return longitude;
    double wrapped = std::fmod(longitude + 180.0, 360.0);
    if (wrapped < 0.0)
        wrapped += 360.0;
    return wrapped - 180.0;
}

}  // namespace ov
