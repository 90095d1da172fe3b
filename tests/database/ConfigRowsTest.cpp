// The configuration, station, camera and calibration rows of the event
// database on a real file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "TextRows.h"
#include "database/DataBase.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace ov;
using test::QueryRows;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Members are initialised in the order they are declared, so path must stay after dir and before
// db. A new fixture for each test means a new database file, and the tests can count rows from
// zero.
class ConfigRowsTest : public ::testing::Test {
protected:
    // Returns the first column of the first row as text, so numbers are compared as "9" or "12.0".
    // With no rows, at() throws and the test fails. The query goes by file path and not through
    // db, so it checks what was stored.
    std::string Cell(const std::string& sql) { return QueryRows(path, sql).at(0).at(0); }

    test::TempDir dir;
    std::string path = (dir / "events.db").string();
    DataBase db{path};
};

TEST(NormalizeCameraConfigTest, OptionTextsBecomeCanonical)
{
    struct Case {
        std::string in, out;
    };
    // Only JSON objects survive, with sorted keys and no whitespace. Arrays, plain numbers, broken
    // text and empty text all become "{}".
    const std::vector<Case> cases = {
        {R"({ "b" : 1,  "a" : [1, 2] })", R"({"a":[1,2],"b":1})"},
        {"[1,2]", "{}"},
        {"{not json", "{}"},
        {"", "{}"},
        {"42", "{}"},
    };
    for (const Case& c : cases) {
        CamCfg cam;
        // The same input goes into the three option members, which shows that they follow one
        // rule.
        cam.camera_plugin_options = c.in;
        cam.detector_options = c.in;
        cam.video_exporter_options = c.in;
        NormalizeCameraConfig(cam);
        EXPECT_EQ(cam.camera_plugin_options, c.out) << c.in;
        EXPECT_EQ(cam.detector_options, c.out) << c.in;
        EXPECT_EQ(cam.video_exporter_options, c.out) << c.in;
    }
}

TEST(NormalizeCameraConfigTest, RecalibrationSettingsTakeTheirRanges)
{
    struct Case {
        const char* what;
        // Lambdas without captures convert to plain function pointers. They can still use kNaN and
        // kInf, because constants at namespace scope need no capture.
        void (*set)(CamCfg&);
        bool (*check)(const CamCfg&);
    };
    // Finite values outside a range mostly move to the nearest bound: 12 grid cells become 9, and
    // a ratio of 1.5 becomes 1.0. Two cases fall back to 0.6 instead: an infinite ratio, which
    // does not become 1.0, and a majority of 0, which does not count as a lower bound.
    const std::vector<Case> cases = {
        {"final above initial",
         [](CamCfg& c) { c.autoRecalibration.initial_radius_px = 8.0, c.autoRecalibration.final_radius_px = 10.0; },
         [](const CamCfg& c) { return c.autoRecalibration.final_radius_px == 8.0; }},
        {"initial NaN",
         [](CamCfg& c) { c.autoRecalibration.initial_radius_px = kNaN, c.autoRecalibration.final_radius_px = 15.0; },
         [](const CamCfg& c) {
             // The initial radius has to be repaired first: NaN becomes 12, and then the final
             // radius of 15 is cut to 12. In the other order, comparing 15 with NaN would be false
             // and the final radius would end up above the initial one.
             return c.autoRecalibration.initial_radius_px == 12.0 && c.autoRecalibration.final_radius_px == 12.0;
         }},
        {"grid 0", [](CamCfg& c) { c.autoRecalibration.min_grid_cells = 0; },
         [](const CamCfg& c) { return c.autoRecalibration.min_grid_cells == 1; }},
        {"grid 12", [](CamCfg& c) { c.autoRecalibration.min_grid_cells = 12; },
         [](const CamCfg& c) { return c.autoRecalibration.min_grid_cells == 9; }},
        {"candidates 2", [](CamCfg& c) { c.autoRecalibration.min_candidates = 2; },
         [](const CamCfg& c) { return c.autoRecalibration.min_candidates == 3; }},
        {"queue 0", [](CamCfg& c) { c.autoRecalibration.queue_capacity = 0; },
         [](const CamCfg& c) { return c.autoRecalibration.queue_capacity == 1; }},
        {"span -5", [](CamCfg& c) { c.autoRecalibration.min_span_minutes = -5; },
         [](const CamCfg& c) { return c.autoRecalibration.min_span_minutes == 0; }},
        {"ratio 1.5", [](CamCfg& c) { c.autoRecalibration.min_inlier_ratio = 1.5; },
         [](const CamCfg& c) { return c.autoRecalibration.min_inlier_ratio == 1.0; }},
        {"ratio -0.2", [](CamCfg& c) { c.autoRecalibration.min_inlier_ratio = -0.2; },
         [](const CamCfg& c) { return c.autoRecalibration.min_inlier_ratio == 0.0; }},
        {"ratio inf", [](CamCfg& c) { c.autoRecalibration.min_inlier_ratio = kInf; },
         [](const CamCfg& c) { return c.autoRecalibration.min_inlier_ratio == 0.6; }},
        {"majority 0", [](CamCfg& c) { c.autoRecalibration.cluster_majority = 0; },
         [](const CamCfg& c) { return c.autoRecalibration.cluster_majority == 0.6; }},
        {"majority 2", [](CamCfg& c) { c.autoRecalibration.cluster_majority = 2.0; },
         [](const CamCfg& c) { return c.autoRecalibration.cluster_majority == 1.0; }},
    };
    for (const Case& c : cases) {
        // A new camera for each case keeps one case's settings from affecting the next.
        CamCfg cam;
        c.set(cam);
        NormalizeCameraConfig(cam);
        EXPECT_TRUE(c.check(cam)) << c.what;
    }
}

