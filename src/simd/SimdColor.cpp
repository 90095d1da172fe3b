// Colour conversions between gray, BGR, RGB, BGRA and 4:2:2 YUV (BT.601).
#include <algorithm>

#include "simd/SimdKernel.h"
#include "simd/SimdLib.h"

namespace {

// BT.601 luma weights in 14-bit fixed point; they sum to 1 << 14, so white
// stays 255.
constexpr uint32_t kLumaShift = 14;
constexpr uint32_t kLumaRound = 1u << (kLumaShift - 1);
constexpr uint32_t kWeightR = 4899;  // 0.299
constexpr uint32_t kWeightG = 9617;  // 0.587
constexpr uint32_t kWeightB = 1868;  // 0.114
static_assert(kWeightR + kWeightG + kWeightB == 1u << kLumaShift);

inline void ThreeToGrayRow(const uint8_t* src, size_t width, uint8_t* gray, uint32_t wFirst, uint32_t wThird)
{
    for (size_t x = 0; x < width; ++x) {
        const uint32_t sum = src[3 * x] * wFirst + src[3 * x + 1] * kWeightG + src[3 * x + 2] * wThird + kLumaRound;
        gray[x] = static_cast<uint8_t>(sum >> kLumaShift);
    }
}

#if SIMD_HAVE_AVX2_KERNELS
// The gray values of the four pixels in each 128-bit lane's first 12 bytes,
// one per 32-bit lane.
__attribute__((target("avx2"))) inline __m256i LumaSums(__m256i px, __m256i firstSecond, __m256i third, __m256i weights,
                                                        __m256i weightsThird)
{
    const __m256i a = _mm256_madd_epi16(_mm256_shuffle_epi8(px, firstSecond), weights);
    const __m256i withOne = _mm256_or_si256(_mm256_shuffle_epi8(px, third), _mm256_set1_epi32(1 << 16));
    const __m256i b = _mm256_madd_epi16(withOne, weightsThird);
    return _mm256_srli_epi32(_mm256_add_epi32(a, b), kLumaShift);
}

// Sixteen pixels a step; returns the pixels done. A byte shuffle puts each
// pixel's first and second bytes, and its third byte beside a 1, into
// 16-bit pairs; pmaddwd then forms the same weighted sum as the scalar code.
__attribute__((target("avx2"))) size_t ThreeToGrayAvx2(const uint8_t* src, size_t width, uint8_t* gray, uint32_t wFirst,
                                                       uint32_t wThird)
{
    const __m256i firstSecond = _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1, 0, -1, 1, -1,
                                                 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
    const __m256i third = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1, 2, -1, -1, -1,
                                           5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
    const __m256i weights = _mm256_set1_epi32(static_cast<int>(wFirst | (kWeightG << 16)));
    const __m256i weightsThird = _mm256_set1_epi32(static_cast<int>(wThird | (kLumaRound << 16)));
    // Pixels of four 12-byte groups: 16-byte loads read 4 bytes past the
    // last group, so the loop stops 2 pixels before the row's end.
    size_t x = 0;
    for (; x + 18 <= width; x += 16) {
        const uint8_t* s = src + 3 * x;
        // Lane 0 holds pixels 0-3 and 4-7, lane 1 pixels 8-11 and 12-15.
        const __m256i low =
            LumaSums(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 24), reinterpret_cast<const __m128i*>(s)),
                     firstSecond, third, weights, weightsThird);
        const __m256i high = LumaSums(
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 36), reinterpret_cast<const __m128i*>(s + 12)),
            firstSecond, third, weights, weightsThird);
        const __m256i words = _mm256_packs_epi32(low, high);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(gray + x), _mm256_castsi256_si128(bytes));
    }
    return x;
}
#endif

// `first` is the byte weighted as blue for BGR and as red for RGB.
void ThreeToGray(const uint8_t* src, size_t width, uint8_t* gray, uint32_t wFirst, uint32_t wThird)
{
    size_t done = 0;
#if SIMD_HAVE_AVX2_KERNELS
    if (Simd::Base::HasAvx2()) {
        done = ThreeToGrayAvx2(src, width, gray, wFirst, wThird);
    }
#endif
    ThreeToGrayRow(src + 3 * done, width - done, gray + done, wFirst, wThird);
}

