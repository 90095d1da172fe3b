// Nearest, bilinear and area resizing against direct per-pixel references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "SimdTestUtil.h"
#include "simd/SimdLib.h"

namespace {

using ov::test::TestImage;

int RefNearest(const TestImage& s, size_t dw, size_t dh, size_t x, size_t y, size_t c)
{
    const size_t sx = std::min(s.width - 1, size_t(std::floor((x + 0.5) * double(s.width) / double(dw))));
    const size_t sy = std::min(s.height - 1, size_t(std::floor((y + 0.5) * double(s.height) / double(dh))));
    return s.At(sx, sy, c);
}

// Maps the output pixel's centre into the source and blends the four pixels around it, first along
// x, then along y. The - 0.5 turns a centre position into an index: from 40 to 20 wide, x = 0
// lands on 0.5, halfway between columns 0 and 1.
int RefBilinear(const TestImage& s, size_t dw, size_t dh, size_t x, size_t y, size_t c)
{
    auto sample = [](double pos, size_t n, size_t& i0, size_t& i1, double& f) {
        // Near the border the position can be negative, as -0.26 for x = 0 from 15 to 31 wide. It
        // is clamped before the cast, since a negative double does not convert to size_t; the edge
        // pixel is thus repeated. With n = 1 both indices are 0.
        pos = std::clamp(pos, 0.0, double(n - 1));
        i0 = size_t(pos);
        i1 = std::min(i0 + 1, n - 1);
        f = pos - double(i0);
    };
    size_t x0, x1, y0, y1;
    double fx, fy;
    sample((x + 0.5) * double(s.width) / double(dw) - 0.5, s.width, x0, x1, fx);
    sample((y + 0.5) * double(s.height) / double(dh) - 0.5, s.height, y0, y1, fy);
    const double top = s.At(x0, y0, c) * (1 - fx) + s.At(x1, y0, c) * fx;
    const double bottom = s.At(x0, y1, c) * (1 - fx) + s.At(x1, y1, c) * fx;
    return int(std::lround(top * (1 - fy) + bottom * fy));
}

// Averages the source rectangle that the output pixel covers, weighting each source pixel by the
// covered part. From 8 to 3 wide, x = 1 spans 2.67 to 5.33: columns 3 and 4 count fully, 2 and 5
// by a third, and the weights add up to 2.67, the divisor.
int RefArea(const TestImage& s, size_t dw, size_t dh, size_t x, size_t y, size_t c)
{
    const double sx = double(s.width) / double(dw), sy = double(s.height) / double(dh);
    const double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
    double sum = 0;
    for (size_t j = size_t(y0); j < s.height && double(j) < y1; ++j) {
        const double wy = std::min(y1, j + 1.0) - std::max(y0, double(j));
        // The bound on s.width is needed beside x1, because x1 may round to slightly above the
        // width for the last output pixel.
        for (size_t i = size_t(x0); i < s.width && double(i) < x1; ++i) {
            const double wx = std::min(x1, i + 1.0) - std::max(x0, double(i));
            sum += wx * wy * s.At(i, j, c);
        }
    }
    return int(std::lround(sum / (sx * sy)));
}

// Pairs a method with its reference and the largest allowed difference in byte levels. The
// reference takes the output width and height, then x, y and channel. Nearest gets 0 because it
// only picks a byte; the blending methods may differ by one level from the double arithmetic.
struct Method {
    SimdResizeMethodType type;
    int (*ref)(const TestImage&, size_t, size_t, size_t, size_t, size_t);
    int tolerance;
};

const Method kMethods[] = {
    {SimdResizeMethodNearest, RefNearest, 0},
    {SimdResizeMethodBilinear, RefBilinear, 1},
    {SimdResizeMethodArea, RefArea, 1},
};

struct Size {
    size_t w, h;
};

struct Resize {
    Size from, to;
};

const Resize kResizes[] = {
    {{17, 5}, {1, 1}},      // to a single pixel
    {{31, 7}, {31, 7}},     // same size: an exact copy
    {{15, 9}, {31, 20}},    // up
    {{1921, 6}, {640, 3}},  // down by three
    {{1921, 5}, {17, 2}},   // down by a lot
    {{1, 1}, {5, 3}},       // from a single pixel
    {{40, 20}, {20, 10}},   // exact halving
    {{8, 8}, {3, 3}},       // fractional area
    {{17, 1}, {1, 15}},     // one axis up, the other down
};

TEST(SimdResizerTest, MatchesReferences)
{
    for (const Method& m : kMethods) {
        for (size_t channels : {1u, 3u}) {
            for (const Resize& r : kResizes) {
                // The output is padded by 9 bytes and the source by 13, so even a same-size resize
                // has two different strides and a kernel that mixed them up would be caught.
                TestImage src(r.from.w, r.from.h, channels), dst(r.to.w, r.to.h, channels, 9);
                src.Randomize(static_cast<uint32_t>(r.from.w * 31 + r.to.w));
                // The deleter releases the resizer on every pass, also when an ASSERT below leaves
                // the test early.
                std::unique_ptr<void, void (*)(void*)> resizer(
                    SimdResizerInit(r.from.w, r.from.h, r.to.w, r.to.h, channels, SimdResizeChannelByte, m.type),
                    SimdRelease);
                ASSERT_NE(resizer.get(), nullptr);
                SimdResizerRun(resizer.get(), src.data(), src.stride, dst.data(), dst.stride);
                EXPECT_TRUE(dst.GuardsIntact());
                // Same size copies; halving by area is the exact 2x2 mean.
                const bool exact = (r.from.w == r.to.w && r.from.h == r.to.h) ||
                                   (m.type == SimdResizeMethodArea && r.from.w == 2 * r.to.w && r.from.h == 2 * r.to.h);
                for (size_t y = 0; y < r.to.h; ++y) {
                    for (size_t x = 0; x < r.to.w; ++x) {
                        for (size_t c = 0; c < channels; ++c) {
                            const int expected = m.ref(src, r.to.w, r.to.h, x, y, c);
                            ASSERT_LE(std::abs(dst.At(x, y, c) - expected), exact ? 0 : m.tolerance)
                                << "method " << m.type << " " << r.from.w << "x" << r.from.h << "->" << r.to.w << "x"
                                << r.to.h << " ch " << channels << " @" << x << "," << y;
                        }
                    }
                }
            }
        }
    }
}

TEST(SimdResizerTest, RunsAgainOnANewImage)
{
    TestImage a(33, 17), b(33, 17), d(10, 5);
    a.Randomize(1);
    // Any weighted mean of a constant image is that constant, so one value carried over from the
    // noise in the first image would pull a pixel away from 200.
    SimdFill(b.data(), b.stride, 33, 17, 1, 200);
    void* r = SimdResizerInit(33, 17, 10, 5, 1, SimdResizeChannelByte, SimdResizeMethodBilinear);
    ASSERT_NE(r, nullptr);
    SimdResizerRun(r, a.data(), a.stride, d.data(), d.stride);
    SimdResizerRun(r, b.data(), b.stride, d.data(), d.stride);  // no stale rows from the first image
    SimdRelease(r);
    for (size_t y = 0; y < 5; ++y) {
        for (size_t x = 0; x < 10; ++x) {
            ASSERT_EQ(d.At(x, y), 200);
        }
    }
}

// One argument is unusable in each call: a zero source width, a zero output height, no channels,
// then a channel type and a method outside the supported values.
TEST(SimdResizerTest, RefusesUnusableArguments)
{
    EXPECT_EQ(SimdResizerInit(0, 5, 5, 5, 1, SimdResizeChannelByte, SimdResizeMethodArea), nullptr);
    EXPECT_EQ(SimdResizerInit(5, 5, 5, 0, 1, SimdResizeChannelByte, SimdResizeMethodArea), nullptr);
    EXPECT_EQ(SimdResizerInit(5, 5, 5, 5, 0, SimdResizeChannelByte, SimdResizeMethodArea), nullptr);
    EXPECT_EQ(SimdResizerInit(5, 5, 5, 5, 1, static_cast<SimdResizeChannelType>(1), SimdResizeMethodArea), nullptr);
    EXPECT_EQ(SimdResizerInit(5, 5, 5, 5, 1, SimdResizeChannelByte, static_cast<SimdResizeMethodType>(5)), nullptr);
    // Pins the numeric value, so that reordering the enum does not go unnoticed.
    EXPECT_EQ(SimdResizeMethodArea, 6);
    // There is nothing to compare here: the two calls pass by returning without a crash on a null
    // resizer.
    SimdResizerRun(nullptr, nullptr, 0, nullptr, 0);
    SimdRelease(nullptr);
}

}  // namespace
