// Image files in memory and on disk: type detection, pixel-form conversion
// and the buffers handed to callers. The codecs themselves live in
// SimdImagePng.cpp, SimdImageJpeg.cpp and SimdImagePnm.cpp.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>

#include "simd/SimdAllocator.h"
#include "simd/SimdImageInternal.h"
#include "simd/SimdLib.h"

namespace Simd::Image {

// Moves images between encoded bytes, pixel buffers and files. Loading from a file reads all of it
// and goes on through the in-memory loader, which picks a codec from the leading bytes, lets it
// fill a Buffer and releases that block to the caller. Saving checks the pixels, has a codec write
// into a vector and copies the result into a block of its own; saving to a file wraps that call.
// Blocks handed out come from AllocateBlock and go back through SimdFree. The size check is shared
// by Allocate, the encoders' entry point and the JPEG decoder.
bool SizeAccepted(size_t width, size_t height)
{
    // Both sides are bounded before they are multiplied, so the product is formed only from sides
    // within kSimdImageMaxSide.
    return width > 0 && height > 0 && width <= kSimdImageMaxSide && height <= kSimdImageMaxSide &&
           width * height <= kSimdImageMaxPixels;
}

bool RequestAccepted(SimdPixelFormatType format)
{
    // None is a valid request: it leaves the choice to the decoder, as the JPEG one does by giving
    // Gray8 for grayscale files and Rgb24 for others.
    return format == SimdPixelFormatNone || SimdPixelFormatSize(format) != 0;
}

// A refused size or format returns before anything is freed, so the old block and its fields stay.
// When the allocation itself fails, the old block is gone and the fields already hold the new
// size, so only the result or a null data() tells.
bool Buffer::Allocate(size_t width, size_t height, SimdPixelFormatType format)
{
    const size_t pixel = SimdPixelFormatSize(format);
    if (pixel == 0 || !SizeAccepted(width, height)) {
        return false;
    }
    SimdFree(data_);
    // Rows are padded to the alignment: with an alignment of 32, ten Bgr24 pixels fill 30 bytes
    // but take a stride of 32. Readers must step by stride_, not by width times pixel size.
    stride_ = SimdAlign(width * pixel, SimdAlignment());
    data_ = static_cast<uint8_t*>(Simd::AllocateBlock(stride_ * height, SimdAlignment()));
    width_ = width;
    height_ = height;
    format_ = format;
    return data_ != nullptr;
}

uint8_t* Buffer::Release(size_t* stride, size_t* width, size_t* height, SimdPixelFormatType* format)
{
    *stride = stride_;
    *width = width_;
    *height = height_;
    *format = format_;
    uint8_t* data = data_;
    // Without this the destructor would free the block that the caller now owns.
    data_ = nullptr;
    return data;
}

namespace {

// The member order matters: WritePixel passes &c.r to SimdRgbToGray as three consecutive bytes in
// R, G, B order.
struct Rgba {
    uint8_t r, g, b, a;
};

// Gray is repeated into all three colours, and formats without alpha read as opaque (255). The
// default case is Rgba32 and reads four bytes.
Rgba ReadPixel(const uint8_t* p, SimdPixelFormatType f)
{
    switch (f) {
        case SimdPixelFormatGray8:
            return {p[0], p[0], p[0], 255};
        case SimdPixelFormatBgr24:
            return {p[2], p[1], p[0], 255};
        case SimdPixelFormatRgb24:
            return {p[0], p[1], p[2], 255};
        case SimdPixelFormatBgra32:
            return {p[2], p[1], p[0], p[3]};
        default:
            return {p[0], p[1], p[2], p[3]};
    }
}

void WritePixel(const Rgba& c, uint8_t* p, SimdPixelFormatType f)
{
    switch (f) {
        case SimdPixelFormatGray8:
            // Converts a 1 x 1 image, so gray here follows the same routine as whole Rgb24 images.
            // Alpha is dropped, not blended.
            SimdRgbToGray(&c.r, 3, 1, 1, p, 1);
            break;
        case SimdPixelFormatBgr24:
            p[0] = c.b, p[1] = c.g, p[2] = c.r;
            break;
        case SimdPixelFormatRgb24:
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
            break;
        case SimdPixelFormatBgra32:
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
            break;
        default:
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
            break;
    }
}

bool IsThree(SimdPixelFormatType f)
{
    return f == SimdPixelFormatBgr24 || f == SimdPixelFormatRgb24;
}

}  // namespace

void ConvertPixels(const uint8_t* src, size_t srcStride, SimdPixelFormatType from, size_t width, size_t height,
                   uint8_t* dst, size_t dstStride, SimdPixelFormatType to)
{
    // Equal formats must be taken first: Bgr24 to Bgr24 would otherwise reach the IsThree pair
    // below and have red and blue swapped.
    if (from == to) {
        SimdCopy(src, srcStride, width, height, SimdPixelFormatSize(from), dst, dstStride);
    } else if (from == SimdPixelFormatGray8 && IsThree(to)) {
        // One routine serves both three-channel orders, since all three channels get the same gray
        // value.
        SimdGrayToBgr(src, srcStride, width, height, dst, dstStride);
    } else if (from == SimdPixelFormatBgr24 && to == SimdPixelFormatGray8) {
        SimdBgrToGray(src, srcStride, width, height, dst, dstStride);
    } else if (from == SimdPixelFormatRgb24 && to == SimdPixelFormatGray8) {
        SimdRgbToGray(src, srcStride, width, height, dst, dstStride);
    } else if (IsThree(from) && IsThree(to)) {
        // The formats differ here, and swapping the first and third bytes is its own inverse, so
        // one call covers both directions.
        SimdBgrToRgb(src, srcStride, width, height, dst, dstStride);
    } else {
        // The remaining pairs involve alpha; they are rare (PNG with alpha,
        // four-channel requests), so a per-pixel path is enough.
        const size_t sp = SimdPixelFormatSize(from), dp = SimdPixelFormatSize(to);
        for (size_t y = 0; y < height; ++y) {
            const uint8_t* s = src + y * srcStride;
            uint8_t* d = dst + y * dstStride;
            for (size_t x = 0; x < width; ++x) {
                WritePixel(ReadPixel(s + x * sp, from), d + x * dp, to);
            }
        }
    }
}

}  // namespace Simd::Image

