// A step of the wall clock while the event pipeline reads a queued meteor
// whose frames the next meteor shares: the detect side never writes them.
#include "CamTestKit.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ov::test {
namespace {

TEST(CamClockStep, ASharedFrameIsNotWrittenWhileAQueuedMeteorIsRead)
{
    LogCapture quiet;
    constexpr double kMidnight = 1749945600.0 + 16 * 3600;
    MeteorQueue queue(20);
    auto script = std::make_shared<BackendScript>();
    CamCfg cfg;
    cfg.id = 7;
    TestCam cam(cfg, &queue, StationCfg(), std::make_unique<ScriptedBackend>(script));
    ManualClock wall, monotonic;
    wall.SetSeconds(kMidnight);
    cam.SetClock(wall.Function());
    cam.SetMonotonicClock(monotonic.Function());
    wall.AddSeconds(86400.0);  // the step: every meteor from here on moves

    auto shared = std::make_shared<Simd::Motion::ovFrame>(4, 4, Simd::Motion::ovFrame::Image::Gray8);
    shared->time = kMidnight;
    auto first = MakeMeteor(kMidnight, 0.2, 10, 10, 60, 10);
    auto second = MakeMeteor(kMidnight, 0.2, 900, 900, 950, 900);
    first->frames = {shared};
    second->frames = {shared};
    const auto step = [&](MeteorPtr meteor) {
        {
            std::lock_guard lock(script->mutex);
            script->frames.push_back({std::move(meteor)});
        }
        cam.Det(nullptr, kMidnight);
        cam.FlushPendingMeteor();
    };

    step(first);
    MeteorPtr queued;
    ASSERT_TRUE(queue.try_dequeue(queued));
    // The event pipeline reads the queued meteor's frames...
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        double sum = 0;
        while (!done.load()) {
            for (const auto& frame : queued->frames)
                sum += frame->time + shared->time;
            reads.fetch_add(1);
        }
        EXPECT_GT(sum, 0.0);
    });
    // ...while the detect side hands on the next meteor with the step.
    while (reads.load() == 0)
        std::this_thread::yield();
    step(second);
    done = true;
    reader.join();

    ASSERT_TRUE(queue.try_dequeue(queued));
    EXPECT_DOUBLE_EQ(shared->time, kMidnight);
    EXPECT_NEAR(queued->frames[0]->time, kMidnight + 86400.0, 0.01);
}

}  // namespace
}  // namespace ov::test
