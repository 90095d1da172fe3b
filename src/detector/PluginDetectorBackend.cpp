// The detector back-end that forwards to a detector plug-in.
#include "detector/PluginDetectorBackend.h"

#include "detector/BuiltinDetectorBackend.h"
#include "frames/FrameBundle.h"
#include "plugin_host/PluginOptions.h"
#include "plugin_host/PluginTables.h"
#include "simd/SimdLib.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

namespace {

using Simd::Motion::Detector;
using Image = Simd::View<Simd::MiAllocator>;

// Gives the log lines a plain number to print for a status.
uint32_t Code(PluginStatus status)
{
    return static_cast<uint32_t>(status);
}

// Every status other than Ok counts as a failure, Unsupported included; SetOption tells that one
// apart afterwards.
bool Failed(PluginStatus status)
{
    return status != PluginStatus::Ok;
}

// The pixels, geometry and format code of one frame as the plug-in gets it.
struct FrameArgs {
    // Borrowed, not owned: it points into the bundle's image or raw buffer, so it must not be used
    // after the bundle is gone. It stays null when there are no pixels.
    const uint8_t* pixels = nullptr;
    int32_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
    // A code from ov::frame_format, cast to FrameFormat only at the next_frame call.
    int32_t format = 0;
};

// Copies only the pointer and the geometry, not the pixels. The view's wider size types are
// narrowed to the 32-bit ones of the plug-in interface.
FrameArgs FromImage(const Image& image, int32_t format)
{
    return {image.data, static_cast<int32_t>(image.stride), static_cast<int32_t>(image.width),
            static_cast<int32_t>(image.height), format};
}

// The frame handed to `next_frame` for a preference (0 grey, 1 BGR, other:
// as the camera delivered it).
FrameArgs SelectFrame(FrameBundle& bundle, int preference)
{
    if (preference == 1)
        return FromImage(bundle.BGR24(), ov::frame_format::kBgr24);
    if (preference == 0)
        return FromImage(bundle.Gray8(), ov::frame_format::kGray8);
    // Any preference other than 0 or 1 ends up here, so an unknown number from a plug-in is
    // treated like the native one.
    const uint8_t* raw = bundle.RawData();
    // A grey frame may have no raw buffer; its grey image has the same format, so it can stand in.
    // For other raw formats the null pointer is passed on, and NextFrame drops the frame.
    if (bundle.rawFormat == ov::frame_format::kGray8 && raw == nullptr)
        return FromImage(bundle.Gray8(), ov::frame_format::kGray8);
    return {raw, bundle.RawStride(), bundle.width, bundle.height, bundle.rawFormat};
}

// The plug-in's frame rate as the meteor keeps it. A value a float cannot
// hold (or not a number) would make the narrowing undefined: it reads as
// 0, "not set".
float NarrowFps(double fps)
{
    // The finite test is needed for NaN, which would compare false against the limit and slip
    // through. The limit is compared in double, before any narrowing: 1e39 exceeds the float
    // maximum of about 3.4e38 and gives 0, while 29.97 passes and is rounded to the nearest float.
    if (!std::isfinite(fps) || std::fabs(fps) > static_cast<double>(std::numeric_limits<float>::max()))
        return 0.0f;
    return static_cast<float>(fps);
}

}  // namespace

