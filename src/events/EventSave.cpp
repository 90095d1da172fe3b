#include "events/EventSave.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/AtomicFile.h"
#include "config/Config.h"
#include "database/DataBase.h"
#include "events/EventSaveJournal.h"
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

SaveStepObserver g_step_observer = nullptr;

void Step(const char* name)
{
    if (g_step_observer != nullptr) {
        g_step_observer(name);
    }
}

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

void StampWatermark(EventImage& image, const std::string& text)
{
    if (!HasPixels(image) || text.empty() || (image.format != EventImage::Gray8 && image.format != EventImage::Bgr24)) {
        return;
    }
    OverlayTextBottomLeft(image.data, static_cast<int32_t>(image.stride), static_cast<int32_t>(image.width),
                          static_cast<int32_t>(image.height), static_cast<int32_t>(image.PixelSize()), text.c_str());
}

// The image as PNG bytes; empty when it has no pixels or does not encode.
std::vector<uint8_t> EncodePng(const EventImage& image)
{
    return EncodeImage(image, SimdImageFilePng, kPngQuality);
}

std::string_view AsText(const std::vector<uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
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
        meteor.thumbnail = EncodePng(ShrinkForThumbnail(std::move(source)));
    }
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

// The part of an event's file names before its id: local time and camera.
std::string NameHead(const OutputPath& path, double eventTime)
{
    const std::tm local = fmt::localtime(WholeSeconds(eventTime));
    return fmt::format("{:%Y%m%d_%H%M%S}_{}_", local, path.cameraPart);
}

// The files of one event while they stand under temporary names in the
// event directory: each temporary is the save's prefix followed by the
// suffix its final name gets after the event's base name.
class StagedFiles {
public:
    StagedFiles(std::string dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

    const std::string& Dir() const { return dir_; }
    const std::string& Prefix() const { return prefix_; }
    // The temporary base path handed to the video exporter.
    std::string TemporaryBase() const { return EventFilePath(dir_, prefix_); }

    // Writes the temporary of `suffix`, which must not exist yet.
    bool Write(const std::string& suffix, std::string_view bytes, std::string* error)
    {
        if (!WriteNewFile(TemporaryBase() + suffix, bytes, error)) {
            return false;
        }
        suffixes_.push_back(suffix);
        return true;
    }
    // Takes in an entry the exporter made under the temporary base; false
    // when the suffix is one the save's own files take.
    bool Adopt(const std::string& suffix)
    {
        for (const char* own : {".png", ".roi.png", ".net.png", ".json"}) {
            if (suffix == own) {
                return false;
            }
        }
        suffixes_.push_back(suffix);
        return true;
    }

    // (temporary name, final name) in the event directory, for the final
    // base name `finalName`; the picture last.
    SaveRenames Renames(const std::string& finalName) const
    {
        SaveRenames renames;
        for (const std::string& suffix : suffixes_) {
            renames.emplace_back(prefix_ + suffix, finalName + suffix);
        }
        std::stable_partition(renames.begin(), renames.end(),
                              [&](const auto& rename) { return rename.second != finalName + ".png"; });
        return renames;
    }
    // True when an entry stands at a final name of `finalName`.
    bool FinalNameTaken(const std::string& finalName) const
    {
        return std::any_of(suffixes_.begin(), suffixes_.end(), [&](const std::string& suffix) {
            return EntryExists(EventFilePath(dir_, finalName + suffix));
        });
    }
    // Removes what the exporter left beside the staged files.
    void RemoveStrays() const
    {
        std::vector<std::string> keep;
        for (const std::string& suffix : suffixes_) {
            keep.push_back(prefix_ + suffix);
        }
        RemoveSaveTemporaries(dir_, prefix_, keep);
    }
    void RemoveAll() const { RemoveSaveTemporaries(dir_, prefix_); }

private:
    std::string dir_;
    std::string prefix_;
    std::vector<std::string> suffixes_;  // in the order staged
};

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
    Step("clip begun");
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
    Step("clip ended");
    std::optional<std::string> rest = ClipRest(result.path, files);
    if (!rest || !files.Adopt(rest->substr(0, rest->find('/')))) {
        spdlog::error("Finalize video export failed: clip path '{}' is not a file of the event", result.path);
        files.RemoveStrays();
        return std::nullopt;
    }
    return rest;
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

// One save in flight: its record in the database and its staged files.
// Unless it was published (or left to the next start), going out of scope
// removes the staged files and the record, so that a save that fails or
// throws leaves nothing behind.
class SaveInFlight {
public:
    SaveInFlight(DetectContext& ctx, const OutputPath& path, std::string nameHead)
        : ctx_(ctx), path_(path), head_(std::move(nameHead))
    {
    }
    ~SaveInFlight()
    {
        if (!done_) {
            Discard();
        }
    }
    SaveInFlight(const SaveInFlight&) = delete;
    SaveInFlight& operator=(const SaveInFlight&) = delete;

