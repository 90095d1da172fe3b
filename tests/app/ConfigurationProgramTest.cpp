// The built program with configurations a user gets wrong: each is refused
// with the file, the key and the cause named; and relative configured paths,
// which must not end up in stored events as the working directory spells them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MeteorClip.h"
#include "ProgramRunner.h"
#include "database/DataBase.h"
#include "support/PngWriter.h"
#include "support/SkyVideo.h"
#include "support/SyntheticSky.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Texts = std::vector<std::string>;

// Configurations meant to run name "data" in the working folder: the
// default output root, /, is writable only by root.
class ConfigurationProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(work / "plugins");
        fs::create_directories(work / "videos");
    }

    test::ProgramResult Run(const Texts& args) { return test::RunProgram(test::StationProgram(), args, work); }

    static bool Has(const test::ProgramResult& r, const std::string& text)
    {
        return r.output.find(text) != std::string::npos;
    }

    test::TempDir tmp;
    fs::path work = tmp / "work";
};

TEST_F(ConfigurationProgram, AConfigurationThatCannotBeUsedIsNamedAndEndsTheProgram)
{
    const std::string dir = work.string();
    test::WriteFile(work / "port.json", R"({"plugin_dir": "plugins", "webport": "8080"})");
    test::WriteFile(work / "camera.json", R"({"plugin_dir": "plugins", "cameras": [{}, {"fps": "25"}]})");
    test::WriteFile(work / "list.json", "[]");
    test::WriteFile(work / "text.json", R"("events")");
    test::WriteFile(work / "trailing.json", R"({"plugin_dir": "plugins"} })");
    test::WriteFile(work / "range.json", R"({"plugin_dir": "plugins", "cameras": [{"brightThreshold": -10}]})");
    test::WriteFile(work / "denoise.json", R"({"plugin_dir": "plugins", "cameras": [{"denoise": 7}]})");
    fs::create_directories(work / "folder.json");
    // Mistakes that used to pass in silence with status 0.
    const std::vector<std::pair<std::string, std::string>> silent = {
        {"options.json", R"("cameras": [{"detector_options": "{bad"}])"},
        {"classifier.json", R"("classifier_options": "{not json")"},
        {"layout.json", R"("storage_layout": "weekly")"},
        {"escape.json", R"("storage_layout": "custom", "storage_subdir_format": "../../escaped")"},
        {"custom.json", R"("storage_layout": "custom", "storage_subdir_format": "")"},
        {"time.json", R"("cameras": [{"timeLimit": 0}])"},
        {"downscale.json", R"("cameras": [{"downscale": 1e9}])"},
        {"monitor.json", R"("memory_monitor": {"interval_ms": -100})"},
        {"fraction.json", R"("webport": 8080.7)"},
        {"id.json", R"("cameras": [{"id": 1.9}])"},
        {"object.json", R"("cameras": {"id": 1})"},
        // Read as 4294967295: the camera never detected.
        {"skip.json", R"("cameras": [{"skip": -1}])"},
        // Read as 1 frame a second.
        {"flag.json", R"("cameras": [{"fps": true}])"},
    };
    for (const auto& [file, keys] : silent)
        test::WriteFile(work / file, R"({"plugin_dir": "plugins", )" + keys + "}");
    struct Case {
        std::string config;
        std::string line;
    };
    const Case cases[] = {
        {"nothere.json", "[critical] Fail to load config : file not exists: nothere.json\n"},
        {"port.json", "[critical] Fail to load config : [json.exception.type_error.302] type must be number, but is "
                      "string (key 'webport' in 'port.json')\n"},
        {"camera.json", "[critical] Fail to load config : [json.exception.type_error.302] type must be number, but is "
                        "string (key 'cameras[1].fps' in 'camera.json')\n"},
        {"list.json", "[critical] Fail to load config : the configuration is an array, not a JSON object "
                      "(file 'list.json')\n"},
        {"text.json", "[critical] Fail to load config : the configuration is a string, not a JSON object "
                      "(file 'text.json')\n"},
        {"trailing.json", "expected end of input (file 'trailing.json')\n"},
        {"range.json", "[critical] Fail to load config : -10 is outside the range 0 to 255 "
                       "(key 'cameras[0].brightThreshold' in 'range.json')\n"},
        {"folder.json", "[critical] Fail to load config : 'folder.json' is a directory\n"},
        // As the command line's --denoise 7 is refused.
        {"denoise.json",
         "[critical] Fail to load config : 7 is outside the range 0 to 2 "
         "(key 'cameras[0].denoise' in 'denoise.json')\n"},
        {"options.json", "[critical] Fail to load config : the text is not a JSON object of options: "
                         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
                         "object key - invalid literal; expected string literal "
                         "(key 'cameras[0].detector_options' in 'options.json')\n"},
        {"classifier.json", "[critical] Fail to load config : the text is not a JSON object of options: "
                            "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while "
                            "parsing object key - invalid literal; expected string literal "
                            "(key 'classifier_options' in 'classifier.json')\n"},
        {"layout.json", "[critical] Fail to load config : \"weekly\" is not a storage layout; use \"yyyymmdd\", "
                        "\"yyyymmdd_tree\", \"custom\", \"flat\" (key 'storage_layout' in 'layout.json')\n"},
        {"escape.json", "[critical] Fail to load config : \"../../escaped\" leaves the camera's folder; the template "
                        "must name folders below it (no leading /, no ..) (key 'storage_subdir_format' in "
                        "'escape.json')\n"},
        {"custom.json", "[critical] Fail to load config : the custom layout needs a folder template, such as "
                        "\"YYYY/YYYYMM/YYYYMMDD\" (key 'storage_subdir_format' in 'custom.json')\n"},
        {"time.json", "[critical] Fail to load config : 0 is outside the range: above 0 "
                      "(key 'cameras[0].timeLimit' in 'time.json')\n"},
        {"downscale.json", "[critical] Fail to load config : 1000000000.0 is outside the range 0 to 16 "
                           "(key 'cameras[0].downscale' in 'downscale.json')\n"},
        {"monitor.json", "[critical] Fail to load config : -100 is outside the range 0 to 2147483647 "
                         "(key 'memory_monitor.interval_ms' in 'monitor.json')\n"},
        {"fraction.json", "[critical] Fail to load config : 8080.7 is not a whole number "
                          "(key 'webport' in 'fraction.json')\n"},
        {"id.json", "[critical] Fail to load config : 1.9 is not a whole number (key 'cameras[0].id' in 'id.json')\n"},
        {"object.json", "[critical] Fail to load config : cameras must be a list of camera objects ([{...}, ...]), "
                        "not an object (key 'cameras' in 'object.json')\n"},
        {"skip.json", "[critical] Fail to load config : -1 is outside the range 0 to 4294967295 "
                      "(key 'cameras[0].skip' in 'skip.json')\n"},
        {"flag.json", "[critical] Fail to load config : [json.exception.type_error.302] type must be number, but is "
                      "boolean (key 'cameras[0].fps' in 'flag.json')\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const auto r = Run({"-c", c.config, "-d", "videos"});
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(Has(r, c.line)) << r.output;
        EXPECT_FALSE(Has(r, "files found")) << r.output;
    }
}

TEST_F(ConfigurationProgram, NoConfigurationFileSaysWhereItLooked)
{
    if (fs::exists("/etc/Orvanta/config.json"))
        GTEST_SKIP() << "this machine has a system configuration";
    const auto r = Run({"-d", "videos"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Has(r, "[critical] No config file (neither " + (work / "config.json").string() +
                           " nor /etc/Orvanta/config.json exists; name one with --config)\n"))
        << r.output;
}

TEST_F(ConfigurationProgram, UnknownKeysWarnAndTheRunGoesOn)
{
    test::WriteFile(work / "config.json",
                    R"({"plugin_dir": "plugins", "data": "events", "webprot": 8081,
                        "cameras": [{"brightThreshhold": 20}]})");
    const auto r = Run({"-d", "videos"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "[warning] Config file 'config.json': unknown key 'webprot' at the top level; ignored\n"))
        << r.output;
    EXPECT_TRUE(
        Has(r, "[warning] Config file 'config.json': unknown key 'brightThreshhold' in cameras[0]; ignored\n"))
        << r.output;
    EXPECT_TRUE(Has(r, "Total 0 files found")) << r.output;
}

// Settings an earlier version took, with a meaning that holds: a threshold
// of -1 is switched off, an NTSC rate is rounded with a warning, and a
// station that is no object is warned about; the run goes on.
TEST_F(ConfigurationProgram, SettingsOfAnEarlierVersionStillStart)
{
    test::WriteFile(work / "config.json",
                    R"({"plugin_dir": "plugins", "data": "events",
                        "memory_monitor": {"swap_warn_mb": -1, "growth_warn_mb": -1},
                        "station": "Berlin", "cameras": [{"fps": 29.97}]})");
    const auto r = Run({"-d", "videos"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "[warning] Config key 'cameras[0].fps': 29.97 is not a whole number of frames a second; "
                       "using 30\n"))
        << r.output;
    EXPECT_TRUE(Has(r, "[warning] Config file 'config.json': key 'station' is a string, not an object; its site "
                       "keys are not read\n"))
        << r.output;
    EXPECT_TRUE(Has(r, "Total 0 files found")) << r.output;
}

// One bright meteor in three seconds of a small synthetic sky.
void WriteOneMeteorClip(const fs::path& path)
{
    test::SkyOptions options;
    options.width = 640;
    options.height = 360;
    options.seed = 12;
    options.starCount = 40;
    test::SyntheticSky sky(options);
    test::MeteorScript meteor;
    meteor.start = {100, 250};
    meteor.direction = {1, -0.4};
    meteor.speed = 500;
    meteor.length = 30;
    meteor.brightness = 200;
    meteor.duration = 0.5;
    meteor.startTime = 1.0;
    sky.AddMeteor(meteor);
    test::WriteSkyVideo(sky, path, static_cast<int64_t>(3.0 * sky.Options().fps));
}

// An empty "db" used to put the rows in a temporary database deleted at
// exit while the scan reported them saved; it is the default file beside
// the configuration, with a warning naming the key.
TEST_F(ConfigurationProgram, AnEmptyDatabasePathKeepsTheRowsInTheDefaultFile)
{
    fs::create_symlink(test::ShippedPluginDir() / "cam_lumenflow.so", work / "plugins" / "cam_lumenflow.so");
    WriteOneMeteorClip(work / "one.mp4");
    test::WriteFile(work / "config.json", json{{"db", ""}, {"data", "events"}, {"plugin_dir", "plugins"}}.dump());
    const auto r = Run({"-f", "one.mp4"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "[warning] Config file 'config.json': key 'db' is empty; the database is \"ov.db\" beside "
                       "the configuration file\n"))
        << r.output;
    EXPECT_TRUE(Has(r, "Total 1 found, 1 saved")) << r.output;
    ASSERT_TRUE(fs::exists(work / "ov.db")) << r.output;
    EXPECT_EQ(DataBase((work / "ov.db").string()).CountMeteors(0, std::numeric_limits<int32_t>::max()), 1);
}

// The port the log line "web server listening on <address>:<port>" names,
// with that address; -1 when there is none.
int ListeningPort(const std::string& output, const std::string& address)
{
    const std::string line = "web server listening on " + address + ":";
    const size_t at = output.find(line);
    return at == std::string::npos ? -1 : std::stoi(output.substr(at + line.size()));
}

// Whether an HTTP request to 127.0.0.1:`port` gets an answer.
bool LoopbackAnswers(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool answered = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        char reply[16] = {};
        answered = send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()) &&
                   recv(fd, reply, sizeof reply - 1, MSG_WAITALL) > 0 && std::string(reply).rfind("HTTP/1.1 ", 0) == 0;
    }
    close(fd);
    return answered;
}

