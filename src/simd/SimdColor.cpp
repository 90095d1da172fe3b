// Colour conversions between gray, BGR, RGB, BGRA and 4:2:2 YUV (BT.601).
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

inline __attribute__((always_inline)) uint8_t Clamp8(int v)
{
    v = v < 0 ? 0 : v;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// Writes one BGR pixel from Y and the chroma terms shared by a pixel pair.
inline __attribute__((always_inline)) void YuvToBgrPixel(int y, int rTerm, int gTerm, int bTerm, uint8_t* bgr)
{
    const int luma = (y - 16) * kY + kYuvRound;
    bgr[0] = Clamp8((luma + bTerm) >> kYuvShift);
    bgr[1] = Clamp8((luma + gTerm) >> kYuvShift);
    bgr[2] = Clamp8((luma + rTerm) >> kYuvShift);
}

// Converts `pairs` pixel pairs; y holds 2 x pairs luma bytes at a step of
// `yStep` (2 for packed UYVY, 1 for a plane), u and v one byte per pair at
// `cStep`.
inline __attribute__((always_inline)) void YuvPairsToBgr(const uint8_t* y, size_t yStep, const uint8_t* u,
                                                         const uint8_t* v, size_t cStep, size_t pairs, uint8_t* bgr)
{
    for (size_t i = 0; i < pairs; ++i) {
        const int uu = u[i * cStep] - 128;
        const int vv = v[i * cStep] - 128;
        const int rTerm = kVR * vv;
        const int gTerm = kUG * uu + kVG * vv;
        const int bTerm = kUB * uu;
        YuvToBgrPixel(y[2 * i * yStep], rTerm, gTerm, bTerm, bgr + 6 * i);
        YuvToBgrPixel(y[(2 * i + 1) * yStep], rTerm, gTerm, bTerm, bgr + 6 * i + 3);
    }
}

SIMD_KERNEL void UyvyToBgrRow(const uint8_t* uyvy, size_t pairs, uint8_t* bgr)
{
    YuvPairsToBgr(uyvy + 1, 2, uyvy, uyvy + 2, 4, pairs, bgr);
}

SIMD_KERNEL void Yuv422pToBgrRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t pairs, uint8_t* bgr)
{
    YuvPairsToBgr(y, 1, u, v, 1, pairs, bgr);
}

// The lone last pixel of an odd-width row, with the chroma of the pair
// before it (neutral for a one-pixel row).
void OddTailToBgr(uint8_t y, int u, int v, uint8_t* bgr)
{
    const int uu = u - 128;
    const int vv = v - 128;
    YuvToBgrPixel(y, kVR * vv, kUG * uu + kVG * vv, kUB * uu, bgr);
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
