// The start-up sequence as the built program runs it (file-scan mode over no
// files), with real test classifier and video-exporter plug-ins in the
// configured plug-in folder and the program copied into a folder of its own,
// where its "models" folder is searched.
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ProgramRunner.h"
#include "app/StartUp.h"
#include "database/DataBase.h"
#include "recalibration/EventRecalibrationRepository.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Texts = std::vector<std::string>;

class StartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(bin);
        fs::create_directories(plugins);
        fs::create_directories(work / "no-videos");
        std::error_code ec;
        fs::create_hard_link(test::StationProgram(), program, ec);
        if (ec)
            fs::copy_file(test::StationProgram(), program);
        config = {{"db", "ov.db"}, {"data", "events"}, {"plugin_dir", plugins.string()}};
    }

    void AddPlugin(const fs::path& dir, const std::string& file) { fs::create_symlink(dir / file, plugins / file); }
    void AddClassifier(const std::string& file = "cls_any.so") { AddPlugin(OV_TEST_CLS_PLUGIN_DIR, file); }
    void AddExporter(const std::string& file) { AddPlugin(OV_TEST_VEXP_PLUGIN_DIR, file); }
    static json Camera(int id, const std::string& name, const std::string& exporter = "",
                       const std::string& options = "{}")
    {
        return {{"id", id}, {"name", name}, {"video_exporter_type", exporter}, {"video_exporter_options", options}};
    }

    test::ProgramResult Run(const Texts& extra = {})
    {
        test::WriteFile(work / "config.json", config.dump());
        Texts args = {"-d", "no-videos", "-v", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::RunProgram(program, args, work);
    }

    // Runs the program with its open-file soft limit set to `soft` first.
    test::ProgramResult RunWithFileLimit(rlim_t soft)
    {
        test::WriteFile(work / "config.json", config.dump());
        const Texts args = {"-c", "ulimit -Sn " + std::to_string(soft) + " && exec \"$0\" \"$@\"", program.string(),
                            "-d", "no-videos"};
        return test::RunProgram("/bin/sh", args, work);
    }

    static bool Has(const test::ProgramResult& r, const std::string& text)
    {
        return r.output.find(text) != std::string::npos;
    }
    static int Count(const test::ProgramResult& r, const std::string& text)
    {
        int n = 0;
        for (auto at = r.output.find(text); at != std::string::npos; at = r.output.find(text, at + 1))
            ++n;
        return n;
    }

    test::TempDir tmp;
    fs::path bin = tmp / "bin";
    fs::path program = bin / "orvanta";
    fs::path plugins = tmp / "plugins";
    fs::path work = tmp / "work";
    json config;
};

constexpr const char* kForcedOff = "[warning] Classifier unavailable; disable classification by forcing det_conf=-1\n";

