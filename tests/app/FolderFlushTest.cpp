// Event saves on disks whose folders cannot all be flushed: the station
// program scans a clip with four meteors as its own user under a folder it
// may only pass through, and with a preloaded library that makes fsync on
// folders fail as some network and FUSE file systems do (EINVAL: passed
// over) or as a failing disk does (EIO: the save fails).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The rows' commit is made durable (the database's folder flushed, which
// makes the journal's deletion last) before any file takes its final name:
// when that flush fails no file is renamed, the log says the event is
// stored and its files are placed at the next start (it is not counted as
// saved, and the run fails), and the next start finishes the saves whose
// rows stand.
TEST_F(FolderFlush, NoFileTakesItsNameBeforeTheCommitIsFlushed)
{
    LayOut(dir / "station");
    fs::create_directories(work / "db");
    json config = json::parse(test::ReadFile(work / "config.json"));
    config["db"] = "db/ov.db";
    test::WriteFile(work / "config.json", config.dump());

    const test::ProgramResult failing = ScanWithFolderFlushesFailing("EIO", fs::canonical(work / "db"));
    EXPECT_NE(failing.status, 0) << failing.output;
    EXPECT_NE(failing.output.find("saved, files placed at the next start: the database's folder is not flushed: "
                                  "cannot flush"),
              std::string::npos)
        << failing.output;
    EXPECT_EQ(failing.output.find("not saved"), std::string::npos) << failing.output;
    EXPECT_NE(failing.output.find("Total 4 found, 0 saved"), std::string::npos) << failing.output;
    EXPECT_TRUE(PlacedFiles().empty()) << ::testing::PrintToString(PlacedFiles());

    const test::ProgramResult next = Restart();
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(DataBase((work / "db" / "ov.db").string()).CountMeteors(0, INT_MAX), kMeteors) << next.output;
    EXPECT_TRUE(Temporaries().empty()) << ::testing::PrintToString(Temporaries());
    // The picture, the two crops and the sidecar of each event.
    EXPECT_EQ(PlacedFiles().size(), static_cast<size_t>(kMeteors * 4)) << ::testing::PrintToString(PlacedFiles());
}

}  // namespace
}  // namespace ov
