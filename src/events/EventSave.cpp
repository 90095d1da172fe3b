/*
 * Saves one meteor event by staging its picture, clip, crops and JSON sidecar and then handing
 * them to InFlightSave to publish. The save is opened first, because the id it yields goes into
 * the file names and the sidecar. A failed picture or sidecar ends the save through NotSaved,
 * while a missing clip or crop is logged at most and leaves an empty name. The meteor is filled in
 * along the way, so its id and picture can be set even when the result says it was not saved.
 */
#include "events/EventSave.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/StepObserver.h"
#include "config/Config.h"
#include "events/ClipExport.h"
#include "events/InFlightSave.h"

namespace ov {
namespace {

using json = nlohmann::json;

// The view borrows the vector's bytes, so the vector must outlive it; callers keep theirs in a
// named local during the write.
std::string_view AsText(const std::vector<uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The part of an event's file names before its id: local time and camera.
std::string NameHead(const OutputPath& path, double eventTime)
{
    const std::tm local = fmt::localtime(WholeSeconds(eventTime));
    // An event at 21:04:09 local time on 5 March 2024 with cameraPart "north" gives
    // "20240305_210409_north_", and the id follows.
    return fmt::format("{:%Y%m%d_%H%M%S}_{}_", local, path.cameraPart);
}

json BoxJson(const Simd::Rectangle<int64_t>& box)
{
    return {{"bottom", box.bottom}, {"left", box.left}, {"right", box.right}, {"top", box.top}};
}

// Which of the classifier's crops were written.
struct WrittenCrops {
    bool roi = false;
    bool net = false;
};

// The sidecar names only the crops that were written; a missing one is an
// empty text, as a missing clip is.
std::string SidecarText(const DetectContext& ctx, const MeteorRecord& meteor, const ClassifyResult& classification,
                        const OutputPath& path, const std::string& basePath, const WrittenCrops& crops)
{
    // A negative label means there is no classification; the "yolo" time is then 0 instead of the
    // event time.
    const bool classified = classification.label >= 0;
    json doc;
    doc["camera_id"] = meteor.camid;
    doc["camera_name"] = path.cameraName;
    doc["det_conf"] = static_cast<double>(ctx.config->detConf);
    doc["duration"] = meteor.duration;
    doc["event_id"] = meteor.id;
    doc["event_time"] = meteor.eventTime;
    doc["files"] = {{"image", basePath + ".png"},
                    {"net", crops.net ? basePath + ".net.png" : std::string()},
                    {"roi", crops.roi ? basePath + ".roi.png" : std::string()},
                    {"video", meteor.video}};
    doc["layout"] = path.layout.empty() ? std::string("yyyymmdd") : path.layout;
    doc["magnitude"] = meteor.magnitude;
    doc["output_root"] = path.cameraRoot;
    doc["pixel_speed"] = meteor.pixelSpeed;
    doc["rect"] = BoxJson(meteor.bbox);
    doc["speed"] = meteor.speed;
    // The box keys are written even without a box, as a zero rectangle, so the sidecar keeps one
    // structure for all events.
    doc["yolo"] = {{"box", BoxJson(classification.hasBox ? classification.box : Simd::Rectangle<int64_t>())},
                   {"conf", static_cast<double>(classification.confidence)},
                   {"label", classification.label},
                   {"time", classified ? meteor.eventTime : 0.0}};
    return doc.dump(4) + "\n";
}

// Logs why the event of `meteor` was not stored.
SaveMeteorResult NotSaved(const MeteorRecord& meteor, const std::string& why)
{
    spdlog::error("Meteor not saved (cam={} event_time={:.3f} event_id={}): {}", meteor.camid, meteor.eventTime,
                  meteor.id, why);
    // The id and picture are whatever the meteor holds now: those it came with if Open failed,
    // those of this save afterwards.
    return SaveMeteorResult{false, meteor.id, meteor.picture};
}

}  // namespace

SaveMeteorResult SaveMeteorEvent(MeteorRecord& meteor, DetectContext& ctx, EventImage& composite,
                                 const ClassifyResult& classification, const OutputPath& path, int32_t& lastId)
{
    const Config& config = *ctx.config;
    // The thumbnail is stored in the meteor's row, so it is not made without a database. It has to
    // come before StampWatermark, which would put the text into a thumbnail cut from the
    // composite.
    if (ctx.db != nullptr) {
        MakeThumbnail(ctx, meteor, composite, classification);
    }
    InFlightSave save(ctx, path, NameHead(path, meteor.eventTime));
    std::string why;
    int32_t id = 0;
    // Cleared so that a name from earlier cannot reach the sidecar when no clip is exported.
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
    // Encoding follows the stamping so that the stored picture carries the watermark.
    const std::vector<uint8_t> png = EncodePng(composite);
    if (png.empty() || !files.Write(".png", AsText(png), &why)) {
        spdlog::error("Write meteor image failed: {}", meteor.picture);
        // Write is not called when there are no bytes, so an empty `why` is reported as an
        // encoding failure.
        return NotSaved(meteor, why.empty() ? "the event image does not encode" : why);
    }
    PassStep("image");

    const std::optional<std::string> clip = ExportClip(ctx, meteor, composite, path, files);
    if (clip) {
        // ExportClip returns only the ending of the clip's name, which is joined to the same base
        // as the picture's.
        meteor.video = save.FinalBase(id) + *clip;
    } else {
        spdlog::warn("Meteor video export skipped or failed for event_id={} cam={}", meteor.id, meteor.camid);
    }

    // The crops are extras: one that cannot be written does not hold the
    // event back, and the sidecar leaves it out.
    WrittenCrops crops;
    // The tuples hold pointers so that the loop can set the flag in `crops` that the sidecar reads
    // later.
    for (const auto& [suffix, image, written] : {std::tuple{".roi.png", &classification.roiImage, &crops.roi},
                                                 std::tuple{".net.png", &classification.netImage, &crops.net}}) {
        if (!HasPixels(*image)) {
            continue;
        }
        const std::vector<uint8_t> bytes = EncodePng(*image);
        // Preset for the case where Write is never reached because the encoder gave no bytes.
        std::string error = "the image does not encode";
        if (!bytes.empty() && files.Write(suffix, AsText(bytes), &error)) {
            *written = true;
            // Skips the leading dot, so the step is called "roi.png" or "net.png".
            PassStep(suffix + 1);
        } else {
            spdlog::warn("Crop {} of event {} not written: {}", suffix, meteor.id, error);
        }
    }

    // Captures by reference and reads meteor.id and `crops` when called, not here. A call made
    // from inside Publish therefore names the files by the id the meteor has at that moment.
    const auto sidecar = [&] {
        return SidecarText(ctx, meteor, classification, path, save.FinalBase(meteor.id), crops);
    };
    // dump throws on text that is not valid UTF-8, and the camera name goes into the sidecar
    // unsanitised. Catching it here turns that into a failed save instead of an exception for the
    // caller.
    try {
        if (!files.Write(".json", sidecar(), &why)) {
            spdlog::error("Write json failed: {}", why);
            return NotSaved(meteor, why);
        }
    } catch (const std::exception& e) {
        spdlog::error("Write json failed: {}", e.what());
        return NotSaved(meteor, e.what());
    }
    PassStep("sidecar");

    if (ctx.db == nullptr) {
        // Files without rows: nothing names them, so the event is not saved.
        save.Place(id);
        // Publish is not reached on this path, so lastId is moved on here; the next save passes it
        // to Open.
        lastId = id;
        return SaveMeteorResult{false, meteor.id, meteor.picture};
    }
    switch (save.Publish(meteor, classification, clip, sidecar, why)) {
        case InFlightSave::Publication::Placed:
            spdlog::info("Meteor Save !!");
            return SaveMeteorResult{true, meteor.id, meteor.picture};
        case InFlightSave::Publication::PlaceLater:
            // Stored, but not whole until the next start: counted as not
            // saved yet.
            spdlog::error(
                "Meteor stored (cam={} event_time={:.3f} event_id={}): saved, files placed at the next "
                "start: {}",
                meteor.camid, meteor.eventTime, meteor.id, why);
            return SaveMeteorResult{false, meteor.id, meteor.picture};
        case InFlightSave::Publication::Failed:
            // Leaves the switch for the common NotSaved below, which logs the reason held in
            // `why`.
            break;
    }
    return NotSaved(meteor, why);
}

}  // namespace ov
