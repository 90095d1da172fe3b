// A camera without a device, for tests and benchmarks of the detect thread:
// Start only starts the detect thread, and frames reach its ring from the
// caller's own producer thread.
#pragma once

#include "camera/Cam.h"

#include <limits>
#include <memory>
#include <thread>

namespace ov::test {

class TestCam : public Cam {
public:
    using Cam::Cam;
    ~TestCam() override { Stop(true); }

    void PrepareStart() override {}
    bool Start() override
    {
        running = true;
        StartDetecting();
        return true;
    }
    void RequestStop() override { running = false; }
    void Stop(bool) override
    {
        running = false;
        JoinDetecting();
    }
};

// Hands a bundle to the camera's ring once the ring has room, as a camera
// at the detector's pace does: the producer waits rather than loses frames.
// `captureTime` as for Cam::EnqueueFrameBundle.
inline bool EnqueueWhenRoom(Cam& cam, std::shared_ptr<FrameBundle> bundle,
                            double captureTime = std::numeric_limits<double>::quiet_NaN())
{
    while (cam.frameQueueCount.load(std::memory_order_relaxed) >= static_cast<int64_t>(Cam::FRAME_QUEUE_CAPACITY))
        std::this_thread::yield();
    return cam.EnqueueFrameBundle(std::move(bundle), captureTime);
}

}  // namespace ov::test
