#include "events/EventSave.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "config/AtomicFile.h"
#include "config/Config.h"
#include "database/DataBase.h"
#include "events/TextOverlay.h"
#include "events/VideoExporter.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kPngQuality = 7;
constexpr double kThumbnailSide = 256.0;
constexpr double kDefaultFps = 25.0;

// Extras rows announced so far in this process; only the first five are.
std::atomic<int> g_extra_write_log{0};

bool HasPixels(const EventImage& image)
{
    return image.data != nullptr && image.width != 0 && image.height != 0;
}

// Holds the database mutex for one database call when the context has one.
std::unique_lock<std::mutex> DbLock(const DetectContext& ctx)
{
    return ctx.dbMutex != nullptr ? std::unique_lock<std::mutex>(*ctx.dbMutex) : std::unique_lock<std::mutex>();
}

// The whole seconds of `time`, truncated toward zero.
std::time_t WholeSeconds(double time)
{
    constexpr auto kMin = static_cast<double>(std::numeric_limits<std::time_t>::min());
    constexpr auto kMax = static_cast<double>(std::numeric_limits<std::time_t>::max());
    if (!std::isfinite(time) || time <= kMin || time >= kMax) {
        throw std::runtime_error("time_t value out of range");
    }
    return static_cast<std::time_t>(time);
}

// The event's files without their suffixes.
std::string BasePath(const OutputPath& path, double eventTime, int32_t id)
{
    const std::tm local = fmt::localtime(WholeSeconds(eventTime));
    return (fs::path(path.eventDir) / fmt::format("{:%Y%m%d_%H%M%S}_{}_{}", local, path.cameraPart, id)).string();
}

void StampWatermark(EventImage& image, const std::string& text)
{
    if (!HasPixels(image) || text.empty() || (image.format != EventImage::Gray8 && image.format != EventImage::Bgr24)) {
        return;
    }
    OverlayTextBottomLeft(image.data, static_cast<int32_t>(image.stride), static_cast<int32_t>(image.width),
                          static_cast<int32_t>(image.height), static_cast<int32_t>(image.PixelSize()), text.c_str());
}

// Writes the image as a PNG file, never leaving a half-written file behind.
bool SavePngImage(const std::string& path, const EventImage& image, int quality)
{
    if (!HasPixels(image)) {
        return false;
    }
    size_t size = 0;
    const std::unique_ptr<uint8_t, decltype(&SimdFree)> png(
        SimdImageSaveToMemory(image.data, static_cast<size_t>(image.stride), image.width, image.height,
                              static_cast<SimdPixelFormatType>(image.format), SimdImageFilePng, quality, &size),
        &SimdFree);
    if (png == nullptr || size == 0) {
        return false;
    }
    return ReplaceFileContents(path, std::string_view(reinterpret_cast<const char*>(png.get()), size));
}

