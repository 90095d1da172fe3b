// Live sources of the FFmpeg camera plug-in and when they count as lost:
// an HLS stream waits a segment's length for its next segment and is not
// lost meanwhile, also behind a redirect or when its playlist cannot be
// read again, and a reconnect that starts the stream a few segments back
// hands on no frame twice; a local file an HLS playlist names is never
// opened; an HLS segment burst waits for a slow detector; an RTSP stream
// that falls silent is lost after 2 s of silence; a link that delivers in
// bursts keeps its stream through gaps a little longer than those it
// showed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plugins/HlsServer.h"
#include "plugins/PluginTestKit.h"
#include "plugins/RtspPeer.h"
#include "support/LogCapture.h"
#include "support/Polling.h"
#include "support/SkyVideo.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

constexpr int kSegmentSeconds = 6;
constexpr int kFps = 10;
constexpr int kFramesPerSegment = kSegmentSeconds * kFps;
constexpr int kSegments = 9;

// Frames handed over through start_timed: stamp, a hash of the pixels and
// when they came; and the losses the plug-in told.
class TimedFrames {
public:
    struct Frame {
        int64_t stamp;
        std::size_t pixels;
        double arrival;
        int32_t width;
        int32_t height;
    };

    static void OnFrame(void* user, const uint8_t* data, int32_t stride, int32_t width, int32_t height, FrameFormat,
                        int64_t stamp)
    {
        auto& self = *static_cast<TimedFrames*>(user);
        const std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(stride) * height);
        const std::lock_guard lock(self.mutex_);
        self.frames_.push_back({stamp, std::hash<std::string_view>()(bytes), NowSeconds(), width, height});
    }
    static void OnEvent(void* user, int32_t event)
    {
        auto& self = *static_cast<TimedFrames*>(user);
        if (event == CamStreamEvent_Pulled)
            self.pulled_ = true;
        if (event == CamStreamEvent_Gap)
            ++self.gaps_;
        if (event == CamStreamEvent_FrameSkipped) {
            const std::lock_guard lock(self.mutex_);
            ++self.skipped_;
            // A frame handed on among the skipped ones would follow them.
            self.skippedAfter_ = self.frames_.size();
        }
        if (event != CamStreamEvent_Lost)
            return;
        const std::lock_guard lock(self.mutex_);
        if (self.lost_.fetch_add(1) == 0) {
            self.beforeLoss_ = self.frames_.size();
            self.lostAt_ = NowSeconds();
        }
    }

    std::vector<Frame> Frames() const
    {
        const std::lock_guard lock(mutex_);
        return frames_;
    }
    size_t Count() const
    {
        const std::lock_guard lock(mutex_);
        return frames_.size();
    }
    bool WaitForCount(size_t count, double seconds) const
    {
        return ov::test::WaitFor([&] { return Count() >= count; }, seconds, std::chrono::milliseconds(20));
    }
    int Lost() const { return lost_.load(); }
    int Gaps() const { return gaps_.load(); }
    // Frames told as skipped, and how many frames had come when the last was.
    int Skipped() const
    {
        const std::lock_guard lock(mutex_);
        return skipped_;
    }
    size_t SkippedAfter() const
    {
        const std::lock_guard lock(mutex_);
        return skippedAfter_;
    }
    // Whether the plug-in said its frames may wait for the host.
    bool Pulled() const { return pulled_.load(); }
    // When the first loss was told (NowSeconds()); 0 before.
    double LostAt() const
    {
        const std::lock_guard lock(mutex_);
        return lostAt_;
    }
    // Frames that came at `since` or later.
    size_t ArrivedSince(double since) const
    {
        const std::lock_guard lock(mutex_);
        return static_cast<size_t>(
            std::count_if(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.arrival >= since; }));
    }
    // Frames that came before the first loss.
    size_t BeforeLoss() const
    {
        const std::lock_guard lock(mutex_);
        return beforeLoss_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
    std::atomic<int> lost_{0};
    std::atomic<bool> pulled_{false};
    std::atomic<int> gaps_{0};
    int skipped_ = 0;
    size_t skippedAfter_ = 0;
    size_t beforeLoss_ = 0;
    double lostAt_ = 0;
};

