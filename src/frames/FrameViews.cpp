// Frame helpers of the camera paths.
#include "frames/FrameViews.h"

#include <spdlog/spdlog.h>

#include "frames/ToGray8.h"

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

// The size DownscaleView gives an image of width x height shrunk by
// `factor` (greater than 1).
struct ScaledSize {
    size_t width = 0, height = 0;
};

ScaledSize DownscaledSize(size_t width, size_t height, float factor)
{
    const auto side = [factor](size_t n) {
        return static_cast<size_t>(std::max(1L, std::lround(static_cast<float>(n) / factor)));
    };
    return {side(width), side(height)};
}

}  // namespace

Image DownscaleView(const Image& image, float factor)
{
    if (!(factor > 1.0f))
        return CopyView(image);
    const auto [width, height] = DownscaledSize(image.width, image.height, factor);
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

bool HalvesExactly(int32_t width, int32_t height, float factor)
{
    if (!(factor > 1.0f) || width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0)
        return false;
    const ScaledSize size = DownscaledSize(static_cast<size_t>(width), static_cast<size_t>(height), factor);
    return 2 * size.width == static_cast<size_t>(width) && 2 * size.height == static_cast<size_t>(height);
}

void HalvePackedFrame(const uint8_t* data, int32_t stride, int32_t width, int32_t height, int32_t format, Image& bgr,
                      Image* gray)
{
    const auto w = static_cast<size_t>(width), halfHeight = static_cast<size_t>(height) / 2;
    const auto rowBytes = static_cast<size_t>(stride);
    const bool uyvy = format == frame_format::kUyvy;
    bgr.Recreate(w / 2, halfHeight, Image::Bgr24);
    if (bgr.data == nullptr)
        bgr.Clear();
    if (gray) {
        gray->Recreate(w / 2, halfHeight, Image::Gray8);
        if (gray->data == nullptr)
            gray->Clear();
    }
    const auto toBgr = uyvy ? SimdUyvy422ToBgrReduced2x2 : SimdYuyv422ToBgrReduced2x2;
    const auto toGray = uyvy ? UyvyToGray8Reduced2x2 : YuyvToGray8Reduced2x2;
    // Row pair by row pair, so that the gray pass reads the rows from cache.
    for (size_t y = 0; y < halfHeight; ++y) {
        const uint8_t* rows = data + 2 * y * rowBytes;
        if (bgr.data)
            toBgr(rows, rowBytes, w, 2, bgr.Row(y), static_cast<size_t>(bgr.stride), SimdYuvBt601);
        if (gray && gray->data)
            toGray(rows, rowBytes, w, 2, gray->Row(y), static_cast<size_t>(gray->stride));
    }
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
