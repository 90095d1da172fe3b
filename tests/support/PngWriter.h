#pragma once

// PNG files written with libpng directly, in forms the image kit itself
// never writes (interlaced, 16-bit, palette, low bit depths).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov::test {

// A w x h PNG of `bitDepth` and libpng's `colorType` and `interlace`
// constants from packed rows (`packedRows.size() / h` bytes each); a palette
// image gets a two-entry palette. Empty when libpng fails.
std::vector<uint8_t> WritePngWith(int bitDepth, int colorType, int interlace, size_t w, size_t h,
                                  const std::vector<uint8_t>& packedRows);

}  // namespace ov::test