// Keeps its own copies of the type name and function table, so the registry entry is not needed
// after construction. The member context is set only on full success; the methods that call the
// plug-in test it first and otherwise do nothing or return an empty result.
PluginDetectorBackend::PluginDetectorBackend(const ov::DetectorRegistry::Entry& entry, std::string options)
    : pluginType(entry.type), api(entry.api), detectorOptions(std::move(options))
{
    if (api.create == nullptr) {
        spdlog::error("PluginDetectorBackend: detector plugin '{}' has no create function", pluginType);
        return;
    }
    // Held in a local so that a pointer written by a failing create never reaches the member,
    // where HasContext() would report it as usable.
    DetPluginCtx* created = nullptr;
    const PluginStatus status = api.create(&created);
    // Both tests are needed: an Ok status with a null pointer is a failure too, and so is a
    // pointer that comes with an error status.
    if (!Failed(status) && created != nullptr) {
        context = created;
        return;
    }
    // With no context the plug-in reports the error of this thread's create.
    const std::string error = api.get_last_error != nullptr ? ov::CopyPluginText(api.get_last_error(created)) : "";
    spdlog::error("PluginDetectorBackend: failed to create detector plugin '{}' (status={}{}{})", pluginType,
                  Code(status), error.empty() ? "" : ", error=", error);
    // A failed create may still have handed out a context. It is destroyed here because the member
    // stays null and the destructor will skip it; the error text was copied beforehand, while that
    // context still existed.
    if (created != nullptr && api.destroy != nullptr)
        api.destroy(created);
}

PluginDetectorBackend::~PluginDetectorBackend()
{
    if (context != nullptr && api.destroy != nullptr)
        api.destroy(context);
}

// Call it straight after the failing call, before another plug-in call can replace the text. The
// leading comma lets callers place it directly behind the status, as in "(status=3, error=bad
// size)", and an empty text leaves just "(status=3)".
std::string PluginDetectorBackend::LastErrorSuffix()
{
    if (context == nullptr || api.get_last_error == nullptr)
        return "";
    const std::string text = ov::CopyPluginText(api.get_last_error(context));
    if (text.empty())
        return "";
    return ", error=" + text;
}

// NextFrame asks this for each frame, so a plug-in may change its answer between frames. The
// number is returned unchecked, since SelectFrame has a branch for any value.
int PluginDetectorBackend::PreferredFormat()
{
    if (context == nullptr || api.preferred_format == nullptr)
        return DetPreferNative;
    return api.preferred_format(context);
}

std::string PluginDetectorBackend::OptionsJson(const Simd::Motion::Options& o)
{
    // Floats are widened first so that the text carries the float's exact
    // value (30 is written 30.0, 0.15f 0.15000000596046448).
    const auto wide = [](float value) { return static_cast<double>(value); };
    nlohmann::json j = nlohmann::json::object();
    // The key strings are what the plug-in and the camera's overrides refer to. Renaming one
    // changes that contract even though everything here still compiles.
    j["CalibrationScaleLevelMax"] = o.CalibrationScaleLevelMax;
    j["DifferenceGrayFeatureWeight"] = o.DifferenceGrayFeatureWeight;
    j["DifferenceDxFeatureWeight"] = o.DifferenceDxFeatureWeight;
    j["DifferenceDyFeatureWeight"] = o.DifferenceDyFeatureWeight;
    j["DifferencePropagateForward"] = o.DifferencePropagateForward;
    j["DifferenceRoiMaskEnable"] = o.DifferenceRoiMaskEnable;
    j["BackgroundGrowTime"] = o.BackgroundGrowTime;
    j["BackgroundStatUpdateTime"] = o.BackgroundStatUpdateTime;
    j["BackgroundUpdateTime"] = o.BackgroundUpdateTime;
    j["BackgroundSabotageCountMax"] = o.BackgroundSabotageCountMax;
    j["SegmentationCreateThreshold"] = o.SegmentationCreateThreshold;
    j["SegmentationExpandCoefficient"] = o.SegmentationExpandCoefficient;
    j["StabilityRegionAreaMax"] = o.StabilityRegionAreaMax;
    j["TrackingTrajectoryMax"] = o.TrackingTrajectoryMax;
    j["TrackingRemoveTime"] = o.TrackingRemoveTime;
    j["TrackingAdditionalLinking"] = o.TrackingAdditionalLinking;
    j["TrackingAveragingHalfRange"] = o.TrackingAveragingHalfRange;
    j["ClassificationShiftMin"] = o.ClassificationShiftMin;
    j["ClassificationTimeMin"] = o.ClassificationTimeMin;
    j["FrameBufferCount"] = o.FrameBufferCount;
    j["DurationLimit"] = o.DurationLimit;
    j["PixelSpeedLimit"] = o.PixelSpeedLimit;
    j["MinLength"] = o.MinLength;
    j["UnlinearLimit"] = o.UnlinearLimit;
    j["DenoiseLevel"] = o.DenoiseLevel;
    j["MaxDetectSize"] = o.MaxDetectSize;
    j["brightThreshold"] = o.brightThreshold;
    j["regionWidthThresh"] = o.regionWidthThresh;
    j["objectsLimit"] = o.objectsLimit;
    // Float fields go through the widening helper; a new float option should do the same.
    j["LinkAngleThreshold"] = wide(o.LinkAngleThreshold);
    j["SegmentationMergeBorder"] = o.SegmentationMergeBorder;
    j["PersistenceSearchRadius"] = o.PersistenceSearchRadius;
    j["MotionChainLimit"] = o.MotionChainLimit;
    j["MotionChainHeadingTol"] = wide(o.MotionChainHeadingTol);
    j["StrictConnectivity"] = o.StrictConnectivity;
    j["MinAspectRatio"] = wide(o.MinAspectRatio);
    j["AccumFrames"] = o.AccumFrames;
    j["AdaptiveThreshK"] = wide(o.AdaptiveThreshK);
    j["MaxDeviationRatio"] = wide(o.MaxDeviationRatio);
    j["AccumBeforeBinarize"] = o.AccumBeforeBinarize;
    j["BboxDominance"] = wide(o.BboxDominance);
    j["BboxMinRatio"] = wide(o.BboxMinRatio);
    // Compact, keys in byte order (the object type is an ordered map); a
    // non-finite value, which JSON cannot hold, is written as null.
    return j.dump();
}

