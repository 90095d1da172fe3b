/*
 * Turns packed two-byte pixels into 8-bit gray, either at full size or halved each way. Each
 * public function only picks a luma offset and a vector or scalar path as template arguments;
 * Convert and ConvertReduced then walk the rows. For each row a vector kernel runs first and
 * returns how many target pixels it finished, and the scalar loop carries on from that count to
 * the end of the row. Both paths must therefore compute identical bytes, or a seam would show
 * where one hands over to the other. No state is kept between rows or calls.
 */
#include "frames/ToGray8.h"

#include <algorithm>

#include "simd/SimdKernel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ov {

namespace {

// Offset of the luma byte in a pixel's two bytes.
constexpr size_t kUyvyLuma = 1;
constexpr size_t kYuyvLuma = 0;

// Maps 16 to 0 and 235 to 255, for example 126 gives (110 * 298 + 128) >> 8 = 128. The clamp must
// come first: 236 would otherwise give 256, which wraps to 0 in the byte, and 15 would go negative
// and wrap to 255.
inline uint8_t VideoLumaToGray(uint8_t y)
{
    const int c = std::clamp<int>(y, 16, 235);
    return static_cast<uint8_t>(((c - 16) * 298 + 128) >> 8);
}

// Starts at `from`, so it serves both as the tail after a vector kernel and, with 0, as the whole
// row. When `from` equals `width` it does nothing.
template <size_t LumaOffset>
void ScalarRow(const uint8_t* src, size_t from, size_t width, uint8_t* dst)
{
    for (size_t x = from; x < width; ++x) {
        dst[x] = VideoLumaToGray(src[2 * x + LumaOffset]);
    }
}

// Target pixels [from, pairs) of two rows halved.
template <size_t LumaOffset>
void ScalarReducedRow(const uint8_t* row0, const uint8_t* row1, size_t from, size_t pairs, uint8_t* dst)
{
    for (size_t x = from; x < pairs; ++x) {
        // A target pixel covers four source bytes in each row, two of them luma. With offset 1 and
        // x = 1 these are bytes 5 and 7, the luma of pixels 2 and 3. Each value is stretched
        // before averaging, since clamping makes the order matter: lumas 0, 0, 16 and 36 become
        // grays 0, 0, 0 and 23 and give 6, while their mean luma of 13 would give 0.
        const int sum = VideoLumaToGray(row0[4 * x + LumaOffset]) + VideoLumaToGray(row0[4 * x + 2 + LumaOffset]) +
                        VideoLumaToGray(row1[4 * x + LumaOffset]) + VideoLumaToGray(row1[4 * x + 2 + LumaOffset]);
        // Adding 2 rounds halves up: 0, 0, 255 and 255 give 512 >> 2 = 128. The largest sum, 1020,
        // gives 255, so the cast loses nothing.
        dst[x] = static_cast<uint8_t>((sum + 2) >> 2);
    }
}

#if defined(__SSE2__)
// Eight 16-bit lanes of luma (0..255) to gray. (c - 16) * 298 + 128 is at
// most 65390, so it fits an unsigned 16-bit lane and the logical shift gives
// the scalar result exactly.
inline __m128i LumaLanesToGray(__m128i y)
{
    const __m128i c = _mm_min_epi16(_mm_max_epi16(y, _mm_set1_epi16(16)), _mm_set1_epi16(235));
    // The product can pass 32767, but mullo keeps the low 16 bits, which are the same for signed
    // and unsigned lanes. An arithmetic shift afterwards would smear the top bit of such values.
    const __m128i scaled =
        _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(c, _mm_set1_epi16(16)), _mm_set1_epi16(298)), _mm_set1_epi16(128));
    return _mm_srli_epi16(scaled, 8);
}