bool WaitForLog(const LogCapture& log, const std::string& fragment, double seconds)
{
    return WaitFor([&] { return log.ContainsFragment(fragment); }, seconds, std::chrono::milliseconds(20));
}

class LumenflowLive : public ::testing::Test {
protected:
    // The sky's `kSegments` segments as an HLS encoder cuts them.
    std::vector<std::string> Segments(const std::string& name, uint64_t seed)
    {
        return SkySegments(dir_.Path(), name, seed, kSegments, kSegmentSeconds, kFps);
    }

    // A context capturing `url` with stamps into `frames`; `width` and
    // `height` are the size the camera is configured for.
    CamPluginCtx* StartTimed(const std::string& url, TimedFrames& frames, int32_t width = 0, int32_t height = 0)
    {
        CamPluginCtx* ctx = nullptr;
        EXPECT_EQ(cam_.create(&ctx), PluginStatus::Ok);
        const bool started =
            cam_.open(ctx, url.c_str(), width, height, 0, "{}") == PluginStatus::Ok &&
            cam_.start_timed(ctx, TimedFrames::OnFrame, TimedFrames::OnEvent, &frames) == PluginStatus::Ok;
        EXPECT_TRUE(started) << cam_.get_last_error(ctx);
        if (!started) {
            cam_.destroy(ctx);
            return nullptr;
        }
        return ctx;
    }

    ShippedPlugins plugins_;
    const CamPluginApiV1& cam_ = plugins_.Camera("LIBAV");
    TempDir dir_;
};

// The stamps of `frames` from index `from` on, each later than the one
// before: no frame came twice, none out of order.
void ExpectRisingStamps(const std::vector<TimedFrames::Frame>& frames, size_t from = 0)
{
    for (size_t i = from + 1; i < frames.size(); ++i)
        ASSERT_GT(frames[i].stamp, frames[i - 1].stamp) << "frame " << i << " of " << frames.size();
}

// Segments published every 6 s: the plug-in waits out the gap (FFmpeg
// reloads the playlist until the next segment is there) and the stream is
// not taken for lost. Then the server refuses one playlist reload: the
// stream is lost, reconnected, and FFmpeg starts three segments back, the
// last of which were delivered already; none of their frames comes again,
// and the frames published after the reconnect all come. No segment join
// and no reconnect costs a picture.
TEST_F(LumenflowLive, AnHlsStreamWaitsOutItsSegmentGapsAndAReconnectRepeatsNoFrame)
{
    LogCapture log;
    HlsServer server(Segments("sky", 1), kSegmentSeconds);
    TimedFrames frames;
    // Named by its master playlist, as many encoders publish it.
    CamPluginCtx* ctx = StartTimed(server.MasterUrl(), frames);
    ASSERT_NE(ctx, nullptr);

    // A gap: the frames of the second segment read arrive (the reader starts
    // at the newest segment; the first picture went to the open's probe).
    ASSERT_TRUE(frames.WaitForCount(2 * kFramesPerSegment - 1, kSegmentSeconds + 30))
        << frames.Count() << " frames; " << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(frames.Lost(), 0);
    EXPECT_FALSE(log.ContainsFragment("read failed")) << ::testing::PrintToString(log.Texts());
    server.RefuseNextPlaylist();
    ASSERT_TRUE(WaitForLog(log, "[cam_lumenflow] reconnected " + server.MasterUrl(), 3 * kSegmentSeconds + 30))
        << ::testing::PrintToString(log.Texts());
    // The first segment published after the reconnect arrives whole:
    // segment k holds the stamps from 6(k - first) s on after the first
    // read's first frame's (the frame before the first delivered one), give
    // or take half a frame.
    const int next = server.Published();
    const std::vector<int> fetched = server.Fetched();
    const int first = *std::min_element(fetched.begin(), fetched.end());
    constexpr int64_t kPeriod = 1'000'000 / kFps;
    const auto segmentStart = [&](const std::vector<TimedFrames::Frame>& all, int k) {
        return all[0].stamp - kPeriod - kPeriod / 2 + int64_t{1'000'000} * kSegmentSeconds * (k - first);
    };
    EXPECT_TRUE(ov::test::WaitFor(
        [&] {
            const auto all = frames.Frames();
            return all.back().stamp >= segmentStart(all, next + 1) - kPeriod;
        },
        2 * kSegmentSeconds + 30, std::chrono::milliseconds(50)))
        << frames.Count() << " frames";
    cam_.stop(ctx);
    cam_.destroy(ctx);

    EXPECT_EQ(frames.Lost(), 1) << ::testing::PrintToString(log.Texts());
    const auto all = frames.Frames();
    ExpectRisingStamps(all);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [&](const auto& f) {
                                return f.stamp >= segmentStart(all, next) && f.stamp < segmentStart(all, next + 1);
                            }),
              kFramesPerSegment);
    std::set<std::size_t> pixels;
    for (const auto& f : all)
        pixels.insert(f.pixels);
    EXPECT_EQ(pixels.size(), all.size()) << "pictures that came twice";
    // Whole segments over HTTP lose nothing: no join and no reconnect costs
    // a picture.
    EXPECT_FALSE(log.ContainsFragment("damaged pictures")) << ::testing::PrintToString(log.Texts());
    EXPECT_TRUE(log.ContainsFragment("frames again after reconnecting; they were not handed on twice"))
        << ::testing::PrintToString(log.Texts());
}

