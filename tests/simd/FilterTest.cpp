// Blur and median filters against per-pixel references with clamped
// (edge-repeating) borders.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "SimdTestUtil.h"
#include "simd/SimdLib.h"

namespace {

using ov::test::OddWidths;
using ov::test::TestImage;

using Filter = void (*)(const uint8_t*, size_t, size_t, size_t, size_t, uint8_t*, size_t);

// Coordinates are signed so that a window can reach to -1 and beyond, where it reads column or row
// 0. The image must not be empty, or the upper bound would fall below the lower.
uint8_t Clamped(const TestImage& s, ptrdiff_t x, ptrdiff_t y, size_t c)
{
    x = std::clamp<ptrdiff_t>(x, 0, ptrdiff_t(s.width) - 1);
    y = std::clamp<ptrdiff_t>(y, 0, ptrdiff_t(s.height) - 1);
    return s.At(size_t(x), size_t(y), c);
}

// The window holds 9 samples for radius 1, 25 for radius 2 and 5 for the radius 1 rhomb. These
// counts are odd, so sorting leaves one middle value. Border pixels count as often as the clamped
// window meets them.
int RefMedian(const TestImage& s, ptrdiff_t x, ptrdiff_t y, size_t c, int radius, bool rhomb)
{
    std::vector<int> v;
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            if (!rhomb || std::abs(dx) + std::abs(dy) <= radius) {
                v.push_back(Clamped(s, x + dx, y + dy, c));
            }
        }
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The products of the weights add up to 16, and adding 8 before the division rounds to nearest
// with halves going up: a sum of 24 (1.5) gives 2.
int RefGaussian(const TestImage& s, ptrdiff_t x, ptrdiff_t y, size_t c)
{
    static const int w[3] = {1, 2, 1};
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            sum += w[dy + 1] * w[dx + 1] * Clamped(s, x + dx, y + dy, c);
        }
    }
    return (sum + 8) / 16;
}

struct Case {
    const char* name;
    Filter filter;
    // A plain function pointer, so the lambdas in the table can't capture; radius and shape are
    // fixed inside each of them.
    int (*ref)(const TestImage&, ptrdiff_t, ptrdiff_t, size_t);
};

const Case kCases[] = {
    {"gaussian3x3", SimdGaussianBlur3x3, RefGaussian},
    {"median3x3", SimdMedianFilterSquare3x3,
     [](const TestImage& s, ptrdiff_t x, ptrdiff_t y, size_t c) { return RefMedian(s, x, y, c, 1, false); }},
    {"median5x5", SimdMedianFilterSquare5x5,
     [](const TestImage& s, ptrdiff_t x, ptrdiff_t y, size_t c) { return RefMedian(s, x, y, c, 2, false); }},
    {"rhomb3x3", SimdMedianFilterRhomb3x3,
     [](const TestImage& s, ptrdiff_t x, ptrdiff_t y, size_t c) { return RefMedian(s, x, y, c, 1, true); }},
};

void ExpectMatchesReference(const Case& c, const TestImage& src, const TestImage& out)
{
    for (size_t y = 0; y < src.height; ++y) {
        for (size_t x = 0; x < src.width; ++x) {
            for (size_t ch = 0; ch < src.pixelSize; ++ch) {
                // A failed ASSERT leaves only this helper. The calling test goes on to its guard
                // check and to the next case.
                ASSERT_EQ(out.At(x, y, ch), c.ref(src, ptrdiff_t(x), ptrdiff_t(y), ch))
                    << c.name << " " << src.width << "x" << src.height << " @" << x << "," << y << " ch " << ch;
            }
        }
    }
}

TEST(SimdFilterTest, MatchReferenceOnOddSizes)
{
    for (const Case& c : kCases) {
        for (size_t channels : {1u, 3u}) {
            for (size_t w : OddWidths()) {
                // Heights 1 and 2 are smaller than the 3x3 and 5x5 windows, so rows are repeated
                // above and below the same pixel.
                for (size_t h : {1u, 2u, 5u}) {
                    if (w == 1921 && h != 5) {
                        continue;  // the wide image needs no more than one height
                    }
                    TestImage src(w, h, channels), dst(w, h, channels, 21);
                    src.Randomize(static_cast<uint32_t>(w * 10 + h));
                    c.filter(src.data(), src.stride, w, h, channels, dst.data(), dst.stride);
                    ExpectMatchesReference(c, src, dst);
                    EXPECT_TRUE(dst.GuardsIntact()) << c.name;
                }
            }
        }
    }
}

TEST(SimdFilterTest, InPlaceSeesOnlyUnfilteredValues)
{
    for (const Case& c : kCases) {
        TestImage src(17, 9), img(17, 9);
        src.Randomize(77);
        // Both images are built alike, so the whole buffer can be copied. src keeps the unfiltered
        // values for the reference, since img is overwritten while it is being read; a filter that
        // took an already written neighbour would differ from it.
        img.bytes = src.bytes;
        c.filter(img.data(), img.stride, 17, 9, 1, img.data(), img.stride);
        ExpectMatchesReference(c, src, img);
        EXPECT_TRUE(img.GuardsIntact());
    }
}

TEST(SimdFilterTest, RhombMedianRemovesALonePixelButKeepsALine)
{
    TestImage img(7, 7), out(7, 7);
    SimdFill(img.data(), img.stride, 7, 7, 1, 0);
    img.At(3, 1) = 200;  // lone pixel
    for (size_t x = 0; x < 7; ++x) {
        img.At(x, 4) = 100;  // horizontal line
    }
    // Around the lone pixel the five samples are 200 and four zeros, median 0. On the line they
    // are 100 three times and 0 twice, median 100; at the ends the repeated edge supplies the
    // third 100.
    SimdMedianFilterRhomb3x3(img.data(), img.stride, 7, 7, 1, out.data(), out.stride);
    EXPECT_EQ(out.At(3, 1), 0);
    for (size_t x = 0; x < 7; ++x) {
        EXPECT_EQ(out.At(x, 4), 100) << x;
    }
}

// Filtering band by band, each band given the rows around it (its own edge
// rows at the image's top and bottom), gives the whole-image result.
TEST(SimdFilterTest, RhombMedianBandsStitchIntoTheWholeImage)
{
    for (size_t w : OddWidths()) {
        for (size_t band : {1, 2, 5}) {
            const size_t h = 11;
            TestImage src(w, h), whole(w, h), banded(w, h);
            src.Randomize(static_cast<uint32_t>(w + band));
            SimdMedianFilterRhomb3x3(src.data(), src.stride, w, h, 1, whole.data(), whole.stride);
            for (size_t y0 = 0; y0 < h; y0 += band) {
                // The last band may be shorter: with bands of 2 in 11 rows it is row 10 alone.
                const size_t y1 = std::min(y0 + band, h);
                // The neighbouring rows come from the unfiltered source, never from the banded
                // output, as the whole-image filter sees them.
                const uint8_t* above = src.Row(y0 > 0 ? y0 - 1 : 0);
                const uint8_t* below = src.Row(y1 < h ? y1 : h - 1);
                SimdMedianFilterRhomb3x3Band(above, src.Row(y0), below, src.stride, w, y1 - y0, 1, banded.Row(y0),
                                             banded.stride);
            }
            // The two outputs have the same layout, so comparing all bytes also shows a write into
            // the padding.
            EXPECT_EQ(banded.bytes, whole.bytes) << w << " band " << band;
        }
    }
}

}  // namespace
