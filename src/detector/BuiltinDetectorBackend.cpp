// The built-in back-end: frames in, meteors out, and its memory report.
#include "detector/BuiltinDetectorBackend.h"

#include "detector/FrameMemory.h"
#include "detector/ImageOps.h"
#include "frames/FrameBundle.h"
#include "simd/SimdBytes.h"

#include <fmt/format.h>

using Simd::FormatBytes;
using Simd::Motion::Detector;
using Simd::Motion::FrameRefSummary;
using Simd::Motion::ImageBytes;
using Simd::Motion::ovFrame;
using Simd::Motion::ovFramePtr;

namespace {

using Image = Detector::Image;

// Adds up the levels one by one, so an empty pyramid gives 0. That is how pyramids Scene::Create
// leaves unallocated show up in the report.
uint64_t PyramidBytes(const Detector::Pyramid& pyramid)
{
    uint64_t total = 0;
    for (const auto& level : pyramid)
        total += ImageBytes(level);
    return total;
}

// A texture feature holds one value pyramid and, for its lower and upper bound, a value and a
// count pyramid, hence five sums.
uint64_t EstimateTextureBytes(const Detector::Texture::Feature& feature)
{
    return PyramidBytes(feature.value) + PyramidBytes(feature.lo.value) + PyramidBytes(feature.lo.count) +
           PyramidBytes(feature.hi.value) + PyramidBytes(feature.hi.count);
}

}  // namespace

namespace Simd::Motion {

uint64_t FrameHeldBytes(const ovFrame& frame)
{
    // With a source bundle the gray image is a view of the bundle's plane, so the bundle's own
    // figure replaces the gray size. Adding both would count the same pixels twice.
    uint64_t bytes = frame.source ? frame.source->GetMemoryStats().HeldBytes() : ImageBytes(frame.gray);
    if (frame.color)
        bytes += ImageBytes(*frame.color);
    return bytes;
}

// Counts a reference for each non-null frame passed in, but adds bytes only when the memory behind
// it is seen for the first time. A colourless frame held by two objects gives references 2,
// uniqueEntries 1 and its bytes once.
void FrameRefSummary::Add(const ovFramePtr& frame)
{
    if (!frame)
        return;
    ++references;
    if (frame->source) {
        // The key is the bundle and not the frame, so two frames that view one bundle add its
        // bytes once. insert().second is true only for a pointer that was not in the set yet.
        if (bundles.insert(frame->source.get()).second) {
            ++uniqueEntries;
            bytes += frame->source->GetMemoryStats().HeldBytes();
        }
    } else if (images.insert(frame.get()).second) {
        ++uniqueEntries;
        bytes += ImageBytes(frame->gray);
    }
    // Colour is checked apart from the gray or bundle, since it is memory of its own. A new frame
    // with colour therefore adds one reference but two entries, and uniqueEntries can exceed
    // references.
    if (frame->color && images.insert(frame->color.get()).second) {
        ++uniqueEntries;
        bytes += ImageBytes(*frame->color);
    }
}

}  // namespace Simd::Motion

BuiltinDetectorBackend::BuiltinDetectorBackend(bool saveColor_) : saveColor(saveColor_) {}

BuiltinDetectorBackend::~BuiltinDetectorBackend() = default;

int BuiltinDetectorBackend::PreferredFormat()
{
    return 0;
}

void BuiltinDetectorBackend::Configure(const Simd::Motion::Options& options, const Mask& mask)
{
    const Simd::Motion::Model::Size minimumSize(0.005, 0.005);
    // A mask counts only if it is Gray8, has a size and has pixels. Otherwise the model is built
    // for the whole frame, so a missing mask means no restriction and not an empty search area.
    const bool hasMask = mask.format == Mask::Gray8 && mask.width > 0 && mask.height > 0 && mask.data != nullptr;
    const Simd::Motion::Model model = hasMask ? Simd::Motion::Model(minimumSize, mask)
                                              : Simd::Motion::Model(minimumSize, Simd::Motion::Model::WholeFrame());
    detector.SetModel(model);
    detector.SetOptions(options);
}

