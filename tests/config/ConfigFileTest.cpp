#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/Config.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

constexpr double kPi = 3.141592653589793;

// Writes `json` as the configuration file "config.json" of a fresh directory
// and loads it, capturing the log lines of the load.
class ConfigFile : public ::testing::Test {
protected:
    // `loaded`, when given, tells whether the whole file was read.
    Config Load(const std::string& json, bool* loaded = nullptr)
    {
        test::WriteFile(path, json);
        log.Clear();
        return Config(path.string(), loaded);
    }
    std::string InDir(const std::string& name) const { return (tmp.Path() / name).string(); }
    Texts Critical() const { return log.Texts(spdlog::level::critical); }
    // The critical line of a load that failed at `key`.
    Texts Failure(const std::string& message, const std::string& key) const
    {
        return {"Fail to load config : " + message + " (key '" + key + "' in '" + path.string() + "')"};
    }
    // The critical line of a file that failed as a whole.
    Texts FileFailure(const std::string& message) const
    {
        return {"Fail to load config : " + message + " (file '" + path.string() + "')"};
    }

    test::TempDir tmp;
    fs::path path = tmp / "config.json";
    test::LogCapture log;
};

TEST_F(ConfigFile, EmptyObjectGivesTheDefaultsWithTheDatabaseBesideTheFile)
{
    const Config c = Load("{}");
    EXPECT_EQ(log.Texts(), Texts{});
    EXPECT_EQ(c.db, InDir("ov.db"));
    EXPECT_EQ(c.data, "/");
    EXPECT_EQ(c.webroot, "/");
    EXPECT_EQ(c.webaddr, "0.0.0.0");
    EXPECT_EQ(c.webport, 8080);
    EXPECT_EQ(c.filedet_mask, "");
    EXPECT_EQ(c.plugin_dir, "");
    EXPECT_EQ(c.classifier_options, "{}");
    EXPECT_TRUE(c.cameras.empty());
    EXPECT_EQ(c.station.name, "MySite");
}

TEST_F(ConfigFile, RootThatIsNotAnObjectFailsTheLoad)
{
    const std::pair<const char*, const char*> cases[] = {
        {"[1, 2]", "an array"}, {"[]", "an array"}, {"42", "a number"}, {"\"events\"", "a string"}, {"null", "a null"},
    };
    for (const auto& [root, kind] : cases) {
        SCOPED_TRACE(root);
        bool loaded = true;
        const Config c = Load(root, &loaded);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(Critical(), FileFailure(std::string("the configuration is ") + kind + ", not a JSON object"));
        EXPECT_EQ(c.db, "ov.db");
    }
}

TEST_F(ConfigFile, RelativePathsAreResolvedAgainstTheFilesDirectoryOnly)
{
    const Config c = Load(R"({"data": "events", "db": "./db/../ov2.db", "webroot": "/srv/www",
                               "filedet_mask": "masks/file.png", "plugin_dir": "plugins/",
                               "cameras": [{"mask": "m.png", "dark": "d.png", "flat": "f.png",
                                            "builtinDebugDir": "dbg"}]})");
    EXPECT_EQ(c.data, InDir("events"));
    EXPECT_EQ(c.db, InDir("ov2.db"));
    EXPECT_EQ(c.webroot, "/srv/www");
    EXPECT_EQ(c.filedet_mask, InDir("masks/file.png"));
    EXPECT_EQ(c.plugin_dir, InDir("plugins/"));
    // A camera's files are taken from the working directory, made absolute.
    const fs::path work = fs::current_path();
    ASSERT_EQ(c.cameras.size(), 1u);
    EXPECT_EQ(c.cameras[0].mask, (work / "m.png").string());
    EXPECT_EQ(c.cameras[0].dark, (work / "d.png").string());
    EXPECT_EQ(c.cameras[0].flat, (work / "f.png").string());
    EXPECT_EQ(c.cameras[0].builtinDebugDir, (work / "dbg").string());
}

TEST_F(ConfigFile, StorageObjectAndFlatKeysTakePrecedenceInReadingOrder)
{
    const Config c = Load(R"({"data": "/a", "storage": {"output_root": "/b", "layout": "custom",
                                                         "subdir_format": "YYYY"},
                               "storage_layout": "yyyymmdd_tree"})");
    EXPECT_EQ(c.data, "/b");
    EXPECT_EQ(c.storage_layout, "yyyymmdd_tree");
    EXPECT_EQ(c.storage_subdir_format, "YYYY");
}