TEST_F(ConfigRowsTest, CameraRowsAreStoredNormalised)
{
    CamCfg cam;
    cam.camera_plugin_options = R"({ "z": 1, "a": 2 })";
    cam.autoRecalibration.min_grid_cells = 12;
    // AddCamera returns the new row id and also stores it in the caller's record, which the later
    // update relies on.
    const int32_t id = db.AddCamera(cam);
    EXPECT_EQ(cam.id, id);
    EXPECT_EQ(Cell("SELECT camera_plugin_options FROM camera"), R"({"a":2,"z":1})");
    EXPECT_EQ(Cell("SELECT autoRecalibrationMinGridCells FROM camera"), "9");

    // The copy carries the id assigned above, and that id selects the row to update.
    CamCfg update = cam;
    update.detector_options = "[1,2]";
    update.autoRecalibration.final_radius_px = 99.0;
    db.UpdateCamera(update);
    // UpdateCamera normalises what it stores but not the record passed in, so after the call the
    // caller's record and the row can differ.
    EXPECT_EQ(update.detector_options, "[1,2]") << "the caller's record changed";
    EXPECT_EQ(Cell("SELECT detector_options FROM camera"), "{}");
    // The final radius may not exceed the initial one, which this camera left at 12, so 99 is
    // stored as 12.
    EXPECT_EQ(Cell("SELECT autoRecalibrationFinalRadiusPx FROM camera"), "12.0");
}

TEST_F(ConfigRowsTest, UpdateCameraWithoutRowChangesNothing)
{
    CamCfg cam;
    cam.id = 42;
    // An unknown id is ignored without an exception, and no row is created. New cameras have to go
    // through AddCamera.
    db.UpdateCamera(cam);
    EXPECT_EQ(Cell("SELECT COUNT(*) FROM camera"), "0");
}

TEST_F(ConfigRowsTest, StationIsInsertedThenUpdated)
{
    StationCfg station;
    // An id of -1 marks a station that has no row yet. The first call inserts it and writes the
    // new id into the record.
    station.id = -1;
    station.name = "North";
    db.UpdateStation(station);
    ASSERT_GE(station.id, 0);
    station.name = "South";
    // The record now has a valid id, so the same call changes the existing row.
    db.UpdateStation(station);
    // Comparing the complete result also shows that the second call did not add another row.
    EXPECT_EQ(QueryRows(path, "SELECT id, name FROM station"), (test::TextRows{{std::to_string(station.id), "South"}}));
}

TEST_F(ConfigRowsTest, ConfigurationRoundTrip)
{
    Config config;
    config.data = "/srv/out";
    config.classifier_options = R"({ "k" : true })";
    config.overlayWatermark = true;
    db.UpdateCfg(config);
    ASSERT_GE(config.id, 0);
    // UpdateCfg normalises the caller's record too, unlike UpdateCamera.
    EXPECT_EQ(config.classifier_options, R"({"k":true})");
    config.data = "/srv/other";
    db.UpdateCfg(config);
    EXPECT_EQ(Cell("SELECT COUNT(*) FROM config"), "1");

    CamCfg cam;
    cam.name = "east";
    // Both members are set here so that the empty texts after loading show that the database does
    // not carry them.
    cam.outDir = "/stored/out";
    cam.layout = "flat";
    db.AddCamera(cam);
    StationCfg station;
    station.name = "Here";
    db.UpdateStation(station);

    Config loaded;
    // This is the opposite of what was saved, so a load that overwrote the flag would be noticed.
    loaded.overlayWatermark = false;
    // The three placeholder cameras must disappear: loading replaces the list and does not append
    // to it.
    loaded.cameras.resize(3);
    ASSERT_TRUE(db.LoadConfig(loaded));
    EXPECT_EQ(loaded.id, config.id);
    EXPECT_EQ(loaded.data, "/srv/other");
    EXPECT_EQ(loaded.classifier_options, R"({"k":true})");
    EXPECT_FALSE(loaded.overlayWatermark) << "the watermark flag is the record's own";
    EXPECT_EQ(loaded.station.name, "Here");
    ASSERT_EQ(loaded.cameras.size(), 1u);
    EXPECT_EQ(loaded.cameras[0].name, "east");
    EXPECT_EQ(loaded.cameras[0].outDir, "");
    EXPECT_EQ(loaded.cameras[0].layout, "");
}

