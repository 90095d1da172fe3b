#include "frames/ToGray8.h"

#include "simd/SimdLib.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace ov {
namespace {

using Converter = void (*)(const uint8_t*, size_t, size_t, size_t, uint8_t*, size_t);

TEST(ToGray8Test, UyvyLumaStretchesToFullRange)
{
    const std::vector<uint8_t> uyvy = {128, 0, 128, 16, 128, 235, 128, 255};
    std::vector<uint8_t> gray(4, 99);
    UyvyToGray8(uyvy.data(), uyvy.size(), 4, 1, gray.data(), gray.size());
    EXPECT_EQ(gray, (std::vector<uint8_t>{0, 0, 255, 255}));
}

TEST(ToGray8Test, YuyvLumaStretchesToFullRange)
{
    const std::vector<uint8_t> yuyv = {15, 128, 17, 128, 128, 128, 240, 128};
    std::vector<uint8_t> gray(4, 99);
    YuyvToGray8(yuyv.data(), yuyv.size(), 4, 1, gray.data(), gray.size());
    EXPECT_EQ(gray, (std::vector<uint8_t>{0, 1, 130, 255}));
}

TEST(ToGray8Test, EveryLumaValueMatchesTheFormula)
{
    // 256 pixels, one per luma value: vector body and scalar tail both run.
    std::vector<uint8_t> yuyv(512), gray(256);
    for (int v = 0; v < 256; ++v) {
        yuyv[2 * v] = static_cast<uint8_t>(v);
        yuyv[2 * v + 1] = static_cast<uint8_t>(255 - v);
    }
    YuyvToGray8(yuyv.data(), yuyv.size(), 256, 1, gray.data(), gray.size());
    for (int v = 0; v < 256; ++v) {
        const int c = std::clamp(v, 16, 235);
        ASSERT_EQ(gray[v], (c * 298 - 4640) >> 8) << "luma " << v;
    }
    EXPECT_EQ(gray[128], 130);
    EXPECT_EQ(gray[234], 254);
}

struct OddCase {
    Converter convert;
    size_t lumaOffset;
    size_t width;
};

class ToGray8OddWidth : public testing::TestWithParam<OddCase> {};

TEST_P(ToGray8OddWidth, LastPixelComesFromItsOwnLumaAndNothingIsWrittenPastTheRow)
{
    const OddCase c = GetParam();
    const size_t height = 3, srcStride = 2 * c.width + 6, dstStride = c.width + 9;
    std::vector<uint8_t> src(srcStride * height, 0);
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < c.width; ++x) {
            src[y * srcStride + 2 * x + c.lumaOffset] = static_cast<uint8_t>(16 + (x * 7 + y) % 200);
            src[y * srcStride + 2 * x + 1 - c.lumaOffset] = 235;  // chroma: must not leak in
        }
        // Bytes right after the row would convert to 255 if read as luma.
        std::fill(src.begin() + static_cast<long>(y * srcStride + 2 * c.width),
                  src.begin() + static_cast<long>((y + 1) * srcStride), 250);
    }
    std::vector<uint8_t> dst(dstStride * height, 0xAB);
    c.convert(src.data(), srcStride, c.width, height, dst.data(), dstStride);
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < c.width; ++x) {
            const int luma = 16 + static_cast<int>((x * 7 + y) % 200);
            ASSERT_EQ(dst[y * dstStride + x], ((std::min(luma, 235) - 16) * 298 + 128) >> 8) << x << "," << y;
        }
        for (size_t x = c.width; x < dstStride; ++x) {
            ASSERT_EQ(dst[y * dstStride + x], 0xAB) << "written past the row at " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, ToGray8OddWidth,
                         testing::Values(OddCase{UyvyToGray8, 1, 17}, OddCase{UyvyToGray8, 1, 31},
                                         OddCase{YuyvToGray8, 0, 17}, OddCase{YuyvToGray8, 0, 31},
                                         OddCase{UyvyToGray8, 1, 1}, OddCase{YuyvToGray8, 0, 33}));