// Builds the document from the options, lays the camera's overrides over it and sends it with the
// mask. Bad overrides cost only the overrides: the plug-in is still configured with the plain
// document.
void PluginDetectorBackend::Configure(const Simd::Motion::Options& options, const Mask& mask)
{
    // Stored before the early return because FinishStopped needs it even when the plug-in has no
    // configure function.
    trackRemoveTime = options.TrackingRemoveTime;
    if (context == nullptr || api.configure == nullptr)
        return;
    const std::string built = OptionsJson(options);
    std::string text = built;
    nlohmann::json overrides;
    std::string error;
    // The merge runs only if the parse succeeded, and either failure leaves its reason in the same
    // error string.
    if (!ov::ParsePluginOptionsJson(detectorOptions, &overrides, &error) ||
        !ov::MergePluginOptionsJson(built, overrides, &text, &error)) {
        spdlog::warn("PluginDetectorBackend: ignoring invalid options for '{}'{}{}", pluginType,
                     error.empty() ? "" : ": ", error);
        // Set back explicitly, so that nothing a failed merge may have written to the text is
        // sent.
        text = built;
    }

    constexpr size_t kMaxInt = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    // The mask must be 8-bit grey, non-empty, and have sizes and a positive stride that fit in
    // int32_t, or the casts below would change them. Otherwise, for example with a width of 0, the
    // plug-in gets a null mask and three zeros, meaning no mask.
    const bool hasMask = mask.format == Mask::Gray8 && mask.data != nullptr && mask.width > 0 && mask.height > 0 &&
                         mask.width <= kMaxInt && mask.height <= kMaxInt && mask.stride > 0 &&
                         static_cast<size_t>(mask.stride) <= kMaxInt;
    const PluginStatus status = hasMask
                                    ? api.configure(context, text.c_str(), mask.data, static_cast<int32_t>(mask.stride),
                                                    static_cast<int32_t>(mask.width), static_cast<int32_t>(mask.height))
                                    : api.configure(context, text.c_str(), nullptr, 0, 0, 0);
    // A failure is only logged; the context stays in use and later frames are still passed to it.
    if (Failed(status))
        spdlog::error("PluginDetectorBackend: configure failed for '{}' (status={}{})", pluginType, Code(status),
                      LastErrorSuffix());
}

