// The built program scanning real H.264 clips from the synthetic-sky kit
// with the shipped FFmpeg camera plug-in, end to end: clips in, event files
// and "meteor" rows out.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MeteorClip.h"
#include "ProgramRunner.h"
#include "app/CommandLine.h"
#include "app/FileScanMode.h"
#include "database/DataBase.h"
#include "support/DamagedDatabase.h"
#include "support/Polling.h"
#include "support/SkyVideo.h"
#include "support/SyntheticSky.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Texts = std::vector<std::string>;
using test::SkyPoint;

// A scripted path: a meteor's, an aircraft's or a flash's (begin == end).
struct Path {
    SkyPoint begin, end;
};

double DistanceToPath(SkyPoint p, const Path& path)
{
    const double dx = path.end.x - path.begin.x, dy = path.end.y - path.begin.y;
    const double length2 = dx * dx + dy * dy;
    const double t =
        length2 > 0 ? std::clamp(((p.x - path.begin.x) * dx + (p.y - path.begin.y) * dy) / length2, 0.0, 1.0) : 0.0;
    return std::hypot(p.x - (path.begin.x + t * dx), p.y - (path.begin.y + t * dy));
}

bool OnPath(const Simd::Motion::Detector::Meteor& event, const Path& path, double tolerance = 20.0)
{
    return DistanceToPath({double(event.beginX), double(event.beginY)}, path) <= tolerance &&
           DistanceToPath({double(event.endX), double(event.endY)}, path) <= tolerance;
}

// A small sky with scripted meteors and, when asked, an aircraft and a flash.
struct Clip {
    fs::path file;
    std::vector<Path> meteors;
    std::vector<Path> decoys;
};

test::SkyOptions SmallSky(uint64_t seed)
{
    test::SkyOptions options;
    options.width = 640;
    options.height = 360;
    options.seed = seed;
    options.starCount = 40;
    return options;
}

Clip WriteClip(const fs::path& path, double seconds, const std::vector<test::MeteorScript>& meteors, bool decoys,
               uint64_t seed)
{
    test::SyntheticSky sky(SmallSky(seed));
    Clip clip;
    clip.file = path;
    for (const auto& m : meteors) {
        const auto& mover = sky.MoverAt(sky.AddMeteor(m));
        clip.meteors.push_back({mover.BeginPoint(), mover.EndPoint()});
    }
    if (decoys) {
        test::SlowMoverScript aircraft;
        aircraft.start = {30, 320};
        aircraft.velocity = {45, -6};
        aircraft.duration = seconds;
        aircraft.blinkPeriod = 1.0;
        aircraft.brightness = 140;
        const auto& a = sky.MoverAt(sky.AddSlowMover(aircraft));
        clip.decoys.push_back({a.BeginPoint(), a.EndPoint()});
        test::FlashScript flash;
        flash.position = {500, 80};
        flash.time = seconds / 2;
        sky.AddFlash(flash);
        clip.decoys.push_back({flash.position, flash.position});
    }
    test::WriteSkyVideo(sky, path, static_cast<int64_t>(seconds * sky.Options().fps));
    return clip;
}

test::MeteorScript Meteor(SkyPoint start, SkyPoint direction, double startTime)
{
    test::MeteorScript m;
    m.start = start;
    m.direction = direction;
    m.speed = 500;
    m.length = 30;
    m.brightness = 200;
    m.duration = 0.5;
    m.startTime = startTime;
    return m;
}

// The clips of the suite, each written once per process when first needed
// (ctest runs every test in a process of its own).
const test::TempDir& ClipDir()
{
    static const test::TempDir dir;
    return dir;
}

// Two meteors, an aircraft and a flash.
const Clip& SkyClip()
{
    static const Clip clip = WriteClip(ClipDir() / "sky.mp4", 6.0,
                                       {Meteor({80, 60}, {1, 0.5}, 1.0), Meteor({560, 90}, {-0.8, 1}, 3.6)}, true, 11);
    return clip;
}

const Clip& OneMeteorClip()
{
    static const Clip clip = WriteClip(ClipDir() / "one.mp4", 3.0, {Meteor({100, 250}, {1, -0.4}, 1.0)}, false, 12);
    return clip;
}

const Clip& OtherMeteorClip()
{
    static const Clip clip = WriteClip(ClipDir() / "other.mkv", 3.0, {Meteor({400, 60}, {0.3, 1}, 1.2)}, false, 13);
    return clip;
}