TEST(ToGray8Test, VectorFormEqualsScalarFormBitForBit)
{
    std::mt19937 random(5);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t width : {1, 7, 15, 16, 17, 31, 32, 33, 64, 100, 1921}) {
        const size_t height = 4, stride = 2 * width + 3;
        std::vector<uint8_t> src(stride * height);
        for (auto& b : src) {
            b = static_cast<uint8_t>(byte(random));
        }
        for (auto [fast, slow] : {std::pair<Converter, Converter>{UyvyToGray8, UyvyToGray8Scalar},
                                  std::pair<Converter, Converter>{YuyvToGray8, YuyvToGray8Scalar}}) {
            std::vector<uint8_t> a(width * height, 1), b(width * height, 2);
            fast(src.data(), stride, width, height, a.data(), width);
            slow(src.data(), stride, width, height, b.data(), width);
            ASSERT_EQ(a, b) << "width " << width;
        }
    }
}

// The one-pass halving, vector and scalar form, gives exactly the full gray
// halved by the kit's 2x2 mean, as the camera's downscaled detect plane was
// first made. In the 512-pixel rows every luma byte appears in each of the
// four places of a 2x2 block.
TEST(ToGray8Test, ReducedFormEqualsGrayHalved)
{
    struct Form {
        Converter full, reduced, reducedScalar;
        size_t lumaOffset;
    };
    const Form forms[] = {{UyvyToGray8, UyvyToGray8Reduced2x2, UyvyToGray8Reduced2x2Scalar, 1},
                          {YuyvToGray8, YuyvToGray8Reduced2x2, YuyvToGray8Reduced2x2Scalar, 0}};
    std::mt19937 random(11);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t width : {2, 14, 16, 18, 30, 32, 34, 512, 1920}) {
        const size_t height = 4, stride = 2 * width + 6, half = width / 2;
        for (const Form& f : forms) {
            std::vector<uint8_t> src(stride * height);
            for (auto& b : src)
                b = static_cast<uint8_t>(byte(random));
            for (size_t y = 0; width == 512 && y < height; ++y)
                for (size_t x = 0; x < width; ++x)
                    src[y * stride + 2 * x + f.lumaOffset] = static_cast<uint8_t>(x / 2 + 67 * (x % 2) + 131 * y);
            std::vector<uint8_t> gray(width * height), expected(half * 2, 1);
            f.full(src.data(), stride, width, height, gray.data(), width);
            SimdReduceGray2x2(gray.data(), width, width, height, expected.data(), half, half, 2);
            for (Converter reduced : {f.reduced, f.reducedScalar}) {
                std::vector<uint8_t> out(half * 2 + 4, 7);  // four guard bytes past the rows
                reduced(src.data(), stride, width, height, out.data(), half);
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << "width " << width;
                EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), std::vector<uint8_t>(4, 7));
            }
        }
    }
}

TEST(ToGray8Test, ReducedFormNeedsEvenSides)
{
    const std::vector<uint8_t> src(4 * 12, 200);
    std::vector<uint8_t> dst(8, 7);
    UyvyToGray8Reduced2x2(src.data(), 12, 5, 4, dst.data(), 4);
    YuyvToGray8Reduced2x2(src.data(), 12, 4, 3, dst.data(), 4);
    EXPECT_EQ(dst, std::vector<uint8_t>(8, 7));
}

TEST(ToGray8Test, ZeroSizeWritesNothing)
{
    const std::vector<uint8_t> src(8, 200);
    std::vector<uint8_t> dst(4, 7);
    UyvyToGray8(src.data(), 8, 0, 1, dst.data(), 4);
    YuyvToGray8(src.data(), 8, 4, 0, dst.data(), 4);
    EXPECT_EQ(dst, std::vector<uint8_t>(4, 7));
}

}  // namespace
}  // namespace ov