void BgrToGrayRow(const uint8_t* bgr, size_t width, uint8_t* gray)
{
    ThreeToGray(bgr, width, gray, kWeightB, kWeightR);
}

void RgbToGrayRow(const uint8_t* rgb, size_t width, uint8_t* gray)
{
    ThreeToGray(rgb, width, gray, kWeightR, kWeightB);
}

SIMD_KERNEL void GrayToBgrRow(const uint8_t* gray, size_t width, uint8_t* bgr)
{
    for (size_t x = 0; x < width; ++x) {
        bgr[3 * x] = gray[x];
        bgr[3 * x + 1] = gray[x];
        bgr[3 * x + 2] = gray[x];
    }
}

SIMD_KERNEL void SwapFirstThirdRow(const uint8_t* src, size_t width, uint8_t* dst)
{
    for (size_t x = 0; x < width; ++x) {
        const uint8_t a = src[3 * x];
        const uint8_t b = src[3 * x + 1];
        const uint8_t c = src[3 * x + 2];
        dst[3 * x] = c;
        dst[3 * x + 1] = b;
        dst[3 * x + 2] = a;
    }
}

SIMD_KERNEL void BgraToBgrRow(const uint8_t* bgra, size_t width, uint8_t* bgr)
{
    for (size_t x = 0; x < width; ++x) {
        bgr[3 * x] = bgra[4 * x];
        bgr[3 * x + 1] = bgra[4 * x + 1];
        bgr[3 * x + 2] = bgra[4 * x + 2];
    }
}

SIMD_KERNEL void BgraToRgbRow(const uint8_t* bgra, size_t width, uint8_t* rgb)
{
    for (size_t x = 0; x < width; ++x) {
        rgb[3 * x] = bgra[4 * x + 2];
        rgb[3 * x + 1] = bgra[4 * x + 1];
        rgb[3 * x + 2] = bgra[4 * x];
    }
}

// BT.601 video-range YUV to RGB:
//   R = 1.164383 (Y - 16) + 1.596027 (V - 128)
//   G = 1.164383 (Y - 16) - 0.391762 (U - 128) - 0.812968 (V - 128)
//   B = 1.164383 (Y - 16) + 2.017232 (U - 128)
// in the 16-bit fixed point that the vector kernels compute in, with 6
// fraction bits: the luma term is (Y << 8) x kY >> 16, each chroma term a
// product in 1/8192 units shifted down by 7. Every result lies within 1 of
// the exactly rounded value (checked over all 2^24 inputs); black, white and
// the primaries come out exact. The scalar code below computes the very same
// integers, so every path gives identical pixels.
constexpr int kY = 19077;        // 1.164383 x 64 x 256
constexpr int kYBias = -1160;    // -16 x 1.164383 x 64, plus 32 to round the final shift
constexpr int kUB = 16525;       // 2.017232 x 8192
constexpr int kUG = -3209;       // -0.391762 x 8192
constexpr int kVG = -6660;       // -0.812968 x 8192
constexpr int kVR = 13075;       // 1.596027 x 8192
constexpr int kChromaShift = 7;  // 1/8192 to 1/64 units
constexpr int kFractionBits = 6;