// An encoder that restarted behind the same address stamps from 0 again:
// its frames carry stamps the station had already, but other pictures,
// and every one of them is handed on; its next segment gap is waited out.
TEST_F(LumenflowLive, AnHlsEncoderThatRestartedHasEveryFrameHandedOn)
{
    LogCapture log;
    HlsServer server(Segments("sky", 1), kSegmentSeconds);
    TimedFrames frames;
    CamPluginCtx* ctx = StartTimed(server.Url(), frames);
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(frames.WaitForCount(3 * kFramesPerSegment - 1, 30)) << frames.Count() << " frames";

    server.Restart(Segments("restarted", 2));
    server.RefuseNextPlaylist();
    ASSERT_TRUE(WaitForLog(log, "[cam_lumenflow] reconnected " + server.Url(), 3 * kSegmentSeconds + 30))
        << ::testing::PrintToString(log.Texts());
    // The restarted encoder's three published segments, all of them, and
    // after a segment gap the next one.
    EXPECT_TRUE(ov::test::WaitFor([&] { return frames.Count() >= frames.BeforeLoss() + 4 * kFramesPerSegment; },
                                  kSegmentSeconds + 30))
        << frames.Count() << " frames";
    cam_.stop(ctx);
    cam_.destroy(ctx);

    const auto all = frames.Frames();
    const size_t beforeLoss = frames.BeforeLoss();
    ASSERT_GT(beforeLoss, 0u);
    ASSERT_GT(all.size(), beforeLoss);
    EXPECT_LT(all[beforeLoss].stamp, all[beforeLoss - 1].stamp) << "the stamps start again";
    ExpectRisingStamps(all, beforeLoss);
    EXPECT_FALSE(log.ContainsFragment("frames again after reconnecting"));
    EXPECT_EQ(frames.Lost(), 1) << ::testing::PrintToString(log.Texts());
}

