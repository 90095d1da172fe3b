// Per-pixel arithmetic on 8-bit images: difference, binary operations,
// binarization, sums, region shrinking and gray reductions.
#include <algorithm>
#include <vector>

#include "simd/SimdKernel.h"
#include "simd/SimdLib.h"

namespace {

// Subtracting the smaller byte from the larger keeps the result in 0..255 without a sign test. For
// 10 and 250 it gives 240, where a plain a - b cast to a byte would wrap to 16.
SIMD_KERNEL void AbsDifferenceRow(const uint8_t* a, const uint8_t* b, size_t n, uint8_t* d)
{
    for (size_t x = 0; x < n; ++x) {
        d[x] = static_cast<uint8_t>(std::max(a[x], b[x]) - std::min(a[x], b[x]));
    }
}

// dst may be a or b: the loop reads each byte before it writes the same one.
SIMD_KERNEL void AbsDifferenceMaskedRow(const uint8_t* a, const uint8_t* b, const uint8_t* m, size_t n, uint8_t* d)
{
    for (size_t x = 0; x < n; ++x) {
        d[x] = static_cast<uint8_t>(std::max(a[x], b[x]) - std::min(a[x], b[x])) & m[x];
    }
}

// The two buffers are declared non-overlapping, so the hit map and the counts must be separate
// memory. Both are updated in place, and the counts carry the history from one call to the next.
SIMD_KERNEL void SuppressHitsRow(uint8_t* __restrict d, uint8_t* __restrict h, size_t n, uint8_t increment,
                                 uint8_t decay, uint8_t limit)
{
    // Byte arithmetic in the saturating idioms the compiler vectorises.
    for (size_t x = 0; x < n; ++x) {
        const uint8_t hit = d[x] != 0 ? increment : uint8_t(0);
        // The sum is cut to 8 bits here and may wrap; the next line detects that. With a count of
        // 250 and an increment of 10 the byte becomes 4, which is below 10, so the count is set to
        // 255. Without a hit the increment is 0 and the test cannot fire.
        uint8_t count = static_cast<uint8_t>(h[x] + hit);
        count = count < hit ? uint8_t(255) : count;
        // Decay comes after the increment, so a steady hit gains increment - decay per call. With
        // 3 and 1 a count starting at 0 goes 2, 4, 6, 8, 10, and a limit of 10 drops the fifth
        // hit. A stored count never exceeds 255 - decay, so a limit above that suppresses nothing.
        count = count > decay ? static_cast<uint8_t>(count - decay) : uint8_t(0);
        h[x] = count;
        // The byte of a surviving hit keeps its original value. A limit of 0 clears the whole row,
        // as every count reaches it.
        d[x] = count >= limit ? uint8_t(0) : d[x];
    }
}

SIMD_KERNEL void AndRow(const uint8_t* a, const uint8_t* b, size_t n, uint8_t* d)
{
    for (size_t x = 0; x < n; ++x) {
        d[x] = a[x] & b[x];
    }
}

SIMD_KERNEL void MaximumRow(const uint8_t* a, const uint8_t* b, size_t n, uint8_t* d)
{
    for (size_t x = 0; x < n; ++x) {
        d[x] = std::max(a[x], b[x]);
    }
}

// The operands are not interchangeable: 9 - 5 gives 4, but 5 - 9 gives 0.
SIMD_KERNEL void SaturatedSubtractionRow(const uint8_t* a, const uint8_t* b, size_t n, uint8_t* d)
{
    for (size_t x = 0; x < n; ++x) {
        d[x] = static_cast<uint8_t>(a[x] > b[x] ? a[x] - b[x] : 0);
    }
}

SIMD_KERNEL void SaturatedAdditionRow(const uint8_t* a, const uint8_t* b, size_t n, uint8_t* d)
{
    for (size_t x = 0; x < n; ++x) {
        // The sum is formed in a wider type so that the overflow is visible: 200 + 100 is 300 and
        // becomes 255, where a byte would already have wrapped to 44.
        const unsigned s = unsigned(a[x]) + b[x];
        d[x] = static_cast<uint8_t>(s > 255 ? 255 : s);
    }
}

// A byte equal to `value` gets `neg`, so a value of 255 turns the whole row negative.
SIMD_KERNEL void GreaterRow(const uint8_t* s, size_t n, uint8_t value, uint8_t pos, uint8_t neg, uint8_t* d)
{
    for (size_t x = 0; x < n; ++x) {
        d[x] = s[x] > value ? pos : neg;
    }
}

// A byte equal to `value` gets `pos`, so a value of 0 turns the whole row positive.
SIMD_KERNEL void GreaterOrEqualRow(const uint8_t* s, size_t n, uint8_t value, uint8_t pos, uint8_t neg, uint8_t* d)
{
    for (size_t x = 0; x < n; ++x) {
        d[x] = s[x] >= value ? pos : neg;
    }
}

// Sums of one row chunk short enough for 32-bit accumulators
// (255^2 x 65536 < 2^32).
constexpr size_t kSumChunk = 65536;

// The caller must keep n at or below kSumChunk. The squares set that bound: 65536 bytes of 255 add
// up to 4261478400, just under the 32-bit limit.
SIMD_KERNEL void SumChunk(const uint8_t* s, size_t n, uint32_t* sum, uint32_t* squares)
{
    uint32_t s1 = 0, s2 = 0;
    for (size_t x = 0; x < n; ++x) {
        const uint32_t v = s[x];
        s1 += v;
        s2 += v * v;
    }
    *sum = s1;
    *squares = s2;
}

// Marks in `columns` the positions of bytes equal to `index` (0xFF) and
// answers whether the row held any.
SIMD_KERNEL bool MarkIndexRow(const uint8_t* s, size_t n, uint8_t index, uint8_t* columns)
{
    uint8_t any = 0;
    for (size_t x = 0; x < n; ++x) {
        const uint8_t m = s[x] == index ? 0xFF : 0;
        // Marks are ORed in, so one array gathers the hits of many rows. It must be zeroed before
        // the first of them.
        columns[x] |= m;
        any |= m;
    }
    return any != 0;
}

// Reads the whole row without stopping at the first match, which keeps the loop free of branches.
// It records no positions; MarkIndexRow does that.
SIMD_KERNEL bool RowHasIndex(const uint8_t* s, size_t n, uint8_t index)
{
    uint8_t any = 0;
    for (size_t x = 0; x < n; ++x) {
        any |= s[x] == index ? 1 : 0;
    }
    return any != 0;
}

SIMD_KERNEL bool RowHasGreater(const uint8_t* s, size_t n, uint8_t threshold)
{
    uint8_t any = 0;
    for (size_t x = 0; x < n; ++x) {
        any |= s[x] > threshold ? 1 : 0;
    }
    return any != 0;
}

SIMD_KERNEL void MarkGreaterRow(const uint8_t* __restrict s, size_t n, uint8_t threshold, uint8_t* __restrict m,
                                uint8_t index)
{
    for (size_t x = 0; x < n; ++x) {
        // The single & evaluates both tests without a branch. Every mask byte is stored again,
        // changed or not, which is why the caller filters out rows without a hit first.
        m[x] = (s[x] > threshold) & (m[x] == 0) ? index : m[x];
    }
}

using BinaryRow = void (*)(const uint8_t*, const uint8_t*, size_t, uint8_t*);

// `rowBytes` counts bytes, not pixels, so a caller with several channels multiplies first. The row
// kernel is called through a pointer once per row, not per byte.
void ForEachRow2(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, size_t rowBytes, size_t height,
                 uint8_t* dst, size_t dstStride, BinaryRow row)
{
    for (size_t y = 0; y < height; ++y) {
        row(a + y * aStride, b + y * bStride, rowBytes, dst + y * dstStride);
    }
}

}  // namespace