// An empty "webaddr" (what the writer writes for a bare record) used to
// listen on [::1] alone while the log said "listening on :PORT": it is the
// documented 0.0.0.0, named in the log, and 127.0.0.1 answers.
TEST_F(ConfigurationProgram, AnEmptyListenAddressListensOnEveryInterfaceAndSaysSo)
{
    test::WriteFile(work / "config.json",
                    json{{"plugin_dir", "plugins"}, {"data", "events"}, {"webaddr", ""}, {"webport", 0}}.dump());
    test::RunningProgram run(test::StationProgram(), {}, work);
    ASSERT_TRUE(run.WaitForOutput("Web Server Started", 60)) << run.Output();
    const int port = ListeningPort(run.Output(), "0.0.0.0");
    EXPECT_GT(port, 0) << run.Output();
    EXPECT_TRUE(port > 0 && LoopbackAnswers(port)) << run.Output();
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "[warning] Config file 'config.json': key 'webaddr' is empty; the web interface listens on "
                       "\"0.0.0.0\"\n"))
        << r.output;
}

// A camera without "type" takes a loaded plug-in with the warning the
// documentation promises, in camera mode and in a file scan, naming a
// camera without a name by its id; a "station" without its latitude or
// longitude is warned about as a missing one is.
TEST_F(ConfigurationProgram, ACameraWithoutTypeAndAStationWithoutItsSiteAreWarnedAbout)
{
    fs::create_symlink(test::ShippedPluginDir() / "cam_lumenflow.so", work / "plugins" / "cam_lumenflow.so");
    const json camera = {{"name", "east"}, {"device", "rtsp://127.0.0.1:9/s"}, {"type", ""}};
    const json nameless = {{"id", 7}, {"device", "rtsp://127.0.0.1:9/t"}};
    test::WriteFile(work / "config.json", json{{"plugin_dir", "plugins"},
                                               {"data", "events"},
                                               {"webaddr", "127.0.0.1"},
                                               {"webport", 0},
                                               {"station", {{"name", "Home"}, {"latitude", 52.5}}},
                                               {"cameras", json::array({camera, nameless})}}
                                              .dump());
    test::RunningProgram run(test::StationProgram(), {}, work);
    ASSERT_TRUE(run.WaitForOutput("Web Server Started", 60)) << run.Output();
    ASSERT_TRUE(run.WaitForOutput("[error] Camera 'cam7' (rtsp://127.0.0.1:9/t) is not running: ", 60))
        << run.Output();
    run.Signal(SIGTERM);
    const auto live = run.Wait();
    EXPECT_EQ(live.status, 0) << live.output;
    EXPECT_TRUE(Has(live, "[warning] Camera 'east' has no \"type\"; using 'LIBAV'\n")) << live.output;
    EXPECT_TRUE(Has(live, "[warning] Camera 'cam7' has no \"type\"; using 'LIBAV'\n")) << live.output;
    EXPECT_TRUE(Has(live, "[warning] The \"station\" block does not give both \"latitude\" and \"longitude\": "
                          "detection pauses while the Sun is up at the built-in site 'Home' (longitude 110, "
                          "latitude 52.5, UTC+8); set \"station\" (\"longitude\", \"latitude\", \"utcoffset\") to "
                          "the cameras' own site\n"))
        << live.output;

    const auto scan = Run({"-d", "videos"});
    EXPECT_EQ(scan.status, 0) << scan.output;
    EXPECT_TRUE(Has(scan, "[warning] Camera cameras[0] has no \"type\"; using 'LIBAV' for file detection\n"))
        << scan.output;
}

