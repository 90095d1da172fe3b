// Per-pixel operations against plain scalar references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "SimdTestUtil.h"
#include "simd/SimdLib.h"

namespace {

using ov::test::OddWidths;
using ov::test::TestImage;

// Two differently seeded images go through SimdAbsDifference, and each pixel is checked against a
// scalar difference taken in int, where 3 and 200 give |3 - 200| = 197 without wrapping. The guard
// check comes last, since matching pixels alone would not show a write outside the image.
TEST(SimdPixelTest, AbsDifference)
{
    for (size_t w : OddWidths()) {
        TestImage a(w, 3), b(w, 3), d(w, 3);
        a.Randomize(1);
        b.Randomize(2);
        SimdAbsDifference(a.data(), a.stride, b.data(), b.stride, w, 3, d.data(), d.stride);
        for (size_t y = 0; y < 3; ++y) {
            for (size_t x = 0; x < w; ++x) {
                ASSERT_EQ(d.At(x, y), std::abs(int(a.At(x, y)) - int(b.At(x, y))));
            }
        }
        EXPECT_TRUE(d.GuardsIntact());
    }
}

TEST(SimdPixelTest, BinaryOperations)
{
    // Pairs an operation with its scalar model. The lambdas capture nothing, so they convert to
    // plain function pointers, and they work in int: 200 + 100 reaches 300 before being clamped to
    // 255, and 10 - 20 reaches -10 before being clamped to 0.
    struct Case {
        SimdOperationBinary8uType type;
        int (*ref)(int, int);
    };
    const Case cases[] = {
        {SimdOperationBinary8uAnd, [](int a, int b) { return a & b; }},
        {SimdOperationBinary8uMaximum, [](int a, int b) { return std::max(a, b); }},
        {SimdOperationBinary8uSaturatedSubtraction, [](int a, int b) { return std::max(a - b, 0); }},
        {SimdOperationBinary8uSaturatedAddition, [](int a, int b) { return std::min(a + b, 255); }},
    };
    for (const Case& c : cases) {
        for (size_t channels : {1u, 3u}) {
            for (size_t w : OddWidths()) {
                TestImage a(w, 2, channels), b(w, 2, channels), d(w, 2, channels);
                a.Randomize(3);
                b.Randomize(4);
                SimdOperationBinary8u(a.data(), a.stride, b.data(), b.stride, w, 2, channels, d.data(), d.stride,
                                      c.type);
                for (size_t y = 0; y < 2; ++y) {
                    // The operations work byte by byte, so a row is walked as w * channels bytes
                    // with no regard to pixel borders; at width 5 with 3 channels that is 15
                    // bytes.
                    for (size_t i = 0; i < w * channels; ++i) {
                        ASSERT_EQ(d.Row(y)[i], c.ref(a.Row(y)[i], b.Row(y)[i])) << c.type << " w " << w;
                    }
                }
                EXPECT_TRUE(d.GuardsIntact());
                // In place: the destination is the first operand.
                TestImage expected = d;
                // This call overwrites a, so it has to follow the loop above, which still needs
                // the original operand. By now d has been checked against the scalar model and its
                // copy serves as the expected result.
                SimdOperationBinary8u(a.data(), a.stride, b.data(), b.stride, w, 2, channels, a.data(), a.stride,
                                      c.type);
                EXPECT_TRUE(a.SamePixels(expected));
            }
        }
    }
}

TEST(SimdPixelTest, BinarizationGreaterAndGreaterOrEqual)
{
    for (size_t w : OddWidths()) {
        TestImage s(w, 2), gt(w, 2), ge(w, 2);
        s.Randomize(5);
        // The two calls swap their output values as well as their comparison. With the strict one
        // 127 gives 0 and 128 gives 255; with the inclusive one 96 gives 0 and 95 gives 255.
        SimdBinarization(s.data(), s.stride, w, 2, 127, 255, 0, gt.data(), gt.stride, SimdCompareGreater);
        SimdBinarization(s.data(), s.stride, w, 2, 96, 0, 255, ge.data(), ge.stride, SimdCompareGreaterOrEqual);
        for (size_t y = 0; y < 2; ++y) {
            for (size_t x = 0; x < w; ++x) {
                ASSERT_EQ(gt.At(x, y), s.At(x, y) > 127 ? 255 : 0);
                ASSERT_EQ(ge.At(x, y), s.At(x, y) >= 96 ? 0 : 255);
            }
        }
        EXPECT_TRUE(gt.GuardsIntact());
        EXPECT_TRUE(ge.GuardsIntact());
    }
}

// The value 15 equals the threshold and must fall on the 0 side, while its neighbours 14 and 16
// pin the cut from both sides. Source and destination are the same array, so the results replace
// the input.
TEST(SimdPixelTest, BinarizationIsStrictAtTheThresholdAndWorksInPlace)
{
    uint8_t px[4] = {14, 15, 16, 255};
    SimdBinarization(px, 4, 4, 1, 15, 255, 0, px, 4, SimdCompareGreater);
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 255);
    EXPECT_EQ(px[3], 255);
}