// Picks the pixels, passes them on and copies the answer. The bundle is held by value, so the
// borrowed pixel pointer stays valid throughout the plug-in call.
PluginDetectorBackend::MeteorList PluginDetectorBackend::NextFrame(std::shared_ptr<FrameBundle> bundle, double t)
{
    if (context == nullptr || bundle == nullptr || api.next_frame == nullptr)
        return {};
    const FrameArgs frame = SelectFrame(*bundle, PreferredFormat());
    // A frame that could not be converted (an MJPEG frame that does not
    // decode) has no pixels: the plug-in would get a null pointer.
    if (frame.pixels == nullptr || frame.width <= 0 || frame.height <= 0) {
        spdlog::debug("PluginDetectorBackend: frame at t={:.3f} has no pixels for '{}'; not passed", t, pluginType);
        return {};
    }
    // Set only for frames that are really passed on, and before the call, so a frame on which
    // next_frame fails still counts as the last one for FinishStopped.
    lastFrameTime = t;
    // Zeroed first, so a plug-in that reports Ok without filling it in yields an empty list.
    DetResult result{};
    const PluginStatus status = api.next_frame(context, frame.pixels, frame.stride, frame.width, frame.height,
                                               static_cast<FrameFormat>(frame.format), t, &result);
    if (Failed(status)) {
        spdlog::error("PluginDetectorBackend: next_frame failed for '{}' (status={}{})", pluginType, Code(status),
                      LastErrorSuffix());
        return {};
    }
    return ConvertResult(result);
}

// Leaves lastFrameTime alone, because FinishStopped reads it after this call.
PluginDetectorBackend::MeteorList PluginDetectorBackend::Finish()
{
    if (context == nullptr || api.finish == nullptr)
        return {};
    DetResult result{};
    const PluginStatus status = api.finish(context, &result);
    if (Failed(status)) {
        spdlog::error("PluginDetectorBackend: finish failed for '{}' (status={}{})", pluginType, Code(status),
                      LastErrorSuffix());
        return {};
    }
    return ConvertResult(result);
}

PluginDetectorBackend::MeteorList PluginDetectorBackend::FinishStopped()
{
    MeteorList meteors = Finish();
    // With the last frame at 100.0 s and a removal time of 1.0 s the border is 99.0: a meteor that
    // began at 97.5 and lasted 1.0 ends at 98.5 and is kept, while one ending at exactly 99.0 is
    // dropped. If no frame was passed on, the border is minus infinity and everything is dropped.
    const double openSince = lastFrameTime - trackRemoveTime;
    // Written as a negated "less than" so that a meteor whose time or duration is NaN is dropped
    // as well.
    const auto dropped =
        std::erase_if(meteors, [&](const auto& meteor) { return !(meteor->eventTime + meteor->duration < openSince); });
    if (dropped > 0)
        spdlog::debug("PluginDetectorBackend: stop drops {} meteors still in flight from '{}'", dropped, pluginType);
    return meteors;
}

// The time is reset even without a context or clear function. The configured removal time is kept,
// as clearing does not undo Configure.
void PluginDetectorBackend::Clear()
{
    lastFrameTime = -std::numeric_limits<double>::infinity();
    if (context != nullptr && api.clear != nullptr)
        api.clear(context);
}

// The value goes straight to the plug-in and is not stored here, so a later Configure builds its
// document without it.
void PluginDetectorBackend::SetOption(const std::string& key, const std::string& value)
{
    if (context == nullptr || api.set_option == nullptr)
        return;
    const PluginStatus status = api.set_option(context, key.c_str(), value.c_str());
    if (!Failed(status))
        return;
    // Not knowing an option is an expected answer and is logged at debug level only; other
    // failures are errors.
    if (status == PluginStatus::Unsupported)
        spdlog::debug("PluginDetectorBackend: option '{}' unsupported by '{}'{}", key, pluginType, LastErrorSuffix());
    else
        spdlog::error("PluginDetectorBackend: option '{}' failed for '{}' (status={}{})", key, pluginType, Code(status),
                      LastErrorSuffix());
}

std::vector<std::string> PluginDetectorBackend::DescribeMemory()
{
    // Answered without asking the plug-in, so it also works when there is no context.
    return {"detector plugin type=" + pluginType + " memory_stats=unavailable"};
}

