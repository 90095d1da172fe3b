// The built program in camera mode, end to end: the test camera plug-in
// plays a real H.264 synthetic-sky clip at its frame rate, the program saves
// the meteors into a real SQLite file and output root, serves HTTP over
// loopback, reports its memory and stops on SIGTERM or SIGINT without losing
// an event.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "MeteorClip.h"
#include "ProgramRunner.h"
#include "camera/Cam.h"
#include "config/Config.h"
#include "database/DataBase.h"
#include "support/FreeUdpPort.h"
#include "support/Polling.h"
#include "support/SkyVideo.h"
#include "support/SyntheticSky.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// How often a test looks at what the station has done so far.
constexpr std::chrono::milliseconds kPoll{10};
using json = nlohmann::json;
using Events = std::vector<std::shared_ptr<Simd::Motion::Detector::Meteor>>;

constexpr int kFps = 25;

// One meteor in a short 320x180 sky, and the index of its last frame.
struct Clip {
    fs::path file;
    int64_t lastMeteorFrame = 0;
    test::SkyPoint begin, end;
};

const test::TempDir& ClipDir()
{
    static const test::TempDir dir;
    return dir;
}

const Clip& MeteorClip()
{
    static const Clip clip = [] {
        test::SkyOptions options;
        options.width = 320;
        options.height = 180;
        options.seed = 21;
        options.starCount = 20;
        options.fps = kFps;
        test::SyntheticSky sky(options);
        test::MeteorScript m;
        m.start = {60, 45};
        m.direction = {1, 0.6};
        m.speed = 250;
        m.length = 15;
        m.brightness = 200;
        m.duration = 0.5;
        m.startTime = 0.6;
        const auto& mover = sky.MoverAt(sky.AddMeteor(m));
        Clip c;
        c.file = ClipDir() / "meteor.mp4";
        c.lastMeteorFrame = static_cast<int64_t>(std::ceil((m.startTime + m.duration) * kFps));
        c.begin = mover.BeginPoint();
        c.end = mover.EndPoint();
        test::WriteSkyVideo(sky, c.file, 40);
        return c;
    }();
    return clip;
}

