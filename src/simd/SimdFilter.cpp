// Small neighbourhood filters: Gaussian blur and square and rhomb medians.
//
// Every filter copies the source rows it needs into a small ring of padded
// rows (edge pixels repeated into the padding). The row kernels then run
// without any border test, which lets GCC vectorise them, and the ring is
// what makes in-place filtering safe: a source row is copied before the
// output row of the same index overwrites it.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "simd/SimdKernel.h"
#include "simd/SimdLib.h"

namespace {

SIMD_INLINE void Sort2(uint8_t& a, uint8_t& b)
{
    const uint8_t lo = std::min(a, b);
    b = std::max(a, b);
    a = lo;
}

// Median of N = 2k + 1 values by forgetful selection: keep k + 2 values,
// push the smallest to the front and the largest to the back and drop both
// (neither can be the median of what remains plus the values still to
// come), take in one new value in the largest's place, and repeat; after k
// rounds the middle value is left. Round R works on v[R .. k + 1]. Written
// with compile-time indices so that the whole selection is straight-line
// min/max code that GCC vectorises across pixels.
// Moves the smallest of v[Lo], v[Lo + 1 + I]... to v[Lo].
template <int N, int Lo, int... I>
SIMD_INLINE void MinToFront(uint8_t (&v)[N], std::integer_sequence<int, I...>)
{
    (Sort2(v[Lo], v[Lo + 1 + I]), ...);
}

// Moves the largest of v[First + I]..., v[Last] to v[Last].
template <int N, int First, int Last, int... I>
SIMD_INLINE void MaxToBack(uint8_t (&v)[N], std::integer_sequence<int, I...>)
{
    (Sort2(v[First + I], v[Last]), ...);
}

template <int N, int R>
SIMD_INLINE void ForgetfulRound(uint8_t (&v)[N])
{
    constexpr int k = N / 2;
    constexpr int last = k + 1;
    MinToFront<N, R>(v, std::make_integer_sequence<int, last - R>{});
    MaxToBack<N, R + 1, last>(v, std::make_integer_sequence<int, last - R - 1>{});
    if constexpr (R < k - 1) {
        v[last] = v[last + 1 + R];
    }
}

template <int N, int... R>
SIMD_INLINE void ForgetfulRounds(uint8_t (&v)[N], std::integer_sequence<int, R...>)
{
    (ForgetfulRound<N, R>(v), ...);
}

template <int N>
SIMD_INLINE uint8_t MedianOf(uint8_t (&v)[N])
{
    static_assert(N % 2 == 1 && N >= 3);
    ForgetfulRounds(v, std::make_integer_sequence<int, N / 2>{});
    return v[N / 2];
}

// One output row from 2R + 1 padded rows; `c` is the distance between
// horizontal neighbours in bytes (the channel count). The rows are the
// filter's own buffers, so they never alias the output. Indices are signed:
// the left neighbours of the first pixels lie in the padding before the row
// pointer, and an unsigned x - c would wrap instead of stepping back.
SIMD_KERNEL void RhombRow(const uint8_t* const* rows, ptrdiff_t n, ptrdiff_t c, uint8_t* __restrict d)
{
    const uint8_t* __restrict up = rows[0];
    const uint8_t* __restrict mid = rows[1];
    const uint8_t* __restrict down = rows[2];
    for (ptrdiff_t x = 0; x < n; ++x) {
        uint8_t v[5] = {up[x], mid[x - c], mid[x], mid[x + c], down[x]};
        d[x] = MedianOf(v);
    }
}

SIMD_KERNEL void Square3Row(const uint8_t* const* rows, ptrdiff_t n, ptrdiff_t c, uint8_t* __restrict d)
{
    const uint8_t* __restrict r0 = rows[0];
    const uint8_t* __restrict r1 = rows[1];
    const uint8_t* __restrict r2 = rows[2];
    for (ptrdiff_t x = 0; x < n; ++x) {
        uint8_t v[9] = {r0[x - c], r0[x], r0[x + c], r1[x - c], r1[x], r1[x + c], r2[x - c], r2[x], r2[x + c]};
        d[x] = MedianOf(v);
    }
}

SIMD_KERNEL void Square5Row(const uint8_t* const* rows, ptrdiff_t n, ptrdiff_t c, uint8_t* __restrict d)
{
    const uint8_t* __restrict r0 = rows[0];
    const uint8_t* __restrict r1 = rows[1];
    const uint8_t* __restrict r2 = rows[2];
    const uint8_t* __restrict r3 = rows[3];
    const uint8_t* __restrict r4 = rows[4];
    const ptrdiff_t c2 = 2 * c;
    for (ptrdiff_t x = 0; x < n; ++x) {
        uint8_t v[25] = {r0[x - c2], r0[x - c],  r0[x],      r0[x + c],  r0[x + c2], r1[x - c2], r1[x - c],
                         r1[x],      r1[x + c],  r1[x + c2], r2[x - c2], r2[x - c],  r2[x],      r2[x + c],
                         r2[x + c2], r3[x - c2], r3[x - c],  r3[x],      r3[x + c],  r3[x + c2], r4[x - c2],
                         r4[x - c],  r4[x],      r4[x + c],  r4[x + c2]};
        d[x] = MedianOf(v);
    }
}

SIMD_KERNEL void GaussianRow(const uint8_t* const* rows, ptrdiff_t n, ptrdiff_t c, uint8_t* __restrict d)
{
    const uint8_t* __restrict r0 = rows[0];
    const uint8_t* __restrict r1 = rows[1];
    const uint8_t* __restrict r2 = rows[2];
    for (ptrdiff_t x = 0; x < n; ++x) {
        // 16 x 255 + 8 fits in 16 bits: narrow lanes, twice the pixels per vector.
        const uint16_t top = uint16_t(r0[x - c] + 2 * r0[x] + r0[x + c]);
        const uint16_t mid = uint16_t(r1[x - c] + 2 * r1[x] + r1[x + c]);
        const uint16_t bottom = uint16_t(r2[x - c] + 2 * r2[x] + r2[x + c]);
        d[x] = static_cast<uint8_t>(uint16_t(top + 2 * mid + bottom + 8) >> 4);
    }
}

using RowKernel = void (*)(const uint8_t* const* rows, ptrdiff_t n, ptrdiff_t c, uint8_t* __restrict d);

// Runs a row kernel of radius `radius` over `height` output rows through the
// padded row ring described at the top of the file. `source(r)` answers
// source row r for r from -radius to height - 1 + radius: the caller decides
// what lies beyond the first and last row (the edge rows themselves for a
// whole image, the neighbouring rows for a band of a taller image).
template <class RowSource>
void RunFilter(RowSource source, size_t width, size_t height, size_t channels, uint8_t* dst, size_t dstStride,
               size_t radius, RowKernel kernel)
{
    const size_t slots = 2 * radius + 1;
    const size_t pad = radius * channels;
    const size_t rowBytes = width * channels;
    const size_t slotBytes = rowBytes + 2 * pad;
    thread_local std::vector<uint8_t> ring;
    ring.resize(slots * slotBytes);

    const auto r = static_cast<ptrdiff_t>(radius);
    auto slot = [&](ptrdiff_t row) { return ring.data() + static_cast<size_t>(row + r) % slots * slotBytes; };
    auto load = [&](ptrdiff_t row) {
        uint8_t* s = slot(row);
        const uint8_t* line = source(row);
        std::memcpy(s + pad, line, rowBytes);
        for (size_t p = 0; p < radius; ++p) {
            std::memcpy(s + p * channels, line, channels);
            std::memcpy(s + pad + rowBytes + p * channels, line + rowBytes - channels, channels);
        }
    };

    const uint8_t* rows[5];
    ptrdiff_t loaded = -r;  // rows [-radius, loaded) have been copied
    for (size_t y = 0; y < height; ++y) {
        const ptrdiff_t top = static_cast<ptrdiff_t>(y) - r;
        while (loaded <= top + 2 * r) {
            load(loaded++);
        }
        for (size_t k = 0; k < slots; ++k) {
            rows[k] = slot(top + static_cast<ptrdiff_t>(k)) + pad;
        }
        kernel(rows, static_cast<ptrdiff_t>(rowBytes), static_cast<ptrdiff_t>(channels), dst + y * dstStride);
    }
}

// RunFilter over a whole image, its edge rows repeated. A source row is
// copied into the ring before the output row of the same index is written,
// so dst may be src.
void RunImageFilter(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t channels, uint8_t* dst,
                    size_t dstStride, size_t radius, RowKernel kernel)
{
    if (!Simd::Base::HasWork(src, dst, width, height) || channels == 0) {
        return;
    }
    const auto last = static_cast<ptrdiff_t>(height) - 1;
    const auto source = [&](ptrdiff_t row) {
        return src + static_cast<size_t>(std::clamp<ptrdiff_t>(row, 0, last)) * srcStride;
    };
    RunFilter(source, width, height, channels, dst, dstStride, radius, kernel);
}

}  // namespace

