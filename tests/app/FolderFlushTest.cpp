// Event saves on disks whose folders cannot all be flushed: the station
// program scans a clip with four meteors as its own user under a folder it
// may only pass through, and with a preloaded library that makes fsync on
// folders fail as some network and FUSE file systems do (EINVAL: passed
// over) or as a failing disk does (EIO: the save fails).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MeteorClip.h"
#include "ProgramRunner.h"
#include "database/DataBase.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kMeteors = 4;

class FolderFlush : public ::testing::Test {
protected:
    // Lays out a station folder at `station`: the clip, the camera plug-in
    // and a configuration filing events under "events".
    void LayOut(const fs::path& station)
    {
        work = station;
        fs::create_directories(work / "plugins");
        fs::create_symlink(test::ShippedPluginDir() / "cam_lumenflow.so", work / "plugins" / "cam_lumenflow.so");
        fs::copy_file(test::FourMeteorClip(), work / "sky.mp4");
        const json config = {{"db", "ov.db"},
                             {"data", "events"},
                             {"plugin_dir", (work / "plugins").string()},
                             {"cameras", json::array({{{"id", 1}, {"name", "roof"}}})}};
        test::WriteFile(work / "config.json", config.dump());
    }

    // Scans the clip, the station's command run by `wrapper` (a program and
    // its arguments) when one is given.
    test::ProgramResult Scan(std::vector<std::string> wrapper = {})
    {
        std::vector<std::string> command = std::move(wrapper);
        for (const std::string& word : {test::StationProgram().string(), std::string("-f"), std::string("sky.mp4")})
            command.push_back(word);
        return test::RunProgram(command.front(), {command.begin() + 1, command.end()}, work);
    }

    // Scans the clip with flushes of folders (of `only` alone, when given)
    // failing with `error`.
    test::ProgramResult ScanWithFolderFlushesFailing(const std::string& error, const fs::path& only = {})
    {
        std::vector<std::string> env = {"OV_FOLDER_FSYNC_ERRNO=" + error};
        if (!only.empty())
            env.push_back("OV_FOLDER_FSYNC_ONLY=" + only.string());
        return test::RunPreloaded(OV_FOLDER_FSYNC_SHIM, test::StationProgram(), {"-f", "sky.mp4"}, work, env);
    }

    // The next start of the station, over no files.
    test::ProgramResult Restart()
    {
        fs::create_directories(work / "no-videos");
        return test::RunProgram(test::StationProgram(), {"-d", "no-videos"}, work);
    }

    // The event files standing under their final names.
    std::vector<std::string> PlacedFiles()
    {
        std::vector<std::string> placed;
        if (fs::exists(work / "events")) {
            for (const auto& entry : fs::recursive_directory_iterator(work / "events")) {
                if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
                    placed.push_back(entry.path().string());
            }
        }
        return placed;
    }

    int StoredEvents()
    {
        return DataBase((work / "ov.db").string()).CountMeteors(0, INT_MAX);
    }

    // Every file left under the events folder whose name begins with a dot.
    std::vector<std::string> Temporaries()
    {
        std::vector<std::string> left;
        if (fs::exists(work / "events")) {
            for (const auto& entry : fs::recursive_directory_iterator(work / "events")) {
                if (entry.path().filename().string().front() == '.')
                    left.push_back(entry.path().string());
            }
        }
        return left;
    }

    test::TempDir dir;
    fs::path work;
};