void SimdAbsDifference(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, size_t width, size_t height,
                       uint8_t* dst, size_t dstStride)
{
    // HasWork looks at two pointers, so the second source needs its own test.
    if (!Simd::Base::HasWork(a, dst, width, height) || b == nullptr) {
        return;
    }
    ForEachRow2(a, aStride, b, bStride, width, height, dst, dstStride, AbsDifferenceRow);
}

void SimdAbsDifferenceMasked(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, const uint8_t* mask,
                             size_t maskStride, size_t width, size_t height, uint8_t* dst, size_t dstStride)
{
    if (!Simd::Base::HasWork(a, dst, width, height) || b == nullptr) {
        return;
    }
    // Without a mask the plain kernel gives the same result as a mask of 255 everywhere, and no
    // mask row is read.
    if (mask == nullptr) {
        ForEachRow2(a, aStride, b, bStride, width, height, dst, dstStride, AbsDifferenceRow);
        return;
    }
    for (size_t y = 0; y < height; ++y) {
        AbsDifferenceMaskedRow(a + y * aStride, b + y * bStride, mask + y * maskStride, width, dst + y * dstStride);
    }
}

void SimdSuppressFrequentHits(uint8_t* hits, size_t hitsStride, size_t width, size_t height, uint8_t* counts,
                              size_t countsStride, uint8_t increment, uint8_t decay, uint8_t limit)
{
    if (!Simd::Base::HasWork(hits, counts, width, height)) {
        return;
    }
    for (size_t y = 0; y < height; ++y) {
        SuppressHitsRow(hits + y * hitsStride, counts + y * countsStride, width, increment, decay, limit);
    }
}

