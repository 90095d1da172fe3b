// Opening the station's event database: the twelve-table schema, older
// files brought up to it, and two processes meeting on one file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TextRows.h"
#include "database/DataBase.h"
#include "support/DamagedDatabase.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace ov;
namespace fs = std::filesystem;
using Rows = test::TextRows;
using test::QueryRows;
using Meteor = Simd::Motion::DetectorRecords::Meteor;

// Every table of the file with, per column, "name|type|notnull|default|pk",
// the UNIQUE constraints, the indexes created by statement (the candidate
// listings' two and the meteors' time index; SQLite's own for UNIQUE are
// left out) and the triggers.
std::string SchemaDump(const std::string& path)
{
    db::Connection c(path);
    std::string dump;
    for (const std::string& table : c.TableNames()) {
        dump += "table " + table + "\n";
        for (const db::ColumnInfo& info : c.TableInfo(table)) {
            dump += "  " + info.name + "|" + info.type + "|" + (info.notNull ? "1" : "0") + "|" +
                    info.defaultValue.value_or("NULL") + "|" + std::to_string(info.pk) + "\n";
        }
    }
    for (const auto& row : QueryRows(path, "SELECT sql FROM sqlite_master WHERE sql LIKE '%UNIQUE%' ORDER BY name")) {
        dump += "unique " + row[0].substr(row[0].find("UNIQUE")) + "\n";
    }
    for (const auto& row : QueryRows(path,
                                     "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                                     "ORDER BY name")) {
        dump += "index " + row[0] + "\n";
    }
    for (const auto& row : QueryRows(path, "SELECT sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name")) {
        dump += "trigger " + row[0] + "\n";
    }
    return dump;
}

class DataBaseTest : public ::testing::Test {
protected:
    void Prepare(const std::string& sql)
    {
        db::Connection c(path);
        c.Exec(sql);
    }

    ov::test::TempDir dir;
    std::string path = (dir / "events.db").string();
};

TEST_F(DataBaseTest, NewFileGetsTheGoldenSchema)
{
    {
        DataBase database(path);
    }
    const std::string golden = test::ReadFile(std::string(OV_DATABASE_TEST_DATA) + "/schema.golden");
    const std::string actual = SchemaDump(path);
    if (actual != golden) {
        // Left in the working directory for review when the schema changes on purpose.
        std::ofstream("schema.actual") << actual;
    }
    EXPECT_EQ(actual, golden);
    EXPECT_TRUE(QueryRows(path, "SELECT * FROM ov_schema_migration").empty());
}

TEST_F(DataBaseTest, CompleteFileIsLeftByteIdentical)
{
    {
        DataBase database(path);
        CamCfg cam;
        database.Storage().Insert(cam);
        database.Storage().Insert(Meteor{});
    }
    const std::string before = test::ReadFile(path);
    {
        DataBase database(path);
    }
    EXPECT_EQ(test::ReadFile(path), before);
}

TEST_F(DataBaseTest, OlderFileIsSynchronisedRepairedAndKeepsEveryRow)
{
    // A camera table from before "daytimeDetect" and "brightThreshold", a
    // meteor table whose "thumbnail" was added by an earlier version and got
    // its own name, a calibration table missing its newer columns, and the
    // marker of a start that was interrupted.
    {
        DataBase scratch(path);  // the current schema, cut back below
    }
    Prepare(
        "ALTER TABLE camera DROP COLUMN daytimeDetect; ALTER TABLE camera DROP COLUMN brightThreshold;"
        "INSERT INTO camera (id, name, ingleThd) VALUES (7, 'north', 1);"
        "INSERT INTO meteor (id, camid, eventTime, picture) VALUES (3, 7, 1700000000.5, '/e/a.png');"
        "ALTER TABLE cameraCalibration DROP COLUMN gamma_est; ALTER TABLE cameraCalibration DROP COLUMN "
        "source_kind;"
        "ALTER TABLE cameraCalibration ADD COLUMN gamma_est TEXT NOT NULL DEFAULT 'x';"
        "INSERT INTO cameraCalibration (id, camera_id, gamma_est) VALUES (1, 7, 'gamma_est'), (2, 7, '0.5');"
        "INSERT INTO camera_calibration_state (camera_id, incarnation_id) VALUES (7, 'incarnation_id');"
        "INSERT INTO ov_schema_migration VALUES ('event_recalibration_v1', 1, 4096 + 16 + 1, "
        "'repair_pending');");
    {
        DataBase database(path);
        auto& storage = database.Storage();
        CamCfg cam = storage.Get<CamCfg>(7);
        EXPECT_EQ(cam.name, "north");
        EXPECT_TRUE(cam.singleThd);
        EXPECT_EQ(cam.brightThreshold, 35);  // the table default, not the record's
        EXPECT_FALSE(cam.daytimeDetect);
        EXPECT_EQ(storage.Get<Meteor>(3).picture, "/e/a.png");
        EXPECT_EQ(storage.Get<CameraCalibration>(1).gamma_est, 1.0);
        EXPECT_EQ(storage.Get<CameraCalibration>(2).gamma_est, 0.5);
        EXPECT_EQ(storage.Get<CameraCalibration>(1).source_kind, "");
        EXPECT_EQ(storage.Get<CameraCalibrationState>(7).incarnation_id, "");
    }
    EXPECT_TRUE(QueryRows(path, "SELECT * FROM ov_schema_migration").empty());
    EXPECT_EQ(QueryRows(path, "SELECT COUNT(*) FROM camera")[0][0], "1");
}

TEST_F(DataBaseTest, RowsRoundTripThroughTheirRecords)
{
    DataBase database(path);
    auto& storage = database.Storage();

    CamCfg cam;
    cam.name = "east";
    cam.width = 1920;  // no column: comes back as the start value
    cam.autoRecalibration.min_stars = 33;
    cam.autoRecalibration.cluster_majority = 0.75;
    const int64_t camId = storage.Insert(cam);
    const CamCfg camBack = storage.Get<CamCfg>(camId);
    EXPECT_EQ(camBack.name, "east");
    EXPECT_EQ(camBack.width, CamCfg{}.width);
    EXPECT_EQ(camBack.autoRecalibration.min_stars, 33);
    EXPECT_EQ(camBack.autoRecalibration.cluster_majority, 0.75);

    // Event ids are plain row ids: the newest id is handed out again.
    Meteor meteor;
    meteor.group = 4;
    meteor.thumbnail = {0x89, 'P', 'N', 'G'};
    EXPECT_EQ(storage.Insert(meteor), 1);
    EXPECT_EQ(storage.Insert(meteor), 2);
    EXPECT_EQ(storage.Get<Meteor>(2).thumbnail, meteor.thumbnail);
    EXPECT_EQ(storage.Get<Meteor>(2).group, 4);
    storage.Remove<Meteor>(2);
    EXPECT_EQ(storage.Insert(meteor), 2);

    MeteorExtra extra{};
    extra.meteor_id = 2;
    extra.yolo_label = 1;
    storage.Replace(extra);
    extra.yolo_conf = 0.9f;
    storage.Replace(extra);
    EXPECT_EQ(storage.Count<MeteorExtra>(), 1);
    EXPECT_EQ(storage.Get<MeteorExtra>(2).yolo_conf, 0.9f);

    StationCfg station;
    station.id = 1;
    storage.Replace(station);
    EXPECT_EQ(storage.Get<StationCfg>(1).name, "MySite");
}

TEST_F(DataBaseTest, NightRowsAreUniquePerCameraIncarnationAndNightKey)
{
    DataBase database(path);
    auto& storage = database.Storage();
    CameraAutoCalibrationNight night;
    night.camera_id = 3;
    night.camera_incarnation_id = "a";
    night.night_key = "2026-12-13";
    const auto named = db::Columns(db::Col(&CameraAutoCalibrationNight::camera_id),
                                   db::Col(&CameraAutoCalibrationNight::camera_incarnation_id),
                                   db::Col(&CameraAutoCalibrationNight::night_key));
    EXPECT_TRUE(storage.InsertOrIgnore(night, named));
    EXPECT_FALSE(storage.InsertOrIgnore(night, named));
    EXPECT_THROW(storage.Insert(night), db::SqliteError);
    night.camera_incarnation_id = "b";
    EXPECT_TRUE(storage.InsertOrIgnore(night, named));

    const CameraAutoCalibrationNight stored = storage.Get<CameraAutoCalibrationNight>(1);
    EXPECT_EQ(stored.state, "Collecting");
    EXPECT_EQ(stored.selected_candidate_id, -1);
    EXPECT_EQ(stored.report_status, "");
}

TEST_F(DataBaseTest, OlderNightTableWithDuplicateTriplesStartsAndKeepsEveryRow)
{
    // An older night table without the current constraint: its own UNIQUE
    // covers a column the schema no longer has (so SQLite refuses to drop
    // that column), and it holds two rows of one triple.
    {
        DataBase scratch(path);
    }
    Prepare(
        "DROP TABLE camera_auto_calibration_night;"
        "CREATE TABLE camera_auto_calibration_night (id INTEGER PRIMARY KEY NOT NULL, camera_id INTEGER NOT NULL "
        "DEFAULT -1, camera_incarnation_id TEXT NOT NULL DEFAULT '', night_key TEXT NOT NULL DEFAULT '', "
        "note TEXT NOT NULL DEFAULT '', UNIQUE (camera_id, camera_incarnation_id, night_key, note));"
        "INSERT INTO camera_auto_calibration_night (id, camera_id, camera_incarnation_id, night_key, note) VALUES "
        "(1, 3, 'a', '2026-12-13', 'first'), (2, 3, 'a', '2026-12-13', 'second'), (3, 4, 'b', '2026-12-12', '');");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_NO_THROW(DataBase database(path));
        EXPECT_EQ(QueryRows(path,
                            "SELECT id, camera_id, camera_incarnation_id, night_key, state FROM "
                            "camera_auto_calibration_night ORDER BY id"),
                  (Rows{{"1", "3", "a", "2026-12-13", "Collecting"},
                        {"2", "3", "a", "2026-12-13", "Collecting"},
                        {"3", "4", "b", "2026-12-12", "Collecting"}}));
    }
    db::Connection c(path);
    std::vector<std::string> columns;
    for (const db::ColumnInfo& info : c.TableInfo("camera_auto_calibration_night")) {
        columns.push_back(info.name);
    }
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "note"), 0);
    EXPECT_EQ(columns.back(), "report_status");
}

