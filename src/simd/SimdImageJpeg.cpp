// JPEG decoding and encoding over TurboJPEG.
#include <turbojpeg.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "simd/SimdImageInternal.h"

namespace Simd::Image {

namespace {

struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// One decompressor and one compressor per thread, made on first use: camera
// threads decode a JPEG per frame and need not pay for a handle each time.
tjhandle Decompressor()
{
    thread_local TjHandle handle(tjInitDecompress());
    return handle.get();
}

tjhandle Compressor()
{
    thread_local TjHandle handle(tjInitCompress());
    return handle.get();
}

int TjPixelFormat(SimdPixelFormatType format)
{
    switch (format) {
        case SimdPixelFormatGray8:
            return TJPF_GRAY;
        case SimdPixelFormatBgr24:
            return TJPF_BGR;
        case SimdPixelFormatRgb24:
            return TJPF_RGB;
        case SimdPixelFormatBgra32:
            return TJPF_BGRA;
        case SimdPixelFormatRgba32:
            return TJPF_RGBA;
        default:
            return TJPF_UNKNOWN;
    }
}

// libjpeg reports a stream that stops early ("premature end") only as a
// warning and fills the rest with gray. Warnings also come from harmless
// quirks of camera streams (stray bytes between segments), so a warning is
// accepted only when the stream visibly reaches its end-of-image marker.
bool EndsWithEoi(const uint8_t* data, size_t size)
{
    const size_t tail = std::min<size_t>(size, 64);
    for (size_t i = size - tail; i + 1 < size; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD9) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool LoadJpeg(const uint8_t* data, size_t size, SimdPixelFormatType request, Buffer& out)
{
    tjhandle tj = Decompressor();
    if (tj == nullptr || size > static_cast<size_t>(std::numeric_limits<unsigned long>::max())) {
        return false;
    }
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &width, &height, &subsampling, &colorspace) !=
        0) {
        return false;
    }
    if (width <= 0 || height <= 0 || !SizeAccepted(size_t(width), size_t(height))) {
        return false;
    }
    SimdPixelFormatType result = request;
    if (result == SimdPixelFormatNone) {
        result = colorspace == TJCS_GRAY ? SimdPixelFormatGray8 : SimdPixelFormatRgb24;
    }
    if (!out.Allocate(size_t(width), size_t(height), result)) {
        return false;
    }
    // Progressive files with absurd scan counts are refused (a known way to
    // make a small file cost minutes of CPU).
    const int rc = tjDecompress2(tj, data, static_cast<unsigned long>(size), out.data(), width,
                                 static_cast<int>(out.stride()), height, TjPixelFormat(result), TJFLAG_LIMITSCANS);
    if (rc != 0 && (tjGetErrorCode(tj) != TJERR_WARNING || !EndsWithEoi(data, size))) {
        return false;
    }
    return true;
}

bool SaveJpeg(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format, int quality,
              std::vector<uint8_t>& out)
{
    tjhandle tj = Compressor();
    const int pixelFormat = TjPixelFormat(format);
    if (tj == nullptr || pixelFormat == TJPF_UNKNOWN) {
        return false;
    }
    const int subsampling = format == SimdPixelFormatGray8 ? TJSAMP_GRAY : TJSAMP_420;
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    const int rc = tjCompress2(tj, src, static_cast<int>(width), static_cast<int>(stride), static_cast<int>(height),
                               pixelFormat, &jpeg, &jpegSize, subsampling, std::clamp(quality, 1, 100), 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
    if (rc != 0 || jpeg == nullptr || jpegSize == 0) {
        return false;
    }
    out.assign(jpeg, jpeg + jpegSize);
    return true;
}

}  // namespace Simd::Image
