// The FFmpeg camera plug-in on network sources over loopback: an HTTP
// stream served by the ffmpeg program that drops and returns, listeners that
// never answer, and secrets that must not reach any log or error text.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "plugins/PluginTestKit.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

// True once something listens on the loopback port (read from the kernel's
// table, since a probing connection would be taken as the server's client).
bool WaitForListener(int port, double seconds)
{
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    const double end = NowSeconds() + seconds;
    while (NowSeconds() < end) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        while (std::getline(table, line)) {
            char local[64] = {}, remote[64] = {};
            unsigned state = 0;
            if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) == 3 && state == 0x0A &&
                std::string(local).find(wanted) != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A TCP listener that accepts nothing and answers nothing.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 8);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class LumenflowNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25", "-frames:v", "50", "-c:v", "mpeg2video", "-g",
                   "5", "-f", "mpegts", (*dir_ / "clip.ts").string()});
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    // The clip looped in real time as MPEG-TS over HTTP for one client.
    std::unique_ptr<FfmpegProcess> Serve(int port)
    {
        auto server = std::make_unique<FfmpegProcess>(std::vector<std::string>{
            "-re", "-stream_loop", "-1", "-i", (*dir_ / "clip.ts").string(), "-c", "copy", "-f", "mpegts", "-listen",
            "1", "http://127.0.0.1:" + std::to_string(port) + "/live.ts"});
        EXPECT_TRUE(WaitForListener(port, 10));
        return server;
    }

    // Waits until a captured log line contains `fragment`.
    static bool WaitForLog(const LogCapture& log, const std::string& fragment, double seconds)
    {
        const double end = NowSeconds() + seconds;
        while (NowSeconds() < end) {
            if (log.ContainsFragment(fragment))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static size_t CountLines(const LogCapture& log, const std::string& fragment)
    {
        size_t n = 0;
        for (const auto& text : log.Texts())
            n += text.find(fragment) != std::string::npos;
        return n;
    }

    // Waits until `count` captured log lines contain `fragment`.
    static bool WaitForLines(const LogCapture& log, const std::string& fragment, size_t count, double seconds)
    {
        const double end = NowSeconds() + seconds;
        while (NowSeconds() < end) {
            if (CountLines(log, fragment) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A new context capturing `url` into `sink`, with a few frames arrived;
    // null (and a failure) when it does not get there.
    CamPluginCtx* StartCapture(const std::string& url, FrameSink& sink)
    {
        CamPluginCtx* ctx = nullptr;
        EXPECT_EQ(cam_.create(&ctx), PluginStatus::Ok);
        const bool started = cam_.open(ctx, url.c_str(), 0, 0, 0, "{}") == PluginStatus::Ok &&
                             cam_.start(ctx, FrameSink::OnFrame, &sink) == PluginStatus::Ok && sink.WaitFor(3, 10);
        EXPECT_TRUE(started) << cam_.get_last_error(ctx);
        if (!started) {
            cam_.destroy(ctx);
            return nullptr;
        }
        return ctx;
    }

    static void ExpectNoSecret(const LogCapture& log, const std::string& secret)
    {
        for (const auto& text : log.Texts())
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }

    ShippedPlugins plugins_;
    const CamPluginApiV1& cam_ = plugins_.Camera("LIBAV");
    static TempDir* dir_;
};

TempDir* LumenflowNetwork::dir_ = nullptr;

TEST_F(LumenflowNetwork, StreamLossLogsBacksOffReconnectsAndStopsPromptly)
{
    LogCapture log;
    StderrCapture stderrText;
    const int port = FreeLoopbackPort();
    const std::string shown = "http://user:***@127.0.0.1:" + std::to_string(port) + "/live.ts";
    const std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/live.ts";

    auto server = Serve(port);
    FrameSink sink(false);
    CamPluginCtx* ctx = StartCapture(url, sink);
    ASSERT_NE(ctx, nullptr);

    server->Kill();
    EXPECT_TRUE(WaitForLog(log, "[cam_lumenflow] read failed for " + shown + ": ", 5));
    EXPECT_TRUE(WaitForLog(log, "[cam_lumenflow] stream lost for " + shown + "; reconnecting in 2s", 5));
    server = Serve(port);
    EXPECT_TRUE(WaitForLog(log, "[cam_lumenflow] reconnected " + shown, 10));
    const size_t before = sink.Count();
    EXPECT_TRUE(sink.WaitFor(before + 5, 10));

    // The next loss starts at 2 s again; without a server the attempt fails
    // and the delay grows.
    const size_t fiveBefore = CountLines(log, "reconnecting in 5s");
    server->Kill();
    EXPECT_TRUE(WaitForLines(log, "reconnecting in 2s", 2, 10));
    EXPECT_TRUE(WaitForLines(log, "reconnecting in 5s", fiveBefore + 1, 10));

    const double stopStart = NowSeconds();
    cam_.stop(ctx);
    EXPECT_LT(NowSeconds() - stopStart, 1.0);
    cam_.destroy(ctx);

    ExpectNoSecret(log, "s3cret");
    EXPECT_EQ(stderrText.Text().find("s3cret"), std::string::npos);
}

TEST_F(LumenflowNetwork, StopDoesNotWaitOutAStalledRead)
{
    const int port = FreeLoopbackPort();
    auto server = Serve(port);
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(cam_.create(&ctx), PluginStatus::Ok);
    FrameSink sink(false);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
    ASSERT_EQ(cam_.open(ctx, url.c_str(), 0, 0, 0, ""), PluginStatus::Ok);
    ASSERT_EQ(cam_.start(ctx, FrameSink::OnFrame, &sink), PluginStatus::Ok);
    ASSERT_TRUE(sink.WaitFor(3, 10));
    server->Signal(SIGSTOP);  // the connection stays open and goes quiet
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const double stopStart = NowSeconds();
    cam_.stop(ctx);
    EXPECT_LT(NowSeconds() - stopStart, 1.0);
    cam_.destroy(ctx);
}

TEST_F(LumenflowNetwork, SilentListenersFailOpenWithinTheirDeadline)
{
    LogCapture log;
    StderrCapture stderrText;
    SilentListener listener;
    const std::string port = std::to_string(listener.Port());
    auto openTimed = [&](std::string url) {
        CamPluginCtx* ctx = nullptr;
        cam_.create(&ctx);
        const double start = NowSeconds();
        const PluginStatus status = cam_.open(ctx, url.c_str(), 0, 0, 0, "");
        const double took = NowSeconds() - start;
        const std::string error = cam_.get_last_error(ctx);
        cam_.destroy(ctx);
        EXPECT_EQ(status, PluginStatus::Failed) << url;
        EXPECT_EQ(error, "failed to open video source");
        return took;
    };
    auto http = std::async(std::launch::async, openTimed, "http://user:s3cret@127.0.0.1:" + port + "/live.ts");
    auto rtsp = std::async(std::launch::async, openTimed, "rtsp://user:s3cret@127.0.0.1:" + port + "/stream");
    EXPECT_LT(http.get(), 9.5);
    EXPECT_LT(rtsp.get(), 9.5);
    EXPECT_TRUE(log.ContainsFragment("[cam_lumenflow] open_input(http://user:***@127.0.0.1:" + port));
    ExpectNoSecret(log, "s3cret");
    EXPECT_EQ(stderrText.Text().find("s3cret"), std::string::npos);
}

// Sources of every URL scheme that never say anything: open gives up within
// its deadlines, and a stop from another thread ends an open at once.
TEST_F(LumenflowNetwork, SilentSourcesOfEveryUrlSchemeGiveUpAndAStopEndsTheirOpen)
{
    LogCapture log;
    const auto url = [](const std::string& scheme, const std::string& query) {
        return scheme + "://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + query;
    };
    // Each open on a port of its own.
    const auto sources = [&] {
        return std::vector<std::string>{url("udp", ""), url("rtp", ""), url("tcp", "?listen=1"),
                                        url("srt", "?mode=listener")};
    };
    const std::vector<std::string> waitedOut = sources(), stoppedEarly = sources();
    // Seconds an open took, and the status it answered; a stop follows
    // after `stopAfter` seconds when that is positive.
    auto openTimed = [&](const std::string& source, double stopAfter) {
        CamPluginCtx* ctx = nullptr;
        cam_.create(&ctx);
        std::atomic<bool> opened{false};
        std::thread stopper;
        if (stopAfter > 0) {
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::duration<double>(stopAfter));
                if (!opened.load())
                    cam_.stop(ctx);
            });
        }
        const double start = NowSeconds();
        const PluginStatus status = cam_.open(ctx, source.c_str(), 0, 0, 0, "");
        const double took = NowSeconds() - start;
        opened.store(true);
        if (stopper.joinable())
            stopper.join();
        cam_.destroy(ctx);
        EXPECT_EQ(status, PluginStatus::Failed) << source;
        return took;
    };
    std::vector<std::future<double>> waited, stopped;
    for (std::size_t i = 0; i < waitedOut.size(); ++i) {
        waited.push_back(std::async(std::launch::async, openTimed, waitedOut[i], 0.0));
        stopped.push_back(std::async(std::launch::async, openTimed, stoppedEarly[i], 0.5));
    }
    for (std::size_t i = 0; i < waitedOut.size(); ++i) {
        SCOPED_TRACE(waitedOut[i]);
        // Open, stream probing and first picture are each bounded.
        EXPECT_LT(waited[i].get(), 20.0);
        // A hang guard: the stop is seen at FFmpeg's next poll.
        EXPECT_LT(stopped[i].get(), 3.0);
    }
}

// A UDP sender that stops is a lost stream: noticed within seconds, said
// at warning level and reopened once the sender is back.
TEST_F(LumenflowNetwork, AUdpSenderThatStopsIsReportedLostAndReconnected)
{
    LogCapture log;
    const std::string url = "udp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    auto send = [&] {
        return std::make_unique<FfmpegProcess>(std::vector<std::string>{
            "-re", "-stream_loop", "-1", "-i", (*dir_ / "clip.ts").string(), "-c", "copy", "-f", "mpegts", url});
    };
    auto sender = send();
    FrameSink sink(false);
    CamPluginCtx* ctx = StartCapture(url, sink);
    ASSERT_NE(ctx, nullptr);

    sender->Kill();
    const double killed = NowSeconds();
    EXPECT_TRUE(WaitForLog(log, "[cam_lumenflow] stream lost for " + url + "; reconnecting in 2s", 20));
    EXPECT_LT(NowSeconds() - killed, 20.0);
    EXPECT_TRUE(log.ContainsFragment("[cam_lumenflow] read failed for " + url + ": no data for 2 s"));
    const auto warnings = log.Texts(spdlog::level::warn);
    for (const char* line : {"read failed for ", "stream lost for "}) {
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                [&](const std::string& t) { return t.find(line) != std::string::npos; }))
            << line;
    }

    sender = send();
    EXPECT_TRUE(WaitForLog(log, "[cam_lumenflow] reconnected " + url, 30));
    const size_t before = sink.Count();
    EXPECT_TRUE(sink.WaitFor(before + 5, 10));
    const double stopStart = NowSeconds();
    cam_.stop(ctx);
    EXPECT_LT(NowSeconds() - stopStart, 1.0);
    cam_.destroy(ctx);
}

