#pragma once

// The observing site. Also the row record of the "station" table.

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

}  // namespace ov