TEST_F(ConfigRowsTest, EmptyConfigTableKeepsTheRecordButReplacesCameras)
{
    // UpdateCfg is not called in this test, so there is a camera row but no configuration row.
    CamCfg cam;
    cam.name = "only";
    db.AddCamera(cam);
    Config loaded;
    loaded.data = "/mine";
    loaded.id = 7;
    loaded.cameras.resize(2);
    // A missing configuration row does not count as a failure. The record keeps its own values,
    // while the cameras still come from the database.
    ASSERT_TRUE(db.LoadConfig(loaded));
    EXPECT_EQ(loaded.data, "/mine");
    EXPECT_EQ(loaded.id, 7);
    ASSERT_EQ(loaded.cameras.size(), 1u);
    EXPECT_EQ(loaded.cameras[0].name, "only");
}

TEST_F(ConfigRowsTest, FailingLoadLeavesTheRecordAsItWas)
{
    Config config;
    config.data = "/stored";
    db.UpdateCfg(config);
    {
        // The inner block closes this second connection before the load starts.
        db::Connection other(path);
        // The configuration row can still be read, but the cameras cannot. A load that filled the
        // record step by step could leave "/stored" in it next to the old cameras.
        other.Exec("DROP TABLE camera");
    }
    Config loaded;
    loaded.data = "/mine";
    loaded.cameras.resize(2);
    loaded.cameras[0].name = "kept";
    // The failure is reported by the return value and not by an exception.
    EXPECT_FALSE(db.LoadConfig(loaded));
    EXPECT_EQ(loaded.data, "/mine");
    ASSERT_EQ(loaded.cameras.size(), 2u);
    EXPECT_EQ(loaded.cameras[0].name, "kept");
}

// obs_id tells the rows apart in the checks, and a row with obs_id 3 is the one refused by the
// triggers of the failure tests.
CameraCalibrationStar Star(int obs)
{
    CameraCalibrationStar s;
    s.calibration_id = 999;  // replaced on save
    s.obs_id = obs;
    s.x = obs * 10.0;
    s.quality = 0.5f;
    return s;
}

CameraCalibrationMatch Match(int obs)
{
    CameraCalibrationMatch m;
    m.obs_id = obs;
    m.catalog_id = 100 + obs;
    return m;
}

TEST_F(ConfigRowsTest, CalibrationsStarsAndMatches)
{
    CameraCalibration calibration;
    calibration.camera_id = 3;
    // Inserting the same record twice makes two rows with different ids, because each insert
    // assigns a new one.
    const auto first = static_cast<int32_t>(db.Storage().Insert(calibration));
    const auto second = static_cast<int32_t>(db.Storage().Insert(calibration));
    calibration.camera_id = 4;
    db.Storage().Insert(calibration);
    const auto list = db.GetCalibrations(3);
    ASSERT_EQ(list.size(), 2u);
    // The list comes newest first, so the second calibration precedes the first.
    EXPECT_EQ(list[0].id, second);
    EXPECT_EQ(list[1].id, first);
    EXPECT_EQ(db.GetCalibrationById(first).camera_id, 3);
    // An unknown id throws, so callers do not have to recognise an empty record.
    EXPECT_THROW(db.GetCalibrationById(12345), db::NotFoundError);

    const std::vector<CameraCalibrationStar> stars = {Star(1), Star(2)};
    db.SaveCalibrationStars(first, stars);
    // A second calibration gets its own star, so that replacing or deleting the first one's rows
    // can be seen to leave it alone.
    db.SaveCalibrationStars(second, {Star(9)});
    EXPECT_EQ(stars[0].calibration_id, 999) << "the list itself is not changed";
    const auto read = db.GetCalibrationStars(first);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].calibration_id, first);
    EXPECT_EQ(read[1].obs_id, 2);
    // Saving replaces the whole set of that calibration, so an empty list removes its stars.
    db.SaveCalibrationStars(first, {});
    EXPECT_TRUE(db.GetCalibrationStars(first).empty());
    EXPECT_EQ(db.GetCalibrationStars(second).size(), 1u);

    db.SaveCalibrationMatches(first, {Match(1), Match(2), Match(3)});
    EXPECT_EQ(db.GetCalibrationMatches(first).size(), 3u);
    // The stars were cleared above and are saved again, so the deletion has both stars and matches
    // to remove.
    db.SaveCalibrationStars(first, stars);
    db.DeleteCalibration(first);
    EXPECT_TRUE(db.GetCalibrationMatches(first).empty());
    EXPECT_TRUE(db.GetCalibrationStars(first).empty());
    EXPECT_EQ(db.GetCalibrations(3).size(), 1u);
    EXPECT_EQ(db.GetCalibrationStars(second).size(), 1u);
}