// A group of the wrong kind is ignored as before, but not in silence: a
// "storage": "/media/meteors" would otherwise file the events elsewhere
// without a word.
TEST_F(ConfigFile, GroupsOfTheWrongKindAreIgnoredWithOneWarningNamingTheKey)
{
    const struct {
        const char* json;
        const char* key;
        const char* kind;
    } cases[] = {
        {R"({"storage": "/media/meteors"})", "storage", "a string"},
        {R"({"storage": 5})", "storage", "a number"},
        {R"({"storage": ["x"]})", "storage", "an array"},
        {R"({"storage": null})", "storage", "a null"},
        {R"({"memory_monitor": 5})", "memory_monitor", "a number"},
        {R"({"memory_monitor": null})", "memory_monitor", "a null"},
        {R"({"memory_monitor": []})", "memory_monitor", "an array"},
        {R"({"cameras": [{"calibration": 3}]})", "cameras[0].calibration", "a number"},
        {R"({"cameras": [{"calibration": {"solution": 3}}]})", "cameras[0].calibration.solution", "a number"},
        {R"({"cameras": [{"calibration": {"solution": {"pointing": 3}}}]})",
         "cameras[0].calibration.solution.pointing", "a number"},
        {R"({"cameras": [{"calibration": {"solution": {"distortion": "none"}}}]})",
         "cameras[0].calibration.solution.distortion", "a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        bool loaded = false;
        const Config cfg = Load(std::string(c.json).insert(1, R"("webport": 81, )"), &loaded);
        EXPECT_TRUE(loaded);
        EXPECT_EQ(log.Texts(), Texts{"Config file '" + path.string() + "': key '" + c.key + "' is " + c.kind +
                                     ", not an object; ignored"});
        EXPECT_EQ(cfg.webport, 81);
        EXPECT_EQ(cfg.memory_monitor.interval_ms, 1000);
        EXPECT_EQ(cfg.data, "/");
    }
}

// An empty "data" or "webaddr" (what the writer writes for a bare record)
// is the documented default, with a warning naming the key: events are not
// filed in the working folder under relative paths, and the web interface
// listens where the documentation says.
TEST_F(ConfigFile, AnEmptyOutputRootOrListenAddressIsTheDefault)
{
    fs::create_directories(tmp / "elsewhere");
    const fs::path working = fs::current_path();
    fs::current_path(tmp / "elsewhere");
    bool loaded = false;
    const Config c = Load(R"({"data": "", "webaddr": ""})", &loaded);
    fs::current_path(working);
    EXPECT_TRUE(loaded);
    const Config absent = Load("{}");
    EXPECT_EQ(c.data, absent.data);
    EXPECT_EQ(c.data, "/");
    EXPECT_EQ(c.webaddr, "0.0.0.0");
}

TEST_F(ConfigFile, AnEmptyOutputRootOrListenAddressIsWarnedAbout)
{
    Load(R"({"data": "", "webaddr": ""})");
    EXPECT_EQ(log.Texts(), (Texts{"Config file '" + path.string() + "': key 'data' is empty; the output root is \"/\"",
                                  "Config file '" + path.string() +
                                      "': key 'webaddr' is empty; the web interface listens on \"0.0.0.0\""}));
    // The storage block's own output root too.
    const Config c = Load(R"({"data": "events", "storage": {"output_root": ""}})");
    EXPECT_EQ(c.data, "/");
    EXPECT_EQ(log.Texts(), (Texts{"Config file '" + path.string() +
                                  "': key 'storage.output_root' is empty; the output root is \"/\""}));
}

// SQLite keeps the rows of an empty path in a temporary database deleted at
// exit, while a scan reports them saved: an empty "db" is the default file,
// with a warning naming the key.
TEST_F(ConfigFile, AnEmptyDatabasePathIsTheDefaultFileBesideTheConfiguration)
{
    bool loaded = false;
    const Config c = Load(R"({"db": ""})", &loaded);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(c.db, (tmp / "ov.db").string());
    EXPECT_EQ(log.Texts(), Texts{"Config file '" + path.string() +
                                 "': key 'db' is empty; the database is \"ov.db\" beside the configuration file"});
}

// A station that is no object sets no site, so day and night are judged at
// the built-in one: that is warned about, naming the key, as a missing
// station is in camera mode.
TEST_F(ConfigFile, AStationThatIsNoObjectIsWarnedAboutNamingTheKey)
{
    const struct {
        const char* value;
        const char* kind;
    } cases[] = {{"5", "a number"}, {"null", "a null"}, {"[]", "an array"}, {R"("Berlin")", "a string"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        bool loaded = false;
        const Config cfg = Load(std::string(R"({"webport": 81, "station": )") + c.value + "}", &loaded);
        EXPECT_TRUE(loaded);
        EXPECT_EQ(log.Texts(), Texts{"Config file '" + path.string() + "': key 'station' is " + c.kind +
                                     ", not an object; its site keys are not read"});
        EXPECT_FALSE(cfg.stationGiven);
        EXPECT_EQ(cfg.station.longitude, StationCfg{}.longitude);
        EXPECT_EQ(cfg.webport, 81);
    }
    EXPECT_TRUE(Load(R"({"station": {}})").stationGiven);
    EXPECT_EQ(log.Texts(), Texts{});
}

// A station block without its latitude or longitude leaves day and night to
// the built-in site; camera mode warns of that as of a missing station.
TEST_F(ConfigFile, AStationWithoutItsLatitudeOrLongitudeNamesNoSite)
{
    const struct {
        const char* station;
        bool site;
    } cases[] = {
        {R"({"name": "Home"})", false},
        {R"({"name": "Home", "latitude": 52.5})", false},
        {R"({"longitude": 13.4, "utcoffset": 1})", false},
        {R"({})", false},
        {R"({"latitude": 52.5, "longitude": 13.4})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.station);
        const Config cfg = Load(std::string(R"({"station": )") + c.station + "}");
        EXPECT_TRUE(cfg.stationGiven);
        EXPECT_EQ(cfg.stationSiteGiven, c.site);
    }
}

TEST_F(ConfigFile, WrongTypeKeepsWhatWasReadBeforeAndResolvesNothing)
{
    const Config c = Load(R"({"data": "out", "db": "my.db", "webroot": "www", "filedet_mask": "m.png",
                               "plugin_dir": "p", "webaddr": "127.0.0.1", "webport": "8080",
                               "classifier_type": "NCNN", "confidence": 0.9})");
    EXPECT_EQ(Critical(), Failure("[json.exception.type_error.302] type must be number, but is string", "webport"));
    EXPECT_EQ(c.data, "out");
    EXPECT_EQ(c.db, "my.db");
    EXPECT_EQ(c.webroot, "www");
    EXPECT_EQ(c.filedet_mask, "m.png");
    EXPECT_EQ(c.plugin_dir, "p");
    EXPECT_EQ(c.webaddr, "127.0.0.1");
    EXPECT_EQ(c.webport, 8080);
    EXPECT_EQ(c.classifier_type, "");
    EXPECT_EQ(c.detConf, 0.55f);
}

// Each option text is checked and made compact as it is read, so one read
// before a later failure is kept compact.
TEST_F(ConfigFile, OptionTextsReadBeforeAFailureAreKeptCompact)
{
    const Config c = Load(R"({"classifier_options": " { \"b\" : 1 } ", "overlay_watermark": 1})");
    EXPECT_EQ(Critical(),
              Failure("[json.exception.type_error.302] type must be boolean, but is number", "overlay_watermark"));
    EXPECT_EQ(c.classifier_options, R"({"b":1})");
    EXPECT_TRUE(c.overlayWatermark);
}

TEST_F(ConfigFile, NumbersConvertToTheMemberType)
{
    struct Case {
        std::string json;
        int32_t webport;
        float confidence;
    };
    const Case cases[] = {
        // A whole number written with a fraction part of 0 is whole.
        {R"({"webport": 8081.0})", 8081, 0.55f}, {R"({"webport": -0.0})", 0, 0.55f},
        {R"({"confidence": 0.3})", 8080, 0.3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Config cfg = Load(c.json);
        EXPECT_EQ(log.Texts(), Texts{});
        EXPECT_EQ(cfg.webport, c.webport);
        EXPECT_EQ(cfg.detConf, c.confidence);
    }
}

TEST_F(ConfigFile, DoublesAndFlagsRefuseTheOtherKind)
{
    const Config number = Load(R"({"cameras": [{"exposureMs": true}]})");
    EXPECT_EQ(Critical(),
              Failure("[json.exception.type_error.302] type must be number, but is boolean", "cameras[0].exposureMs"));
    EXPECT_TRUE(number.cameras.empty());
    Load(R"({"cameras": [{}, {"color": 1}]})");
    EXPECT_EQ(Critical(), Failure("[json.exception.type_error.302] type must be boolean, but is number", "cameras[1].color"));
    Load(R"({"webaddr": null})");
    EXPECT_EQ(Critical(), Failure("[json.exception.type_error.302] type must be string, but is null", "webaddr"));
}

// A number beyond what its setting can hold stops the start naming the key,
// as any other value out of range does; none is cut down to fit.
TEST_F(ConfigFile, NumbersBeyondTheirTypeFailTheLoadNamingTheKey)
{
    struct Case {
        std::string json;
        std::string key;
        std::string message;
    };
    const Case cases[] = {
        {R"({"confidence": -1e300})", "confidence", "-1e+300 is outside the range -3.4028234663852886e+38 to "
                                                    "3.4028234663852886e+38"},
        {R"({"memory_monitor": {"interval_ms": 99999999999}})", "memory_monitor.interval_ms",
         "99999999999 is outside the range 0 to 2147483647"},
        {R"({"memory_monitor": {"rss_warn_mb": 1e20}})", "memory_monitor.rss_warn_mb",
         "1e+20 is outside the range -1 to 2147483647"},
        {R"({"cameras": [{"skip": 1e20}]})", "cameras[0].skip", "1e+20 is outside the range 0 to 4294967295"},
        {R"({"cameras": [{"gain": 4294967296}]})", "cameras[0].gain",
         "4294967296 is outside the range -2147483648 to 2147483647"},
        {R"({"cameras": [{"speedLimit": 1e39}]})", "cameras[0].speedLimit",
         "1e+39 is outside the range -3.4028234663852886e+38 to 3.4028234663852886e+38"},
        {R"({"cameras": [{"id": 1e12}]})", "cameras[0].id", "1000000000000.0 is outside the range -1 to 2147483647"},
        {R"({"cameras": [{"width": 9007199254740992}]})", "cameras[0].width",
         "9007199254740992 is outside the range 0 to 2147483647"},
        {R"({"cameras": [{"id": 9007199254740992}]})", "cameras[0].id",
         "9007199254740992 is outside the range -1 to 2147483647"},
        {R"({"cameras": [{"hitSuppressThreshold": 9007199254740992}]})", "cameras[0].hitSuppressThreshold",
         "9007199254740992 is outside the range -2147483648 to 2147483647"},
        {R"({"cameras": [{"brightThreshold": 256}]})", "cameras[0].brightThreshold",
         "256 is outside the range 0 to 255"},
        {R"({"cameras": [{"brightThreshold": 1e300}]})", "cameras[0].brightThreshold",
         "1e+300 is outside the range 0 to 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        bool loaded = true;
        Load(c.json, &loaded);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(Critical(), Failure(c.message, c.key));
        EXPECT_EQ(log.Texts(spdlog::level::warn), Texts{});
    }
}

TEST_F(ConfigFile, OptionTextsAreNormalised)
{
    const Config c = Load(R"({"classifier_options": " { \"z\" : 1, \"a\" : [1, 2] } ",
                               "video_reader_options": "", "skyfit_solver_options": "{}",
                               "cameras": [{"camera_plugin_options": "{\"w\": 640}", "detector_options": "",
                                            "video_exporter_options": "\n{ }\n"}]})");
    EXPECT_EQ(log.Texts(), Texts{});
    EXPECT_EQ(c.classifier_options, R"({"a":[1,2],"z":1})");
    EXPECT_EQ(c.video_reader_options, "{}");
    EXPECT_EQ(c.skyfit_solver_options, "{}");
    ASSERT_EQ(c.cameras.size(), 1u);
    EXPECT_EQ(c.cameras[0].camera_plugin_options, R"({"w":640})");
    EXPECT_EQ(c.cameras[0].detector_options, "{}");
    EXPECT_EQ(c.cameras[0].video_exporter_options, "{}");
}

// An option text that does not parse is not quoted in the start-up error:
// a password, passphrase or token in it could not be told from the text
// around it. The parser's line and column say where the fault is.
TEST_F(ConfigFile, AnOptionTextThatDoesNotParseIsNamedWithoutItsText)
{
    const struct {
        const char* password;
        const char* secret;
    } cases[] = {{"ab#Pw9xq", "ab#Pw9xq"},   {"Qu?estPw2", "Qu?estPw2"}, {"Sl/ashPw1", "Sl/ashPw1"},
                 {"it'sPw3", "sPw3"},        {"q\"uotePw4", "uotePw4"},  {"<angPw5>", "<angPw5>"},
                 {"bl ankPw6", "bl ankPw6"}, {"ta\tbPw7", "bPw7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        const std::string url = std::string("rtsp://admin:") + c.password + "@cam/s";
        for (const std::string& text :
             {R"({"url": ")" + url + R"(", broken})", R"({"url": ")" + url + "\"", "{\"url\": \"" + url,
              std::string(R"({"passphrase": ")") + c.password + R"(", )", std::string(R"({"token": ")") + c.password}) {
            for (const char* key : {"classifier_options", "camera_plugin_options"}) {
                nlohmann::json root;
                if (std::string(key) == "classifier_options")
                    root[key] = text;
                else
                    root["cameras"] = {{{key, text}}};
                bool loaded = true;
                Load(root.dump(), &loaded);
                EXPECT_FALSE(loaded);
                const Texts critical = Critical();
                ASSERT_EQ(critical.size(), 1u) << text;
                for (size_t at = 0; at + 4 <= std::strlen(c.secret); ++at)
                    EXPECT_EQ(critical[0].find(std::string(c.secret).substr(at, 4)), std::string::npos) << critical[0];
                EXPECT_EQ(critical[0].find("admin"), std::string::npos) << critical[0];
                EXPECT_NE(critical[0].find("the text is not a JSON object of options: "), std::string::npos)
                    << critical[0];
                EXPECT_NE(critical[0].find("parse error at line 1, column "), std::string::npos) << critical[0];
            }
        }
    }
}

// A file that does not parse is named by its line and column, without the
// parser's echo of what it read last: a stray backslash, a tab, a byte that
// is no UTF-8 or a missing closing quote inside a password would show it.
TEST_F(ConfigFile, AFileThatDoesNotParseIsNamedByLineAndColumnWithoutItsText)
{
    const struct {
        std::string text;
        const char* secret;
        const char* where;
    } cases[] = {
        {"{\n  \"device\": \"rtsp://admin:EsA1\\qEsB1x@cam/s\"}", "EsA1\\qEsB1x", "line 2, column 32"},
        {"{\"device\": \"rtsp://admin:TbA1\tTbB1x@cam/s\"}", "TbA1\tTbB1x", "line 1, column 30"},
        {"{\"device\": \"rtsp://admin:L1A1\xe9L1B1x@cam/s\"}", "L1A1\xe9L1B1x", "line 1, column 31"},
        {"{\"device\": \"rtsp://admin:MqA1MqB1x@cam/s}", "MqA1MqB1x", "line 1, column 42"},
        {"{\"webtoken\": WtA1WtB1x}", "WtA1WtB1x", "line 1, column 14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        bool loaded = true;
        Load(c.text, &loaded);
        EXPECT_FALSE(loaded);
        const Texts critical = Critical();
        ASSERT_EQ(critical.size(), 1u);
        EXPECT_NE(critical[0].find(std::string("parse error at ") + c.where + ": "), std::string::npos) << critical[0];
        EXPECT_NE(critical[0].find(" (file '" + path.string() + "')"), std::string::npos) << critical[0];
        for (size_t at = 0; at + 4 <= std::strlen(c.secret); ++at)
            EXPECT_EQ(critical[0].find(std::string(c.secret).substr(at, 4)), std::string::npos) << critical[0];
        EXPECT_EQ(critical[0].find("last read"), std::string::npos) << critical[0];
    }
}

// The scan options of the command line are checked as the camera keys of
// the file are: the same values are refused with the same reasons.
TEST_F(ConfigFile, CameraSettingsAreCheckedAsInTheFile)
{
    struct Case {
        nlohmann::json settings;
        std::string key;  // empty: taken
        std::string problem;
    };
    const Case cases[] = {
        {{{"brightThreshold", -5}}, "brightThreshold", "-5 is outside the range 0 to 255"},
        {{{"brightThreshold", 300}}, "brightThreshold", "300 is outside the range 0 to 255"},
        {{{"fovHorizDeg", -400}}, "fovHorizDeg", "-400 is outside the range 0 to 360"},
        {{{"fovVertDeg", "wide"}}, "fovVertDeg", "[json.exception.type_error.302] type must be number, but is string"},
        {{{"denoise", 3}}, "denoise", "3 is outside the range 0 to 2"},
        {{{"detector_options", "{bad"}},
         "detector_options",
         R"(the text is not a JSON object of options: [json.exception.parse_error.101] parse error at line 1, column 2: )"
         "syntax error while parsing object key - invalid literal; expected string literal"},
        // Values that switch a stage off are taken, as the file takes them.
        {{{"brightThreshold", 0},
          {"accumFrames", 0},
          {"regionWidthThresh", -1},
          {"adaptiveThreshK", -5},
          {"fovHorizDeg", 360},
          {"detector_options", R"( {"k": 1} )"}},
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        CamCfg cam;
        std::string key, problem;
        EXPECT_EQ(ApplyCameraSettings(c.settings, cam, key, problem), c.key.empty());
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(problem, c.problem);
        if (c.key.empty()) {
            EXPECT_EQ(cam.brightThreshold, 0);
            EXPECT_EQ(cam.accumFrames, 0);
            EXPECT_EQ(cam.regionWidthThresh, -1);
            EXPECT_EQ(cam.adaptiveThreshK, -5.0f);
            EXPECT_EQ(cam.fovHorizDeg, 360.0);
            EXPECT_EQ(cam.detector_options, R"({"k":1})");
        }
    }
}

TEST_F(ConfigFile, OptionsGivenAsAnObjectFailTheLoad)
{
    const Config c = Load(R"({"classifier_type": "X", "classifier_options": {"a": 1}})");
    EXPECT_EQ(Critical(),
              Failure("[json.exception.type_error.302] type must be string, but is object", "classifier_options"));
    EXPECT_EQ(c.classifier_type, "X");
    EXPECT_EQ(c.db, "ov.db");
}

TEST_F(ConfigFile, StationIdBelowTheSentinelFails)
{
    const Config ok = Load(R"({"station": {"id": -1, "name": "Hill", "longitude": 10, "latitude": 1}})");
    EXPECT_EQ(log.Texts(), Texts{});
    EXPECT_EQ(ok.station.id, -1);
    EXPECT_EQ(ok.station.name, "Hill");
    EXPECT_EQ(ok.station.longitude, 10.0f);
    EXPECT_EQ(ok.station.latitude, 1.0f);

    const Config bad = Load(R"({"station": {"id": -2, "name": "Hill"}})");
    EXPECT_EQ(Critical(), Failure("station.id is below the supported legacy sentinel", "station.id"));
    EXPECT_EQ(bad.station.id, -1);
    EXPECT_EQ(bad.station.name, "MySite");

    Load(R"({"station": {"id": -1e20}})");
    EXPECT_EQ(Critical(), Failure("station.id is below the supported legacy sentinel", "station.id"));
}

TEST_F(ConfigFile, TextAfterTheObjectFailsTheLoad)
{
    for (const char* text : {R"({"webport": 81} trailing {"webport": 82})", R"({"webport": 81}})", "{}\n{}"}) {
        SCOPED_TRACE(text);
        bool loaded = true;
        const Config c = Load(text, &loaded);
        EXPECT_FALSE(loaded);
        const Texts critical = Critical();
        ASSERT_EQ(critical.size(), 1u);
        EXPECT_NE(critical[0].find("parse error at line "), std::string::npos) << critical[0];
        EXPECT_NE(critical[0].find("expected end of input"), std::string::npos) << critical[0];
        EXPECT_NE(critical[0].find(path.string()), std::string::npos) << critical[0];
        EXPECT_EQ(c.webport, 8080);
    }
    // White space after the object is no text.
    Load("{\"webport\": 81}\n\n  \t");
    EXPECT_EQ(log.Texts(), Texts{});
}

TEST_F(ConfigFile, UnparsableContentKeepsTheDefaults)
{
    for (const char* text : {"", "{\"webport\": ", "// comment\n{}"}) {
        SCOPED_TRACE(text);
        const Config c = Load(text);
        const Texts critical = Critical();
        ASSERT_EQ(critical.size(), 1u);
        EXPECT_EQ(critical[0].rfind("Fail to load config : [json.exception.parse_error.101] parse error", 0), 0u)
            << critical[0];
        EXPECT_NE(critical[0].find(" (file '" + path.string() + "')"), std::string::npos) << critical[0];
        EXPECT_EQ(c.db, "ov.db");
        EXPECT_EQ(c.webport, 8080);
    }
}

TEST_F(ConfigFile, AFileThatCannotBeQueriedIsAReportedFailure)
{
    // A link that points at itself cannot be followed, also as root.
    const fs::path loop = tmp / "loop.json";
    fs::create_symlink(loop, loop);
    log.Clear();
    const Config c(loop.string());
    const Texts critical = Critical();
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind("Fail to load config : ", 0), 0u);
    EXPECT_EQ(c.db, "ov.db");

    // A directory, a pipe (whose read would wait for a writer) and a missing
    // file are named with the cause.
    log.Clear();
    const Config dir(tmp.Path().string());
    EXPECT_EQ(Critical(), Texts{"Fail to load config : '" + tmp.Path().string() + "' is a directory"});
    EXPECT_EQ(dir.db, "ov.db");
    const fs::path pipe = tmp / "pipe.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    log.Clear();
    const Config fifo(pipe.string());
    EXPECT_EQ(Critical(), Texts{"Fail to load config : '" + pipe.string() + "' is not a regular file"});
    log.Clear();
    const Config missing((tmp / "nothere.json").string());
    EXPECT_EQ(Critical(), Texts{"Fail to load config : file not exists: " + (tmp / "nothere.json").string()});
}

TEST_F(ConfigFile, TheLoadTellsWhetherTheWholeFileWasRead)
{
    struct Case {
        const char* name;
        const char* content;  // null: no file at all
        bool loaded;
    };
    const Case cases[] = {
        {"empty object", "{}", true},
        {"not an object", "[1]", false},
        {"missing", nullptr, false},
        {"malformed", "{\"webport\": ", false},
        {"wrong type", R"({"webport": "x"})", false},
        {"bad camera", R"({"cameras": [{"id": "one"}]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp / (std::string(c.name) + ".json");
        if (c.content != nullptr)
            test::WriteFile(file, c.content);
        log.Clear();
        bool loaded = !c.loaded;
        const Config config(file.string(), &loaded);
        EXPECT_EQ(loaded, c.loaded);
        EXPECT_EQ(Critical().size(), c.loaded ? 0u : 1u);
    }
    bool loaded = true;
    const Config directory(tmp.Path().string(), &loaded);
    EXPECT_FALSE(loaded);
}

// Arrays and objects nested deeper than any configuration nests them are
// refused before the parser builds them (millions of '[' took gigabytes).
TEST_F(ConfigFile, DeeplyNestedValuesAreRefusedWithoutExhaustingTheStack)
{
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    const Config c = Load(R"({"db": "x.db", "cameras": [{"name": "a"}, )" + nested + "]}");
    EXPECT_EQ(Critical(), FileFailure("arrays and objects nest deeper than 128 levels"));
    EXPECT_TRUE(c.cameras.empty());
    EXPECT_EQ(c.db, "ov.db");
    const std::string deepest = std::string(126, '[') + std::string(126, ']');
    bool loaded = false;
    Load(R"({"unused": )" + deepest + "}", &loaded);
    EXPECT_TRUE(loaded);
}

// A file larger than any configuration, and more cameras than a station
// has, are refused naming the file or the key; a NUL byte, which the
// parser would take for the text's end, by its line and column.
TEST_F(ConfigFile, FilesBeyondTheBoundsOfAConfigurationAreRefused)
{
    bool loaded = true;
    Load(R"({"data": ")" + std::string(kMaxConfigFileBytes, 'a') + R"("})", &loaded);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(Critical(), Texts{"Fail to load config : '" + path.string() + "' holds " +
                                std::to_string(kMaxConfigFileBytes + 12) +
                                " bytes, more than the 16 MiB a configuration may hold"});

    std::string cameras = R"({"cameras": [)";
    for (size_t i = 0; i <= kMaxCameras; ++i)
        cameras += i == 0 ? "{}" : ",{}";
    const Config many = Load(cameras + "]}", &loaded);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(Critical(), Failure("1025 cameras are more than the 1024 a station may have", "cameras"));
    EXPECT_TRUE(many.cameras.empty());

    const Config nul = Load(std::string("{\"webport\": 81,\n \"data\": \"x") + '\0' + "y\"}", &loaded);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(Critical(), FileFailure("a NUL byte at line 2, column 12"));
    EXPECT_EQ(nul.webport, 8080);
}

// A number too large for a double is refused naming the key that holds it.
TEST_F(ConfigFile, ANumberTooLargeForADoubleNamesItsKey)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"station": {"latitude": 1e999}})", "station.latitude"},
        {R"({"cameras": [{"fps": 25}, {"width": 640, "height": -1e400}]})", "cameras[1].height"},
        {R"({"cameras": [{"calibration": {"solution": {"distortion": {"params": [1, 2, 3e999]}}}}]})",
         "cameras[0].calibration.solution.distortion.params[2]"},
        {R"(1e999)", "(the root)"},
    };
    for (const auto& [text, key] : cases) {
        SCOPED_TRACE(text);
        Load(text);
        EXPECT_EQ(Critical(), FileFailure("the number of key '" + key + "' is too large for a double"));
    }
}

// "webaddr" is what the web server listens on: an address with brackets or
// a port, or no address at all, is refused naming the key, not found out
// when the web interface fails to start.
TEST_F(ConfigFile, AListenAddressThatCannotBeListenedOnIsRefused)
{
    for (const char* address : {"0.0.0.0", "127.0.0.1", "::", "::1", "localhost", "station-1.lan"}) {
        SCOPED_TRACE(address);
        bool loaded = false;
        EXPECT_EQ(Load(std::string(R"({"webaddr": ")") + address + R"("})", &loaded).webaddr, address);
        EXPECT_TRUE(loaded);
    }
    for (const char* address : {"[::1]", "127.0.0.1:8080", "not an address", "300.1.2.3", "http://cam", "a..b"}) {
        SCOPED_TRACE(address);
        bool loaded = true;
        Load(std::string(R"({"webaddr": ")") + address + R"("})", &loaded);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(Critical(),
                  Failure(std::string("\"") + address +
                              "\" is no address to listen on: an IPv4 or IPv6 address without brackets or port, "
                              "or a host name (the port is \"webport\")",
                          "webaddr"));
    }
}

// Hostile or careless values: each either fails the load with a clear
// message, keeping what was read before it, or loads.
TEST_F(ConfigFile, MalformedValuesFailCleanlyOrLoad)
{
    struct Case {
        std::string json;
        std::string failure;  // prefix of the critical line; empty: loads
        int32_t webport;
    };
    const Case cases[] = {
        {R"({"webport": 81, "confidence": NaN})", "Fail to load config : [json.exception.parse_error.101]", 8080},
        {R"({"webport": Infinity})", "Fail to load config : [json.exception.parse_error.101]", 8080},
        {R"({"webport": 1e400})", "Fail to load config : the number of key 'webport' is too large for a double",
         8080},
        {R"({"webport": 81, "confidence": "NaN"})",
         "Fail to load config : [json.exception.type_error.302] type must be number, but is string", 81},
        {R"({"webport": 81, "webaddr": ")" + std::string("\xff\xfe") + R"("})",
         "Fail to load config : [json.exception.parse_error.101]", 8080},
        {R"({"webport": 81, "cameras": [{"calibration": {"solution": {"pointing": {"ra0_rad": "x"}}}}]})",
         "Fail to load config : [json.exception.type_error.302] type must be number, but is string", 81},
        {R"({"webport": 81, "cameras": [{"calibration": {"solution": {"distortion": {"type": 1e30}}}}]})",
         "Fail to load config : 1e+30 is outside the range -2147483648 to 2147483647", 81},
        {R"({"webport": 99999999999999999999999})", "Fail to load config : 9.999999999999999e+22 is outside", 8080},
        {R"({"webport": -99999999999999999999999})", "Fail to load config : -9.999999999999999e+22 is outside", 8080},
        {R"({"webport": -0.0})", "", 0},
        {R"({"webport": 1, "webport": 2})", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Config cfg = Load(c.json);
        const Texts critical = Critical();
        if (c.failure.empty()) {
            EXPECT_EQ(critical, Texts{});
        } else {
            ASSERT_EQ(critical.size(), 1u);
            EXPECT_EQ(critical[0].rfind(c.failure, 0), 0u) << critical[0];
            EXPECT_EQ(cfg.db, "ov.db");  // nothing resolved after a failure
        }
        EXPECT_EQ(cfg.webport, c.webport);
        EXPECT_EQ(cfg.detConf, 0.55f);
    }
}

// Values no setting can mean fail the load with the key and the range named;
// everything read before them stays.
TEST_F(ConfigFile, ValuesOutsideTheirRangeFailTheLoadNamingTheKey)
{
    struct Case {
        std::string json;
        std::string key;
        std::string message;
    };
    const Case cases[] = {
        {R"({"webport": -5})", "webport", "-5 is outside the range 0 to 65535"},
        {R"({"webport": 99999999})", "webport", "99999999 is outside the range 0 to 65535"},
        {R"({"webport": 65536})", "webport", "65536 is outside the range 0 to 65535"},
        {R"({"station": {"latitude": 91}})", "station.latitude", "91 is outside the range -90 to 90"},
        {R"({"station": {"longitude": -400.5}})", "station.longitude", "-400.5 is outside the range -360 to 360"},
        {R"({"station": {"utcoffset": 25}})", "station.utcoffset", "25 is outside the range -24 to 24"},
        {R"({"cameras": [{}, {"id": -3}]})", "cameras[1].id", "-3 is outside the range -1 to 2147483647"},
        {R"({"cameras": [{"fovHorizDeg": -90}]})", "cameras[0].fovHorizDeg", "-90 is outside the range 0 to 360"},
        {R"({"cameras": [{"fovHorizDeg": 1e300}]})", "cameras[0].fovHorizDeg", "1e+300 is outside the range 0 to 360"},
        {R"({"cameras": [{"fovVertDeg": 361}]})", "cameras[0].fovVertDeg", "361 is outside the range 0 to 360"},
        {R"({"cameras": [{"brightThreshold": -10}]})", "cameras[0].brightThreshold",
         "-10 is outside the range 0 to 255"},
        {R"({"cameras": [{"width": -1}]})", "cameras[0].width", "-1 is outside the range 0 to 2147483647"},
        {R"({"cameras": [{"height": -1080}]})", "cameras[0].height", "-1080 is outside the range 0 to 2147483647"},
        // As the command line's --denoise: 0 none, 1 Gaussian, 2 median.
        {R"({"cameras": [{"denoise": 7}]})", "cameras[0].denoise", "7 is outside the range 0 to 2"},
        {R"({"cameras": [{}, {"denoise": -1}]})", "cameras[1].denoise", "-1 is outside the range 0 to 2"},
        {R"({"cameras": [{"exposureMs": -0.5}]})", "cameras[0].exposureMs",
         "-0.5 is outside the range 0 to 1.7976931348623157e+308"},
        // A fraction where a whole number is meant is a mistake, not to be cut off.
        {R"({"webport": 8080.7})", "webport", "8080.7 is not a whole number"},
        {R"({"cameras": [{"id": 1.9}]})", "cameras[0].id", "1.9 is not a whole number"},
        {R"({"cameras": [{"skip": 0.5}]})", "cameras[0].skip", "0.5 is not a whole number"},
        {R"({"cameras": [{"brightThreshold": 15.5}]})", "cameras[0].brightThreshold", "15.5 is not a whole number"},
        // Values with which no meteor can ever be found.
        {R"({"cameras": [{"timeLimit": 0}]})", "cameras[0].timeLimit", "0 is outside the range: above 0"},
        {R"({"cameras": [{"timeLimit": -1.5}]})", "cameras[0].timeLimit", "-1.5 is outside the range: above 0"},
        {R"({"cameras": [{"downscale": 1e9}]})", "cameras[0].downscale", "1000000000.0 is outside the range 0 to 16"},
        {R"({"cameras": [{"downscale": -2}]})", "cameras[0].downscale", "-2 is outside the range 0 to 16"},
        {R"({"memory_monitor": {"interval_ms": -5}})", "memory_monitor.interval_ms",
         "-5 is outside the range 0 to 2147483647"},
        {R"({"memory_monitor": {"log_cooldown_sec": -1}})", "memory_monitor.log_cooldown_sec",
         "-1 is outside the range 0 to 2147483647"},
        // -1 switches a threshold off; nothing below it means anything.
        {R"({"memory_monitor": {"swap_warn_mb": -2}})", "memory_monitor.swap_warn_mb",
         "-2 is outside the range -1 to 2147483647"},
        {R"({"memory_monitor": {"rss_critical_mb": -1e9}})", "memory_monitor.rss_critical_mb",
         "-1000000000.0 is outside the range -1 to 2147483647"},
        // A negative count taken modulo 2^32 would mean one near 4294967295:
        // "skip": -1 never detected.
        {R"({"cameras": [{"skip": -1}]})", "cameras[0].skip", "-1 is outside the range 0 to 4294967295"},
        // A flag where a number is meant, for every kind of number.
        {R"({"webport": true})", "webport", "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"confidence": false})", "confidence",
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"station": {"latitude": true}})", "station.latitude",
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"memory_monitor": {"rss_warn_mb": true}})", "memory_monitor.rss_warn_mb",
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"cameras": [{"fps": true}]})", "cameras[0].fps",
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"cameras": [{"skip": true}]})", "cameras[0].skip",
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"cameras": [{"brightThreshold": true}]})", "cameras[0].brightThreshold",
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"cameras": [{"downscale": true}]})", "cameras[0].downscale",
         "[json.exception.type_error.302] type must be number, but is boolean"},
        // Option texts that hold no JSON object: the plug-in would run without them.
        {R"({"classifier_options": "{not json"})", "classifier_options",
         R"(the text is not a JSON object of options: [json.exception.parse_error.101] parse error at line 1, )"
         R"(column 3: syntax error while parsing object key - invalid literal; expected string literal)"},
        {R"({"cameras": [{"detector_options": "{bad"}]})", "cameras[0].detector_options",
         R"(the text is not a JSON object of options: [json.exception.parse_error.101] parse error at line 1, )"
         R"(column 2: syntax error while parsing object key - invalid literal; expected string literal)"},
        {R"({"video_reader_options": "[1, 2]"})", "video_reader_options",
         R"(the text is not a JSON object of options: it holds an array, not a JSON object)"},
        {R"({"cameras": [{"camera_plugin_options": "null"}]})", "cameras[0].camera_plugin_options",
         R"(the text is not a JSON object of options: it holds a null, not a JSON object)"},
        {R"({"cameras": [{"video_exporter_options": " "}]})", "cameras[0].video_exporter_options",
         R"(the text is not a JSON object of options: [json.exception.parse_error.101] parse error at line 1, column 2: )"
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        // Storage layouts: a known word, and a template below the camera's folder.
        {R"({"storage_layout": "weekly"})", "storage_layout",
         R"("weekly" is not a storage layout; use "yyyymmdd", "yyyymmdd_tree", "custom", "flat")"},
        {R"({"storage": {"layout": "yyyymmdd-tree"}})", "storage.layout",
         R"("yyyymmdd-tree" is not a storage layout; use "yyyymmdd", "yyyymmdd_tree", "custom", "flat")"},
        {R"({"storage_layout": "custom", "storage_subdir_format": ""})", "storage_subdir_format",
         R"(the custom layout needs a folder template, such as "YYYY/YYYYMM/YYYYMMDD")"},
        {R"({"storage_layout": "custom", "storage_subdir_format": "../../escaped"})", "storage_subdir_format",
         R"("../../escaped" leaves the camera's folder; the template must name folders below it (no leading /, no ..))"},
        {R"({"storage": {"subdir_format": "/srv/YYYYMMDD"}})", "storage.subdir_format",
         R"("/srv/YYYYMMDD" leaves the camera's folder; the template must name folders below it (no leading /, no ..))"},
        {R"({"storage_subdir_format": "YYYY/../../x"})", "storage_subdir_format",
         R"("YYYY/../../x" leaves the camera's folder; the template must name folders below it (no leading /, no ..))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        bool loaded = true;
        const Config cfg = Load(c.json, &loaded);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(Critical(), Failure(c.message, c.key));
        EXPECT_EQ(cfg.webport, 8080);
    }
}

TEST_F(ConfigFile, EveryStorageLayoutAndATemplateBelowTheCameraLoad)
{
    struct Case {
        std::string json;
        std::string layout;
        std::string subdirFormat;
    };
    const Case cases[] = {
        {R"({"storage_layout": "yyyymmdd"})", "yyyymmdd", "YYYY/YYYYMM/YYYYMMDD"},
        {R"({"storage": {"layout": "yyyymmdd_tree"}})", "yyyymmdd_tree", "YYYY/YYYYMM/YYYYMMDD"},
        {R"({"storage_layout": "flat"})", "flat", "YYYY/YYYYMM/YYYYMMDD"},
        {R"({"storage_layout": "custom", "storage_subdir_format": "night_YYYYMMDD"})", "custom", "night_YYYYMMDD"},
        {R"({"storage_layout": "custom", "storage_subdir_format": "YYYY/../YYYYMMDD"})", "custom",
         "YYYY/../YYYYMMDD"},
        // Only the custom layout reads the template.
        {R"({"storage_subdir_format": ""})", "yyyymmdd", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        bool loaded = false;
        const Config cfg = Load(c.json, &loaded);
        EXPECT_TRUE(loaded);
        EXPECT_EQ(log.Texts(), Texts{});
        EXPECT_EQ(cfg.storage_layout, c.layout);
        EXPECT_EQ(cfg.storage_subdir_format, c.subdirFormat);
    }
}

// The parser keeps the last value of a key given twice in one object; the
// first may be the one meant, so each is named.
TEST_F(ConfigFile, AKeyGivenTwiceInOneObjectIsWarnedAbout)
{
    const Config c = Load(R"({"webport": 81, "station": {"name": "a"}, "webport": 82,
                               "cameras": [{"fps": 10}, {"name": "b", "fps": 12, "fps": 15, "name": "c"}],
                               "classifier_options": "{\"gain\": 1, \"gain\": 2}"})");
    EXPECT_EQ(Critical(), Texts{});
    EXPECT_EQ(c.webport, 82);
    ASSERT_EQ(c.cameras.size(), 2u);
    EXPECT_EQ(c.cameras[1].fps, 15);
    EXPECT_EQ(c.cameras[1].name, "c");
    EXPECT_EQ(c.classifier_options, R"({"gain":2})");
    const std::string file = "Config file '" + path.string() + "': key '";
    EXPECT_EQ(log.Texts(spdlog::level::warn),
              (Texts{file + "webport' is given more than once; the last value is used",
                     file + "cameras[1].fps' is given more than once; the last value is used",
                     file + "cameras[1].name' is given more than once; the last value is used",
                     file + "gain' is given more than once in classifier_options; the last value is used"}));
}

TEST_F(ConfigFile, ValuesAtTheEdgesOfTheirRangeLoad)
{
    const Config c = Load(R"({"webport": 65535, "station": {"latitude": -90, "longitude": 360, "utcoffset": -24},
                               "cameras": [{"id": -1, "fovHorizDeg": 360, "fovVertDeg": 0, "brightThreshold": 0,
                                            "width": 0, "height": 0, "exposureMs": 0, "denoise": 0, "fps": 1,
                                            "accumFrames": 1, "regionWidthThresh": 0, "adaptiveThreshK": 0},
                                           {"id": 1, "fovHorizDeg": 0, "brightThreshold": 255, "denoise": 2,
                                            "width": 2147483647}]})");
    EXPECT_EQ(log.Texts(), Texts{});
    EXPECT_EQ(c.webport, 65535);
    EXPECT_EQ(c.station.latitude, -90.0f);
    ASSERT_EQ(c.cameras.size(), 2u);
    EXPECT_EQ(c.cameras[0].id, 0);
    EXPECT_EQ(c.cameras[1].id, 1);
    EXPECT_EQ(c.cameras[0].fovHorizDeg, 360.0);
    EXPECT_EQ(c.cameras[1].brightThreshold, 255);
}

// Each key the reader does not know is reported once, with its place; the
// load goes on.
TEST_F(ConfigFile, UnknownKeysWarnOnceEachWithTheirPlace)
{
    const Config c = Load(R"({"webprot": 8081, "webport": 8082,
                               "storage": {"layuot": "x"}, "memory_monitor": {"unknown": 1},
                               "station": {"lat": 1},
                               "cameras": [{"name": "a"},
                                           {"brightThreshhold": 20, "calibration": {"soluton": {},
                                             "solution": {"pointing": {"ra": 1}, "distortion": {"kind": 0},
                                                          "rms": 1}}}]})");
    EXPECT_EQ(Critical(), Texts{});
    EXPECT_EQ(c.webport, 8082);
    ASSERT_EQ(c.cameras.size(), 2u);
    EXPECT_EQ(c.cameras[1].brightThreshold, 15);
    const std::string file = "Config file '" + path.string() + "': unknown key ";
    const Texts expected = {
        file + "'layuot' in storage; ignored",
        file + "'unknown' in memory_monitor; ignored",
        file + "'lat' in station; ignored",
        file + "'ra' in cameras[1].calibration.solution.pointing; ignored",
        file + "'kind' in cameras[1].calibration.solution.distortion; ignored",
        file + "'rms' in cameras[1].calibration.solution; ignored",
        file + "'soluton' in cameras[1].calibration; ignored",
        file + "'brightThreshhold' in cameras[1]; ignored",
        file + "'webprot' at the top level; ignored",
    };
    EXPECT_EQ(log.Texts(spdlog::level::warn), expected);
}