bool NearPath(const Simd::Motion::Detector::Meteor& e, const Clip& clip)
{
    auto distance = [&](double x, double y) {
        const double dx = clip.end.x - clip.begin.x, dy = clip.end.y - clip.begin.y;
        const double t =
            std::clamp(((x - clip.begin.x) * dx + (y - clip.begin.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        return std::hypot(x - (clip.begin.x + t * dx), y - (clip.begin.y + t * dy));
    };
    return distance(e.beginX, e.beginY) <= 20 && distance(e.endX, e.endY) <= 20;
}

class CameraModeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(plugins);
        fs::create_directories(work);
        Link(fs::path(OV_TEST_SCAN_CAMERA_PLUGIN_DIR) / "cam_testscan.so");
        Link(fs::path(OV_TEST_VEXP_PLUGIN_DIR) / "vexp_opencv.so");
    }

    void Link(const fs::path& library, const std::string& name = {})
    {
        fs::create_symlink(library, plugins / (name.empty() ? library.filename().string() : name));
    }
    void UseSolver(const std::string& variant)
    {
        Link(fs::path(OV_TEST_SFSOLVE_PLUGIN_DIR) / variant / "sfsolve_test.so");
    }

    // A camera of the test plug-in playing the clip, counting its frames.
    json ClipCamera(int id, const std::string& name)
    {
        const json options = {{"test_clip", MeteorClip().file.string()},
                              {"test_counter", (work / (name + ".count")).string()}};
        return {{"id", id},
                {"name", name},
                {"type", "TESTSCAN"},
                {"device", "clip-" + name},
                {"fps", kFps},
                {"daytimeDetect", true},  // whatever the hour at the default station
                {"timeLimit", 1.0},       // a finished meteor leaves the detector after 1 s
                // Frames are stamped as they arrive, and a loaded machine
                // delivers them unevenly: no test of steady speed.
                {"speedCVMax", 0},
                {"camera_plugin_options", options.dump()},
                {"video_exporter_options", exporterOptions.dump()}};
    }

    void WriteConfig(const json& cameras, const json& extra = json::object())
    {
        json config = {{"db", "ov.db"},          {"data", out.string()}, {"plugin_dir", plugins.string()},
                       {"webaddr", "127.0.0.1"}, {"webport", 0},         {"cameras", cameras}};
        config.update(extra);
        test::WriteFile(work / "config.json", config.dump());
    }

    int64_t Delivered(const std::string& name) const
    {
        std::ifstream in(work / (name + ".count"));
        int64_t count = 0;
        in >> count;
        return count;
    }

    std::vector<fs::path> Sidecars() const
    {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".json")
                found.push_back(it->path());
        }
        return found;
    }

    Events SavedEvents() const
    {
        DataBase database((work / "ov.db").string());
        return database.GetMeteors(0, std::numeric_limits<int32_t>::max(), 1, 1000);
    }

    // Every row has its image, sidecar and clip, and every sidecar its row.
    void ExpectFilesAndRowsAgree(const Events& events) const
    {
        for (const auto& e : events) {
            EXPECT_GT(fs::file_size(e->picture), 0u) << e->picture;
            EXPECT_TRUE(json::accept(test::ReadFile(fs::path(e->picture).replace_extension(".json")))) << e->picture;
            EXPECT_FALSE(e->video.empty());
            EXPECT_TRUE(fs::exists(e->video)) << e->video;
        }
        EXPECT_EQ(Sidecars().size(), events.size());
    }

    static int WebPort(const std::string& output)
    {
        std::smatch match;
        static const std::regex listening("web server listening on 127\\.0\\.0\\.1:(\\d+)");
        return std::regex_search(output, match, listening) ? std::stoi(match[1]) : -1;
    }

    // GET /state answers 200.
    static void ExpectStateAnswers(httplib::Client& client)
    {
        const auto state = client.Get("/state");
        ASSERT_TRUE(state) << httplib::to_string(state.error());
        EXPECT_EQ(state->status, 200);
    }

    static size_t Find(const std::string& output, const std::string& text) { return output.find(text); }

    test::TempDir tmp;
    fs::path plugins = tmp / "plugins";
    fs::path work = tmp / "work";
    fs::path out = tmp / "events";
    json exporterOptions = json::object();
};

TEST_F(CameraModeEndToEnd, CamerasRunTheWebAnswersAndMeteorsAreSavedWhileRunning)
{
    UseSolver("nofixed");
    json roof = ClipCamera(1, "roof");
    roof["autoRecalibrationEnabled"] = true;
    // Not loaded: falls back to the only camera plug-in, row included.
    const json yard = {{"id", 2}, {"name", "yard"}, {"type", "ABSENT"}, {"device", "yard0"}, {"fps", kFps}};
    const json broken = {{"id", 3},
                         {"name", "broken"},
                         {"type", "TESTSCAN"},
                         {"device", "broken0"},
                         {"camera_plugin_options", json({{"test_fail", "open"}}).dump()}};
    WriteConfig(json::array({roof, yard, broken}));
    {
        // Rows for the first two cameras, the first with a type of its own:
        // a camera found directly writes nothing.
        DataBase database((work / "ov.db").string());
        for (const char* type : {"ROWTYPE", "ABSENT"}) {
            CamCfg row;
            row.type = type;
            database.AddCamera(row);
        }
    }
    test::RunningProgram run(test::StationProgram(), {}, work);
    ASSERT_TRUE(run.WaitForOutput("Web Server Started", 60)) << run.Output();
    httplib::Client client("127.0.0.1", WebPort(run.Output()));
    ExpectStateAnswers(client);
    EXPECT_TRUE(test::WaitFor([&] { return !Sidecars().empty(); }, 30, kPoll)) << run.Output();
    const auto missing = client.Get("/meteor/full/999999");
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->status, 200);

    run.Signal(SIGTERM);
    const auto r = run.Wait();
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string& o = r.output;
    EXPECT_NE(
        Find(o, "[warning] Automatic recalibration solver backend 'DEFAULT' lacks fixed-scale pointing support\n"),
        std::string::npos)
        << o;
    EXPECT_NE(Find(o,
                   "[warning] event_recalibration_startup camera_id=1 state=disabled "
                   "reason=default_solver_unsupported\n"),
              std::string::npos);
    EXPECT_EQ(Find(o, "camera_id=2 state=disabled"), std::string::npos);
    EXPECT_NE(Find(o, "[warning] Camera 'yard' type 'ABSENT' not available, falling back to 'TESTSCAN'\n"),
              std::string::npos);
    EXPECT_NE(Find(o, "[info] Opened TESTSCAN camera: clip-roof\n"), std::string::npos);
    EXPECT_NE(Find(o, "[info] Opened TESTSCAN camera: yard0\n"), std::string::npos);
    EXPECT_NE(Find(o, "CamPlugin: failed to open 'broken0'"), std::string::npos);
    EXPECT_EQ(Find(o, "Opened TESTSCAN camera: broken0"), std::string::npos);
    EXPECT_NE(Find(o, "[info] Exiting Orvanta\n"), std::string::npos);

    Config stored;
    DataBase database((work / "ov.db").string());
    ASSERT_TRUE(database.LoadConfig(stored));
    ASSERT_EQ(stored.cameras.size(), 2u);
    EXPECT_EQ(stored.cameras[0].type, "ROWTYPE");
    EXPECT_EQ(stored.cameras[1].id, 2);
    EXPECT_EQ(stored.cameras[1].type, "TESTSCAN");
    const Events events = SavedEvents();
    ASSERT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return NearPath(*e, MeteorClip()); }), 1)
        << o;
    ExpectFilesAndRowsAgree(events);
}