TEST(SimdPixelTest, UnknownOperationOrComparisonWritesNothing)
{
    // Both calls share d, so a write by either would show. The values they could store differ from
    // 9: the binarization, for one, has 1 as its output for both outcomes.
    uint8_t a[2] = {1, 2}, d[2] = {9, 9};
    SimdOperationBinary8u(a, 2, a, 2, 2, 1, 1, d, 2, static_cast<SimdOperationBinary8uType>(42));
    SimdBinarization(a, 2, 2, 1, 0, 1, 1, d, 2, static_cast<SimdCompareType>(42));
    EXPECT_EQ(d[0], 9);
    EXPECT_EQ(d[1], 9);
}

TEST(SimdPixelTest, ValueSquareSumOverARectangle)
{
    for (size_t w : OddWidths()) {
        // The four extra columns leave two on each side of the rectangle, which starts at column
        // 2, so pixels outside it would change the sums if they were counted. Rows 3 to 6 reach
        // the last row of the image.
        TestImage img(w + 4, 7);
        img.Randomize(6);
        const size_t x0 = 2, y0 = 3, rw = w, rh = 4;
        // Starting at 1 rather than 0 shows that the function overwrites its outputs instead of
        // adding to them.
        uint64_t sum = 1, squares = 1;
        SimdValueSquareSum(&img.At(x0, y0), img.stride, rw, rh, &sum, &squares);
        uint64_t refSum = 0, refSquares = 0;
        for (size_t y = y0; y < y0 + rh; ++y) {
            for (size_t x = x0; x < x0 + rw; ++x) {
                refSum += img.At(x, y);
                refSquares += uint64_t(img.At(x, y)) * img.At(x, y);
            }
        }
        EXPECT_EQ(sum, refSum);
        EXPECT_EQ(squares, refSquares);
    }
    uint64_t sum = 7, squares = 7;
    // An empty area must still store zeros over the 7s, and the null pointer is acceptable here
    // because there are no pixels to read.
    SimdValueSquareSum(nullptr, 0, 0, 0, &sum, &squares);
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(squares, 0u);
}

TEST(SimdPixelTest, ValueSquareSumOfAWideSaturatedImageDoesNotOverflow)
{
    // 255 * 255 * 70000 is 4,551,750,000, above the 32-bit maximum of 4,294,967,295, whereas the
    // plain sum of 17,850,000 would still fit.
    const size_t w = 70000;  // one row's squares pass 32 bits
    std::vector<uint8_t> row(w, 255);
    uint64_t sum = 0, squares = 0;
    SimdValueSquareSum(row.data(), w, w, 1, &sum, &squares);
    EXPECT_EQ(sum, 255u * w);
    EXPECT_EQ(squares, 255u * 255u * w);
}