// The picture the thumbnail is made from; empty when there is none.
EventImage ThumbnailSource(const DetectContext& ctx, const MeteorRecord& meteor, const EventImage& composite,
                           const ClassifyResult& classification)
{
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
    const int64_t left = std::max<int64_t>(meteor.bbox.left, 0);
    const int64_t top = std::max<int64_t>(meteor.bbox.top, 0);
    const int64_t right = std::min(meteor.bbox.right, width);
    const int64_t bottom = std::min(meteor.bbox.bottom, height);
    if (right > left && bottom > top) {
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
    const auto width = static_cast<size_t>(std::max(1.0, std::round(static_cast<double>(source.width) * s)));
    const auto height = static_cast<size_t>(std::max(1.0, std::round(static_cast<double>(source.height) * s)));
    EventImage small(width, height, source.format);
    void* resizer = SimdResizerInit(source.width, source.height, width, height, source.PixelSize(),
                                    SimdResizeChannelByte, SimdResizeMethodArea);
    if (resizer == nullptr || small.data == nullptr) {
        SimdRelease(resizer);
        return EventImage();
    }
    SimdResizerRun(resizer, source.data, static_cast<size_t>(source.stride), small.data,
                   static_cast<size_t>(small.stride));
    SimdRelease(resizer);
    return small;
}

void MakeThumbnail(const DetectContext& ctx, MeteorRecord& meteor, const EventImage& composite,
                   const ClassifyResult& classification)
{
    EventImage source = ThumbnailSource(ctx, meteor, composite, classification);
    if (HasPixels(source)) {
        meteor.thumbnail = EncodeImage(ShrinkForThumbnail(std::move(source)), SimdImageFilePng, kPngQuality);
    }
}

// Inserts the meteor row and, when the database hands out another id than
// the predicted one, re-points the row's picture at that id's files, all in
// one transaction. True when the row is stored; the meteor then carries the
// database's id and picture, else it keeps the predicted ones.
bool InsertMeteorRow(DetectContext& ctx, MeteorRecord& meteor, const OutputPath& path)
{
    const int32_t predicted = meteor.id;
    const std::string predictedPicture = meteor.picture;
    const auto keepPrediction = [&] {
        meteor.id = predicted;
        meteor.picture = predictedPicture;
        return false;
    };
    try {
        auto lock = DbLock(ctx);
        EventStorage& storage = ctx.db->Storage();
        db::Transaction transaction = storage.BeginTransaction();
        const int64_t answered = storage.Insert(meteor);
        if (answered < 0 || answered > std::numeric_limits<int32_t>::max()) {
            return keepPrediction();  // rolled back with the transaction
        }
        if (answered != predicted) {
            meteor.id = static_cast<int32_t>(answered);
            meteor.picture = BasePath(path, meteor.eventTime, meteor.id) + ".png";
            try {
                if (!storage.Update(meteor)) {
                    throw std::runtime_error("the inserted row is gone");
                }
            } catch (const std::exception& e) {
                spdlog::error("DB UpdateMeteor path failed: {}", e.what());
                return keepPrediction();
            }
        }
        transaction.Commit();
        return true;
    } catch (const std::exception& e) {
        spdlog::error("DB AddMeteor failed: {}", e.what());
        return keepPrediction();
    }
}

// Takes the row of an event whose image could not be written out again.
void RemoveMeteorRow(DetectContext& ctx, int32_t id)
{
    try {
        auto lock = DbLock(ctx);
        ctx.db->Storage().Remove<MeteorRecord>(id);
    } catch (const std::exception& e) {
        spdlog::error("DB remove meteor without image failed: {}", e.what());
    }
}

// True when the exporter's answer names an existing file of this event: in
// the event's directory, its name starting with the event's base name.
bool IsEventClip(const std::string& clip, const std::string& basePath)
{
    if (clip.size() <= basePath.size() || clip.compare(0, basePath.size(), basePath) != 0 ||
        clip.find('/', basePath.size()) != std::string::npos) {
        return false;
    }
    std::error_code error;
    return fs::is_regular_file(clip, error);
}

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

// Writes the clip through the exporter; sets the meteor's video to the clip
// path on success.
void ExportClip(const DetectContext& ctx, MeteorRecord& meteor, const EventImage& composite, const OutputPath& path,
                const std::string& basePath)
{
    VideoExporter* exporter = ctx.videoExporter;
    if (exporter == nullptr || !exporter->Ready() || meteor.frames.empty()) {
        return;
    }
    const bool colorClip = std::any_of(meteor.frames.begin(), meteor.frames.end(), [](const auto& frame) {
        return frame != nullptr && frame->color != nullptr && HasPixels(*frame->color);
    });
    VideoExporter::BeginRequest request;
    request.path = basePath;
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
        return;
    }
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
            exporter->AbortEvent();
            spdlog::error("Write video frame failed");
            return;
        }
    }
    if (!exporter->EndEvent(&result)) {
        exporter->AbortEvent();
        spdlog::error("Finalize video export failed: {}", result.error);
        return;
    }
    if (!IsEventClip(result.path, basePath)) {
        spdlog::error("Finalize video export failed: clip path '{}' is not a file of the event", result.path);
        return;
    }
    meteor.video = result.path;
}

json BoxJson(const Simd::Rectangle<int64_t>& box)
{
    return {{"bottom", box.bottom}, {"left", box.left}, {"right", box.right}, {"top", box.top}};
}

std::string SidecarText(const DetectContext& ctx, const MeteorRecord& meteor, const ClassifyResult& classification,
                        const OutputPath& path, const std::string& basePath)
{
    const bool classified = classification.label >= 0;
    json doc;
    doc["camera_id"] = meteor.camid;
    doc["camera_name"] = path.cameraName;
    doc["det_conf"] = static_cast<double>(ctx.config->detConf);
    doc["duration"] = meteor.duration;
    doc["event_id"] = meteor.id;
    doc["event_time"] = meteor.eventTime;
    doc["files"] = {{"image", basePath + ".png"},
                    {"net", basePath + ".net.png"},
                    {"roi", basePath + ".roi.png"},
                    {"video", meteor.video}};
    doc["layout"] = path.layout.empty() ? std::string("yyyymmdd") : path.layout;
    doc["magnitude"] = meteor.magnitude;
    doc["output_root"] = path.cameraRoot;
    doc["pixel_speed"] = meteor.pixelSpeed;
    doc["rect"] = BoxJson(meteor.bbox);
    doc["speed"] = meteor.speed;
    doc["yolo"] = {{"box", BoxJson(classification.hasBox ? classification.box : Simd::Rectangle<int64_t>())},
                   {"conf", static_cast<double>(classification.confidence)},
                   {"label", classification.label},
                   {"time", classified ? meteor.eventTime : 0.0}};
    return doc.dump(4) + "\n";
}

bool WriteSidecar(const DetectContext& ctx, const MeteorRecord& meteor, const ClassifyResult& classification,
                  const OutputPath& path, const std::string& basePath)
{
    try {
        std::string error;
        if (ReplaceFileContents(basePath + ".json", SidecarText(ctx, meteor, classification, path, basePath), &error)) {
            return true;
        }
        spdlog::error("Write json failed: {}", error);
    } catch (const std::exception& e) {
        spdlog::error("Write json failed: {}", e.what());
    }
    return false;
}