// The stream is down when the station starts: the camera is started again
// after the first wait of a lost stream and records once the stream is up.
TEST_F(CameraModeEndToEnd, ACameraDownAtStartUpRecordsOnceItsStreamIsUp)
{
    json roof = ClipCamera(1, "roof");
    json options = json::parse(roof["camera_plugin_options"].get<std::string>());
    options["test_fail_opens"] = 1;
    roof["camera_plugin_options"] = options.dump();
    WriteConfig(json::array({roof}));
    test::RunningProgram run(test::StationProgram(), {}, work);
    EXPECT_TRUE(test::WaitFor([&] { return !Sidecars().empty(); }, 90, kPoll)) << run.Output();
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(Find(r.output, "[error] Camera 'roof' (clip-roof) is not running: CamPlugin: failed to open 'clip-roof' "
                             "(type=TESTSCAN, status=4, error=stream not up yet); next attempt in 2 s\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(Find(r.output, "[info] Opened TESTSCAN camera: clip-roof\n"), std::string::npos) << r.output;
    const Events events = SavedEvents();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return NearPath(*e, MeteorClip()); }), 1)
        << r.output;
}

// The signal arrives right after the camera delivered the meteor's last
// frame: the meteor is still inside the camera, and is saved all the same.
TEST_F(CameraModeEndToEnd, SignalJustAfterTheLastMeteorFrameKeepsTheMeteor)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        fs::remove_all(out);
        fs::remove(work / "ov.db");
        fs::remove(work / "roof.count");
        WriteConfig(json::array({ClipCamera(1, "roof")}));
        test::RunningProgram run(test::StationProgram(), {}, work);
        ASSERT_TRUE(test::WaitFor([&] { return Delivered("roof") > MeteorClip().lastMeteorFrame; }, 60, kPoll))
            << run.Output();
        run.Signal(signal);
        const auto r = run.Wait();
        ASSERT_EQ(r.status, 0) << r.output;
        // Saved by the last event processing, after the camera handed it over.
        EXPECT_GT(r.output.find("Meteor Save !!"), Find(r.output, "[info] Exiting Orvanta\n")) << r.output;
        const Events events = SavedEvents();
        EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return NearPath(*e, MeteorClip()); }),
                  1)
            << r.output;
        ExpectFilesAndRowsAgree(events);
    }
}

