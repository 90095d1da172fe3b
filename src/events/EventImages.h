// The images event processing makes from a meteor's frames: the maximum
// composite that is classified and saved, and the gray stack and mask that
// go to the recalibration service.
#pragma once

#include <vector>

#include "base/DetectorFrame.h"
#include "events/DetectContext.h"

namespace ov {

// The per-channel maximum of the meteor's usable frames (each frame's colour
// image when it has one, else its gray image; frames without pixels are
// skipped). The first usable image fixes size and format; a frame of another
// size or format stays out. False, with `composite` empty, when no frame was
// usable. Allocation failures throw std::bad_alloc.
bool BuildMaxComposite(const std::vector<Simd::Motion::ovFramePtr>& frames, EventImage& composite);

// An owning 8-bit gray copy of a gray or BGR composite. False, with `stack`
// empty, for any other format, a stride shorter than a row, or a failed
// allocation.
bool MakeStackImage(const DetectContext& ctx, const EventImage& composite, EventImage& stack);

// An owning copy of a published mask for a task whose stack is width x
// height. False when the mask is not 8-bit gray of exactly that size with
// pixels and a usable stride, or the copy cannot be allocated.
bool CopyTaskMask(const DetectContext& ctx, const EventImage& published, size_t width, size_t height, EventImage& mask);

}  // namespace ov
