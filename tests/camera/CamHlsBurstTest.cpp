// An HLS camera through the shipped FFmpeg plug-in, the real plug-in
// manager and a camera: a source the station fetches at its own pace waits
// for the detector rather than drop frames.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "camera/CamPlugin.h"
#include "CamTestKit.h"
#include "plugins/HlsServer.h"
#include "plugins/PluginTestKit.h"
#include "support/LogCapture.h"
#include "support/Polling.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

constexpr int kSegmentSeconds = 6;
constexpr int kFps = 10;
constexpr int kFramesPerSegment = kSegmentSeconds * kFps;

// An HLS camera starts with three segments (180 frames) downloaded at once,
// far more than the station's ring of frames holds, and a detector slower
// than the decoder: every frame is detected and none dropped, as the
// plug-in's capture waits for the detector.
TEST(CamHls, EveryFrameOfAnHlsSegmentBurstIsDetected)
{
    LogCapture log;
    TempDir dir;
    HlsServer server(SkySegments(dir.Path(), "sky", 1, 9, kSegmentSeconds, kFps), kSegmentSeconds);
    ShippedPlugins plugins;
    const auto* entry = plugins.manager.cameras.Get("LIBAV");
    ASSERT_NE(entry, nullptr);
    CamCfg cfg;
    cfg.id = 5;
    cfg.name = "hls";
    cfg.type = "LIBAV";
    cfg.fps = kFps;
    cfg.daytimeDetect = true;
    cfg.device = server.Url();
    auto script = std::make_shared<BackendScript>();
    script->duringFrame = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    CamPlugin cam(cfg, nullptr, StationCfg(), *entry, std::make_unique<ScriptedBackend>(script));
    cam.PrepareStart();
    ASSERT_TRUE(cam.Start()) << cam.LastStartFailure();
    // The three segments but for the picture the open's probe took.
    const bool all = WaitFor([&] { return script->FramesSeen() >= 3 * kFramesPerSegment - 1; }, 60);
    cam.Stop(true);
    EXPECT_TRUE(all) << script->FramesSeen() << " frames detected";
    EXPECT_EQ(cam.frameQueueDrops.load(), 0u) << script->FramesSeen() << " frames detected";
    EXPECT_FALSE(log.ContainsFragment("Frame queue full")) << ::testing::PrintToString(log.Texts());
}

}  // namespace
}  // namespace ov::test
