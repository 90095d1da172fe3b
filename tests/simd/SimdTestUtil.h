// Test images for the kit's kernels: rows padded past their pixels with
// guard bytes, so a kernel that writes beyond a row's width is caught.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

// Defined in builds with the address sanitizer (GCC or clang).
#if defined(__SANITIZE_ADDRESS__)
#define OV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OV_ADDRESS_SANITIZER 1
#endif
#endif

namespace ov::test {

constexpr uint8_t kGuard = 0xA5;

// Widths that catch vector-tail mistakes: 1, just below and above a 16-byte
// block, just below 32, and an odd full-HD-like width.
inline const std::vector<size_t>& OddWidths()
{
    static const std::vector<size_t> widths{1, 15, 17, 31, 1921};
    return widths;
}

// A plain byte image: `pixelSize` bytes a pixel, stride = row bytes + `pad`.
struct TestImage {
    size_t width = 0;
    size_t height = 0;
    size_t pixelSize = 1;
    size_t stride = 0;
    std::vector<uint8_t> bytes;

    TestImage(size_t w, size_t h, size_t ps = 1, size_t pad = 13)
        : width(w), height(h), pixelSize(ps), stride(w * ps + pad), bytes(stride * h + pad, kGuard)
    {
    }

    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
    uint8_t* Row(size_t y) { return bytes.data() + y * stride; }
    const uint8_t* Row(size_t y) const { return bytes.data() + y * stride; }
    uint8_t& At(size_t x, size_t y, size_t c = 0) { return Row(y)[x * pixelSize + c]; }
    uint8_t At(size_t x, size_t y, size_t c = 0) const { return Row(y)[x * pixelSize + c]; }

    // Random pixel bytes; guard bytes stay.
    void Randomize(uint32_t seed)
    {
        std::mt19937 rng(seed);
        for (size_t y = 0; y < height; ++y) {
            for (size_t i = 0; i < width * pixelSize; ++i) {
                Row(y)[i] = static_cast<uint8_t>(rng());
            }
        }
    }

    // True when every byte outside the pixels still holds the guard value.
    bool GuardsIntact() const
    {
        for (size_t y = 0; y < height; ++y) {
            for (size_t i = width * pixelSize; i < stride; ++i) {
                if (Row(y)[i] != kGuard) {
                    return false;
                }
            }
        }
        for (size_t i = stride * height; i < bytes.size(); ++i) {
            if (bytes[i] != kGuard) {
                return false;
            }
        }
        return true;
    }

    // Pixel bytes equal (guards ignored).
    bool SamePixels(const TestImage& o) const
    {
        if (o.width != width || o.height != height || o.pixelSize != pixelSize) {
            return false;
        }
        for (size_t y = 0; y < height; ++y) {
            for (size_t i = 0; i < width * pixelSize; ++i) {
                if (Row(y)[i] != o.Row(y)[i]) {
                    return false;
                }
            }
        }
        return true;
    }
};

}  // namespace ov::test
