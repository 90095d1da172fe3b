// The built program run in a temporary working directory: options, the
// configuration choice, the mode dispatch and the exit statuses.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramRunner.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

class ProgramEntry : public ::testing::Test {
protected:
    test::ProgramResult Run(const Texts& args) { return test::RunProgram(test::StationProgram(), args, dir.Path()); }

    // A configuration that loads no plug-in and keeps its database and its
    // events here (the default output root is writable only by root), beside
    // an empty folder "videos" to scan.
    void WriteConfig(const std::string& name = "config.json", const std::string& extra = "")
    {
        fs::create_directories(dir / "plugins");
        fs::create_directories(dir / "videos");
        test::WriteFile(dir / name, R"({"db": "ov.db", "data": "events", "plugin_dir": "plugins")" + extra + "}");
    }

    static bool Has(const test::ProgramResult& r, const std::string& text)
    {
        return r.output.find(text) != std::string::npos;
    }

    // Command lines refused before any mode begins: status 255 with the
    // given critical line, no scan, no camera mode, no database made.
    struct Refusal {
        Texts args;
        std::string message;
    };
    void ExpectRefused(const std::vector<Refusal>& refusals)
    {
        for (const Refusal& c : refusals) {
            SCOPED_TRACE(c.args.back());
            const auto r = Run(c.args);
            EXPECT_EQ(r.status, 255);
            EXPECT_TRUE(Has(r, c.message)) << r.output;
            EXPECT_FALSE(Has(r, "files found")) << r.output;
            EXPECT_FALSE(Has(r, "[info] Orvanta\n")) << r.output;
            EXPECT_FALSE(fs::exists(dir / "ov.db"));
        }
    }

    test::TempDir dir;
};