// Deep-copies the plug-in's records, so the returned list holds no pointer into its memory. A null
// array or a count of zero or less gives an empty list.
PluginDetectorBackend::MeteorList PluginDetectorBackend::ConvertResult(const DetResult& result) const
{
    MeteorList meteors;
    if (result.meteors == nullptr || result.count <= 0)
        return meteors;
    int32_t count = result.count;
    // Cut before the reserve and the loop, so the reported number alone cannot drive a huge
    // allocation: 300 meteors become the first 256.
    if (count > kMaxMeteorsPerResult) {
        spdlog::warn("PluginDetectorBackend: result from '{}' lists {} meteors; keeping the first {}", pluginType,
                     count, kMaxMeteorsPerResult);
        count = kMaxMeteorsPerResult;
    }
    meteors.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        meteors.push_back(ConvertMeteor(result.meteors[i]));
    return meteors;
}

// Never returns null, which lets FinishStopped dereference each entry. Missing or invalid track
// points and frames leave those parts empty or shorter, but the meteor itself is kept.
std::shared_ptr<Detector::Meteor> PluginDetectorBackend::ConvertMeteor(const DetMeteor& in) const
{
    auto meteor = std::make_shared<Detector::Meteor>();
    meteor->beginX = in.begin_x;
    meteor->beginY = in.begin_y;
    meteor->endX = in.end_x;
    meteor->endY = in.end_y;
    meteor->eventTime = in.event_time;
    meteor->duration = in.duration;
    meteor->speed = in.speed;
    meteor->length = in.length;
    meteor->pixelSpeed = in.pixel_speed;
    // The interface carries flags as numbers; anything but zero is true.
    meteor->monotonic = in.monotonic != 0;
    meteor->bboxCompact = in.bbox_compact != 0;
    meteor->fps = NarrowFps(in.fps);
    meteor->bbox = Detector::Rect(in.bbox[0], in.bbox[1], in.bbox[2], in.bbox[3]);

    if (in.points != nullptr && in.point_count > 0) {
        int32_t count = in.point_count;
        if (count > kMaxTrackPoints) {
            spdlog::warn("PluginDetectorBackend: meteor from '{}' lists {} track points; keeping the first {}",
                         pluginType, count, kMaxTrackPoints);
            count = kMaxTrackPoints;
        }
        // Sized once after the cut, then filled by index, so point i of the plug-in is entry i of
        // the track.
        meteor->track.resize(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            const DetTrackPoint& p = in.points[i];
            auto& region = meteor->track[static_cast<size_t>(i)];
            region.index = 0;
            region.rect = Detector::Rect(p.rect[0], p.rect[1], p.rect[2], p.rect[3]);
            region.time = p.time;
            region.point = Detector::Point(p.x, p.y);
            region.bmax = p.brightness_max;
            region.bavg = p.brightness_avg;
            region.bsum = p.brightness_sum;
            region.bcnt = p.pixel_count;
        }
    }

    if (in.frames != nullptr) {
        // A negative count becomes 0 here; cast to size_t unchanged, it would ask reserve for an
        // enormous size.
        int32_t count = std::max(in.frame_count, 0);
        if (count > kMaxFramesPerMeteor) {
            spdlog::warn("PluginDetectorBackend: meteor from '{}' lists {} frames; keeping the first {}", pluginType,
                         count, kMaxFramesPerMeteor);
            count = kMaxFramesPerMeteor;
        }
        meteor->frames.reserve(static_cast<size_t>(count));
        for (int32_t j = 0; j < count; ++j) {
            // Skipped frames leave no gap: if frame 2 of 5 is invalid, the list holds 4 and the
            // later ones move up by one. The index passed along serves only the log lines.
            if (auto frame = ConvertFrame(in.frames[j], j))
                meteor->frames.push_back(std::move(frame));
        }
    }
    return meteor;
}