TEST_F(DataBaseTest, FileWithoutTheCandidateIndexesGetsThemAtOpening)
{
    // A file from before the indexes, whose candidate table also needs a
    // rebuild (a column without NOT NULL), which drops any index on it.
    {
        DataBase scratch(path);
    }
    Prepare(
        "DROP INDEX meteor_event_time; DROP TABLE camera_auto_calibration_candidate;"
        "CREATE TABLE camera_auto_calibration_candidate (id INTEGER PRIMARY KEY NOT NULL, night_id INTEGER DEFAULT "
        "-1, camera_id INTEGER NOT NULL DEFAULT -1, event_time REAL NOT NULL DEFAULT 0);"
        "INSERT INTO camera_auto_calibration_candidate (id, night_id, camera_id, event_time) VALUES (4, 9, 2, 10.5);");
    const std::string indexes =
        "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name";
    ASSERT_TRUE(QueryRows(path, indexes).empty());
    const Rows expected = {{"camera_auto_calibration_candidate_camera_time", "camera_auto_calibration_candidate"},
                           {"camera_auto_calibration_candidate_night", "camera_auto_calibration_candidate"},
                           {"meteor_event_time", "meteor"}};
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_NO_THROW(DataBase database(path));
        EXPECT_EQ(QueryRows(path, indexes), expected);
        EXPECT_EQ(QueryRows(path,
                            "SELECT id, night_id, camera_id, event_time, status FROM "
                            "camera_auto_calibration_candidate"),
                  (Rows{{"4", "9", "2", "10.5", ""}}));
    }
}