// Lanes are little-endian, so the byte at the odd address is the high half of its lane. The shift
// or the mask also clears the other byte, leaving the 0..255 range LumaLanesToGray needs.
template <size_t LumaOffset>
inline __m128i LumaLanes(__m128i packed)
{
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
    // Each step reads 32 source bytes and writes 16, and runs only when 16 whole pixels remain, so
    // it stays inside the row. A width of 20 gives one step and leaves 4 pixels to ScalarRow. The
    // loads and stores are the unaligned kind, so neither pointer needs alignment.
    for (; x + 16 <= width; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x + 16));
        const __m128i gray =
            _mm_packus_epi16(LumaLanesToGray(LumaLanes<LumaOffset>(a)), LumaLanesToGray(LumaLanes<LumaOffset>(b)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), gray);
    }
    return x;
}

// The gray of eight pixels of 16 packed bytes, one 16-bit lane a pixel.
template <size_t LumaOffset>
inline __m128i GrayLanes(const uint8_t* packed)
{
    return LumaLanesToGray(LumaLanes<LumaOffset>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(packed))));
}

// Eight target pixels a step from 16 pixels of each row; returns the target
// pixels done. The two rows' gray values are added per pixel, then per pixel
// pair by pmaddwd; the sums (at most 1020) pack back into 16-bit lanes.
template <size_t LumaOffset>
size_t VectorReducedRow(const uint8_t* row0, const uint8_t* row1, size_t pairs, uint8_t* dst)
{
    const __m128i ones = _mm_set1_epi16(1);
    size_t x = 0;
    for (; x + 8 <= pairs; x += 8) {
        const __m128i first = _mm_add_epi16(GrayLanes<LumaOffset>(row0 + 4 * x), GrayLanes<LumaOffset>(row1 + 4 * x));
        const __m128i second =
            _mm_add_epi16(GrayLanes<LumaOffset>(row0 + 4 * x + 16), GrayLanes<LumaOffset>(row1 + 4 * x + 16));
        const __m128i sums = _mm_packs_epi32(_mm_madd_epi16(first, ones), _mm_madd_epi16(second, ones));
        const __m128i means = _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(2)), 2);
        // The means are packed twice, but only the low eight bytes are stored, so nothing is
        // written past the eight target pixels of this step.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(means, means));
    }
    return x;
}
#else
// Without SSE2 no pixel is reported done, so the caller's scalar loop converts the whole row.
template <size_t LumaOffset>
size_t VectorRow(const uint8_t*, size_t, uint8_t*)
{
    return 0;
}

template <size_t LumaOffset>
size_t VectorReducedRow(const uint8_t*, const uint8_t*, size_t, uint8_t*)
{
    return 0;
}
#endif

// Null pointers make the call a silent no-op. Strides are in bytes and advance separately, so
// padded rows work on either side.
template <size_t LumaOffset, bool Vector>
void Convert(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst, size_t dstStride)
{
    if (!src || !dst) {
        return;
    }
    for (size_t y = 0; y < height; ++y, src += srcStride, dst += dstStride) {
        const size_t done = Vector ? VectorRow<LumaOffset>(src, width, dst) : 0;
        ScalarRow<LumaOffset>(src, done, width, dst);
    }
}

#if SIMD_HAVE_AVX2_KERNELS
// As LumaLanesToGray, for sixteen pixels of 32 packed bytes.
template <size_t LumaOffset>
__attribute__((target("avx2"))) inline __m256i GrayLanesAvx2(const uint8_t* packed)
{
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed));
    const __m256i y = LumaOffset == 1 ? _mm256_srli_epi16(px, 8) : _mm256_and_si256(px, _mm256_set1_epi16(0x00FF));
    const __m256i c = _mm256_min_epi16(_mm256_max_epi16(y, _mm256_set1_epi16(16)), _mm256_set1_epi16(235));
    const __m256i scaled = _mm256_add_epi16(
        _mm256_mullo_epi16(_mm256_sub_epi16(c, _mm256_set1_epi16(16)), _mm256_set1_epi16(298)), _mm256_set1_epi16(128));
    return _mm256_srli_epi16(scaled, 8);
}

