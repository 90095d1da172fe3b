#pragma once

// PNG files written with libpng directly: in forms the image kit itself
// never writes (interlaced, 16-bit, palette, low bit depths), and as the
// kit wrote its own before it had an encoder of its own, for comparisons.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov::test {

// A w x h PNG of `bitDepth` and libpng's `colorType` and `interlace`
// constants from packed rows (`packedRows.size() / h` bytes each); a palette
// image gets a two-entry palette. Empty when libpng fails.
std::vector<uint8_t> WritePngWith(int bitDepth, int colorType, int interlace, size_t w, size_t h,
                                  const std::vector<uint8_t>& packedRows);

// An 8-bit PNG of `channels` (1 gray, 3 colour, 4 colour and alpha) from
// rows `stride` bytes apart, colour bytes in BGR(A) order when `bgr`, in
// libpng's one-thread encoding: every row filter tried, the smallest kept,
// zlib's run-length strategy at `level`. Empty when libpng fails.
std::vector<uint8_t> WritePngWithLibpng(const uint8_t* src, size_t stride, size_t w, size_t h, int channels, bool bgr,
                                        int level);

}  // namespace ov::test
