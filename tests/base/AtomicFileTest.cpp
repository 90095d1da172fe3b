#include "base/AtomicFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// RenameNoReplace on file systems with RENAME_NOREPLACE and, through the
// test seam, without it (hard link, then the old name removed).
class RenameNoReplaceTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { RenameAsWithoutNoReplace(GetParam()); }
    void TearDown() override { RenameAsWithoutNoReplace(false); }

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

TEST_P(RenameNoReplaceTest, NeverReplacesAnEntry)
{
    test::WriteFile(dir / "from", "new");
    test::WriteFile(dir / "to", "old");
    std::string error;
    EXPECT_FALSE(RenameNoReplace((dir / "from").string(), (dir / "to").string(), &error));
    EXPECT_NE(error.find("File exists"), std::string::npos) << error;
    EXPECT_EQ(test::ReadFile(dir / "from"), "new");
    EXPECT_EQ(test::ReadFile(dir / "to"), "old");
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

TEST_P(RenameNoReplaceTest, MovesAFolderOnlyWhereTheFileSystemCan)
{
    fs::create_directories(dir / "from" / "inside");
    std::string error;
    const bool moved = RenameNoReplace((dir / "from").string(), (dir / "to").string(), &error);
    // Folders cannot be linked: without the flag they are refused, whole.
    EXPECT_EQ(moved, !GetParam()) << error;
    EXPECT_EQ(fs::is_directory(dir / "to" / "inside"), !GetParam());
    EXPECT_EQ(fs::is_directory(dir / "from" / "inside"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(AtomicFile, RenameNoReplaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutTheFlag" : "WithTheFlag"; });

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
