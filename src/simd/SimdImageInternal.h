// Shared pieces of the kit's codecs. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simd/SimdLib.h"

namespace Simd::Image {

// A decoded image in the kit's allocation, owned until Release() hands it
// out; freed with SimdFree otherwise.
class Buffer {
public:
    Buffer() = default;
    ~Buffer() { SimdFree(data_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Allocates width x height pixels of `format` with an aligned stride;
    // false when the size is refused or memory is short.
    bool Allocate(size_t width, size_t height, SimdPixelFormatType format);

    uint8_t* data() const { return data_; }
    size_t stride() const { return stride_; }
    size_t width() const { return width_; }
    size_t height() const { return height_; }
    SimdPixelFormatType format() const { return format_; }

    // Stores the results in the caller's outputs and gives up ownership.
    uint8_t* Release(size_t* stride, size_t* width, size_t* height, SimdPixelFormatType* format);

private:
    uint8_t* data_ = nullptr;
    size_t stride_ = 0, width_ = 0, height_ = 0;
    SimdPixelFormatType format_ = SimdPixelFormatNone;
};

// True when the stated size is one the codecs accept.
bool SizeAccepted(size_t width, size_t height);

// True for None and the five 8-bit pixel formats.
bool RequestAccepted(SimdPixelFormatType format);

// Writes rows of one 8-bit form into another: `from` is Gray8, Rgb24 or
// Rgba32 (the decoders' natural forms) or any format the encoders take;
// `to` is any of the five formats. Gray from colour uses BT.601 luma.
void ConvertPixels(const uint8_t* src, size_t srcStride, SimdPixelFormatType from, size_t width, size_t height,
                   uint8_t* dst, size_t dstStride, SimdPixelFormatType to);

// Decoders: fill `out` in the requested format (see SimdImageLoadFromMemory);
// false on any failure. Pixel and scratch buffers are sized only after the
// header has passed every check.
bool LoadPng(const uint8_t* data, size_t size, SimdPixelFormatType request, Buffer& out);
bool LoadJpeg(const uint8_t* data, size_t size, SimdPixelFormatType request, Buffer& out);
bool LoadPnm(const uint8_t* data, size_t size, SimdPixelFormatType request, Buffer& out);

// Header readers: the size a file states, after the same checks its decoder
// makes on the header; false when the header is unreadable or the size is
// not one the codecs accept.
bool ReadPngSize(const uint8_t* data, size_t size, size_t& width, size_t& height);
bool ReadJpegSize(const uint8_t* data, size_t size, size_t& width, size_t& height);
bool ReadPnmSize(const uint8_t* data, size_t size, size_t& width, size_t& height);

// Encoders append the file's bytes to `out`; false on failure.
bool SavePng(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format, int level,
             std::vector<uint8_t>& out);
// The PNG encoder with the rows cut into `strips` bands (at most one a row,
// at most eight), each filtered and compressed on a thread of its own;
// SavePng picks the count from the image's size and the machine.
bool SavePngInStrips(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format,
                     int level, size_t strips, std::vector<uint8_t>& out);
bool SaveJpeg(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format, int quality,
              std::vector<uint8_t>& out);
bool SavePnm(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format, bool color,
             std::vector<uint8_t>& out);

}  // namespace Simd::Image