// The C library takes a TZ it cannot find as UTC without a word, and the
// dated event folders follow it.
TEST(TimeZone, AZoneTheSystemDoesNotHaveIsNamed)
{
    test::TempDir zones;
    test::WriteFile(zones / "Europe/Berlin", "TZif");
    struct Case {
        const char* tz;
        std::string file;  // the zone file the problem names; empty: no problem
    };
    const Case cases[] = {
        {nullptr, ""},  // the system's zone
        {"", ""},       // UTC, as asked
        {"Europe/Berlin", ""},
        {":Europe/Berlin", ""},
        {"UTC", ""},
        {"JST-9", ""},
        {"<+09>-9", ""},
        {"CET-1CEST,M3.5.0,M10.5.0/3", ""},
        {"Europe/Berlinn", (zones / "Europe/Berlinn").string()},
        {"Mars/Olympus", (zones / "Mars/Olympus").string()},
        {"ABC", (zones / "ABC").string()},  // a name without its hours
        {"/nonexistent/zone", "/nonexistent/zone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz == nullptr ? "unset" : c.tz);
        const std::string problem = TimeZoneProblem(c.tz, zones.Path().string());
        if (c.file.empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_EQ(problem, "TZ=" + std::string(c.tz) + " names no time zone this system has (no " + c.file +
                                   "); dated folders and the times in event file names are taken in UTC");
    }
}

// A run killed between making its write check and removing it left the
// file for good; the next start removes it, and only such files.
TEST(OutputRoot, TheWriteCheckOfAKilledRunIsRemoved)
{
    test::TempDir root;
    const Texts stale = {".orvanta-write-check-a1B2c3", ".orvanta-write-check-ZZZZZZ"};
    const Texts kept = {".orvanta-write-check-", ".orvanta-write-check-abc", ".orvanta-write-check-abcdefg",
                        "orvanta-write-check-abcdef", "event.jpg"};
    for (const auto& name : stale)
        test::WriteFile(root / name, "");
    for (const auto& name : kept)
        test::WriteFile(root / name, "x");
    fs::create_directories(root / ".orvanta-write-check-folder");
    EXPECT_EQ(PrepareOutputRoot(root.Path().string()), "");
    Texts left;
    for (const auto& entry : fs::directory_iterator(root.Path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    Texts expected = kept;
    expected.push_back(".orvanta-write-check-folder");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// As unknown configuration keys: named, one line each, and the run goes on.
TEST(DetectorOptions, KeysTheDetectorDoesNotKnowAreNamed)
{
    DetectorRegistry detectors;
    DetectorRegistry::Entry listing;
    listing.type = "LISTING";
    listing.descriptor.options = {PluginOption{"sensitivity"}};
    detectors.Register("LISTING", listing);
    DetectorRegistry::Entry silent;
    silent.type = "SILENT";
    detectors.Register("SILENT", silent);
    struct Case {
        std::string type;
        std::string options;
        std::vector<std::string> alsoKnown;
        Texts warnings;
    };
    const std::string builtin = "' is not one the built-in detector knows; ignored";
    const Case cases[] = {
        {"", "{}", {}, {}},
        {"", R"({"noSuchOption":5})", {}, {"cameras[0]: detector option 'noSuchOption" + builtin}},
        {"", R"({"b":1,"a":2})", {}, {"cameras[0]: detector option 'a" + builtin, "cameras[0]: detector option 'b" + builtin}},
        {"", R"({"fov_horiz_deg":90,"x":1})", {"fov_horiz_deg"}, {"cameras[0]: detector option 'x" + builtin}},
        // A type that is not loaded runs the built-in detector.
        {"NOSUCH", R"({"x":1})", {}, {"cameras[0]: detector option 'x" + builtin}},
        {"LISTING", R"({"sensitivity":3})", {}, {}},
        {"LISTING", R"({"sensitivty":3})", {},
         {"cameras[0]: detector option 'sensitivty' is not one detector plug-in 'LISTING' knows; ignored"}},
        {"SILENT", R"({"anything":1})", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.options);
        test::LogCapture log;
        CamCfg camera;
        camera.detector_type = c.type;
        camera.detector_options = c.options;
        WarnUnknownDetectorOptions(camera, detectors, "cameras[0]", c.alsoKnown);
        EXPECT_EQ(log.Texts(), c.warnings);
    }
}

TEST_F(StartUp, ModelInTheOutputRootWinsByNameOrder)
{
    AddClassifier();
    test::WriteFile(work / "events/meteor.onnx", "m");
    test::WriteFile(work / "events/meteor.param.enc", "m");
    test::WriteFile(bin / "models/meteor.param.enc", "m");
    const auto r = Run();
    EXPECT_EQ(r.status, 0) << r.output;
    // The root is resolved against the configuration file's folder (here the
    // working directory, named relatively) and made absolute.
    EXPECT_TRUE(Has(r, "[info] Classifier backend: SCRIPTED model: " + (work / "events/meteor.param.enc").string() +
                           "\n"))
        << r.output;
    EXPECT_FALSE(Has(r, "det_conf=-1"));
}

TEST_F(StartUp, ModelsBesideTheProgramAreFoundButNotTheOutdirOverride)
{
    AddClassifier();
    test::WriteFile(work / "elsewhere/meteor.onnx", "m");
    test::WriteFile(bin / "models/meteor.onnx", "m");
    const auto r = Run({"-o", (work / "elsewhere").string()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "Classifier backend: SCRIPTED model: " + (bin / "models/meteor.onnx").string())) << r.output;
}

TEST_F(StartUp, WithoutAClassifierTheThresholdIsForcedOff)
{
    auto r = Run();
    EXPECT_TRUE(Has(r, "[debug] No classifier plugin loaded\n")) << r.output;
    EXPECT_TRUE(Has(r, kForcedOff));

    config["confidence"] = -1;
    r = Run();
    EXPECT_TRUE(Has(r, "[debug] No classifier plugin loaded\n"));
    EXPECT_FALSE(Has(r, "det_conf=-1")) << r.output;

    config.erase("confidence");
    AddClassifier();
    r = Run();
    EXPECT_TRUE(Has(r, "[debug] No model file found\n")) << r.output;
    EXPECT_TRUE(Has(r, kForcedOff));
}

TEST_F(StartUp, RequestedClassifierTypeMustBeLoaded)
{
    AddClassifier();
    test::WriteFile(work / "events/meteor.onnx", "m");
    config["classifier_type"] = "NCNN";
    const auto r = Run();
    EXPECT_TRUE(Has(r, "[warning] Requested classifier backend 'NCNN' is not loaded\n")) << r.output;
    EXPECT_TRUE(Has(r, "[debug] Fail to load model\n"));
    EXPECT_TRUE(Has(r, kForcedOff));
}

// Web clients and event files share the descriptors: the program takes all
// the system allows it.
TEST_F(StartUp, OpenFileSoftLimitIsRaisedToTheHardLimitOnce)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max <= 256)
        GTEST_SKIP() << "the hard open-file limit leaves nothing to raise";
    auto r = RunWithFileLimit(256);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Count(r, "Open-file limit"), 1) << r.output;
    EXPECT_TRUE(Has(r, "[info] Open-file limit raised from 256 to " + std::to_string(limit.rlim_max) + "\n"))
        << r.output;

    r = RunWithFileLimit(limit.rlim_max);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(Has(r, "Open-file limit")) << r.output;
}

TEST_F(StartUp, NoExporterPlugInLeavesClipsOff)
{
    const auto r = Run();
    EXPECT_TRUE(Has(r, "[warning] No video exporter plugin loaded; meteor video export disabled\n")) << r.output;
}

TEST_F(StartUp, ExporterChoiceAndItsWarnings)
{
    AddExporter("vexp_opencv.so");
    AddExporter("vexp_libav.so");
    struct Case {
        const char* name;
        json cameras;
        Texts expected;
        Texts absent;
    };
    const Case cases[] = {
        {"no cameras", json::array(), {"vexp_scripted[OPENCV] configure: {}"}, {"Multiple"}},
        {"two types",
         json::array({Camera(1, "a", "LIBAV"), Camera(2, "b", "OPENCV")}),
         {"[warning] Multiple video_exporter_type values configured; using 'LIBAV'",
          "vexp_scripted[LIBAV] configure: {}"},
         {"vexp_scripted[OPENCV] configure"}},
        {"type not loaded",
         json::array({Camera(1, "a", "GPU", R"({"q":1})"), Camera(2, "b", "GPU", R"({"q":2})")}),
         {"[warning] Requested video exporter 'GPU' is not loaded", "vexp_scripted[OPENCV] configure: {}"},
         {"Multiple"}},
        {"options differ",
         json::array({Camera(3, "cam-a", "", R"({"q":1})"), Camera(4, "cam-b", "", R"({"q":2})")}),
         {"[warning] Multiple option payloads configured for global video exporter 'OPENCV'; using camera 'cam-a' "
          "(id=3)",
          R"(vexp_scripted[OPENCV] configure: {"q":1})"},
         {}},
        {"configure fails",
         json::array({Camera(1, "a", "LIBAV", R"({"fail":["configure"]})")}),
         {"[warning] Video exporter configure failed"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config["cameras"] = c.cameras;
        const auto r = Run();
        EXPECT_EQ(r.status, 0);
        for (const std::string& text : c.expected)
            EXPECT_EQ(Count(r, text), 1) << text << "\n" << r.output;
        for (const std::string& text : c.absent)
            EXPECT_FALSE(Has(r, text)) << text << "\n" << r.output;
    }
}

TEST_F(StartUp, CalibrationSeedingWarnsOnlyForCamerasThatTakePart)
{
    const json solution = {{"pointing",
                            {{"ra0_rad", 1.2},
                             {"dec0_rad", 0.6},
                             {"roll_rad", 0.3},
                             {"scale_x", 120.0},
                             {"scale_y", 121.0},
                             {"ref_time_unix", 1.7e9}}},
                           {"distortion", {{"type", 1}}},
                           {"rms_px", 0.4},
                           {"rms_arcsec", 48.0},
                           {"inliers", 40},
                           {"total", 50},
                           {"converged", true}};
    json seeded = Camera(1, "seeded");
    seeded["width"] = 1920;
    seeded["height"] = 1080;
    seeded["calibEnabled"] = true;
    seeded["calibration"] = {{"enabled", true}, {"solution", solution}};
    json flagOff = seeded;
    flagOff["id"] = 2;
    flagOff["name"] = "flag-off";
    flagOff["calibEnabled"] = false;
    json missing = Camera(3, "missing");
    missing["activeCalibrationId"] = 77;
    config["cameras"] = json::array({seeded, flagOff, missing, Camera(4, "plain")});
    const auto r = Run();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Count(r, "calibration unavailable"), 1) << r.output;
    EXPECT_TRUE(Has(r, "[warning] Camera 'missing' calibration unavailable: ")) << r.output;

    DataBase database((work / "ov.db").string());
    EventRecalibrationRepository repository(database, nullptr);
    const auto state = repository.LoadCalibrationState(1);
    ASSERT_TRUE(state);
    EXPECT_GE(state->active_calibration_id, 0);
    EXPECT_FALSE(repository.LoadCalibrationState(2));
    EXPECT_FALSE(repository.LoadCalibrationState(4));
}

}  // namespace
}  // namespace ov