using namespace Simd::Image;

namespace {

bool StartsWith(const uint8_t* data, size_t size, const char* magic, size_t n)
{
    // The length is tested first so that memcmp never reads past a short input.
    return size >= n && std::memcmp(data, magic, n) == 0;
}

enum class FileKind { Unknown, Png, Jpeg, Pnm };

// The codec is picked from the content, never from a name.
FileKind KindOf(const uint8_t* data, size_t size)
{
    if (StartsWith(data, size, "\x89PNG\r\n\x1a\n", 8)) {
        return FileKind::Png;
    }
    if (StartsWith(data, size, "\xFF\xD8\xFF", 3)) {
        return FileKind::Jpeg;
    }
    // Only the binary gray (P5) and colour (P6) forms are recognised; the text forms such as P2
    // end up Unknown.
    if (StartsWith(data, size, "P5", 2) || StartsWith(data, size, "P6", 2)) {
        return FileKind::Pnm;
    }
    return FileKind::Unknown;
}

}  // namespace

// `format` works both ways: the requested form on entry, the form delivered on return. The outputs
// are written only by Release, so a failed load leaves them as they were.
uint8_t* SimdImageLoadFromMemory(const uint8_t* data, size_t size, size_t* stride, size_t* width, size_t* height,
                                 SimdPixelFormatType* format)
{
    if (data == nullptr || size == 0 || stride == nullptr || width == nullptr || height == nullptr ||
        format == nullptr || !RequestAccepted(*format)) {
        return nullptr;
    }
    // On failure its destructor frees whatever a decoder had allocated before giving up.
    Buffer out;
    bool ok = false;
    switch (KindOf(data, size)) {
        case FileKind::Png:
            ok = LoadPng(data, size, *format, out);
            break;
        case FileKind::Jpeg:
            ok = LoadJpeg(data, size, *format, out);
            break;
        case FileKind::Pnm:
            ok = LoadPnm(data, size, *format, out);
            break;
        case FileKind::Unknown:
            break;
    }
    return ok ? out.Release(stride, width, height, format) : nullptr;
}

