// The live route while a real camera captures on its plug-in's thread and
// its detector runs: one preview per new frame, and many clients at once
// without a lost frame, a bad image or a lost meteor.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "WebTestKit.h"
#include "camera/CamPlugin.h"
#include "detector/BuiltinDetectorBackend.h"
#include "events/Detect.h"
#include "events/VideoExporter.h"
#include "plugin_host/PluginManager.h"
#include "simd/SimdLib.h"

namespace ov::test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kShort = true;  // the race checker runs everything many times slower
#else
constexpr bool kShort = false;
#endif

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kIntervalMs = 12;  // the test camera's pace
constexpr const char* kNoFrame = "Fail to get frame";

// The frames the detector was given, by number (the test camera writes
// frame i % 256 into its first pixel).
using FramesSeen = std::array<std::atomic<bool>, 256>;
// The time the detector was given for each frame, by number.
using FrameTimes = std::array<std::atomic<double>, 256>;

// The built-in detector, counting the frames it is given.
class CountingBackend : public IDetectorBackend {
public:
    CountingBackend(std::atomic<uint64_t>* frames, FramesSeen* seen, FrameTimes* times)
        : frames_(frames), seen_(seen), times_(times)
    {
    }
    int PreferredFormat() override { return inner_.PreferredFormat(); }
    void Configure(const Simd::Motion::Options& options, const Mask& mask) override { inner_.Configure(options, mask); }
    MeteorList NextFrame(std::shared_ptr<FrameBundle> bundle, double t) override
    {
        const uint8_t number = bundle->Gray8().data[0];
        (*times_)[number] = t;
        (*seen_)[number] = true;
        frames_->fetch_add(1);
        return inner_.NextFrame(std::move(bundle), t);
    }
    MeteorList Finish() override { return inner_.Finish(); }
    MeteorList FinishStopped() override { return inner_.FinishStopped(); }
    void Clear() override { inner_.Clear(); }
    void SetOption(const std::string& key, const std::string& value) override { inner_.SetOption(key, value); }
    int TrackingObjectCount() override { return inner_.TrackingObjectCount(); }
    int MovingRegionCount() override { return inner_.MovingRegionCount(); }
    std::vector<std::string> DescribeMemory() override { return inner_.DescribeMemory(); }

private:
    std::atomic<uint64_t>* frames_;
    FramesSeen* seen_;
    FrameTimes* times_;
    BuiltinDetectorBackend inner_;
};

// The size of the PNG image in `base64`; 0 x 0 when it is not one.
std::pair<size_t, size_t> PngSize(const std::string& base64)
{
    const auto png = Base64Decode(base64);
    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = SimdPixelFormatBgr24;
    uint8_t* pixels = SimdImageLoadFromMemory(png.data(), png.size(), &stride, &width, &height, &format);
    if (pixels == nullptr)
        return {0, 0};
    SimdFree(pixels);
    return {width, height};
}

class WebCameraRun : public WebFixture, public ::testing::Test {
protected:
    void SetUp() override
    {
        manager.LoadDir(OV_TEST_CAMERA_PLUGIN_DIR);
        manager.LoadDir(OV_TEST_VEXP_PLUGIN_DIR);
        ASSERT_NE(manager.cameras.Get("TESTCAM"), nullptr);
        ASSERT_NE(manager.videoExporters.Get("OPENCV"), nullptr);
        cfg.data = (dir / "out").string();
        cfg.detConf = -1.0f;
        StartServer();
        ASSERT_GT(port, 0);
    }

    // The camera delivers `frames` frames of a dark sky, a meteor crossing
    // it halfway through, then idles.
    void StartCamera(int frames)
    {
        CamCfg camCfg;
        camCfg.id = 1;
        camCfg.name = "west";
        camCfg.width = kWidth;
        camCfg.height = kHeight;
        camCfg.daytimeDetect = true;
        // Frames come a little slower than the detector paces itself, so
        // that a loaded machine drops some but the meteor's frames mostly
        // pass.
        camCfg.fps = 100;
        // The plug-in's meteor is a 5 px spot: keep regions of that size.
        camCfg.regionWidthThresh = 2;
        meteorFirst = frames / 2;
        meteorLast = meteorFirst + 20;
        const int first = meteorFirst, last = meteorLast;
        camCfg.camera_plugin_options = "{\"test_frames\":" + std::to_string(frames) +
                                       ",\"test_interval_ms\":" + std::to_string(kIntervalMs) + ",\"test_meteor\":[" +
                                       std::to_string(first) + "," + std::to_string(last) +
                                       ",20,20,140,100],\"test_pace_log\":\"" + PaceLog().string() + "\"}";
        cfg.cameras = {camCfg};
        cam = std::make_shared<CamPlugin>(camCfg, &queue, StationCfg(), *manager.cameras.Get("TESTCAM"),
                                          std::make_unique<CountingBackend>(&processed, &seen, &times));
        cameras.push_back(cam);
        cam->PrepareStart();
        ASSERT_TRUE(cam->Start());
    }

