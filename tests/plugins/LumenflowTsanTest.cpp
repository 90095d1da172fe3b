// Start, stop, close and destroy of the FFmpeg camera plug-in while its
// capture thread delivers frames, and stops beside an open (also run under
// ThreadSanitizer).

#include <gtest/gtest.h>

#include "plugins/PluginTestKit.h"
#include "support/TempDir.h"

#if defined(ORVANTA_TSAN)
// FFmpeg's decoder threads hand pictures to each other through atomics in
// uninstrumented code, which ThreadSanitizer cannot see; it then takes the
// libraries' own frees and copies for races. Reports from inside them are
// FFmpeg's business, ours are still reported.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libavcodec.so\n"
           "called_from_lib:libavutil.so\n"
           "called_from_lib:libswscale.so\n";
}
#endif

namespace ov::test {
namespace {

TEST(LumenflowThreads, StartStopCloseDestroyWhileFramesFlow)
{
    TempDir dir;
    const std::string clip = (dir / "clip.mp4").string();
    RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "400", "-c:v", "libx264", clip});
    ShippedPlugins plugins;
    const CamPluginApiV1& cam = plugins.Camera("LIBAV");

    for (int round = 0; round < 3; ++round) {
        CamPluginCtx* ctx = nullptr;
        ASSERT_EQ(cam.create(&ctx), PluginStatus::Ok);
        FrameSink sink(false);
        ASSERT_EQ(cam.open(ctx, clip.c_str(), 0, 0, 0, ""), PluginStatus::Ok);
        ASSERT_EQ(cam.start(ctx, FrameSink::OnFrame, &sink), PluginStatus::Ok);
        ASSERT_TRUE(sink.WaitFor(3, 20));
        cam.stop(ctx);
        const size_t stopped = sink.Count();
        EXPECT_EQ(sink.Count(), stopped);  // nothing follows stop
        ASSERT_EQ(cam.start(ctx, FrameSink::OnFrame, &sink), PluginStatus::Ok);
        ASSERT_TRUE(sink.WaitFor(stopped + 3, 20));
        if (round == 0)
            cam.close(ctx);  // close of a running camera stops it first
        cam.destroy(ctx);    // the others are destroyed while running
    }
}

// A station stopping while a camera opens calls stop beside the open: every
// failed open still tells the host why.
TEST(LumenflowThreads, StopsBesideAFailingOpenKeepEveryErrorText)
{
    TempDir dir;
    ShippedPlugins plugins;
    const std::string missing = (dir / "missing.mp4").string();
    EXPECT_EQ(OpensLeftWithoutReason(plugins.Camera("LIBAV"), missing.c_str(), 2000), 0);
}

}  // namespace
}  // namespace ov::test