// Relative station paths are resolved against the file's directory and
// camera files against the working directory, as before, but the results
// are absolute: stored event paths must not depend on where the station was
// started.
TEST_F(ConfigFile, PathsAreAbsoluteWhenTheFileIsNamedRelatively)
{
    test::WriteFile(tmp / "run" / "config.json",
                    R"({"data": "../events", "db": "ov.db", "webroot": "web/", "plugin_dir": ".",
                        "cameras": [{"mask": "masks/../m.png", "dark": "/abs/./d.png"}]})");
    const fs::path previous = fs::current_path();
    fs::current_path(tmp.Path());
    log.Clear();
    const Config c("run/config.json");
    fs::current_path(previous);
    EXPECT_EQ(log.Texts(), Texts{});
    const fs::path root = tmp.Path();
    EXPECT_EQ(c.data, (root / "events").string());
    EXPECT_EQ(c.db, (root / "run/ov.db").string());
    EXPECT_EQ(c.webroot, (root / "run/web/").string());
    EXPECT_EQ(c.plugin_dir, (root / "run").string() + "/");
    EXPECT_EQ(c.filedet_mask, "");
    ASSERT_EQ(c.cameras.size(), 1u);
    EXPECT_EQ(c.cameras[0].mask, (root / "m.png").string());
    EXPECT_EQ(c.cameras[0].dark, "/abs/./d.png");  // absolute: unchanged
    EXPECT_EQ(c.cameras[0].flat, "");
}

