// Packed 4:2:2 camera frames (UYVY, YUYV) to 8-bit gray, with the video luma
// range 16..235 stretched to the full range 0..255.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ov {

// Each writes `height` rows of `width` gray bytes; pixel x of a row takes the
// luma byte at 2x+1 (UYVY: U Y0 V Y1) or 2x (YUYV: Y0 U Y1 V) and becomes
// ((clamp(Y, 16, 235) - 16) * 298 + 128) >> 8. Any width works, odd ones
// too; nothing is written past `width` in a destination row. The source must
// hold 2 x width bytes a row.
void UyvyToGray8(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst, size_t dstStride);
void YuyvToGray8(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst, size_t dstStride);

// The same gray at half the size each way, in one pass: target pixel (x, y)
// is (a + b + c + d + 2) >> 2 of the gray values the functions above give
// pixels 2x and 2x + 1 of rows 2y and 2y + 1 -- the area halving of their
// result. `width` and `height` are the source's and must both be even
// (otherwise nothing is written); writes width / 2 x height / 2 bytes.
void UyvyToGray8Reduced2x2(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                           size_t dstStride);
void YuyvToGray8Reduced2x2(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                           size_t dstStride);

// The one-pixel-at-a-time forms; the functions above give the same bytes
// with vector code where the processor has it.
void UyvyToGray8Scalar(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                       size_t dstStride);
void YuyvToGray8Scalar(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                       size_t dstStride);
void UyvyToGray8Reduced2x2Scalar(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                                 size_t dstStride);
void YuyvToGray8Reduced2x2Scalar(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                                 size_t dstStride);

}  // namespace ov