SIMD_INLINE uint8_t Clamp8(int v)
{
    v = v < 0 ? 0 : v;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// The chroma terms of one pixel pair, in 1/64 units.
struct Chroma {
    int b, g, r;
};

SIMD_INLINE Chroma ChromaTerms(int u, int v)
{
    const int uu = u - 128, vv = v - 128;
    return {(kUB * uu) >> kChromaShift, (kUG * uu + kVG * vv) >> kChromaShift, (kVR * vv) >> kChromaShift};
}

SIMD_INLINE void YuvToBgrPixel(int y, const Chroma& c, uint8_t* bgr)
{
    const int luma = (((y << 8) * kY) >> 16) + kYBias;
    bgr[0] = Clamp8((luma + c.b) >> kFractionBits);
    bgr[1] = Clamp8((luma + c.g) >> kFractionBits);
    bgr[2] = Clamp8((luma + c.r) >> kFractionBits);
}

// Byte offsets inside a packed pixel pair.
struct PackedLayout {
    size_t y0, u, y1, v;
};
constexpr PackedLayout kUyvy{1, 0, 3, 2};
constexpr PackedLayout kYuyv{0, 1, 2, 3};

// Pixel pairs [from, pairs) of a packed 4:2:2 row.
template <const PackedLayout& L>
void PackedPairsToBgr(const uint8_t* src, size_t from, size_t pairs, uint8_t* bgr)
{
    for (size_t i = from; i < pairs; ++i) {
        const uint8_t* s = src + 4 * i;
        const Chroma c = ChromaTerms(s[L.u], s[L.v]);
        YuvToBgrPixel(s[L.y0], c, bgr + 6 * i);
        YuvToBgrPixel(s[L.y1], c, bgr + 6 * i + 3);
    }
}

#if SIMD_HAVE_AVX2_KERNELS
// Shuffle masks that interleave eight pixels a 128-bit lane into BGR: the
// lane holds B0..B7 G0..G7 in one register and R0..R7 in another. `part`
// 0 makes the lane's first 16 output bytes, part 1 the remaining 8.
struct InterleaveMasks {
    alignas(32) int8_t bg[2][32];
    alignas(32) int8_t r[2][32];
};

constexpr InterleaveMasks MakeInterleaveMasks()
{
    InterleaveMasks m{};
    for (int part = 0; part < 2; ++part) {
        for (int j = 0; j < 32; ++j) {
            const int out = part * 16 + j % 16;  // output byte of the lane's 24
            const int p = out / 3, c = out % 3;
            const bool used = part == 0 || j % 16 < 8;
            m.bg[part][j] = static_cast<int8_t>(used && c == 0 ? p : used && c == 1 ? 8 + p : -128);
            m.r[part][j] = static_cast<int8_t>(used && c == 2 ? p : -128);
        }
    }
    return m;
}

constexpr InterleaveMasks kInterleave = MakeInterleaveMasks();

__attribute__((target("avx2"))) inline __m256i PairCoefficients(int forU, int forV)
{
    return _mm256_set1_epi32(
        static_cast<int>((static_cast<uint32_t>(static_cast<uint16_t>(forV)) << 16) | static_cast<uint16_t>(forU)));
}

__attribute__((target("avx2"))) inline __m256i LoadMask(const int8_t* mask)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(mask));
}

// One colour channel of sixteen pixels in 1/64 units, shifted down to whole
// values: the luma term plus the pair's chroma term from `coef`, repeated
// for both pixels of the pair.
__attribute__((target("avx2"))) inline __m256i ChannelAvx2(__m256i luma, __m256i uv, __m256i coef, __m256i repeat)
{
    const __m256i chroma = _mm256_shuffle_epi8(_mm256_srai_epi32(_mm256_madd_epi16(uv, coef), kChromaShift), repeat);
    return _mm256_srai_epi16(_mm256_adds_epi16(luma, chroma), kFractionBits);
}

// The B, G and R values of the sixteen pixels of 32 packed bytes, one
// 16-bit lane a pixel in pixel order, not yet clamped to bytes. Each 16-bit
// lane holds one pixel's luma byte and one chroma byte, so a mask or shift
// separates them; pmaddwd forms each pair's chroma terms in 32 bits, which
// a byte shuffle then repeats for both pixels of the pair.
template <bool LumaFirst>
__attribute__((target("avx2"))) inline void PackedChannelsAvx2(__m256i px, __m256i& b, __m256i& g, __m256i& r)
{
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    const __m256i repeat = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5,
                                            8, 9, 8, 9, 12, 13, 12, 13);
    const __m256i yHigh = LumaFirst ? _mm256_slli_epi16(px, 8) : _mm256_andnot_si256(lowBytes, px);
    const __m256i uv =
        _mm256_sub_epi16(LumaFirst ? _mm256_srli_epi16(px, 8) : _mm256_and_si256(px, lowBytes), _mm256_set1_epi16(128));
    const __m256i luma = _mm256_add_epi16(_mm256_mulhi_epu16(yHigh, _mm256_set1_epi16(kY)), _mm256_set1_epi16(kYBias));
    b = ChannelAvx2(luma, uv, PairCoefficients(kUB, 0), repeat);
    g = ChannelAvx2(luma, uv, PairCoefficients(kUG, kVG), repeat);
    r = ChannelAvx2(luma, uv, PairCoefficients(0, kVR), repeat);
}