// A file the process may not read is named with the cause. Root reads any
// file, so as root the load runs in a child that gives up its privileges.
TEST_F(ConfigFile, AnUnreadableFileIsNamedWithTheCause)
{
    test::WriteFile(path, "{}");
    fs::permissions(tmp.Path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(path, fs::perms::none);
    const std::string expected = "Fail to load config : cannot read '" + path.string() + "': Permission denied";
    if (::geteuid() != 0) {
        log.Clear();
        bool loaded = true;
        const Config c(path.string(), &loaded);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(Critical(), Texts{expected});
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        log.Clear();
        bool loaded = true;
        const Config c(path.string(), &loaded);
        ::_exit(!loaded && Critical() == Texts{expected} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the load as an unprivileged user did not report " << expected;
}

TEST_F(ConfigFile, MemoryMonitorKeys)
{
    const Config c = Load(R"({"memory_monitor": {"enabled": false, "interval_ms": 1, "rss_warn_mb": 2,
                               "rss_critical_mb": 3, "swap_warn_mb": 4, "growth_warn_mb": 5,
                               "growth_window_sec": 6, "log_cooldown_sec": 7, "unknown": "x"}})");
    const MemoryMonitorCfg& m = c.memory_monitor;
    EXPECT_FALSE(m.enabled);
    EXPECT_EQ(m.interval_ms, 1);
    EXPECT_EQ(m.rss_warn_mb, 2);
    EXPECT_EQ(m.rss_critical_mb, 3);
    EXPECT_EQ(m.swap_warn_mb, 4);
    EXPECT_EQ(m.growth_warn_mb, 5);
    EXPECT_EQ(m.growth_window_sec, 6);
    EXPECT_EQ(m.log_cooldown_sec, 7);
}

// -1 switches a threshold off and is read as written; a threshold the file
// gives is told from one it leaves out, even at the default value.
TEST_F(ConfigFile, MemoryThresholdsOfMinusOneLoadAndGivenOnesAreMarked)
{
    const Config c = Load(R"({"memory_monitor": {"rss_warn_mb": -1, "rss_critical_mb": -1, "swap_warn_mb": -1,
                               "growth_warn_mb": -1}})");
    EXPECT_EQ(log.Texts(), Texts{});
    const MemoryMonitorCfg& m = c.memory_monitor;
    EXPECT_EQ(m.rss_warn_mb, -1);
    EXPECT_EQ(m.rss_critical_mb, -1);
    EXPECT_EQ(m.swap_warn_mb, -1);
    EXPECT_EQ(m.growth_warn_mb, -1);
    EXPECT_TRUE(m.rss_warn_given);
    EXPECT_TRUE(m.rss_critical_given);

    const Config atDefault = Load(R"({"memory_monitor": {"rss_warn_mb": 1536}})");
    EXPECT_TRUE(atDefault.memory_monitor.rss_warn_given);
    EXPECT_FALSE(atDefault.memory_monitor.rss_critical_given);
    EXPECT_FALSE(Load("{}").memory_monitor.rss_warn_given);
}

