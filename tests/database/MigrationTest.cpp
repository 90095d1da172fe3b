// The opening procedure's marker, probe and repair, on files left by older
// versions (made here by raw SQL).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "TextRows.h"
#include "database/CalibrationTables.h"
#include "database/Migration.h"
#include "support/TempDir.h"

namespace {

using namespace ov;
using Rows = test::TextRows;
using test::QueryRows;

// The calibration tables alone: the migration concerns only them.
auto CalibrationStorage(const std::string& path)
{
    // The six tables listed here also fix the count of 7 in the first test, which adds the marker
    // table. A table added here changes that number.
    return db::MakeStorage(path, CameraCalibrationTable(), CameraCalibrationStarTable(), CameraCalibrationMatchTable(),
                           CameraCalibrationStateTable(), CameraAutoCalibrationNightTable(),
                           CameraAutoCalibrationCandidateTable());
}

// The calibration table as the version before the recalibration columns made it.
constexpr const char* kOldCalibration =
    "CREATE TABLE cameraCalibration (id INTEGER PRIMARY KEY NOT NULL, camera_id INTEGER NOT NULL DEFAULT -1, "
    "model TEXT NOT NULL DEFAULT '', rms_px REAL NOT NULL DEFAULT 0, rms_arcsec REAL NOT NULL DEFAULT 0, "
    "center_ra REAL NOT NULL DEFAULT 0, center_dec REAL NOT NULL DEFAULT 0, roll_deg REAL NOT NULL DEFAULT 0, "
    "scale_x REAL NOT NULL DEFAULT 0, scale_y REAL NOT NULL DEFAULT 0, ref_time REAL NOT NULL DEFAULT 0, "
    "inliers INTEGER NOT NULL DEFAULT 0, total INTEGER NOT NULL DEFAULT 0, params_json TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL DEFAULT '', mag_lev REAL NOT NULL DEFAULT 0, "
    "vignetting_coeff REAL NOT NULL DEFAULT 0.001, mag_lev_stddev REAL NOT NULL DEFAULT 0, "
    "color_term REAL NOT NULL DEFAULT 0, photom_valid INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE cameraCalibrationMatch (id INTEGER PRIMARY KEY NOT NULL, "
    "calibration_id INTEGER NOT NULL DEFAULT -1, obs_id INTEGER NOT NULL DEFAULT -1, "
    "catalog_id INTEGER NOT NULL DEFAULT -1, weight REAL NOT NULL DEFAULT 1.0, "
    "residual_px REAL NOT NULL DEFAULT 0, residual_arcsec REAL NOT NULL DEFAULT 0);";

// Each test gets a fresh fixture, so it starts with its own directory and no database file. Tests
// shape the file with Prepare, run the migration with Open, then read the result back with SQL by
// path.
class MigrationTest : public ::testing::Test {
protected:
    // Runs raw SQL without the migration, so a test can set up old tables, damaged cells or a
    // leftover marker before the next Open.
    void Prepare(const std::string& sql)
    {
        db::Connection c(path);
        c.Exec(sql);
    }

    // Opens as the program does, with `sync` in place of the plain schema
    // synchronisation when given.
    void Open(const std::function<void()>& sync = nullptr)
    {
        // The storage lives for this call alone, so a second Open in a test acts as a new program
        // start on the same file.
        auto storage = CalibrationStorage(path);
        storage.Open();
        // The migration is also given the path and opens a connection of its own, so two
        // connections can meet on one file. The timeout makes this one wait up to 5000 ms for a
        // lock instead of failing at once.
        storage.Conn().SetBusyTimeout(5000);
        MigrateEventSchema(
            storage.Conn(), path, sync ? sync : [&] { storage.SyncSchema(); });
    }