// Three cameras whose playlist the plug-in cannot read as FFmpeg's reader
// did when it read it directly: one reached through a redirect to a master
// playlist elsewhere, which names its variant relative to itself; one
// whose master playlist is served only once; one whose server refuses
// every request without the session cookie its master playlist set. The segment gaps are waited
// out all the same: two gaps of a segment's length pass with no loss and
// no reconnect, and every frame of the segments published meanwhile comes
// once. The first and the third have their segment length; for the second
// the log says once that it has none.
TEST_F(LumenflowLive, AnHlsStreamWaitsOutItsSegmentGapsWhereverItsPlaylistLies)
{
    struct Case {
        const char* name;
        bool servedOnce;
        bool cookie;  // the server sets a session cookie and refuses requests without it
    };
    const std::vector<std::string> segments = Segments("sky", 1);
    struct Camera {
        Case c;
        std::unique_ptr<HlsServer> server;
        std::string url;
        TimedFrames frames;
        CamPluginCtx* ctx = nullptr;
    };
    LogCapture log;
    std::vector<std::unique_ptr<Camera>> cameras;
    for (const Case c : {Case{"redirect", false, false}, Case{"master served once", true, false},
                         Case{"cookie-protected", false, true}}) {
        auto camera = std::make_unique<Camera>();
        camera->c = c;
        camera->server = std::make_unique<HlsServer>(segments, kSegmentSeconds);
        if (c.servedOnce)
            camera->server->ServeMasterOnce();
        if (c.cookie)
            camera->server->RequireCookie();
        camera->url = c.servedOnce || c.cookie ? camera->server->MasterUrl() : camera->server->RedirectUrl();
        camera->ctx = StartTimed(camera->url, camera->frames);
        ASSERT_NE(camera->ctx, nullptr) << c.name;
        cameras.push_back(std::move(camera));
    }
    // The three segments published at once, then two more: up to the last
    // frame of the fifth (the first picture went to the open's probe).
    constexpr int64_t kPeriod = 1'000'000 / kFps;
    const auto fifthDone = [&](const TimedFrames& frames) {
        const auto all = frames.Frames();
        return !all.empty() && all.back().stamp >= all[0].stamp + (5 * kFramesPerSegment - 2) * kPeriod - kPeriod / 2;
    };
    ov::test::WaitFor(
        [&] {
            return std::all_of(cameras.begin(), cameras.end(),
                               [&](const auto& camera) { return fifthDone(camera->frames); });
        },
        2 * kSegmentSeconds + 30, std::chrono::milliseconds(50));
    for (auto& camera : cameras) {
        cam_.stop(camera->ctx);
        cam_.destroy(camera->ctx);
    }
    const auto texts = log.Texts();
    for (const auto& camera : cameras) {
        SCOPED_TRACE(camera->c.name);
        EXPECT_TRUE(fifthDone(camera->frames)) << camera->frames.Count() << " frames";
        EXPECT_GE(camera->frames.Count(), size_t{5 * kFramesPerSegment - 1});
        EXPECT_EQ(camera->frames.Lost(), 0) << ::testing::PrintToString(texts);
        EXPECT_FALSE(log.ContainsFragment("reconnected " + camera->url)) << ::testing::PrintToString(texts);
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [&](const std::string& text) {
                                    return text.find("the segment length of " + camera->url + " cannot be read") !=
                                           std::string::npos;
                                }),
                  camera->c.servedOnce ? 1 : 0)
            << ::testing::PrintToString(texts);
        ExpectRisingStamps(camera->frames.Frames());
        // Its segments are fetched when asked for: their frames may wait.
        EXPECT_TRUE(camera->frames.Pulled());
    }
}

