// Event saves killed at points spread over them: the station program (with
// an observer of its save steps, tests/app/SaveCrashChild.cpp) scans a real
// clip with several meteors and is killed with SIGKILL as the k-th step of
// its saves completes; the station is then started again (the built program
// over no files) and the database and the event tree must hold only whole
// events, every event stored before the kill unchanged. A few more runs kill
// the next start inside its sweep, and a deletion inside its steps.
//
// The points are drawn from a seed, printed so that a failure can be
// replayed: OV_SAVE_CRASH_SEED=<seed> repeats a run, OV_SAVE_CRASH_POINTS=<n>
// takes n save points (30 by default), and a fifth as many sweep and
// deletion points each.
//
// The same holds on disks without RENAME_NOREPLACE or hard links, or whose
// hard links show as two files (a preloaded shim makes them), and on an
// exFAT disk mounted through FUSE where the machine can make one.
//
// Run as root, the same kills are settled by a start in another PID
// namespace and with another boot id, as a restarted container or a second
// host of the same name sharing the tree would see them; a station still at
// work there keeps its saves, and two stations in two PID namespaces saving
// into one tree at once save every event.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MeteorClip.h"
#include "ProgramRunner.h"
#include "base/ProcessOwner.h"
#include "database/DataBase.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kKilled = 128 + 9;