// Returns null for a frame to leave out, whether it is invalid or memory ran out, so one bad frame
// does not cost the whole meteor.
Simd::Motion::ovFramePtr PluginDetectorBackend::ConvertFrame(const DetFrame& in, int32_t index) const
{
    // The grey plane is mandatory, and its stride must cover a full row or the copy would read
    // rows that overlap. The side limit bounds one grey plane to 16384 x 16384 pixels.
    const bool valid = in.gray != nullptr && in.width > 0 && in.height > 0 && in.gray_stride >= in.width &&
                       in.width <= kMaxFrameSide && in.height <= kMaxFrameSide;
    if (!valid) {
        spdlog::warn("PluginDetectorBackend: ignoring invalid frame {} in result from '{}'", index, pluginType);
        return nullptr;
    }
    // Widened to 64 bits so that the 3 * width below is not computed in 32 bits.
    const int64_t width = in.width, height = in.height;
    try {
        auto frame = std::make_shared<Simd::Motion::ovFrame>(static_cast<size_t>(width), static_cast<size_t>(height),
                                                             Image::Gray8);
        // An image left without pixels is turned into the same exception as a failed allocation,
        // so both end in the one handler below.
        if (frame->gray.data == nullptr)
            throw std::bad_alloc();
        // The strides are positive: checked against the width above.
        SimdCopy(in.gray, static_cast<size_t>(in.gray_stride), frame->gray.width, frame->gray.height, 1,
                 frame->gray.data, static_cast<size_t>(frame->gray.stride));
        // Colour is optional. A row needs three bytes per pixel, so a width of 640 needs a stride
        // of at least 1920; with less, or without a colour pointer, the frame is kept with its
        // grey plane only.
        if (in.bgr != nullptr && in.bgr_stride >= 3 * width) {
            auto color = std::make_shared<Image>(static_cast<size_t>(width), static_cast<size_t>(height), Image::Bgr24);
            if (color->data == nullptr)
                throw std::bad_alloc();
            SimdCopy(in.bgr, static_cast<size_t>(in.bgr_stride), color->width, color->height, 3, color->data,
                     static_cast<size_t>(color->stride));
            // Attached only once it is completely copied.
            frame->color = std::move(color);
        }
        return frame;
    } catch (const std::bad_alloc&) {
        // Running out of memory for the colour image lands here too, and then the grey plane
        // already copied is given up with the frame.
        spdlog::warn("PluginDetectorBackend: no memory for frame {} ({}x{}) in result from '{}'; skipped", index, width,
                     height, pluginType);
        return nullptr;
    }
}

std::unique_ptr<IDetectorBackend> CreateDetectorBackend(const std::string& detectorType,
                                                        const std::string& detectorOptions,
                                                        const std::string& cameraName,
                                                        const ov::DetectorRegistry* registry)
{
    // The normal case of a camera without a plug-in, hence no log line.
    if (detectorType.empty())
        return std::make_unique<BuiltinDetectorBackend>(true);
    if (registry == nullptr) {
        spdlog::warn(
            "Detector plugin '{}' requested for camera '{}' but detector registry is unavailable, falling back to "
            "builtin",
            detectorType, cameraName);
        return std::make_unique<BuiltinDetectorBackend>(true);
    }
    const auto* entry = registry->Get(detectorType);
    if (entry == nullptr) {
        spdlog::warn("Detector plugin '{}' not found, falling back to builtin", detectorType);
        return std::make_unique<BuiltinDetectorBackend>(true);
    }
    // The entry is needed only during this call, because the constructor copies what it uses.
    auto plugin = std::make_unique<PluginDetectorBackend>(*entry, detectorOptions);
    // The constructor reports failure through this flag and not by an exception, so it must be
    // checked before the object is handed out. On fallback the unused object is released on
    // return, with no context left for it to destroy.
    if (!plugin->HasContext()) {
        spdlog::warn("Detector plugin '{}' could not create a context, falling back to builtin", detectorType);
        return std::make_unique<BuiltinDetectorBackend>(true);
    }
    spdlog::info("Using detector plugin '{}' for camera '{}'", detectorType, cameraName);
    return plugin;
}
