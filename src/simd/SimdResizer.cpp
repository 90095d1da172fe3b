// Image resizing: nearest, bilinear and area resampling of 8-bit channels.
//
// Bilinear and area share one separable engine: each target column and row
// is a weighted sum of a fixed number of consecutive source columns or rows
// (the taps). For each target row the taps' source rows are first summed
// into one float row over the full source width (contiguous, vectorised),
// which is then resampled horizontally. Shrinking, the common case on the
// frame path, thus resamples only as many rows as the target has.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "simd/SimdKernel.h"
#include "simd/SimdLib.h"

namespace {

// Every context handed out by the kit, so SimdRelease can free any of them.
struct Context {
    virtual ~Context() = default;
};

// Per-axis weights: target index i reads source indices start[i] ..
// start[i] + taps - 1 with weights weight[i * taps ...].
struct Axis {
    size_t taps = 1;
    std::vector<size_t> start;
    std::vector<float> weight;
};

// Spreads a weight given per source index into the axis's fixed window,
// sliding the window inside the source.
void SetWindow(Axis& axis, size_t i, size_t src, size_t first, const std::vector<double>& w)
{
    const size_t start = std::min(first, src - axis.taps);
    axis.start[i] = start;
    for (size_t k = 0; k < w.size(); ++k) {
        axis.weight[i * axis.taps + (first + k - start)] += static_cast<float>(w[k]);
    }
}

Axis BilinearAxis(size_t src, size_t dst)
{
    Axis axis;
    axis.taps = std::min<size_t>(2, src);
    axis.start.resize(dst);
    axis.weight.assign(dst * axis.taps, 0.0f);
    const double scale = double(src) / double(dst);
    for (size_t i = 0; i < dst; ++i) {
        const double pos = std::clamp((i + 0.5) * scale - 0.5, 0.0, double(src - 1));
        const size_t x0 = static_cast<size_t>(pos);
        const double frac = pos - double(x0);
        if (x0 + 1 < src) {
            SetWindow(axis, i, src, x0, {1.0 - frac, frac});
        } else {
            SetWindow(axis, i, src, x0, {1.0});
        }
    }
    return axis;
}

// Target pixel i covers source span [i * src, (i + 1) * src) in units of
// 1 / dst; each source pixel j covers [j * dst, (j + 1) * dst).
Axis AreaAxis(size_t src, size_t dst)
{
    Axis axis;
    axis.taps = std::min(src, (src + dst - 1) / dst + 1);
    axis.start.resize(dst);
    axis.weight.assign(dst * axis.taps, 0.0f);
    std::vector<double> w;
    for (size_t i = 0; i < dst; ++i) {
        const size_t lo = i * src, hi = (i + 1) * src;
        const size_t first = lo / dst, last = (hi - 1) / dst;
        w.clear();
        for (size_t j = first; j <= last; ++j) {
            const size_t a = std::max(lo, j * dst), b = std::min(hi, (j + 1) * dst);
            w.push_back(double(b - a) / double(src));
        }
        SetWindow(axis, i, src, first, w);
    }
    return axis;
}

// acc = sum over k of w[k] x rows[k], over n bytes.
SIMD_KERNEL void VerticalSum(const uint8_t* const* rows, const float* w, size_t taps, size_t n, float* __restrict acc)
{
    if (taps == 2) {  // bilinear, and area at small ratios
        const uint8_t* __restrict a = rows[0];
        const uint8_t* __restrict b = rows[1];
        const float wa = w[0], wb = w[1];
        for (size_t x = 0; x < n; ++x) {
            acc[x] = a[x] * wa + b[x] * wb;
        }
        return;
    }
    const uint8_t* __restrict first = rows[0];
    for (size_t x = 0; x < n; ++x) {
        acc[x] = first[x] * w[0];
    }
    for (size_t k = 1; k < taps; ++k) {
        const uint8_t* __restrict r = rows[k];
        const float wk = w[k];
        for (size_t x = 0; x < n; ++x) {
            acc[x] += r[x] * wk;
        }
    }
}

SIMD_INLINE uint8_t RoundToByte(float v)
{
    return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

// One target row from the vertically summed row `acc`.
SIMD_KERNEL void HorizontalRow(const float* __restrict acc, const Axis& axis, size_t channels, size_t n,
                               uint8_t* __restrict d)
{
    const size_t taps = axis.taps;
    const size_t* start = axis.start.data();
    const float* weight = axis.weight.data();
    if (channels == 1 && taps == 2) {
        for (size_t i = 0; i < n; ++i) {
            const float* p = acc + start[i];
            d[i] = RoundToByte(p[0] * weight[2 * i] + p[1] * weight[2 * i + 1]);
        }
        return;
    }
    if (channels == 3 && taps == 2) {  // bilinear BGR: the classifier's crops
        for (size_t i = 0; i < n; ++i) {
            const float* p = acc + start[i] * 3;
            const float w0 = weight[2 * i], w1 = weight[2 * i + 1];
            d[3 * i] = RoundToByte(p[0] * w0 + p[3] * w1);
            d[3 * i + 1] = RoundToByte(p[1] * w0 + p[4] * w1);
            d[3 * i + 2] = RoundToByte(p[2] * w0 + p[5] * w1);
        }
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const float* p = acc + start[i] * channels;
        const float* w = weight + i * taps;
        for (size_t c = 0; c < channels; ++c) {
            float v = 0.0f;
            for (size_t k = 0; k < taps; ++k) {
                v += w[k] * p[k * channels + c];
            }
            d[i * channels + c] = RoundToByte(v);
        }
    }
}

// sums = a + b, per byte.
SIMD_KERNEL void AddRows(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n, uint16_t* __restrict sums)
{
    for (size_t x = 0; x < n; ++x) {
        sums[x] = static_cast<uint16_t>(a[x] + b[x]);
    }
}

// Halves a row of two-row column sums of `Channels`-byte pixels: each target
// value is the rounded mean of the 2x2 source values it covers.
template <size_t Channels>
SIMD_INLINE void HalveSumsRow(const uint16_t* __restrict sums, size_t pairs, uint8_t* __restrict d)
{
    for (size_t i = 0; i < pairs; ++i) {
        for (size_t c = 0; c < Channels; ++c) {
            d[Channels * i + c] =
                static_cast<uint8_t>((sums[2 * Channels * i + c] + sums[2 * Channels * i + Channels + c] + 2) >> 2);
        }
    }
}

#if SIMD_HAVE_AVX2_KERNELS
// Byte shuffles that keep, of 48 pair means m[j] = mean of sums j and j + 3,
// those where j % 6 < 3: the means of eight BGR pixel pairs. `a` picks from
// m[0..15], `b` from m[16..31], `c` from m[32..47]; the first 16 output
// bytes come from a and b, the last 8 from b and c.
struct HalveBgrMasks {
    int8_t a[16], bFirst[16], bLast[16], c[16];
};

constexpr HalveBgrMasks MakeHalveBgrMasks()
{
    HalveBgrMasks m{};
    for (int out = 0; out < 16; ++out) {
        m.a[out] = m.bFirst[out] = m.bLast[out] = m.c[out] = -128;
    }
    for (int out = 0; out < 24; ++out) {
        const int j = 6 * (out / 3) + out % 3;  // the mean this output byte takes
        int8_t* mask = j < 16 ? m.a : j < 32 ? (out < 16 ? m.bFirst : m.bLast) : m.c;
        mask[out % 16] = static_cast<int8_t>(j % 16);
    }
    return m;
}

constexpr HalveBgrMasks kHalveBgr = MakeHalveBgrMasks();

__attribute__((target("avx2"))) inline __m128i LoadMask16(const int8_t* mask)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask));
}

