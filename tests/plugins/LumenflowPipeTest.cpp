// FIFOs and pipes as sources of the FFmpeg camera plug-in: a FIFO with no
// writer and a pipe that goes quiet wait for no one. An open gives up at a
// stop or its deadline, a silent pipe is reported lost, and a stop ends
// either within 5 s. A writer back from a pause is read at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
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

// Writes `bytes` into the FIFO at `fifo` in 150 pieces 40 ms apart, as an
// encoder writes 25 frames a second, pausing `pause` seconds after the
// first `pauseAfter` pieces. Runs in a child process after fork (only
// async-signal-safe calls), so a SIGPIPE ends it as it would end a writer.
// When `report` is a descriptor, the longest time one piece took to write
// (microseconds, an int64_t) goes into it at the end.
[[noreturn]] void WriteWithAPause(const char* fifo, const std::string& bytes, int pauseAfter, timespec pause,
                                  int report = -1)
{
    const int fd = open(fifo, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        _exit(2);
    constexpr int kPieces = 150;
    const size_t piece = bytes.size() / kPieces + 1;
    int64_t longest = 0;
    for (int i = 0; i < kPieces; ++i) {
        const timespec tick =
            i == pauseAfter ? timespec{pause.tv_sec, pause.tv_nsec + 40'000'000} : timespec{0, 40'000'000};
        nanosleep(&tick, nullptr);
        timespec began{};
        clock_gettime(CLOCK_MONOTONIC, &began);
        const size_t at = static_cast<size_t>(i) * piece;
        for (size_t done = 0; at < bytes.size() && done < std::min(piece, bytes.size() - at);) {
            const ssize_t n = write(fd, bytes.data() + at + done, std::min(piece, bytes.size() - at) - done);
            if (n <= 0)
                _exit(3);
            done += static_cast<size_t>(n);
        }
        timespec ended{};
        clock_gettime(CLOCK_MONOTONIC, &ended);
        longest = std::max<int64_t>(longest,
                                    (ended.tv_sec - began.tv_sec) * 1'000'000 + (ended.tv_nsec - began.tv_nsec) / 1000);
    }
    close(fd);
    if (report >= 0 && write(report, &longest, sizeof longest) != sizeof longest)
        _exit(4);
    _exit(0);
}

// Makes the FIFO at `fifo` and a child process that writes `bytes` into it
// as WriteWithAPause does (reporting into `report`, if given); the child's
// id, or -1 when either failed.
pid_t ForkFifoWriter(const std::string& fifo, const std::string& bytes, int pauseAfter, timespec pause,
                     int report = -1)
{
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return -1;
    const pid_t writer = fork();
    if (writer == 0) {
        signal(SIGPIPE, SIG_DFL);
        WriteWithAPause(fifo.c_str(), bytes, pauseAfter, pause, report);
    }
    return writer;
}

// The writer of a FIFO pauses for 3 s: the station takes the stream for
// lost after 2 s but keeps the FIFO open, so the writer is not killed by
// SIGPIPE when it writes again, and its frames come again.
TEST(LumenflowPipes, AFifoWriterThatPausesLivesOnAndItsFramesComeAgain)
{
    TempDir dir;
    const std::string stream = TransportStream(dir, 150);
    const std::string fifo = (dir / "camera.fifo").string();
    const pid_t writer = ForkFifoWriter(fifo, stream, 50, timespec{3, 0});
    ASSERT_GE(writer, 0);
    LogCapture log;
    ShippedPlugins plugins;
    const CamPluginApiV1& cam = plugins.Camera("LIBAV");
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(cam.create(&ctx), PluginStatus::Ok);
    ASSERT_EQ(cam.open(ctx, fifo.c_str(), 0, 0, 0, "{}"), PluginStatus::Ok) << cam.get_last_error(ctx);
    FrameSink sink(false);
    ASSERT_EQ(cam.start(ctx, FrameSink::OnFrame, &sink), PluginStatus::Ok);

    EXPECT_TRUE(WaitForLog(log, "read failed for " + fifo + ": no data for 2 s", 30))
        << ::testing::PrintToString(log.Texts());
    const size_t atLoss = sink.Count();
    EXPECT_TRUE(sink.WaitFor(atLoss + 50, 30)) << sink.Count() << " frames, " << atLoss << " before the pause";

    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(writer, &status, WNOHANG) == writer; }, 30,
                               std::chrono::milliseconds(20));
    if (!ended) {
        kill(writer, SIGKILL);
        waitpid(writer, &status, 0);
    }
    cam.stop(ctx);
    cam.destroy(ctx);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(WIFSIGNALED(status)) << "the writer died of signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A writer back from a pause finds its FIFO read at once: it pauses
