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

// `first` is the byte weighted as blue for BGR and as red for RGB.
inline __attribute__((always_inline)) void ThreeToGrayRow(const uint8_t* src, size_t width, uint8_t* gray,
                                                          uint32_t wFirst, uint32_t wThird)
{
    for (size_t x = 0; x < width; ++x) {
        const uint32_t sum = src[3 * x] * wFirst + src[3 * x + 1] * kWeightG + src[3 * x + 2] * wThird + kLumaRound;
        gray[x] = static_cast<uint8_t>(sum >> kLumaShift);
    }
}

SIMD_KERNEL void BgrToGrayRow(const uint8_t* bgr, size_t width, uint8_t* gray)
{
    ThreeToGrayRow(bgr, width, gray, kWeightB, kWeightR);
}

SIMD_KERNEL void RgbToGrayRow(const uint8_t* rgb, size_t width, uint8_t* gray)
{
    ThreeToGrayRow(rgb, width, gray, kWeightR, kWeightB);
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

// BT.601 video-range YUV to RGB in 14-bit fixed point:
//   R = 1.164383 (Y - 16) + 1.596027 (V - 128)
//   G = 1.164383 (Y - 16) - 0.391762 (U - 128) - 0.812968 (V - 128)
//   B = 1.164383 (Y - 16) + 2.017232 (U - 128)
constexpr int kYuvShift = 14;
constexpr int kYuvRound = 1 << (kYuvShift - 1);
constexpr int kY = 19077;
constexpr int kVR = 26149;
constexpr int kUG = -6419;
constexpr int kVG = -13320;
constexpr int kUB = 33050;

SIMD_INLINE uint8_t Clamp8(int v)
{
    v = v < 0 ? 0 : v;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

SIMD_INLINE void YuvToBgrPixel(int y, int u, int v, uint8_t* bgr)
{
    const int luma = (y - 16) * kY + kYuvRound;
    const int uu = u - 128, vv = v - 128;
    bgr[0] = Clamp8((luma + kUB * uu) >> kYuvShift);
    bgr[1] = Clamp8((luma + kUG * uu + kVG * vv) >> kYuvShift);
    bgr[2] = Clamp8((luma + kVR * vv) >> kYuvShift);
}

// The conversion proper, on planes of one value per pixel: chroma already
// repeated for both pixels of a pair. Planar input is what lets GCC
// vectorise it.
SIMD_KERNEL void YuvPlanesToBgr(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v,
                                size_t n, uint8_t* __restrict bgr)
{
    for (size_t x = 0; x < n; ++x) {
        YuvToBgrPixel(y[x], u[x], v[x], bgr + 3 * x);
    }
}

// Pixels converted per step through the stack planes below.
constexpr size_t kChunkPairs = 256;

// Unpacks `pairs` UYVY groups into luma and per-pixel chroma planes.
SIMD_KERNEL void SplitUyvy(const uint8_t* __restrict s, size_t pairs, uint8_t* __restrict y, uint8_t* __restrict u,
                           uint8_t* __restrict v)
{
    for (size_t i = 0; i < pairs; ++i) {
        u[2 * i] = u[2 * i + 1] = s[4 * i];
        y[2 * i] = s[4 * i + 1];
        v[2 * i] = v[2 * i + 1] = s[4 * i + 2];
        y[2 * i + 1] = s[4 * i + 3];
    }
}

// Repeats each chroma sample for both pixels of its pair.
SIMD_KERNEL void RepeatChroma(const uint8_t* __restrict u, const uint8_t* __restrict v, size_t pairs,
                              uint8_t* __restrict u2, uint8_t* __restrict v2)
{
    for (size_t i = 0; i < pairs; ++i) {
        u2[2 * i] = u2[2 * i + 1] = u[i];
        v2[2 * i] = v2[2 * i + 1] = v[i];
    }
}

void UyvyToBgrRow(const uint8_t* uyvy, size_t pairs, uint8_t* bgr)
{
    uint8_t y[2 * kChunkPairs], u[2 * kChunkPairs], v[2 * kChunkPairs];
    for (size_t i = 0; i < pairs; i += kChunkPairs) {
        const size_t n = std::min(kChunkPairs, pairs - i);
        SplitUyvy(uyvy + 4 * i, n, y, u, v);
        YuvPlanesToBgr(y, u, v, 2 * n, bgr + 6 * i);
    }
}

void Yuv422pToBgrRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t pairs, uint8_t* bgr)
{
    uint8_t u2[2 * kChunkPairs], v2[2 * kChunkPairs];
    for (size_t i = 0; i < pairs; i += kChunkPairs) {
        const size_t n = std::min(kChunkPairs, pairs - i);
        RepeatChroma(u + i, v + i, n, u2, v2);
        YuvPlanesToBgr(y + 2 * i, u2, v2, 2 * n, bgr + 6 * i);
    }
}

// The lone last pixel of an odd-width row, with the chroma of the pair
// before it (neutral for a one-pixel row).
void OddTailToBgr(uint8_t y, int u, int v, uint8_t* bgr)
{
    YuvToBgrPixel(y, u, v, bgr);
}

template <class Row>
void ForEachRow(const uint8_t* src, size_t srcStride, size_t height, uint8_t* dst, size_t dstStride, Row row)
{
    for (size_t y = 0; y < height; ++y) {
        row(src + y * srcStride, dst + y * dstStride);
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
    if (!Simd::Base::HasWork(uyvy, bgr, width, height) || yuvType != SimdYuvBt601) {
        return;
    }
    const size_t pairs = width / 2;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = uyvy + y * uyvyStride;
        uint8_t* d = bgr + y * bgrStride;
        UyvyToBgrRow(s, pairs, d);
        if (width % 2 != 0) {
            const uint8_t* last = s + 4 * pairs;  // U Y of the incomplete group
            const int u = pairs ? s[4 * pairs - 4] : 128;
            const int v = pairs ? s[4 * pairs - 2] : 128;
            OddTailToBgr(last[1], u, v, d + 3 * (width - 1));
        }
    }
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
        Yuv422pToBgrRow(ys, us, vs, pairs, d);
        if (width % 2 != 0) {
            OddTailToBgr(ys[width - 1], pairs ? us[pairs - 1] : 128, pairs ? vs[pairs - 1] : 128, d + 3 * (width - 1));
        }
    }
}