uint64_t FromEnvironment(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// The clip every kill scans again.
const fs::path& Clip()
{
    return test::FourMeteorClip();
}

// What identifies the contents of each file of a stored event, by path: its
// inode, size and modification time (a file replaced or rewritten changes
// them), without reading every stored file after every kill.
using EventFiles = std::map<std::string, std::tuple<ino_t, off_t, int64_t>>;

std::tuple<ino_t, off_t, int64_t> Signature(const std::string& file)
{
    struct stat st {};
    stat(file.c_str(), &st);
    return {st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

constexpr const char* kUnshare = "/usr/bin/unshare";

// Why programs cannot be run in new PID and mount namespaces here; empty
// when they can.
std::string WhyNoNamespaces()
{
    if (geteuid() != 0)
        return "needs root for new PID and mount namespaces";
    static const bool works =
        std::system((std::string(kUnshare) + " -pf --mount-proc --kill-child true >/dev/null 2>&1").c_str()) == 0;
    return works ? std::string() : "unshare cannot make a PID namespace here";
}

// How a program runs elsewhere than the test.
struct Elsewhere {
    std::string bootIdFile;   // another boot id (when not empty), as another host has
    bool processOne = false;  // the namespace's process 1, as in a container; it cannot kill itself then
};

// The unshare command line that runs `program` with `args` in a new PID
// namespace, as `where` tells.
std::vector<std::string> InNamespace(const fs::path& program, const std::vector<std::string>& args,
                                     const Elsewhere& where)
{
    std::string script;
    if (!where.bootIdFile.empty())
        script = "mount --bind \"$OV_BOOT_ID_FILE\" /proc/sys/kernel/random/boot_id || exit 99; ";
    script += where.processOne ? "exec \"$0\" \"$@\"" : "\"$0\" \"$@\"; exit $?";
    std::vector<std::string> line = {"-pf", "--mount-proc", "--kill-child", "/bin/sh", "-c", script, program.string()};
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

class SaveCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(plugins);
        fs::create_directories(work / "no-videos");
        fs::create_symlink(test::ShippedPluginDir() / "cam_lumenflow.so", plugins / "cam_lumenflow.so");
        fs::create_symlink(fs::path(OV_TEST_VEXP_PLUGIN_DIR) / "vexp_opencv.so", plugins / "vexp_opencv.so");
        fs::copy_file(Clip(), work / "sky.mp4");
        const json config = {{"db", "ov.db"},
                             {"data", "events"},
                             {"plugin_dir", plugins.string()},
                             {"cameras", json::array({{{"id", 1}, {"name", "roof"}}})}};
        test::WriteFile(work / "config.json", config.dump());
    }

    // Scans the clip, killed at save step `killAt` (0: never).
    test::ProgramResult Scan(uint64_t killAt)
    {
        return test::RunProgram(OV_SAVE_CRASH_CHILD, {"-f", "sky.mp4"}, work,
                                {"OV_SAVE_KILL_AT=" + std::to_string(killAt)});
    }

    // Scans the clip, killed as the first save step named `step` completes.
    test::ProgramResult ScanKilledAt(const std::string& step)
    {
        return test::RunProgram(OV_SAVE_CRASH_CHILD, {"-f", "sky.mp4"}, work, {"OV_SAVE_KILL_STEP=" + step});
    }

    // The next start of the station, over no files.
    test::ProgramResult Restart()
    {
        const test::ProgramResult r = test::RunProgram(test::StationProgram(), {"-d", "no-videos"}, work);
        EXPECT_EQ(r.status, 0) << r.output;
        return r;
    }

    // The next start, killed at step `killAt` of its sweep.
    test::ProgramResult RestartKilled(uint64_t killAt)
    {
        return test::RunProgram(OV_SAVE_CRASH_CHILD, {"-d", "no-videos"}, work,
                                {"OV_SAVE_KILL_AT=" + std::to_string(killAt)});
    }

    // Deletes event `id` as the web interface does, killed at step `killAt`.
    test::ProgramResult DeleteKilled(int32_t id, uint64_t killAt)
    {
        return test::RunProgram(OV_SAVE_CRASH_CHILD, {}, work,
                                {"OV_DELETE_EVENT=" + std::to_string(id), "OV_SAVE_KILL_AT=" + std::to_string(killAt)});
    }

    std::vector<SaveRecord> SaveRecords() { return DataBase((work / "ov.db").string()).SaveRecords(); }

    // Runs `program` (the station, or the crash child) with `args` on a disk
    // the link-and-rename shim makes, as `disk` tells (tests/app/LinkRenameShim.c).
    test::ProgramResult OnDisk(const std::vector<std::string>& disk, const fs::path& program,
                               const std::vector<std::string>& args, std::vector<std::string> env = {})
    {
        env.insert(env.begin(), disk.begin(), disk.end());
        return test::RunPreloaded(OV_LINK_RENAME_SHIM, program, args, work, env);
    }

    // Runs `program` with `args` and `env` in a new PID namespace, as
    // `where` tells.
    test::ProgramResult RunElsewhere(const fs::path& program, const std::vector<std::string>& args,
                                     std::vector<std::string> env, const Elsewhere& where)
    {
        env.push_back("OV_BOOT_ID_FILE=" + where.bootIdFile);
        return test::RunProgram(kUnshare, InNamespace(program, args, where), work, env);
    }

    // The next start of the station, elsewhere.
    test::ProgramResult RestartElsewhere(const Elsewhere& where)
    {
        const test::ProgramResult r = RunElsewhere(test::StationProgram(), {"-d", "no-videos"}, {}, where);
        EXPECT_EQ(r.status, 0) << r.output;
        return r;
    }

    // A boot id file of another boot.
    std::string OtherBootId()
    {
        const fs::path file = tmp / "boot_id";
        test::WriteFile(file, "0b0b0b0b-1111-4222-8333-444455556666\n");
        return file.string();
    }

    // The owner lock files beside the database.
    size_t LockFiles()
    {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(work))
            count += entry.path().filename().string().rfind(".orvanta-owner-", 0) == 0 ? 1 : 0;
        return count;
    }

    // The entries of the event tree under temporary names.
    size_t Temporaries()
    {
        size_t count = 0;
        if (fs::exists(work / "events")) {
            for (const auto& entry : fs::recursive_directory_iterator(work / "events"))
                count += entry.path().filename().string().front() == '.' ? 1 : 0;
        }
        return count;
    }

    // Checks every invariant on the database and the tree; answers the stored
    // events, each with its files. Each violation is one test failure.
    std::map<int32_t, EventFiles> CheckStore(const std::map<int32_t, EventFiles>& before, size_t& violations)
    {
        const auto violation = [&](const std::string& what) {
            ++violations;
            ADD_FAILURE() << what;
        };
        std::map<int32_t, EventFiles> events;
        std::set<std::string> owned;
        {
            DataBase database((work / "ov.db").string());
            const auto rows = database.GetMeteors(0, std::numeric_limits<int32_t>::max(), 1, 100000);
            std::vector<int32_t> ids;
            for (const auto& row : rows)
                ids.push_back(row->id);
            const MeteorExtraMap extras = database.GetMeteorExtras(ids);
            for (const auto& row : rows) {
                const fs::path picture = work / row->picture;
                const std::string base = picture.string().substr(0, picture.string().size() - 4);
                EventFiles& files = events[row->id];
                for (const std::string& file : {picture.string(), base + ".json", base + ".roi.png", base + ".net.png",
                                                row->video.empty() ? std::string() : (work / row->video).string()}) {
                    if (file.empty()) {
                        violation("event " + std::to_string(row->id) + " has no clip");
                    } else if (!fs::is_regular_file(file)) {
                        violation("event " + std::to_string(row->id) + " names a missing file " + file);
                    } else {
                        files[file] = Signature(file);
                        owned.insert(fs::weakly_canonical(file).string());
                    }
                }
                if (extras.count(row->id) == 0)
                    violation("event " + std::to_string(row->id) + " has no classifier row");
                const json sidecar = json::parse(test::ReadFile(base + ".json"), nullptr, false);
                if (!sidecar.is_object() || sidecar.value("event_id", -1) != row->id)
                    violation("the sidecar of event " + std::to_string(row->id) + " names another event");
            }
        }
        if (fs::exists(work / "events")) {
            for (const auto& entry : fs::recursive_directory_iterator(work / "events")) {
                const std::string name = entry.path().filename().string();
                if (name.front() == '.')
                    violation("temporary left: " + entry.path().string());
                else if (!entry.is_directory() && owned.count(fs::weakly_canonical(entry.path()).string()) == 0)
                    violation("no event owns " + entry.path().string());
            }
        }
        for (const auto& [id, files] : before) {
            const auto now = events.find(id);
            if (now == events.end())
                violation("event " + std::to_string(id) + " stored before the kill is gone");
            else if (now->second != files)
                violation("a file of event " + std::to_string(id) + " stored before the kill changed");
        }
        return events;
    }

    test::TempDir tmp;
    fs::path plugins = tmp / "plugins";
    fs::path work = tmp / "work";
};

TEST_F(SaveCrash, EveryKillLeavesOnlyWholeEvents)
{
    const test::ProgramResult full = Scan(0);
    ASSERT_EQ(full.status, 0) << full.output;
    const auto at = full.output.rfind("save steps: ");
    ASSERT_NE(at, std::string::npos) << full.output;
    const uint64_t steps = std::stoull(full.output.substr(at + 12));
    size_t violations = 0;
    std::map<int32_t, EventFiles> stored = CheckStore({}, violations);
    ASSERT_GE(stored.size(), 3u) << full.output;
    ASSERT_GT(steps, 0u);

    const uint64_t seed = FromEnvironment("OV_SAVE_CRASH_SEED", std::random_device{}());
    const uint64_t count = FromEnvironment("OV_SAVE_CRASH_POINTS", 30);
    // One point drawn in each of `count` equal stretches of the steps.
    std::mt19937_64 random(seed);
    std::vector<uint64_t> points;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t first = 1 + i * steps / count;
        const uint64_t last = std::max(first, (i + 1) * steps / count);
        points.push_back(std::uniform_int_distribution<uint64_t>(first, last)(random));
    }
    std::string list;
    for (const uint64_t k : points)
        list += " " + std::to_string(k);
    std::cout << "save crash: seed " << seed << ", " << steps << " save steps in a scan, kill points" << list
              << std::endl;
    RecordProperty("seed", std::to_string(seed));

    size_t kills = 0;
    for (const uint64_t k : points) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", kill at save step " + std::to_string(k));
        const test::ProgramResult r = Scan(k);
        if (r.status == kKilled)
            ++kills;
        else
            EXPECT_EQ(r.status, 0) << r.output;
        Restart();
        stored = CheckStore(stored, violations);
        if (violations > 20)
            break;
    }
    std::cout << "save crash: " << points.size() << " runs, " << kills << " killed inside a save, " << violations
              << " violations, " << stored.size() << " events stored" << std::endl;
    EXPECT_EQ(kills, points.size()) << "every point lies inside a save";

    // The next start killed inside its sweep of a save killed anywhere. A
    // save killed where it leaves nothing to sweep gives the start no step
    // to be killed at: some seeds drew only such points, so rounds go on,
    // up to four times as many, until one start was killed inside its sweep.
    size_t sweepKills = 0;
    const uint64_t sweepRounds = std::max<uint64_t>(count / 5, 1);
    for (uint64_t i = 0; (i < sweepRounds || (sweepKills == 0 && i < 4 * sweepRounds)) && violations <= 20; ++i) {
        const uint64_t k = std::uniform_int_distribution<uint64_t>(1, steps)(random);
        const uint64_t j = std::uniform_int_distribution<uint64_t>(1, 3)(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", kill at save step " + std::to_string(k) +
                     ", then at sweep step " + std::to_string(j));
        const test::ProgramResult scan = Scan(k);
        EXPECT_TRUE(scan.status == kKilled || scan.status == 0) << scan.output;
        const test::ProgramResult sweep = RestartKilled(j);
        sweepKills += sweep.status == kKilled ? 1 : 0;
        Restart();
        stored = CheckStore(stored, violations);
    }

    // A deletion killed at each of its steps; the next start finishes it.
    size_t deleteKills = 0;
    for (uint64_t i = 0; i < std::max<uint64_t>(count / 5, 1) && violations <= 20 && !stored.empty(); ++i) {
        auto victim = stored.begin();
        std::advance(victim, std::uniform_int_distribution<size_t>(0, stored.size() - 1)(random));
        const int32_t id = victim->first;
        const uint64_t j = std::uniform_int_distribution<uint64_t>(1, 8)(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", deletion of event " + std::to_string(id) +
                     " killed at step " + std::to_string(j));
        const test::ProgramResult deletion = DeleteKilled(id, j);
        EXPECT_EQ(deletion.status, kKilled) << deletion.output;
        deleteKills += deletion.status == kKilled ? 1 : 0;
        Restart();
        stored.erase(id);
        stored = CheckStore(stored, violations);
        EXPECT_EQ(stored.count(id), 0u) << "event " << id << " is back";
    }
    std::cout << "save crash: " << sweepKills << " starts killed inside the sweep, " << deleteKills
              << " deletions killed, " << violations << " violations" << std::endl;
    EXPECT_GT(sweepKills, 0u) << "no start was killed inside its sweep";
    EXPECT_TRUE(SaveRecords().empty());
    EXPECT_EQ(violations, 0u);
}

