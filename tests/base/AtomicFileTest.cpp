#include "base/AtomicFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// The ways of file systems RenameNoReplace meets.
enum class Disk {
    WithTheFlag,         // RENAME_NOREPLACE
    WithoutTheFlag,      // hard link, then the old name removed
    WithoutFlagOrLinks,  // FAT and exFAT through FUSE: a rename to a name seen free
};

// RenameNoReplace on each kind of file system, the missing ways made by the
// test seams.
class RenameNoReplaceTest : public ::testing::TestWithParam<Disk> {
protected:
    void SetUp() override
    {
        RenameAsWithoutNoReplace(GetParam() != Disk::WithTheFlag);
        RenameAsWithoutHardLinks(GetParam() == Disk::WithoutFlagOrLinks);
    }
    void TearDown() override
    {
        RenameAsWithoutNoReplace(false);
        RenameAsWithoutHardLinks(false);
    }

    test::TempDir dir;
};

TEST_P(RenameNoReplaceTest, MovesAFileToAFreeName)
{
    test::WriteFile(dir / "from", "contents");
    std::string error;
    ASSERT_TRUE(RenameNoReplace((dir / "from").string(), (dir / "to").string(), &error)) << error;
    EXPECT_FALSE(EntryExists(dir / "from"));
    EXPECT_EQ(test::ReadFile(dir / "to"), "contents");
}

// Neither a file nor an empty folder (which a plain rename of a folder
// would replace) standing at the new name is ever replaced.
TEST_P(RenameNoReplaceTest, NeverReplacesAnEntry)
{
    test::WriteFile(dir / "from", "new");
    test::WriteFile(dir / "to", "old");
    fs::create_directories(dir / "folder" / "inside");
    fs::create_directories(dir / "empty");
    std::string error;
    EXPECT_FALSE(RenameNoReplace((dir / "from").string(), (dir / "to").string(), &error));
    EXPECT_NE(error.find("File exists"), std::string::npos) << error;
    EXPECT_EQ(test::ReadFile(dir / "from"), "new");
    EXPECT_EQ(test::ReadFile(dir / "to"), "old");
    EXPECT_FALSE(RenameNoReplace((dir / "folder").string(), (dir / "empty").string(), &error));
    EXPECT_NE(error.find("File exists"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));
}

// A move cut short after the link (both names on one file) is completed.
TEST_P(RenameNoReplaceTest, CompletesAMoveCutShortAfterTheLink)
{
    test::WriteFile(dir / "from", "contents");
    ASSERT_EQ(link((dir / "from").c_str(), (dir / "to").c_str()), 0);
    std::string error;
    ASSERT_TRUE(RenameNoReplace((dir / "from").string(), (dir / "to").string(), &error)) << error;
    EXPECT_FALSE(EntryExists(dir / "from"));
    EXPECT_EQ(test::ReadFile(dir / "to"), "contents");
}

// Folders cannot be linked: without the flag they take a rename to a name
// seen free, as on a file system without hard links.
TEST_P(RenameNoReplaceTest, MovesAFolderToAFreeName)
{
    fs::create_directories(dir / "from" / "inside");
    std::string error;
    ASSERT_TRUE(RenameNoReplace((dir / "from").string(), (dir / "to").string(), &error)) << error;
    EXPECT_TRUE(fs::is_directory(dir / "to" / "inside"));
    EXPECT_FALSE(EntryExists(dir / "from"));
}

// A way other than the flag is logged once per folder and run, naming it.
TEST_P(RenameNoReplaceTest, TheWayNamesArePlacedIsLoggedOncePerFolder)
{
    test::LogCapture log;
    for (const char* name : {"a", "b", "c"}) {
        test::WriteFile(dir / name, name);
        ASSERT_TRUE(RenameNoReplace((dir / name).string(), (dir / (std::string(name) + ".placed")).string()));
    }
    const char* way = GetParam() == Disk::WithoutTheFlag       ? "placed by a hard link"
                      : GetParam() == Disk::WithoutFlagOrLinks ? "placed by a rename once the name is seen free"
                                                               : nullptr;
    int lines = 0;
    for (const std::string& text : log.Texts(spdlog::level::info))
        lines += text.find(dir.Path().string()) != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, way == nullptr ? 0 : 1) << ::testing::PrintToString(log.Texts());
    if (way != nullptr)
        EXPECT_TRUE(log.ContainsFragment(way)) << ::testing::PrintToString(log.Texts());
}

INSTANTIATE_TEST_SUITE_P(AtomicFile, RenameNoReplaceTest,
                         ::testing::Values(Disk::WithTheFlag, Disk::WithoutTheFlag, Disk::WithoutFlagOrLinks),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Disk::WithTheFlag:
                                     return "WithTheFlag";
                                 case Disk::WithoutTheFlag:
                                     return "WithoutTheFlag";
                                 default:
                                     return "WithoutFlagOrLinks";
                             }
                         });

// Flushing reports what it cannot do instead of passing for done.
TEST(AtomicFileTest, SyncsReportFailures)
{
    test::TempDir dir;
    fs::create_directories(dir / "a" / "b");
    test::WriteFile(dir / "a" / "b" / "clip", "frames");
    std::string error;
    EXPECT_TRUE(SyncDirectory((dir / "a").string(), &error)) << error;
    EXPECT_TRUE(SyncTree((dir / "a").string(), &error)) << error;
    EXPECT_TRUE(SyncTree((dir / "a" / "b" / "clip").string(), &error)) << error;
    EXPECT_TRUE(SyncFolderChain((dir / "a" / "b").string(), &error)) << error;

    EXPECT_FALSE(SyncDirectory((dir / "missing").string(), &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    EXPECT_FALSE(SyncTree((dir / "missing").string(), &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    EXPECT_FALSE(SyncFolderChain((dir / "missing" / "deeper").string(), &error));
}

// A replacement whose folder cannot be flushed does not pass for durable.
TEST(AtomicFileTest, ReplacingReportsTheOutcome)
{
    test::TempDir dir;
    std::string error;
    ASSERT_TRUE(ReplaceFileContents((dir / "file").string(), "one", &error)) << error;
    EXPECT_EQ(test::ReadFile(dir / "file"), "one");
    EXPECT_FALSE(ReplaceFileContents((dir / "missing" / "file").string(), "two", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace ov
