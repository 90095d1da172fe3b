/*
 * Turns gray masks into 0/255 copies and keeps a camera's store entry in step with its mask; both
 * paths apply the same layout check first, so neither the SIMD pass nor the store is handed null
 * data or overflowing sizes.
 */
#include "app/CameraMasks.h"

#include <cstddef>
#include <limits>

#include <spdlog/spdlog.h>

#include "config/CameraName.h"
#include "simd/SimdLib.h"

namespace ov {
namespace {

bool InvalidMask(const Cam::Image& mask)
{
    if (mask.data == nullptr || mask.width == 0 || mask.height == 0 || mask.format != Cam::Image::Gray8)
        return true;
    if (mask.stride <= 0 || static_cast<std::size_t>(mask.stride) < mask.width)
        return true;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const auto stride = static_cast<std::size_t>(mask.stride);
    // Height is nonzero here, so height - 1 cannot wrap. The last row needs only width bytes:
    // width 100, stride 128, height 3 span 2 * 128 + 100 = 356. Dividing keeps the test itself
    // from overflowing.
    if (mask.height - 1 > (kMax - mask.width) / stride)
        return true;
    return mask.height > kMax / mask.width;
}

}  // namespace

Cam::Image BinarizedMask(const Cam::Image& mask)
{
    const Cam::Image view(mask.width, mask.height, mask.stride, mask.format, mask.data);
    if (InvalidMask(mask))
        return view;
    Cam::Image binary(mask.width, mask.height, Cam::Image::Gray8);
    if (binary.data == nullptr)
        return view;
    SimdBinarization(mask.data, static_cast<std::size_t>(mask.stride), mask.width, mask.height, 127, 255, 0,
                     binary.data, static_cast<std::size_t>(binary.stride), SimdCompareGreater);
    return binary;
}

void PublishCameraMask(::CameraMaskSnapshotStore& store, const CamCfg& camera, const Cam::Image& mask,
                       const char* label)
{
    // Must come before InvalidMask, which also rejects an absent mask and would log a warning for
    // it.
    if (mask.data == nullptr && mask.width == 0 && mask.height == 0) {
        store.Erase(camera.id);
    } else if (InvalidMask(mask)) {
        store.Erase(camera.id);
        spdlog::warn("{} '{}' mask is invalid", label, CameraShownName(camera));
    } else if (!store.PublishValid(camera.id, mask, mask.width)) {
        spdlog::warn("{} '{}' mask snapshot publication failed; keeping the previous snapshot", label, CameraShownName(camera));
    }
}

}  // namespace ov