// Long enough to be still scanning when it is interrupted.
const Clip& LongClip()
{
    static const Clip clip = WriteClip(ClipDir() / "long.mp4", 30.0, {}, false, 14);
    return clip;
}

// Four meteors in the first ten seconds, then a long quiet sky: the scan
// is still running well after the meteors are complete.
const Clip& EarlyMeteorsClip()
{
    static const Clip clip = WriteClip(ClipDir() / "early.mp4", 40.0,
                                       {Meteor({80, 60}, {1, 0.5}, 1.0), Meteor({560, 90}, {-0.8, 1}, 3.6),
                                        Meteor({100, 250}, {1, -0.4}, 6.2), Meteor({400, 60}, {0.3, 1}, 8.8)},
                                       false, 15);
    return clip;
}

// The sidecars of the events stored under `root` so far (temporaries, whose
// names begin with a dot, left out).
std::vector<fs::path> Sidecars(const fs::path& root)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() == ".json" && path.filename().string()[0] != '.')
            found.push_back(path);
    }
    return found;
}

class FileScanEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(plugins);
        fs::create_directories(work);
        fs::create_symlink(test::ShippedPluginDir() / "cam_lumenflow.so", plugins / "cam_lumenflow.so");
        const json config = {{"db", "ov.db"},
                             {"data", (work / "events").string()},
                             {"plugin_dir", plugins.string()},
                             {"cameras", json::array({{{"id", 1}, {"name", "roof"}}})}};
        test::WriteFile(work / "config.json", config.dump());
    }

    // A run folder whose configuration loads only the test scan camera,
    // which can wait for the stop after a chosen frame.
    fs::path TestScanRunDir(const std::string& name)
    {
        const fs::path dir = work / name;
        fs::create_directories(dir / "plugins");
        fs::create_symlink(fs::path(OV_TEST_SCAN_CAMERA_PLUGIN_DIR) / "cam_testscan.so",
                           dir / "plugins/cam_testscan.so");
        json config = json::parse(test::ReadFile(work / "config.json"));
        config["plugin_dir"] = (dir / "plugins").string();
        test::WriteFile(dir / "config.json", config.dump());
        return dir;
    }

    static void Copy(const Clip& clip, const fs::path& target)
    {
        fs::create_directories(target.parent_path());
        fs::copy_file(clip.file, target);
    }

    std::vector<std::shared_ptr<Simd::Motion::Detector::Meteor>> Events()
    {
        DataBase database((work / "ov.db").string());
        return database.GetMeteors(0, std::numeric_limits<int32_t>::max(), 1, 1000);
    }

    // Every saved event has its image and its sidecar, and the sidecar parses.
    static void ExpectFilesIntact(const Simd::Motion::Detector::Meteor& event, const fs::path& root)
    {
        const fs::path picture = event.picture;
        EXPECT_EQ(picture.string().rfind(root.string(), 0), 0u) << picture;
        EXPECT_GT(fs::file_size(picture), 0u) << picture;
        const fs::path sidecar = fs::path(picture).replace_extension(".json");
        EXPECT_TRUE(json::accept(test::ReadFile(sidecar))) << sidecar;
    }

    static bool Has(const test::ProgramResult& r, const std::string& text)
    {
        return r.output.find(text) != std::string::npos;
    }

    test::TempDir tmp;
    fs::path plugins = tmp / "plugins";
    fs::path work = tmp / "work";
};

TEST_F(FileScanEndToEnd, ScriptedMeteorsBecomeEventsAndDecoysDoNot)
{
    const Clip& clip = SkyClip();
    Copy(clip, work / "sky.mp4");
    const fs::path out = tmp / "out";
    const auto r = test::RunProgram(test::StationProgram(), {"-f", "sky.mp4", "-o", out.string()}, work);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "[info] File scan camera backend: LIBAV\n")) << r.output;
    const auto events = Events();
    for (const Path& meteor : clip.meteors) {
        EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const auto& e) { return OnPath(*e, meteor); }), 1)
            << "meteor from (" << meteor.begin.x << "," << meteor.begin.y << ")\n"
            << r.output;
    }
    for (const Path& decoy : clip.decoys) {
        EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const auto& e) { return OnPath(*e, decoy, 10); }), 0);
    }
    EXPECT_EQ(events.size(), clip.meteors.size());
    for (const auto& e : events)
        ExpectFilesIntact(*e, out);
    EXPECT_FALSE(fs::exists(work / "events")) << "--outdir replaces the output root";
    const std::string count = std::to_string(events.size());
    EXPECT_TRUE(Has(r, "[info] Total " + count + " found, " + count + " saved in 1 files\n")) << r.output;
}