// Wraps the bundle in a detector frame in one of three ways: as a view when colour is kept, as a
// taken-over plane, or as a copy. A null bundle still reaches the detector, as a frame without
// pixels, together with its time.
BuiltinDetectorBackend::MeteorList BuiltinDetectorBackend::NextFrame(std::shared_ptr<FrameBundle> bundle, double t)
{
    auto frame = std::make_shared<ovFrame>();
    if (bundle && saveColor) {
        // A view of the bundle's plane: no pixels are copied, and the bundle
        // stays alive as long as the frame does.
        const Image& gray = bundle->Gray8();
        frame->gray = Image(gray.width, gray.height, gray.stride, Image::Gray8, gray.data);
        // The move comes last because it leaves bundle null, and the gray plane is read through it
        // above. The bundle itself stays where it is, so the view's data pointer remains valid.
        frame->source = std::move(bundle);
    } else if (bundle) {
        // The gray image of a bundle nobody else holds becomes the frame's
        // own; any other bundle's plane is copied.
        if (bundle.use_count() == 1)
            frame->gray = bundle->TakeGray8();
        // A plane taken over above already has data, which skips the copy. The bundle arrives by
        // value, so a caller that keeps its own pointer raises the use count to at least 2 and the
        // frame gets a copy here.
        if (const Image& gray = bundle->Gray8(); frame->gray.data == nullptr && gray.data != nullptr) {
            frame->gray.Recreate(gray.width, gray.height, Image::Gray8);
            if (frame->gray.data != nullptr)
                Simd::Motion::CopyPixels(gray, frame->gray);
        }
    }
    MeteorList meteors = detector.NextFrame(frame, t);
    // Published after the detector has run and before returning, so the lock-free getters match
    // the state this call leaves behind. The other calls that end or clear tracks do the same.
    PublishCounts();
    return meteors;
}

BuiltinDetectorBackend::MeteorList BuiltinDetectorBackend::Finish()
{
    MeteorList meteors = detector.FinishInternal();
    PublishCounts();
    return meteors;
}

BuiltinDetectorBackend::MeteorList BuiltinDetectorBackend::FinishStopped()
{
    MeteorList meteors = detector.FinishStopped();
    PublishCounts();
    return meteors;
}

BuiltinDetectorBackend::MeteorList BuiltinDetectorBackend::FinishAtBreak()
{
    MeteorList meteors = detector.FinishAtBreak();
    PublishCounts();
    return meteors;
}

double BuiltinDetectorBackend::EarliestOpenEventTime()
{
    return detector.EarliestOpenEventTime();
}

void BuiltinDetectorBackend::Clear()
{
    detector.Clear();
    PublishCounts();
}

void BuiltinDetectorBackend::RestartReference()
{
    detector.RestartReference();
}

void BuiltinDetectorBackend::NotePartsHeld()
{
    detector.NotePartsHeld();
}

// Handles two keys and ignores others. SaveColor is on for exactly "true", "on" or "1" and off for
// other text, "True" included; NextFrame reads it per frame, so frames already held keep their
// bundles. A FrameBufferCount that does not start with a number makes std::stoi throw to the
// caller.
void BuiltinDetectorBackend::SetOption(const std::string& key, const std::string& value)
{
    if (key == "SaveColor") {
        saveColor = value == "true" || value == "on" || value == "1";
    } else if (key == "FrameBufferCount") {
        detector.SetFrameBufferCount(std::stoi(value));
    }
}

// Reads the live scene, so it needs the same protection as the detector calls. Threads without the
// lock use LastTrackingObjectCount instead.
int BuiltinDetectorBackend::TrackingObjectCount()
{
    return static_cast<int>(detector.GetScene().tracking.objects.size());
}

int BuiltinDetectorBackend::MovingRegionCount()
{
    return static_cast<int>(detector.GetScene().movingRegions.size());
}

void BuiltinDetectorBackend::PublishCounts()
{
    // Relaxed order is enough because no other data is handed over through these numbers. A reader
    // may briefly see the new value of one count beside the old value of the other.
    trackingObjects.store(TrackingObjectCount(), std::memory_order_relaxed);
    movingRegions.store(MovingRegionCount(), std::memory_order_relaxed);
}