// A camera's rate counts whole frames; an NTSC rate is taken as the nearest
// whole one, with one warning naming the key.
TEST_F(ConfigFile, AFractionalFrameRateIsRoundedWithOneWarning)
{
    const struct {
        const char* fps;
        int32_t taken;
        bool warned;
    } cases[] = {{"29.97", 30, true}, {"59.94", 60, true}, {"23.976", 24, true}, {"25.0", 25, false}, {"30", 30, false},
                 {"0.5", 1, true},    {"1", 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        bool loaded = false;
        const Config cfg = Load(std::string(R"({"cameras": [{}, {"fps": )") + c.fps + "}]}", &loaded);
        EXPECT_TRUE(loaded);
        ASSERT_EQ(cfg.cameras.size(), 2u);
        EXPECT_EQ(cfg.cameras[1].fps, c.taken);
        const Texts expected = c.warned ? Texts{"Config key 'cameras[1].fps': " + std::string(c.fps) +
                                                " is not a whole number of frames a second; using " +
                                                std::to_string(c.taken)}
                                        : Texts{};
        EXPECT_EQ(log.Texts(), expected);
    }
}

// A rate below one frame a second (0 in older configurations, which ran at
// 30 in silence) is kept, as the camera and the detector give it a meaning,
// with one warning saying what it does.
TEST_F(ConfigFile, AFrameRateBelowOneIsKeptWithAWarning)
{
    const struct {
        const char* fps;
        int32_t taken;
    } cases[] = {{"0", 0}, {"-1", -1}, {"0.4", 0}, {"-29.97", -30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        bool loaded = false;
        const Config cfg = Load(std::string(R"({"cameras": [{"fps": )") + c.fps + "}]}", &loaded);
        EXPECT_TRUE(loaded);
        ASSERT_EQ(cfg.cameras.size(), 1u);
        EXPECT_EQ(cfg.cameras[0].fps, c.taken);
        EXPECT_EQ(log.Texts(), Texts{"Config key 'cameras[0].fps': " + std::string(c.fps) +
                                     " is below one frame a second; the camera keeps its own rate and the detector "
                                     "counts 30 frames a second (25 in a file scan)"});
    }
}

// ---- camera entries --------------------------------------------------------

std::vector<int32_t> Ids(const Config& c)
{
    std::vector<int32_t> ids;
    for (const auto& cam : c.cameras)
        ids.push_back(cam.id);
    return ids;
}

// A repeated id is renumbered with a warning naming both entries, so that a
// camera whose events appear under another id is not a mystery.
TEST_F(ConfigFile, CameraIdsAreMadeUnique)
{
    struct Case {
        std::string cameras;
        std::vector<int32_t> ids;
        Texts warnings;  // after "Config file '<path>': "
    };
    const Case cases[] = {
        {R"([{"id": 5}, {"id": -1}, {"id": 5}, {"id": 2}, {"id": -1}])",
         {5, 6, 7, 2, 8},
         {"cameras[2] gives the id 5, which cameras[0] already holds; cameras[2] gets the id 7"}},
        {R"([{"id": -1}, {"id": 0}])",
         {0, 1},
         {"cameras[1] gives the id 0, which cameras[0] already holds; cameras[1] gets the id 1"}},
        {R"([{}, {}, {}])", {0, 1, 2}, {}},
        {R"([{"id": -1}, {"id": -1}, {"id": 3}, {"id": 0}])",
         {0, 1, 3, 4},
         {"cameras[3] gives the id 0, which cameras[0] already holds; cameras[3] gets the id 4"}},
        {R"([{"id": 2147483647}, {"id": -1}, {"id": -1}])", {2147483647, 0, 1}, {}},
        {R"([{"id": 1}, {"id": 1}, {"id": 1}])",
         {1, 2, 3},
         {"cameras[1] gives the id 1, which cameras[0] already holds; cameras[1] gets the id 2",
          "cameras[2] gives the id 1, which cameras[0] already holds; cameras[2] gets the id 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cameras);
        EXPECT_EQ(Ids(Load(R"({"cameras": )" + c.cameras + "}")), c.ids);
        Texts expected;
        for (const std::string& warning : c.warnings)
            expected.push_back("Config file '" + path.string() + "': " + warning);
        EXPECT_EQ(log.Texts(spdlog::level::warn), expected);
        EXPECT_EQ(log.Texts(), expected);
    }
}

TEST_F(ConfigFile, CamerasAsAnObjectAreVisitedInKeyOrder)
{
    const Config c = Load(R"({"cameras": {"b": {"name": "second"}, "a": {"name": "first"}}})");
    ASSERT_EQ(c.cameras.size(), 2u);
    EXPECT_EQ(c.cameras[0].name, "first");
    EXPECT_EQ(c.cameras[1].name, "second");
}

TEST_F(ConfigFile, NoCamerasFromNullOrAnEmptyList)
{
    const Config c = Load(R"({"cameras": []})");
    EXPECT_TRUE(c.cameras.empty());
    EXPECT_EQ(log.Texts(), Texts{});
    // No list at all: ignored as before, with one warning naming the key.
    for (const auto& [cameras, kind] : {std::pair{"null", "a null"}, std::pair{"{}", "an empty object"}}) {
        const Config none = Load(std::string(R"({"cameras": )") + cameras + "}");
        EXPECT_TRUE(none.cameras.empty()) << cameras;
        EXPECT_EQ(log.Texts(), Texts{"Config file '" + path.string() + "': key 'cameras' is " + kind +
                                     ", not a list of camera objects; no camera is read"})
            << cameras;
    }
}

// "cameras" is a list of camera objects; anything else is named as such,
// keeping the cameras before it.
TEST_F(ConfigFile, NonObjectCameraEntriesFailAfterTheEarlierCameras)
{
    struct Case {
        std::string cameras;
        std::string key;
        std::string message;
        size_t kept;
    };
    const std::string notAList = "cameras must be a list of camera objects ([{...}, ...]), not ";
    const Case cases[] = {
        {"3", "cameras", notAList + "a number", 0},
        {R"("cam0")", "cameras", notAList + "a string", 0},
        // One camera's keys without the list around them.
        {R"({"id": 1})", "cameras", notAList + "an object", 0},
        {R"({"a": {"name": "a"}, "b": 2})", "cameras", notAList + "an object", 0},
        {R"([{"name": "a"}, 4, {"name": "c"}])", "cameras[1]", "cameras[1] must be a camera object, not a number", 1},
        {R"([{"name": "a"}, {"name": "b"}, "cam"])", "cameras[2]", "cameras[2] must be a camera object, not a string",
         2},
        {R"([{"name": "a"}, []])", "cameras[1]", "cameras[1] must be a camera object, not an array", 1},
        {R"([null])", "cameras[0]", "cameras[0] must be a camera object, not a null", 0},
        {R"([true])", "cameras[0]", "cameras[0] must be a camera object, not a boolean", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cameras);
        const Config cfg = Load(R"({"db": "x.db", "cameras": )" + c.cameras + "}");
        EXPECT_EQ(Critical(), Failure(c.message, c.key));
        EXPECT_EQ(cfg.cameras.size(), c.kept);
        EXPECT_EQ(cfg.db, "x.db");
    }
}

TEST_F(ConfigFile, ABadKeyInALaterCameraKeepsTheEarlierOnes)
{
    const Config c = Load(R"({"cameras": [{"name": "a", "gain": 1}, {"name": "b", "fps": "x"}, {"name": "c"}],
                               "classifier_options": " { } "})");
    EXPECT_EQ(Critical(), Failure("[json.exception.type_error.302] type must be number, but is string", "cameras[1].fps"));
    ASSERT_EQ(c.cameras.size(), 1u);
    EXPECT_EQ(c.cameras[0].name, "a");
    EXPECT_EQ(c.cameras[0].gain, 1);
    EXPECT_EQ(c.classifier_options, "{}");  // normalised as it is read
}

TEST_F(ConfigFile, CalibrationDerivedFromTheSummary)
{
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "calibEnabled true" : "calibEnabled false");
        const Config c = Load(std::string(R"({"cameras": [{"calibEnabled": )") + (enabled ? "true" : "false") +
                              R"(, "calibCenterRa": 1.0, "calibRollDeg": 90, "calibRmsPx": 0.7,
                                   "calibScaleX": 40, "calibScaleY": 60}]})");
        ASSERT_EQ(c.cameras.size(), 1u);
        const CamCalibrationCfg& k = c.cameras[0].calibration;
        EXPECT_EQ(k.solution.pointing.ra0_rad, 1.0);
        EXPECT_NEAR(k.solution.pointing.roll_rad, kPi / 2, 1e-15);
        EXPECT_EQ(k.solution.pointing.scale_x, 40.0);
        EXPECT_EQ(k.solution.pointing.scale_y, 60.0);
        EXPECT_EQ(k.solution.rms_px, 0.7);
        EXPECT_EQ(k.solution.converged, enabled);
        EXPECT_EQ(k.enabled, enabled);
        EXPECT_EQ(k.hasSolution, enabled);
        EXPECT_EQ(k.version, 1);
        EXPECT_EQ(k.solution.distortion.type, 0);
    }
}