void SimdOperationBinary8u(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, size_t width,
                           size_t height, size_t channelCount, uint8_t* dst, size_t dstStride,
                           SimdOperationBinary8uType type)
{
    if (!Simd::Base::HasWork(a, dst, width, height) || b == nullptr || channelCount == 0) {
        return;
    }
    // The kernel is picked once, before the rows are walked, so an unknown type leaves before
    // anything is written.
    BinaryRow row = nullptr;
    switch (type) {
        case SimdOperationBinary8uAnd:
            row = AndRow;
            break;
        case SimdOperationBinary8uMaximum:
            row = MaximumRow;
            break;
        case SimdOperationBinary8uSaturatedSubtraction:
            row = SaturatedSubtractionRow;
            break;
        case SimdOperationBinary8uSaturatedAddition:
            row = SaturatedAdditionRow;
            break;
        default:
            return;
    }
    ForEachRow2(a, aStride, b, bStride, width * channelCount, height, dst, dstStride, row);
}

void SimdBinarization(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t value,
                      uint8_t positive, uint8_t negative, uint8_t* dst, size_t dstStride, SimdCompareType compareType)
{
    if (!Simd::Base::HasWork(src, dst, width, height)) {
        return;
    }
    // Unknown types must be turned away here, because the loop below treats everything other than
    // SimdCompareGreater as greater-or-equal.
    if (compareType != SimdCompareGreater && compareType != SimdCompareGreaterOrEqual) {
        return;
    }
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = src + y * srcStride;
        uint8_t* d = dst + y * dstStride;
        if (compareType == SimdCompareGreater) {
            GreaterRow(s, width, value, positive, negative, d);
        } else {
            GreaterOrEqualRow(s, width, value, positive, negative, d);
        }
    }
}

void SimdValueSquareSum(const uint8_t* src, size_t stride, size_t width, size_t height, uint64_t* valueSum,
                        uint64_t* squareSum)
{
    uint64_t total = 0, totalSquares = 0;
    // There is no destination, so the source stands in for both pointers. When there is no work
    // the totals stay 0 and are still stored below.
    if (Simd::Base::HasWork(src, src, width, height)) {
        for (size_t y = 0; y < height; ++y) {
            const uint8_t* row = src + y * stride;
            // Each row is cut into chunks whose 32-bit sums are added to 64-bit totals. A row of
            // 100000 bytes is summed as 65536 and then 34464.
            for (size_t x = 0; x < width; x += kSumChunk) {
                uint32_t s1 = 0, s2 = 0;
                SumChunk(row + x, std::min(kSumChunk, width - x), &s1, &s2);
                total += s1;
                totalSquares += s2;
            }
        }
    }
    if (valueSum != nullptr) {
        *valueSum = total;
    }
    if (squareSum != nullptr) {
        *squareSum = totalSquares;
    }
}