// Eight BGR target pixels a step; returns the pairs done. Reads 51 sums a
// step (3 past the 48 it uses).
__attribute__((target("avx2"))) size_t HalveBgrSumsAvx2(const uint16_t* sums, size_t pairs, uint8_t* d)
{
    const __m256i two = _mm256_set1_epi16(2);
    const __m128i a = LoadMask16(kHalveBgr.a), bFirst = LoadMask16(kHalveBgr.bFirst);
    const __m128i bLast = LoadMask16(kHalveBgr.bLast), c = LoadMask16(kHalveBgr.c);
    size_t i = 0;
    for (; 6 * (i + 8) + 3 <= 6 * pairs; i += 8) {
        const uint16_t* s = sums + 6 * i;
        __m256i means[3];
        for (int k = 0; k < 3; ++k) {
            const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 16 * k));
            const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 16 * k + 3));
            means[k] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(here, next), two), 2);
        }
        const __m256i m01 = _mm256_permute4x64_epi64(_mm256_packus_epi16(means[0], means[1]), 0xD8);
        const __m256i m2 = _mm256_permute4x64_epi64(_mm256_packus_epi16(means[2], means[2]), 0xD8);
        const __m128i first = _mm256_castsi256_si128(m01), second = _mm256_extracti128_si256(m01, 1);
        const __m128i third = _mm256_castsi256_si128(m2);
        const __m128i out0 = _mm_or_si128(_mm_shuffle_epi8(first, a), _mm_shuffle_epi8(second, bFirst));
        const __m128i out1 = _mm_or_si128(_mm_shuffle_epi8(second, bLast), _mm_shuffle_epi8(third, c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * i), out0);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 3 * i + 16), out1);
    }
    return i;
}
#endif

