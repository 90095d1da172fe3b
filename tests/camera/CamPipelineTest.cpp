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
    SkyTimedBackend(const SyntheticSky& sky) : sky_(&sky) {}
    // The frames from now on come from `sky`, from its first frame (before Start).
    void PlaySky(const SyntheticSky& sky)
    {
        sky_ = &sky;
        index_ = 0;
    }

    int PreferredFormat() override { return inner_.PreferredFormat(); }
    void Configure(const Simd::Motion::Options& options, const Mask& mask) override { inner_.Configure(options, mask); }
    MeteorList NextFrame(std::shared_ptr<FrameBundle> bundle, double) override
    {
        return inner_.NextFrame(std::move(bundle), sky_->FrameTime(index_++));
    }
    MeteorList Finish() override { return inner_.Finish(); }
    MeteorList FinishStopped() override { return inner_.FinishStopped(); }
    void Clear() override { inner_.Clear(); }
    void SetOption(const std::string& key, const std::string& value) override { inner_.SetOption(key, value); }
    int TrackingObjectCount() override { return inner_.TrackingObjectCount(); }
    int MovingRegionCount() override { return inner_.MovingRegionCount(); }
    std::vector<std::string> DescribeMemory() override { return inner_.DescribeMemory(); }

private:
    const SyntheticSky* sky_;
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

// A meteor 0.5 s before dawn is handed on at the daylight pause, and the
// next night's first meteor holds frames of that night only: the detector
// starts it from a cleared frame buffer.
TEST(CamPipeline, ADawnPauseHandsOnTheNightAndTheNextStartsAfresh)
{
    LogCapture quiet;
    const auto night = [](double startTime, int seed) {
        SkyOptions options;
        options.width = 320;
        options.height = 180;
        options.fps = 25;
        options.startTime = startTime;
        options.starCount = 20;
        options.seed = seed;
        auto sky = std::make_unique<SyntheticSky>(options);
        MeteorScript script;
        script.start = {60, 45};
        script.direction = {1, 0.6};
        script.speed = 250;
        script.duration = 0.5;
        script.startTime = startTime + 1.0;
        script.brightness = 200;
        sky->AddMeteor(script);
        return sky;
    };
    const auto first = night(1000.0, 3), second = night(5000.0, 4);

    MeteorQueue queue(20);
    CamCfg cfg;
    cfg.id = 3;
    cfg.fps = 25;
    auto backend = std::make_unique<SkyTimedBackend>(*first);
    SkyTimedBackend& timed = *backend;
    auto cam = std::make_unique<TestCam>(cfg, &queue, StationCfg(), std::move(backend));
    // Midnight and noon at the default station, 2025-06-15 UTC.
    constexpr int64_t kMidnightMs = int64_t{1749945600000} + 16 * 3600 * 1000;
    auto wall = std::make_shared<std::atomic<int64_t>>(kMidnightMs);
    cam->SetClock([wall] { return wall->load(); });
    cam->SetMonotonicClock([] { return int64_t{0}; });
    cam->nominalFps = 25.0f;
    const auto play = [&](const SyntheticSky& sky, int64_t frames) {
        SkyFrame frame;
        for (int64_t i = 0; i < frames; ++i) {
            sky.Render(i, frame);
            ASSERT_TRUE(EnqueueWhenRoom(*cam, BundleOf(frame, ov::frame_format::kGray8)));
        }
        ASSERT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }, 60.0));
        // The last frame's detector step.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    cam->Start();
    play(*first, 50);  // the meteor ends 0.5 s before the last frame
    wall->store(kMidnightMs - 12 * 3600 * 1000 + 86400000);  // the next noon
    play(*first, 1);
    EXPECT_TRUE(WaitFor([&] { return queue.size_approx() == 1; }, 30.0)) << "handed on at the pause";
    const auto dawn = Drain(queue);

    wall->store(kMidnightMs + 86400000);
    timed.PlaySky(*second);
    play(*second, 75);
    cam->Stop(true);
    const auto next = Drain(queue);

    ASSERT_EQ(dawn.size(), 1u);
    EXPECT_LT(dawn[0]->eventTime, 1002.0);
    ASSERT_EQ(next.size(), 1u);
    ASSERT_FALSE(next[0]->frames.empty());
    for (const auto& frame : next[0]->frames)
        EXPECT_GE(frame->time, 5000.0);
}

}  // namespace
}  // namespace ov::test