TEST_F(ConfigFile, CalibrationWithoutSolutionTakesItsFlagFromTheSummary)
{
    const Config c = Load(R"({"cameras": [{"calibration": {"version": 3, "enabled": true}},
                                          {"calibEnabled": true, "calibration": "not an object"}]})");
    ASSERT_EQ(c.cameras.size(), 2u);
    EXPECT_EQ(c.cameras[0].calibration.version, 3);
    EXPECT_FALSE(c.cameras[0].calibration.enabled);
    EXPECT_FALSE(c.cameras[0].calibration.hasSolution);
    EXPECT_TRUE(c.cameras[1].calibration.enabled);
    EXPECT_TRUE(c.cameras[1].calibration.hasSolution);
}

TEST_F(ConfigFile, SolutionObjectIsReadWithItsOwnDefaults)
{
    const Config c = Load(R"({"cameras": [{"calibEnabled": false, "calibRmsPx": 0.4, "calibScaleX": 50,
        "calibration": {"solution": {"total": 30}}},
      {"calibEnabled": true, "calibCenterDec": 0.5, "calibScaleX": 50, "calibScaleY": 50,
        "calibration": {"enabled": false, "solution": {"pointing": {"ra0_rad": 2.0},
          "distortion": {"type": 1, "equal_aspect": false, "params_fwd_x": [1, 2.5]},
          "rms_px": 0.1, "rms_arcsec": 5, "inliers": 20, "converged": false, "mag_lev": 6.5,
          "vignetting_coeff": 0.002, "mag_lev_stddev": 0.3, "gamma_est": 0.9, "color_term": 0.05,
          "photom_valid": true}}}]})");
    EXPECT_EQ(Critical(), Texts{});
    ASSERT_EQ(c.cameras.size(), 2u);

    const CamCalibrationCfg& plain = c.cameras[0].calibration;
    EXPECT_TRUE(plain.hasSolution);
    EXPECT_FALSE(plain.enabled);  // "enabled" absent: the summary's flag
    EXPECT_TRUE(plain.solution.converged);
    EXPECT_EQ(plain.solution.rms_px, 0.4);
    EXPECT_EQ(plain.solution.total, 30);
    // Without "pointing" the default model stays, not the summary's values.
    EXPECT_EQ(plain.solution.pointing.scale_x, 1.0);
    EXPECT_EQ(plain.solution.pointing.f_scale_px_per_deg, 0.0);  // not normalised
    EXPECT_EQ(plain.solution.vignetting_coeff, 0.001);
    EXPECT_EQ(plain.solution.gamma_est, 1.0);

    const CamCalibrationCfg& full = c.cameras[1].calibration;
    EXPECT_TRUE(full.hasSolution);
    EXPECT_FALSE(full.enabled);
    const PlateCalibSolution& s = full.solution;
    EXPECT_EQ(s.pointing.ra0_rad, 2.0);
    EXPECT_EQ(s.pointing.dec0_rad, 0.5);  // seeded from the summary
    EXPECT_EQ(s.pointing.scale_x, 50.0);
    EXPECT_DOUBLE_EQ(s.pointing.f_scale_px_per_deg, 72.0);  // normalised: 3600 / 50
    EXPECT_EQ(s.distortion.type, 1);
    EXPECT_FALSE(s.distortion.equal_aspect);
    EXPECT_FALSE(s.distortion.params_fwd_x.empty());
    EXPECT_EQ(s.distortion.params_fwd_x[0], 1.0);
    EXPECT_EQ(s.rms_px, 0.1);
    EXPECT_EQ(s.rms_arcsec, 5.0);
    EXPECT_EQ(s.inliers, 20);
    EXPECT_FALSE(s.converged);
    EXPECT_EQ(s.mag_lev, 6.5);
    EXPECT_EQ(s.vignetting_coeff, 0.002);
    EXPECT_EQ(s.mag_lev_stddev, 0.3);
    EXPECT_EQ(s.gamma_est, 0.9);
    EXPECT_EQ(s.color_term, 0.05);
    EXPECT_TRUE(s.photom_valid);
}