// A station too slow for its HLS stream: the server publishes eight
// segments at once, so the segments the station would read next left the
// playlist (and are answered with 404) before it read them. Every frame of
// the segments it never fetched is told as skipped, the log says so at
// warning level, and a loss is told just before the first frame after them.
TEST_F(LumenflowLive, SegmentsAnHlsStationReadTooLateAreToldAsSkippedFrames)
{
    constexpr int kSeconds = 2, kCount = 16, kPerSegment = kSeconds * kFps;
    LogCapture log;
    HlsServer server(SkySegments(dir_.Path(), "skip", 3, kCount, kSeconds, kFps), kSeconds);
    TimedFrames frames;
    CamPluginCtx* ctx = StartTimed(server.Url(), frames);
    ASSERT_NE(ctx, nullptr);
    // Up to the fourth segment (the first picture went to the open's probe).
    ASSERT_TRUE(frames.WaitForCount(4 * kPerSegment - 1, 30)) << frames.Count() << " frames";
    server.Jump(8);
    const bool resumed = ov::test::WaitFor(
        [&] { return frames.Lost() > 0 && frames.Count() >= frames.BeforeLoss() + kPerSegment; }, 30,
        std::chrono::milliseconds(20));
    cam_.stop(ctx);
    cam_.destroy(ctx);
    ASSERT_TRUE(resumed) << frames.Count() << " frames; " << ::testing::PrintToString(log.Texts());

    // The truth: the segments between the first and the last fetched that
    // were never fetched.
    std::vector<int> fetched = server.Fetched();
    std::sort(fetched.begin(), fetched.end());
    fetched.erase(std::unique(fetched.begin(), fetched.end()), fetched.end());
    const int skipped = fetched.back() - fetched.front() + 1 - static_cast<int>(fetched.size());
    ASSERT_GT(skipped, 0) << "the server's jump skipped nothing";
    EXPECT_EQ(frames.Skipped(), skipped * kPerSegment);
    EXPECT_EQ(frames.Lost(), 1);
    const auto warnings = log.Texts(spdlog::level::warn);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& text) {
                                return text.find(server.Url() + ": " + std::to_string(skipped) +
                                                 " segments left the playlist before they were read") !=
                                       std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(log.Texts());
    // The loss comes just before the first frame after the skipped
    // segments: their frames' stamps are missing there, and nowhere else.
    const auto all = frames.Frames();
    const size_t after = frames.BeforeLoss();
    ASSERT_GT(after, 0u);
    ASSERT_LT(after, all.size());
    EXPECT_EQ(frames.SkippedAfter(), after);
    constexpr int64_t kPeriod = 1'000'000 / kFps;
    EXPECT_NEAR(static_cast<double>(all[after].stamp - all[after - 1].stamp),
                static_cast<double>(int64_t{skipped} * kSeconds * 1'000'000 + kPeriod), kPeriod / 2.0);
    for (size_t i = 1; i < all.size(); ++i) {
        if (i != after) {
            EXPECT_NEAR(static_cast<double>(all[i].stamp - all[i - 1].stamp), kPeriod, kPeriod / 2.0) << i;
        }
    }
}