// A save killed once its rows are stored, its folder away at the next start
// (a disk not mounted yet): the rows and the save record stay; once the
// folder is back the event is finished whole.
TEST_F(SaveCrash, AKilledSaveWaitsForItsFolder)
{
    const test::ProgramResult killed = ScanKilledAt("committed");
    ASSERT_EQ(killed.status, kKilled) << killed.output;
    std::vector<SaveRecord> records = SaveRecords();
    ASSERT_EQ(records.size(), 1u);
    const int32_t id = records[0].eventId;
    ASSERT_GE(id, 0);

    fs::rename(work / "events", work / "events-away");
    const test::ProgramResult away = Restart();
    EXPECT_NE(away.output.find("left for the next start: its folder cannot be seen"), std::string::npos)
        << away.output;
    EXPECT_EQ(away.output.find("the event is removed"), std::string::npos) << away.output;
    EXPECT_EQ(SaveRecords().size(), 1u);
    {
        DataBase database((work / "ov.db").string());
        EXPECT_TRUE(database.Storage().GetOptional<MeteorRecord>(id).has_value());
    }

    fs::rename(work / "events-away", work / "events");
    const test::ProgramResult back = Restart();
    EXPECT_NE(back.output.find("Interrupted save of event " + std::to_string(id) + " finished"), std::string::npos)
        << back.output;
    EXPECT_TRUE(SaveRecords().empty());
    size_t violations = 0;
    const std::map<int32_t, EventFiles> events = CheckStore({}, violations);
    EXPECT_EQ(events.count(id), 1u);
    EXPECT_EQ(violations, 0u);
}