bool SimdImageSizeFromMemory(const uint8_t* data, size_t size, size_t* width, size_t* height)
{
    if (data == nullptr || size == 0 || width == nullptr || height == nullptr) {
        return false;
    }
    size_t w = 0, h = 0;
    bool ok = false;
    switch (KindOf(data, size)) {
        case FileKind::Png:
            ok = ReadPngSize(data, size, w, h);
            break;
        case FileKind::Jpeg:
            ok = ReadJpegSize(data, size, w, h);
            break;
        case FileKind::Pnm:
            ok = ReadPnmSize(data, size, w, h);
            break;
        case FileKind::Unknown:
            break;
    }
    if (ok) {
        *width = w;
        *height = h;
    }
    return ok;
}

uint8_t* SimdImageLoadFromFile(const char* path, size_t* stride, size_t* width, size_t* height,
                               SimdPixelFormatType* format)
{
    if (path == nullptr) {
        return nullptr;
    }
    // Opened at the end so that tellg gives the length; seekg goes back before the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return nullptr;
    }
    const std::streamoff length = in.tellg();
    // tellg gives -1 on failure, so this catches that as well as an empty file.
    if (length <= 0) {
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    in.seekg(0);
    // A read that comes up short sets the stream's fail state, so a partly filled vector is never
    // decoded.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), length)) {
        return nullptr;
    }
    return SimdImageLoadFromMemory(bytes.data(), bytes.size(), stride, width, height, format);
}

uint8_t* SimdImageSaveToMemory(const uint8_t* src, size_t stride, size_t width, size_t height,
                               SimdPixelFormatType format, SimdImageFileType file, int quality, size_t* size)
{
    if (size == nullptr) {
        return nullptr;
    }
    *size = 0;
    // The stride must hold a full row: ten Rgb24 pixels need at least 30 bytes.
    if (src == nullptr || SimdPixelFormatSize(format) == 0 || !SizeAccepted(width, height) ||
        stride < width * SimdPixelFormatSize(format)) {
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    bool ok = false;
    try {
        switch (file) {
            // An undefined type is saved as PNG. `quality` reaches the PNG encoder as its level,
            // and the PNM encoder does not get it at all.
            case SimdImageFileUndefined:
            case SimdImageFilePng:
                ok = SavePng(src, stride, width, height, format, quality, bytes);
                break;
            case SimdImageFileJpeg:
                ok = SaveJpeg(src, stride, width, height, format, quality, bytes);
                break;
            case SimdImageFilePgmBin:
                ok = SavePnm(src, stride, width, height, format, false, bytes);
                break;
            case SimdImageFilePpmBin:
                ok = SavePnm(src, stride, width, height, format, true, bytes);
                break;
            default:
                ok = false;
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok || bytes.empty()) {
        return nullptr;
    }
    // The vector dies with this call, so the bytes move to a block the caller can release with
    // SimdFree.
    auto* out = static_cast<uint8_t*>(Simd::AllocateBlock(bytes.size(), alignof(std::max_align_t)));
    if (out == nullptr) {
        return nullptr;
    }
    std::memcpy(out, bytes.data(), bytes.size());
    *size = bytes.size();
    return out;
}

bool SimdImageSaveToFile(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format,
                         SimdImageFileType file, int quality, const char* path)
{
    if (path == nullptr) {
        return false;
    }
    size_t size = 0;
    // Encoding comes before fopen, so a failed encode does not truncate a file already at `path`.
    uint8_t* bytes = SimdImageSaveToMemory(src, stride, width, height, format, file, quality, &size);
    if (bytes == nullptr) {
        return false;
    }
    std::FILE* f = std::fopen(path, "wb");
    bool ok = f != nullptr && std::fwrite(bytes, 1, size, f) == size;
    // fclose flushes what is still buffered, so a full disk may show up only here.
    if (f != nullptr && std::fclose(f) != 0) {
        ok = false;
    }
    SimdFree(bytes);
    return ok;
}

void SimdFree(void* ptr)
{
    Simd::FreeBlock(ptr);
}
