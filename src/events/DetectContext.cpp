/*
 * Serves the event steps with optional locking, deep image copies, gray buffers and encoded bytes,
 * and reports a gray buffer or encoding that could not be made by false or an empty result.
 */
#include "events/DetectContext.h"

#include <cstring>

namespace ov {

std::unique_lock<std::mutex> LockIfSet(std::mutex* mutex)
{
    // Without a mutex the returned lock owns nothing, so a caller can keep it for its scope in
    // either case.
    return mutex != nullptr ? std::unique_lock(*mutex) : std::unique_lock<std::mutex>();
}

EventImage CloneView(const EventImage& src)
{
    return src.Clone();
}

bool AllocateRecalibrationGray(const DetectContext& /*ctx*/, int width, int height, EventImage& target)
{
    target.Clear();
    if (width <= 0 || height <= 0) {
        return false;
    }
    target.Recreate(static_cast<size_t>(width), static_cast<size_t>(height), EventImage::Gray8);
    return target.data != nullptr && target.width == static_cast<size_t>(width) &&
           target.height == static_cast<size_t>(height) && target.format == EventImage::Gray8 && target.stride >= width;
}

std::vector<uint8_t> EncodeImage(const EventImage& image, SimdImageFileType type, int quality)
{
    if (image.data == nullptr || image.width == 0 || image.height == 0) {
        return {};
    }
    size_t size = 0;
    uint8_t* encoded = SimdImageSaveToMemory(image.data, static_cast<size_t>(image.stride), image.width, image.height,
                                             static_cast<SimdPixelFormatType>(image.format), type, quality, &size);
    if (encoded == nullptr) {
        return {};
    }
    // The encoder hands over its own buffer, so the bytes are copied out before SimdFree releases
    // it.
    std::vector<uint8_t> bytes(encoded, encoded + size);
    SimdFree(encoded);
    return bytes;
}

}  // namespace ov
