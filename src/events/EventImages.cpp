// Composite, stack and mask images of one event.
#include "events/EventImages.h"

#include <algorithm>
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

// Bytes of composite rows combined with every frame before the next rows:
// small enough to stay in the core's cache.
constexpr size_t kCompositeBandBytes = 64 * 1024;

bool FitsInt(size_t v)
{
    return v <= static_cast<size_t>(std::numeric_limits<int>::max());
}

}  // namespace

bool BuildMaxComposite(const std::vector<Simd::Motion::ovFramePtr>& frames, EventImage& composite)
{
    composite.Clear();
    std::vector<const EventImage*> images;
    images.reserve(frames.size());
    for (const auto& frame : frames) {
        const EventImage* image = UsableImage(frame);
        if (image != nullptr && (images.empty() || SameShape(*images.front(), *image)))
            images.push_back(image);
    }
    if (images.empty())
        return false;
    composite = CloneView(*images.front());
    if (composite.data == nullptr)
        throw std::bad_alloc();
    // The maximum is taken in place, a band of rows at a time over all
    // frames, so that the band of the composite stays in cache while every
    // frame streams past it once.
    const size_t channels = EventImage::PixelSize(composite.format);
    const size_t bandRows = std::max<size_t>(1, kCompositeBandBytes / (composite.width * channels));
    for (size_t top = 0; top < composite.height; top += bandRows) {
        const size_t rows = std::min(bandRows, composite.height - top);
        uint8_t* band = composite.data + top * static_cast<size_t>(composite.stride);
        for (size_t i = 1; i < images.size(); ++i) {
            const EventImage& image = *images[i];
            SimdOperationBinary8u(band, static_cast<size_t>(composite.stride),
                                  image.data + top * static_cast<size_t>(image.stride),
                                  static_cast<size_t>(image.stride), composite.width, rows, channels, band,
                                  static_cast<size_t>(composite.stride), SimdOperationBinary8uMaximum);
        }
    }
    return true;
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