    std::filesystem::path PaceLog() const { return dir / "pace.txt"; }

    // Whether the camera kept its pace over the meteor's frames: each was
    // meant to be captured one interval after the one before. A capture
    // thread held up longer than that starts its pace anew, and its meteor,
    // which moves by frames, then crosses a sky no camera sees.
    bool PaceKeptOverTheMeteor(std::string& steps) const
    {
        std::ifstream in(PaceLog());
        std::vector<long long> due(static_cast<size_t>(meteorLast) + 1, -1);
        long long index = 0, micros = 0;
        while (in >> index >> micros)
            if (index >= 0 && index <= meteorLast)
                due[static_cast<size_t>(index)] = micros;
        bool kept = true;
        for (int i = meteorFirst + 1; i <= meteorLast; ++i) {
            const long long step = due[static_cast<size_t>(i)] - due[static_cast<size_t>(i - 1)];
            steps += " " + std::to_string(std::lround(static_cast<double>(step) / 1000.0));
            kept = kept && due[static_cast<size_t>(i - 1)] >= 0 && step == kIntervalMs * 1000;
        }
        return kept;
    }

    // Every delivered frame is either processed or counted as dropped.
    void ExpectAllFramesAccountedFor(uint64_t delivered)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The ring's count is raised just after a push, so it can dip below
        // zero for a moment while the detect thread takes the frame: wait for
        // it to settle too.
        while ((processed.load() + cam->frameQueueDrops.load() < delivered || cam->frameQueueCount.load() != 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(processed.load() + cam->frameQueueDrops.load(), delivered)
            << "processed " << processed.load() << ", dropped " << cam->frameQueueDrops.load();
        EXPECT_EQ(cam->frameQueueCount.load(), 0);
    }

    // Stops the camera (its unfinished meteors are handed on) and saves
    // what the detector found, as event processing does.
    void StopAndSaveMeteors()
    {
        cam->Stop(true);
        VideoExporter exporter;
        exporter.SetBackend(*manager.videoExporters.Get("OPENCV"));
        ASSERT_TRUE(exporter.Configure("{}"));
        DetectContext ctx;
        ctx.db = &db;
        ctx.config = &cfg;
        ctx.videoExporter = &exporter;
        ctx.dbMutex = &dbMutex;
        Detect(queue, ctx);
    }

    void TearDown() override
    {
        StopServerAndCamera(cam);
    }

    LogCapture quiet;
    MeteorQueue queue;
    PluginManager manager;
    std::atomic<uint64_t> processed{0};
    FramesSeen seen{};
    FrameTimes times{};
    int meteorFirst = 0;  // the frames the meteor crosses (below 256)
    int meteorLast = 0;
    std::shared_ptr<CamPlugin> cam;
};

TEST_F(WebCameraRun, PreviewOfTheRunningCameraIsServedOncePerFrame)
{
    constexpr int kFrames = 60;
    StartCamera(kFrames);
    ExpectAllFramesAccountedFor(kFrames);
    // The capture thread is idle now: its last frame is served once.
    auto res = Client().Get("/live/0");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(PngSize(res->body), (std::pair<size_t, size_t>{kWidth / 2, kHeight / 2}));
    auto again = Client().Get("/live/0");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, kNoFrame);
}