// A half-open rectangle: right and bottom lie one past the last pixel, so a lone pixel at (4, 2)
// has the box {4, 2, 5, 3}. The fields are signed because callers may pass edges outside the
// image, such as -5.
struct Box {
    ptrdiff_t left, top, right, bottom;
};

// The library call rewrites the four edges through pointers. Taking the box by value means those
// writes land in a local copy, and the caller's input stays available for failure messages.
Box Shrink(const TestImage& m, uint8_t index, Box in)
{
    SimdSegmentationShrinkRegion(m.data(), m.stride, m.width, m.height, index, &in.left, &in.top, &in.right,
                                 &in.bottom);
    return in;
}

TEST(SimdPixelTest, ShrinkRegionFindsTheBoundingBoxOfAnIndex)
{
    for (size_t w : OddWidths()) {
        const size_t h = 9;
        TestImage m(w, h);
        SimdFill(m.data(), m.stride, w, h, 1, 0);
        // A few 1s among decoys of another value; the reference is the plain box of the 1s.
        std::mt19937 rng(static_cast<uint32_t>(w));
        for (int i = 0; i < 4; ++i) {
            // Rows are limited to 1 through h - 2, so the top and bottom edges always have to move
            // inwards. The reference box is read back from the image below, so it does not matter
            // in which order the two rng calls are evaluated.
            m.At(rng() % w, 1 + rng() % (h - 2)) = 1;
            uint8_t& decoy = m.At(rng() % w, rng() % h);
            // A decoy that lands on a 1 leaves it alone, so at least one 1 survives and the
            // reference box is never empty.
            decoy = decoy == 1 ? 1 : 3;
        }
        // The starting values are beyond any real coordinate in the opposite direction, so the
        // first 1 found replaces all four.
        ptrdiff_t l = 1 << 30, t = 1 << 30, r = -1, b = -1;
        for (size_t y = 0; y < h; ++y) {
            for (size_t x = 0; x < w; ++x) {
                if (m.At(x, y) == 1) {
                    l = std::min<ptrdiff_t>(l, x), r = std::max<ptrdiff_t>(r, x + 1);
                    t = std::min<ptrdiff_t>(t, y), b = std::max<ptrdiff_t>(b, y + 1);
                }
            }
        }
        const Box got = Shrink(m, 1, Box{0, 0, ptrdiff_t(w), ptrdiff_t(h)});
        EXPECT_EQ(got.left, l) << w;
        EXPECT_EQ(got.top, t);
        EXPECT_EQ(got.right, r);
        EXPECT_EQ(got.bottom, b);
    }
}

TEST(SimdPixelTest, ShrinkRegionLooksOnlyInsideTheClippedRectangle)
{
    TestImage m(20, 10);
    SimdFill(m.data(), m.stride, 20, 10, 1, 0);
    m.At(2, 2) = 5;
    m.At(15, 7) = 5;
    struct Case {
        Box in, expected;
    };
    // With pixels at (2, 2) and (15, 7), starting at column 3 drops the first and leaves the
    // one-pixel box {15, 7, 16, 8}. The rectangle {3, 3, 10, 10} misses both, so right and bottom
    // collapse onto left and top.
    const Case cases[] = {
        {{0, 0, 20, 10}, {2, 2, 16, 8}},     {{3, 0, 20, 10}, {15, 7, 16, 8}},
        {{-5, -5, 100, 100}, {2, 2, 16, 8}},  // clipped to the image
        {{3, 3, 10, 10}, {3, 3, 3, 3}},       // nothing: empty at the top-left
        {{8, 8, 4, 4}, {8, 8, 8, 8}},         // inverted input: empty
    };
    for (const Case& c : cases) {
        const Box got = Shrink(m, 5, c.in);
        EXPECT_EQ(got.left, c.expected.left) << c.in.left << "," << c.in.top;
        EXPECT_EQ(got.top, c.expected.top);
        EXPECT_EQ(got.right, c.expected.right);
        EXPECT_EQ(got.bottom, c.expected.bottom);
    }
}