SIMD_KERNEL void HalveSums(const uint16_t* __restrict sums, size_t pairs, size_t channels, uint8_t* __restrict d)
{
    switch (channels) {
        case 1:
            HalveSumsRow<1>(sums, pairs, d);
            return;
        case 2:
            HalveSumsRow<2>(sums, pairs, d);
            return;
        case 3: {
            size_t done = 0;
#if SIMD_HAVE_AVX2_KERNELS
            if (Simd::Base::HasAvx2())
                done = HalveBgrSumsAvx2(sums, pairs, d);
#endif
            HalveSumsRow<3>(sums + 6 * done, pairs - done, d + 3 * done);
            return;
        }
        default:
            HalveSumsRow<4>(sums, pairs, d);
            return;
    }
}

class Resizer : public Context {
public:
    Resizer(size_t srcX, size_t srcY, size_t dstX, size_t dstY, size_t channels, SimdResizeMethodType method)
        : srcX_(srcX), srcY_(srcY), dstX_(dstX), dstY_(dstY), channels_(channels), method_(method)
    {
        if (method == SimdResizeMethodNearest) {
            for (size_t i = 0; i < dstX; ++i) {
                nearestX_.push_back(NearestIndex(i, srcX, dstX) * channels);
            }
            for (size_t i = 0; i < dstY; ++i) {
                nearestY_.push_back(NearestIndex(i, srcY, dstY));
            }
            return;
        }
        if (ExactHalving()) {
            pairSums_.assign(srcX * channels, 0);
            return;
        }
        x_ = method == SimdResizeMethodBilinear ? BilinearAxis(srcX, dstX) : AreaAxis(srcX, dstX);
        y_ = method == SimdResizeMethodBilinear ? BilinearAxis(srcY, dstY) : AreaAxis(srcY, dstY);
        column_.assign(srcX * channels, 0.0f);
        rowPointers_.resize(y_.taps);
    }