// Each row is scanned first and marked only if the scan finds a byte above the threshold. A
// threshold of 255 selects nothing, as no byte exceeds it.
bool SimdSegmentationMarkSeeds(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t threshold,
                               uint8_t* mask, size_t maskStride, uint8_t index)
{
    if (!Simd::Base::HasWork(src, mask, width, height)) {
        return false;
    }
    bool any = false;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = src + y * srcStride;
        // A quiet row, the common case, is only read: no mask bytes written.
        if (!RowHasGreater(s, width, threshold)) {
            continue;
        }
        MarkGreaterRow(s, width, threshold, mask + y * maskStride, index);
        any = true;
    }
    return any;
}

// Rows are searched from the top and from the bottom, then the columns of the rows in between are
// merged into one array that is searched from both ends.
void SimdSegmentationShrinkRegion(const uint8_t* mask, size_t stride, size_t width, size_t height, uint8_t index,
                                  ptrdiff_t* left, ptrdiff_t* top, ptrdiff_t* right, ptrdiff_t* bottom)
{
    if (left == nullptr || top == nullptr || right == nullptr || bottom == nullptr) {
        return;
    }
    const ptrdiff_t w = static_cast<ptrdiff_t>(width), h = static_cast<ptrdiff_t>(height);
    // Clamping is done in signed arithmetic because the caller's corners may be negative. The
    // right and bottom edges are clamped no lower than the left and top ones, so an inverted
    // rectangle turns empty: left 40 and right 20 give 40 and 40.
    const ptrdiff_t l = std::clamp<ptrdiff_t>(*left, 0, w), t = std::clamp<ptrdiff_t>(*top, 0, h);
    const ptrdiff_t r = std::clamp<ptrdiff_t>(*right, l, w), b = std::clamp<ptrdiff_t>(*bottom, t, h);
    // The empty result sits at the clipped corner, so the outputs may change even when nothing is
    // found or the mask is null.
    auto setEmpty = [&] {
        *left = *right = l;
        *top = *bottom = t;
    };
    if (mask == nullptr || l >= r || t >= b) {
        setEmpty();
        return;
    }
    const size_t n = static_cast<size_t>(r - l);
    // Row pointers start at column l, so the column positions found below are relative to l.
    auto row = [&](ptrdiff_t y) { return mask + static_cast<size_t>(y) * stride + static_cast<size_t>(l); };

    ptrdiff_t first = t;
    while (first < b && !RowHasIndex(row(first), n, index)) {
        ++first;
    }
    if (first == b) {
        setEmpty();
        return;
    }
    ptrdiff_t last = b - 1;
    // No lower bound is needed: row `first` is known to hold `index`, so the search stops there at
    // the latest.
    while (!RowHasIndex(row(last), n, index)) {
        --last;
    }
    // Column hits of the rows in between; kept per thread so that a steady
    // stream of calls allocates nothing.
    thread_local std::vector<uint8_t> columns;
    // The vector still holds marks from the thread's previous call, and MarkIndexRow only adds
    // marks, so all n entries are cleared here.
    columns.assign(n, 0);
    for (ptrdiff_t y = first; y <= last; ++y) {
        MarkIndexRow(row(y), n, index, columns.data());
    }
    size_t x0 = 0;
    // Row `first` has left at least one mark, so this search and the one from the right both end
    // inside the array.
    while (columns[x0] == 0) {
        ++x0;
    }
    // This is the last marked column, and 1 is added below because the right edge is exclusive.
    // With l = 10 and marks at 1 and 3 the result is left 11 and right 14.
    size_t x1 = n - 1;
    while (columns[x1] == 0) {
        --x1;
    }
    *left = l + static_cast<ptrdiff_t>(x0);
    *right = l + static_cast<ptrdiff_t>(x1) + 1;
    *top = first;
    *bottom = last + 1;
}

