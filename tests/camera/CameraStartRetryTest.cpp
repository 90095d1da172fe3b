// Cameras that cannot open their stream at start-up, started again by the
// retry thread through the test camera plug-in: they record once the stream
// is up, say each longer wait at error, and stop at once when asked.
#include "camera/CameraStartRetry.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CamTestKit.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"
#include "support/Polling.h"

namespace ov::test {
namespace {

using std::chrono::milliseconds;

// One second of the retry's waits: 2, 5, 10, 30, 60 s become 20 ... 600 ms.
constexpr milliseconds kSecond{10};

class CameraStartRetryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager.LoadDir(OV_TEST_CAMERA_PLUGIN_DIR);
        ASSERT_TRUE(manager.Errors().empty());
    }

    // A camera whose first Start has failed.
    std::shared_ptr<CamPlugin> FailedCamera(const std::string& pluginOptions, const std::string& name = "roof",
                                            const std::string& device = "/dev/video0")
    {
        CamCfg cfg;
        cfg.id = 1;
        cfg.name = name;
        cfg.device = device;
        cfg.camera_plugin_options = pluginOptions;
        auto cam = std::make_shared<CamPlugin>(cfg, &queue, StationCfg(), *manager.cameras.Get("TESTCAM"), nullptr);
        cam->PrepareStart();
        EXPECT_FALSE(cam->Start());
        return cam;
    }

    // Hands `cam` to `retry` and stops the retries once the plug-in has
    // seen `opens` opens begin (it logs each as it begins).
    void RetryUntilOpens(CameraStartRetry& retry, const std::shared_ptr<CamPlugin>& cam, std::size_t opens)
    {
        retry.Add(cam);
        ASSERT_TRUE(WaitFor([&] { return Count("TESTCAM open device=") >= opens; }, 60));
        retry.Stop();
    }

    std::size_t Count(const std::string& fragment) const
    {
        const auto lines = log.Texts();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        }));
    }

    LogCapture log;
    MeteorQueue queue{20};
    PluginManager manager;
};

TEST_F(CameraStartRetryTest, CameraDownAtStartUpDeliversFramesOnceItsStreamIsUp)
{
    auto cam = FailedCamera(R"({"test_fail_opens":3,"test_interval_ms":5})");
    auto yard = FailedCamera(R"({"test_fail_opens":1,"test_interval_ms":5})", "yard", "/dev/video1");
    CameraStartRetry retry(kSecond);
    retry.Add(cam);
    // The second camera joins while the first one waits.
    std::this_thread::sleep_for(milliseconds(5));
    retry.Add(yard);
    ASSERT_TRUE(WaitFor([&] { return cam->GetFrame() != nullptr && yard->GetFrame() != nullptr; }, 60))
        << "no frame after the streams came up";
    // Frames may come before the retry thread has taken the camera off its list.
    EXPECT_TRUE(WaitFor([&] { return retry.Waiting() == 0; }, 10));
    EXPECT_TRUE(cam->IsOpened());
    yard->Stop(true);
    const std::string failed = "CamPlugin: failed to open '/dev/video0' (type=TESTCAM, status=4, error=stream not up yet)";
    const std::string down = "Camera 'roof' (/dev/video0) is not running: " + failed + "; next attempt in ";
    std::vector<std::string> errors = log.Texts(spdlog::level::err);
    std::erase_if(errors, [](const std::string& line) { return line.find("/dev/video1") != line.npos; });
    EXPECT_EQ(errors, (std::vector<std::string>{failed, down + "2 s", down + "5 s", down + "10 s"}));
    EXPECT_TRUE(log.Contains("Opened TESTCAM camera: /dev/video0"));
    EXPECT_TRUE(log.Contains("Opened TESTCAM camera: /dev/video1"));
    cam->Stop(true);
}

TEST_F(CameraStartRetryTest, CameraThatNeverOpensIsSaidAtErrorOnlyWhileTheWaitGrows)
{
    auto cam = FailedCamera(R"({"test_fail":"open"})");
    CameraStartRetry retry(kSecond);
    // The first Start and seven retries: the wait has stayed at 60 twice.
    RetryUntilOpens(retry, cam, 8);
    EXPECT_EQ(retry.Waiting(), 1u);
    EXPECT_FALSE(cam->IsOpened());
    const std::string failed = "CamPlugin: failed to open '/dev/video0' (type=TESTCAM, status=4, error=commanded failure)";
    const std::string down = "Camera 'roof' (/dev/video0) is not running: " + failed + "; next attempt in ";
    EXPECT_EQ(log.Texts(spdlog::level::err), (std::vector<std::string>{failed, down + "2 s", down + "5 s",
                                                                       down + "10 s", down + "30 s", down + "60 s"}));
    const auto debug = log.Texts(spdlog::level::debug);
    EXPECT_GE(std::count_if(debug.begin(), debug.end(),
                            [](const std::string& line) { return line.find("next attempt in 60 s") != line.npos; }),
              2);
}

TEST_F(CameraStartRetryTest, StopDuringASlowRetryUndoesTheStart)
{
    auto cam = FailedCamera(R"({"test_fail_opens":1,"test_open_delay_ms":300})");
    CameraStartRetry retry(kSecond);
    // Stopped while the retry's open sleeps.
    RetryUntilOpens(retry, cam, 2);
    EXPECT_FALSE(cam->IsOpened());
    EXPECT_FALSE(cam->running.load());
    EXPECT_FALSE(log.ContainsFragment("Opened TESTCAM camera"));
    retry.Stop();  // again: nothing happens
}

}  // namespace
}  // namespace ov::test