// A relative output root (from the file, or from -o) used to be stored as
// the working directory spells it, so a station started from another
// directory found neither the pictures nor the files it was asked to delete.
TEST_F(ConfigurationProgram, EventsAreStoredWithAbsolutePathsFromARelativeOutputRoot)
{
    fs::create_symlink(test::ShippedPluginDir() / "cam_lumenflow.so", work / "plugins" / "cam_lumenflow.so");
    WriteOneMeteorClip(work / "one.mp4");
    test::WriteFile(work / "config.json",
                    json{{"db", "ov.db"}, {"data", "../events"}, {"plugin_dir", "plugins"},
                         {"cameras", json::array({{{"id", 1}, {"name", "roof"}}})}}
                        .dump());
    struct Case {
        Texts args;
        fs::path root;  // where the events must be, spelt absolutely
    };
    const Case cases[] = {
        {{"-c", "config.json", "-f", "one.mp4"}, tmp / "events"},
        {{"-c", "config.json", "-f", "one.mp4", "-o", "./out/../elsewhere"}, work / "elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        fs::remove(work / "ov.db");
        const auto r = Run(c.args);
        ASSERT_EQ(r.status, 0) << r.output;
        DataBase database((work / "ov.db").string());
        const auto events = database.GetMeteors(0, std::numeric_limits<int32_t>::max(), 1, 1000);
        ASSERT_EQ(events.size(), 1u) << r.output;
        const std::string picture = events[0]->picture;
        EXPECT_EQ(picture.rfind((c.root / "cam1").string() + "/", 0), 0u) << picture;
        EXPECT_TRUE(fs::is_regular_file(picture)) << picture;
        const json sidecar = json::parse(test::ReadFile(fs::path(picture).replace_extension(".json")));
        EXPECT_EQ(sidecar["files"]["image"], picture);
    }
}

// The test clip (four meteors, 480x272) scanned with settings that used to
// change nothing in silence: "skip" thins the detected frames as a live
// camera's does, a mask of another size is named with both sizes, a scan
// without cameras files its events under the default camera "cam0".
TEST_F(ConfigurationProgram, AScanOfTheClipAppliesSkipNamesAStretchedMaskAndUsesTheDefaultCamera)
{
    fs::create_symlink(test::ShippedPluginDir() / "cam_lumenflow.so", work / "plugins" / "cam_lumenflow.so");
    fs::copy_file(test::FourMeteorClip(), work / "sky.mp4");
    const std::vector<uint8_t> black(100 * 100, 0);
    const std::vector<uint8_t> png = test::WritePngWithLibpng(black.data(), 100, 100, 100, 1, false, 6);
    test::WriteFile(work / "small.png", std::string(png.begin(), png.end()));
    struct Case {
        std::string name;
        json cameras;
        int found;
        std::string line;    // a line the run must show; may be empty
        std::string folder;  // the camera folder of the events; empty: none
    };
    const Case cases[] = {
        {"no cameras", json::array(), 4, "", "cam0"},
        {"skip 0", json::array({{{"id", 1}, {"skip", 0}}}), 4, "", "cam1"},
        // Only the first frame is detected: no meteor is seen twice.
        {"skip 2147483647", json::array({{{"id", 1}, {"skip", 2147483647}}}), 0, "", ""},
        {"mask of another size", json::array({{{"id", 1}, {"mask", "small.png"}}}), 0,
         "[warning] Camera 'cam1' mask '" + (work / "small.png").string() +
             "' is 100x100 but its frames are 480x272; the mask is stretched to the frame, so it may hide or open "
             "the wrong parts of the sky\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(work / "ov.db");
        fs::remove_all(work / "events");
        test::WriteFile(work / "config.json",
                        json{{"db", "ov.db"}, {"data", "events"}, {"plugin_dir", "plugins"}, {"cameras", c.cameras}}
                            .dump());
        const auto r = Run({"-f", "sky.mp4"});
        EXPECT_EQ(r.status, 0) << r.output;
        const std::string total = "Total " + std::to_string(c.found) + " found, " + std::to_string(c.found) + " saved";
        EXPECT_TRUE(Has(r, total)) << r.output;
        if (!c.line.empty()) {
            EXPECT_TRUE(Has(r, c.line)) << r.output;
        }
        if (!c.folder.empty()) {
            EXPECT_TRUE(fs::is_directory(work / "events" / c.folder)) << r.output;
        }
        EXPECT_FALSE(fs::exists(work / "events/cam-1")) << r.output;
    }
}

// As another user: an output root that exists but may not be written stops
// the start naming it, as one that cannot be made does, before any scan.
TEST_F(ConfigurationProgram, AnOutputRootThatCannotBeWrittenStopsTheStart)
{
    if (const std::string why = test::WhyNotAsNobody(); !why.empty())
        GTEST_SKIP() << why;
    test::HandToNobody(tmp.Path(), work);
    fs::copy_file(test::FourMeteorClip(), work / "sky.mp4");
    fs::create_directories(work / "events");  // root's, mode 0755
    test::WriteFile(work / "config.json", R"({"db": "ov.db", "data": "events", "plugin_dir": "plugins"})");
    for (const Texts& args : {Texts{"-f", "sky.mp4"}, Texts{"-d", "videos"}}) {
        SCOPED_TRACE(args.front());
        const auto r = test::RunStationAsNobody(args, work);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(Has(r, "[critical] Cannot write in the output folder " + (work / "events").string() +
                               ": Permission denied\n"))
            << r.output;
        EXPECT_FALSE(Has(r, "files found")) << r.output;
    }
    EXPECT_TRUE(fs::is_empty(work / "events"));
}

// A database that cannot be opened stops the start naming the path as the
// run uses it and why, not with SQLite's "unable to open database file".
TEST_F(ConfigurationProgram, ADatabaseThatCannotBeOpenedIsNamedWithTheReason)
{
    fs::create_directories(work / "folder.db");
    struct Case {
        std::string db;
        std::string reason;
    };
    const Case cases[] = {
        {"nosuchdir/ov.db", "the folder " + (work / "nosuchdir").string() + " does not exist"},
        {"folder.db", "it is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        test::WriteFile(work / "config.json",
                        json{{"db", c.db}, {"data", "events"}, {"plugin_dir", "plugins"}}.dump());
        const auto r = Run({"-d", "videos"});
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(Has(r, "[critical] Start-up failed: Cannot open the database " + (work / c.db).string() + ": " +
                               c.reason + "\n"))
            << r.output;
        EXPECT_FALSE(Has(r, "files found")) << r.output;
    }
    EXPECT_FALSE(fs::exists(work / "nosuchdir"));
}

// As another user, under a parent folder of mode 0711: a database in a
// folder that user may not write, and one it may only read.
TEST_F(ConfigurationProgram, ADatabaseTheUserMayNotWriteIsNamedWithTheReason)
{
    if (const std::string why = test::WhyNotAsNobody(); !why.empty())
        GTEST_SKIP() << why;
    test::HandToNobody(tmp.Path(), work);
    fs::create_directories(work / "locked");  // root's, mode 0755
    {
        DataBase made((work / "locked/kept.db").string());
    }
    struct Case {
        std::string db;
        std::string reason;
    };
    const Case cases[] = {
        {"locked/ov.db", "the folder " + (work / "locked").string() +
                             " cannot be written, and the database keeps its journal there: Permission denied"},
        {"locked/kept.db", "the file cannot be written: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        test::WriteFile(work / "config.json",
                        json{{"db", c.db}, {"data", "events"}, {"plugin_dir", "plugins"}}.dump());
        const auto r = test::RunStationAsNobody({"-d", "videos"}, work);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(Has(r, "[critical] Start-up failed: Cannot open the database " + (work / c.db).string() + ": " +
                               c.reason + "\n"))
            << r.output;
    }
    EXPECT_FALSE(fs::exists(work / "locked/ov.db"));
}

// Two cameras with one id: the later is renumbered, and the log says so.
TEST_F(ConfigurationProgram, ARepeatedCameraIdIsWarnedAboutNamingBothEntries)
{
    test::WriteFile(work / "config.json",
                    R"({"plugin_dir": "plugins", "data": "events",
                        "cameras": [{"id": 3, "name": "east"}, {"id": 3, "name": "west"}]})");
    const auto r = Run({"-d", "videos"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r,
                    "[warning] Config file 'config.json': cameras[1] gives the id 3, which cameras[0] already "
                    "holds; cameras[1] gets the id 4\n"))
        << r.output;
}

// A plug-in folder that is not there is said at start-up, and the file scan
// that finds no camera plug-in names where it looked.
TEST_F(ConfigurationProgram, AMissingPlugInFolderIsNamed)
{
    test::WriteFile(work / "config.json", R"({"plugin_dir": "nosuchdir", "data": "events"})");
    const std::string folder = (work / "nosuchdir").string();
    const auto r = Run({"-f", "a.mp4"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(
        Has(r, "[warning] Plug-in folder " + folder + " does not exist (\"plugin_dir\"); no plug-in is loaded\n"))
        << r.output;
    EXPECT_TRUE(Has(r, "[error] No file-capable camera plugin loaded from " + folder + "; cannot process file a.mp4\n"))
        << r.output;
}

// Camera mode with a camera that names no device and a web root that does
// not exist: each is said once at start-up, the camera is neither opened
// nor retried, and the station runs on until it is stopped.
TEST_F(ConfigurationProgram, CameraModeNamesACameraWithoutDeviceAndAMissingWebRoot)
{
    fs::create_symlink(test::ShippedPluginDir() / "cam_lumenflow.so", work / "plugins" / "cam_lumenflow.so");
    const json camera = {{"name", "east"}, {"type", "LIBAV"}};
    const json config = {{"plugin_dir", "plugins"},
                         {"data", "events"},
                         {"webroot", "nosuchweb"},
                         {"webaddr", "127.0.0.1"},
                         {"webport", 0},
                         {"cameras", json::array({camera})}};
    test::WriteFile(work / "config.json", config.dump());
    test::RunningProgram run(test::StationProgram(), {}, work);
    ASSERT_TRUE(run.WaitForOutput("Web Server Started", 60)) << run.Output();
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "[error] Camera cameras[0] 'east' has no \"device\"; it is not started\n")) << r.output;
    EXPECT_TRUE(Has(r, "[warning] Web root " + (work / "nosuchweb").string() +
                           " is not a folder (\"webroot\"); the web page is not served\n"))
        << r.output;
    EXPECT_FALSE(Has(r, "Opened")) << r.output;
    EXPECT_FALSE(Has(r, "failed to open")) << r.output;
}

// A web port another program holds: one error line names the address, the
// port and why, and the station runs on without HTTP until it is stopped.
TEST_F(ConfigurationProgram, AWebPortInUseLeavesTheStationRunningWithoutHttp)
{
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    test::WriteFile(work / "config.json",
                    json{{"plugin_dir", "plugins"}, {"data", "events"}, {"webaddr", "127.0.0.1"}, {"webport", port}}
                        .dump());
    const std::string line = "[error] web server: cannot listen on 127.0.0.1:" + std::to_string(port) +
                             ": Address already in use; the station runs on without its web interface\n";
    test::RunningProgram run(test::StationProgram(), {}, work);
    EXPECT_TRUE(run.WaitForOutput(line, 60)) << run.Output();
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    close(holder);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(Has(r, "Web Server Started")) << r.output;
}

// A service that may not look into /sys/fs/cgroup (run as nobody with the
// folder covered, as a hardened unit can be): the memory monitor has no
// group figures and says so once, and the station runs until it is stopped
// and then ends in order. It used to fail its start ("filesystem error:
// status: Permission denied"), and a running station whose group folder
// became unreadable was thrown out of its main loop.
TEST_F(ConfigurationProgram, AStationThatCannotSeeItsControlGroupRunsOn)
{
    if (const std::string why = test::WhyNotAsNobody(); !why.empty())
        GTEST_SKIP() << why;
    if (test::RunProgram("/usr/bin/unshare", {"-m", "true"}, work).status != 0)
        GTEST_SKIP() << "no private mount namespace can be made here (unshare -m)";
    test::HandToNobody(tmp.Path(), work);
    test::WriteFile(work / "config.json",
                    json{{"plugin_dir", "plugins"},
                         {"data", "events"},
                         {"webaddr", "127.0.0.1"},
                         {"webport", 0},
                         {"memory_monitor", {{"interval_ms", 0}}}}
                        .dump());
    // unshare and the shell exec the station: the signal reaches it.
    const std::string hide = "mount -t tmpfs none /sys/fs/cgroup && chmod 000 /sys/fs/cgroup && exec setpriv "
                             "--reuid=nobody --regid=nogroup --clear-groups \"$0\"";
    test::RunningProgram run("/usr/bin/unshare", {"-m", "sh", "-c", hide, test::StationProgram().string()}, work);
    ASSERT_TRUE(run.WaitForOutput("Web Server Started", 60)) << run.Output();
    // The monitor samples at every pass of the main loop, ten a second.
    sleep(2);
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "Exiting Orvanta")) << r.output;
    const std::string warning = "[warning] MemoryMonitor cannot read the memory control group below /sys/fs/cgroup: ";
    const size_t first = r.output.find(warning);
    EXPECT_NE(first, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(warning, first + 1), std::string::npos) << "said more than once\n" << r.output;
    EXPECT_FALSE(Has(r, "Start-up failed")) << r.output;
}

}  // namespace
}  // namespace ov