// A closed terminal or ssh session (SIGHUP) while a scan of five clips is
// inside a save: the scan stops as on SIGTERM, the save completes, and
// nothing is left for the next start: no temporary, save record or lock.
TEST_F(SaveCrash, AHangUpInASaveStopsTheScanCleanly)
{
    const fs::path resume = tmp / "resume";
    test::RunningProgram station(OV_SAVE_CRASH_CHILD, {"-f", "sky.mp4,sky.mp4,sky.mp4,sky.mp4,sky.mp4"}, work,
                                 {"OV_SAVE_PAUSE_STEP=committed", "OV_SAVE_RESUME_FILE=" + resume.string()});
    ASSERT_TRUE(station.WaitForOutput("paused at committed", 300)) << station.Output();
    ASSERT_EQ(SaveRecords().size(), 1u);
    station.Signal(SIGHUP);
    test::WriteFile(resume, "");
    const test::ProgramResult r = station.Wait();
    EXPECT_EQ(r.status, 128 + SIGHUP) << r.output;
    EXPECT_NE(r.output.find("[warning] File scan interrupted by signal 1\n"), std::string::npos) << r.output;
    EXPECT_TRUE(SaveRecords().empty());
    EXPECT_EQ(LockFiles(), 0u);
    EXPECT_EQ(Temporaries(), 0u);
    size_t violations = 0;
    EXPECT_FALSE(CheckStore({}, violations).empty());
    EXPECT_EQ(violations, 0u);
}

