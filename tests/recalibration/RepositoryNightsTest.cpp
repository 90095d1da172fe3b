// The recalibration repository's frame, calibration state and night records
// on a real database file.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <regex>

#include "PersistenceFixture.h"
#include "TextRows.h"

namespace {

using namespace ov;
using test::QueryRows;
using Night = CameraAutoCalibrationNight;
using Status = RepositoryStatus;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Repository calls run against the fixture's database, while stored rows are read back with plain
// SQL on path. A wrong write therefore can't be hidden by a matching mistake in the repository's
// own loaders.
class RepositoryTest : public test::PersistenceTest {
protected:
    // The call is get-or-create, so repeating it with the same camera and key returns the stored
    // night, even a closed one, as long as the camera's incarnation is unchanged. A test that
    // needs a second night passes another key.
    Night OpenNight(int camera = 3, const std::string& key = "2026-01-01")
    {
        return repository.GetOrCreateNight(camera, key, 12, "fp", "solver", 2, 1000.0);
    }
};

TEST_F(RepositoryTest, LoadersReportMissingRows)
{
    // The text is seeded so that the checks below prove the loader clears it, not merely that it
    // leaves it alone.
    std::string error = "stale";
    // A camera without a calibration state is an ordinary answer, an empty result with an empty
    // error. The camera, calibration and candidate loaders name what is missing instead.
    EXPECT_FALSE(repository.LoadCalibrationState(4, &error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(repository.LoadCamera(4, &error));
    EXPECT_EQ(error, "camera_not_found");
    EXPECT_FALSE(repository.LoadCamera(-1, &error));
    EXPECT_EQ(error, "camera_not_found");
    EXPECT_FALSE(repository.LoadCalibration(9, &error));
    EXPECT_EQ(error, "calibration_not_found");
    EXPECT_FALSE(repository.LoadCandidate(9, &error));
    EXPECT_EQ(error, "candidate_not_found");
    // The error argument may be left out.
    EXPECT_FALSE(repository.LoadCamera(4));
    AddCamera(4);
    // The string still holds candidate_not_found from the earlier load, so a successful load has
    // to clear it as well.
    EXPECT_TRUE(repository.LoadCamera(4, &error));
    EXPECT_EQ(error, "");
}

TEST_F(RepositoryTest, CameraRowIsStoredUnderItsOwnIdOnce)
{
    CamCfg cam;
    cam.id = 7;
    cam.name = "seven";
    // Option text is stored in normal form: this object comes back without spaces and with its
    // keys sorted, as {"a":2,"b":1}. Text that does not parse and empty text both become {}.
    cam.camera_plugin_options = "{ \"b\": 1, \"a\": 2 }";
    cam.detector_options = "nonsense";
    cam.video_exporter_options = "";
    // The row below holds 9 for this 40, so the setting is not stored as given.
    cam.autoRecalibration.min_grid_cells = 40;
    repository.EnsureCameraRow(cam);
    EXPECT_EQ(QueryRows(path,
                        "SELECT id, name, camera_plugin_options, detector_options, video_exporter_options, "
                        "autoRecalibrationMinGridCells FROM camera"),
              (test::TextRows{{"7", "seven", R"({"a":2,"b":1})", "{}", "{}", "9"}}));
    // An existing id makes the call a no-op: the changed name is not written over the stored one.
    cam.name = "renamed";
    repository.EnsureCameraRow(cam);
    EXPECT_EQ(QueryRows(path, "SELECT name FROM camera")[0][0], "seven");

    cam.id = -1;
    // The inner catch checks the message and throws again, so that the macro can check the type.
    // Without the second throw the macro would see no exception and fail.
    EXPECT_THROW(
        {
            try {
                repository.EnsureCameraRow(cam);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "camera_id must be non-negative");
                throw;
            }
        },
        std::invalid_argument);
}

TEST_F(RepositoryTest, StateIsCreatedOnceWithAnIncarnation)
{
    // The row takes the calibration and fingerprint given here, and -1 stands for no calibration
    // in the previous and pending fields.
    const CameraCalibrationState state = repository.EnsureCalibrationState(3, 12, "fp");
    EXPECT_EQ(state.camera_id, 3);
    EXPECT_EQ(state.active_calibration_id, 12);
    EXPECT_EQ(state.previous_calibration_id, -1);
    EXPECT_EQ(state.pending_calibration_id, -1);
    EXPECT_EQ(state.root_fingerprint, "fp");
    EXPECT_TRUE(std::regex_match(state.incarnation_id, std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(state.updated_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    // Calibration 44 and the other fingerprint are ignored because the row exists. The incarnation
    // must stay the same too, since nights are looked up by it.
    const CameraCalibrationState again = repository.EnsureCalibrationState(3, 44, "other");
    EXPECT_EQ(again.active_calibration_id, 12);
    EXPECT_EQ(again.incarnation_id, state.incarnation_id);

    // A camera with no calibration and no fingerprint still gets an incarnation, so its nights can
    // be tagged.
    const CameraCalibrationState empty = repository.EnsureCalibrationState(4, -1, "");
    EXPECT_EQ(empty.active_calibration_id, -1);
    EXPECT_EQ(empty.root_fingerprint, "");
    EXPECT_EQ(empty.incarnation_id.size(), 32u);
    EXPECT_THROW(repository.EnsureCalibrationState(-1, 1, "x"), std::invalid_argument);
    EXPECT_NE(NewCameraIncarnationId(), NewCameraIncarnationId());
}

TEST_F(RepositoryTest, RepairTagsOnlyThisCamerasEmptyNights)
{
    // The rows are written by plain SQL to get a state without an incarnation. Night 1 belongs to
    // camera 3 and is untagged, night 2 already carries another incarnation, and night 3 is
    // untagged but belongs to camera 4.
    db::Connection c(path);
    c.Exec(
        "INSERT INTO camera_calibration_state (camera_id, active_calibration_id, updated_at) VALUES (3, 5, 'old');"
        "INSERT INTO camera_auto_calibration_night (id, camera_id, camera_incarnation_id, night_key) VALUES "
        "(1, 3, '', 'a'), (2, 3, 'elder', 'b'), (3, 4, '', 'c');");
    // The call finds the row and fills in only what is missing: active calibration 5 stays and 99
    // is not used, while the incarnation and the update time are new.
    const CameraCalibrationState state = repository.EnsureCalibrationState(3, 99, "x");
    EXPECT_EQ(state.active_calibration_id, 5);
    EXPECT_EQ(state.incarnation_id.size(), 32u);
    EXPECT_NE(state.updated_at, "old");
    // Night 1 alone takes the new incarnation. Tagging night 2 would move a night of an earlier
    // incarnation into this one, and tagging night 3 would cross cameras.
    EXPECT_EQ(QueryRows(path, "SELECT camera_incarnation_id FROM camera_auto_calibration_night ORDER BY id"),
              (test::TextRows{{state.incarnation_id}, {"elder"}, {""}}));
    EXPECT_EQ(QueryRows(path, "SELECT incarnation_id FROM camera_calibration_state")[0][0], state.incarnation_id);
}

TEST_F(RepositoryTest, NightIsCreatedOnceAndReturnedAsStored)
{
    // Both requests are refused before anything is written. The empty state table shows it,
    // because an accepted request also creates the camera's state row.
    EXPECT_THROW(repository.GetOrCreateNight(-1, "k", 1, "", "", 0, 1.0), std::invalid_argument);
    EXPECT_THROW(repository.GetOrCreateNight(3, "", 1, "", "", 0, 1.0), std::invalid_argument);
    EXPECT_TRUE(QueryRows(path, "SELECT * FROM camera_calibration_state").empty());

    const Night night = OpenNight();
    EXPECT_GE(night.id, 0);
    EXPECT_EQ(night.state, "Collecting");
    EXPECT_EQ(night.ended_at, 0.0);
    EXPECT_EQ(night.processed_count + night.qualified_count + night.rejected_count + night.queue_drop_count, 0);
    EXPECT_EQ(night.selected_candidate_id, -1);
    EXPECT_EQ(night.promoted_calibration_id, -1);
    // The joined text is empty only if each of the three parts is.
    EXPECT_EQ(night.final_reason + night.report_path + night.report_status, "");
    EXPECT_EQ(night.base_calibration_id, 12);
    EXPECT_EQ(night.solver_api_minor, 2);
    // The night is closed first so that the next call has something to preserve: a newly made
    // night would come back as Collecting.
    ASSERT_TRUE(repository.FinalizeWithoutUpdate(night.id, "done", 2000.0));
    // Every argument after the key differs from the stored row, and none of them takes effect on a
    // night that exists.
    const Night again = repository.GetOrCreateNight(3, "2026-01-01", 99, "other", "x", 9, 5.0);
    EXPECT_EQ(again.id, night.id);
    EXPECT_EQ(again.state, "FinalizedNoUpdate");
    EXPECT_EQ(again.base_calibration_id, 12);

    // A new incarnation starts with a fresh night under the same key.
    db::Connection(path).Exec("DELETE FROM camera_calibration_state");
    // With the state row gone, this call makes a new incarnation. The lookup includes it, so the
    // closed night no longer matches despite the same camera and key, and its row stays as it was.
    const Night fresh = OpenNight();
    EXPECT_NE(fresh.id, night.id);
    EXPECT_EQ(fresh.state, "Collecting");
    EXPECT_EQ(
        QueryRows(path, "SELECT state FROM camera_auto_calibration_night WHERE id = " + std::to_string(night.id))[0][0],
        "FinalizedNoUpdate");
}

// Night values are stored unchecked; the table layer refuses a non-finite one
// by its column, and no night row is left.
TEST_F(RepositoryTest, NonFiniteStartTimeIsRefusedByTheTableLayer)
{
    // A try block is used because the message is examined for the column name. ADD_FAILURE is
    // reached only if the call returns normally.
    try {
        repository.GetOrCreateNight(3, "k", 1, "fp", "s", 0, kNaN);
        ADD_FAILURE() << "stored";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("started_at"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(QueryRows(path, "SELECT * FROM camera_auto_calibration_night").empty());
    // The refused attempt does not block the key: a valid start time opens the night afterwards.
    EXPECT_EQ(OpenNight(3, "k").state, "Collecting");
}

TEST_F(RepositoryTest, OpenNightsAreListedNewestFirstWithinTheLimit)
{
    std::string error = "stale";
    // Camera 3 has no state row yet, which gives an empty list and no error.
    EXPECT_TRUE(repository.LoadOpenNightsForCamera(3, 5, &error).empty());
    EXPECT_EQ(error, "");
    // The state has to exist before the nights are inserted, since each row must carry its
    // incarnation to be listed.
    const CameraCalibrationState state = repository.EnsureCalibrationState(3, 1, "fp");
    db::Connection c(path);
    std::string sql;
    // Of 105 nights, 50 and 51 are closed, leaving 103 open, which is more than the cap of 100.
    // Nights 1 and 2 share the start time 5000 and the others start at their own id, so the order
    // is 2, 1, 105, 104 and so on down to 6. Nights 50 and 51 lie inside that span and would show
    // up if the state were not filtered.
    for (int i = 1; i <= 105; ++i) {
        sql +=
            "INSERT INTO camera_auto_calibration_night (id, camera_id, camera_incarnation_id, night_key, state, "
            "started_at) VALUES (" +
            std::to_string(i) + ", 3, '" + state.incarnation_id + "', 'k" + std::to_string(i) + "', '" +
            (i == 50   ? "Activated"
             : i == 51 ? "FinalizedNoUpdate"
             : i % 2   ? "Collecting"
                       : "Pending") +
            "', " + std::to_string(i <= 2 ? 5000 : i) + ");";
    }
    // This night has the latest start of all but another incarnation, so it must stay out of the
    // list instead of leading it.
    sql +=
        "INSERT INTO camera_auto_calibration_night (id, camera_id, camera_incarnation_id, night_key, started_at) "
        "VALUES (200, 3, 'elder', 'z', 9999);";
    c.Exec(sql);
    // A limit of zero and a negative camera give an empty list, not an exception.
    EXPECT_TRUE(repository.LoadOpenNightsForCamera(3, 0).empty());
    EXPECT_TRUE(repository.LoadOpenNightsForCamera(-1, 5).empty());
    // The request for 500 is cut to 100 rows.
    const auto nights = repository.LoadOpenNightsForCamera(3, 500, &error);
    ASSERT_EQ(nights.size(), 100u);
    EXPECT_EQ(nights[0].id, 2) << "equal start times: larger id first";
    EXPECT_EQ(nights[1].id, 1);
    EXPECT_EQ(nights[2].id, 105);
    for (const Night& n : nights) {
        EXPECT_NE(n.id, 50);
        EXPECT_NE(n.id, 51);
        EXPECT_NE(n.id, 200);
    }
}

TEST_F(RepositoryTest, NightLifecycleWordsAndStatuses)
{
    // All the cases act on this one night and run in the order listed, so each depends on the
    // state its predecessors left. Moving or inserting a case can change the results after it.
    const Night night = OpenNight();
    const int id = night.id;
    struct Case {
        const char* what;
        // The calls are stored, not made, while the table is built. They run one by one in the
        // loop below.
        std::function<RepositoryOperationResult()> run;
        Status status;
        const char* reason;
    };
    // The night goes from Collecting to Finalizing to FinalizedNoUpdate. Refused requests come
    // first and must leave no trace. Once the night is finalizing, separate queue drops are
    // refused, but finalizing again may still add its own. Closing works once, and a report result
    // is accepted even after closing. A generated report needs a path, a failed one must have
    // none, and the status word is case-sensitive.
    const std::vector<Case> cases = {
        {"finalize: time 0", [&] { return repository.MarkNightFinalizingDetailed(id, 0.0, 0); }, Status::InvalidRequest,
         "invalid_finalization_request"},
        {"finalize: negative time", [&] { return repository.MarkNightFinalizingDetailed(id, -1.0, 0); },
         Status::InvalidRequest, "invalid_finalization_request"},
        {"finalize: inf", [&] { return repository.MarkNightFinalizingDetailed(id, kInf, 0); }, Status::InvalidRequest,
         "invalid_finalization_request"},
        {"finalize: NaN", [&] { return repository.MarkNightFinalizingDetailed(id, kNaN, 0); }, Status::InvalidRequest,
         "invalid_finalization_request"},
        {"finalize: negative drops", [&] { return repository.MarkNightFinalizingDetailed(id, 5.0, -1); },
         Status::InvalidRequest, "invalid_finalization_request"},
        {"drops: negative", [&] { return repository.AddQueueDropsDetailed(id, -1); }, Status::InvalidRequest,
         "invalid_queue_drop_request"},
        {"drops: unknown night", [&] { return repository.AddQueueDropsDetailed(999, 1); }, Status::NotFound,
         "night_not_found"},
        {"drops: 2", [&] { return repository.AddQueueDropsDetailed(id, 2); }, Status::Ok, ""},
        {"drops: 0", [&] { return repository.AddQueueDropsDetailed(id, 0); }, Status::Ok, ""},
        {"report: generated without path", [&] { return repository.RecordReportResultDetailed(id, "", "generated"); },
         Status::InvalidRequest, "invalid_report_result"},
        {"report: failed with path",
         [&] { return repository.RecordReportResultDetailed(id, "/r.json", "report_generation_failed"); },
         Status::InvalidRequest, "invalid_report_result"},
        {"report: letter case", [&] { return repository.RecordReportResultDetailed(id, "/r.json", "Generated"); },
         Status::InvalidRequest, "invalid_report_result"},
        {"report: unknown night", [&] { return repository.RecordReportResultDetailed(999, "/r", "generated"); },
         Status::NotFound, "night_not_found"},
        {"finalize: 0 drops", [&] { return repository.MarkNightFinalizingDetailed(id, 3000.0, 0); }, Status::Ok, ""},
        {"finalize again adds drops", [&] { return repository.MarkNightFinalizingDetailed(id, 4000.0, 3); }, Status::Ok,
         ""},
        {"drops on finalizing", [&] { return repository.AddQueueDropsDetailed(id, 1); }, Status::WrongState,
         "night_not_collecting"},
        {"close: time NaN", [&] { return repository.FinalizeWithoutUpdateDetailed(id, "r", kNaN); },
         Status::InvalidRequest, "invalid_finalize_without_update_request"},
        {"close: unknown night", [&] { return repository.FinalizeWithoutUpdateDetailed(999, "r", 1.0); },
         Status::NotFound, "night_not_found"},
        {"close with empty reason", [&] { return repository.FinalizeWithoutUpdateDetailed(id, "", 5000.0); },
         Status::Ok, ""},
        {"close again", [&] { return repository.FinalizeWithoutUpdateDetailed(id, "r", 6000.0); }, Status::WrongState,
         "night_not_open"},
        {"finalize a closed night", [&] { return repository.MarkNightFinalizingDetailed(id, 6000.0, 1); },
         Status::WrongState, "night_not_collecting"},
        {"report on a closed night", [&] { return repository.RecordReportResultDetailed(id, "/a.json", "generated"); },
         Status::Ok, ""},
        {"second report overwrites",
         [&] { return repository.RecordReportResultDetailed(id, "", "report_generation_failed"); }, Status::Ok, ""},
    };
    for (const Case& c : cases) {
        const RepositoryOperationResult r = c.run();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.reason, c.reason) << c.what;
    }
    // The drops are 2 + 0 from the separate calls and 0 + 3 from the two finalizing calls, 5 in
    // all. The end time is that of the successful close at 5000, not the 3000 of the first
    // finalizing or the refused 6000. The failed report also cleared the path /a.json.
    EXPECT_EQ(QueryRows(path,
                        "SELECT state, ended_at, queue_drop_count, final_reason, report_path, report_status "
                        "FROM camera_auto_calibration_night"),
              (test::TextRows{{"FinalizedNoUpdate", "5000.0", "5", "", "", "report_generation_failed"}}));
    // The short forms reduce the result to success or failure, so a closed night and an invalid id
    // both read as false here.
    EXPECT_TRUE(repository.AddQueueDrops(OpenNight(3, "k2").id, 1));
    EXPECT_FALSE(repository.AddQueueDrops(id, 1));
    EXPECT_FALSE(repository.MarkNightFinalizing(-1, 1.0, 0));
    EXPECT_FALSE(repository.FinalizeWithoutUpdate(id, "x", 1.0));
    EXPECT_TRUE(repository.RecordReportResult(id, "/b.json", "generated"));
}

TEST_F(RepositoryTest, FinalizingKeepsItsFirstEndTimeAndDropsSaturate)
{
    const Night night = OpenNight();
    // One below the largest int, then 5 more, would overflow. The counter stops at 2147483647 and
    // the call still succeeds, as do the later additions of 7 and of the largest int.
    ASSERT_TRUE(repository.AddQueueDrops(night.id, std::numeric_limits<int>::max() - 1));
    ASSERT_TRUE(repository.AddQueueDrops(night.id, 5));
    ASSERT_TRUE(repository.MarkNightFinalizing(night.id, 100.0, 7));
    // Finalizing again succeeds and adds its drops, but the end time stays at the first call's
    // 100.
    ASSERT_TRUE(repository.MarkNightFinalizing(night.id, 200.0, std::numeric_limits<int>::max()));
    EXPECT_EQ(QueryRows(path, "SELECT state, ended_at, queue_drop_count FROM camera_auto_calibration_night"),
              (test::TextRows{{"Finalizing", "100.0", "2147483647"}}));
    // Closing, unlike repeated finalizing, replaces the end time.
    ASSERT_TRUE(repository.FinalizeWithoutUpdate(night.id, "why", 300.0));
    EXPECT_EQ(QueryRows(path, "SELECT state, ended_at, final_reason FROM camera_auto_calibration_night"),
              (test::TextRows{{"FinalizedNoUpdate", "300.0", "why"}}));
}

TEST_F(RepositoryTest, NullMutexWorksSingleThreaded)
{
    // This repository shares the fixture's database but has no mutex, and it must still create,
    // change and list nights.
    EventRecalibrationRepository alone(db, nullptr);
    const Night night = alone.GetOrCreateNight(1, "k", 1, "fp", "s", 0, 1.0);
    EXPECT_TRUE(alone.MarkNightFinalizing(night.id, 2.0, 0));
    // A night that is finalizing still counts as open.
    EXPECT_EQ(alone.LoadOpenNightsForCamera(1, 2).size(), 1u);
}

TEST(CanonicalReportPathTest, Forms)
{
    test::TempDir dir;
    std::filesystem::create_directories(dir / "real/cam1");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    // The expected path is resolved as well, because the temporary directory may itself lie behind
    // a symbolic link.
    const std::filesystem::path real = std::filesystem::canonical(dir / "real/cam1");
    // Neither x nor img.png exists. The existing part is resolved through the link to real/cam1,
    // and the rest is tidied by text alone: ./x/../img.png becomes img.png.
    EXPECT_EQ(CanonicalReportPath(dir / "link/cam1/./x/../img.png"), real / "img.png");
    EXPECT_EQ(CanonicalReportPathString((dir / "link/cam1/a.json").string()), (real / "a.json").string());
    // With no existing part to resolve, the path is only tidied and stays relative.
    EXPECT_EQ(CanonicalReportPath("ov_no_such_dir_a/./b/../c"), std::filesystem::path("ov_no_such_dir_a/c"));
    EXPECT_EQ(CanonicalReportPath(""), std::filesystem::path(""));
}

// ---- Nothing half-written ---------------------------------------------------------

struct WriteCase {
    // Also becomes part of the test's name, so it must stay unique after the spaces are replaced.
    const char* name;
    const char* event;  // the last write the operation makes
    // Together with the event this picks the write at which the abort and kill tests interrupt the
    // operation.
    const char* table;
    // Makes the rows the operation needs.
    std::function<void(test::PersistenceTest&, EventRecalibrationRepository&)> setup;
    // Runs the operation; true when it reports success.
    std::function<bool(EventRecalibrationRepository&)> run;
};

bool Ok(const RepositoryOperationResult& r)
{
    return r.status == Status::Ok;
}

// Night 1 of camera 3, collecting, under a state row with an incarnation.
void CollectingNight(test::PersistenceTest&, EventRecalibrationRepository& repository)
{
    // The operations below address the night as id 1, which relies on this being the first night
    // in an empty table.
    repository.GetOrCreateNight(3, "2026-01-01", 1, "fp", "s", 0, 10.0);
}

// Each run must be repeatable after a failure, since the tests call it once under interference and
// once more without it. It returns false only for a failure to store. The list is built anew on
// every call and is also used while tests are registered, so it can't depend on a fixture.
std::vector<WriteCase> WriteCases()
{
    return {
        {"camera row", "UPDATE", "camera", [](auto&, auto&) {},
         [](EventRecalibrationRepository& r) {
             // No such row exists beforehand, so an interrupted update means that the row inserted
             // earlier in the same operation must vanish too.
             CamCfg cam;
             cam.id = 7;
             try {
                 r.EnsureCameraRow(cam);
                 return true;
             } catch (const std::exception&) {
                 return false;
             }
         }},
        {"incarnation repair", "UPDATE", "camera_auto_calibration_night",
         [](auto& t, auto&) {
             // The state and the night both lack an incarnation, so the repair writes two tables.
             // Interrupting the later write, to the night, must also undo the new incarnation in
             // the state row.
             db::Connection(t.DbPath())
                 .Exec(
                     "INSERT INTO camera_calibration_state (camera_id) VALUES (3);"
                     "INSERT INTO camera_auto_calibration_night (camera_id, night_key) VALUES (3, 'k');");
         },
         [](EventRecalibrationRepository& r) {
             try {
                 r.EnsureCalibrationState(3, 1, "fp");
                 return true;
             } catch (const std::exception&) {
                 return false;
             }
         }},
        {"mark finalizing", "UPDATE", "camera_auto_calibration_night", CollectingNight,
         [](EventRecalibrationRepository& r) {
             // Success gives true and a storage failure gives false. Any other reason throws, so a
             // request refused for a wrong state or a bad argument can't pass for the failure the
             // test expects.
             const auto result = r.MarkNightFinalizingDetailed(1, 100.0, 2);
             return Ok(result) ||
                    (result.reason != "finalization_persistence_failed" ? throw std::logic_error(result.reason)
                                                                        : false);
         }},
        {"queue drops", "UPDATE", "camera_auto_calibration_night", CollectingNight,
         [](EventRecalibrationRepository& r) {
             // The retry needs the night still collecting, because drops are refused in other
             // states.
             const auto result = r.AddQueueDropsDetailed(1, 2);
             return Ok(result) ||
                    (result.reason != "queue_drop_persistence_failed" ? throw std::logic_error(result.reason) : false);
         }},
        {"finalize without update", "UPDATE", "camera_auto_calibration_night", CollectingNight,
         [](EventRecalibrationRepository& r) {
             // Closing works only once. Had the interrupted attempt closed the night, the retry
             // would report night_not_open and throw here.
             const auto result = r.FinalizeWithoutUpdateDetailed(1, "why", 100.0);
             return Ok(result) || (result.reason != "finalize_without_update_persistence_failed"
                                       ? throw std::logic_error(result.reason)
                                       : false);
         }},
        {"report result", "UPDATE", "camera_auto_calibration_night", CollectingNight,
         [](EventRecalibrationRepository& r) {
             // The night stays in Collecting throughout, as recording a report does not need a
             // closed night.
             const auto result = r.RecordReportResultDetailed(1, "/r.json", "generated");
             return Ok(result) ||
                    (result.reason != "report_result_persistence_failed" ? throw std::logic_error(result.reason)
                                                                         : false);
         }},
    };
}

class HalfWrittenTest : public test::PersistenceTest, public ::testing::WithParamInterface<int> {
protected:
    // The case is returned by value because the list it is taken from is a temporary.
    WriteCase Case() { return WriteCases()[GetParam()]; }
};

TEST_P(HalfWrittenTest, AbortedLastWriteLeavesTheTables)
{
    const WriteCase c = Case();
    c.setup(*this, repository);
    // Taken after the setup, so the comparison covers just what the operation did.
    const std::string before = Dump();
    AbortWrites(c.event, c.table);
    EXPECT_FALSE(c.run(repository));
    // The block has to be lifted before the retry, which would otherwise fail in the same way.
    AllowWrites();
    EXPECT_EQ(Dump(), before);
    // The retry uses the same repository, so it also shows that the failure left no unfinished
    // transaction on its connection.
    EXPECT_TRUE(c.run(repository));
}

TEST_P(HalfWrittenTest, KilledProcessLeavesTheTables)
{
    const WriteCase c = Case();
    c.setup(*this, repository);
    const std::string before = Dump();
    // The operation uses the repository it is handed, not the fixture's. Its result is dropped
    // because the process is killed before it can report one.
    KillInside(c.event, c.table, [&](EventRecalibrationRepository& r) { c.run(r); });
    {
        // The inner scope closes this handle before the tables are read.
        DataBase reopened(path);  // rolls the hot journal back
    }
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(c.run(repository));
}

TEST_P(HalfWrittenTest, CommitKeptWaitingIsAFailure)
{
    const WriteCase c = Case();
    c.setup(*this, repository);
    const std::string before = Dump();
    // The event and table of the case play no part here: the writes themselves go through and the
    // commit is what fails. The operation must report that and undo its writes, or the rows would
    // differ once the reader is gone.
    WithReaderHoldingLock([&] { EXPECT_FALSE(c.run(repository)); });
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(c.run(repository));
}

// The upper end of the range is exclusive, so the parameters are exactly the valid indexes and a
// new case is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Operations, HalfWrittenTest, ::testing::Range(0, static_cast<int>(WriteCases().size())),
                         [](const auto& info) {
                             std::string name = WriteCases()[info.param].name;
                             for (char& ch : name) {
                                 // Test names allow only letters, digits and underscores, so
                                 // "camera row" becomes camera_row. The cast is needed because
                                 // isalnum is undefined for negative char values.
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

}  // namespace