TEST_F(WebCameraRun, ManyClientsTakePreviewsWhileTheDetectorRuns)
{
    const int frames = kShort ? 120 : 300;
    const int clients = kShort ? 4 : 16;
    const int maxRequests = kShort ? 200 : 2000;
    StartCamera(frames);

    // One request before the crowd: the HTTP library sets up its own static
    // tables on first use, out of sight of the race checker (it is not
    // instrumented), which would otherwise report their first readers.
    ASSERT_TRUE(Client().Get("/live/0"));

    std::atomic<int> sent{0}, images{0}, bad{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            httplib::Client client = Client();
            while (sent.fetch_add(1) < maxRequests && std::chrono::steady_clock::now() < deadline &&
                   processed.load() + cam->frameQueueDrops.load() < static_cast<uint64_t>(frames)) {
                auto res = client.Get("/live/0");
                if (!res || res->status != 200) {
                    ++bad;
                } else if (res->body != kNoFrame) {
                    if (PngSize(res->body) == std::pair<size_t, size_t>{kWidth / 2, kHeight / 2})
                        ++images;
                    else
                        ++bad;
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(images.load(), 0);

    ExpectAllFramesAccountedFor(static_cast<uint64_t>(frames));
    StopAndSaveMeteors();
    // A machine too busy for the crowd and the detector at once drops
    // frames as a live camera must; the meteor is owed when every one of
    // its frames reached the detector.
    int meteorFramesSeen = 0;
    for (int i = meteorFirst; i <= meteorLast; ++i)
        meteorFramesSeen += seen[static_cast<size_t>(i)] ? 1 : 0;
    const auto rows = db.Storage().GetAll<MeteorRecord>();
    if (meteorFramesSeen <= meteorLast - meteorFirst) {
        std::cout << "the detector was given " << meteorFramesSeen << " of the meteor's "
                  << meteorLast - meteorFirst + 1 << " frames (dropped " << cam->frameQueueDrops.load() << " of "
                  << frames << "): not owed\n";
        return;
    }
    // Likewise a test camera held up so long that it started its pace anew
    // within the meteor.
    std::string paceSteps;
    if (!PaceKeptOverTheMeteor(paceSteps)) {
        std::cout << "the camera's pace over the meteor's frames (ms):" << paceSteps << ": not owed\n";
        return;
    }
    std::string steps;
    for (int i = meteorFirst + 1; i <= meteorLast; ++i)
        steps += " " + std::to_string(std::lround(1000.0 * (times[static_cast<size_t>(i)] - times[static_cast<size_t>(i - 1)])));
    ASSERT_FALSE(rows.empty()) << "the meteor of the clip was not saved; its frames, meant " << kIntervalMs
                               << " ms apart, were timed apart by (ms)" << steps;
    EXPECT_FALSE(rows.front().video.empty());
}

// A household of keep-alive clients reading the page, the state, the event
// list and an event with a 4 MB clip, all at once on a busy machine: every
// request is answered (at worst with a 503), none is met by a closed
// connection.
class WebClientCrowd : public WebFixture, public ::testing::Test {
protected:
    void SetUp() override
    {
        std::mt19937 random(5);
        std::string clip(4 << 20, '\0');
        for (auto& b : clip)
            b = static_cast<char>(random());
        std::filesystem::create_directories(dir / "ev");
        WriteFile(dir / "ev" / "e.png", std::string(30 * 1024, 'p'));
        WriteFile(dir / "ev" / "e.mp4", clip);
        MeteorRecord m;
        m.eventTime = 1000;
        m.picture = (dir / "ev" / "e.png").string();
        m.video = (dir / "ev" / "e.mp4").string();
        id = static_cast<int32_t>(db.Storage().Insert(m));
        StartServer();
        ASSERT_GT(port, 0);
    }

    LogCapture quiet;
    int32_t id = 0;
};

TEST_F(WebClientCrowd, EveryRequestOfAHundredKeepAliveClientsIsAnswered)
{
    const int clients = kShort ? 20 : 100;
    const auto runFor = std::chrono::seconds(kShort ? 10 : 30);
    const std::vector<std::string> paths = {"/", "/state", "/meteor/1/10/0/2000", "/meteor/full/" + std::to_string(id)};
    std::atomic<int> counts[4] = {};
    std::atomic<int> retriesWithoutReply{0};
    const auto end = std::chrono::steady_clock::now() + runFor;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * c));  // staggered starts
            KeepAliveClient client(port);
            for (size_t i = static_cast<size_t>(c); std::chrono::steady_clock::now() < end; ++i) {
                const std::string& path = paths[i % paths.size()];
                Outcome outcome = client.Get(path);
                if (outcome == Outcome::NoReply) {
                    // Once more, on a fresh connection.
                    outcome = client.Get(path);
                    if (outcome == Outcome::NoReply)
                        ++retriesWithoutReply;
                    else
                        ++counts[static_cast<int>(Outcome::NoReply)];
                }
                ++counts[static_cast<int>(outcome)];
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const int answered = counts[static_cast<int>(Outcome::Answered)].load();
    std::cout << answered << " answered, " << counts[static_cast<int>(Outcome::Busy)].load() << " busy, "
              << counts[static_cast<int>(Outcome::NoReply)].load() << " closed without a reply\n";
    EXPECT_GT(answered, 0);
    EXPECT_EQ(counts[static_cast<int>(Outcome::NoReply)].load(), 0);
    EXPECT_EQ(retriesWithoutReply.load(), 0);
    EXPECT_EQ(counts[static_cast<int>(Outcome::Broken)].load(), 0);
}

}  // namespace
}  // namespace ov::test