// Builds the report by walking the live scene, so the detector must not run meanwhile. Each
// section has its own FrameRefSummary: a frame held by an object and by the frame buffer appears
// in both sections, and their byte figures must not be added up.
std::vector<std::string> BuiltinDetectorBackend::DescribeMemory()
{
    const auto& options = detector.GetOptions();
    const auto& scene = detector.GetScene();
    const auto& tracking = scene.tracking;
    std::vector<std::string> lines;

    lines.push_back(
        fmt::format("detector builtin cfg save_color={} frame_buffer_limit={} tracking_traj_max={} "
                    "accum_frames={} objects_limit={}",
                    saveColor ? 1 : 0, options.FrameBufferCount, options.TrackingTrajectoryMax, options.AccumFrames,
                    options.objectsLimit));

    // Indexed by object type and printed below as static, moving, confirmed and deleted. A type
    // outside 0 to 3 shows only in the total.
    uint64_t byType[4] = {0, 0, 0, 0};
    uint64_t trajRegions = 0, backbufRefs = 0;
    FrameRefSummary objectFrames;
    for (const auto& object : tracking.objects) {
        if (object->type >= 0 && object->type < 4)
            ++byType[object->type];
        trajRegions += object->trajectory.size();
        // A negative count adds 0, since casting it to unsigned would turn it into a huge number.
        backbufRefs += object->postFrameCount > 0 ? static_cast<uint64_t>(object->postFrameCount) : 0;
        for (const auto& frame : object->frames)
            objectFrames.Add(frame);
    }
    lines.push_back(
        fmt::format("detector builtin objects total={} static={} moving={} confirmed={} deleted={} object_cap_hits={} "
                    "region_cap_hits={} recently_terminated={} traj_regions={} backbuf_refs={} obj_frame_refs={} "
                    "obj_frame_entries={} obj_frame_bytes={}",
                    tracking.objects.size(), byType[0], byType[1], byType[2], byType[3], scene.objectCapHits,
                    scene.regionCapHits, tracking.terminatedRecords.size(), trajRegions, backbufRefs,
                    objectFrames.references, objectFrames.uniqueEntries, FormatBytes(objectFrames.bytes)));

    FrameRefSummary buffered;
    for (const auto& frame : scene.frameBuffer)
        buffered.Add(frame);
    uint64_t regionImageBytes = 0;
    for (const auto& region : scene.movingRegions) {
        if (region->hitCrop)
            regionImageBytes += ImageBytes(*region->hitCrop);
    }
    lines.push_back(fmt::format(
        "detector builtin buffers buffered_refs={}/{} buffered_entries={} buffered_bytes={} "
        "moving_regions={} region_rects={} region_img_bytes={}",
        scene.frameBuffer.size(), options.FrameBufferCount, buffered.uniqueEntries, FormatBytes(buffered.bytes),
        scene.movingRegions.size(), scene.movingRegions.size(), FormatBytes(regionImageBytes)));

    using Chain = Detector::Tracking::MotionChain;
    uint64_t points = 0, pointCapacity = 0, fragmentCapacity = 0;
    // Uses capacity and not size, because a vector keeps its reserved memory: 10 points in room
    // for 16 count as 16. The chain records themselves are counted here, and the loop adds the
    // arrays they own.
    uint64_t nonFrameBytes = tracking.motionChains.capacity() * sizeof(Chain) +
                             tracking.terminatedRecords.capacity() * sizeof(Detector::Tracking::TerminatedRecord);
    for (const auto& chain : tracking.motionChains) {
        points += chain.points.size();
        pointCapacity += chain.points.capacity();
        fragmentCapacity += chain.fragments.capacity();
        nonFrameBytes += chain.points.capacity() * sizeof(Detector::Tracking::MotionChainPoint) +
                         chain.fragments.capacity() * sizeof(int32_t);
    }
    lines.push_back(
        fmt::format("detector builtin motion_chains chains={}/{} points={}/{} fragment_capacity={} "
                    "terminated_records={} estimated_non_frame_bytes={}",
                    tracking.motionChains.size(), tracking.motionChains.capacity(), points, pointCapacity,
                    fragmentCapacity, tracking.terminatedRecords.size(), FormatBytes(nonFrameBytes)));

    // Frames kept alive by meteors that wait on their chains for a decision. Several candidates
    // may share frames, so references and unique entries can differ.
    FrameRefSummary pending;
    for (const auto& chain : tracking.motionChains) {
        for (const auto& candidate : chain.pending) {
            if (!candidate.meteor)
                continue;
            for (const auto& frame : candidate.meteor->frames)
                pending.Add(frame);
        }
    }
    lines.push_back(
        fmt::format("detector builtin pending chains={}/{} meteors={}/{} frame_refs={} "
                    "unique_entries={}/{} estimated_frame_bytes={} dropped={}",
                    detector.PendingChainCount(), detector.PendingChainCap(), tracking.pendingMeteorCount,
                    detector.PendingMeteorCap(), pending.references, pending.uniqueEntries,
                    detector.PendingFrameRefCap(), FormatBytes(pending.bytes), tracking.pendingDroppedTotal));

    // There is no current frame before the first one arrives, which is reported as 0.
    const uint64_t currentFrame = scene.frame ? ImageBytes(scene.frame->gray) : 0;
    const uint64_t texture = EstimateTextureBytes(scene.texture.gray) + EstimateTextureBytes(scene.texture.dx) +
                             EstimateTextureBytes(scene.texture.dy);
    lines.push_back(
        fmt::format("detector builtin scene current_frame={} last_frame={} diff={} accum={} scaled={} "
                    "work_buffer={} difference={} seg_mask={} roi_mask={} texture={}",
                    FormatBytes(currentFrame), FormatBytes(ImageBytes(scene.lastFrame)),
                    FormatBytes(ImageBytes(scene.diff)), FormatBytes(ImageBytes(scene.accum)),
                    FormatBytes(PyramidBytes(scene.scaled)), FormatBytes(PyramidBytes(scene.workBuffer)),
                    FormatBytes(PyramidBytes(scene.difference)), FormatBytes(PyramidBytes(scene.segMask)),
                    FormatBytes(PyramidBytes(scene.model.roiMask)), FormatBytes(texture)));
    return lines;
}