    void Run(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride)
    {
        if (srcX_ == dstX_ && srcY_ == dstY_) {
            SimdCopy(src, srcStride, srcX_, srcY_, channels_, dst, dstStride);
        } else if (method_ == SimdResizeMethodNearest) {
            RunNearest(src, srcStride, dst, dstStride);
        } else if (ExactHalving()) {
            RunHalving(src, srcStride, dst, dstStride);
        } else {
            RunSeparable(src, srcStride, dst, dstStride);
        }
    }

private:
    // Halving both sides by area is exactly the 2x2 mean: the preview and
    // detect planes' common downscale, done in integers.
    bool ExactHalving() const { return method_ == SimdResizeMethodArea && srcX_ == 2 * dstX_ && srcY_ == 2 * dstY_; }

    void RunHalving(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride)
    {
        if (channels_ == 1) {
            SimdReduceGray2x2(src, srcStride, srcX_, srcY_, dst, dstStride, dstX_, dstY_);
            return;
        }
        for (size_t y = 0; y < dstY_; ++y) {
            const uint8_t* r0 = src + 2 * y * srcStride;
            AddRows(r0, r0 + srcStride, srcX_ * channels_, pairSums_.data());
            HalveSums(pairSums_.data(), dstX_, channels_, dst + y * dstStride);
        }
    }

    static size_t NearestIndex(size_t i, size_t src, size_t dst)
    {
        return std::min(src - 1, ((2 * i + 1) * src) / (2 * dst));
    }

    void RunNearest(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride) const
    {
        for (size_t y = 0; y < dstY_; ++y) {
            const uint8_t* s = src + nearestY_[y] * srcStride;
            uint8_t* d = dst + y * dstStride;
            if (channels_ == 1) {
                for (size_t x = 0; x < dstX_; ++x) {
                    d[x] = s[nearestX_[x]];
                }
            } else {
                for (size_t x = 0; x < dstX_; ++x) {
                    std::memcpy(d + x * channels_, s + nearestX_[x], channels_);
                }
            }
        }
    }

    void RunSeparable(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride)
    {
        for (size_t y = 0; y < dstY_; ++y) {
            for (size_t k = 0; k < y_.taps; ++k) {
                rowPointers_[k] = src + (y_.start[y] + k) * srcStride;
            }
            VerticalSum(rowPointers_.data(), y_.weight.data() + y * y_.taps, y_.taps, srcX_ * channels_,
                        column_.data());
            HorizontalRow(column_.data(), x_, channels_, dstX_, dst + y * dstStride);
        }
    }

    size_t srcX_, srcY_, dstX_, dstY_, channels_;
    SimdResizeMethodType method_;
    std::vector<size_t> nearestX_, nearestY_;  // source byte offset per column, source row per row
    Axis x_, y_;
    std::vector<float> column_;       // the taps' source rows summed, one full source row
    std::vector<uint16_t> pairSums_;  // halving: two source rows summed
    std::vector<const uint8_t*> rowPointers_;
};

}  // namespace

void* SimdResizerInit(size_t srcX, size_t srcY, size_t dstX, size_t dstY, size_t channels, SimdResizeChannelType type,
                      SimdResizeMethodType method)
{
    if (srcX == 0 || srcY == 0 || dstX == 0 || dstY == 0 || channels == 0 || channels > 4 ||
        type != SimdResizeChannelByte) {
        return nullptr;
    }
    if (method != SimdResizeMethodNearest && method != SimdResizeMethodBilinear && method != SimdResizeMethodArea) {
        return nullptr;
    }
    try {
        return static_cast<Context*>(new Resizer(srcX, srcY, dstX, dstY, channels, method));
    } catch (const std::bad_alloc&) {
        return nullptr;  // tables for an absurd size: no resizer
    }
}

void SimdResizerRun(const void* resizer, const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride)
{
    if (resizer == nullptr || src == nullptr || dst == nullptr) {
        return;
    }
    // The interface passes the resizer as const; its row buffer is working
    // space that Run rewrites.
    auto* r = dynamic_cast<Resizer*>(static_cast<Context*>(const_cast<void*>(resizer)));
    if (r != nullptr) {
        r->Run(src, srcStride, dst, dstStride);
    }
}

void SimdRelease(void* context)
{
    delete static_cast<Context*>(context);
}
