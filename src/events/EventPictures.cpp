/*
 * Turns an event's composite and the classifier's crops into the pictures kept with the event. For
 * the thumbnail, one source is picked, cloned, shrunk and encoded as PNG into the meteor. For the
 * watermark, a line of text is built from names and time and drawn straight into the image's own
 * pixels. A thumbnail that should not show that text must therefore be made before the composite
 * is stamped.
 */
#include "events/EventPictures.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "config/Config.h"
#include "events/TextOverlay.h"

namespace ov {
namespace {

constexpr int kPngQuality = 7;
constexpr double kThumbnailSide = 256.0;

// The picture the thumbnail is made from; empty when there is none.
EventImage ThumbnailSource(const DetectContext& ctx, const MeteorRecord& meteor, const EventImage& composite,
                           const ClassifyResult& classification)
{
    // netImage is used only when detConf is negative, and then ahead of roiImage; otherwise it is
    // passed over even if roiImage is empty.
    if (ctx.config->detConf < 0 && HasPixels(classification.netImage)) {
        return CloneView(classification.netImage);
    }
    if (HasPixels(classification.roiImage)) {
        return CloneView(classification.roiImage);
    }
    if (!HasPixels(composite)) {
        return EventImage();
    }
    const auto width = static_cast<int64_t>(composite.width);
    const auto height = static_cast<int64_t>(composite.height);
    // The box may reach past the frame, so it is clamped: left -10 and right 50 become 0 and 50. A
    // box that is empty or wholly outside ends with right <= left or bottom <= top, and the whole
    // composite is used.
    const int64_t left = std::max<int64_t>(meteor.bbox.left, 0);
    const int64_t top = std::max<int64_t>(meteor.bbox.top, 0);
    const int64_t right = std::min(meteor.bbox.right, width);
    const int64_t bottom = std::min(meteor.bbox.bottom, height);
    if (right > left && bottom > top) {
        // Region only points into the composite's pixels, so the clone gives the thumbnail storage
        // of its own.
        return CloneView(composite.Region(left, top, right, bottom));
    }
    return CloneView(composite);
}

// The image with its longer side brought down to 256 pixels by area
// resampling; smaller images unchanged.
EventImage ShrinkForThumbnail(EventImage source)
{
    const size_t larger = std::max(source.width, source.height);
    if (larger <= static_cast<size_t>(kThumbnailSide)) {
        return source;
    }
    const double s = kThumbnailSide / static_cast<double>(larger);
    // A 1920x1080 source has s = 256/1920 and becomes 256x144. The floor of 1 matters for thin
    // images: 4000x5 would round to a height of 0.
    const auto width = static_cast<size_t>(std::max(1.0, std::round(static_cast<double>(source.width) * s)));
    const auto height = static_cast<size_t>(std::max(1.0, std::round(static_cast<double>(source.height) * s)));
    EventImage small(width, height, source.format);
    void* resizer = SimdResizerInit(source.width, source.height, width, height, source.PixelSize(),
                                    SimdResizeChannelByte, SimdResizeMethodArea);
    if (resizer == nullptr || small.data == nullptr) {
        SimdRelease(resizer);
        // The empty image passes through EncodePng as no bytes, so the meteor's thumbnail ends up
        // empty.
        return EventImage();
    }
    SimdResizerRun(resizer, source.data, static_cast<size_t>(source.stride), small.data,
                   static_cast<size_t>(small.stride));
    SimdRelease(resizer);
    return small;
}

}  // namespace

bool HasPixels(const EventImage& image)
{
    return image.data != nullptr && image.width != 0 && image.height != 0;
}

std::time_t WholeSeconds(double time)
{
    constexpr auto kMin = static_cast<double>(std::numeric_limits<std::time_t>::min());
    constexpr auto kMax = static_cast<double>(std::numeric_limits<std::time_t>::max());
    // The range is tested before the cast, since converting a double that does not fit is
    // undefined. With a 64-bit time_t, kMax rounds up to 2^63, one past the largest value, hence
    // >= and not >.
    if (!std::isfinite(time) || time <= kMin || time >= kMax) {
        throw std::runtime_error("time_t value out of range");
    }
    return static_cast<std::time_t>(time);
}

std::string BuildWatermarkText(const Config& config, const std::string& cameraName, double time)
{
    std::time_t seconds = WholeSeconds(time);
    auto millis = static_cast<int64_t>(std::round((time - static_cast<double>(seconds)) * 1000.0));
    // Rounding can reach a full second: a fraction of .9996 gives 1000, which is carried over so
    // that the text shows the next second and .000.
    if (millis >= 1000) {
        millis -= 1000;
        seconds += 1;
    }
    // Truncation toward zero leaves a negative fraction for times before 1970; it is shown as
    // .000.
    millis = std::max<int64_t>(millis, 0);
    std::string text = config.station.name;
    if (!cameraName.empty()) {
        text += text.empty() ? "" : " ";
        text += cameraName;
    }
    if (!text.empty()) {
        text += ' ';
    }
    return text + fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03d}", fmt::localtime(seconds), millis);
}

void StampWatermark(EventImage& image, const std::string& text)
{
    if (!HasPixels(image) || text.empty() || (image.format != EventImage::Gray8 && image.format != EventImage::Bgr24)) {
        return;
    }
    OverlayTextBottomLeft(image.data, static_cast<int32_t>(image.stride), static_cast<int32_t>(image.width),
                          static_cast<int32_t>(image.height), static_cast<int32_t>(image.PixelSize()), text.c_str());
}

std::vector<uint8_t> EncodePng(const EventImage& image)
{
    return EncodeImage(image, SimdImageFilePng, kPngQuality);
}

void MakeThumbnail(const DetectContext& ctx, MeteorRecord& meteor, const EventImage& composite,
                   const ClassifyResult& classification)
{
    EventImage source = ThumbnailSource(ctx, meteor, composite, classification);
    if (HasPixels(source)) {
        meteor.thumbnail = EncodePng(ShrinkForThumbnail(std::move(source)));
    }
}

}  // namespace ov
