// Frame helpers of the camera paths.
#include "camera/FrameViews.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace ov {

using Image = FrameBundle::Image;

Image CopyView(const Image& image)
{
    return image.Clone();
}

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
    Image target(width, height, image.format);
    void* resizer = SimdResizerInit(image.width, image.height, width, height, image.PixelSize(), SimdResizeChannelByte,
                                    SimdResizeMethodArea);
    if (target.data == nullptr || resizer == nullptr) {
        SimdRelease(resizer);
        return Image();
    }
    SimdResizerRun(resizer, image.data, static_cast<size_t>(image.stride), target.data,
                   static_cast<size_t>(target.stride));
    SimdRelease(resizer);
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