// A clip remuxed into AVI declares twice its frame rate as its average:
// its pictures are timed by their timestamps, so the scan finds the four
// meteors of the clip it came from, with their durations.
TEST_F(FileScanEndToEnd, ARemuxedAviGivesTheMeteorsAndDurationsOfItsClip)
{
    std::map<std::string, std::vector<double>> durations;
    for (const std::string name : {"sky.mp4", "sky.avi"}) {
        SCOPED_TRACE(name);
        const fs::path dir = work / ("remux-" + name);
        fs::create_directories(dir);
        fs::copy_file(work / "config.json", dir / "config.json");
        const std::string remux = "ffmpeg -v error -nostdin -y -i '" + test::FourMeteorClip().string() +
                                  "' -c copy '" + (dir / name).string() + "'";
        ASSERT_EQ(std::system(remux.c_str()), 0) << remux;
        const auto r = test::RunProgram(test::StationProgram(), {"-f", name, "-o", (dir / "out").string()}, dir);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(Has(r, "[info] Total 4 found, 4 saved in 1 files\n")) << r.output;
        DataBase database((dir / "ov.db").string());
        auto events = database.GetMeteors(0, std::numeric_limits<int32_t>::max(), 1, 1000);
        ASSERT_EQ(events.size(), 4u) << r.output;
        std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a->eventTime < b->eventTime; });
        for (const auto& e : events)
            durations[name].push_back(e->duration);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const double mp4 = durations["sky.mp4"][i];
        EXPECT_NEAR(durations["sky.avi"][i], mp4, 0.2 * mp4) << "meteor " << i;
    }
}

TEST_F(FileScanEndToEnd, FoldersAreWalkedInOrderAndABrokenClipDoesNotStopTheRun)
{
    Copy(OneMeteorClip(), work / "videos/x/one.mp4");
    Copy(OtherMeteorClip(), work / "videos/y/z/other.mkv");
    test::WriteFile(work / "videos/broken.mp4", "not a video at all");
    const auto r =
        test::RunProgram(test::StationProgram(), {"-d", "videos", "-e", ".mp4,.mkv", "-f", "missing.mp4"}, work);
    ASSERT_EQ(r.status, 1) << r.output;
    CommandLine args;
    args.file = Texts{"missing.mp4"};
    args.dir = Texts{(work / "videos").string()};
    args.ext = Texts{".mp4", ".mkv"};
    Texts expected = ListScanFiles(args);
    ASSERT_EQ(expected.size(), 4u);
    std::size_t at = 0;
    for (std::string path : expected) {
        if (path != "missing.mp4")
            path = "videos" + path.substr((work / "videos").string().size());
        const std::size_t next = r.output.find("[info] Processing " + path + "\n", at);
        ASSERT_NE(next, std::string::npos) << path << "\n" << r.output;
        at = next;
    }
    const auto events = Events();
    EXPECT_EQ(events.size(), 2u);
    EXPECT_TRUE(Has(r, "[info] Total 4 files found\n"));
    EXPECT_TRUE(Has(r, "[error] Total 2 found, 2 saved in 4 files, 2 could not be read\n")) << r.output;
    for (const auto& e : events)
        ExpectFilesIntact(*e, work / "events");
}

TEST_F(FileScanEndToEnd, FilesThatCannotBeReadFailTheRunAndAreCounted)
{
    Copy(OneMeteorClip(), work / "one.mp4");
    test::WriteFile(work / "notes.mp4", "a text file, not a video\n");
    fs::create_directories(work / "folder.mp4");
    const auto r = test::RunProgram(test::StationProgram(), {"-f", "nosuch.mp4,notes.mp4,folder.mp4,one.mp4"}, work);
    EXPECT_EQ(r.status, 1) << r.output;
    const std::string failed = "[error] CamPlugin: file scan failed for '";
    const std::string reason = "' (type=LIBAV, status=4, error=failed to scan video file: ";
    EXPECT_TRUE(Has(r, failed + "nosuch.mp4" + reason + "No such file or directory)\n")) << r.output;
    for (const char* name : {"notes.mp4", "folder.mp4"})
        EXPECT_TRUE(Has(r, failed + name + reason)) << r.output;
    EXPECT_EQ(Events().size(), 1u);
    EXPECT_TRUE(Has(r, "[error] Total 1 found, 1 saved in 4 files, 3 could not be read\n")) << r.output;
}

