#include "base/RuntimePaths.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(RuntimePaths, ExecutableDirectoryHoldsTheRunningTest)
{
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(ExecutableDirectory(), exe.parent_path());
    EXPECT_TRUE(fs::exists(ExecutableDirectory() / exe.filename()));
}

TEST(RuntimePaths, ResolvesAgainstTheConfigurationFilesDirectory)
{
    struct Case {
        std::string configPath, value, expected;
    };
    const Case cases[] = {
        {"/etc/Orvanta/config.json", "data", "/etc/Orvanta/data"},
        {"/etc/Orvanta/config.json", "./www/../web", "/etc/Orvanta/web"},
        {"/etc/Orvanta/config.json", "../../x", "/x"},
        {"/etc/Orvanta/config.json", "../../../../x", "/x"},
        {"/etc/Orvanta/config.json", "/var/lib/orvanta", "/var/lib/orvanta"},
        {"/etc/Orvanta/config.json", "", ""},
        {"/etc/Orvanta/config.json", "a/./b/../c", "/etc/Orvanta/a/c"},
        {"/etc/Orvanta/config.json", "a//b///c", "/etc/Orvanta/a/b/c"},
        {"/etc/Orvanta/config.json", "x/..", "/etc/Orvanta/"},
        {"/etc/Orvanta/config.json", "../..", "/"},
        {"config.json", "./data/", "data/"},
        {"config.json", ".", "."},
        {"config.json", "a/..", "."},
        {"config.json", "../up", "../up"},
        {"rel/dir/config.json", "../..", "."},
        {"rel/config.json", "x/../../..", ".."},
        {"any/config.json", "/abs/./x", "/abs/./x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveConfigRelativePath(c.configPath, c.value).string(), c.expected)
            << c.configPath << " + " << c.value;
}

TEST(RuntimePaths, RelativePathsAreMadeAbsoluteAgainstTheWorkingDirectory)
{
    const std::string work = fs::current_path().string();
    const std::string parent = fs::current_path().parent_path().string();
    struct Case {
        std::string value, expected;
    };
    const Case cases[] = {
        {"", ""},
        {"/abs/./x", "/abs/./x"},  // absolute: unchanged
        {"events", work + "/events"},
        {"../events", parent + "/events"},
        {"./out/../elsewhere/", work + "/elsewhere/"},
        {"missing/still/fine.db", work + "/missing/still/fine.db"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AbsoluteFromWorkingDirectory(c.value).string(), c.expected) << c.value;
}

TEST(RuntimePaths, GuiLogPathJoinsTheLogName)
{
    EXPECT_EQ(GuiLogPath("/var/log/").string(), "/var/log/ov_log.txt");
    EXPECT_EQ(GuiLogPath("/var/log").string(), "/var/log/ov_log.txt");
    EXPECT_EQ(GuiLogPath("").string(), "ov_log.txt");
}

class ModelCandidates : public ::testing::Test {
protected:
    void Touch(const fs::path& path) { test::WriteFile(path, "model"); }

    test::TempDir tmp;
    fs::path out = tmp / "out";
    fs::path base = tmp / "base";
    fs::path models = base / "models";
};

TEST_F(ModelCandidates, ListsRegularFilesInPriorityOrderFirstDirectoryFirst)
{
    Touch(out / "meteor.onnx");
    Touch(out / "meteor.param.enc");
    Touch(out / "unrelated.bin");
    Touch(models / "data.bin");
    Touch(models / "meteor.param");
    Touch(models / "meteor.onnx");
    EXPECT_EQ(
        ClassifierModelCandidates(out, base),
        (Paths{(out / "meteor.param.enc").string(), (out / "meteor.onnx").string(), (models / "meteor.param").string(),
               (models / "meteor.onnx").string(), (models / "data.bin").string()}));
}

TEST_F(ModelCandidates, EmptyModelDirSearchesOnlyBesideTheExecutable)
{
    Touch(models / "meteor.onnx");
    Touch(models / "meteor.param");
    EXPECT_EQ(ClassifierModelCandidates("", base),
              (Paths{(models / "meteor.param").string(), (models / "meteor.onnx").string()}));
    EXPECT_EQ(ClassifierModelCandidates("", ""), Paths{});
}

TEST_F(ModelCandidates, TheSameDirectoryWrittenTheSameWayIsListedOnce)
{
    Touch(models / "meteor.bin");
    Touch(models / "meteor.bin.enc");
    EXPECT_EQ(ClassifierModelCandidates(models, base),
              (Paths{(models / "meteor.bin.enc").string(), (models / "meteor.bin").string()}));
}

TEST_F(ModelCandidates, DirectoriesAndDanglingLinksAreSkippedLinksToFilesKept)
{
    fs::create_directories(out / "meteor.bin");
    Touch(tmp / "real.onnx");
    fs::create_directories(out);
    fs::create_symlink(tmp / "real.onnx", out / "meteor.onnx");
    fs::create_symlink(tmp / "missing", out / "data.bin");
    fs::create_symlink(out / "meteor.bin", out / "meteor.param");  // a link to a directory
    EXPECT_EQ(ClassifierModelCandidates(out, ""), Paths{(out / "meteor.onnx").string()});
}

TEST_F(ModelCandidates, UnreadableAndMissingDirectoriesGiveNothing)
{
    Touch(tmp / "plain");
    // A path below a regular file fails with "not a directory", also as root.
    EXPECT_EQ(ClassifierModelCandidates(tmp / "plain", tmp / "plain"), Paths{});
    EXPECT_EQ(ClassifierModelCandidates(tmp / "nowhere", tmp / "nowhere"), Paths{});
}

}  // namespace
}  // namespace ov
