/*
 * Saves configurations through Config::Save and checks the bytes on disk, the changes made to the
 * record in memory, and what remains after a failure. The usual path is to load or build a record,
 * save it into the test's own directory, then parse the text or read it back as a new Config. The
 * failure tests first put an old file where the save will go, provoke an error, and expect the old
 * contents together with one logged error. Because Save normalises option texts in the record it
 * is given, checks on the record must come after the save.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/Config.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Texts = std::vector<std::string>;

// The build has to define this macro as text. File names are appended with a leading slash, so the
// value needs none at its end.
const std::string kDataDir = OV_CONFIG_TEST_DATA;

// The test framework builds a new fixture for each test, so the directory and the captured log
// start empty.
class ConfigWriter : public ::testing::Test {
protected:
    // Saves `cfg` to "saved.json" in the temporary directory and returns the
    // bytes written.
    std::string SaveText(Config& cfg, const std::string& name = "saved.json")
    {
        // The record is taken by non-const reference because saving can rewrite its option texts.
        // A failed save leaves an earlier file of the same name in place, and its older bytes
        // would be returned, so a test that saves twice passes a second name.
        cfg.Save((tmp / name).string());
        return test::ReadFile(tmp / name);
    }
    Texts Errors() const { return log.Texts(spdlog::level::err); }

    test::TempDir tmp;
    test::LogCapture log;
};

TEST_F(ConfigWriter, WritesTheGoldenFile)
{
    Config cfg(kDataDir + "/all_keys.json");
    // A byte comparison also covers key order, indentation and number formatting, so a deliberate
    // format change needs a new golden file.
    EXPECT_EQ(SaveText(cfg), test::ReadFile(kDataDir + "/all_keys.saved.json"));
    EXPECT_EQ(log.Texts(), Texts{});
}

TEST_F(ConfigWriter, WrittenFileHasTheKeyCountsOfTheReaderTree)
{
    Config cfg(kDataDir + "/all_keys.json");
    const json root = json::parse(SaveText(cfg));
    // A key added to or dropped from the writer changes these counts, so they have to be updated
    // along with the golden file.
    EXPECT_EQ(root.size(), 19u);
    const json& camera = root.at("cameras").at(0);
    EXPECT_EQ(camera.size(), 86u);
    // The default JSON object type keeps its keys sorted, so the first key is the alphabetically
    // smallest, whatever order the writer adds them in.
    EXPECT_EQ(camera.begin().key(), "accumBeforeBinarize");
    EXPECT_EQ(camera.at("calibration").size(), 3u);
    EXPECT_EQ(camera.at("calibration").at("solution").size(), 13u);
    EXPECT_EQ(camera.at("calibration").at("solution").at("pointing").size(), 12u);
    EXPECT_EQ(camera.at("calibration").at("solution").at("distortion").size(), 9u);
    EXPECT_EQ(root.at("memory_monitor").size(), 8u);
    EXPECT_EQ(root.at("station").size(), 6u);
    EXPECT_EQ(root.at("storage").size(), 3u);
    // The parser marks a number as unsigned when it has no minus sign, fraction or exponent, so
    // this checks how the value was written.
    EXPECT_TRUE(camera.at("skip").is_number_unsigned());
    // Plugin options are JSON stored inside a string, not a nested object, so a reader has to
    // parse them a second time.
    EXPECT_TRUE(camera.at("camera_plugin_options").is_string());
}

// What the writer writes reads back to a record that writes the same bytes
// again; the differences are the members the file does not carry.
TEST_F(ConfigWriter, ReadsBackEqualExceptTheDocumentedDifferences)
{
    Config original(kDataDir + "/all_keys.json");
    // These members are changed after loading so that they differ from their defaults; otherwise
    // their loss in the file could not be seen below.
    original.id = 3;
    original.font_scale = 2.0f;
    original.cameras[0].outDir = "/out";
    original.cameras[0].layout = "custom";
    original.cameras[0].subdir_format = "YYYY";
    // A written camera includes a solution even when the flag says there is none, so this false is
    // expected to come back as true.
    original.cameras[1].calibration.hasSolution = false;
    const std::string first = SaveText(original);

    Config reread((tmp / "saved.json").string());
    EXPECT_EQ(log.Texts(spdlog::level::critical), Texts{});
    // Saving the reread record must give the same bytes, which shows that repeated load and save
    // cycles do not let values drift. The second name leaves the first file alone.
    EXPECT_EQ(SaveText(reread, "again.json"), first);

    EXPECT_EQ(reread.filedet_mask, "");
    EXPECT_EQ(reread.plugin_dir, "");
    EXPECT_EQ(reread.id, -1);
    EXPECT_EQ(reread.font_scale, 0.0f);
    EXPECT_EQ(reread.cameras[0].outDir, "");
    EXPECT_EQ(reread.cameras[0].layout, "");
    EXPECT_EQ(reread.cameras[0].subdir_format, "");
    EXPECT_TRUE(reread.cameras[1].calibration.hasSolution);  // every written camera has a solution
    EXPECT_EQ(reread.data, original.data);
    EXPECT_EQ(reread.station.name, original.station.name);
    EXPECT_EQ(reread.cameras[0].camera_plugin_options, original.cameras[0].camera_plugin_options);
}

TEST_F(ConfigWriter, AConfigurationWithoutCamerasAndWithDefaults)
{
    Config cfg;
    cfg.station.longitude = 110.0f;
    const std::string text = SaveText(cfg);
    EXPECT_NE(text.find("    \"cameras\": [],\n"), std::string::npos);
    // The float 0.55 is widened to double before it is written, and the shortest text that gives
    // back that double is 0.550000011920929.
    EXPECT_NE(text.find("\"confidence\": 0.550000011920929,"), std::string::npos);
    // A whole-number value keeps its ".0", so it is read back as a floating-point number and not
    // as an integer.
    EXPECT_NE(text.find("        \"longitude\": 110.0,\n"), std::string::npos);
    // The empty camera list matters here: it keeps a camera's own id and name out of this search
    // for first occurrences.
    EXPECT_LT(text.find("\"id\""), text.find("\"name\""));
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(text.rfind("{\n    \"cameras\"", 0), 0u);
}

TEST_F(ConfigWriter, OptionTextsAreNormalisedInMemoryAndOnDisk)
{
    Config cfg;
    // These three texts are rejected for different reasons: one is empty, one is valid JSON but an
    // array, and one does not parse. They all end up as "{}".
    cfg.classifier_options = "";
    cfg.video_reader_options = "[1, 2]";
    cfg.skyfit_solver_options = "not json";
    cfg.cameras.resize(1);
    cfg.cameras[0].camera_plugin_options = "{\n  \"b\": 1,\n  \"a\": \"x y\"\n}";
    const json root = json::parse(SaveText(cfg));
    EXPECT_EQ(cfg.classifier_options, "{}");
    EXPECT_EQ(cfg.video_reader_options, "{}");
    EXPECT_EQ(cfg.skyfit_solver_options, "{}");
    // A valid object is kept but rewritten with sorted keys and without layout whitespace. The
    // space inside the value "x y" stays.
    EXPECT_EQ(cfg.cameras[0].camera_plugin_options, R"({"a":"x y","b":1})");
    EXPECT_EQ(root.at("classifier_options"), "{}");
    EXPECT_EQ(root.at("video_reader_options"), "{}");
    EXPECT_EQ(root.at("cameras").at(0).at("camera_plugin_options"), R"({"a":"x y","b":1})");
}

TEST_F(ConfigWriter, ModelsAreWrittenNormalisedWithoutChangingTheRecord)
{
    Config cfg;
    cfg.cameras.resize(1);
    // This reference and the one to the pointing model refer into the camera list, so the list
    // must have its final size first. Resizing it later could leave them dangling.
    DistortionModel& d = cfg.cameras[0].calibration.solution.distortion;
    d.type = 0;
    d.params = {1.0, 2.0};
    d.params_rev_y = {3.0};
    PlatePointingModel& p = cfg.cameras[0].calibration.solution.pointing;
    p.roll_rad = 0.0;
    // A roll of 0 next to a position angle of 0.5 makes the writer use 0.5 for the roll.
    p.pos_angle_ref_rad = 0.5;
    // The zero x scale is replaced by the y scale of 36, and the written pixels per degree are
    // then 100, which is 3600 / 36.
    p.scale_x = 0.0;
    p.scale_y = 36.0;
    const json root = json::parse(SaveText(cfg));
    const json& solution = root.at("cameras").at(0).at("calibration").at("solution");
    for (const char* key : {"params", "params_fwd_x", "params_fwd_y", "params_rev_x", "params_rev_y"})
        EXPECT_EQ(solution.at("distortion").at(key), json::array()) << key;
    EXPECT_EQ(solution.at("pointing").at("roll_rad"), 0.5);
    EXPECT_EQ(solution.at("pointing").at("scale_x"), 36.0);
    EXPECT_EQ(solution.at("pointing").at("f_scale_px_per_deg"), 100.0);
    // Models are normalised only for the file, unlike the option texts, which are also replaced in
    // memory. The record therefore keeps its coefficients and its zero scale.
    EXPECT_EQ(d.params, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(d.params_rev_y, (std::vector<double>{3.0}));
    EXPECT_EQ(p.roll_rad, 0.0);
    EXPECT_EQ(p.scale_x, 0.0);
}

TEST_F(ConfigWriter, NonFiniteNumbersAreWrittenAsTheDefaultWithAWarning)
{
    Config cfg;
    cfg.detConf = std::numeric_limits<float>::quiet_NaN();
    cfg.station.latitude = std::numeric_limits<float>::infinity();
    cfg.cameras.resize(1);
    cfg.cameras[0].exposureMs = -std::numeric_limits<double>::infinity();
    cfg.cameras[0].calibration.solution.rms_px = std::numeric_limits<double>::quiet_NaN();
    // The type must not be 0 here. For type 0 the coefficient lists are written empty, and the NaN
    // below would never reach the number check.
    cfg.cameras[0].calibration.solution.distortion.type = 1;
    cfg.cameras[0].calibration.solution.distortion.params_fwd_x = {std::numeric_limits<double>::quiet_NaN()};
    const std::string text = SaveText(cfg);
    // JSON has no NaN or infinity, and the JSON library writes such numbers as null, so no null
    // may appear in the text.
    EXPECT_EQ(text.find("null"), std::string::npos);

    const Config reread((tmp / "saved.json").string());
    EXPECT_EQ(log.Texts(spdlog::level::critical), Texts{});
    EXPECT_EQ(reread.detConf, 0.55f);
    EXPECT_EQ(reread.station.latitude, 23.0f);
    EXPECT_EQ(reread.cameras.at(0).exposureMs, 10.0);
    EXPECT_EQ(reread.cameras.at(0).calibration.solution.rms_px, 0.0);
    const Texts warnings = log.Texts(spdlog::level::warn);
    // A warning must name the full path of the value, including the camera index, so that the
    // setting can be found. Further warnings are allowed.
    for (const char* key : {"'confidence'", "'station.latitude'", "'cameras[0].exposureMs'",
                            "'cameras[0].calibration.solution.rms_px'"}) {
        bool named = false;
        for (const auto& w : warnings)
            named = named || w.find(key) != std::string::npos;
        EXPECT_TRUE(named) << key;
    }
}

// ---- failures never touch the old file ------------------------------------

TEST_F(ConfigWriter, MissingDirectoryCreatesNothingAndLogsAnError)
{
    Config cfg;
    // Save does not create missing parent directories, so a mistyped path leads to an error and
    // not to a new directory tree.
    cfg.Save((tmp / "absent" / "config.json").string());
    EXPECT_FALSE(fs::exists(tmp / "absent"));
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_NE(Errors()[0].find("absent"), std::string::npos);

    // Below a regular file, also for root.
    test::WriteFile(tmp / "plain", "x");
    // Without clearing, the error from the first save would be counted again.
    log.Clear();
    cfg.Save((tmp / "plain" / "config.json").string());
    EXPECT_EQ(Errors().size(), 1u);
    EXPECT_EQ(test::ReadFile(tmp / "plain"), "x");
}

TEST_F(ConfigWriter, ReadOnlyDirectoryKeepsTheOldFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only directories; the failed-write case covers this";
    fs::create_directories(tmp / "ro");
    test::WriteFile(tmp / "ro" / "config.json", "old");
    // Read and execute permission still let the process enter the directory and read the file, but
    // no entry can be created or renamed in it.
    fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    Config cfg;
    cfg.Save((tmp / "ro" / "config.json").string());
    // Write permission is restored before the checks, so the directory can be cleaned up even if
    // one of them fails.
    fs::permissions(tmp / "ro", fs::perms::owner_all);
    EXPECT_EQ(test::ReadFile(tmp / "ro" / "config.json"), "old");
    EXPECT_EQ(Errors().size(), 1u);
}

// A write that fails part-way (as on a full disk) leaves the old file and no
// temporary file behind. The file-size limit makes the write fail, also as
// root.
TEST_F(ConfigWriter, FailedWriteKeepsTheOldFileAndLeavesNoTemporary)
{
    const fs::path target = tmp / "config.json";
    test::WriteFile(target, "old contents");
    Config cfg(kDataDir + "/all_keys.json");

    // By default this signal ends the process when the size limit is exceeded. Ignored, it lets
    // the write return an error that Save can handle.
    auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    // The full configuration needs far more than 64 bytes, so the write stops part-way. Only the
    // soft limit is lowered, so it can be raised again without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    cfg.Save(target.string());
    // The limit applies to the whole process, so it is lifted right after the save, before other
    // code writes to files.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(test::ReadFile(target), "old contents");
    EXPECT_EQ(Errors().size(), 1u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.Path()))
        ++entries;
    // The old configuration is the only file in the directory, so a leftover temporary file would
    // make this 2.
    EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigWriter, TextThatIsNotUtf8IsRefusedAndTheOldFileKept)
{
    const fs::path target = tmp / "config.json";
    test::WriteFile(target, "old contents");
    Config cfg;
    // The byte 0xFF never occurs in valid UTF-8. The space after it also ends the hex escape.
    cfg.station.name = "bad \xff name";
    // By default the JSON library throws on such text, so Save has to turn the exception into a
    // logged error.
    EXPECT_NO_THROW(cfg.Save(target.string()));
    EXPECT_EQ(test::ReadFile(target), "old contents");
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_NE(Errors()[0].find("invalid UTF-8"), std::string::npos) << Errors()[0];
}

TEST_F(ConfigWriter, ReplacingKeepsPermissionsAndFollowsALink)
{
    const fs::path real = tmp / "real.json";
    test::WriteFile(real, "{}");
    // This is mode 0640, which a newly created replacement file would not usually have, so it
    // shows whether the old mode is carried over.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The link target is relative and counts from the link's own directory, not from the working
    // directory of the process.
    fs::create_symlink("real.json", tmp / "link.json");
    Config cfg;
    cfg.webport = 9999;
    cfg.Save((tmp / "link.json").string());
    // Renaming a new file over the link would replace the link itself and leave real.json with its
    // old contents.
    EXPECT_TRUE(fs::is_symlink(tmp / "link.json"));
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(Config(real.string()).webport, 9999);
}

}  // namespace
}  // namespace ov