    // Takes the id the database will most likely give and records the save.
    // Without a database the id follows `lastId`.
    bool Open(int32_t lastId, int32_t& id, std::string& why)
    {
        static std::atomic<unsigned> serial{0};
        const std::string suffix = fmt::format(".tmp-{}-{}", static_cast<long>(getpid()), serial++);
        if (ctx_.db == nullptr) {
            id = lastId + 1;
            files_.emplace(path_.eventDir, "." + head_ + std::to_string(id) + suffix);
            return true;
        }
        try {
            auto lock = DbLock(ctx_);
            id = std::max(ctx_.db->MaxMeteorId(), 0) + 1;
            files_.emplace(path_.eventDir, "." + head_ + std::to_string(id) + suffix);
            EventSaveEntry entry;
            entry.token = SaveOwner() + "/" + files_->Prefix();
            entry.owner = SaveOwner();
            entry.dir = path_.eventDir;
            entry.prefix = files_->Prefix();
            ctx_.db->OpenEventSave(entry);
            token_ = entry.token;
        } catch (const std::exception& e) {
            spdlog::error("DB AddMeteor failed: {}", e.what());
            why = e.what();
            files_.reset();
            return false;
        }
        Step("opened");
        return true;
    }

    StagedFiles& Files() { return *files_; }
    std::string FinalBase(int32_t id) const { return EventFilePath(path_.eventDir, head_ + std::to_string(id)); }

    // Stores the event's rows and renames its files into place, all under
    // the database mutex. `sidecar` builds the sidecar text of the meteor as
    // it stands (needed again when the database gives another id).
    bool Publish(MeteorRecord& meteor, const ClassifyResult& classification, const std::optional<std::string>& clip,
                 const std::function<std::string()>& sidecar, std::string& why)
    {
        files_->RemoveStrays();
        SyncDirectory(path_.eventDir);
        auto lock = DbLock(ctx_);
        std::optional<SaveRenames> renames = StoreRows(meteor, classification, clip, sidecar, why);
        if (!renames) {
            return false;
        }
        Step("committed");
        for (const auto& rename : *renames) {
            if (!PlaceEventFile(path_.eventDir, rename, &why)) {
                Unstore(meteor.id, *renames);
                return false;
            }
            Step("renamed");
        }
        SyncDirectory(path_.eventDir);
        done_ = true;
        try {
            ctx_.db->CloseEventSave(token_);
        } catch (const std::exception& e) {
            // Harmless: the next start finds every file in place and drops it.
            spdlog::warn("Event save record of event {} kept: {}", meteor.id, e.what());
        }
        Step("closed");
        return true;
    }