// longer than the silence that makes the stream lost, and writes again
// while the station would still be waiting out a reconnection delay; a
// camera writes whether read or not, so a write held up for long is a
// camera held up. No piece of the stream waits a second to be written, at
// the start or after the pause, and every frame written after the pause is
// delivered.
TEST(LumenflowPipes, AFifoWriterBackFromAPauseIsReadAtOnce)
{
    constexpr int kFrames = 150;
    constexpr int kPauseAfter = 50;  // pieces (frames) before the pause
    TempDir dir;
    const std::string file = (dir / "large.ts").string();
    // Large pictures: the pipe's buffer holds well under a second of them.
    RunFfmpeg({"-f",        "lavfi",
               "-i",        "testsrc=size=320x240:rate=25",
               "-frames:v", std::to_string(kFrames),
               "-c:v",      "mpeg2video",
               "-b:v",      "8M",
               "-minrate",  "8M",
               "-maxrate",  "8M",
               "-bufsize",  "1M",
               "-g",        "5",
               "-f",        "mpegts",
               file});
    const std::string stream = ReadFile(file);
    ASSERT_GT(stream.size(), 24u * 64 * 1024) << "a second of the stream must overfill the pipe's buffer";
    const std::string fifo = (dir / "camera.fifo").string();
    int report[2] = {-1, -1};
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t writer = ForkFifoWriter(fifo, stream, kPauseAfter, timespec{2, 500'000'000}, report[1]);
    ASSERT_GE(writer, 0);
    close(report[1]);
    LogCapture log;
    ShippedPlugins plugins;
    const CamPluginApiV1& cam = plugins.Camera("LIBAV");
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(cam.create(&ctx), PluginStatus::Ok);
    ASSERT_EQ(cam.open(ctx, fifo.c_str(), 0, 0, 0, "{}"), PluginStatus::Ok) << cam.get_last_error(ctx);
    FrameSink sink(false);
    ASSERT_EQ(cam.start(ctx, FrameSink::OnFrame, &sink), PluginStatus::Ok);

    int status = 0;
    const bool ended =
        WaitFor([&] { return waitpid(writer, &status, WNOHANG) == writer; }, 60, std::chrono::milliseconds(20));
    if (!ended) {
        kill(writer, SIGKILL);
        waitpid(writer, &status, 0);
    }
    int64_t longest = -1;
    const bool reported = read(report[0], &longest, sizeof longest) == sizeof longest;
    close(report[0]);
    // The frames after the pause; the first picture went to the open's probe.
    const bool delivered = sink.WaitFor(kFrames - 1 - 5, 30);
    cam.stop(ctx);
    cam.destroy(ctx);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(reported);
    EXPECT_LT(longest, 1'000'000) << "a write waited " << longest / 1000 << " ms; "
                                  << ::testing::PrintToString(log.Texts());
    EXPECT_TRUE(delivered) << sink.Count() << " of " << kFrames << " frames";
    EXPECT_TRUE(log.ContainsFragment("read failed for " + fifo + ": no data for 2 s"))
        << ::testing::PrintToString(log.Texts());
}

// Raw MJPEG written into a FIFO as a camera's encoder writes it: the
// format carries no stamps of its own (FFmpeg would make them up at 25 a
// second whatever the camera's rate), so every frame is handed on without
// one, with how long its data has been in the plug-in.
TEST(LumenflowPipes, RawMjpegFramesAreHandedOnUnstamped)
{
    TempDir dir;
    const std::string file = (dir / "stream.mjpeg").string();
    RunFfmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "150", "-c:v", "mjpeg", "-f", "mjpeg", file});
    const std::string stream = ReadFile(file);
    const std::string fifo = (dir / "camera.fifo").string();
    const pid_t writer = ForkFifoWriter(fifo, stream, -1, timespec{});
    ASSERT_GE(writer, 0);
    struct Arrived {
        std::mutex mutex;
        int64_t frames = 0;
        int64_t stamped = 0;
        double firstArrival = 1e18;
        double lastArrival = -1e18;
        double firstHeld = -1.0;  // seconds the first frame's data waited
    } arrived;
    const auto onFrame = [](void* user, const uint8_t*, int32_t, int32_t, int32_t, FrameFormat, int64_t stamp,
                            int64_t held) {
        auto& a = *static_cast<Arrived*>(user);
        std::lock_guard lock(a.mutex);
        ++a.frames;
        a.stamped += stamp != CAM_NO_TIMESTAMP ? 1 : 0;
        if (a.frames == 1)
            a.firstHeld = static_cast<double>(held) / 1e6;
        const double arrival =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() -
            static_cast<double>(held) / 1e6;
        a.firstArrival = std::min(a.firstArrival, arrival);
        a.lastArrival = std::max(a.lastArrival, arrival);
    };
    ShippedPlugins plugins;
    const CamPluginApiV1& cam = plugins.Camera("LIBAV");
    ASSERT_NE(cam.start_arrived, nullptr);
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(cam.create(&ctx), PluginStatus::Ok);
    ASSERT_EQ(cam.open(ctx, fifo.c_str(), 0, 0, 0, "{}"), PluginStatus::Ok) << cam.get_last_error(ctx);
    ASSERT_EQ(cam.start_arrived(
                  ctx, onFrame, [](void*, int32_t) {}, &arrived),
              PluginStatus::Ok);
    const auto frames = [&] {
        std::lock_guard lock(arrived.mutex);
        return arrived.frames;
    };
    EXPECT_TRUE(WaitFor([&] { return frames() >= 100; }, 30, std::chrono::milliseconds(20))) << frames();
    cam.stop(ctx);
    cam.destroy(ctx);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    std::lock_guard lock(arrived.mutex);
    EXPECT_EQ(arrived.stamped, 0) << "of " << arrived.frames;
    // Each frame arrived when its data was written, 40 ms after the one
    // before (the first hundred over 4 s), not all at the hand-over.
    EXPECT_GT(arrived.lastArrival - arrived.firstArrival, 3.0);
    // The opening probe reads no more than a picture or a few (each shows
    // all there is) before the first is handed on: it read 3 s of pictures
    // (FFmpeg's made-up stamps at 25 a second), holding the first back 3 s.
    EXPECT_LT(arrived.firstHeld, 1.5);
}

}  // namespace
}  // namespace ov::test