// Stores sixteen BGR pixels (48 bytes) from the bytes B0..B7 G0..G7 of `bg`
// and R0..R7 of `rr` in the low 128-bit lane, and pixels 8..15 likewise in
// the high lane.
__attribute__((target("avx2"))) inline void StoreBgrAvx2(__m256i bg, __m256i rr, uint8_t* d)
{
    const __m256i first = _mm256_or_si256(_mm256_shuffle_epi8(bg, LoadMask(kInterleave.bg[0])),
                                          _mm256_shuffle_epi8(rr, LoadMask(kInterleave.r[0])));
    const __m256i second = _mm256_or_si256(_mm256_shuffle_epi8(bg, LoadMask(kInterleave.bg[1])),
                                           _mm256_shuffle_epi8(rr, LoadMask(kInterleave.r[1])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(first));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_castsi256_si128(second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 24), _mm256_extracti128_si256(first, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 40), _mm256_extracti128_si256(second, 1));
}

__attribute__((target("avx2"))) inline __m256i LoadPacked(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Sixteen pixels a step; returns the pixel pairs done.
template <bool LumaFirst>
__attribute__((target("avx2"))) size_t PackedPairsToBgrAvx2(const uint8_t* src, size_t pairs, uint8_t* bgr)
{
    size_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        __m256i b, g, r;
        PackedChannelsAvx2<LumaFirst>(LoadPacked(src + 4 * i), b, g, r);
        StoreBgrAvx2(_mm256_packus_epi16(b, g), _mm256_packus_epi16(r, r), bgr + 6 * i);
    }
    return i;
}

// Sixteen target pixels a step from 32 pixels of each of two rows; returns
// the pairs (target pixels) done. Each row's channel values are clamped to
// bytes by packuswb, as the full-size conversion stores them, and summed
// per pixel pair by pmaddubsw; the two rows' pair sums are then added and
// rounded as the area halving rounds. The 128-bit lanes leave the sums in
// the order 0-3, 8-11, 4-7, 12-15, which the 64-bit permute puts right.
template <bool LumaFirst>
__attribute__((target("avx2"))) size_t PackedPairsToBgrReducedAvx2(const uint8_t* row0, const uint8_t* row1,
                                                                   size_t pairs, uint8_t* bgr)
{
    const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
    size_t i = 0;
    for (; i + 16 <= pairs; i += 16) {
        __m256i sums[3] = {two, two, two};  // per channel, with the rounding term
        for (const uint8_t* row : {row0, row1}) {
            __m256i first[3], second[3];  // pixels 0-15 and 16-31 of the step
            PackedChannelsAvx2<LumaFirst>(LoadPacked(row + 4 * i), first[0], first[1], first[2]);
            PackedChannelsAvx2<LumaFirst>(LoadPacked(row + 4 * i + 32), second[0], second[1], second[2]);
            for (int c = 0; c < 3; ++c) {
                const __m256i bytes = _mm256_packus_epi16(first[c], second[c]);
                sums[c] = _mm256_add_epi16(sums[c], _mm256_maddubs_epi16(bytes, ones));
            }
        }
        __m256i means[3];
        for (int c = 0; c < 3; ++c)
            means[c] = _mm256_permute4x64_epi64(_mm256_srli_epi16(sums[c], 2), 0xD8);
        StoreBgrAvx2(_mm256_packus_epi16(means[0], means[1]), _mm256_packus_epi16(means[2], means[2]), bgr + 3 * i);
    }
    return i;
}
#endif

// One packed 4:2:2 row; the odd last pixel of an odd width takes the chroma
// of the pair before it (neutral in a one-pixel row).
template <const PackedLayout& L>
void PackedRowToBgr(const uint8_t* src, size_t width, uint8_t* bgr)
{
    const size_t pairs = width / 2;
    size_t done = 0;
#if SIMD_HAVE_AVX2_KERNELS
    if (Simd::Base::HasAvx2()) {
        done = PackedPairsToBgrAvx2<L.y0 == 0>(src, pairs, bgr);
    }
#endif
    PackedPairsToBgr<L>(src, done, pairs, bgr);
    if (width % 2 != 0) {
        const size_t before = 4 * pairs - 4;  // the last complete pair, when there is one
        const Chroma c = pairs ? ChromaTerms(src[before + L.u], src[before + L.v]) : ChromaTerms(128, 128);
        YuvToBgrPixel(src[4 * pairs + L.y0], c, bgr + 3 * (width - 1));
    }
}

