#include "simd/SimdBytes.h"

#include <cstdio>

namespace Simd {

std::string FormatBytes(uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + "B";
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    // The unit is chosen before rounding, so 1048575 bytes read 1024.0KiB.
    char text[48];
    std::snprintf(text, sizeof text, "%.1f%s", value, kUnits[unit]);
    return text;
}

}  // namespace Simd