// Each way recalibration stays off: the reason's lines for the cameras with
// automatic recalibration only.
TEST_F(CameraModeEndToEnd, RecalibrationPlanLinesFollowTheSolverFound)
{
    struct Case {
        const char* variant;  // sfsolve_test variant linked, or none
        const char* configuredType;
        const char* sentence;  // warning, or empty
        const char* reason;
    };
    const Case cases[] = {
        {nullptr, "", "Automatic recalibration DEFAULT solver backend not found", "default_solver_missing"},
        {"default", "OTHER", "Configured automatic recalibration solver backend 'OTHER' not found",
         "configured_solver_missing"},
        {"minor1", "DEFAULT", "Automatic recalibration solver backend 'DEFAULT' lacks fixed-scale pointing support",
         "configured_solver_unsupported"},
        {"noctx", "", "", nullptr},
    };
    const json options = {{"test_fail", "open"}};
    json watched = {{"id", 1},
                    {"name", "roof"},
                    {"type", "TESTSCAN"},
                    {"device", "roof0"},
                    {"autoRecalibrationEnabled", true},
                    {"camera_plugin_options", options.dump()}};
    json plain = {{"id", 2},
                  {"name", "yard"},
                  {"type", "TESTSCAN"},
                  {"device", "yard0"},
                  {"camera_plugin_options", options.dump()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant ? c.variant : "none");
        fs::remove(plugins / "sfsolve_test.so");
        if (c.variant != nullptr)
            UseSolver(c.variant);
        WriteConfig(json::array({watched, plain}), {{"skyfit_solver_type", c.configuredType}});
        test::RunningProgram run(test::StationProgram(), {}, work);
        ASSERT_TRUE(run.WaitForOutput("Web Server Started", 60)) << run.Output();
        run.Signal(SIGTERM);
        const auto r = run.Wait();
        ASSERT_EQ(r.status, 0) << r.output;
        if (*c.sentence != '\0') {
            EXPECT_NE(Find(r.output, std::string("[warning] ") + c.sentence + "\n"), std::string::npos) << r.output;
        }
        // The service fails to start when the solver makes no context.
        const std::string line = "[warning] event_recalibration_startup camera_id=1 state=disabled reason=" +
                                 std::string(c.reason ? c.reason : "");
        EXPECT_NE(Find(r.output, line), std::string::npos) << r.output;
        EXPECT_EQ(Find(r.output, "camera_id=2"), std::string::npos);
    }
}

// The signal arrives while the exporter is writing the event's clip. The
// camera runs at 5 frames a second, stamped and handed on at that pace, a
// pace a sanitized detector on a loaded machine keeps up with: no frame of
// the meteor is dropped.
TEST_F(CameraModeEndToEnd, SignalWhileAnEventIsSavedLetsTheSaveComplete)
{
    const fs::path mark = work / "saving";
    exporterOptions = {{"begin_mark", mark.string()}, {"end_delay_ms", 1500}};
    json roof = ClipCamera(1, "roof");
    roof["fps"] = 5;
    // The clip's meteor, made for 25 frames a second, lasts five times as
    // long and moves a fifth as fast at this pace.
    roof["timeLimit"] = 5.0;
    roof["speedLimit"] = -1;
    WriteConfig(json::array({roof}));
    test::RunningProgram run(test::StationProgram(), {}, work);
    ASSERT_TRUE(test::WaitFor([&] { return fs::exists(mark); }, 60, kPoll)) << run.Output();
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    ASSERT_EQ(r.status, 0) << r.output;
    const Events events = SavedEvents();
    ASSERT_GE(events.size(), 1u) << r.output;
    ExpectFilesAndRowsAgree(events);
}

// Web server, then cameras, then the last event processing, then the
// recalibration service.
TEST_F(CameraModeEndToEnd, ShutdownRunsInOrder)
{
    UseSolver("default");
    json roof = ClipCamera(1, "roof");
    roof["autoRecalibrationEnabled"] = true;
    WriteConfig(json::array({roof}));
    test::RunningProgram run(test::StationProgram(), {}, work);
    ASSERT_TRUE(run.WaitForOutput("Web Server Started", 60)) << run.Output();
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string& o = r.output;
    const size_t exiting = Find(o, "[info] Exiting Orvanta\n");
    const size_t cameraStop = Find(o, "TESTSCAN stop");
    const size_t serviceStopped = Find(o, "service_stopped");
    ASSERT_NE(exiting, std::string::npos) << o;
    ASSERT_NE(cameraStop, std::string::npos) << o;
    ASSERT_NE(serviceStopped, std::string::npos) << o;
    EXPECT_LT(exiting, cameraStop);
    EXPECT_LT(cameraStop, serviceStopped);
    EXPECT_EQ(Find(o, "event_recalibration_startup camera_id=1 state=disabled reason=default"), std::string::npos);
}