TEST_F(FileScanEndToEnd, HardwareDecodersAreProbedOnceAndQuietly)
{
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
        Copy(OneMeteorClip(), work / "videos" / name);
    const auto r = test::RunProgram(test::StationProgram(), {"-d", "videos"}, work);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, " saved in 3 files\n")) << r.output;
    // What a machine without the devices answers a probe with.
    for (const char* noise : {"Cannot load", "libcuda", "CUDA", "X11", "VAAPI", "vaapi", "VDPAU"})
        EXPECT_FALSE(Has(r, noise)) << noise << "\n" << r.output;

    // Each device type is tried once in the whole run, whatever it answers.
    const auto traced = test::RunProgram(test::StationProgram(), {"-d", "videos", "-v", "0"}, work);
    EXPECT_EQ(traced.status, 0) << traced.output;
    for (const char* type : {"vaapi", "cuda", "vdpau"}) {
        const std::string line = std::string("[cam_lumenflow] hardware decoding with ") + type;
        const std::size_t first = traced.output.find(line);
        EXPECT_TRUE(first == std::string::npos || traced.output.find(line, first + 1) == std::string::npos)
            << traced.output;
    }
}

TEST_F(FileScanEndToEnd, InterruptEndsTheScanAndKeepsWhatWasSaved)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const fs::path dir = work / ("run" + std::to_string(signal));
        fs::create_directories(dir);
        fs::copy_file(work / "config.json", dir / "config.json");
        Copy(OneMeteorClip(), dir / "one.mp4");
        Copy(LongClip(), dir / "long.mp4");
        test::RunningProgram run(test::StationProgram(), {"-f", "one.mp4,long.mp4,one.mp4"}, dir);
        ASSERT_TRUE(run.WaitForOutput("Processing long.mp4", 120)) << run.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto signalled = std::chrono::steady_clock::now();
        run.Signal(signal);
        const auto r = run.Wait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        EXPECT_EQ(r.status, 128 + signal) << r.output;
        // A hang guard, not a speed test: the scan stops at the next frame.
        // The time runs to the end of the process, whose exit a sanitized
        // build on a loaded machine stretches (3.9 s seen): bound it well
        // above that.
        EXPECT_LT(seconds, 10.0);
        EXPECT_TRUE(Has(r, "[warning] File scan interrupted by signal " + std::to_string(signal) + "\n")) << r.output;
        EXPECT_TRUE(Has(r, "[info] Total 1 found, 1 saved in 2 of 3 listed files\n")) << r.output;
        EXPECT_EQ(r.output.find("Processing one.mp4"), r.output.rfind("Processing one.mp4"));
        DataBase database((dir / "ov.db").string());
        const auto events = database.GetMeteors(0, std::numeric_limits<int32_t>::max(), 1, 1000);
        ASSERT_EQ(events.size(), 1u);
        ExpectFilesIntact(*events[0], work / "events");
    }
}