// Target pixels [from, pairs) of two packed 4:2:2 rows halved: each the
// rounded mean of the four full-size pixels of one pixel pair in both rows.
template <const PackedLayout& L>
void PackedPairsToBgrReduced(const uint8_t* row0, const uint8_t* row1, size_t from, size_t pairs, uint8_t* bgr)
{
    for (size_t i = from; i < pairs; ++i) {
        uint8_t px[4][3];
        for (int r = 0; r < 2; ++r) {
            const uint8_t* s = (r == 0 ? row0 : row1) + 4 * i;
            const Chroma c = ChromaTerms(s[L.u], s[L.v]);
            YuvToBgrPixel(s[L.y0], c, px[2 * r]);
            YuvToBgrPixel(s[L.y1], c, px[2 * r + 1]);
        }
        for (int c = 0; c < 3; ++c)
            bgr[3 * i + c] = static_cast<uint8_t>((px[0][c] + px[1][c] + px[2][c] + px[3][c] + 2) >> 2);
    }
}

template <const PackedLayout& L>
void PackedRowPairToBgrReduced(const uint8_t* row0, const uint8_t* row1, size_t pairs, uint8_t* bgr)
{
    size_t done = 0;
#if SIMD_HAVE_AVX2_KERNELS
    if (Simd::Base::HasAvx2()) {
        done = PackedPairsToBgrReducedAvx2<L.y0 == 0>(row0, row1, pairs, bgr);
    }
#endif
    PackedPairsToBgrReduced<L>(row0, row1, done, pairs, bgr);
}

template <const PackedLayout& L>
void PackedToBgrReduced(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* bgr,
                        size_t bgrStride, SimdYuvType yuvType)
{
    if (!Simd::Base::HasWork(src, bgr, width, height) || yuvType != SimdYuvBt601 || width % 2 != 0 || height % 2 != 0) {
        return;
    }
    for (size_t y = 0; y < height / 2; ++y) {
        const uint8_t* row0 = src + 2 * y * srcStride;
        PackedRowPairToBgrReduced<L>(row0, row0 + srcStride, width / 2, bgr + y * bgrStride);
    }
}

template <class Row>
void ForEachRow(const uint8_t* src, size_t srcStride, size_t height, uint8_t* dst, size_t dstStride, Row row)
{
    for (size_t y = 0; y < height; ++y) {
        row(src + y * srcStride, dst + y * dstStride);
    }
}

template <const PackedLayout& L>
void PackedToBgr(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* bgr, size_t bgrStride,
                 SimdYuvType yuvType)
{
    if (!Simd::Base::HasWork(src, bgr, width, height) || yuvType != SimdYuvBt601) {
        return;
    }
    for (size_t y = 0; y < height; ++y) {
        PackedRowToBgr<L>(src + y * srcStride, width, bgr + y * bgrStride);
    }
}

}  // namespace

void SimdBgrToGray(const uint8_t* bgr, size_t bgrStride, size_t width, size_t height, uint8_t* gray, size_t grayStride)
{
    if (!Simd::Base::HasWork(bgr, gray, width, height)) {
        return;
    }
    ForEachRow(bgr, bgrStride, height, gray, grayStride,
               [width](const uint8_t* s, uint8_t* d) { BgrToGrayRow(s, width, d); });
}

void SimdRgbToGray(const uint8_t* rgb, size_t rgbStride, size_t width, size_t height, uint8_t* gray, size_t grayStride)
{
    if (!Simd::Base::HasWork(rgb, gray, width, height)) {
        return;
    }
    ForEachRow(rgb, rgbStride, height, gray, grayStride,
               [width](const uint8_t* s, uint8_t* d) { RgbToGrayRow(s, width, d); });
}

void SimdGrayToBgr(const uint8_t* gray, size_t grayStride, size_t width, size_t height, uint8_t* bgr, size_t bgrStride)
{
    if (!Simd::Base::HasWork(gray, bgr, width, height)) {
        return;
    }
    ForEachRow(gray, grayStride, height, bgr, bgrStride,
               [width](const uint8_t* s, uint8_t* d) { GrayToBgrRow(s, width, d); });
}