// A save killed once its rows are stored, and a deletion killed after its
// first file, each in a PID namespace of its own: the next start in another
// PID namespace (a restarted container), and one with another boot id too,
// finishes them, leaving no temporary, save record or lock file.
TEST_F(SaveCrash, KilledSavesAreSettledByAStartInAnotherNamespaceOrBoot)
{
    if (const std::string why = WhyNoNamespaces(); !why.empty())
        GTEST_SKIP() << why;
    const struct {
        const char* name;
        Elsewhere restart;
    } cases[] = {{"another PID namespace", {}}, {"another PID namespace and boot", {OtherBootId()}}};
    std::map<int32_t, EventFiles> stored;
    size_t violations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ProgramResult killed =
            RunElsewhere(OV_SAVE_CRASH_CHILD, {"-f", "sky.mp4"}, {"OV_SAVE_KILL_STEP=committed"}, {});
        ASSERT_EQ(killed.status, kKilled) << killed.output;
        const std::vector<SaveRecord> records = SaveRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].owner.rfind("lock=", 0), 0u) << records[0].owner;
        const int32_t id = records[0].eventId;
        ASSERT_GE(id, 0);

        const test::ProgramResult restart = RestartElsewhere(c.restart);
        EXPECT_NE(restart.output.find("Interrupted save of event " + std::to_string(id) + " finished"),
                  std::string::npos)
            << restart.output;
        EXPECT_TRUE(SaveRecords().empty());
        EXPECT_EQ(LockFiles(), 0u);
        stored = CheckStore(stored, violations);
        EXPECT_EQ(stored.count(id), 1u);

        const test::ProgramResult deletion =
            RunElsewhere(OV_SAVE_CRASH_CHILD, {}, {"OV_DELETE_EVENT=" + std::to_string(id), "OV_SAVE_KILL_AT=2"}, {});
        ASSERT_EQ(deletion.status, kKilled) << deletion.output;
        RestartElsewhere(c.restart);
        EXPECT_TRUE(SaveRecords().empty());
        EXPECT_EQ(LockFiles(), 0u);
        stored.erase(id);
        stored = CheckStore(stored, violations);
        EXPECT_EQ(stored.count(id), 0u) << "event " << id << " is back";
    }
    EXPECT_EQ(violations, 0u);
}

