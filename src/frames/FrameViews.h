// Frame helpers of the camera paths: the owned copy of a delivered frame,
// and copies and area-downscaled copies of a plane.
#pragma once

#include "frames/FrameBundle.h"

#include <memory>

namespace ov {

// A copy of `image` with an aligned stride; empty when it has no pixels or
// the copy cannot be allocated.
FrameBundle::Image CopyView(const FrameBundle::Image& image);
// `image` shrunk by `factor` with the kit's area resampler: each side
// divided by the factor in single precision, rounded half away from zero,
// at least 1. A factor not above 1, or one that keeps the size, gives a
// copy. Empty when the image has no pixels or memory runs out.
FrameBundle::Image DownscaleView(const FrameBundle::Image& image, float factor);
// True when DownscaleView by `factor` halves both sides of a width x height
// image exactly: HalvePackedFrame can then make its planes.
bool HalvesExactly(int32_t width, int32_t height, float factor);
// The planes of a packed 4:2:2 frame (UYVY or YUYV) with exactly halving
// sides, halved in one pass over the frame: `bgr` and `gray` (when given)
// get, pixel for pixel, what DownscaleView by 2 makes of the BGR24 and Gray8
// planes of the frame's bundle. The frame's sizes must have been accepted
// (FrameBundle::AcceptRaw). A plane whose pixels cannot be allocated is left
// empty.
void HalvePackedFrame(const uint8_t* data, int32_t stride, int32_t width, int32_t height, int32_t format,
                      FrameBundle::Image& bgr, FrameBundle::Image* gray);
// A bundle that owns a copy of a delivered frame: a BGR24 frame is copied
// into its BGR plane right away, any other format through the raw-frame
// constructor. Null, counted as refused, for a frame whose stated sizes do
// not fit its format, and null when memory runs out. Never throws.
std::shared_ptr<FrameBundle> MakePreviewBundle(const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                                               int32_t format) noexcept;

}  // namespace ov