// A master playlist listing the same stream at three sizes: the camera
// reads the variant of the size it is configured for, else the smallest
// larger one, else (and with no size configured) the largest, whatever
// the order they are listed in; no segment of another variant is fetched,
// and the log says which was chosen.
TEST_F(LumenflowLive, AnHlsCameraReadsOnlyTheVariantOfItsSize)
{
    constexpr int kSeconds = 2, kCount = 6, kPerSegment = kSeconds * kFps;
    struct Size {
        int width, height;
    };
    struct Case {
        const char* name;
        std::vector<Size> listed;
        Size configured;
        int read;  // index in `listed`
    };
    const std::vector<Case> cases = {
        {"the configured size listed second", {{160, 90}, {320, 180}, {480, 270}}, {320, 180}, 1},
        {"the largest listed first", {{480, 270}, {160, 90}, {320, 180}}, {320, 180}, 2},
        {"no variant of the configured size", {{160, 90}, {480, 270}, {320, 180}}, {240, 135}, 2},
        {"no size configured", {{160, 90}, {480, 270}, {320, 180}}, {0, 0}, 1},
    };
    std::map<int, std::vector<std::string>> segments;
    for (const int width : {160, 320, 480})
        segments[width] = SkySegments(dir_.Path(), "sky" + std::to_string(width), 4, kCount, kSeconds, kFps, width,
                                      width * 9 / 16);
    struct Camera {
        std::unique_ptr<HlsServer> server;
        TimedFrames frames;
        CamPluginCtx* ctx = nullptr;
    };
    LogCapture log;
    std::vector<std::unique_ptr<Camera>> cameras;
    for (const Case& c : cases) {
        auto camera = std::make_unique<Camera>();
        camera->server = std::make_unique<HlsServer>(segments[160], kSeconds);
        for (const Size& size : c.listed)
            camera->server->AddVariant(size.width, size.height, segments[size.width]);
        camera->ctx = StartTimed(camera->server->VariantsUrl(), camera->frames, c.configured.width,
                                 c.configured.height);
        ASSERT_NE(camera->ctx, nullptr) << c.name;
        cameras.push_back(std::move(camera));
    }
    // Two segments' frames each.
    ov::test::WaitFor(
        [&] {
            return std::all_of(cameras.begin(), cameras.end(),
                               [](const auto& camera) { return camera->frames.Count() >= 2 * kPerSegment; });
        },
        60, std::chrono::milliseconds(50));
    for (auto& camera : cameras) {
        cam_.stop(camera->ctx);
        cam_.destroy(camera->ctx);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Camera& camera = *cameras[i];
        SCOPED_TRACE(c.name);
        const Size read = c.listed[static_cast<std::size_t>(c.read)];
        const auto all = camera.frames.Frames();
        ASSERT_GE(all.size(), size_t{2 * kPerSegment}) << ::testing::PrintToString(log.Texts());
        EXPECT_TRUE(std::all_of(all.begin(), all.end(), [&](const auto& f) {
            return f.width == read.width && f.height == read.height;
        })) << all.front().width << "x" << all.front().height;
        for (int v = 0; v < static_cast<int>(c.listed.size()); ++v) {
            if (v == c.read) {
                EXPECT_GT(camera.server->SegmentRequests(v), 0);
            } else {
                EXPECT_EQ(camera.server->SegmentRequests(v), 0) << "variant " << v;
            }
        }
        std::string sizes;
        for (const Size& size : c.listed)
            sizes += (sizes.empty() ? "" : ", ") + std::to_string(size.width) + "x" + std::to_string(size.height);
        EXPECT_TRUE(log.ContainsFragment(camera.server->VariantsUrl() + " lists 3 variants (" + sizes +
                                         "); reading " + std::to_string(read.width) + "x" +
                                         std::to_string(read.height) + " only"))
            << ::testing::PrintToString(log.Texts());
    }
}

// An HLS stream cut into encoder pieces of 12 s, each stamped from 0 again
// and marked as a discontinuity: its transport stream breaks at each, with
// no data lost. No picture is taken for damaged and none is left out: every
// frame comes, each piece's stamps rising, with no gap and no loss told.
TEST_F(LumenflowLive, AnHlsDiscontinuityLosesNoPicture)
{
    constexpr int kPieces = 4, kPerPiece = 2;
    std::vector<std::string> segments;
    for (int piece = 0; piece < kPieces; ++piece) {
        auto cut = SkySegments(dir_.Path(), "piece" + std::to_string(piece), 10 + piece, kPerPiece, kSegmentSeconds,
                               kFps);
        segments.insert(segments.end(), cut.begin(), cut.end());
    }
    LogCapture log;
    HlsServer server(segments, kSegmentSeconds);
    server.SetDiscontinuities({2, 4, 6});
    TimedFrames frames;
    CamPluginCtx* ctx = StartTimed(server.Url(), frames);
    ASSERT_NE(ctx, nullptr);
    // Five segments (the first picture went to the open's probe), across
    // two discontinuities.
    const bool came = frames.WaitForCount(5 * kFramesPerSegment - 1, 2 * kSegmentSeconds + 30);
    cam_.stop(ctx);
    cam_.destroy(ctx);
    EXPECT_TRUE(came) << frames.Count() << " frames; " << ::testing::PrintToString(log.Texts());
    EXPECT_FALSE(log.ContainsFragment("damaged pictures")) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(frames.Gaps(), 0);
    EXPECT_EQ(frames.Lost(), 0);
    // Each piece's frames, one period apart; the stamps step back only at
    // a piece's start.
    const auto all = frames.Frames();
    constexpr int64_t kPeriod = 1'000'000 / kFps;
    int backs = 0;
    for (size_t i = 1; i < all.size(); ++i) {
        if (all[i].stamp < all[i - 1].stamp) {
            ++backs;
            // A piece holds kPerPiece segments; the probe took the first picture.
            EXPECT_EQ(i, static_cast<size_t>(backs * kPerPiece * kFramesPerSegment - 1));
        } else {
            EXPECT_NEAR(static_cast<double>(all[i].stamp - all[i - 1].stamp), kPeriod, kPeriod / 2.0) << i;
        }
    }
    EXPECT_GE(backs, 2);
}

