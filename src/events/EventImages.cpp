// Composite, stack and mask images of one event.
#include "events/EventImages.h"

#include <limits>
#include <new>

#include "simd/SimdLib.h"

namespace ov {

namespace {

// The image a frame contributes: colour when it carries colour, else gray.
const EventImage* UsableImage(const Simd::Motion::ovFramePtr& frame)
{
    if (!frame)
        return nullptr;
    const EventImage* image = frame->color ? frame->color.get() : &frame->gray;
    return image->data != nullptr && image->width > 0 && image->height > 0 ? image : nullptr;
}

bool SameShape(const EventImage& a, const EventImage& b)
{
    return a.width == b.width && a.height == b.height && a.format == b.format;
}

// Rows of `width` pixels of `pixelSize` bytes fit in `stride`, and the whole
// image's byte count fits in memory.
bool UsableLayout(const EventImage& image, size_t pixelSize)
{
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.stride <= 0)
        return false;
    const size_t stride = static_cast<size_t>(image.stride);
    if (image.width > std::numeric_limits<size_t>::max() / pixelSize || stride < image.width * pixelSize)
        return false;
    return image.height <= std::numeric_limits<size_t>::max() / stride;
}

bool FitsInt(size_t v)
{
    return v <= static_cast<size_t>(std::numeric_limits<int>::max());
}

}  // namespace

bool BuildMaxComposite(const std::vector<Simd::Motion::ovFramePtr>& frames, EventImage& composite)
{
    composite.Clear();
    for (const auto& frame : frames) {
        const EventImage* image = UsableImage(frame);
        if (image == nullptr)
            continue;
        if (composite.data == nullptr) {
            composite = CloneView(*image);
            if (composite.data == nullptr)
                throw std::bad_alloc();
            continue;
        }
        if (!SameShape(composite, *image))
            continue;
        // The maximum is taken in place: the composite holds one buffer.
        SimdOperationBinary8u(composite.data, static_cast<size_t>(composite.stride), image->data,
                              static_cast<size_t>(image->stride), composite.width, composite.height,
                              EventImage::PixelSize(composite.format), composite.data,
                              static_cast<size_t>(composite.stride), SimdOperationBinary8uMaximum);
    }
    return composite.data != nullptr;
}

bool MakeStackImage(const DetectContext& ctx, const EventImage& composite, EventImage& stack)
{
    stack.Clear();
    const bool gray = composite.format == EventImage::Gray8, bgr = composite.format == EventImage::Bgr24;
    if ((!gray && !bgr) || !UsableLayout(composite, gray ? 1 : 3) || !FitsInt(composite.width) ||
        !FitsInt(composite.height))
        return false;
    if (!AllocateRecalibrationGray(ctx, static_cast<int>(composite.width), static_cast<int>(composite.height), stack)) {
        stack.Clear();
        return false;
    }
    if (gray) {
        SimdCopy(composite.data, static_cast<size_t>(composite.stride), composite.width, composite.height, 1,
                 stack.data, static_cast<size_t>(stack.stride));
    } else {
        SimdBgrToGray(composite.data, static_cast<size_t>(composite.stride), composite.width, composite.height,
                      stack.data, static_cast<size_t>(stack.stride));
    }
    return true;
}

bool CopyTaskMask(const DetectContext& ctx, const EventImage& published, size_t width, size_t height, EventImage& mask)
{
    mask.Clear();
    if (published.format != EventImage::Gray8 || published.width != width || published.height != height ||
        !UsableLayout(published, 1) || !FitsInt(width) || !FitsInt(height))
        return false;
    if (!AllocateRecalibrationGray(ctx, static_cast<int>(width), static_cast<int>(height), mask)) {
        mask.Clear();
        return false;
    }
    SimdCopy(published.data, static_cast<size_t>(published.stride), width, height, 1, mask.data,
             static_cast<size_t>(mask.stride));
    return true;
}

}  // namespace ov
