/*
 * Converts packed 4:2:2 video frames to 8-bit gray by keeping each pixel's luma byte, stretched
 * from video range to 0..255, and skipping the chroma. The public functions pick the luma offset
 * and whether to vectorize, then share one row loop. In it the vector step takes whole blocks of
 * 16 pixels and the scalar step finishes the row from where that stopped.
 */
#include "camera/ToGray8.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ov {

namespace {

// Offset of the luma byte in a pixel's two bytes.
constexpr size_t kUyvyLuma = 1;
constexpr size_t kYuyvLuma = 0;

// Fixed-point stretch by 298/256 with 128 added to round: 16 gives 0, 126 gives 32908 >> 8 = 128,
// and 235 gives 65390 >> 8 = 255. Without the clamp, values outside 16..235 would wrap in the
// cast.
inline uint8_t VideoLumaToGray(uint8_t y)
{
    const int c = std::clamp<int>(y, 16, 235);
    return static_cast<uint8_t>(((c - 16) * 298 + 128) >> 8);
}

template <size_t LumaOffset>
void ScalarRow(const uint8_t* src, size_t from, size_t width, uint8_t* dst)
{
    for (size_t x = from; x < width; ++x) {
        dst[x] = VideoLumaToGray(src[2 * x + LumaOffset]);
    }
}

#if defined(__SSE2__)
// Eight 16-bit lanes of luma (0..255) to gray. (c - 16) * 298 + 128 is at
// most 65390, so it fits an unsigned 16-bit lane and the logical shift gives
// the scalar result exactly.
inline __m128i LumaLanesToGray(__m128i y)
{
    const __m128i c = _mm_min_epi16(_mm_max_epi16(y, _mm_set1_epi16(16)), _mm_set1_epi16(235));
    const __m128i scaled =
        _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(c, _mm_set1_epi16(16)), _mm_set1_epi16(298)), _mm_set1_epi16(128));
    return _mm_srli_epi16(scaled, 8);
}

template <size_t LumaOffset>
inline __m128i LumaLanes(__m128i packed)
{
    // Lanes are little-endian, so the byte at offset 1 is the high half; either branch leaves luma
    // zero-extended.
    if constexpr (LumaOffset == 1) {
        return _mm_srli_epi16(packed, 8);
    } else {
        return _mm_and_si128(packed, _mm_set1_epi16(0x00FF));
    }
}

// Converts 16 pixels at a time; returns how many pixels of the row it did.
template <size_t LumaOffset>
size_t VectorRow(const uint8_t* src, size_t width, uint8_t* dst)
{
    size_t x = 0;
    // Each pass reads 32 source bytes, so the bound keeps loads and stores inside the row: width
    // 37 converts 32 pixels here and leaves 5.
    for (; x + 16 <= width; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x + 16));
        const __m128i gray =
            _mm_packus_epi16(LumaLanesToGray(LumaLanes<LumaOffset>(a)), LumaLanesToGray(LumaLanes<LumaOffset>(b)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), gray);
    }
    return x;
}
#else
template <size_t LumaOffset>
size_t VectorRow(const uint8_t*, size_t, uint8_t*)
{
    // Zero makes the scalar step start at pixel 0 and do the whole row.
    return 0;
}
#endif

template <size_t LumaOffset, bool Vector>
void Convert(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst, size_t dstStride)
{
    if (!src || !dst) {
        return;
    }
    // Strides are in bytes, so rows may carry padding, which is neither read nor written.
    for (size_t y = 0; y < height; ++y, src += srcStride, dst += dstStride) {
        const size_t done = Vector ? VectorRow<LumaOffset>(src, width, dst) : 0;
        ScalarRow<LumaOffset>(src, done, width, dst);
    }
}

}  // namespace

void UyvyToGray8(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst, size_t dstStride)
{
    Convert<kUyvyLuma, true>(src, srcStride, width, height, dst, dstStride);
}

void YuyvToGray8(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst, size_t dstStride)
{
    Convert<kYuyvLuma, true>(src, srcStride, width, height, dst, dstStride);
}

void UyvyToGray8Scalar(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                       size_t dstStride)
{
    Convert<kUyvyLuma, false>(src, srcStride, width, height, dst, dstStride);
}

void YuyvToGray8Scalar(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                       size_t dstStride)
{
    Convert<kYuyvLuma, false>(src, srcStride, width, height, dst, dstStride);
}

}  // namespace ov