void SimdBgrToRgb(const uint8_t* bgr, size_t bgrStride, size_t width, size_t height, uint8_t* rgb, size_t rgbStride)
{
    if (!Simd::Base::HasWork(bgr, rgb, width, height)) {
        return;
    }
    ForEachRow(bgr, bgrStride, height, rgb, rgbStride,
               [width](const uint8_t* s, uint8_t* d) { SwapFirstThirdRow(s, width, d); });
}

void SimdBgraToBgr(const uint8_t* bgra, size_t bgraStride, size_t width, size_t height, uint8_t* bgr, size_t bgrStride)
{
    if (!Simd::Base::HasWork(bgra, bgr, width, height)) {
        return;
    }
    ForEachRow(bgra, bgraStride, height, bgr, bgrStride,
               [width](const uint8_t* s, uint8_t* d) { BgraToBgrRow(s, width, d); });
}

void SimdBgraToRgb(const uint8_t* bgra, size_t bgraStride, size_t width, size_t height, uint8_t* rgb, size_t rgbStride)
{
    if (!Simd::Base::HasWork(bgra, rgb, width, height)) {
        return;
    }
    ForEachRow(bgra, bgraStride, height, rgb, rgbStride,
               [width](const uint8_t* s, uint8_t* d) { BgraToRgbRow(s, width, d); });
}

void SimdUyvy422ToBgr(const uint8_t* uyvy, size_t uyvyStride, size_t width, size_t height, uint8_t* bgr,
                      size_t bgrStride, SimdYuvType yuvType)
{
    PackedToBgr<kUyvy>(uyvy, uyvyStride, width, height, bgr, bgrStride, yuvType);
}

void SimdYuyv422ToBgr(const uint8_t* yuyv, size_t yuyvStride, size_t width, size_t height, uint8_t* bgr,
                      size_t bgrStride, SimdYuvType yuvType)
{
    PackedToBgr<kYuyv>(yuyv, yuyvStride, width, height, bgr, bgrStride, yuvType);
}

void SimdUyvy422ToBgrReduced2x2(const uint8_t* uyvy, size_t uyvyStride, size_t width, size_t height, uint8_t* bgr,
                                size_t bgrStride, SimdYuvType yuvType)
{
    PackedToBgrReduced<kUyvy>(uyvy, uyvyStride, width, height, bgr, bgrStride, yuvType);
}

void SimdYuyv422ToBgrReduced2x2(const uint8_t* yuyv, size_t yuyvStride, size_t width, size_t height, uint8_t* bgr,
                                size_t bgrStride, SimdYuvType yuvType)
{
    PackedToBgrReduced<kYuyv>(yuyv, yuyvStride, width, height, bgr, bgrStride, yuvType);
}

void SimdYuv422pToBgrV2(const uint8_t* y, size_t yStride, const uint8_t* u, size_t uStride, const uint8_t* v,
                        size_t vStride, size_t width, size_t height, uint8_t* bgr, size_t bgrStride,
                        SimdYuvType yuvType)
{
    if (!Simd::Base::HasWork(y, bgr, width, height) || yuvType != SimdYuvBt601) {
        return;
    }
    const size_t pairs = width / 2;
    if (pairs != 0 && (u == nullptr || v == nullptr)) {
        return;
    }
    for (size_t row = 0; row < height; ++row) {
        const uint8_t* ys = y + row * yStride;
        const uint8_t* us = pairs ? u + row * uStride : nullptr;
        const uint8_t* vs = pairs ? v + row * vStride : nullptr;
        uint8_t* d = bgr + row * bgrStride;
        for (size_t i = 0; i < pairs; ++i) {
            const Chroma c = ChromaTerms(us[i], vs[i]);
            YuvToBgrPixel(ys[2 * i], c, d + 6 * i);
            YuvToBgrPixel(ys[2 * i + 1], c, d + 6 * i + 3);
        }
        if (width % 2 != 0) {
            const Chroma c = pairs ? ChromaTerms(us[pairs - 1], vs[pairs - 1]) : ChromaTerms(128, 128);
            YuvToBgrPixel(ys[width - 1], c, d + 3 * (width - 1));
        }
    }
}
