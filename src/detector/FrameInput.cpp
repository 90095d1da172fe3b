// Frame input: admits the step's frame, stamps it, tracks the frame interval
// and keeps the short frame history new objects take their frames from.
#include "detector/Detector.h"
#include "detector/FrameMemory.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

namespace Simd::Motion {

size_t Detector::FramesWithinMemoryLimit() const
{
    if (scene.frameBytes == 0)
        return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(std::max<uint64_t>(options.FrameMemoryLimit / scene.frameBytes, 1));
}

size_t Detector::TrackFrameLimit() const
{
    return std::min(static_cast<size_t>(std::max(options.TrackingTrajectoryMax, 0)), FramesWithinMemoryLimit());
}

size_t Detector::AfterFrameLimit() const
{
    return std::min(static_cast<size_t>(std::max(options.FrameBufferCount, 0)), FramesWithinMemoryLimit());
}

void Detector::NoteFrameMemoryLimit()
{
    const size_t fit = FramesWithinMemoryLimit();
    const auto counted = static_cast<size_t>(std::max({options.FrameBufferCount, options.TrackingTrajectoryMax, 0}));
    if (frameMemoryLimitWarned || fit >= counted || !scene.frame)
        return;
    frameMemoryLimitWarned = true;
    spdlog::warn("Detector frames of {}x{} hold {} bytes each: keeping at most {} of them within the frame memory "
                 "limit of {} bytes",
                 scene.frame->gray.width, scene.frame->gray.height, scene.frameBytes, fit, options.FrameMemoryLimit);
}

namespace {

// The camera's frame interval from its last steps, newest first (0: none):
// the middle of three, the shorter of two. One step out of line is no
// interval: a pause, or a frame a live clock timed a millisecond after the
// one before once it found it had timed that one late (the frames around
// it still come at the camera's rate); a rate that really changed is taken
// from its second frame on.
double UsualStep(const std::array<double, 3>& steps)
{
    if (!(steps[1] > 0.0))
        return steps[0];
    if (!(steps[2] > 0.0))
        return std::min(steps[0], steps[1]);
    return std::max(std::min(steps[0], steps[1]), std::min(std::max(steps[0], steps[1]), steps[2]));
}

}  // namespace

void Detector::SetFrame(const ovFramePtr& frame, double t)
{
    scene.frame = frame;
    if (frame)
        frame->time = t;
    auto& steps = scene.frameSteps;
    std::copy_backward(steps.begin(), steps.end() - 1, steps.end());
    steps[0] = scene.time > 0.0 && t > scene.time ? t - scene.time : 0.0;
    if (steps[0] > 0.0)
        scene.frameInterval = UsualStep(steps);
    scene.time = t;

    // One removal per step: a buffer already longer than a newly lowered
    // limit shrinks only as frames age out of a clear.
    auto& buffer = scene.frameBuffer;
    buffer.push_back(frame);
    if (static_cast<int64_t>(buffer.size()) > static_cast<int64_t>(options.FrameBufferCount))
        buffer.erase(buffer.begin());
    // The memory limit holds at once, however the frames grew.
    if (frame)
        scene.frameBytes = FrameHeldBytes(*frame);
    NoteFrameMemoryLimit();
    if (const size_t fit = FramesWithinMemoryLimit(); buffer.size() > fit)
        buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(fit));
    // The grey copy into the scaled pyramid is skipped: no stage reads it.
}

}  // namespace Simd::Motion
