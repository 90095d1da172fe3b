// FIFOs and pipes as sources of the FFmpeg camera plug-in: a FIFO with no
// writer and a pipe that goes quiet wait for no one. An open gives up at a
// stop or its deadline, a silent pipe is reported lost, and a stop ends
// either within 5 s.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/PluginTestKit.h"
#include "support/LogCapture.h"
#include "support/Polling.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

constexpr double kStopBound = 5.0;

// Runs `call` on a thread of its own and waits for it up to `seconds`. When
// it is still running then, `unblock` is called (what the unchanged code
// needs to come back), and the call is joined. Answers the seconds the call
// took, counted from `from`.
double RunBounded(const std::function<void()>& call, double seconds, const std::function<void()>& unblock,
                  double from)
{
    std::atomic<bool> done{false};
    double ended = 0.0;
    std::thread runner([&] {
        call();
        ended = NowSeconds();
        done = true;
    });
    if (!WaitFor([&] { return done.load(); }, seconds, std::chrono::milliseconds(5)))
        unblock();
    runner.join();
    return ended - from;
}

// A writer that comes and goes: a plain open blocked on the FIFO proceeds.
void KnockOnFifo(const std::string& fifo)
{
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
}

TEST(LumenflowPipes, AFifoWithNoWriterEndsItsOpenAtAStopOrItsDeadline)
{
    struct Case {
        const char* name;
        bool stop;
        double bound;  // seconds from the stop, or from the open without one
    };
    // Without a stop the open's own deadline (8 s) ends it.
    for (const Case c : {Case{"stopped", true, kStopBound}, Case{"deadline", false, 30.0}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string fifo = (dir / "camera.fifo").string();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ShippedPlugins plugins;
        const CamPluginApiV1& cam = plugins.Camera("LIBAV");
        CamPluginCtx* ctx = nullptr;
        ASSERT_EQ(cam.create(&ctx), PluginStatus::Ok);
        PluginStatus status = PluginStatus::Ok;
        std::string error;
        std::atomic<bool> done{false};
        double ended = 0.0;
        const double opened = NowSeconds();
        std::thread opener([&] {
            status = cam.open(ctx, fifo.c_str(), 0, 0, 0, "{}");
            error = cam.get_last_error(ctx);
            ended = NowSeconds();
            done = true;
        });
        double from = opened;
        if (c.stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            from = NowSeconds();
            cam.stop(ctx);
        }
        if (!WaitFor([&] { return done.load(); }, c.bound + 30.0, std::chrono::milliseconds(5))) {
            KnockOnFifo(fifo);
            WaitFor([&] { return done.load(); }, 30.0);
        }
        opener.join();
        EXPECT_LT(ended - from, c.bound);
        EXPECT_EQ(status, PluginStatus::Failed);
        EXPECT_FALSE(error.empty());
        cam.destroy(ctx);
    }
}

// An MPEG-TS stream of `frames` small pictures, as a camera's encoder would
// write it into a pipe.
std::string TransportStream(const TempDir& dir, int frames)
{
    const std::string file = (dir / "stream.ts").string();
    RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", std::to_string(frames), "-c:v",
               "mpeg2video", "-f", "mpegts", file});
    return ReadFile(file);
}

bool WaitForLog(const LogCapture& log, const std::string& fragment, double seconds)
{
    return WaitFor([&] { return log.ContainsFragment(fragment); }, seconds, std::chrono::milliseconds(10));
}

// "pipe:N" reads descriptor N of the station's process: here a pipe whose
// writer hands over a short stream and then keeps the pipe open without a
// word, as a stalled encoder does.
TEST(LumenflowPipes, APipeThatGoesQuietIsReportedLostAndStopsInTime)
{
    TempDir dir;
    const std::string stream = TransportStream(dir, 40);
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
        for (size_t at = 0; at < stream.size();) {
            const ssize_t n = write(fds[1], stream.data() + at, stream.size() - at);
            if (n <= 0)
                return;
            at += static_cast<size_t>(n);
        }
    });
    LogCapture log;
    ShippedPlugins plugins;
    const CamPluginApiV1& cam = plugins.Camera("LIBAV");
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(cam.create(&ctx), PluginStatus::Ok);
    const std::string source = "pipe:" + std::to_string(fds[0]);
    ASSERT_EQ(cam.open(ctx, source.c_str(), 0, 0, 0, "{}"), PluginStatus::Ok) << cam.get_last_error(ctx);
    FrameSink sink(false);
    ASSERT_EQ(cam.start(ctx, FrameSink::OnFrame, &sink), PluginStatus::Ok);
    EXPECT_TRUE(sink.WaitFor(10, 30));
    writer.join();
    // The stream is over but the pipe stays open: only silence follows.
    EXPECT_TRUE(WaitForLog(log, "read failed for " + source + ": no data for 2 s", 30)) << ::testing::PrintToString(log.Texts());

    const double stopped = NowSeconds();
    const double took = RunBounded([&] { cam.stop(ctx); }, 60.0, [&] { close(fds[1]); fds[1] = -1; }, stopped);
    EXPECT_LT(took, kStopBound);
    cam.destroy(ctx);
    close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);
}

}  // namespace
}  // namespace ov::test
