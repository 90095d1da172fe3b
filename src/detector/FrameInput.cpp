// Frame input: admits the step's frame, stamps it, tracks the frame interval
// and keeps the short frame history new objects take their frames from.
#include "detector/Detector.h"

namespace Simd::Motion {

void Detector::SetFrame(const ovFramePtr& frame, double t)
{
    scene.frame = frame;
    if (frame)
        frame->time = t;
    if (scene.time > 0.0 && t > scene.time)
        scene.frameInterval = t - scene.time;
    scene.time = t;

    // One removal per step: a buffer already longer than a newly lowered
    // limit shrinks only as frames age out of a clear.
    auto& buffer = scene.frameBuffer;
    buffer.push_back(frame);
    if (static_cast<int64_t>(buffer.size()) > static_cast<int64_t>(options.FrameBufferCount))
        buffer.erase(buffer.begin());
    // The grey copy into the scaled pyramid is skipped: no stage reads it.
}

}  // namespace Simd::Motion