// Scalar mean of an n by n block, rounded to nearest with halves going up: for n = 2 a sum of 10
// gives (10 + 2) / 4 = 3. Coordinates past the edge are clamped, so the last column or row is
// counted again.
int RefReduce(const TestImage& s, size_t x0, size_t y0, size_t n)
{
    int sum = 0;
    for (size_t dy = 0; dy < n; ++dy) {
        for (size_t dx = 0; dx < n; ++dx) {
            sum += s.At(std::min(x0 + dx, s.width - 1), std::min(y0 + dy, s.height - 1));
        }
    }
    return (sum + int(n * n / 2)) / int(n * n);
}

TEST(SimdPixelTest, GrayReductions)
{
    for (size_t w : OddWidths()) {
        for (size_t h : {1u, 6u, 7u}) {
            TestImage s(w, h);
            s.Randomize(static_cast<uint32_t>(w + h));
            // Destination sizes round up so that a partial block still gets a pixel. A height of 6
            // gives two rows in d4, the second averaging source rows 4, 5, 5 and 5.
            TestImage d2((w + 1) / 2, (h + 1) / 2), d4((w + 3) / 4, (h + 3) / 4);
            SimdReduceGray2x2(s.data(), s.stride, w, h, d2.data(), d2.stride, d2.width, d2.height);
            SimdReduceGray4x4(s.data(), s.stride, w, h, d4.data(), d4.stride, d4.width, d4.height);
            for (size_t y = 0; y < d2.height; ++y) {
                for (size_t x = 0; x < d2.width; ++x) {
                    ASSERT_EQ(d2.At(x, y), RefReduce(s, 2 * x, 2 * y, 2)) << w << "x" << h << " @" << x << "," << y;
                }
            }
            for (size_t y = 0; y < d4.height; ++y) {
                for (size_t x = 0; x < d4.width; ++x) {
                    ASSERT_EQ(d4.At(x, y), RefReduce(s, 4 * x, 4 * y, 4)) << w << "x" << h << " @" << x << "," << y;
                }
            }
            EXPECT_TRUE(d2.GuardsIntact());
            EXPECT_TRUE(d4.GuardsIntact());
        }
    }
    TestImage s(8, 8), d(3, 4);
    // An 8 by 8 source needs a 4 by 4 destination. With width 3 the call must leave d alone, so
    // its first pixel still holds the guard value.
    SimdReduceGray2x2(s.data(), s.stride, 8, 8, d.data(), d.stride, 3, 4);  // wrong size: nothing
    EXPECT_EQ(d.At(0, 0), ov::test::kGuard);
}

TEST(SimdPixelTest, MarkSeedsSetsFreeBytesAboveTheThreshold)
{
    for (size_t w : OddWidths()) {
        TestImage src(w, 3), mask(w, 3);
        src.Randomize(static_cast<uint32_t>(w));
        mask.Randomize(static_cast<uint32_t>(w) + 1);
        for (size_t x = 0; x < w; ++x) {
            mask.At(x, 0) = mask.At(x, 0) % 3;                   // mostly free (0) bytes in the first row
            // Capping at 25 puts the row at or below the threshold, and the comparison is strict,
            // so even a value of exactly 25 over a free mask byte must not be marked.
            src.At(x, 2) = std::min<uint8_t>(src.At(x, 2), 25);  // the last row stays quiet
        }
        // Starting from a copy of the mask means bytes that are already nonzero are expected to
        // come through unchanged, however bright the source is there.
        TestImage expected = mask;
        bool any = false;
        for (size_t y = 0; y < 3; ++y)
            for (size_t x = 0; x < w; ++x)
                if (src.At(x, y) > 25 && mask.At(x, y) == 0) {
                    expected.At(x, y) = 1;
                    any = true;
                }
        EXPECT_EQ(SimdSegmentationMarkSeeds(src.data(), src.stride, w, 3, 25, mask.data(), mask.stride, 1), any) << w;
        EXPECT_EQ(mask.bytes, expected.bytes) << w;
    }
}