TEST_F(CameraModeEndToEnd, WithoutCamerasTheStationRunsAndStopsTheSame)
{
    WriteConfig(json::array());
    test::RunningProgram run(test::StationProgram(), {}, work);
    ASSERT_TRUE(run.WaitForOutput("Web Server Started", 60)) << run.Output();
    run.Signal(SIGINT);
    const auto r = run.Wait();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(Find(r.output, "[info] Exiting Orvanta\n"), std::string::npos);
    // No solver at all: the plan's sentence, and no camera lines.
    EXPECT_NE(Find(r.output, "[warning] Automatic recalibration DEFAULT solver backend not found\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(Find(r.output, "event_recalibration_startup"), std::string::npos);
}

// A signal while a camera opens: the web server is up meanwhile, the plug-in
// is asked to stop beside its open, the start undoes itself and shutdown
// follows.
TEST_F(CameraModeEndToEnd, SignalWhileACameraOpensUndoesItsStart)
{
    json roof = ClipCamera(1, "roof");
    roof["camera_plugin_options"] =
        json({{"test_open_delay_ms", 1500}, {"test_clip", MeteorClip().file.string()}}).dump();
    WriteConfig(json::array({roof}));
    test::RunningProgram run(test::StationProgram(), {}, work);
    ASSERT_TRUE(run.WaitForOutput("TESTSCAN open device=clip-roof", 60)) << run.Output();
    ASSERT_TRUE(run.WaitForOutput("Web Server Started", 60)) << run.Output();
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Find(r.output, "Opened TESTSCAN camera: clip-roof"), std::string::npos) << r.output;
    EXPECT_NE(Find(r.output, "TESTSCAN close"), std::string::npos) << r.output;
    EXPECT_NE(Find(r.output, "[info] Exiting Orvanta\n"), std::string::npos);
}

// A network camera whose source sends nothing (UDP on loopback, nobody
// sending) holds up neither the web server, nor the camera after it, nor a
// stop: SIGTERM and SIGHUP end the station within seconds, with status 0.
TEST_F(CameraModeEndToEnd, ASilentNetworkCameraHoldsUpNothing)
{
    Link(test::ShippedPluginDir() / "cam_lumenflow.so");
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const std::string device = "udp://127.0.0.1:" + std::to_string(test::FreeUdpPort());
        const json silent = {{"id", 1}, {"name", "silent"}, {"type", "LIBAV"}, {"device", device}};
        WriteConfig(json::array({silent, ClipCamera(2, "roof")}));
        const auto started = std::chrono::steady_clock::now();
        test::RunningProgram run(test::StationProgram(), {}, work);
        ASSERT_TRUE(run.WaitForOutput("Web Server Started", 15)) << run.Output();
        httplib::Client client("127.0.0.1", WebPort(run.Output()));
        ExpectStateAnswers(client);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 15.0);
        EXPECT_TRUE(run.WaitForOutput("[info] Opened TESTSCAN camera: clip-roof", 15)) << run.Output();

        const auto signalled = std::chrono::steady_clock::now();
        run.Signal(signal);
        const auto r = run.Wait();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(), 5.0);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(Find(r.output, "[info] Exiting Orvanta\n"), std::string::npos) << r.output;
        EXPECT_EQ(Find(r.output, "Opened LIBAV camera"), std::string::npos) << r.output;
    }
}