TEST_F(ConfigFile, DistortionCoefficientsMustBeNumbers)
{
    Load(R"({"cameras": [{"calibration": {"solution": {"distortion": {"params": [1, true]}}}}]})");
    EXPECT_EQ(Critical(), Failure("[json.exception.type_error.302] type must be number, but is boolean",
                                  "cameras[0].calibration.solution.distortion.params"));
    Load(R"({"cameras": [{"calibration": {"solution": {"distortion": {"params": 3}}}}]})");
    EXPECT_EQ(Critical(), Failure("[json.exception.type_error.302] type must be array, but is number",
                                  "cameras[0].calibration.solution.distortion.params"));
}

TEST_F(ConfigFile, RecalibrationSettingsAreNormalised)
{
    const Config c = Load(R"({"cameras": [{"autoRecalibrationMinGridCells": 20,
                                           "autoRecalibrationFinalRadiusPx": 30,
                                           "autoRecalibrationEnabled": true,
                                           "autoRecalibrationQueueCapacity": 0}]})");
    ASSERT_EQ(c.cameras.size(), 1u);
    const EventRecalibrationConfig& s = c.cameras[0].autoRecalibration;
    EXPECT_EQ(s.min_grid_cells, 9);
    EXPECT_EQ(s.final_radius_px, 12.0);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.queue_capacity, 1);
}

// The example configuration in the repository loads without a word, with
// the values the README describes.
TEST_F(ConfigFile, TheExampleConfigurationLoadsWithoutWarnings)
{
    bool loaded = false;
    const Config c(OV_EXAMPLE_CONFIG, &loaded);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(log.Texts(), Texts{});
    EXPECT_EQ(c.data, "/var/lib/orvanta/events");
    EXPECT_EQ(c.webaddr, "0.0.0.0");
    EXPECT_EQ(c.webport, 8080);
    EXPECT_EQ(c.webtoken, "change-me");
    EXPECT_EQ(c.plugin_dir, "");
    EXPECT_EQ(c.storage_layout, "yyyymmdd");
    ASSERT_EQ(c.cameras.size(), 2u);
    EXPECT_EQ(c.cameras[0].type, "V4L2");
    EXPECT_EQ(c.cameras[0].device, "/dev/video0");
    EXPECT_EQ(c.cameras[0].fovHorizDeg, 90.0);
    EXPECT_EQ(c.cameras[0].brightThreshold, 15);
    EXPECT_EQ(c.cameras[1].type, "LIBAV");
    EXPECT_EQ(c.cameras[1].id, 2);
    EXPECT_EQ(c.cameras[1].fovVertDeg, 0.0);
    // It names no file or folder that nothing installs: the page is the one
    // built beside the program, the plug-ins are the program's own, and the
    // output root and the database's folder are made at start-up.
    EXPECT_EQ(c.webroot, "/");
    for (const CamCfg& cam : c.cameras) {
        SCOPED_TRACE(cam.name);
        for (const std::string& path : {cam.mask, cam.dark, cam.flat, cam.builtinDebugDir})
            EXPECT_EQ(path, "");
    }
    EXPECT_EQ(fs::path(c.db).parent_path(), fs::path(c.data).parent_path());
}

// The README's configuration reference names every key the station reads:
// every key the writer writes (the reader's whole tree but the calibration
// object's inner keys) appears in it in backquotes.
TEST_F(ConfigFile, TheReadmeNamesEveryKey)
{
    const std::string readme = test::ReadFile(OV_README);
    const auto section = readme.find("\n## Configuration\n");
    ASSERT_NE(section, std::string::npos);
    const std::string reference = readme.substr(section, readme.find("\n## ", section + 1) - section);
    Config config;
    config.webtoken = "token";
    config.cameras.emplace_back();
    config.Save(path.string());
    const nlohmann::json saved = nlohmann::json::parse(test::ReadFile(path));
    std::vector<std::string> keys;
    for (const char* group : {"", "storage", "memory_monitor", "station", "cameras"}) {
        const nlohmann::json& object = *group == 0 ? saved : std::string(group) == "cameras" ? saved["cameras"][0]
                                                                                               : saved[group];
        for (const auto& item : object.items())
            keys.push_back(item.key());
    }
    for (const std::string& key : keys) {
        // The sixteen recalibration keys are listed by their common prefix.
        const std::string named = key.rfind("autoRecalibration", 0) == 0 ? key.substr(17) : key;
        EXPECT_NE(reference.find("`" + named + "`"), std::string::npos) << key;
    }
}