// A station running as its own user, its folder inside one of mode 0711
// owned by root that it may pass through but not read, saves every event;
// the folder it cannot open is passed over with a warning.
TEST_F(FolderFlush, AStationUnderAFolderItCannotReadSavesItsEvents)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running as another user needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "no user 'nobody' or no setpriv here";
    const fs::path outer = dir / "outer";
    fs::create_directories(outer);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(outer.c_str(), 0711), 0);
    LayOut(outer / "station");
    for (const auto& entry : fs::recursive_directory_iterator(work))
        ASSERT_EQ(lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << entry.path();
    ASSERT_EQ(chown(work.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    const test::ProgramResult r =
        Scan({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("not saved"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(outer.string()), std::string::npos) << "the folder passed over is named\n" << r.output;
    EXPECT_EQ(StoredEvents(), kMeteors) << r.output;
    EXPECT_TRUE(Temporaries().empty());
}

// A file system that does not flush folders (EINVAL) keeps every event; a
// failing one (EIO) fails every save, leaving nothing of it.
TEST_F(FolderFlush, FolderFlushesThatAreNotSupportedArePassedOverAndFailingOnesFailTheSave)
{
    LayOut(dir / "station");
    const test::ProgramResult unsupported = ScanWithFolderFlushesFailing("EINVAL");
    EXPECT_EQ(unsupported.status, 0) << unsupported.output;
    EXPECT_EQ(unsupported.output.find("not saved"), std::string::npos) << unsupported.output;
    EXPECT_NE(unsupported.output.find("Invalid argument"), std::string::npos) << unsupported.output;
    // One warning per folder and run, however many events it holds.
    std::map<std::string, int> warnings;
    std::istringstream lines(unsupported.output);
    for (std::string line; std::getline(lines, line);) {
        if (const size_t at = line.find("Folder '"); at != std::string::npos)
            ++warnings[line.substr(at, line.find('\'', at + 8) - at)];
    }
    EXPECT_FALSE(warnings.empty());
    for (const auto& [folder, count] : warnings)
        EXPECT_EQ(count, 1) << folder;
    EXPECT_EQ(StoredEvents(), kMeteors) << unsupported.output;
    EXPECT_TRUE(Temporaries().empty());

    fs::remove_all(work);
    LayOut(dir / "station");
    const test::ProgramResult failing = ScanWithFolderFlushesFailing("EIO");
    EXPECT_NE(failing.status, 0) << failing.output;
    EXPECT_NE(failing.output.find("Input/output error"), std::string::npos) << failing.output;
    EXPECT_EQ(StoredEvents(), 0) << failing.output;
    EXPECT_TRUE(Temporaries().empty());
}

// The save record's commit is made durable (the database's folder flushed,
// which makes the journal's deletion last) before the save writes any file:
// when that flush fails the save writes nothing and fails, and the next
// start has nothing to finish or undo. A save record lost in a power cut
// used to leave its temporaries where no start would remove them.
TEST_F(FolderFlush, NoFileIsWrittenBeforeTheSaveRecordIsFlushed)
{
    LayOut(dir / "station");
    fs::create_directories(work / "db");
    json config = json::parse(test::ReadFile(work / "config.json"));
    config["db"] = "db/ov.db";
    test::WriteFile(work / "config.json", config.dump());

    const test::ProgramResult failing = ScanWithFolderFlushesFailing("EIO", fs::canonical(work / "db"));
    EXPECT_NE(failing.status, 0) << failing.output;
    EXPECT_NE(failing.output.find("the save record cannot be made durable: cannot flush"), std::string::npos)
        << failing.output;
    EXPECT_NE(failing.output.find("Total 4 found, 0 saved"), std::string::npos) << failing.output;
    EXPECT_TRUE(PlacedFiles().empty()) << ::testing::PrintToString(PlacedFiles());
    EXPECT_TRUE(Temporaries().empty()) << ::testing::PrintToString(Temporaries());

    const test::ProgramResult next = Restart();
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(DataBase((work / "db" / "ov.db").string()).CountMeteors(0, INT_MAX), 0) << next.output;
    EXPECT_TRUE(Temporaries().empty()) << ::testing::PrintToString(Temporaries());
}

// The lines of a trace of the file-order shim that do file work of `kinds`
// ("create", "rename", "unlink") in the camera folders below `events` (not
// the start's write check in `events` itself) while the database's last
// commit (the removal of its journal) is not yet flushed (a flush of
// `dbFolder`).
// `unflushed`: a commit of an earlier run is not known to be flushed when
// the trace begins.
std::vector<std::string> FileWorkBeforeTheCommitIsFlushed(const fs::path& trace, const fs::path& dbFolder,
                                                          const fs::path& events, const std::vector<std::string>& kinds,
                                                          bool unflushed = false)
{
    const std::string journal = (dbFolder / "ov.db-journal").string();
    const std::string below = events.string() + "/";
    std::vector<std::string> early;
    std::istringstream lines(test::ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        const std::string kind = line.substr(0, space);
        const std::string path = line.substr(space + 1);
        if (kind == "unlink" && path == journal)
            unflushed = true;
        else if (kind == "flush" && path == dbFolder.string())
            unflushed = false;
        else if (unflushed && path.rfind(below, 0) == 0 && path.find('/', below.size()) != std::string::npos &&
                 std::find(kinds.begin(), kinds.end(), kind) != kinds.end())
            early.push_back(line);
    }
    return early;
}

// Each commit that file work relies on is durable before that work starts:
// a save writes its first temporary only once its save record is flushed,
// and gives its files their names only once its rows are; a deletion
// removes the first file only once the record of the removals is flushed.
// A power cut in between used to leave temporaries no start removes, or
// rows naming files that are gone.
TEST_F(FolderFlush, EachCommitIsFlushedBeforeTheFileWorkThatReliesOnIt)
{
    LayOut(dir / "station");
    work = fs::canonical(work);
    const fs::path trace = dir / "save.trace";
    const test::ProgramResult scan = test::RunPreloaded(OV_FILE_ORDER_SHIM, test::StationProgram(), {"-f", "sky.mp4"},
                                                        work, {"OV_FILE_ORDER_TRACE=" + trace.string()});
    ASSERT_EQ(scan.status, 0) << scan.output;
    ASSERT_EQ(StoredEvents(), kMeteors) << scan.output;
    const std::string saveTrace = test::ReadFile(trace);
    ASSERT_NE(saveTrace.find("flush " + work.string() + "\n"), std::string::npos) << "nothing traced\n" << saveTrace;
    EXPECT_EQ(FileWorkBeforeTheCommitIsFlushed(trace, work, work / "events", {"create", "rename", "link"}),
              std::vector<std::string>{})
        << saveTrace;

    // A deletion as the web interface makes it.
    const fs::path deleteTrace = dir / "delete.trace";
    const test::ProgramResult deletion =
        test::RunPreloaded(OV_FILE_ORDER_SHIM, OV_SAVE_CRASH_CHILD, {}, work,
                           {"OV_DELETE_EVENT=1", "OV_FILE_ORDER_TRACE=" + deleteTrace.string()});
    ASSERT_EQ(deletion.status, 0) << deletion.output;
    EXPECT_EQ(StoredEvents(), kMeteors - 1);
    EXPECT_NE(test::ReadFile(deleteTrace).find("unlink " + (work / "events").string()), std::string::npos)
        << test::ReadFile(deleteTrace);
    EXPECT_EQ(FileWorkBeforeTheCommitIsFlushed(deleteTrace, work, work / "events", {"unlink", "rename"}),
              std::vector<std::string>{})
        << test::ReadFile(deleteTrace);
}

// A save killed after its rows committed but before the database's folder
// was flushed: the next start finishes it, and flushes that folder before it
// gives any file its final name. The rows it relies on may otherwise still
// be lost in a power cut, with the database on another disk than the
// events, leaving the files with no row for good.
TEST_F(FolderFlush, TheStartFlushesTheKilledRunsCommitBeforeFinishingItsSave)
{
    LayOut(dir / "station");
    work = fs::canonical(work);
    const test::ProgramResult killed =
        test::RunProgram(OV_SAVE_CRASH_CHILD, {"-f", "sky.mp4"}, work, {"OV_SAVE_KILL_STEP=committed"});
    ASSERT_EQ(killed.status, 128 + 9) << killed.output;
    const fs::path trace = dir / "sweep.trace";
    fs::create_directories(work / "no-videos");
    const test::ProgramResult next =
        test::RunPreloaded(OV_FILE_ORDER_SHIM, test::StationProgram(), {"-d", "no-videos"}, work,
                           {"OV_FILE_ORDER_TRACE=" + trace.string()});
    ASSERT_EQ(next.status, 0) << next.output;
    ASSERT_NE(next.output.find("Interrupted save of event"), std::string::npos) << next.output;
    EXPECT_EQ(StoredEvents(), 1) << next.output;
    const std::string sweepTrace = test::ReadFile(trace);
    ASSERT_TRUE(sweepTrace.find("rename " + (work / "events").string()) != std::string::npos ||
                sweepTrace.find("link " + (work / "events").string()) != std::string::npos)
        << "the start placed no file\n"
        << sweepTrace;
    EXPECT_EQ(FileWorkBeforeTheCommitIsFlushed(trace, work, work / "events", {"create", "rename", "link", "unlink"},
                                               true),
              std::vector<std::string>{})
        << sweepTrace;
}

}  // namespace
}  // namespace ov
