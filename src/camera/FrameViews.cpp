// Frame helpers of the camera paths.
#include "camera/FrameViews.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace ov {

using Image = FrameBundle::Image;

Image CopyView(const Image& image)
{
    return image.Clone();
}

namespace {

// The area resizers of the last few sizes asked for on this thread: a
// camera's frames keep their size, so a steady stream builds none.
class ResizerCache {
public:
    ~ResizerCache()
    {
        for (Entry& e : entries_)
            SimdRelease(e.resizer);
    }

    // The resizer for these sizes, or null when the kit cannot make one.
    void* Get(size_t srcX, size_t srcY, size_t dstX, size_t dstY, size_t channels)
    {
        for (Entry& e : entries_)
            if (e.resizer && e.srcX == srcX && e.srcY == srcY && e.dstX == dstX && e.dstY == dstY &&
                e.channels == channels)
                return e.resizer;
        Entry& slot = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        SimdRelease(slot.resizer);
        slot = {
            srcX,     srcY,
            dstX,     dstY,
            channels, SimdResizerInit(srcX, srcY, dstX, dstY, channels, SimdResizeChannelByte, SimdResizeMethodArea)};
        return slot.resizer;
    }

private:
    struct Entry {
        size_t srcX = 0, srcY = 0, dstX = 0, dstY = 0, channels = 0;
        void* resizer = nullptr;
    };
    std::array<Entry, 4> entries_{};  // gray and BGR planes of two sizes
    size_t next_ = 0;
};

}  // namespace

Image DownscaleView(const Image& image, float factor)
{
    if (!(factor > 1.0f))
        return CopyView(image);
    const auto side = [factor](size_t n) {
        return static_cast<size_t>(std::max(1L, std::lround(static_cast<float>(n) / factor)));
    };
    const size_t width = side(image.width), height = side(image.height);
    if (image.data == nullptr || (width == image.width && height == image.height))
        return CopyView(image);
    thread_local ResizerCache resizers;
    void* resizer = resizers.Get(image.width, image.height, width, height, image.PixelSize());
    Image target(width, height, image.format);
    if (target.data == nullptr || resizer == nullptr)
        return Image();
    SimdResizerRun(resizer, image.data, static_cast<size_t>(image.stride), target.data,
                   static_cast<size_t>(target.stride));
    return target;
}

std::shared_ptr<FrameBundle> MakePreviewBundle(const uint8_t* data, int32_t strideOrSize, int32_t width, int32_t height,
                                               int32_t format) noexcept
{
    if (format != frame_format::kBgr24)
        return FrameBundle::FromRaw(data, strideOrSize, width, height, format);
    // The BGR rows are copied here, so the sizes are checked here, exactly
    // as the raw-frame constructor checks them.
    if (!FrameBundle::AcceptRaw(data, strideOrSize, width, height, format))
        return nullptr;
    try {
        Image bgr(static_cast<size_t>(width), static_cast<size_t>(height), Image::Bgr24);
        if (bgr.data == nullptr)
            return nullptr;
        SimdCopy(data, static_cast<size_t>(strideOrSize), bgr.width, bgr.height, 3, bgr.data,
                 static_cast<size_t>(bgr.stride));
        return std::make_shared<FrameBundle>(std::move(bgr));
    } catch (const std::exception& e) {
        spdlog::error("FrameBundle: cannot keep a {}x{} frame: {}", width, height, e.what());
        return nullptr;
    }
}

}  // namespace ov
