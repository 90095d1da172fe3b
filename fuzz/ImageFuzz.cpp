// Fuzz entries of the image layer and of MJPEG frame bundles.
#include <spdlog/spdlog.h>

#include "frames/FrameBundle.h"
#include "fuzz/FuzzTargets.h"
#include "simd/SimdLib.h"

namespace ov::fuzz {

int ImageDecode(const uint8_t* data, size_t size)
{
    for (SimdPixelFormatType request :
         {SimdPixelFormatNone, SimdPixelFormatGray8, SimdPixelFormatBgr24, SimdPixelFormatRgba32}) {
        size_t stride = 0, width = 0, height = 0;
        SimdPixelFormatType format = request;
        uint8_t* pixels = SimdImageLoadFromMemory(data, size, &stride, &width, &height, &format);
        if (pixels != nullptr) {
            // Every row must be readable: a short buffer shows under the
            // address sanitizer.
            volatile uint8_t sink = 0;
            for (size_t y = 0; y < height; ++y) {
                sink = sink + pixels[y * stride + width * SimdPixelFormatSize(format) - 1];
            }
        }
        SimdFree(pixels);
    }
    size_t width = 0, height = 0;
    SimdImageSizeFromMemory(data, size, &width, &height);
    return 0;
}

int MjpegBundle(const uint8_t* data, size_t size)
{
    // Refused frames are logged; the log is not what is tested here.
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    if (size < 2) {
        return 0;
    }
    // A small announced size, so that a frame that does decode stays cheap.
    const int32_t width = 1 + data[0] % 64;
    const int32_t height = 1 + data[1] % 64;
    auto bundle = FrameBundle::FromRaw(data + 2, static_cast<int32_t>(size - 2), width, height, frame_format::kMjpeg);
    if (bundle) {
        const FrameBundle::Image& gray = bundle->Gray8();
        const FrameBundle::Image& bgr = bundle->BGR24();
        if (gray.data && (gray.width != size_t(width) || gray.height != size_t(height))) {
            __builtin_trap();  // a plane larger or smaller than announced
        }
        if (bgr.data && (bgr.width != size_t(width) || bgr.height != size_t(height))) {
            __builtin_trap();
        }
        bundle->GetMemoryStats();
    }
    return 0;
}

}  // namespace ov::fuzz