namespace {

SIMD_KERNEL void Reduce2x2Row(const uint8_t* r0, const uint8_t* r1, size_t pairs, uint8_t* d)
{
    for (size_t x = 0; x < pairs; ++x) {
        // Adding 2 before the shift rounds to nearest, halves upward: 1, 2, 2 and 2 sum to 7, and
        // 9 >> 2 is 2.
        d[x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
    }
}

}  // namespace

void SimdReduceGray2x2(const uint8_t* src, size_t srcStride, size_t srcWidth, size_t srcHeight, uint8_t* dst,
                       size_t dstStride, size_t dstWidth, size_t dstHeight)
{
    if (!Simd::Base::HasWork(src, dst, srcWidth, srcHeight) || dstWidth != (srcWidth + 1) / 2 ||
        dstHeight != (srcHeight + 1) / 2) {
        return;
    }
    // Rounded down, so an odd last column is left out of the pair loop. A width of 5 has two
    // pairs, and the third output pixel is written separately.
    const size_t pairs = srcWidth / 2;
    for (size_t y = 0; y < dstHeight; ++y) {
        const uint8_t* r0 = src + 2 * y * srcStride;
        const uint8_t* r1 = 2 * y + 1 < srcHeight ? r0 + srcStride : r0;  // odd last row: itself
        uint8_t* d = dst + y * dstStride;
        Reduce2x2Row(r0, r1, pairs, d);
        if (srcWidth % 2 != 0) {
            const size_t x = srcWidth - 1;
            // Counting the last column twice keeps the divisor at 4 and the same rounding: 3 above
            // 4 gives (6 + 8 + 2) >> 2 = 4.
            d[pairs] = static_cast<uint8_t>((2 * r0[x] + 2 * r1[x] + 2) >> 2);
        }
    }
}

// Works in two steps: four rows are added into one sum per source column, then each output pixel
// adds four neighbouring column sums.
void SimdReduceGray4x4(const uint8_t* src, size_t srcStride, size_t srcWidth, size_t srcHeight, uint8_t* dst,
                       size_t dstStride, size_t dstWidth, size_t dstHeight)
{
    if (!Simd::Base::HasWork(src, dst, srcWidth, srcHeight) || dstWidth != (srcWidth + 3) / 4 ||
        dstHeight != (srcHeight + 3) / 4) {
        return;
    }
    thread_local std::vector<uint16_t> columnSums;  // sums of four rows per column
    columnSums.resize(srcWidth);
    for (size_t y = 0; y < dstHeight; ++y) {
        // The sums persist between calls and between output rows, so they must be zeroed before
        // each group of four rows. Four bytes add up to at most 1020, which fits 16 bits.
        std::fill(columnSums.begin(), columnSums.end(), 0);
        for (size_t k = 0; k < 4; ++k) {
            // Row numbers past the image fall back to the last row, so it is counted repeatedly.
            // With 5 source rows the second output row reads row 4 four times, and the sum still
            // covers 16 samples.
            const uint8_t* r = src + std::min(4 * y + k, srcHeight - 1) * srcStride;
            for (size_t x = 0; x < srcWidth; ++x) {
                columnSums[x] = static_cast<uint16_t>(columnSums[x] + r[x]);
            }
        }
        uint8_t* d = dst + y * dstStride;
        for (size_t x = 0; x < dstWidth; ++x) {
            unsigned sum = 0;
            for (size_t k = 0; k < 4; ++k) {
                // Columns are clamped in the same way: with a width of 6 the second output pixel
                // adds columns 4, 5, 5 and 5.
                sum += columnSums[std::min(4 * x + k, srcWidth - 1)];
            }
            // Sixteen samples were added, so the shift by 4 divides by 16 and the 8 rounds: a sum
            // of 40, a mean of 2.5, gives 3. The largest sum, 4080, gives 255.
            d[x] = static_cast<uint8_t>((sum + 8) >> 4);
        }
    }
}
