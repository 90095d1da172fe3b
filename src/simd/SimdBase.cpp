// Alignment, copy and fill.
#include <mimalloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "simd/SimdKernel.h"
#include "simd/SimdLib.h"

namespace {

// Frame planes of several MB are allocated and freed every frame. mimalloc
// hands freed memory back to the system 25 ms after the free by default;
// with frames further apart than that (any camera below 40 fps, or a busy
// machine) each frame's planes then fault all their pages in afresh, which
// costs more than making the planes. Keeping freed memory for two seconds
// covers every frame interval. MIMALLOC_DECOMMIT_DELAY, when set, rules.
//
// A detector holds a second or more of frames, so the first frames of every
// stream or scanned file land on memory never touched before: in 4 KiB
// pages a 1080p gray plane takes over 500 page faults to fill, more time
// than detecting it. mimalloc's memory in 2 MiB pages (transparent huge
// pages, asked for with madvise) takes one fault per 2 MiB, and the frame
// passes miss the TLB less. MIMALLOC_LARGE_OS_PAGES, when set, rules.
const bool keepFreedFrameMemory = [] {
    if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr)
        mi_option_set(mi_option_decommit_delay, 2000);
    if (std::getenv("MIMALLOC_LARGE_OS_PAGES") == nullptr)
        mi_option_enable(mi_option_large_os_pages);
    return true;
}();

}  // namespace

size_t SimdPixelFormatSize(SimdPixelFormatType format)
{
    switch (format) {
        case SimdPixelFormatGray8:
            return 1;
        case SimdPixelFormatBgr24:
        case SimdPixelFormatRgb24:
            return 3;
        case SimdPixelFormatBgra32:
        case SimdPixelFormatRgba32:
            return 4;
        default:
            return 0;
    }
}

size_t SimdAlignment()
{
    // Decided once: the AVX2 kernels use 32-byte vectors, the baseline ones 16.
    return Simd::Base::HasAvx2() ? size_t{32} : size_t{16};
}

size_t SimdAlign(size_t size, size_t align)
{
    if (align == 0) {
        return size;
    }
    return (size + align - 1) / align * align;
}

void SimdCopy(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t pixelSize, uint8_t* dst,
              size_t dstStride)
{
    if (!Simd::Base::HasWork(src, dst, width, height) || pixelSize == 0 || src == dst) {
        return;
    }
    const size_t rowBytes = width * pixelSize;
    if (srcStride == rowBytes && dstStride == rowBytes) {
        std::memcpy(dst, src, rowBytes * height);  // one contiguous block
        return;
    }
    for (size_t y = 0; y < height; ++y) {
        std::memcpy(dst + y * dstStride, src + y * srcStride, rowBytes);
    }
}

void SimdFill(uint8_t* dst, size_t stride, size_t width, size_t height, size_t pixelSize, uint8_t value)
{
    if (!Simd::Base::HasWork(dst, dst, width, height) || pixelSize == 0) {
        return;
    }
    const size_t rowBytes = width * pixelSize;
    if (stride == rowBytes) {
        std::memset(dst, value, rowBytes * height);
        return;
    }
    for (size_t y = 0; y < height; ++y) {
        std::memset(dst + y * stride, value, rowBytes);
    }
}

void SimdFillFrame(uint8_t* dst, size_t stride, size_t width, size_t height, size_t pixelSize, size_t frameLeft,
                   size_t frameTop, size_t frameRight, size_t frameBottom, uint8_t value)
{
    if (!Simd::Base::HasWork(dst, dst, width, height) || pixelSize == 0) {
        return;
    }
    const size_t right = std::min(frameRight, width);
    const size_t bottom = std::min(frameBottom, height);
    const size_t left = std::min(frameLeft, right);
    const size_t top = std::min(frameTop, bottom);
    if (left >= right || top >= bottom) {
        SimdFill(dst, stride, width, height, pixelSize, value);
        return;
    }
    SimdFill(dst, stride, width, top, pixelSize, value);
    for (size_t y = top; y < bottom; ++y) {
        uint8_t* row = dst + y * stride;
        std::memset(row, value, left * pixelSize);
        std::memset(row + right * pixelSize, value, (width - right) * pixelSize);
    }
    SimdFill(dst + bottom * stride, stride, width, height - bottom, pixelSize, value);
}