    // Without a database: the staged files take their final names.
    void Place(int32_t id)
    {
        files_->RemoveStrays();
        for (const auto& rename : files_->Renames(head_ + std::to_string(id))) {
            std::string error;
            if (!PlaceEventFile(path_.eventDir, rename, &error)) {
                spdlog::error("Cannot place an event file: {}", error);
            }
        }
        done_ = true;
        files_->RemoveAll();
    }

private:
    // In one transaction: the meteor row under the id the database gives (at
    // an id whose file names no entry holds), the classifier row, and the
    // save's record with the renames it owes. The answer names them.
    std::optional<SaveRenames> StoreRows(MeteorRecord& meteor, const ClassifyResult& classification,
                                         const std::optional<std::string>& clip,
                                         const std::function<std::string()>& sidecar, std::string& why)
    {
        EventStorage& storage = ctx_.db->Storage();
        const int32_t staged = meteor.id;
        std::optional<db::Transaction> transaction;
        int32_t id = 0;
        try {
            transaction.emplace(storage.Conn());
            const int64_t answered = ctx_.db->InsertMeteor(meteor);
            if (answered <= 0 || answered > std::numeric_limits<int32_t>::max()) {
                throw std::runtime_error(fmt::format("the database gave the id {}", answered));
            }
            id = static_cast<int32_t>(answered);
            // An id whose file names are taken (files no row names, left by
            // an older database) moves on: no existing file is ever replaced.
            for (int skipped = 0; files_->FinalNameTaken(head_ + std::to_string(id)); ++skipped) {
                if (skipped == kMaxSkippedIds || id == std::numeric_limits<int32_t>::max()) {
                    throw std::runtime_error("the event's file names are taken");
                }
                auto move = storage.Conn().Cached("UPDATE \"meteor\" SET \"id\" = ?1 WHERE \"id\" = ?2");
                move->BindInt64(1, id + 1);
                move->BindInt64(2, id);
                move->Step();
                ++id;
            }
        } catch (const std::exception& e) {
            spdlog::error("DB AddMeteor failed: {}", e.what());
            why = e.what();
            return std::nullopt;
        }
        meteor.id = id;
        if (id != staged) {
            // Another writer took the id: the files and the row follow the
            // database's.
            meteor.picture = FinalBase(id) + ".png";
            meteor.video = clip ? FinalBase(id) + *clip : std::string();
            try {
                if (!storage.Update(meteor)) {
                    throw std::runtime_error("the inserted row is gone");
                }
            } catch (const std::exception& e) {
                spdlog::error("DB UpdateMeteor path failed: {}", e.what());
                why = e.what();
                return std::nullopt;
            }
            if (!RewriteSidecar(sidecar(), why)) {
                return std::nullopt;
            }
        }
        const MeteorExtra extra = ExtraRow(meteor, classification);
        if (g_extra_write_log.fetch_add(1) < 5) {
            spdlog::warn("meteorExtra write: meteor_id={} yolo_label={} yolo_conf={}", extra.meteor_id,
                         extra.yolo_label, extra.yolo_conf);
        }
        if (!ctx_.db->UpsertMeteorExtra(extra)) {
            spdlog::error("UpsertMeteorExtra failed for meteor_id={}", extra.meteor_id);
            why = "the classifier row was not stored";
            return std::nullopt;
        }
        try {
            SaveRenames renames = files_->Renames(head_ + std::to_string(id));
            ctx_.db->RecordEventSave(token_, id, EncodeRenames(renames));
            Step("rows");
            transaction->Commit();
            return renames;
        } catch (const std::exception& e) {
            spdlog::error("DB AddMeteor failed: {}", e.what());
            why = e.what();
            return std::nullopt;
        }
    }

    // The sidecar of the event under its new id, in place of the staged one.
    // Not ReplaceFileContents: its temporary would not carry the save's
    // prefix, and a crash before the rename would leave it to no sweep.
    bool RewriteSidecar(const std::string& text, std::string& why)
    {
        const std::string staged = files_->TemporaryBase() + ".json";
        const std::string fresh = files_->TemporaryBase() + ".json-new";
        if (!WriteNewFile(fresh, text, &why) || std::rename(fresh.c_str(), staged.c_str()) != 0) {
            if (why.empty()) {
                why = fmt::format("cannot replace '{}': {}", staged, std::strerror(errno));
            }
            spdlog::error("Write json failed: {}", why);
            return false;
        }
        return true;
    }

    // Takes back rows whose files could not all be placed: the rows and the
    // record's renames go together, then the files placed so far. Should
    // that fail, everything is left for the next start to finish or undo.
    void Unstore(int32_t id, const SaveRenames& renames)
    {
        try {
            db::WriteScope scope = ctx_.db->Storage().BeginWriteScope();
            ctx_.db->RemoveMeteorRows(id);
            ctx_.db->RecordEventSave(token_, -1, "");
            scope.Commit();
        } catch (const std::exception& e) {
            spdlog::error("Event {} is left for the next start: {}", id, e.what());
            done_ = true;
            return;
        }
        for (const auto& rename : renames) {
            if (!EntryExists(EventFilePath(path_.eventDir, rename.first))) {
                std::error_code ec;
                fs::remove_all(EventFilePath(path_.eventDir, rename.second), ec);
            }
        }
    }