TEST_F(ProgramEntry, HelpComesBeforeVersion)
{
    const auto r = Run({"--version", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind("Orvanta v2.5.3\nDetect meteors in real time camera feed or video files\n", 0), 0u);
    EXPECT_TRUE(Has(r, "Usage:"));
    EXPECT_FALSE(Has(r, "\n2.5.3\n"));
    EXPECT_FALSE(fs::exists(dir / "ov_log.txt"));
}

TEST_F(ProgramEntry, VersionPrintsOnlyTheNumber)
{
    const auto r = Run({"stray", "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "2.5.3\n");
    EXPECT_FALSE(fs::exists(dir / "ov_log.txt"));
}

TEST_F(ProgramEntry, WithoutALogFileEveryModeRunsWithOneWarning)
{
    // A directory where the log file belongs: it cannot be opened for
    // appending, whoever runs the program (root included).
    fs::create_directories(dir / "ov_log.txt");
    const std::string warning = "[warning] Cannot open the log file ov_log.txt (";
    const auto version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "2.5.3\n");

    WriteConfig();
    const auto scan = Run({"-d", "videos"});
    EXPECT_EQ(scan.status, 0) << scan.output;
    EXPECT_TRUE(Has(scan, "[info] Total 0 found, 0 saved in 0 files\n")) << scan.output;
    const auto first = scan.output.find(warning);
    ASSERT_NE(first, std::string::npos) << scan.output;
    EXPECT_EQ(scan.output.find(warning, first + 1), std::string::npos) << scan.output;
    EXPECT_NE(scan.output.find("); logging to the console only\n", first), std::string::npos) << scan.output;
    EXPECT_TRUE(fs::is_directory(dir / "ov_log.txt"));

    const auto parse = Run({"--nosuch"});
    EXPECT_EQ(parse.status, 255);
    EXPECT_TRUE(Has(parse, warning)) << parse.output;
    EXPECT_TRUE(Has(parse, "[critical] Fail to parse args\n")) << parse.output;
}

// A value that cannot be read names its option and the camera key it sets.
TEST_F(ProgramEntry, ParseFailuresGiveTheReasonAndStatus255)
{
    const struct {
        Texts args;
        const char* reason;
    } cases[] = {
        {{"--nosuch"}, "nosuch’ does not exist (see --help)\n"},
        {{"-f", "a.mp4", "-v"}, "v’ is missing an argument (see --help)\n"},
        {{"-s", "abc"}, "[error] --speed (the camera key speedLimit): 'abc' is not a finite number (see --help)\n"},
        {{"-n", "1.5"}, "[error] --denoise (the camera key denoise): '1.5' is not a whole number (see --help)\n"},
        {{"--brightThresh", "15.5"},
         "[error] --brightThresh (the camera key brightThreshold): '15.5' is not a whole number (see --help)\n"},
        {{"--speed", "nan"},
         "[error] --speed (the camera key speedLimit): 'nan' is not a finite number (see --help)\n"},
        {{"-v", "2.5"}, "[error] --verbose: '2.5' is not a whole number (see --help)\n"},
        {{"--allowTooShortRescue=maybe"},
         "[error] --allowTooShortRescue (the camera key allowTooShortRescue): 'maybe' is neither true nor false "
         "(true, false, 1, 0, yes, no, on, off) (see --help)\n"},
        {{"-3"}, "3’ does not exist (see --help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = Run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(Has(r, "[critical] Fail to parse args\n")) << r.output;
        EXPECT_TRUE(Has(r, c.reason)) << r.output;
    }
}

TEST_F(ProgramEntry, NoConfigurationFileEndsTheProgram)
{
    if (fs::exists("/etc/Orvanta/config.json"))
        GTEST_SKIP() << "this machine has a system configuration";
    for (const Texts& args : {Texts{}, Texts{"-d", "videos"}, Texts{"--net", "m.onnx"}}) {
        const auto r = Run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(Has(r, "[critical] No config file")) << r.output;
    }
    // Image classification runs without one (and stops at the missing model).
    const auto r = Run({"--net", "m.onnx", "-f", "a.png"});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(Has(r, "No config file"));
    EXPECT_TRUE(Has(r, "[critical] Model file m.onnx is not a regular file")) << r.output;
}

TEST_F(ProgramEntry, ConfigurationThatCannotBeLoadedEndsTheScan)
{
    test::WriteFile(dir / "broken.json", R"({"webport": "high"})");
    struct Case {
        Texts args;
        std::string message;
    };
    const Case cases[] = {
        {{"-c", "absent.json", "-d", "videos"}, "[critical] Fail to load config : file not exists"},
        {{"-c", "broken.json", "-d", "videos"}, "[critical] Fail to load config : [json.exception.type_error"},
        {{"-c", "broken.json"}, "[critical] Fail to load config : [json.exception.type_error"},
    };
    for (const Case& c : cases) {
        const auto r = Run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(Has(r, c.message)) << r.output;
        EXPECT_FALSE(Has(r, "files found")) << r.output;
    }
}

TEST_F(ProgramEntry, LocalConfigurationIsFoundAndReportedAtTraceOnly)
{
    WriteConfig();
    auto r = Run({"-d", "videos"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(Has(r, "Use config.json"));
    EXPECT_TRUE(Has(r, "[info] Total 0 files found\n")) << r.output;
    EXPECT_TRUE(Has(r, "[info] Total 0 found, 0 saved in 0 files\n")) << r.output;

    r = Run({"-d", "videos", "-v", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Has(r, "[trace] Use config.json\n")) << r.output;

    // Level 6 is "off": the run goes on without a line.
    r = Run({"-d", "videos", "-v", "6"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

TEST_F(ProgramEntry, ModesAreChosenByNetFileAndDir)
{
    WriteConfig("config.json", R"(, "webaddr": "127.0.0.1", "webport": 0)");
    {
        // --net without --file: the model is ignored and camera mode starts.
        test::RunningProgram run(test::StationProgram(), {"--net", "m.onnx"}, dir.Path());
        ASSERT_TRUE(run.WaitForOutput("[info] Orvanta\n", 60)) << run.Output();
        run.Signal(SIGTERM);
        const auto r = run.Wait();
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(Has(r, "files found"));
    }
    // --net with --dir only: file scan.
    auto r = Run({"--net", "m.onnx", "-d", "videos"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Has(r, "Total 0 files found")) << r.output;
    // --net with --file: image classification, before any start-up step.
    fs::remove(dir / "ov.db");
    r = Run({"--net", "m.onnx", "-f", "a.png", "-c", "absent.json"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Has(r, "Model file m.onnx is not a regular file")) << r.output;
    EXPECT_FALSE(Has(r, "Fail to load config"));
    EXPECT_FALSE(fs::exists(dir / "ov.db"));
}

TEST_F(ProgramEntry, StartUpFailureIsCriticalFlushedAndStatus255)
{
    WriteConfig("config.json", R"(, "db": "missing/dir/ov.db")");
    const auto r = Run({"-d", "videos"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Has(r, "[critical] Start-up failed: ")) << r.output;
    EXPECT_NE(test::ReadFile(dir / "ov_log.txt").find("[critical] Start-up failed: "), std::string::npos);
}

TEST_F(ProgramEntry, FilesWithoutAFileCapableCameraPlugInAreNotScanned)
{
    WriteConfig();
    const auto r = Run({"-f", "a.mp4,b.mp4"});
    EXPECT_EQ(r.status, 255);
    const std::string loaded = "[error] No file-capable camera plugin loaded from " + (dir / "plugins").string();
    EXPECT_TRUE(Has(r, loaded + "; cannot process file a.mp4\n")) << r.output;
    EXPECT_TRUE(Has(r, loaded + "; cannot process file b.mp4\n")) << r.output;
    EXPECT_TRUE(Has(r, "[info] Total 0 found, 0 saved in 2 files\n")) << r.output;
}

TEST_F(ProgramEntry, ModelKeyThatIsTooLongStopsTheStart)
{
    WriteConfig();
    const auto r =
        test::RunProgram(test::StationProgram(), {"-d", "videos"}, dir.Path(), {"ORVANTA_MODEL_KEY=0123456789abcdefX"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Has(r, "[critical] ")) << r.output;
    EXPECT_FALSE(Has(r, "0123456789abcdefX")) << r.output;
    EXPECT_FALSE(Has(r, "files found"));
}

TEST_F(ProgramEntry, WordsThatAreNotOptionsAndValuesOutOfRangeAreRefused)
{
    WriteConfig("config.json", R"(, "webaddr": "127.0.0.1", "webport": 0)");
    ExpectRefused({
        // Without -f the clip would start camera mode with a web server.
        {{"-c", "config.json", "sky.mp4"},
         "[critical] Unexpected argument 'sky.mp4' (videos to scan are given with -f or -d) (see --help)\n"},
        {{"-f", "a.mp4", "b.mp4", "c.mp4"}, "[critical] Unexpected arguments 'b.mp4' 'c.mp4' (videos to scan"},
        {{"-d", "videos", "-n", "7"}, "[critical] --denoise 7 is outside 0..2 (see --help)\n"},
        {{"-d", "videos", "--denoise=-1"}, "[critical] --denoise -1 is outside 0..2 (see --help)\n"},
        // Once taken in silence: six events instead of two, or none.
        {{"-d", "videos", "--brightThresh", "-5"},
         "[critical] --brightThresh: -5 is outside the range 0 to 255 (as the camera key brightThreshold) (see "
         "--help)\n"},
        {{"-d", "videos", "--brightThresh", "300"},
         "[critical] --brightThresh: 300 is outside the range 0 to 255 (as the camera key brightThreshold)"},
        {{"-d", "videos", "--detectorOptions", R"({"fov_horiz_deg": -400})"},
         "[critical] --detectorOptions: -400 is outside the range 0 to 360 (as the camera key fovHorizDeg)"},
        // Once clamped to "off", a run without a line at all.
        {{"-d", "videos", "-v", "9"},
         "[critical] --verbose 9 is outside 0..6 (0 everything ... 6 nothing) (see --help)\n"},
        {{"-d", "videos", "-v", "-3"},
         "[critical] --verbose -3 is outside 0..6 (0 everything ... 6 nothing) (see --help)\n"},
        // Once "0 files with  below videos" and status 0; once the working folder.
        {{"-d", "videos", "-e", ""}, "[critical] --ext needs a value; it was given an empty one (see --help)\n"},
        {{"-d", "videos", "-o", ""}, "[critical] --outdir needs a value; it was given an empty one (see --help)\n"},
    });
}

TEST_F(ProgramEntry, ANegativeSpeedSaysThatItTurnsTheSpeedTestOff)
{
    WriteConfig();
    const auto r = Run({"-d", "videos", "-s", "-5"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "[info] --speed -5 is negative: the meteor speed test is off\n")) << r.output;
}

TEST_F(ProgramEntry, FoldersAndOutputRootsThatCannotServeStopTheRunBeforeItStarts)
{
    WriteConfig("config.json", R"(, "webaddr": "127.0.0.1", "webport": 0)");
    test::WriteFile(dir / "clip.mp4", "x");
    ExpectRefused({
        {{"-d", "nosuch"}, "[critical] Folder nosuch does not exist\n"},
        {{"-d", "videos,clip.mp4"}, "[critical] clip.mp4 is not a folder (a single video is given with -f)\n"},
        {{"-f", "clip.mp4", "-o", "/dev/null/events"},
         "[critical] Cannot create the output folder /dev/null/events: Not a directory\n"},
        {{"-o", "/dev/null/events"}, "[critical] Cannot create the output folder /dev/null/events: "},
        // The output root is named as the run uses it: absolute.
        {{"-f", "clip.mp4", "-o", "clip.mp4"},
         "[critical] Cannot create the output folder " + (dir / "clip.mp4").string() + ": "},
    });
    // A missing output root is made at once, before any event needs it.
    const auto r = Run({"-d", "videos", "-o", "out/events"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::is_directory(dir / "out/events"));
}

// As another user, under a parent folder of mode 0711: a -d folder that can
// be passed through but not listed stops the run before it starts; such a
// folder below it is warned about and fails the run, as an unreadable file
// does, instead of looking empty.
TEST_F(ProgramEntry, FoldersThatCannotBeListedStopOrFailTheScan)
{
    if (const std::string why = test::WhyNotAsNobody(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path work = dir / "work";
    test::HandToNobody(dir.Path(), work);
    test::WriteFile(work / "config.json", R"({"db": "ov.db", "data": "events", "plugin_dir": "plugins"})");
    fs::create_directories(work / "plugins");
    const fs::perms passOnly = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
    fs::create_directories(work / "vids");
    fs::permissions(work / "vids", passOnly);
    fs::create_directories(work / "videos/locked");
    fs::permissions(work / "videos/locked", passOnly);

    auto r = test::RunStationAsNobody({"-d", "vids"}, work);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Has(r, "[critical] Cannot read folder vids: Permission denied\n")) << r.output;
    EXPECT_FALSE(Has(r, "files found")) << r.output;

    r = test::RunStationAsNobody({"-d", "videos", "-e", ".mp4,.avi"}, work);
    EXPECT_EQ(r.status, 1) << r.output;
    // Once, though two extensions walk it.
    const std::string warning = "[warning] Cannot read directory videos/locked: Permission denied\n";
    ASSERT_TRUE(Has(r, warning)) << r.output;
    EXPECT_EQ(r.output.find(warning), r.output.rfind(warning)) << r.output;
    EXPECT_TRUE(Has(r, ", 1 could not be read\n")) << r.output;
}

}  // namespace
}  // namespace ov
