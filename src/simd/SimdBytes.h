// Byte amounts as the station's memory reports write them.
#pragma once

#include <cstdint>
#include <string>

namespace Simd {

// "0B" to "1023B", then one decimal in powers of 1024 without a blank:
// "1.0KiB", "1.5GiB"; amounts of 1024 TiB and more stay in "TiB".
std::string FormatBytes(uint64_t bytes);

}  // namespace Simd
