// BT.601 colour conversions against a floating-point reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "SimdTestUtil.h"
#include "simd/SimdLib.h"

namespace {

using ov::test::OddWidths;
using ov::test::TestImage;

// The weights add up to 1, so equal channels keep their value. Pure red gives 0.299 * 255 = 76.2,
// rounded to 76.
int RefGray(int r, int g, int b)
{
    return static_cast<int>(std::lround(0.299 * r + 0.587 * g + 0.114 * b));
}

// The members are in the byte order of a BGR pixel, which the brace initialisers in the tables
// below depend on.
struct Bgr {
    int b, g, r;
};

// Video-range luma is stretched so that 16 maps to 0 and 235 to 1.164383 * 219 = 255, while chroma
// is centred on 128. Each channel is rounded first and clamped to 0..255 afterwards, so an
// overshoot saturates instead of wrapping.
Bgr RefYuv(int y, int u, int v)
{
    auto clamp = [](double x) { return std::clamp(static_cast<int>(std::lround(x)), 0, 255); };
    const double yy = 1.164383 * (y - 16), uu = u - 128.0, vv = v - 128.0;
    return Bgr{clamp(yy + 2.017232 * uu), clamp(yy - 0.391762 * uu - 0.812968 * vv), clamp(yy + 1.596027 * vv)};
}

TEST(SimdColorTest, BgrAndRgbToGrayFollowBt601Luma)
{
    for (size_t w : OddWidths()) {
        TestImage bgr(w, 3, 3), gray(w, 3, 1), gray2(w, 3, 1);
        bgr.Randomize(static_cast<uint32_t>(w) + 1);
        SimdBgrToGray(bgr.data(), bgr.stride, w, 3, gray.data(), gray.stride);
        // The same bytes are now read as R, G, B, so channel 0 takes the red weight. That is why
        // the reference for gray2 below gets b and r exchanged.
        SimdRgbToGray(bgr.data(), bgr.stride, w, 3, gray2.data(), gray2.stride);
        for (size_t y = 0; y < 3; ++y) {
            for (size_t x = 0; x < w; ++x) {
                const int b = bgr.At(x, y, 0), g = bgr.At(x, y, 1), r = bgr.At(x, y, 2);
                // A difference of one grey level from the floating-point reference is accepted
                // here; the agreement between long rows and single pixels is tested for exact
                // equality elsewhere.
                ASSERT_LE(std::abs(gray.At(x, y) - RefGray(r, g, b)), 1) << x;
                ASSERT_LE(std::abs(gray2.At(x, y) - RefGray(b, g, r)), 1) << x;
            }
        }
        EXPECT_TRUE(gray.GuardsIntact());
        EXPECT_TRUE(gray2.GuardsIntact());
    }
}

// Long rows go through the vector kernel where the processor has one, single
// pixels through the scalar code: both give the very same bytes.
TEST(SimdColorTest, GrayRowsMatchPixelByPixel)
{
    TestImage bgr(1921, 1, 3), gray(1921, 1, 1), gray2(1921, 1, 1);
    bgr.Randomize(5);
    SimdBgrToGray(bgr.data(), bgr.stride, bgr.width, 1, gray.data(), gray.stride);
    SimdRgbToGray(bgr.data(), bgr.stride, bgr.width, 1, gray2.data(), gray2.stride);
    for (size_t x = 0; x < bgr.width; ++x) {
        uint8_t one = 0, one2 = 0;
        // Each pixel is handed over as an image of its own, 1 by 1 with a stride of 3 bytes, so no
        // row is long enough for a vector step.
        SimdBgrToGray(&bgr.At(x, 0), 3, 1, 1, &one, 1);
        SimdRgbToGray(&bgr.At(x, 0), 3, 1, 1, &one2, 1);
        ASSERT_EQ(gray.At(x, 0), one) << x;
        ASSERT_EQ(gray2.At(x, 0), one2) << x;
    }
}

TEST(SimdColorTest, KnownGrayValues)
{
    struct Case {
        uint8_t b, g, r, gray;
    };
    // These must match exactly, without the tolerance of one: 0.587 * 255 = 149.7 gives 150 for
    // green and 0.114 * 255 = 29.1 gives 29 for blue.
    const Case cases[] = {{0, 0, 0, 0},     {255, 255, 255, 255}, {0, 0, 255, 76},
                          {0, 255, 0, 150}, {255, 0, 0, 29},      {128, 128, 128, 128}};
    for (const Case& c : cases) {
        const uint8_t px[3] = {c.b, c.g, c.r};
        uint8_t out = 0;
        SimdBgrToGray(px, 3, 1, 1, &out, 1);
        EXPECT_EQ(out, c.gray) << int(c.b) << " " << int(c.g) << " " << int(c.r);
    }
}

TEST(SimdColorTest, ChannelShufflesAndExpansion)
{
    for (size_t w : OddWidths()) {
        TestImage gray(w, 2, 1), bgra(w, 2, 4), out3(w, 2, 3), out3b(w, 2, 3), out3c(w, 2, 3), swapped(w, 2, 3);
        gray.Randomize(11);
        bgra.Randomize(12);
        SimdGrayToBgr(gray.data(), gray.stride, w, 2, out3.data(), out3.stride);
        SimdBgraToBgr(bgra.data(), bgra.stride, w, 2, out3b.data(), out3b.stride);
        SimdBgraToRgb(bgra.data(), bgra.stride, w, 2, out3c.data(), out3c.stride);
        // The input is the output of the BGRA to BGR step, so this chains two conversions. The
        // result has to equal the direct BGRA to RGB one, and an error in the first step shows up
        // in both out3b and swapped.
        SimdBgrToRgb(out3b.data(), out3b.stride, w, 2, swapped.data(), swapped.stride);
        for (size_t y = 0; y < 2; ++y) {
            for (size_t x = 0; x < w; ++x) {
                for (size_t c = 0; c < 3; ++c) {
                    ASSERT_EQ(out3.At(x, y, c), gray.At(x, y));
                    ASSERT_EQ(out3b.At(x, y, c), bgra.At(x, y, c));
                    ASSERT_EQ(out3c.At(x, y, c), bgra.At(x, y, 2 - c));
                    ASSERT_EQ(swapped.At(x, y, c), bgra.At(x, y, 2 - c));
                }
            }
        }
        for (const TestImage* t : {&out3, &out3b, &out3c, &swapped}) {
            EXPECT_TRUE(t->GuardsIntact());
        }
    }
}

TEST(SimdColorTest, KnownBt601YuvPixels)
{
    struct Case {
        uint8_t y, u, v;
        Bgr bgr;
    };
    // For the red entry luma gives 1.164383 * 65 = 75.7 and V adds 1.596027 * 112 = 178.8, so red
    // is 254. Blue comes to 75.7 - 76.7 = -1 and saturates at 0. Grey 128 gives 1.164383 * 112 =
    // 130.4, hence 130.
    const Case cases[] = {
        {16, 128, 128, {0, 0, 0}},                                     // video black
        {235, 128, 128, {255, 255, 255}},                              // video white
        {128, 128, 128, {130, 130, 130}}, {81, 90, 240, {0, 0, 254}},  // BT.601 red
        {0, 128, 128, {0, 0, 0}},                                      // luma below the video range saturates
    };
    for (const Case& c : cases) {
        // One group carries two pixels that share U and V. Both get the same luma here, so the
        // second pixel must repeat the first, which the check on out[5] samples.
        const uint8_t uyvy[4] = {c.u, c.y, c.v, c.y};
        uint8_t out[6] = {};
        SimdUyvy422ToBgr(uyvy, 4, 2, 1, out, 6, SimdYuvBt601);
        EXPECT_EQ(out[0], c.bgr.b) << int(c.y);
        EXPECT_EQ(out[1], c.bgr.g) << int(c.y);
        EXPECT_EQ(out[2], c.bgr.r) << int(c.y);
        EXPECT_EQ(out[5], c.bgr.r);
    }
}

// Chroma of pixel x: its pair's, or the previous pair's for the odd last
// pixel, or neutral in a one-pixel row.
size_t ChromaIndex(size_t x, size_t width)
{
    const size_t pairs = width / 2;
    // A row of 5 pixels has 2 pairs: pixel 4 would ask for pair 2 and gets pair 1. With no pair at
    // all the index is 0 and means nothing, so callers must substitute 128 themselves.
    return std::min(x / 2, pairs ? pairs - 1 : 0);
}

// The two packed 4:2:2 byte orders: byte offsets of U, Y0, V, Y1 in a group.
struct Packing {
    const char* name;
    // The parameters are source, source stride, width, height, destination, destination stride and
    // YUV type. Width and height are those of the source, for the halving function as well.
    void (*convert)(const uint8_t*, size_t, size_t, size_t, uint8_t*, size_t, SimdYuvType);
    size_t u, y0, v, y1;