// A station at work in its own PID namespace (stopped inside a save, its
// rows stored): starts in another PID namespace, and as another host of the
// same name (another boot id), leave its save alone; once it is killed the
// next start finishes the save.
TEST_F(SaveCrash, AStationAtWorkInAnotherNamespaceKeepsItsSaves)
{
    if (const std::string why = WhyNoNamespaces(); !why.empty())
        GTEST_SKIP() << why;
    test::RunningProgram station(kUnshare, InNamespace(OV_SAVE_CRASH_CHILD, {"-f", "sky.mp4"}, {}), work,
                                 {"OV_SAVE_PAUSE_STEP=committed"});
    ASSERT_TRUE(station.WaitForOutput("paused at committed", 300)) << station.Output();
    const std::vector<SaveRecord> records = SaveRecords();
    ASSERT_EQ(records.size(), 1u);
    const size_t temporaries = Temporaries();
    ASSERT_GT(temporaries, 0u);
    for (const Elsewhere& where : {Elsewhere{}, Elsewhere{OtherBootId()}}) {
        SCOPED_TRACE(where.bootIdFile.empty() ? "another PID namespace" : "another host of the same name");
        const test::ProgramResult r = RestartElsewhere(where);
        EXPECT_EQ(r.output.find("Interrupted"), std::string::npos) << r.output;
        ASSERT_EQ(SaveRecords().size(), 1u);
        EXPECT_EQ(SaveRecords()[0].key, records[0].key);
        EXPECT_EQ(Temporaries(), temporaries);
    }

    station.Signal(SIGKILL);
    station.Wait();
    // Its namespace goes down a moment after the unshare process.
    for (int i = 0; i < 600 && JudgeOwner(records[0].owner, work.string()).state == OwnerState::Running; ++i)
        usleep(100 * 1000);
    const test::ProgramResult r = Restart();
    EXPECT_NE(r.output.find("Interrupted save of event " + std::to_string(records[0].eventId) + " finished"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(SaveRecords().empty());
    EXPECT_EQ(LockFiles(), 0u);
    size_t violations = 0;
    CheckStore({}, violations);
    EXPECT_EQ(violations, 0u);
}

// Two stations, each process 1 of its own PID namespace (two containers),
// scan the same clip into one tree and database at once, the second one's
// first save taking the same id as the first one's, whose files are staged
// meanwhile: every event of both is saved.
TEST_F(SaveCrash, TwoStationsInTwoNamespacesSaveEveryEvent)
{
    if (const std::string why = WhyNoNamespaces(); !why.empty())
        GTEST_SKIP() << why;
    Elsewhere container;
    container.processOne = true;
    const fs::path resume = tmp / "resume";
    test::RunningProgram first(kUnshare, InNamespace(OV_SAVE_CRASH_CHILD, {"-f", "sky.mp4"}, container), work,
                               {"OV_SAVE_PAUSE_STEP=sidecar", "OV_SAVE_RESUME_FILE=" + resume.string()});
    ASSERT_TRUE(first.WaitForOutput("paused at sidecar", 300)) << first.Output();
    const test::ProgramResult second =
        test::RunProgram(kUnshare, InNamespace(test::StationProgram(), {"-f", "sky.mp4"}, container), work);
    test::WriteFile(resume, "");
    size_t saves = 0;
    for (const test::ProgramResult& r : {second, first.Wait()}) {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("not saved"), std::string::npos) << r.output;
        for (size_t at = 0; (at = r.output.find("Meteor Save !!", at)) != std::string::npos; ++at)
            ++saves;
    }
    size_t violations = 0;
    const std::map<int32_t, EventFiles> events = CheckStore({}, violations);
    EXPECT_GE(saves, 6u);
    EXPECT_EQ(events.size(), saves);
    EXPECT_EQ(violations, 0u);
    EXPECT_TRUE(SaveRecords().empty());
    EXPECT_EQ(LockFiles(), 0u);
}

// Counts the lines of `output` that hold `text`.
size_t Lines(const std::string& output, const std::string& text)
{
    size_t count = 0;
    for (size_t at = 0; (at = output.find(text, at)) != std::string::npos; at += text.size())
        ++count;
    return count;
}

// A file system without RENAME_NOREPLACE (renameat2 answers EINVAL) and
// without hard links (link answers EPERM), as FAT and exFAT through FUSE:
// the scan saves every event whole, saying once how names are placed there;
// saves killed on it leave only whole events after the next start.
TEST_F(SaveCrash, EveryEventIsSavedWholeOnADiskWithoutRenameFlagsOrHardLinks)
{
    const std::vector<std::string> disk = {"OV_SHIM_RENAME_FLAGS=1", "OV_SHIM_LINK=EPERM"};
    const test::ProgramResult scan = OnDisk(disk, test::StationProgram(), {"-f", "sky.mp4"});
    EXPECT_EQ(scan.status, 0) << scan.output;
    EXPECT_EQ(scan.output.find("not saved"), std::string::npos) << scan.output;
    EXPECT_EQ(Lines(scan.output, "Meteor Save !!"), 4u) << scan.output;
    EXPECT_EQ(Lines(scan.output, "placed by a rename once the name is seen free"), 1u) << scan.output;
    size_t violations = 0;
    std::map<int32_t, EventFiles> stored = CheckStore({}, violations);
    EXPECT_EQ(stored.size(), 4u);
    EXPECT_TRUE(SaveRecords().empty());

    for (const char* step : {"committed", "renamed", "rows"}) {
        SCOPED_TRACE(std::string("killed at ") + step);
        const test::ProgramResult killed =
            OnDisk(disk, OV_SAVE_CRASH_CHILD, {"-f", "sky.mp4"}, {std::string("OV_SAVE_KILL_STEP=") + step});
        EXPECT_EQ(killed.status, kKilled) << killed.output;
        const test::ProgramResult next = OnDisk(disk, test::StationProgram(), {"-d", "no-videos"});
        EXPECT_EQ(next.status, 0) << next.output;
        stored = CheckStore(stored, violations);
        EXPECT_TRUE(SaveRecords().empty());
    }
    EXPECT_EQ(violations, 0u);
}

// A save killed between the link that gives a file its final name and the
// removal of the temporary, on a file system whose hard links show as two
// files (sshfs: another inode number, the same bytes): the next start
// finishes it, leaving no save record, no temporary and only whole events.
TEST_F(SaveCrash, ASaveKilledBetweenALinkShowingASecondFileAndItsUnlinkIsFinished)
{
    const std::vector<std::string> disk = {"OV_SHIM_RENAME_FLAGS=1", "OV_SHIM_LINK=COPY"};
    std::map<int32_t, EventFiles> stored;
    size_t violations = 0;
    // The first file of a save, and its picture, the last (clip, crops,
    // sidecar, picture).
    for (const int link : {1, 5}) {
        SCOPED_TRACE("killed after link " + std::to_string(link));
        const test::ProgramResult killed =
            OnDisk(disk, test::StationProgram(), {"-f", "sky.mp4"}, {"OV_SHIM_KILL_AT_LINK=" + std::to_string(link)});
        ASSERT_EQ(killed.status, kKilled) << killed.output;
        const std::vector<SaveRecord> records = SaveRecords();
        ASSERT_EQ(records.size(), 1u);
        const int32_t id = records[0].eventId;
        ASSERT_GE(id, 0);
        ASSERT_GT(Temporaries(), 0u);

        const test::ProgramResult next = OnDisk(disk, test::StationProgram(), {"-d", "no-videos"});
        EXPECT_EQ(next.status, 0) << next.output;
        EXPECT_NE(next.output.find("Interrupted save of event " + std::to_string(id) + " finished"), std::string::npos)
            << next.output;
        EXPECT_EQ(next.output.find("left for the next start"), std::string::npos) << next.output;
        EXPECT_TRUE(SaveRecords().empty());
        EXPECT_EQ(Temporaries(), 0u);
        stored = CheckStore(stored, violations);
        EXPECT_EQ(stored.count(id), 1u);
    }
    EXPECT_EQ(violations, 0u);
}

// An exFAT file system in an image file, mounted through FUSE (exfat-fuse)
// on a loop device for as long as the object lives.
class FuseExfatDisk {
public:
    FuseExfatDisk(const fs::path& image, const fs::path& mountPoint) : mountPoint_(mountPoint)
    {
        if (geteuid() != 0) {
            why_ = "mounting a disk needs root";
            return;
        }
        for (const char* tool : {"/usr/sbin/mount.exfat-fuse", "/usr/sbin/mkfs.exfat", "/usr/sbin/losetup"}) {
            if (access(tool, X_OK) != 0) {
                why_ = std::string(tool) + " is not installed (Debian: exfat-fuse, exfatprogs)";
                return;
            }
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "no /dev/fuse here";
            return;
        }
        fs::create_directories(mountPoint);
        const std::string quiet = " >/dev/null 2>&1";
        if (std::system(
                ("truncate -s 64M '" + image.string() + "' && /usr/sbin/mkfs.exfat '" + image.string() + "'" + quiet)
                    .c_str()) != 0) {
            why_ = "cannot make an exFAT image";
            return;
        }
        const test::ProgramResult loop = test::RunProgram("/usr/sbin/losetup", {"-f", "--show", image.string()}, ".");
        if (loop.status != 0 || loop.output.rfind("/dev/", 0) != 0) {
            why_ = "no loop device here: " + loop.output;
            return;
        }
        loop_ = loop.output.substr(0, loop.output.find('\n'));
        if (std::system(("/usr/sbin/mount.exfat-fuse '" + loop_ + "' '" + mountPoint.string() + "'" + quiet).c_str()) !=
            0) {
            why_ = "FUSE cannot mount here";
            return;
        }
        mounted_ = true;
    }

    ~FuseExfatDisk()
    {
        if (mounted_)
            (void)std::system(("umount '" + mountPoint_.string() + "'").c_str());
        if (!loop_.empty())
            (void)std::system(("/usr/sbin/losetup -d '" + loop_ + "'").c_str());
    }
    FuseExfatDisk(const FuseExfatDisk&) = delete;
    FuseExfatDisk& operator=(const FuseExfatDisk&) = delete;

    // Why the disk could not be made; empty when it is mounted.
    const std::string& WhyNot() const { return why_; }

private:
    fs::path mountPoint_;
    std::string loop_;
    bool mounted_ = false;
    std::string why_;
};

// The events go to an exFAT disk mounted through FUSE, as a stick a desktop
// automounter or an older kernel mounts, which refuses RENAME_NOREPLACE and
// hard links (the database stays on the native file system): the scan saves
// every event whole with status 0, and a save killed there is settled by the
// next start.
TEST_F(SaveCrash, EveryEventIsSavedWholeOnAFuseExfatDisk)
{
    const FuseExfatDisk disk(tmp / "exfat.img", work / "events");
    if (!disk.WhyNot().empty())
        GTEST_SKIP() << disk.WhyNot();
    const test::ProgramResult scan = test::RunProgram(test::StationProgram(), {"-f", "sky.mp4"}, work);
    EXPECT_EQ(scan.status, 0) << scan.output;
    EXPECT_EQ(scan.output.find("not saved"), std::string::npos) << scan.output;
    EXPECT_EQ(Lines(scan.output, "Meteor Save !!"), 4u) << scan.output;
    EXPECT_EQ(Lines(scan.output, "placed by a rename once the name is seen free"), 1u) << scan.output;
    size_t violations = 0;
    EXPECT_EQ(CheckStore({}, violations).size(), 4u);

    const test::ProgramResult killed = ScanKilledAt("renamed");
    EXPECT_EQ(killed.status, kKilled) << killed.output;
    Restart();
    EXPECT_EQ(CheckStore({}, violations).size(), 5u);
    EXPECT_TRUE(SaveRecords().empty());
    EXPECT_EQ(violations, 0u);
}

}  // namespace
}  // namespace ov
