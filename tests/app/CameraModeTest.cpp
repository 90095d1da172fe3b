// Camera mode in this process: the masks it publishes, and a whole run with
// one camera, web requests over loopback and memory reports, stopped by
// SIGTERM (the suite runs under ThreadSanitizer too).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/CameraMasks.h"
#include "app/CameraMode.h"
#include "app/StartUp.h"
#include "config/Config.h"
#include "plugin_host/DynLib.h"
#include "support/LogCapture.h"
#include "support/Polling.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// How often a test looks at what the station has done so far.
constexpr std::chrono::milliseconds kPoll{10};
using json = nlohmann::json;

Cam::Image GrayMask(size_t width, size_t height, uint8_t level)
{
    Cam::Image mask(width, height, Cam::Image::Gray8);
    for (size_t y = 0; y < height; ++y)
        std::fill(mask.data + y * mask.stride, mask.data + y * mask.stride + width, level);
    return mask;
}

TEST(CameraMasks, PixelsAbove127BecomeSetAndTheRestClear)
{
    Cam::Image mask = GrayMask(5, 3, 0);
    const uint8_t row[5] = {0, 127, 128, 200, 255};
    for (size_t y = 0; y < 3; ++y)
        std::copy(row, row + 5, mask.data + y * mask.stride);
    CamCfg camera;
    camera.id = 4;
    camera.name = "roof";
    ::CameraMaskSnapshotStore store;
    test::LogCapture log;
    PublishCameraMask(store, camera, BinarizedMask(mask), "Camera");
    const auto snapshot = store.Get(4);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->width, 5u);
    ASSERT_EQ(snapshot->height, 3u);
    for (size_t y = 0; y < 3; ++y) {
        const uint8_t* p = snapshot->data + y * snapshot->stride;
        EXPECT_EQ(std::vector<int>(p, p + 5), (std::vector<int>{0, 0, 255, 255, 255})) << "row " << y;
    }
    EXPECT_TRUE(log.Texts().empty());
    // The source mask is left as it was.
    EXPECT_EQ(mask.data[1], 127);
    EXPECT_EQ(mask.data[2], 128);
}

TEST(CameraMasks, NoMaskErasesSilentlyAndABadOneIsWarnedAbout)
{
    CamCfg camera;
    camera.id = 2;
    camera.name = "yard";
    ::CameraMaskSnapshotStore store;
    ASSERT_TRUE(store.PublishValid(2, GrayMask(4, 4, 255), 4));
    test::LogCapture log;
    PublishCameraMask(store, camera, BinarizedMask(Cam::Image()), "Camera");
    EXPECT_FALSE(store.Get(2));
    EXPECT_TRUE(log.Texts().empty());

    ASSERT_TRUE(store.PublishValid(2, GrayMask(4, 4, 255), 4));
    Cam::Image color(4, 4, Cam::Image::Bgr24);
    std::fill(color.data, color.data + color.stride * 4, 200);
    const Cam::Image same = BinarizedMask(color);
    EXPECT_EQ(same.data, color.data) << "not gray: published as it is";
    PublishCameraMask(store, camera, same, "Camera");
    EXPECT_FALSE(store.Get(2));
    const Cam::Image heightOnly(0, 3, 0, Cam::Image::Gray8, nullptr);
    PublishCameraMask(store, camera, BinarizedMask(heightOnly), "Camera");
    EXPECT_EQ(log.Texts(spdlog::level::warn),
              (std::vector<std::string>{"Camera 'yard' mask is invalid", "Camera 'yard' mask is invalid"}));
}

size_t CountContaining(const test::LogCapture& log, const std::string& fragment)
{
    size_t n = 0;
    for (const std::string& text : log.Texts())
        n += text.find(fragment) != std::string::npos;
    return n;
}

int ListeningPort(const test::LogCapture& log)
{
    static const std::regex listening("web server listening on 127\\.0\\.0\\.1:(\\d+)");
    for (const std::string& text : log.Texts()) {
        std::smatch match;
        if (std::regex_search(text, match, listening))
            return std::stoi(match[1]);
    }
    return -1;
}

class CameraModeInProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        DynLib::KeepClosedLibrariesMapped(true);
        fs::create_directories(plugins);
        fs::create_symlink(fs::path(OV_TEST_CAMERA_PLUGIN_DIR) / "cam_test.so", plugins / "cam_test.so");
        fs::create_symlink(fs::path(OV_TEST_VEXP_PLUGIN_DIR) / "vexp_opencv.so", plugins / "vexp_opencv.so");
        // Before any thread runs: a report on every pass.
        setenv("OV_MEMMON_RSS_WARN_MB", "1", 1);
        setenv("OV_MEMMON_INTERVAL_MS", "0", 1);
        setenv("OV_MEMMON_LOG_COOLDOWN_SEC", "0", 1);
    }
    void TearDown() override
    {
        unsetenv("OV_MEMMON_RSS_WARN_MB");
        unsetenv("OV_MEMMON_INTERVAL_MS");
        unsetenv("OV_MEMMON_LOG_COOLDOWN_SEC");
    }

    // The test camera "roof", 160x120, with its plug-in's options.
    static json RoofCamera(int fps, const json& pluginOptions)
    {
        return {{"id", 1},      {"name", "roof"}, {"type", "TESTCAM"}, {"device", "roof0"},
                {"width", 160}, {"height", 120},  {"fps", fps},        {"camera_plugin_options", pluginOptions.dump()}};
    }

    // A station of one camera that files below `dir` and serves on a free
    // loopback port.
    json StationFile(const fs::path& dir, const json& camera) const
    {
        return {{"db", (dir / "ov.db").string()},
                {"data", (dir / "events").string()},
                {"plugin_dir", plugins.string()},
                {"webaddr", "127.0.0.1"},
                {"webport", 0},
                {"cameras", json::array({camera})}};
    }

    test::TempDir tmp;
    fs::path plugins = tmp / "plugins";
};