    // Taking the type from convert ties both pointers to one signature, so the tests can call
    // either with the same argument order.
    decltype(convert) reduced;  // the one-pass 2x2 halving
};

const Packing kPackings[] = {
    {"UYVY", SimdUyvy422ToBgr, 0, 1, 2, 3, SimdUyvy422ToBgrReduced2x2},
    {"YUYV", SimdYuyv422ToBgr, 1, 0, 3, 2, SimdYuyv422ToBgrReduced2x2},
};

TEST(SimdColorTest, Packed422ToBgrMatchesReference)
{
    for (const Packing& p : kPackings) {
        for (size_t w : OddWidths()) {
            const size_t h = 3;
            TestImage packed(w, h, 2), bgr(w, h, 3);
            packed.Randomize(static_cast<uint32_t>(w) * 7);
            p.convert(packed.data(), packed.stride, w, h, bgr.data(), bgr.stride, SimdYuvBt601);
            for (size_t y = 0; y < h; ++y) {
                for (size_t x = 0; x < w; ++x) {
                    // Chroma and luma may come from different groups. In a row of 5 pixels, pixel
                    // 4 takes U and V from the group at byte 4 but its luma from the group at byte
                    // 8.
                    const uint8_t* group = packed.Row(y) + 4 * ChromaIndex(x, w);
                    // A one-pixel row has only two bytes, and in either packing at least one
                    // chroma offset lies beyond them. The neutral branch therefore also keeps the
                    // reference from reading past the pixels.
                    const bool neutral = w / 2 == 0;
                    const int u = neutral ? 128 : group[p.u];
                    const int v = neutral ? 128 : group[p.v];
                    const uint8_t* own = packed.Row(y) + 4 * (x / 2);
                    // An odd last pixel has an even x, so only y0 is read from its group. That
                    // offset is 0 or 1 and stays within the two bytes the pixel owns.
                    const Bgr ref = RefYuv(own[x % 2 == 0 ? p.y0 : p.y1], u, v);
                    ASSERT_LE(std::abs(bgr.At(x, y, 0) - ref.b), 1) << p.name << " " << w << ":" << x;
                    ASSERT_LE(std::abs(bgr.At(x, y, 1) - ref.g), 1) << p.name << " " << w << ":" << x;
                    ASSERT_LE(std::abs(bgr.At(x, y, 2) - ref.r), 1) << p.name << " " << w << ":" << x;
                }
            }
            EXPECT_TRUE(bgr.GuardsIntact()) << p.name;
        }
    }
}

// A long row goes through the vector kernel where the processor has one; a
// single pair always through the scalar code. Both must give the very same
// bytes, over every chroma pair and luma byte.
TEST(SimdColorTest, Packed422RowsMatchPairByPair)
{
    // One pair for each combination of U and V, which makes a single row of 131072 pixels.
    const size_t pairs = 256 * 256;
    std::vector<uint8_t> packed(4 * pairs), row(6 * pairs);
    for (const Packing& p : kPackings) {
        for (size_t i = 0; i < pairs; ++i) {
            uint8_t* group = &packed[4 * i];
            // The index is split into two bytes: pair 513 gets U = 1 and V = 2.
            group[p.u] = static_cast<uint8_t>(i % 256);
            group[p.v] = static_cast<uint8_t>(i / 256);
            // Since 7 is odd, i * 7 modulo 256 runs through all 256 luma values within each block
            // of 256 pairs, that is, for each V. The second luma is 255 minus the first.
            group[p.y0] = static_cast<uint8_t>(i * 7);
            group[p.y1] = static_cast<uint8_t>(255 - i * 7 % 256);
        }
        p.convert(packed.data(), 4 * pairs, 2 * pairs, 1, row.data(), 6 * pairs, SimdYuvBt601);
        for (size_t i = 0; i < pairs; ++i) {
            uint8_t single[6] = {};
            p.convert(&packed[4 * i], 4, 2, 1, single, 6, SimdYuvBt601);
            ASSERT_TRUE(std::equal(single, single + 6, &row[6 * i])) << p.name << " pair " << i;
        }
    }
}

// The full-size conversion halved by the area resizer, as the camera's
// downscaled preview was first made.
TestImage ConvertedAndHalved(const Packing& p, const TestImage& packed)
{
    TestImage full(packed.width, packed.height, 3), half(packed.width / 2, packed.height / 2, 3);
    p.convert(packed.data(), packed.stride, packed.width, packed.height, full.data(), full.stride, SimdYuvBt601);
    // The resizer is made for exactly these sizes and three byte channels, used once and released
    // here. Both sides of the source have to be even, so that each output pixel stands for a whole
    // 2x2 block.
    void* resizer = SimdResizerInit(full.width, full.height, half.width, half.height, 3, SimdResizeChannelByte,
                                    SimdResizeMethodArea);
    SimdResizerRun(resizer, full.data(), full.stride, half.data(), half.stride);
    SimdRelease(resizer);
    return half;
}

// The one-pass halving gives exactly the bytes of the full conversion
// halved: over every chroma pair of both rows of a pair (a long row, so
// through the vector kernel where there is one), and over widths that end
// in each part of a vector step.
TEST(SimdColorTest, Packed422ReducedEqualsConversionHalved)
{
    const size_t pairs = 256 * 256;
    for (const Packing& p : kPackings) {
        TestImage packed(2 * pairs, 2, 2);
        for (size_t i = 0; i < pairs; ++i) {
            for (size_t row = 0; row < 2; ++row) {
                uint8_t* group = packed.Row(row) + 4 * i;
                // 40503 is odd and so shares no factor with 65536: the lower row also meets each
                // chroma pair exactly once, in another order. Pair 1, for example, has U = 1, V =
                // 0 above and k = 40503, so U = 55, V = 158, below.
                const size_t k = row == 0 ? i : (i * 40503) % pairs;  // another pair below
                group[p.u] = static_cast<uint8_t>(k % 256);
                group[p.v] = static_cast<uint8_t>(k / 256);
                group[p.y0] = static_cast<uint8_t>(i * 7 + row * 101);
                group[p.y1] = static_cast<uint8_t>(255 - (i * 13 + row * 57) % 256);
            }
        }
        // Two source rows of 131072 pixels shrink to one row of 65536.
        TestImage reduced(pairs, 1, 3);
        p.reduced(packed.data(), packed.stride, packed.width, 2, reduced.data(), reduced.stride, SimdYuvBt601);
        ASSERT_TRUE(reduced.SamePixels(ConvertedAndHalved(p, packed))) << p.name;
        for (size_t w : {2, 4, 30, 32, 34, 62, 64, 66, 1920}) {
            // Four rows give two output rows, so the strides of both images come into play, which
            // the single output row above can't show.
            TestImage small(w, 4, 2), half(w / 2, 2, 3);
            small.Randomize(static_cast<uint32_t>(w));
            p.reduced(small.data(), small.stride, w, 4, half.data(), half.stride, SimdYuvBt601);
            EXPECT_TRUE(half.SamePixels(ConvertedAndHalved(p, small))) << p.name << " width " << w;
            EXPECT_TRUE(half.GuardsIntact()) << p.name << " width " << w;
        }
    }
}

TEST(SimdColorTest, Packed422ReducedNeedsEvenSides)
{
    for (const Packing& p : kPackings) {
        TestImage packed(5, 4, 2), bgr(3, 2, 3);
        packed.Randomize(9);
        // The three calls break one condition each: an odd width, an odd height, and a type
        // outside the known ones. They share one destination, which must still hold nothing but
        // its initial guard bytes afterwards, padding included.
        p.reduced(packed.data(), packed.stride, 5, 4, bgr.data(), bgr.stride, SimdYuvBt601);
        p.reduced(packed.data(), packed.stride, 4, 3, bgr.data(), bgr.stride, SimdYuvBt601);
        p.reduced(packed.data(), packed.stride, 4, 4, bgr.data(), bgr.stride, static_cast<SimdYuvType>(7));
        EXPECT_TRUE(std::all_of(bgr.bytes.begin(), bgr.bytes.end(), [](uint8_t b) { return b == ov::test::kGuard; }))
            << p.name;
    }
}

TEST(SimdColorTest, Yuv422pToBgrMatchesReference)
{
    for (size_t w : OddWidths()) {
        // The chroma planes hold one sample per whole pair: 5 luma pixels have 2. The minimum of 1
        // keeps the planes non-empty for a one-pixel row, whose chroma is then ignored in favour
        // of 128.
        const size_t h = 2, cw = std::max<size_t>(w / 2, 1);
        TestImage yp(w, h), up(cw, h), vp(cw, h), bgr(w, h, 3);
        yp.Randomize(1);
        up.Randomize(2);
        vp.Randomize(3);
        SimdYuv422pToBgrV2(yp.data(), yp.stride, up.data(), up.stride, vp.data(), vp.stride, w, h, bgr.data(),
                           bgr.stride, SimdYuvBt601);
        for (size_t y = 0; y < h; ++y) {
            for (size_t x = 0; x < w; ++x) {
                const size_t k = ChromaIndex(x, w);
                const bool neutral = w / 2 == 0;
                const Bgr ref = RefYuv(yp.At(x, y), neutral ? 128 : up.At(k, y), neutral ? 128 : vp.At(k, y));
                ASSERT_LE(std::abs(bgr.At(x, y, 0) - ref.b), 1) << w << ":" << x;
                ASSERT_LE(std::abs(bgr.At(x, y, 1) - ref.g), 1);
                ASSERT_LE(std::abs(bgr.At(x, y, 2) - ref.r), 1);
            }
        }
        EXPECT_TRUE(bgr.GuardsIntact());
    }
}

TEST(SimdColorTest, UnknownYuvTypeWritesNothing)
{
    const uint8_t uyvy[4] = {128, 100, 128, 100};
    // A conversion would be noticed: luma 100 with neutral chroma gives 1.164383 * 84 = 98, not
    // the 1 placed here.
    uint8_t out[6] = {1, 1, 1, 1, 1, 1};
    SimdUyvy422ToBgr(uyvy, 4, 2, 1, out, 6, SimdYuvUnknown);
    EXPECT_EQ(out[0], 1);
}

}  // namespace