TEST_F(FileScanEndToEnd, APasswordInAScannedUrlNeverReachesTheLog)
{
    // Nothing listens on port 9 of the loopback: the scan fails at once.
    const std::string url = "rtsp://viewer:hunter2@127.0.0.1:9/live?token=t0ken";
    const std::string shown = "rtsp://viewer:***@127.0.0.1:9/live?token=***";
    const auto r = test::RunProgram(test::StationProgram(), {"-v", "0", "-f", url}, work);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(Has(r, "[info] Processing " + shown + "\n")) << r.output;
    EXPECT_TRUE(Has(r, "[error] CamPlugin: file scan failed for '" + shown + "' (type=LIBAV, status=4")) << r.output;
    const std::string log = test::ReadFile(work / "ov_log.txt");
    EXPECT_NE(log.find("[info] Processing " + shown + "\n"), std::string::npos) << log;
    for (const char* secret : {"hunter2", "t0ken"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
        EXPECT_EQ(r.output.find(secret), std::string::npos) << r.output;
    }
}

TEST_F(FileScanEndToEnd, InterruptSavesTheMeteorsCompleteBeforeIt)
{
    const Clip& clip = EarlyMeteorsClip();
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const fs::path dir = work / ("early" + std::to_string(signal));
        const fs::path out = dir / "out";
        fs::create_directories(dir);
        fs::copy_file(work / "config.json", dir / "config.json");
        Copy(clip, dir / "early.mp4");
        test::RunningProgram run(test::StationProgram(), {"-f", "early.mp4", "-o", out.string()}, dir);
        // Two stored events: their meteors were complete while the scan went on.
        ASSERT_TRUE(test::WaitFor([&] { return Sidecars(out).size() >= 2; }, 120.0, std::chrono::milliseconds(10)))
            << run.Output();
        const std::vector<fs::path> before = Sidecars(out);
        run.Signal(signal);
        const std::string stopped = "[warning] File scan interrupted by signal " + std::to_string(signal) + "\n";
        EXPECT_TRUE(run.WaitForOutput(stopped, 1.0)) << "the scan stops within a second\n" << run.Output();
        const auto r = run.Wait();
        EXPECT_EQ(r.status, 128 + signal) << r.output;

        DataBase database((dir / "ov.db").string());
        const auto events = database.GetMeteors(0, std::numeric_limits<int32_t>::max(), 1, 1000);
        ASSERT_GE(events.size(), before.size());
        ASSERT_LT(events.size(), clip.meteors.size() + 1);
        for (const fs::path& sidecar : before) {
            EXPECT_EQ(std::count_if(
                          events.begin(), events.end(),
                          [&](const auto& e) { return fs::path(e->picture).replace_extension(".json") == sidecar; }),
                      1)
                << sidecar;
        }
        for (const Path& meteor : clip.meteors)
            EXPECT_LE(std::count_if(events.begin(), events.end(), [&](const auto& e) { return OnPath(*e, meteor); }),
                      1);
        for (const auto& e : events) {
            EXPECT_TRUE(
                std::any_of(clip.meteors.begin(), clip.meteors.end(), [&](const Path& m) { return OnPath(*e, m); }))
                << e->beginX << "," << e->beginY;
            ExpectFilesIntact(*e, out);
        }
        EXPECT_EQ(Sidecars(out).size(), events.size());
        const std::string count = std::to_string(events.size());
        EXPECT_TRUE(Has(r, "[info] Total " + count + " found, " + count + " saved in 1 files\n")) << r.output;
    }
}

TEST_F(FileScanEndToEnd, AStopSavesEveryMeteorThatEndedBeforeIt)
{
    // The test camera plug-in scans the clip and waits after the chosen
    // frame until the signal stops the scan there. The meteors end at 1.5,
    // 4.1, 6.7 and 9.3 s; the detector holds a complete meteor for some
    // seconds in case its track goes on.
    const Clip& clip = EarlyMeteorsClip();
    const double fps = test::SkyOptions().fps;
    const struct {
        int signal;
        double stopAt;  // seconds into the clip
        std::size_t ended;
    } cases[] = {{SIGINT, 5.0, 2}, {SIGTERM, 7.6, 3}, {SIGINT, 10.5, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stopAt);
        const fs::path dir = TestScanRunDir("stop" + std::to_string(c.stopAt));
        Copy(clip, dir / "early.mp4");
        const int64_t frames = static_cast<int64_t>(c.stopAt * fps);
        test::WriteFile(dir / "early.mp4.scan.json", json{{"wait_cancel_after", frames}}.dump());

        test::RunningProgram run(test::StationProgram(), {"-f", "early.mp4", "-o", (dir / "out").string()}, dir);
        ASSERT_TRUE(run.WaitForOutput("waits for cancel after " + std::to_string(frames) + " frames", 120))
            << run.Output();
        run.Signal(c.signal);
        const auto r = run.Wait();
        EXPECT_EQ(r.status, 128 + c.signal) << r.output;

        DataBase database((dir / "ov.db").string());
        const auto events = database.GetMeteors(0, std::numeric_limits<int32_t>::max(), 1, 1000);
        EXPECT_EQ(events.size(), c.ended) << r.output;
        for (std::size_t i = 0; i < clip.meteors.size(); ++i) {
            EXPECT_EQ(
                std::count_if(events.begin(), events.end(), [&](const auto& e) { return OnPath(*e, clip.meteors[i]); }),
                i < c.ended ? 1 : 0)
                << "meteor " << i;
        }
        for (const auto& e : events)
            ExpectFilesIntact(*e, dir / "out");
        const std::string count = std::to_string(c.ended);
        EXPECT_TRUE(Has(r, "[info] Total " + count + " found, " + count + " saved in 1 files\n")) << r.output;
    }
}

