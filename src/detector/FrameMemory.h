// Memory figures of detector frames, shared by the detector's and the
// camera's memory reports.
#pragma once

#include "base/DetectorFrame.h"

#include <cstdint>
#include <unordered_set>

namespace Simd::Motion {

// Bytes behind an image's rows: height × stride, 0 without pixels.
inline uint64_t ImageBytes(const View<MiAllocator>& image)
{
    if (image.data == nullptr)
        return 0;
    return static_cast<uint64_t>(image.height) * static_cast<uint64_t>(image.stride);
}

// Bytes one frame keeps alive: its source bundle's planes and copies when it
// has one, else its own grey pixels; plus its colour image.
uint64_t FrameHeldBytes(const ovFrame& frame);

// References, distinct entries and their bytes over a set of frame
// references: a frame bundle, a gray image of a frame without a bundle and a
// colour image each count once per tally, by identity.
struct FrameRefSummary {
    uint64_t references = 0;
    uint64_t uniqueEntries = 0;
    uint64_t bytes = 0;
    std::unordered_set<const void*> images;
    std::unordered_set<const void*> bundles;

    void Add(const ovFramePtr& frame);
};

}  // namespace Simd::Motion