// The plans SQLite makes for the statements `run` executes on `database`'s
// connection, one line per step of each ("<sql>: <step>").
std::vector<std::string> PlansOfWhatRuns(DataBase& database, const std::function<void()>& run)
{
    std::vector<std::string> statements;
    sqlite3* raw = database.Storage().Conn().Raw();
    sqlite3_trace_v2(
        raw, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* stmt, void*) {
            static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
            return 0;
        },
        &statements);
    run();
    sqlite3_trace_v2(raw, 0, nullptr, nullptr);
    std::vector<std::string> plans;
    for (const std::string& sql : statements) {
        for (const auto& row : QueryRows(database.Storage().Conn(), "EXPLAIN QUERY PLAN " + sql)) {
            plans.push_back(sql + ": " + row[3]);
        }
    }
    return plans;
}

// A file from before the meteors' time index, two years of events in it:
// opening gives it the index, and what the state and an event list's page
// ask of the meteors is found through it (or by id), never by reading the
// whole table or sorting it.
TEST_F(DataBaseTest, AFileWithoutTheMeteorTimeIndexGetsItAndThePagesQueriesUseIt)
{
    constexpr int64_t kNow = 1767225600;  // 2026-01-01 00:00 UTC
    {
        DataBase scratch(path);
    }
    std::string rows = "DROP INDEX IF EXISTS meteor_event_time; INSERT INTO meteor (eventTime) VALUES ";
    for (int i = 0; i < 730; ++i) {
        rows += (i ? ", (" : "(") + std::to_string(kNow - 2 * 365 * 86400 + i * 86400) + ".5)";
    }
    Prepare(rows + ", (" + std::to_string(kNow - 3600) + ")");
    const std::string meteorIndexes =
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'meteor' AND sql IS NOT NULL";
    ASSERT_TRUE(QueryRows(path, meteorIndexes).empty());

    DataBase database(path);
    EXPECT_EQ(QueryRows(path, meteorIndexes),
              (Rows{{"meteor_event_time", "CREATE INDEX \"meteor_event_time\" ON \"meteor\" (\"eventTime\")"}}));
    const std::vector<std::string> plans = PlansOfWhatRuns(database, [&] {
        for (const int64_t window : {86400, 604800, 2592000}) {
            // One a day at half a second past midnight, and one an hour ago.
            EXPECT_EQ(database.CountMeteors(kNow - window, kNow), window / 86400 + 1);
            EXPECT_FALSE(database.CountHourlyMeteors(kNow - window, kNow).empty());
            EXPECT_FALSE(database.CountDailyMeteors(kNow - window, kNow).empty());
        }
        const std::vector<int32_t> ids = database.GetMeteorPageIds(kNow - 2592000, kNow, 1, 20);
        EXPECT_EQ(ids.size(), 20u);
        database.StoredThumbnailBytes(ids);
        EXPECT_EQ(database.GetMeteorsById(ids).size(), 20u);
    });
    ASSERT_FALSE(plans.empty());
    for (const std::string& plan : plans) {
        EXPECT_EQ(plan.find(": SCAN"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
}

// The table of saves in flight is checked at opening like the others: a
// table that only has another shape is mended when none of its saves is
// lost; one whose saves cannot be read, or that cannot be read at all,
// stops the opening with an error naming the table, and is left as it is.
TEST_F(DataBaseTest, ADamagedTableOfSavesInFlightIsRebuiltOrStopsTheOpening)
{
    const std::string save = "INSERT INTO ov_event_save(token, owner, dir, prefix) VALUES('t', 'o', 'd', '.p');";
    const struct {
        const char* name;
        std::string damage;      // SQL, or "page <table>" for a malformed page of the table
        const char* error;       // the opening's error, or "" when it opens
        const char* savesAfter;  // tokens of the saves left, when it opens
    } cases[] = {
        {"renamed column", "ALTER TABLE ov_event_save RENAME COLUMN prefix TO prefx;", "", ""},
        {"missing column", "ALTER TABLE ov_event_save DROP COLUMN renames;", "", ""},
        {"extra column, a save", save + "ALTER TABLE ov_event_save ADD COLUMN note TEXT;", "", "t"},
        {"renamed column, a save", save + "ALTER TABLE ov_event_save RENAME COLUMN prefix TO prefx;",
         "table ov_event_save has no column prefix, and its 1 saves in flight cannot be read", ""},
        {"malformed page", "page ov_event_save", "table ov_event_save cannot be read: ", ""},
        // Without the mark of the largest id no event could be saved either.
        {"malformed page of the id mark", "page ov_meteor_id_mark", "table ov_meteor_id_mark cannot be kept: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        {
            DataBase scratch(path);
        }
        if (c.damage.starts_with("page ")) {
            test::DamageTablePage(path, c.damage.substr(5));
        } else {
            Prepare(c.damage);
        }
        const Rows shapeBefore = QueryRows(path, "PRAGMA table_info(ov_event_save)");
        if (*c.error != '\0') {
            try {
                DataBase database(path);
                ADD_FAILURE() << "opened";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            }
            EXPECT_EQ(QueryRows(path, "PRAGMA table_info(ov_event_save)"), shapeBefore);
            continue;
        }
        test::LogCapture log;
        DataBase database(path);
        EXPECT_TRUE(log.ContainsFragment("Table ov_event_save had another shape and was mended")) << c.name;
        std::string tokens;
        for (const SaveRecord& record : database.SaveRecords()) {
            tokens += record.key;
        }
        EXPECT_EQ(tokens, c.savesAfter);
        // Saves are recorded again.
        database.AddSaveRecord({"new", "me", "dir", ".prefix", -1, ""});
        database.RecordStoredEvent("new", 3, "a=b");
        EXPECT_EQ(database.SaveRecords().back().renames, "a=b");
    }
}

TEST_F(DataBaseTest, StoredSkipWrapsWhileTheFileRefusesOneOutOfRange)
{
    const std::string configPath = (dir / "config.json").string();
    {
        DataBase database(path);
        database.Storage().Insert(CamCfg{});
    }
    // The file refuses a negative skip, which taken modulo 2^32 would never
    // detect, and one beyond 2^32 - 1; the table, which the station does not
    // read at run time, keeps reading its column that way.
    const struct {
        int64_t stored;
        uint32_t expected;
        bool fileLoads;
    } cases[] = {{-1, 4294967295u, false},
                 {-2147483648LL, 2147483648u, false},
                 {-2147483649LL, 0u, false},
                 {4294967296LL, 4294967295u, false},
                 {7, 7u, true}};
    for (const auto& c : cases) {
        Prepare("UPDATE camera SET skip = " + std::to_string(c.stored));
        std::ofstream(configPath) << R"({"cameras": [{"skip": )" << c.stored << "}]}";
        const Config config(configPath);
        ASSERT_EQ(config.cameras.size(), c.fileLoads ? 1u : 0u) << c.stored;
        DataBase database(path);
        EXPECT_EQ(database.Storage().GetAll<CamCfg>().at(0).skip, c.expected) << c.stored;
        if (c.fileLoads)
            EXPECT_EQ(config.cameras[0].skip, c.expected) << c.stored;
    }
}

// A child process that opens the file, takes an exclusive lock, tells the
// parent through a pipe, holds the lock for `holdMs` and exits.
pid_t HoldExclusiveLock(const std::string& path, int holdMs)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        const char ready = rc == SQLITE_OK ? 'y' : 'n';
        (void)!write(fds[1], &ready, 1);
        usleep(static_cast<useconds_t>(holdMs) * 1000);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        _exit(0);
    }
    close(fds[1]);
    char ready = 'n';
    (void)!read(fds[0], &ready, 1);
    close(fds[0]);
    return ready == 'y' ? pid : -1;
}

TEST_F(DataBaseTest, OpeningWaitsForAnotherProcessWithinTheBusyTimeout)
{
    {
        DataBase first(path);
    }
    const pid_t child = HoldExclusiveLock(path, 800);
    ASSERT_GT(child, 0);
    EXPECT_NO_THROW(DataBase second(path));
    int status = 0;
    waitpid(child, &status, 0);
}

TEST_F(DataBaseTest, OpeningFailsWhenAnotherProcessHoldsTheLockTooLong)
{
    {
        DataBase first(path);
    }
    // Held until the open has given up: SQLite's busy timeout adds up the
    // sleeps it asks for, which a loaded machine lengthens, so a lock held
    // for a fixed time just past it may be gone before it runs out.
    const pid_t child = HoldExclusiveLock(path, 120'000);
    ASSERT_GT(child, 0);
    const auto start = std::chrono::steady_clock::now();
    try {
        DataBase second(path);
        ADD_FAILURE() << "opened a file locked by another process";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open the database " + path + ": database is locked");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

// What opening `path` throws in a child process running as `user`, or
// "opened" when it opens.
std::string OpeningFailureAs(const passwd& user, const std::string& path)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string message = "opened";
        if (setgroups(0, nullptr) != 0 || setresgid(user.pw_gid, user.pw_gid, user.pw_gid) != 0 ||
            setresuid(user.pw_uid, user.pw_uid, user.pw_uid) != 0) {
            message = "cannot become the user";
        } else {
            try {
                DataBase db(path);
            } catch (const std::exception& e) {
                message = e.what();
            }
        }
        const ssize_t written = write(pipeFds[1], message.data(), message.size());
        _exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return message;
}

// SQLite says only "unable to open database file", opens a file it may only
// read without a word, and finds a file that is no database at its first
// statement: the opening names the file and what is wrong.
TEST_F(DataBaseTest, AFileThatCannotBeOpenedIsNamedWithTheReason)
{
    fs::create_directories(dir / "folder.db");
    test::WriteFile(dir / "plain", "x");
    test::WriteFile(dir / "notes.db", std::string(4096, 'n'));
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {(dir / "nosuchdir/ov.db").string(), "the folder " + (dir / "nosuchdir").string() + " does not exist"},
        {(dir / "folder.db").string(), "it is a folder"},
        {(dir / "plain/ov.db").string(), (dir / "plain").string() + " is not a folder"},
        {(dir / "notes.db").string(), "file is not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            DataBase db(c.path);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open the database " + c.path + ": " + c.reason);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "nosuchdir"));
    EXPECT_EQ(test::ReadFile(dir / "notes.db"), std::string(4096, 'n'));
}

// Another user, under a parent folder of mode 0711: a folder it may not
// write (the journal lives there) and a file it may only read are refused
// before SQLite opens them, a file it may write in a folder it may write
// opens.
TEST_F(DataBaseTest, AFileOrFolderTheUserMayNotWriteIsRefusedAtOpening)
{
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path locked = dir / "locked", open = dir / "open";
    fs::create_directories(locked);  // root's, mode 0755
    fs::create_directories(open);
    ASSERT_EQ(chown(open.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    {
        DataBase made((locked / "written.db").string());
    }
    {
        DataBase made((locked / "shared.db").string());
    }
    fs::permissions(locked / "shared.db", fs::perms::all);
    {
        DataBase made((open / "readonly.db").string());
    }
    fs::permissions(open / "readonly.db", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string folderReason = "the folder " + locked.string() +
                                     " cannot be written, and the database keeps its journal there: Permission denied";
    struct Case {
        fs::path path;
        std::string reason;
    };
    const Case cases[] = {
        {locked / "new.db", folderReason},
        {locked / "written.db", "the file cannot be written: Permission denied"},
        {locked / "shared.db", folderReason},
        {open / "readonly.db", "the file cannot be written: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(OpeningFailureAs(*nobody, c.path.string()),
                  "Cannot open the database " + c.path.string() + ": " + c.reason);
    }
    EXPECT_FALSE(fs::exists(locked / "new.db"));
    EXPECT_EQ(OpeningFailureAs(*nobody, (open / "new.db").string()), "opened");
}

}  // namespace
