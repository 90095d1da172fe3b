// Event directories under a fixed time zone, the snapshot copy, and the
// path-component sanitiser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "events/EventPaths.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

// Central European time: 2025-08-12 is in summer time, UTC+2.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

double LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

class EventPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ"))
            savedZone_ = tz;
        setenv("TZ", kZone, 1);
        tzset();
        config_.data = (tmp_.Path() / "events").string();
    }
    void TearDown() override
    {
        if (savedZone_)
            setenv("TZ", savedZone_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        std::lock_guard lock(storage_mtx);
        live_storage.clear();
        filedet_storage.clear();
    }
    std::string Root() const { return config_.data; }

    test::TempDir tmp_;
    Config config_;
    std::optional<std::string> savedZone_;
};

TEST_F(EventPaths, LayoutTable)
{
    const double t = LocalTime(2025, 8, 12, 3, 4, 5) + 0.75;
    const struct {
        std::string layout, subdir, eventDir;
    } cases[] = {
        {"yyyymmdd", "YYYY/YYYYMM/YYYYMMDD", "cam3/20250812"},
        {"yyyymmdd_tree", "", "cam3/2025/202508/20250812"},
        {"flat", "", "cam3"},
        {"custom", "YYYY/YYYYMM/YYYYMMDD", "cam3/2025/202508/20250812"},
        {"custom", "night_YYYYMMDD", "cam3/night_20250812"},
        {"custom", "", "cam3/20250812"},
        {"Monthly", "YYYY", "cam3/20250812"},
        {"", "YYYY", "cam3/20250812"},
        {"Custom", "YYYY", "cam3/20250812"},
    };
    for (const auto& c : cases) {
        config_.storage_layout = c.layout;
        config_.storage_subdir_format = c.subdir;
        OutputPath path = MakeOutputPath(config_, 3, t);
        EXPECT_EQ(path.cameraRoot, Root() + "/cam3") << c.layout;
        EXPECT_EQ(path.eventDir, Root() + "/" + c.eventDir) << c.layout << " " << c.subdir;
        EXPECT_EQ(path.cameraName, "cam3");
        EXPECT_EQ(path.cameraPart, "cam3");
        EXPECT_EQ(path.layout, c.layout.empty() ? "yyyymmdd" : c.layout);
        EXPECT_EQ(path.subdirFormat, c.subdir);
        EXPECT_TRUE(path.storageOutputDir.empty() && path.storageName.empty() && path.configSnapshotPath.empty());
        ASSERT_TRUE(PrepareEventDir(path, 3));
        EXPECT_TRUE(fs::is_directory(path.eventDir));
    }
}

// A template that would leave the camera's folder (which the loader refuses)
// files the event in the camera's day folder, with an error line: a delete
// must never reach files outside the output root.
TEST_F(EventPaths, CustomTemplateReplacesLongTokensFirstAndNeverLeavesTheCameraFolder)
{
    config_.storage_layout = "custom";
    const double t = LocalTime(2025, 8, 12, 3, 4, 5);
    const struct {
        std::string subdir, eventDir;
        bool refused;
    } cases[] = {
        {"YYYYMMDD-YYYYMM-YYYY/../x", "cam3/x", false},
        {"d_YYYYMMDD/m_YYYYMM", "cam3/d_20250812/m_202508", false},
        {"/archive/YYYY", "cam3/20250812", true},
        {"../../escaped", "cam3/20250812", true},
        {"YYYY/../../x", "cam3/20250812", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subdir);
        test::LogCapture log;
        config_.storage_subdir_format = c.subdir;
        EXPECT_EQ(MakeOutputPath(config_, 3, t).eventDir, Root() + "/" + c.eventDir);
        EXPECT_EQ(log.Texts(spdlog::level::err).size(), c.refused ? 1u : 0u);
    }
}