// As VectorReducedRow, sixteen target pixels a step from 32 pixels of each
// row; the 64-bit permutes put the 128-bit lanes' results back in order.
template <size_t LumaOffset>
__attribute__((target("avx2"))) size_t Avx2ReducedRow(const uint8_t* row0, const uint8_t* row1, size_t pairs,
                                                      uint8_t* dst)
{
    const __m256i ones = _mm256_set1_epi16(1);
    size_t x = 0;
    for (; x + 16 <= pairs; x += 16) {
        const __m256i first =
            _mm256_add_epi16(GrayLanesAvx2<LumaOffset>(row0 + 4 * x), GrayLanesAvx2<LumaOffset>(row1 + 4 * x));
        const __m256i second = _mm256_add_epi16(GrayLanesAvx2<LumaOffset>(row0 + 4 * x + 32),
                                                GrayLanesAvx2<LumaOffset>(row1 + 4 * x + 32));
        // The 256-bit pack works within each 128-bit half and leaves the quarters as first low,
        // second low, first high, second high. 0xD8 picks quarters 0, 2, 1, 3, which restores
        // pixel order.
        const __m256i sums = _mm256_permute4x64_epi64(
            _mm256_packs_epi32(_mm256_madd_epi16(first, ones), _mm256_madd_epi16(second, ones)), 0xD8);
        const __m256i means = _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(2)), 2);
        // Packing means with itself leaves the wanted bytes in quarters 0 and 2; 0x08 brings these
        // two together in the low 128 bits, the part that is stored.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(means, means), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm256_castsi256_si128(bytes));
    }
    return x;
}
#endif

// Target pixels done by the vector kernels the processor has.
template <size_t LumaOffset>
size_t VectorReducedRows(const uint8_t* row0, const uint8_t* row1, size_t pairs, uint8_t* dst)
{
    size_t done = 0;
#if SIMD_HAVE_AVX2_KERNELS
    // The AVX2 kernel is compiled for that instruction set by its own attribute, so it may run
    // only after this check.
    if (Simd::Base::HasAvx2()) {
        done = Avx2ReducedRow<LumaOffset>(row0, row1, pairs, dst);
    }
#endif
    // Source pointers move 4 bytes per finished target pixel, the destination 1. With AVX2 and 29
    // pairs, 16 are done above and 8 here, so 24 is returned and 5 are left to ScalarReducedRow.
    return done + VectorReducedRow<LumaOffset>(row0 + 4 * done, row1 + 4 * done, pairs - done, dst + done);
}

template <size_t LumaOffset, bool Vector>
void ConvertReduced(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst, size_t dstStride)
{
    if (!src || !dst || width % 2 != 0 || height % 2 != 0) {
        return;
    }
    // Each pass consumes two source rows and fills one target row, hence the doubled source
    // stride.
    for (size_t y = 0; y < height / 2; ++y, src += 2 * srcStride, dst += dstStride) {
        const size_t done = Vector ? VectorReducedRows<LumaOffset>(src, src + srcStride, width / 2, dst) : 0;
        ScalarReducedRow<LumaOffset>(src, src + srcStride, done, width / 2, dst);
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

// With Vector false the count of finished pixels is 0, so ScalarRow handles every pixel.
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

void UyvyToGray8Reduced2x2(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                           size_t dstStride)
{
    ConvertReduced<kUyvyLuma, true>(src, srcStride, width, height, dst, dstStride);
}

void YuyvToGray8Reduced2x2(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                           size_t dstStride)
{
    ConvertReduced<kYuyvLuma, true>(src, srcStride, width, height, dst, dstStride);
}

// Runs ScalarReducedRow from pixel 0 of each target row, under the same null and even-size checks
// as the vector form.
void UyvyToGray8Reduced2x2Scalar(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                                 size_t dstStride)
{
    ConvertReduced<kUyvyLuma, false>(src, srcStride, width, height, dst, dstStride);
}

void YuyvToGray8Reduced2x2Scalar(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                                 size_t dstStride)
{
    ConvertReduced<kYuyvLuma, false>(src, srcStride, width, height, dst, dstStride);
}

}  // namespace ov