TEST_F(CameraModeInProcess, OneCameraWithWebRequestsAndMemoryReportsStopsCleanly)
{
    // A dark sky with a bright spot crossing it, a little slower than the
    // detector paces itself.
    const json cameraOptions = {{"test_interval_ms", 12}, {"test_meteor", {30, 50, 20, 20, 140, 100}}};
    json camera = RoofCamera(100, cameraOptions);
    camera["daytimeDetect"] = true;
    camera["timeLimit"] = 1.0;
    camera["regionWidthThresh"] = 2;
    test::WriteFile(tmp / "config.json", StationFile(tmp.Path(), camera).dump());
    bool loaded = false;
    Config config((tmp / "config.json").string(), &loaded);
    ASSERT_TRUE(loaded);
    test::LogCapture log;
    StationCore core(config, config.data);
    MeteorQueue queue(20);

    std::atomic<int> answered{0};
    std::atomic<bool> signalled{false};
    std::thread client([&] {
        if (test::WaitFor([&] { return log.Contains("Web Server Started"); }, 60, kPoll)) {
            httplib::Client http("127.0.0.1", ListeningPort(log));
            http.set_read_timeout(10, 0);
            const auto start = std::chrono::steady_clock::now();
            // Requests until two reports with the camera's lines are out and
            // the meteor was saved (or had time enough for it).
            auto enough = [&] {
                const bool meteorChance = log.Contains("Meteor Save !!") ||
                                          std::chrono::steady_clock::now() - start > std::chrono::seconds(8);
                return answered.load() >= 20 && CountContaining(log, "MemoryMonitor cam name=roof") >= 2 &&
                       meteorChance;
            };
            while (!enough() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
                for (const char* path : {"/state", "/live/0", "/meteor/0/0/2000000000/1"}) {
                    if (const auto reply = http.Get(path); reply && reply->status > 0)
                        answered.fetch_add(1);
                }
            }
        }
        signalled = true;
        kill(getpid(), SIGTERM);
    });
    const int status = RunCameraMode(core, config, queue);
    client.join();
    EXPECT_TRUE(signalled.load());
    EXPECT_EQ(status, 0);
    EXPECT_GE(answered.load(), 20);
    EXPECT_GE(CountContaining(log, "MemoryMonitor cam name=roof id=1 cam_type=TESTCAM"), 2u);
    EXPECT_TRUE(log.Contains("Opened TESTCAM camera: roof0"));
    EXPECT_TRUE(log.Contains("Exiting Orvanta"));
    EXPECT_EQ(queue.size_approx(), 0u) << "the last pass saves what the cameras handed over";
}

// A site where the Sun stands high now: its longitude has solar noon at
// this moment, on the equator.
json NoonSite()
{
    const double utcHours = std::fmod(static_cast<double>(std::time(nullptr)) / 3600.0, 24.0);
    const double longitude = (12.0 - utcHours) * 15.0;
    return {{"name", "Noon"}, {"longitude", longitude}, {"latitude", 0.0}, {"utcoffset", std::round(longitude / 15.0)}};
}

TEST_F(CameraModeInProcess, TheSiteThatPausesDetectionByDayIsNamed)
{
    const json camera = RoofCamera(25, {{"test_interval_ms", 20}});
    const std::string builtIn =
        "The configuration has no \"station\" block: detection pauses while the Sun is up at the built-in site "
        "'MySite' (longitude 110, latitude 23, UTC+8); set \"station\" (\"longitude\", \"latitude\", "
        "\"utcoffset\") to the cameras' own site";
    for (const bool withStation : {true, false}) {
        SCOPED_TRACE(withStation);
        const fs::path dir = tmp / (withStation ? "noon" : "builtin");
        fs::create_directories(dir);
        json file = StationFile(dir, camera);
        if (withStation)
            file["station"] = NoonSite();
        test::WriteFile(dir / "config.json", file.dump());
        bool loaded = false;
        Config config((dir / "config.json").string(), &loaded);
        ASSERT_TRUE(loaded);
        test::LogCapture log;
        StationCore core(config, config.data);
        MeteorQueue queue(20);
        const std::string awaited = withStation ? "detection paused for daylight at the site 'Noon'" : builtIn;
        std::thread stopper([&] {
            test::WaitFor([&] { return log.Contains("Web Server Started") && log.ContainsFragment(awaited); }, 60,
                          kPoll);
            // Frames go on arriving: the pause is still told once.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(getpid(), SIGTERM);
        });
        EXPECT_EQ(RunCameraMode(core, config, queue), 0);
        stopper.join();

        const auto warnings = log.Texts(spdlog::level::warn);
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), builtIn), withStation ? 0 : 1);
        if (!withStation)
            continue;
        std::vector<std::string> pauses;
        for (const std::string& text : log.Texts(spdlog::level::info))
            if (text.find("detection paused") != std::string::npos)
                pauses.push_back(text);
        ASSERT_EQ(pauses.size(), 1u);
        static const std::regex paused(
            "Cam id=1 name='roof': detection paused for daylight at the site 'Noon' \\(longitude [-+.e0-9]+, latitude "
            "0, UTC[+-][0-9]+\\) until [0-2][0-9]:[0-5][0-9] local time; set \"daytimeDetect\" to detect by day");
        EXPECT_TRUE(std::regex_match(pauses[0], paused)) << pauses[0];
        EXPECT_FALSE(log.ContainsFragment("detection resumed"));
    }
}

}  // namespace
}  // namespace ov
