// Start, RequestStop and Stop of a plug-in camera from different threads,
// with frames flowing: the camera always ends stopped, closed and joined.
#include "CamTestKit.h"
#include "camera/CamPlugin.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace ov::test {
namespace {

constexpr int64_t kNightMs = int64_t{1749945600000} + 16 * 3600 * 1000;

class CamPluginThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager.LoadDir(OV_TEST_CAMERA_PLUGIN_DIR);
        ASSERT_TRUE(manager.Errors().empty());
    }

    std::unique_ptr<CamPlugin> Make(const std::string& pluginOptions)
    {
        CamCfg cfg;
        cfg.id = 1;
        cfg.name = "west";
        cfg.device = "/dev/video0";
        cfg.width = 64;
        cfg.height = 48;
        cfg.camera_plugin_options = pluginOptions;
        auto cam = std::make_unique<CamPlugin>(cfg, &queue, StationCfg(), *manager.cameras.Get("TESTCAM"), nullptr);
        cam->SetClock([] { return kNightMs; });
        cam->SetMonotonicClock([] { return int64_t{0}; });
        return cam;
    }

    static void ExpectStopped(CamPlugin& cam)
    {
        EXPECT_FALSE(cam.running.load());
        EXPECT_FALSE(cam.IsOpened());
        EXPECT_EQ(cam.detectThread, nullptr);
    }

    LogCapture quiet;
    MeteorQueue queue{20};
    PluginManager manager;
};

TEST_F(CamPluginThreads, StopFromAnotherThreadDuringStart)
{
    // The stop lands before, during and after the plug-in's slow open.
    for (int delayMs : {0, 5, 15, 40}) {
        SCOPED_TRACE(delayMs);
        auto cam = Make("{\"test_open_delay_ms\":20,\"test_interval_ms\":1}");
        cam->PrepareStart();
        std::atomic<bool> started{false};
        std::thread starter([&] { started = cam->Start(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        std::thread stopper([&] { cam->Stop(true); });
        starter.join();
        stopper.join();
        ExpectStopped(*cam);
        // Whatever Start answered, the stop won.
        cam->Stop(true);
        ExpectStopped(*cam);
    }
}

TEST_F(CamPluginThreads, RequestStopDuringStartUndoesIt)
{
    // The open lasts far longer than the requester's sleep, so the request
    // lands inside it even on a loaded machine.
    for (int delayMs : {1, 10}) {
        auto cam = Make("{\"test_open_delay_ms\":300}");
        cam->PrepareStart();
        std::thread requester([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            cam->RequestStop();
        });
        EXPECT_FALSE(cam->Start());
        requester.join();
        ExpectStopped(*cam);
    }
}

TEST_F(CamPluginThreads, NoFrameArrivesAfterStopReturns)
{
    auto cam = Make("{\"test_interval_ms\":0}");
    cam->PrepareStart();
    ASSERT_TRUE(cam->Start());
    std::thread previews([&] {
        for (int i = 0; i < 50; ++i) {
            cam->GetFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(
        WaitFor([&] { return cam->frameQueueDrops.load() + cam->frameQueueCount.load() > 0 || cam->GetFrame(); }));
    previews.join();
    std::thread stopper([&] { cam->Stop(true); });
    stopper.join();
    ExpectStopped(*cam);
    cam->GetFrame();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cam->GetFrame(), nullptr);
    cam->Stop(true);
}

}  // namespace
}  // namespace ov::test
