// The detector frame: one frame as the detector, the camera and the event
// processing pass it around; meteors hold their frames through it.
#pragma once

#include "simd/SimdView.h"

#include <cstddef>
#include <memory>

class FrameBundle;

namespace Simd::Motion {

// One frame as the detector sees it; always handled through shared ownership.
// Members are declared so that destruction releases the source first, then
// the colour image, then the frame's own pixels.
struct ovFrame {
    using Image = View<MiAllocator>;

    Image gray;                           // grey pixels: a view of the source's plane or owned
    std::shared_ptr<Image> color;         // BGR image set by the camera or a plug-in back-end
    std::shared_ptr<FrameBundle> source;  // captured frame it came from, may be null
    double time = 0.0;                    // frame time in seconds

    ovFrame() = default;
    // Owns a newly allocated image of that size and format.
    ovFrame(size_t width, size_t height, Image::Format format) : gray(width, height, format) {}
};

using ovFramePtr = std::shared_ptr<ovFrame>;

}  // namespace Simd::Motion