    // Removes the staged files, then the record.
    void Discard()
    {
        if (!files_) {
            return;
        }
        files_->RemoveAll();
        if (token_.empty()) {
            return;
        }
        SyncDirectory(path_.eventDir);
        try {
            auto lock = DbLock(ctx_);
            ctx_.db->CloseEventSave(token_);
        } catch (const std::exception& e) {
            spdlog::warn("Event save record kept for the next start: {}", e.what());
        }
    }

    static constexpr int kMaxSkippedIds = 1000;

    DetectContext& ctx_;
    const OutputPath& path_;
    std::string head_;
    std::optional<StagedFiles> files_;
    std::string token_;
    bool done_ = false;
};

// Logs why the event of `meteor` was not stored.
SaveMeteorResult NotSaved(const MeteorRecord& meteor, const std::string& why)
{
    spdlog::error("Meteor not saved (cam={} event_time={:.3f} event_id={}): {}", meteor.camid, meteor.eventTime,
                  meteor.id, why);
    return SaveMeteorResult{false, meteor.id, meteor.picture};
}

}  // namespace

void SetSaveStepObserver(SaveStepObserver observer)
{
    g_step_observer = observer;
}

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
    SaveInFlight save(ctx, path, NameHead(path, meteor.eventTime));
    std::string why;
    int32_t id = 0;
    meteor.video.clear();
    if (!save.Open(lastId, id, why)) {
        return NotSaved(meteor, why);
    }
    meteor.id = id;
    meteor.picture = save.FinalBase(id) + ".png";
    StagedFiles& files = save.Files();

    if (!HasPixels(composite)) {
        spdlog::error("Meteor image empty");
        return NotSaved(meteor, "no event image");
    }
    if (config.overlayWatermark) {
        StampWatermark(composite, BuildWatermarkText(config, path.cameraName, meteor.eventTime));
    }
    const std::vector<uint8_t> png = EncodePng(composite);
    if (png.empty() || !files.Write(".png", AsText(png), &why)) {
        spdlog::error("Write meteor image failed: {}", meteor.picture);
        return NotSaved(meteor, why.empty() ? "the event image does not encode" : why);
    }
    Step("image");

    const std::optional<std::string> clip = ExportClip(ctx, meteor, composite, path, files);
    if (clip) {
        meteor.video = save.FinalBase(id) + *clip;
    } else {
        spdlog::warn("Meteor video export skipped or failed for event_id={} cam={}", meteor.id, meteor.camid);
    }

    // The crops are extras: one that cannot be written does not hold the event back.
    for (const auto& [suffix, image] :
         {std::pair{".roi.png", &classification.roiImage}, std::pair{".net.png", &classification.netImage}}) {
        if (HasPixels(*image)) {
            files.Write(suffix, AsText(EncodePng(*image)), nullptr);
            Step(suffix + 1);
        }
    }

    const auto sidecar = [&] { return SidecarText(ctx, meteor, classification, path, save.FinalBase(meteor.id)); };
    try {
        if (!files.Write(".json", sidecar(), &why)) {
            spdlog::error("Write json failed: {}", why);
            return NotSaved(meteor, why);
        }
    } catch (const std::exception& e) {
        spdlog::error("Write json failed: {}", e.what());
        return NotSaved(meteor, e.what());
    }
    Step("sidecar");

    if (ctx.db == nullptr) {
        // Files without rows: nothing names them, so the event is not saved.
        save.Place(id);
        lastId = id;
        return SaveMeteorResult{false, meteor.id, meteor.picture};
    }
    if (!save.Publish(meteor, classification, clip, sidecar, why)) {
        return NotSaved(meteor, why);
    }
    lastId = std::max(lastId + 1, meteor.id);
    spdlog::info("Meteor Save !!");
    return SaveMeteorResult{true, meteor.id, meteor.picture};
}

}  // namespace ov