    // Turns the outcome into text, so a start that wrongly succeeds shows up as "no error" in the
    // failed comparison.
    std::string OpenError()
    {
        try {
            Open();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    Rows Marker() { return QueryRows(path, "SELECT name, version, columns_mask, phase FROM ov_schema_migration"); }

    // Must stay declared before path, whose initialiser uses it; members are initialised in
    // declaration order.
    ov::test::TempDir dir;
    std::string path = (dir / "events.db").string();
};

TEST_F(MigrationTest, NewFileGetsTablesAndAnEmptyMarkerTable)
{
    Open();
    EXPECT_TRUE(Marker().empty());
    // Six calibration tables plus ov_schema_migration make 7.
    EXPECT_EQ(QueryRows(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'")[0][0], "7");
    EXPECT_EQ(QueryRows(path, "SELECT sql FROM sqlite_master WHERE name='ov_schema_migration'")[0][0],
              "CREATE TABLE ov_schema_migration(name TEXT PRIMARY KEY,version INTEGER NOT NULL,"
              "columns_mask INTEGER NOT NULL,phase TEXT NOT NULL)");
}

TEST_F(MigrationTest, OlderFileIsMarkedSynchronisedRepairedAndUnmarked)
{
    // The rows matter: columns added later must get proper defaults in them, while the stored
    // values 2, 'radial3' and 0.5 must survive.
    Prepare(std::string(kOldCalibration) +
            "INSERT INTO cameraCalibration (id, camera_id, model) VALUES (4, 2, 'radial3');"
            "INSERT INTO cameraCalibrationMatch (id, calibration_id, residual_px) VALUES (1, 4, 0.5);");
    Rows markerDuringSync;
    Open([&] {
        // Read by path while the migration is still running, so the marker must already be
        // committed before the synchronisation starts. Otherwise an interruption there would leave
        // no record of the repair still due.
        markerDuringSync = Marker();
        // The callback receives no storage, so it opens a second one on the same file to do the
        // real synchronisation.
        auto storage = CalibrationStorage(path);
        storage.Open();
        storage.SyncSchema();
    });
    // The old tables lack ten columns in cameraCalibration and two in cameraCalibrationMatch. One
    // bit for each gives 2^12 - 1 = 4095. The state table is missing as a whole, so its
    // incarnation_id adds no bit.
    EXPECT_EQ(markerDuringSync, (Rows{{"event_recalibration_v1", "1", "4095", "repair_pending"}}));
    EXPECT_TRUE(Marker().empty());
    EXPECT_EQ(QueryRows(path,
                        "SELECT id, camera_id, model, gamma_est, auto_generated, parent_calibration_id, "
                        "root_fingerprint, source_kind, source_event_id, source_image_path, image_width, "
                        "image_height, quality_json FROM cameraCalibration"),
              (Rows{{"4", "2", "radial3", "1.0", "0", "-1", "", "", "-1", "", "0", "0", ""}}));
    EXPECT_EQ(QueryRows(path, "SELECT residual_dx, residual_dy, residual_px FROM cameraCalibrationMatch"),
              (Rows{{"0.0", "0.0", "0.5"}}));
    EXPECT_EQ(QueryRows(path,
                        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('camera_calibration_state', "
                        "'camera_auto_calibration_night')")[0][0],
              "2");
}

TEST_F(MigrationTest, OnlyCellsHoldingTheColumnNameAreRepaired)
{
    // What an older synchronisation left behind: complete tables whose new
    // columns hold their own names, and a marker from the interrupted start.
    Open();
    // Row 1 and camera 3 hold column names as values, while row 2 and camera 4 hold real data that
    // must stay. SQLite keeps such text even in a numeric column, since it cannot be converted.
    // The mask is 4115: 4096 covers incarnation_id, and 16, 2 and 1 together cover the three
    // cameraCalibration columns.
    Prepare(
        "INSERT INTO cameraCalibration (id, gamma_est, source_kind, auto_generated) VALUES "
        "(1, 'gamma_est', 'source_kind', 'auto_generated'), (2, 0.5, 'event_stack', 1);"
        "INSERT INTO camera_calibration_state (camera_id, incarnation_id) VALUES (3, 'incarnation_id'), "
        "(4, 'inc-4');"
        "INSERT INTO ov_schema_migration VALUES ('event_recalibration_v1', 1, 4096 + 16 + 2 + 1, "
        "'repair_pending');");
    Open();
    EXPECT_TRUE(Marker().empty());
    // typeof shows that the repaired cell holds a real number and not the text '1.0'.
    EXPECT_EQ(QueryRows(path,
                        "SELECT id, gamma_est, typeof(gamma_est), source_kind, auto_generated FROM "
                        "cameraCalibration ORDER BY id"),
              (Rows{{"1", "1.0", "real", "", "0"}, {"2", "0.5", "real", "event_stack", "1"}}));
    EXPECT_EQ(QueryRows(path, "SELECT camera_id, incarnation_id FROM camera_calibration_state ORDER BY camera_id"),
              (Rows{{"3", ""}, {"4", "inc-4"}}));
}

TEST_F(MigrationTest, StoredMaskIsHonouredEvenWhenEveryColumnExists)
{
    // Creates the complete schema first, so a probe for missing columns would find none and the
    // stored mask alone can call for the repair.
    Open();
    Prepare(
        "INSERT INTO cameraCalibration (id, source_kind) VALUES (1, 'source_kind');"
        "INSERT INTO camera_calibration_state (camera_id, incarnation_id) VALUES (3, 'incarnation_id');"
        "INSERT INTO ov_schema_migration VALUES ('event_recalibration_v1', 1, 4096, 'repair_pending');");
    Open();
    EXPECT_TRUE(Marker().empty());
    EXPECT_EQ(QueryRows(path, "SELECT incarnation_id FROM camera_calibration_state"), (Rows{{""}}));
    // Its bit was not in the stored mask.
    EXPECT_EQ(QueryRows(path, "SELECT source_kind FROM cameraCalibration"), (Rows{{"source_kind"}}));
}

TEST_F(MigrationTest, InvalidMarkerStopsTheStartAndChangesNothing)
{
    // Each marker breaks one rule and is otherwise valid: version 2, an unknown phase, an empty
    // mask, and 16384 = 2^14, a bit outside the accepted range.
    const char* markers[] = {
        "('event_recalibration_v1', 2, 1, 'repair_pending')",
        "('event_recalibration_v1', 1, 1, 'done')",
        "('event_recalibration_v1', 1, 0, 'repair_pending')",
        "('event_recalibration_v1', 1, 16384, 'repair_pending')",
    };
    for (const char* marker : markers) {
        SCOPED_TRACE(marker);
        // The rounds share one path, and CREATE TABLE would fail on the tables of the round
        // before. In the first round there is no file, which remove accepts without throwing.
        std::filesystem::remove(path);
        Prepare(std::string(kOldCalibration) +
                "CREATE TABLE ov_schema_migration(name TEXT PRIMARY KEY,version INTEGER NOT NULL,"
                "columns_mask INTEGER NOT NULL,phase TEXT NOT NULL);"
                "INSERT INTO ov_schema_migration VALUES " +
                marker);
        // The old tables still lack columns, so a synchronisation that ran despite the bad marker
        // would change this stored SQL text.
        const auto before = QueryRows(path, "SELECT name, sql FROM sqlite_master ORDER BY name");
        EXPECT_EQ(OpenError(), "invalid event recalibration schema migration marker");
        EXPECT_EQ(QueryRows(path, "SELECT name, sql FROM sqlite_master ORDER BY name"), before);
    }
}

TEST_F(MigrationTest, FailedSynchronisationKeepsTheMarkerForTheNextStart)
{
    Prepare(std::string(kOldCalibration) + "INSERT INTO cameraCalibration (id) VALUES (1);");
    // The exception must reach the caller with its type intact, and the marker written before the
    // callback must outlast it.
    EXPECT_THROW(Open([] { throw db::SqliteError(SQLITE_IOERR, "disk I/O error"); }), db::SqliteError);
    EXPECT_EQ(Marker(), (Rows{{"event_recalibration_v1", "1", "4095", "repair_pending"}}));
    // This start finds the marker already there, completes the synchronisation and repair, and
    // then clears it.
    Open();
    EXPECT_TRUE(Marker().empty());
    EXPECT_EQ(QueryRows(path, "SELECT gamma_est, parent_calibration_id FROM cameraCalibration"), (Rows{{"1.0", "-1"}}));
}

TEST_F(MigrationTest, MigrationErrorsNameTheirStep)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    try {
        ExecuteMigrationSql(db, "SELEC 1", "some step");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "some step: near \"SELEC\": syntax error");
    }
    sqlite3_close(db);
    // With no handle there is no SQLite message to fetch, so a fixed text follows the step name.
    EXPECT_STREQ(MigrationSqlError(nullptr, "read schema migration marker").what(),
                 "read schema migration marker: no SQLite handle");

    // A path under a regular file cannot be opened, also for root.
    test::WriteFile(dir / "plain", "x");
    // The storage itself opens on a good path, so the failure below can come only from the
    // separate path handed to the migration.
    auto storage = CalibrationStorage(path);
    storage.Open();
    try {
        MigrateEventSchema(storage.Conn(), (dir / "plain" / "x.db").string(), [] {});
        FAIL();
    } catch (const std::runtime_error& e) {
        // rfind with position 0 matches only at the start, so this checks the prefix and leaves
        // SQLite's own wording open.
        EXPECT_EQ(std::string(e.what()).rfind("open schema migration connection: ", 0), 0u) << e.what();
    }
}

TEST_F(MigrationTest, HasColumnComparesNamesExactly)
{
    Open();
    db::Connection c(path);
    EXPECT_TRUE(HasColumn(c, "cameraCalibration", "gamma_est"));
    // SQLite ignores case in column names, so this result depends on HasColumn comparing the
    // strings itself.
    EXPECT_FALSE(HasColumn(c, "cameraCalibration", "Gamma_est"));
    // An unknown table gives false, not an exception.
    EXPECT_FALSE(HasColumn(c, "noSuchTable", "id"));
}

}  // namespace