// A trigger that raises on the third insert into `table` of one save.
void FailThirdInsert(const std::string& path, const std::string& table)
{
    // A trigger belongs to the database file, so one created over this connection also applies to
    // inserts made through db.
    db::Connection other(path);
    // The condition looks at the value of obs_id and does not count rows, so tests place the row
    // with obs_id 3 where the save should fail. ABORT undoes only the current statement; rows
    // inserted earlier have to be rolled back by the save itself.
    other.Exec("CREATE TRIGGER \"fail_third_" + table + "\" BEFORE INSERT ON \"" + table +
               "\" WHEN NEW.obs_id = 3 BEGIN SELECT RAISE(ABORT, 'third row refused'); END");
}

TEST_F(ConfigRowsTest, FailedSaveKeepsThePreviousRows)
{
    CameraCalibration calibration;
    const auto id = static_cast<int32_t>(db.Storage().Insert(calibration));
    db.SaveCalibrationStars(id, {Star(1), Star(2)});
    db.SaveCalibrationMatches(id, {Match(1), Match(2)});
    FailThirdInsert(path, "cameraCalibrationStar");
    FailThirdInsert(path, "cameraCalibrationMatch");
    // The two lists are joined without a separator, giving "1,21,2" for rows 1 and 2 in both
    // tables. That is enough here, since only equality before and after matters.
    const std::string before = QueryRows(path, "SELECT group_concat(obs_id) FROM cameraCalibrationStar")[0][0] +
                               QueryRows(path, "SELECT group_concat(obs_id) FROM cameraCalibrationMatch")[0][0];
    // When row 3 is refused, rows 4 and 5 have already been inserted, so the save has to bring
    // back rows 1 and 2 and drop the new ones.
    EXPECT_THROW(db.SaveCalibrationStars(id, {Star(4), Star(5), Star(3)}), db::SqliteError);
    EXPECT_THROW(db.SaveCalibrationMatches(id, {Match(4), Match(5), Match(3)}), db::SqliteError);
    EXPECT_EQ(QueryRows(path, "SELECT group_concat(obs_id) FROM cameraCalibrationStar")[0][0] +
                  QueryRows(path, "SELECT group_concat(obs_id) FROM cameraCalibrationMatch")[0][0],
              before);

    // Inside a caller's transaction only the failed save is undone.
    {
        db::Transaction outer = db.Storage().BeginTransaction();
        CameraCalibration other;
        other.camera_id = 77;
        db.Storage().Insert(other);
        // The failed save must undo its own work without ending the outer transaction; otherwise
        // the calibration for camera 77 would be lost or the commit would fail.
        EXPECT_THROW(db.SaveCalibrationStars(id, {Star(3)}), db::SqliteError);
        outer.Commit();
    }
    EXPECT_EQ(db.GetCalibrations(77).size(), 1u);
    // The two stars from before are still there, so the failed replacement was fully undone within
    // the outer transaction.
    EXPECT_EQ(db.GetCalibrationStars(id).size(), 2u);
}

TEST_F(ConfigRowsTest, FailedDeletionIsLoggedAndKeepsEverything)
{
    CameraCalibration calibration;
    const auto id = static_cast<int32_t>(db.Storage().Insert(calibration));
    db.SaveCalibrationStars(id, {Star(1)});
    db.SaveCalibrationMatches(id, {Match(1)});
    {
        db::Connection other(path);
        // The trigger blocks removal of the calibration row itself. The stars and matches must
        // then stay too, so the deletion has to work as a unit.
        other.Exec("CREATE TRIGGER keep BEFORE DELETE ON cameraCalibration BEGIN SELECT RAISE(ABORT, 'kept'); END");
    }
    // The capture starts after the setup, so only messages from the deletion are counted.
    test::LogCapture log;
    // Unlike the save functions, which throw, DeleteCalibration logs the error and returns
    // normally. Callers learn of a failure only from the log or by reading the rows again.
    db.DeleteCalibration(id);
    EXPECT_EQ(log.Texts(spdlog::level::err).size(), 1u);
    EXPECT_EQ(db.GetCalibrationStars(id).size(), 1u);
    EXPECT_EQ(db.GetCalibrationMatches(id).size(), 1u);
}

}  // namespace