TEST_F(EventPaths, EventJustAfterLocalMidnightGoesIntoTheNewDay)
{
    const double t = LocalTime(2025, 8, 12, 0, 3, 0);
    const std::time_t seconds = static_cast<std::time_t>(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    ASSERT_EQ(utc.tm_mday, 11);  // still the previous day in UTC
    EXPECT_EQ(MakeOutputPath(config_, 3, t).eventDir, Root() + "/cam3/20250812");
}

TEST_F(EventPaths, EmptyOutputRootGivesRelativePaths)
{
    config_.data.clear();
    const OutputPath path = MakeOutputPath(config_, 3, LocalTime(2025, 8, 12, 3, 4, 5));
    EXPECT_EQ(path.cameraRoot, "cam3");
    EXPECT_EQ(path.eventDir, "cam3/20250812");
    EXPECT_EQ(MakeOutputPath(config_, -1, LocalTime(2025, 8, 12, 3, 4, 5)).eventDir, "cam-1/20250812");
}

TEST_F(EventPaths, StorageRecordsSetRootAndName)
{
    const double t = LocalTime(2025, 8, 12, 3, 4, 5);
    {
        std::lock_guard lock(storage_mtx);
        live_storage[3] = {"north", "Roof/East: 1", ""};
        live_storage[4] = {"/srv/meteors/../four", "", ""};
        live_storage[5] = {"ignored", "live", "live.cfg"};
        filedet_storage[5] = {"", "scan", ""};
    }
    OutputPath three = MakeOutputPath(config_, 3, t);
    EXPECT_EQ(three.cameraRoot, Root() + "/north");
    EXPECT_EQ(three.eventDir, Root() + "/north/20250812");
    EXPECT_EQ(three.cameraName, "Roof/East: 1");
    EXPECT_EQ(three.cameraPart, "Roof_East_ 1");
    EXPECT_EQ(three.storageOutputDir, "north");

    EXPECT_EQ(MakeOutputPath(config_, 4, t).cameraRoot, "/srv/four");
    EXPECT_EQ(MakeOutputPath(config_, 4, t).cameraName, "cam4");

    // The file-detection record replaces the live one as a whole.
    OutputPath five = MakeOutputPath(config_, 5, t);
    EXPECT_EQ(five.cameraName, "scan");
    EXPECT_EQ(five.cameraRoot, Root() + "/scan");
    EXPECT_TRUE(five.configSnapshotPath.empty());
}

TEST_F(EventPaths, ConfigSnapshotIsCopiedOncePerDirectory)
{
    const fs::path snapshot = tmp_ / "station.json";
    test::WriteFile(snapshot, "first");
    {
        std::lock_guard lock(storage_mtx);
        live_storage[7] = {"", "Sky 7", snapshot.string()};
    }
    const double day1 = LocalTime(2025, 8, 12, 3, 4, 5), day2 = LocalTime(2025, 8, 13, 3, 4, 5);
    OutputPath first = MakeOutputPath(config_, 7, day1);
    ASSERT_TRUE(PrepareEventDir(first, 7));
    const fs::path copy1 = fs::path(first.eventDir) / "Sky 7.config";
    EXPECT_EQ(test::ReadFile(copy1), "first");

    test::WriteFile(snapshot, "second");
    OutputPath again = MakeOutputPath(config_, 7, day1 + 60);
    ASSERT_TRUE(PrepareEventDir(again, 7));
    EXPECT_EQ(test::ReadFile(copy1), "first");

    OutputPath next = MakeOutputPath(config_, 7, day2);
    ASSERT_TRUE(PrepareEventDir(next, 7));
    EXPECT_EQ(test::ReadFile(fs::path(next.eventDir) / "Sky 7.config"), "second");

    // Back in the first directory: copied again, overwriting.
    OutputPath back = MakeOutputPath(config_, 7, day1);
    ASSERT_TRUE(PrepareEventDir(back, 7));
    EXPECT_EQ(test::ReadFile(copy1), "second");
}

TEST_F(EventPaths, MissingSnapshotIsIgnored)
{
    {
        std::lock_guard lock(storage_mtx);
        live_storage[8] = {"", "", (tmp_ / "absent.json").string()};
    }
    test::LogCapture log;
    OutputPath path = MakeOutputPath(config_, 8, LocalTime(2025, 8, 12, 3, 4, 5));
    EXPECT_TRUE(PrepareEventDir(path, 8));
    EXPECT_FALSE(fs::exists(fs::path(path.eventDir) / "cam8.config"));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(EventPaths, FileInPlaceOfTheDirectoryDropsTheEvent)
{
    OutputPath path = MakeOutputPath(config_, 3, LocalTime(2025, 8, 12, 3, 4, 5));
    const std::string dir = path.eventDir;
    test::WriteFile(dir, "not a directory");
    test::LogCapture log;
    EXPECT_FALSE(PrepareEventDir(path, 3));
    EXPECT_TRUE(path.eventDir.empty());
    EXPECT_EQ(log.Texts(spdlog::level::err), std::vector<std::string>{"Fail to create dir : " + dir});
    EXPECT_EQ(test::ReadFile(dir), "not a directory");
}

TEST_F(EventPaths, FileInPlaceOfAParentThrows)
{
    test::WriteFile(tmp_ / "events" / "cam3", "x");
    OutputPath path = MakeOutputPath(config_, 3, LocalTime(2025, 8, 12, 3, 4, 5));
    EXPECT_THROW(PrepareEventDir(path, 3), fs::filesystem_error);
}

TEST(SanitizePathComponent, Table)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"Roof/East: 1", "Roof_East_ 1"},
        {"cam. .", "cam"},
        {"...", "camera"},
        {"", "camera"},
        {"aux", "_aux"},
        {"Com7.log", "_Com7.log"},
        {"COM0", "COM0"},
        {"\xFF", "_"},
        {"\xC3\x84", "\xC3\x84"},
        {"\xC0\x80", "__"},
        {"\xE2\x82", "__"},
        {"a\"b*c<d>e?f\\g|h\ti\x7F", "a_b_c_d_e_f_g_h_i\x7F"},
        {"\xE2\x82\xAC \xF0\x9F\x8C\xA0", "\xE2\x82\xAC \xF0\x9F\x8C\xA0"},
        {"\xE0\x80\x80", "___"},
        {"\xED\xA0\x80", "___"},
        {"\xF4\x90\x80\x80", "____"},
        {"\xF5\x80", "__"},
        {" lead", " lead"},
        {"con.", "_con"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SanitizePathComponent(c.in), c.out) << c.in;
}

TEST(SanitizePathComponent, ReservedNames)
{
    using path_detail::IsReservedWindowsName;
    for (const char* name : {"CON", "prn", "Aux", "nul.txt", "COM1", "com9", "LPT1", "lpt5.tar.gz"})
        EXPECT_TRUE(IsReservedWindowsName(name)) << name;
    for (const char* name : {"COM0", "LPT0", "COM10", "CONSOLE", "xcon", "COM", "", ".CON", "LPT¹"})
        EXPECT_FALSE(IsReservedWindowsName(name)) << name;
}

TEST(ReplaceAll, Cases)
{
    EXPECT_EQ(ReplaceAll("abcabc", "", "x"), "abcabc");
    EXPECT_EQ(ReplaceAll("abcabc", "b", "bb"), "abbcabbc");
    EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(ReplaceAll("aaaa", "aa", "a"), "aa");
    EXPECT_EQ(ReplaceAll("YYYYMMDD", "YYYY", "2025"), "2025MMDD");
    EXPECT_EQ(ReplaceAll("", "a", "b"), "");
}

}  // namespace
}  // namespace ov