// A master playlist whose first variant names a local FIFO, which FFmpeg's
// own HLS reader refuses to open: the plug-in opens it neither, so no
// thread waits on it; the camera plays the other variant, and a stop ends
// it promptly.
TEST_F(LumenflowLive, AnHlsVariantOnALocalFileIsNeverOpened)
{
    LogCapture log;
    HlsServer server(Segments("sky", 1), kSegmentSeconds);
    const std::string fifo = (dir_ / "camera.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader of the FIFO shows as a writer's non-blocking open that works;
    // the writer then goes at once (which also frees a reader blocked in it).
    std::atomic<bool> watching{true};
    std::atomic<int> readers{0};
    std::thread watcher([&] {
        while (watching.load()) {
            if (const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
                ++readers;
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    TimedFrames frames;
    CamPluginCtx* ctx = StartTimed(server.MasterUrlFirstNaming("file://" + fifo), frames);
    const bool came = ctx != nullptr && frames.WaitForCount(kFramesPerSegment, 30);
    double took = 0.0;
    if (ctx != nullptr) {
        const double stopped = NowSeconds();
        cam_.stop(ctx);
        took = NowSeconds() - stopped;
        cam_.destroy(ctx);
    }
    watching = false;
    watcher.join();
    EXPECT_EQ(readers.load(), 0) << "the FIFO was opened";
    EXPECT_TRUE(came) << frames.Count() << " frames; " << ::testing::PrintToString(log.Texts());
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(frames.Lost(), 0) << ::testing::PrintToString(log.Texts());
}

// An MPEG-2 stream of small pictures for the RTSP peer.
std::string RtspPictures(const TempDir& dir)
{
    const fs::path file = dir / "clip.m2v";
    RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25", "-frames:v", "50", "-c:v", "mpeg2video", "-g", "5",
               "-f", "mpeg2video", file.string()});
    return ReadFile(file);
}

// The first of `times` at `from` or later; infinity when none is.
double FirstFrom(const std::vector<double>& times, double from)
{
    const auto at = std::lower_bound(times.begin(), times.end(), from);
    return at != times.end() ? *at : std::numeric_limits<double>::infinity();
}

// The last of `times` before `until`; 0 when none is.
double LastBefore(const std::vector<double>& times, double until)
{
    const auto at = std::lower_bound(times.begin(), times.end(), until);
    return at != times.begin() ? *(at - 1) : 0.0;
}

// The pauses between consecutive `times` longer than 0.5 s, in seconds
// and apart by spaces, for messages.
std::string Pauses(const std::vector<double>& times)
{
    std::string text;
    for (size_t i = 1; i < times.size(); ++i) {
        if (times[i] - times[i - 1] > 0.5)
            text += (text.empty() ? "" : " ") + ::testing::PrintToString(times[i] - times[i - 1]);
    }
    return text;
}

// Seconds from the last picture `peer` sent before the stream was told
// lost until it was: the silence the plug-in waited out, whenever the
// peer's thread and the test's got to run.
double SilenceBeforeLoss(const RtspPeer& peer, const TimedFrames& frames)
{
    return frames.LostAt() - LastBefore(peer.SendTimes(), frames.LostAt());
}

// A camera whose encoder hangs keeps the RTSP connection open and sends
// nothing more: the stream is lost once it has been silent for 2 s, and
// reopened.
TEST_F(LumenflowLive, AnRtspStreamThatFallsSilentIsLostAfterTwoSeconds)
{
    LogCapture log;
    RtspPeer peer(RtspPictures(dir_), 25);
    TimedFrames frames;
    CamPluginCtx* ctx = StartTimed(peer.Url(), frames);
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(frames.WaitForCount(10, 20));

    peer.FallSilent();
    ASSERT_TRUE(WaitFor([&] { return frames.Lost() > 0; }, 20));
    EXPECT_TRUE(log.ContainsFragment("[cam_lumenflow] read failed for " + peer.Url() + ": no data for 2 s"))
        << ::testing::PrintToString(log.Texts());
    const double noticed = SilenceBeforeLoss(peer, frames);
    EXPECT_GE(noticed, 1.9);
    EXPECT_LT(noticed, 3.5);
    EXPECT_TRUE(WaitForLog(log, "[cam_lumenflow] reconnected " + peer.Url(), 20));
    const size_t after = frames.Count();
    EXPECT_TRUE(frames.WaitForCount(after + 10, 20));
    cam_.stop(ctx);
    cam_.destroy(ctx);
    EXPECT_EQ(frames.Lost(), 1);
    // The peer sends whether read or not: its frames are never held up.
    EXPECT_FALSE(frames.Pulled());
}

// A link that delivers in bursts 1.5 s apart: the stream is not lost when
// a burst comes after 2.4 s, later than those before; once the camera falls
// silent it is lost, later than after the longest gap it showed. Each gap
// is timed from the peer's own record of what it sent, and the next one
// starts once the plug-in has had the burst that ended the last and the
// stream ran on at its pace for a while: a busy machine delays the peer
// and the plug-in, and must not run two gaps into one.
TEST_F(LumenflowLive, AStreamThatComesInBurstsIsNotLostAtAGapLikeThoseItShowed)
{
    constexpr size_t kBurst = 20;         // frames sent after a gap that must have come
    constexpr double kSteadyAfter = 0.5;  // seconds of the stream's pace before the next gap
    LogCapture log;
    RtspPeer peer(RtspPictures(dir_), 25);
    TimedFrames frames;
    CamPluginCtx* ctx = StartTimed(peer.Url(), frames);
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(frames.WaitForCount(10, 20));

    for (const double gap : {1.5, 1.5, 2.4}) {
        const double heldAt = NowSeconds();
        peer.Hold(gap);
        EXPECT_TRUE(WaitFor(
            [&] {
                const double resumed = FirstFrom(peer.SendTimes(), heldAt + gap);
                return frames.ArrivedSince(resumed) >= kBurst && NowSeconds() >= resumed + kSteadyAfter;
            },
            gap + 20, std::chrono::milliseconds(20)))
            << gap;
    }
    EXPECT_EQ(frames.Lost(), 0) << "pauses sent: " << Pauses(peer.SendTimes());
    EXPECT_FALSE(log.ContainsFragment("read failed")) << ::testing::PrintToString(log.Texts());

    peer.FallSilent();
    ASSERT_TRUE(WaitFor([&] { return frames.Lost() > 0; }, 20));
    EXPECT_TRUE(log.ContainsFragment("[cam_lumenflow] read failed for " + peer.Url()));
    const double noticed = SilenceBeforeLoss(peer, frames);
    EXPECT_GE(noticed, 2.4) << "pauses sent: " << Pauses(peer.SendTimes());
    EXPECT_LT(noticed, 2 * 2.4 + 3);
    cam_.stop(ctx);
    cam_.destroy(ctx);
}

}  // namespace
}  // namespace ov::test