// An open that the deadline cuts off says that the source sent nothing in
// time, not FFmpeg's "Immediate exit requested", which reads like a stop.
TEST_F(LumenflowNetwork, AnOpenPastItsDeadlineSaysTheSourceSentNothing)
{
    LogCapture log;
    const std::string url = "udp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(cam_.create(&ctx), PluginStatus::Ok);
    EXPECT_EQ(cam_.open(ctx, url.c_str(), 0, 0, 0, "{}"), PluginStatus::Failed);
    EXPECT_TRUE(log.ContainsFragment("[cam_lumenflow] open_input(" + url + "): the source sent nothing within 8 s"));
    EXPECT_FALSE(log.ContainsFragment("Immediate exit"));
    cam_.destroy(ctx);
}

TEST_F(LumenflowNetwork, CapitalSchemeIsNoNetworkSource)
{
    LogCapture log;
    SilentListener listener;
    const std::string url = "RTSPS://127.0.0.1:" + std::to_string(listener.Port()) + "/stream";
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(cam_.create(&ctx), PluginStatus::Ok);
    EXPECT_EQ(cam_.open(ctx, url.c_str(), 0, 0, 0, ""), PluginStatus::Failed);
    cam_.destroy(ctx);
    // Handed to FFmpeg as it stands, which knows no such protocol: no
    // connection and no time-out.
    EXPECT_TRUE(log.Contains("[cam_lumenflow] open_input(" + url + "): Protocol not found"));
}

}  // namespace
}  // namespace ov::test
