// Synthetic-sky frames pushed from a producer thread through a camera with
// the built-in detector: one scripted meteor gives one queued meteor.
#include "CamTestKit.h"
#include "detector/BuiltinDetectorBackend.h"
#include "support/LogCapture.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"

#include <gtest/gtest.h>

namespace ov::test {
namespace {

// The built-in back-end, fed the synthetic sky's own frame times instead of
// the wall clock, so that the result does not depend on how fast the
// threads run. Frames arrive in order and none is dropped.
class SkyTimedBackend : public IDetectorBackend {
public:
    SkyTimedBackend(const SyntheticSky& sky) : sky_(sky) {}

    int PreferredFormat() override { return inner_.PreferredFormat(); }
    void Configure(const Simd::Motion::Options& options, const Mask& mask) override { inner_.Configure(options, mask); }
    MeteorList NextFrame(std::shared_ptr<FrameBundle> bundle, double) override
    {
        return inner_.NextFrame(std::move(bundle), sky_.FrameTime(index_++));
    }
    MeteorList Finish() override { return inner_.Finish(); }
    MeteorList FinishStopped() override { return inner_.FinishStopped(); }
    void Clear() override { inner_.Clear(); }
    void SetOption(const std::string& key, const std::string& value) override { inner_.SetOption(key, value); }
    int TrackingObjectCount() override { return inner_.TrackingObjectCount(); }
    int MovingRegionCount() override { return inner_.MovingRegionCount(); }
    std::vector<std::string> DescribeMemory() override { return inner_.DescribeMemory(); }

private:
    const SyntheticSky& sky_;
    BuiltinDetectorBackend inner_;
    int64_t index_ = 0;
};

TEST(CamPipeline, OneScriptedMeteorGivesOneQueuedMeteor)
{
    LogCapture quiet;
    SkyOptions options;
    options.width = 640;
    options.height = 480;
    options.fps = 25;
    options.startTime = 1000.0;
    options.starCount = 30;
    SyntheticSky sky(options);
    MeteorScript script;
    script.start = {150, 150};
    script.direction = {1, 0.5};
    script.speed = 500;
    script.duration = 0.6;
    script.startTime = 1000.4;
    script.brightness = 220;
    sky.AddMeteor(script);
    const int64_t frames = 50;

    MeteorQueue queue(20);
    CamCfg cfg;
    cfg.id = 3;
    cfg.fps = 25;
    cfg.color = true;
    auto cam = std::make_unique<TestCam>(cfg, &queue, StationCfg(), std::make_unique<SkyTimedBackend>(sky));
    // Night at the station for every frame.
    cam->SetClock([] { return int64_t{1749945600000} + 16 * 3600 * 1000; });
    cam->nominalFps = 25.0f;
    cam->Start();

    std::thread producer([&] {
        SkyFrame frame;
        for (int64_t i = 0; i < frames; ++i) {
            sky.Render(i, frame);
            auto bundle = BundleOf(frame, ov::frame_format::kGray8);
            // The test is about the path, not the ring's overflow.
            cam->SetLatestFrame(bundle);
            EXPECT_TRUE(EnqueueWhenRoom(*cam, bundle));
        }
    });
    // A reader of previews and memory lines at the same time, as the web
    // server and the memory monitor are.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            cam->GetFrame();
            cam->BuildMemoryDetailLines();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    producer.join();
    ASSERT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }, 60.0));
    cam->Stop(true);
    done = true;
    reader.join();

    const auto out = Drain(queue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->camid, 3);
    EXPECT_EQ(out[0]->fps, 25.0f);
    EXPECT_EQ(cam->frameQueueDrops.load(), 0u);
    ASSERT_FALSE(out[0]->frames.empty());
    for (const auto& frame : out[0]->frames) {
        EXPECT_EQ(frame->source, nullptr);
        EXPECT_NE(frame->color, nullptr);
    }
    EXPECT_NEAR(out[0]->beginX, 150, 20);
    EXPECT_NEAR(out[0]->beginY, 150, 20);
}

}  // namespace
}  // namespace ov::test