TEST_F(FileScanEndToEnd, AStopDuringTheFirstClipCountsOnlyTheClipScanned)
{
    // Two meteors have ended 5 s into the clip.
    const fs::path dir = TestScanRunDir("first");
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"})
        Copy(EarlyMeteorsClip(), dir / name);
    const int64_t frames = static_cast<int64_t>(5.0 * test::SkyOptions().fps);
    test::WriteFile(dir / "a.mp4.scan.json", json{{"wait_cancel_after", frames}}.dump());

    test::RunningProgram run(test::StationProgram(), {"-f", "a.mp4,b.mp4,c.mp4,d.mp4,e.mp4"}, dir);
    ASSERT_TRUE(run.WaitForOutput("waits for cancel after " + std::to_string(frames) + " frames", 120))
        << run.Output();
    run.Signal(SIGINT);
    const auto r = run.Wait();
    EXPECT_EQ(r.status, 128 + SIGINT) << r.output;
    EXPECT_TRUE(Has(r, "[info] Total 2 found, 2 saved in 1 of 5 listed files\n")) << r.output;
    EXPECT_FALSE(Has(r, "Processing b.mp4")) << r.output;
}

TEST_F(FileScanEndToEnd, DeletedEventsLeaveTheirIdsUnused)
{
    // Each run is a start of its own; the newest event is deleted between
    // them, as a delete request would.
    Copy(OneMeteorClip(), work / "one.mp4");
    std::vector<int32_t> ids;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const auto r = test::RunProgram(test::StationProgram(), {"-f", "one.mp4"}, work);
        ASSERT_EQ(r.status, 0) << r.output;
        const auto events = Events();
        ASSERT_EQ(events.size(), 1u);
        ids.push_back(events[0]->id);
        DataBase database((work / "ov.db").string());
        ASSERT_TRUE(database.DelMeteor(events[0]->id, (work / "events").string()));
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(FileScanEndToEnd, ADamagedTableOfSavesInFlightIsMendedOrStopsTheStart)
{
    Copy(OneMeteorClip(), work / "one.mp4");
    {
        DataBase database((work / "ov.db").string());
    }
    // Another shape, no save recorded: mended, and saving works.
    db::Connection((work / "ov.db").string()).Exec("ALTER TABLE ov_event_save RENAME COLUMN prefix TO prefx");
    auto r = test::RunProgram(test::StationProgram(), {"-f", "one.mp4"}, work);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "[warning] Table ov_event_save had another shape and was mended; 0 saves in flight kept\n"))
        << r.output;
    EXPECT_TRUE(Has(r, "[info] Total 1 found, 1 saved in 1 files\n")) << r.output;
    EXPECT_EQ(Events().size(), 1u);

    // A page that cannot be read: the station does not start.
    test::DamageTablePage(work / "ov.db", "ov_event_save");
    r = test::RunProgram(test::StationProgram(), {"-f", "one.mp4"}, work);
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_TRUE(Has(r, "[critical] Start-up failed: table ov_event_save cannot be read: ")) << r.output;
    EXPECT_FALSE(Has(r, "Processing")) << r.output;
}

TEST_F(FileScanEndToEnd, EventsThatCannotBeSavedMakeTheExitStatusOne)
{
    Copy(OneMeteorClip(), work / "one.mp4");
    // Plain files where the camera's folder would go, by its name or its id.
    for (const char* camera : {"roof", "cam1"})
        test::WriteFile(work / "blocked" / camera, "not a folder");
    const struct {
        const char* outdir;
        int status;
        const char* totals;
    } cases[] = {
        {"out", 0, "[info] Total 1 found, 1 saved in 1 files\n"},
        // The event folder cannot be made below a plain file.
        {"blocked", 1, "[info] Total 1 found, 0 saved in 1 files\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outdir);
        const auto r = test::RunProgram(test::StationProgram(), {"-f", "one.mp4", "-o", c.outdir}, work);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(Has(r, c.totals)) << r.output;
    }
}

}  // namespace
}  // namespace ov