// A recorded clip of four meteors as a camera is played at its own rate:
// the detector keeps up, no frame is dropped, and the four meteors are
// saved from the one pass over the file, whose end is said once. (Nothing
// follows the last frame, so the meteors still held then are saved as the
// station stops.)
TEST_F(CameraModeEndToEnd, ARecordedFileAsACameraSavesEveryMeteorOfItsPass)
{
    Link(test::ShippedPluginDir() / "cam_lumenflow.so");
    const fs::path clip = work / "sky.mp4";
    fs::copy_file(test::FourMeteorClip(), clip);
    const json camera = {{"id", 1},
                         {"name", "file"},
                         {"type", "LIBAV"},
                         {"device", clip.string()},
                         {"fps", kFps},
                         {"daytimeDetect", true},  // whatever the hour at the default station
                         {"timeLimit", 1.0},       // a finished meteor leaves the detector after 1 s
                         // Frames are stamped as they arrive, and a loaded
                         // machine delivers them unevenly: no test of steady speed.
                         {"speedCVMax", 0},
                         {"video_exporter_options", exporterOptions.dump()}};
    WriteConfig(json::array({camera}));
    test::RunningProgram run(test::StationProgram(), {}, work);
    const std::string end = "[cam_lumenflow] end of " + clip.string() + " after 80 frames; capture ends";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.WaitForOutput(end, 60)) << run.Output();
    // 79 frame periods from the first frame to the last (read as fast as it
    // decodes, the clip took a fraction of a second).
    EXPECT_GT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 79.0 / kFps);
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Find(r.output, "dropped incoming frame"), std::string::npos) << r.output;
    EXPECT_EQ(Find(r.output, end), r.output.rfind(end));
    const Events events = SavedEvents();
    // Which meteor a failing run lost: each row's start, length and path.
    std::string rows;
    for (const auto& e : events)
        rows += std::to_string(e->eventTime) + " s, " + std::to_string(e->duration) + " s long, (" +
                std::to_string(e->beginX) + "," + std::to_string(e->beginY) + ")->(" + std::to_string(e->endX) +
                "," + std::to_string(e->endY) + ")\n";
    EXPECT_EQ(events.size(), 4u) << rows << r.output;
    ExpectFilesAndRowsAgree(events);
}

TEST_F(CameraModeEndToEnd, MemoryReportCarriesTheCameraLines)
{
    WriteConfig(json::array({ClipCamera(1, "roof")}));
    test::RunningProgram run(test::StationProgram(), {}, work, {"OV_MEMMON_RSS_WARN_MB=1", "OV_MEMMON_INTERVAL_MS=0"});
    ASSERT_TRUE(run.WaitForOutput("MemoryMonitor cam mem pending meteors=", 60)) << run.Output();
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(Find(r.output, "[warning] MemoryMonitor reason=rss_warn rss="), std::string::npos) << r.output;
    EXPECT_NE(Find(r.output, "[warning] MemoryMonitor queues meteor="), std::string::npos);
    EXPECT_NE(Find(r.output, " cameras=1\n"), std::string::npos);
    EXPECT_NE(Find(r.output, "[warning] MemoryMonitor cam name=roof id=1 cam_type=TESTSCAN detector=builtin"),
              std::string::npos);
    EXPECT_NE(Find(r.output, "[warning] MemoryMonitor cam mem cfg mask="), std::string::npos);
}

TEST_F(CameraModeEndToEnd, APasswordInTheDeviceUrlNeverReachesTheLog)
{
    json roof = ClipCamera(1, "roof");
    roof["device"] = "rtsp://viewer:hunter2@127.0.0.1:9/live?token=t0ken";
    WriteConfig(json::array({roof}));
    // Every level: no line of any level may carry the secrets.
    test::RunningProgram run(test::StationProgram(), {"-v", "0"}, work);
    ASSERT_TRUE(run.WaitForOutput("Web Server Started", 60)) << run.Output();
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(Find(r.output, "[info] Opened TESTSCAN camera: rtsp://viewer:***@127.0.0.1:9/live?token=***\n"),
              std::string::npos)
        << r.output;
    const std::string log = test::ReadFile(work / "ov_log.txt");
    EXPECT_NE(Find(log, "[info] Opened TESTSCAN camera: "), std::string::npos);
    for (const char* secret : {"hunter2", "t0ken"}) {
        EXPECT_EQ(Find(log, secret), std::string::npos) << log;
        EXPECT_EQ(Find(r.output, secret), std::string::npos) << r.output;
    }
}

}  // namespace
}  // namespace ov