void SimdGaussianBlur3x3(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t channelCount,
                         uint8_t* dst, size_t dstStride)
{
    RunImageFilter(src, srcStride, width, height, channelCount, dst, dstStride, 1, GaussianRow);
}

void SimdMedianFilterSquare3x3(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t channelCount,
                               uint8_t* dst, size_t dstStride)
{
    RunImageFilter(src, srcStride, width, height, channelCount, dst, dstStride, 1, Square3Row);
}

void SimdMedianFilterSquare5x5(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t channelCount,
                               uint8_t* dst, size_t dstStride)
{
    RunImageFilter(src, srcStride, width, height, channelCount, dst, dstStride, 2, Square5Row);
}

void SimdMedianFilterRhomb3x3(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t channelCount,
                              uint8_t* dst, size_t dstStride)
{
    RunImageFilter(src, srcStride, width, height, channelCount, dst, dstStride, 1, RhombRow);
}

void SimdMedianFilterRhomb3x3Band(const uint8_t* above, const uint8_t* src, const uint8_t* below, size_t srcStride,
                                  size_t width, size_t height, size_t channelCount, uint8_t* dst, size_t dstStride)
{
    if (!Simd::Base::HasWork(src, dst, width, height) || above == nullptr || below == nullptr || channelCount == 0) {
        return;
    }
    const auto last = static_cast<ptrdiff_t>(height) - 1;
    const auto source = [&](ptrdiff_t row) {
        return row < 0 ? above : row > last ? below : src + static_cast<size_t>(row) * srcStride;
    };
    RunFilter(source, width, height, channelCount, dst, dstStride, 1, RhombRow);
}