TEST(SimdPixelTest, AbsDifferenceMaskedIsTheDifferenceAndTheMask)
{
    for (size_t w : OddWidths()) {
        TestImage a(w, 3), b(w, 3), m(w, 3), out(w, 3), expected(w, 3);
        a.Randomize(1);
        b.Randomize(2);
        m.Randomize(3);
        for (size_t y = 0; y < 3; ++y)
            for (size_t x = 0; x < w; ++x)
                expected.At(x, y) = uint8_t(std::abs(int(a.At(x, y)) - int(b.At(x, y))) & m.At(x, y));
        SimdAbsDifferenceMasked(a.data(), a.stride, b.data(), b.stride, m.data(), m.stride, w, 3, out.data(),
                                out.stride);
        EXPECT_EQ(out.bytes, expected.bytes) << w;
        // In place, and without a mask.
        SimdAbsDifferenceMasked(a.data(), a.stride, b.data(), b.stride, m.data(), m.stride, w, 3, a.data(), a.stride);
        EXPECT_EQ(a.bytes, expected.bytes) << w;
        // The in-place call has overwritten a, so b and m, both still unmodified, act as the
        // operands here. A null mask with stride 0 must yield the plain difference.
        SimdAbsDifferenceMasked(b.data(), b.stride, m.data(), m.stride, nullptr, 0, w, 3, out.data(), out.stride);
        for (size_t x = 0; x < w; ++x)
            ASSERT_EQ(out.At(x, 1), std::abs(int(b.At(x, 1)) - int(m.At(x, 1)))) << w;
    }
}

TEST(SimdPixelTest, SuppressFrequentHitsCountsDecaysAndClears)
{
    struct Case {
        uint8_t hit, count, increment, decay, limit;
        uint8_t hitAfter, countAfter;
    };
    // The expected values follow one order: a nonzero hit adds the increment, capped at 255, then
    // decay is subtracted, floored at 0, and the hit is cleared if the count has reached the
    // limit. From 89 that gives 97, then 95, which is under 96, so the hit stays.
    const Case cases[] = {
        {255, 0, 8, 0, 96, 255, 8},    // counted
        {0, 40, 8, 0, 96, 0, 40},      // no hit, no count
        {255, 88, 8, 0, 96, 0, 96},    // the twelfth hit reaches the limit
        {255, 89, 8, 2, 96, 255, 95},  // decay in the same step keeps it below
        {7, 250, 8, 0, 255, 0, 255},   // saturates at 255
        {0, 1, 8, 2, 96, 0, 0},        // decay saturates at 0
        {255, 0, 0, 0, 1, 255, 0},     // no increment: never reaches 1
    };
    for (const Case& c : cases) {
        TestImage hits(17, 2), counts(17, 2);
        SimdFill(hits.data(), hits.stride, 17, 2, 1, c.hit);
        SimdFill(counts.data(), counts.stride, 17, 2, 1, c.count);
        SimdSuppressFrequentHits(hits.data(), hits.stride, 17, 2, counts.data(), counts.stride, c.increment, c.decay,
                                 c.limit);
        // Column 16 of row 1 is the last pixel of a 17-wide image, one past a full 16-byte block,
        // so the check falls on the leftover part of the row.
        EXPECT_EQ(hits.At(16, 1), c.hitAfter) << int(c.count);
        EXPECT_EQ(counts.At(16, 1), c.countAfter) << int(c.count);
        EXPECT_TRUE(hits.GuardsIntact() && counts.GuardsIntact());
    }
}

}  // namespace