MeteorExtra ExtraRow(const MeteorRecord& meteor, const ClassifyResult& classification)
{
    MeteorExtra extra{};
    extra.meteor_id = meteor.id;
    Simd::Rectangle<int64_t> box;
    if (classification.label == 1 && classification.hasBox) {
        box = classification.box;
    } else if (meteor.bbox.right > meteor.bbox.left && meteor.bbox.bottom > meteor.bbox.top) {
        box = meteor.bbox;
    }
    extra.rect_left = static_cast<int32_t>(box.left);
    extra.rect_top = static_cast<int32_t>(box.top);
    extra.rect_right = static_cast<int32_t>(box.right);
    extra.rect_bottom = static_cast<int32_t>(box.bottom);
    extra.yolo_label = classification.label;
    extra.yolo_conf = classification.confidence;
    extra.yolo_time = classification.label >= 0 ? meteor.eventTime : 0.0;
    return extra;
}

void WriteExtraRow(DetectContext& ctx, const MeteorRecord& meteor, const ClassifyResult& classification)
{
    const MeteorExtra extra = ExtraRow(meteor, classification);
    bool written = false;
    try {
        auto lock = DbLock(ctx);
        if (g_extra_write_log.fetch_add(1) < 5) {
            spdlog::warn("meteorExtra write: meteor_id={} yolo_label={} yolo_conf={}", extra.meteor_id,
                         extra.yolo_label, extra.yolo_conf);
        }
        written = ctx.db->UpsertMeteorExtra(extra);
    } catch (const std::exception&) {
        // Only taking the mutex can throw here; the upsert answers false.
    }
    if (!written) {
        spdlog::error("UpsertMeteorExtra failed for meteor_id={}", extra.meteor_id);
    }
}

void UpdateVideoPath(DetectContext& ctx, const MeteorRecord& meteor)
{
    try {
        auto lock = DbLock(ctx);
        ctx.db->Storage().Update(meteor);
    } catch (const std::exception& e) {
        spdlog::error("DB UpdateMeteor video path failed: {}", e.what());
    }
}

}  // namespace

std::string BuildWatermarkText(const Config& config, const std::string& cameraName, double time)
{
    std::time_t seconds = WholeSeconds(time);
    auto millis = static_cast<int64_t>(std::round((time - static_cast<double>(seconds)) * 1000.0));
    if (millis >= 1000) {
        millis -= 1000;
        seconds += 1;
    }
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

SaveMeteorResult SaveMeteorEvent(MeteorRecord& meteor, DetectContext& ctx, EventImage& composite,
                                 const ClassifyResult& classification, const OutputPath& path, int32_t& lastId)
{
    const Config& config = *ctx.config;
    if (ctx.db != nullptr) {
        MakeThumbnail(ctx, meteor, composite, classification);
    }

    meteor.id = ++lastId;
    meteor.picture = BasePath(path, meteor.eventTime, meteor.id) + ".png";
    meteor.video.clear();

    bool rowStored = false;
    if (ctx.db != nullptr) {
        rowStored = InsertMeteorRow(ctx, meteor, path);
        lastId = std::max(lastId, meteor.id);
    }
    const std::string basePath = BasePath(path, meteor.eventTime, meteor.id);

    bool imageWritten = false;
    const bool hasComposite = HasPixels(composite);
    if (!hasComposite) {
        spdlog::error("Meteor image empty");
    } else {
        if (config.overlayWatermark) {
            StampWatermark(composite, BuildWatermarkText(config, path.cameraName, meteor.eventTime));
        }
        imageWritten = SavePngImage(meteor.picture, composite, kPngQuality);
        if (!imageWritten) {
            spdlog::error("Write meteor image failed: {}", meteor.picture);
        }
    }
    // The database never lists an event without its image.
    if (rowStored && !imageWritten) {
        RemoveMeteorRow(ctx, meteor.id);
        rowStored = false;
    }

    if (hasComposite) {
        ExportClip(ctx, meteor, composite, path, basePath);
        if (!meteor.video.empty() && rowStored) {
            UpdateVideoPath(ctx, meteor);
        }
        if (meteor.video.empty()) {
            spdlog::warn("Meteor video export skipped or failed for event_id={} cam={}", meteor.id, meteor.camid);
        }
    }

    if (HasPixels(classification.roiImage)) {
        SavePngImage(basePath + ".roi.png", classification.roiImage, kPngQuality);
    }
    if (HasPixels(classification.netImage)) {
        SavePngImage(basePath + ".net.png", classification.netImage, kPngQuality);
    }

    const bool sidecarWritten = WriteSidecar(ctx, meteor, classification, path, basePath);

    if (rowStored) {
        WriteExtraRow(ctx, meteor, classification);
    }

    spdlog::info("Meteor Save !!");
    return SaveMeteorResult{imageWritten && rowStored && sidecarWritten, meteor.id, meteor.picture};
}

}  // namespace ov
