#include "events/ClipExport.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/StepObserver.h"
#include "config/Config.h"
#include "events/EventPictures.h"
#include "events/VideoExporter.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr double kDefaultFps = 25.0;

// Private images of the clips, made when first needed and reused while the
// frame size stays. They outlive a clip: fresh pages for every event's
// frame-sized buffer cost more than the copies into them. Only the kind the
// current clip uses is kept.
struct ClipBuffers {
    EventImage bgr;
    EventImage gray;

    void KeepOnly(bool color) { (color ? gray : bgr).Clear(); }
};

EventImage& Buffer(EventImage& buffer, size_t width, size_t height, EventImage::Format format)
{
    if (buffer.data == nullptr || buffer.width != width || buffer.height != height) {
        buffer.Recreate(width, height, format);
    }
    return buffer;
}

// The pixels handed to the exporter for one frame of the composite's size.
// Null data when a private image could not be had.
VideoExporter::Frame ClipFrame(const Simd::Motion::ovFrame& frame, bool colorClip, const std::string* watermark,
                               ClipBuffers& buffers)
{
    const EventImage& gray = frame.gray;
    const auto stride = [](const EventImage& image) { return static_cast<int32_t>(image.stride); };
    if (colorClip) {
        const EventImage* color = frame.color.get();
        const bool usableColor = color != nullptr && HasPixels(*color) && color->format == EventImage::Bgr24 &&
                                 Simd::EqualSize(*color, gray);
        if (usableColor && watermark == nullptr) {
            return {color->data, stride(*color), 0.0};
        }
        EventImage& bgr = Buffer(buffers.bgr, gray.width, gray.height, EventImage::Bgr24);
        if (bgr.data == nullptr) {
            return {};
        }
        if (usableColor) {
            SimdCopy(color->data, static_cast<size_t>(color->stride), color->width, color->height, 3, bgr.data,
                     static_cast<size_t>(bgr.stride));
        } else {
            SimdGrayToBgr(gray.data, static_cast<size_t>(gray.stride), gray.width, gray.height, bgr.data,
                          static_cast<size_t>(bgr.stride));
        }
        if (watermark != nullptr) {
            StampWatermark(bgr, *watermark);
        }
        return {bgr.data, stride(bgr), 0.0};
    }
    if (watermark == nullptr) {
        return {gray.data, stride(gray), 0.0};
    }
    EventImage& copy = Buffer(buffers.gray, gray.width, gray.height, EventImage::Gray8);
    if (copy.data == nullptr) {
        return {};
    }
    SimdCopy(gray.data, static_cast<size_t>(gray.stride), gray.width, gray.height, 1, copy.data,
             static_cast<size_t>(copy.stride));
    StampWatermark(copy, *watermark);
    return {copy.data, stride(copy), 0.0};
}

// The rest of the clip's path after the temporary base when the exporter's
// answer names a regular file it wrote under that base, however the answer
// spells it (absolute, relative, through links): the file resolves inside
// the event directory and its resolved path begins with the resolved
// temporary base. Nothing otherwise.
std::optional<std::string> ClipRest(const std::string& reported, const StagedFiles& files)
{
    if (reported.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path clip = fs::weakly_canonical(fs::absolute(reported, ec), ec);
    if (ec || !fs::is_regular_file(clip, ec)) {
        return std::nullopt;
    }
    const fs::path dir = fs::weakly_canonical(fs::absolute(files.Dir(), ec), ec);
    if (ec) {
        return std::nullopt;
    }
    const std::string base = (dir / files.Prefix()).string();
    const std::string resolved = clip.string();
    if (resolved.compare(0, base.size(), base) != 0) {
        return std::nullopt;
    }
    std::string rest = resolved.substr(base.size());
    const std::string top = files.Prefix() + rest.substr(0, rest.find('/'));
    if (!IsSaveTemporary(top, files.Prefix())) {
        return std::nullopt;
    }
    try {
        (void)json(rest).dump();  // the save records the name as JSON text
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return rest;
}

}  // namespace

// Writes the clip through the exporter under the temporary base. Answers the
// rest of the clip's path after that base; nothing when no clip was made.
std::optional<std::string> ExportClip(const DetectContext& ctx, const MeteorRecord& meteor, const EventImage& composite,
                                      const OutputPath& path, StagedFiles& files)
{
    VideoExporter* exporter = ctx.videoExporter;
    if (exporter == nullptr || !exporter->Ready() || meteor.frames.empty()) {
        return std::nullopt;
    }
    const bool colorClip = std::any_of(meteor.frames.begin(), meteor.frames.end(), [](const auto& frame) {
        return frame != nullptr && frame->color != nullptr && HasPixels(*frame->color);
    });
    VideoExporter::BeginRequest request;
    request.path = files.TemporaryBase();
    request.fps = meteor.fps > 0 ? static_cast<double>(meteor.fps) : kDefaultFps;
    request.width = static_cast<int32_t>(composite.width);
    request.height = static_cast<int32_t>(composite.height);
    request.color = colorClip ? 1 : 0;
    request.cameraId = meteor.camid;
    request.eventId = meteor.id;
    request.eventTime = meteor.eventTime;
    VideoExporter::Result result;
    if (!exporter->BeginEvent(request, &result)) {
        spdlog::error("Open video exporter failed: {}", result.error);
        return std::nullopt;
    }
    PassStep("clip begun");
    // A frame that throws (a frame time no calendar holds) ends the clip
    // before the exception leaves.
    struct OpenClip {
        VideoExporter* exporter;
        bool open = true;
        ~OpenClip()
        {
            if (open) {
                exporter->AbortEvent();
            }
        }
    } clip{exporter};
    const Config& config = *ctx.config;
    thread_local ClipBuffers buffers;
    buffers.KeepOnly(colorClip);
    for (const auto& frame : meteor.frames) {
        if (frame == nullptr || frame->gray.data == nullptr || !Simd::EqualSize(frame->gray, composite)) {
            continue;
        }
        std::string text;
        if (config.overlayWatermark) {
            text = BuildWatermarkText(config, path.cameraName, frame->time > 0 ? frame->time : meteor.eventTime);
        }
        VideoExporter::Frame clipFrame =
            ClipFrame(*frame, colorClip, config.overlayWatermark ? &text : nullptr, buffers);
        // The interface gives every frame the event's time.
        clipFrame.time = meteor.eventTime;
        if (clipFrame.data == nullptr || !exporter->WriteFrame(clipFrame)) {
            spdlog::error("Write video frame failed");
            return std::nullopt;
        }
    }
    if (!exporter->EndEvent(&result)) {
        spdlog::error("Finalize video export failed: {}", result.error);
        return std::nullopt;
    }
    clip.open = false;
    PassStep("clip ended");
    std::optional<std::string> rest = ClipRest(result.path, files);
    if (!rest || !files.Adopt(rest->substr(0, rest->find('/')))) {
        spdlog::error("Finalize video export failed: clip path '{}' is not a file of the event", result.path);
        files.RemoveStrays();
        return std::nullopt;
    }
    return rest;
}

}  // namespace ov