// Every key of a file that sets each one to a non-default value reaches its
// member (a misspelt key would leave the member at its default).
TEST_F(ConfigFile, EveryKeyReachesItsMember)
{
    const Config c(std::string(OV_CONFIG_TEST_DATA) + "/all_keys.json");
    EXPECT_EQ(log.Texts(), Texts{});
    EXPECT_EQ(c.data, "/srv/orvanta/events");
    EXPECT_EQ(c.db, "/var/lib/orvanta/events.db");
    EXPECT_EQ(c.webroot, "/srv/orvanta/www");
    EXPECT_EQ(c.filedet_mask, "/srv/orvanta/filemask.png");
    EXPECT_EQ(c.plugin_dir, "/opt/orvanta/plugins");
    EXPECT_EQ(c.webaddr, "127.0.0.1");
    EXPECT_EQ(c.webport, 8181);
    EXPECT_EQ(c.skyfit_solver_type, "ASTROMETRY");
    EXPECT_EQ(c.classifier_type, "NCNN");
    EXPECT_EQ(c.classifier_options, R"({"gpu":false,"threads":2})");
    EXPECT_EQ(c.video_reader_type, "LIBAV");
    EXPECT_EQ(c.video_reader_options, R"({"hw":"none"})");
    EXPECT_EQ(c.skyfit_solver_options, R"({"depth":[10,20]})");
    EXPECT_EQ(c.storage_layout, "custom");
    EXPECT_EQ(c.storage_subdir_format, "YYYY/YYYYMM");
    EXPECT_EQ(c.detConf, 0.75f);
    EXPECT_EQ(c.showerMaxRadiantSepDeg, 5.5f);
    EXPECT_FALSE(c.overlayWatermark);
    EXPECT_EQ(c.showerScoreHeightWeight, 0.25f);
    EXPECT_FALSE(c.memory_monitor.enabled);
    EXPECT_EQ(c.memory_monitor.interval_ms, 500);
    EXPECT_EQ(c.memory_monitor.log_cooldown_sec, 45);
    EXPECT_EQ(c.station.id, 12);
    EXPECT_EQ(c.station.name, "Ridge \"North\" \xc3\xa9");
    EXPECT_EQ(c.station.longitude, -3.25f);
    EXPECT_EQ(c.station.latitude, 51.5f);
    EXPECT_EQ(c.station.altitude, 310.0f);
    EXPECT_EQ(c.station.utcoffset, -1.0f);
    ASSERT_EQ(c.cameras.size(), 2u);
    EXPECT_EQ(c.cameras[1].id, 5);  // 4 was taken by the first camera
    EXPECT_EQ(c.cameras[1].name, "second");

    const CamCfg& k = c.cameras[0];
    EXPECT_EQ(k.id, 4);
    EXPECT_TRUE(k.singleThd);
    EXPECT_EQ(k.type, "V4L2");
    EXPECT_EQ(k.name, "east");
    EXPECT_EQ(k.device, "/dev/video2");
    EXPECT_EQ(k.format, "YUYV");
    EXPECT_FALSE(k.exposureAuto);
    EXPECT_EQ(k.exposureMs, 40.5);
    EXPECT_FALSE(k.gainAuto);
    EXPECT_EQ(k.gain, 7);
    EXPECT_EQ(k.detector_type, "EXT");
    EXPECT_EQ(k.mask, "/srv/orvanta/masks/east.png");
    EXPECT_EQ(k.dark, "/srv/dark.png");
    EXPECT_EQ(k.flat, "/srv/orvanta/flat.png");
    EXPECT_EQ(k.camera_plugin_options, R"({"a":{"k":1},"b":1})");
    EXPECT_EQ(k.detector_options, R"({"sensitivity":0.5})");
    EXPECT_EQ(k.video_exporter_options, R"({"crf":23})");
    EXPECT_TRUE(k.builtinDebug);
    EXPECT_EQ(k.builtinDebugDir, "/tmp/dbg");
    EXPECT_TRUE(k.calibEnabled);
    EXPECT_EQ(k.activeCalibrationId, 17);
    EXPECT_EQ(k.calibModel, "radial3");
    EXPECT_EQ(k.calibRmsPx, 0.45);
    EXPECT_EQ(k.calibCenterRa, 1.25);
    EXPECT_EQ(k.calibCenterDec, 0.5);
    EXPECT_EQ(k.calibRollDeg, 30.0);
    EXPECT_EQ(k.calibScaleX, 120.0);
    EXPECT_EQ(k.calibScaleY, 121.0);
    EXPECT_EQ(k.fovHorizDeg, 64.5);
    EXPECT_EQ(k.fovVertDeg, 36.25);
    EXPECT_EQ(k.azimuthDeg, 92.0);
    EXPECT_EQ(k.elevationDeg, 38.5);
    EXPECT_EQ(k.width, 1920);
    EXPECT_EQ(k.height, 1080);
    EXPECT_EQ(k.fps, 25);
    EXPECT_EQ(k.denoise, 1);
    EXPECT_EQ(k.speedLimit, 21.5f);
    EXPECT_EQ(k.minLength, 6.5f);
    EXPECT_EQ(k.timeLimit, 4.5f);
    EXPECT_EQ(k.linkAngleThresh, 40.0f);
    EXPECT_EQ(k.downscale, 2.0f);
    EXPECT_EQ(k.timeDelay, 0.5f);
    EXPECT_EQ(k.maxDetSize, 300);
    EXPECT_EQ(k.skip, 1u);
    EXPECT_EQ(k.brightThreshold, 18);
    EXPECT_EQ(k.regionWidthThresh, 6);
    EXPECT_EQ(k.objectsLimit, 40);
    EXPECT_EQ(k.motionChainLimit, 64);
    EXPECT_EQ(k.motionChainHeadingTol, 20.0f);
    EXPECT_EQ(k.bufferTime, 1.5f);
    EXPECT_TRUE(k.color);
    EXPECT_FALSE(k.strictConnectivity);
    EXPECT_EQ(k.minAspectRatio, 1.25f);
    EXPECT_EQ(k.accumFrames, 3);
    EXPECT_EQ(k.adaptiveThreshK, 2.5f);
    EXPECT_TRUE(k.allowTooShortRescue);
    EXPECT_EQ(k.maxDeviationRatio, 0.25f);
    EXPECT_EQ(k.monotonicMaxBacktrack, 0.5f);
    EXPECT_EQ(k.speedCVMax, 1.5f);
    EXPECT_EQ(k.persistenceAngleTol, 30.0f);
    EXPECT_EQ(k.hitAccumIncrement, 9);
    EXPECT_EQ(k.hitAccumDecay, 3);
    EXPECT_EQ(k.hitAccumDecayInterval, 20);
    EXPECT_EQ(k.hitSuppressThreshold, 90);
    EXPECT_FALSE(k.accumBeforeBinarize);
    EXPECT_EQ(k.bboxDominance, 1.75f);
    EXPECT_EQ(k.bboxMinRatio, 0.375f);
    EXPECT_EQ(k.video_exporter_type, "FFMPEG");
    EXPECT_TRUE(k.daytimeDetect);

    const EventRecalibrationConfig& a = k.autoRecalibration;
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.min_stars, 25);
    EXPECT_EQ(a.min_inliers, 18);
    EXPECT_EQ(a.min_inlier_ratio, 0.7);
    EXPECT_EQ(a.min_grid_cells, 5);
    EXPECT_EQ(a.initial_radius_px, 10.0);
    EXPECT_EQ(a.final_radius_px, 3.5);
    EXPECT_EQ(a.min_improvement, 0.2);
    EXPECT_EQ(a.max_center_shift_px, 15.0);
    EXPECT_EQ(a.max_edge_shift_px, 25.0);
    EXPECT_EQ(a.max_masked_fraction, 0.3);
    EXPECT_EQ(a.min_candidates, 4);
    EXPECT_EQ(a.min_span_minutes, 30);
    EXPECT_EQ(a.cluster_radius_px, 2.5);
    EXPECT_EQ(a.cluster_majority, 0.75);
    EXPECT_EQ(a.queue_capacity, 5);

    const CamCalibrationCfg& cal = k.calibration;
    EXPECT_EQ(cal.version, 2);
    EXPECT_TRUE(cal.enabled);
    EXPECT_TRUE(cal.hasSolution);
    const PlatePointingModel& p = cal.solution.pointing;
    EXPECT_EQ(p.ra0_rad, 1.5);
    EXPECT_EQ(p.dec0_rad, 0.75);
    EXPECT_EQ(p.roll_rad, 0.25);
    EXPECT_EQ(p.pos_angle_ref_rad, 0.25);  // unified with the roll by normalisation
    EXPECT_EQ(p.scale_x, 118.0);
    EXPECT_EQ(p.scale_y, 119.0);
    EXPECT_EQ(p.ref_time_unix, 1700000000.0);
    EXPECT_EQ(p.rotation_from_horiz_rad, 0.125);
    EXPECT_EQ(p.az_center_rad, 1.0);
    EXPECT_EQ(p.alt_center_rad, 0.5);
    EXPECT_GT(p.hour_angle_ref_rad, 0.0);  // the sidereal angle of the reference time
    EXPECT_DOUBLE_EQ(p.f_scale_px_per_deg, 3600.0 / 118.5);
    const DistortionModel& d = cal.solution.distortion;
    EXPECT_EQ(d.type, 1);
    EXPECT_FALSE(d.equal_aspect);
    EXPECT_TRUE(d.force_distortion_centre);
    EXPECT_TRUE(d.asymmetry_corr);
    EXPECT_FALSE(d.params_fwd_x.empty());
    const PlateCalibSolution& s = cal.solution;
    EXPECT_EQ(s.rms_px, 0.4);
    EXPECT_EQ(s.rms_arcsec, 48.0);
    EXPECT_EQ(s.inliers, 57);
    EXPECT_EQ(s.total, 80);
    EXPECT_TRUE(s.converged);
    EXPECT_EQ(s.mag_lev, 6.5);
    EXPECT_EQ(s.vignetting_coeff, 0.002);
    EXPECT_EQ(s.mag_lev_stddev, 0.25);
    EXPECT_EQ(s.gamma_est, 0.9);
    EXPECT_EQ(s.color_term, 0.05);
    EXPECT_TRUE(s.photom_valid);
}

}  // namespace
}  // namespace ov
