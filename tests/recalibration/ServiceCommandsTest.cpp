// The operator commands over a real database file, in each state a camera's
// calibration can be in: listing candidates, cancelling a pending
// calibration, rolling back, following a calibration changed by hand,
// invalidating a camera and taking new settings.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "NightFixture.h"
#include "TextRows.h"
#include "recalibration/ObservingNight.h"
#include "support/LogCapture.h"

namespace {

using namespace ov;
using test::QueryRows;
using test::Reasons;
using test::ServiceTest;
using Impl = EventRecalibrationService::Impl;

constexpr double kNoon = 1718020800.0;      // 2024-06-10 12:00 UTC: day at 0 N, 0 E
constexpr double kMidnight = 1718064000.0;  // 2024-06-11 00:00 UTC: night "2024-06-10"

// Camera 1 on base A of lineage R, with a previous calibration P of the same
// lineage in its state row; each test puts it into one more state.
class CommandsTest : public ServiceTest {
protected:
    // Leaves camera 1's state row with the base active, P as previous and nothing pending. The
    // order matters: StoreLineageCalibration reads `root`, so that must be set first, and the
    // UPDATE needs the row that EnsureCalibrationState makes.
    void SetUp() override
    {
        station.latitude = 0.0f;
        station.longitude = 0.0f;
        station.utcoffset = 0.0f;
        clocks.wall = kNoon;
        camera = CalibratedCamera(1);
        const CalibrationSnapshot base = Loaded(camera);
        baseId = base.calibration_id;
        root = base.root_fingerprint;
        repository.EnsureCalibrationState(1, baseId, root);
        previousId = StoreLineageCalibration(0.01);
        // There is no WHERE clause because camera 1 is the only camera set up at this point.
        Exec("UPDATE camera_calibration_state SET previous_calibration_id = " + std::to_string(previousId));
    }

    // A calibration of the camera's lineage, its pointing moved by `dra`.
    int32_t StoreLineageCalibration(double dra)
    {
        // The offset is in radians. P uses 0.01 and the pending calibration 0.02, so base,
        // previous and pending all differ in pointing.
        CalibrationSnapshot snapshot = test::UsableSnapshot(1);
        snapshot.solution.pointing.ra0_rad += dra;
        return StoreCalibration(snapshot, root, 1, "event_stack");
    }

    // A calibration waiting for activation, promoted by a "Pending" night.
    int32_t MakePending()
    {
        // Writes the two rows that must agree: the night names the calibration it promoted, and
        // the state row names the same one as pending. Tests call this before starting the
        // service, which reads the pending state from the database at start.
        const int32_t pending = StoreLineageCalibration(0.02);
        const auto night = Night(camera, "2024-06-08");
        Exec("UPDATE camera_auto_calibration_night SET state = 'Pending', promoted_calibration_id = " +
             std::to_string(pending) + " WHERE id = " + std::to_string(night.id));
        Exec("UPDATE camera_calibration_state SET pending_calibration_id = " + std::to_string(pending) +
             " WHERE camera_id = 1");
        return pending;
    }

    // Reads the row from the database file, not from the service's memory, as
    // "active,previous,pending". With base 1 and previous 2 and nothing pending it gives "1,2,-1";
    // without a row it gives "none".
    std::string StateRow()
    {
        const auto rows = QueryRows(path,
                                    "SELECT active_calibration_id, previous_calibration_id, "
                                    "pending_calibration_id FROM camera_calibration_state WHERE camera_id = 1");
        return rows.empty() ? "none" : rows[0][0] + "," + rows[0][1] + "," + rows[0][2];
    }

    // Gives the state at index 0 and the final reason at index 1. A missing night makes at(0)
    // throw, which fails the test instead of comparing against nothing.
    std::vector<std::string> NightRow(int32_t id)
    {
        return QueryRows(path, "SELECT state, final_reason FROM camera_auto_calibration_night WHERE id = " +
                                   std::to_string(id))
            .at(0);
    }

    // Its activeCalibrationId has to match the database whenever a service is started from it, so
    // tests that change the active calibration either reset the tables or update this copy.
    CamCfg camera;
    int32_t baseId = -1;
    int32_t previousId = -1;
    std::string root;
};

// The limit is held to the range 0 to 1000, so a negative one yields no rows instead of an error
// or an unlimited query.
TEST_F(CommandsTest, GetCandidatesClampsTheLimit)
{
    auto impl = Started({camera});
    const auto night = Night(camera);
    CameraAutoCalibrationCandidate row;
    row.night_id = night.id;
    row.camera_id = 1;
    row.event_id = 1;
    row.event_time = 1717950100.0;
    row.image_path = "/data/e.png";
    row.status = "Rejected";
    row.reject_reason = "too_few_stars";
    row.quality_json = "{}";
    repository.SaveCandidate(row, baseId, root);
    // 1100 more rows of the same night in one statement.
    std::string columns;
    // The column list is read from the table itself, so the copy below keeps working when columns
    // are added. `id` is left out so that the database gives each copied row its own.
    for (const auto& c : QueryRows(path, "SELECT name FROM pragma_table_info('camera_auto_calibration_candidate')"))
        if (c[0] != "id")
            columns += (columns.empty() ? "" : ",") + ("\"" + c[0] + "\"");
    // The counter n yields 1100 rows and is joined with the single saved candidate, which makes
    // 1101 rows in all. That is more than the cap, so the answers of 1000 come from the clamp and
    // not from the table running out.
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
        "INSERT INTO camera_auto_calibration_candidate (" +
        columns + ") SELECT " + columns + " FROM camera_auto_calibration_candidate, n");

    const struct {
        int32_t limit;
        size_t rows;
    } cases[] = {{-5, 0}, {0, 0}, {1, 1}, {999, 999}, {1000, 1000}, {5000, 1000}, {INT32_MAX, 1000}};
    for (const auto& c : cases)
        EXPECT_EQ(impl->GetCandidates(1, c.limit).size(), c.rows) << c.limit;
    // An invalid id and a camera without candidates are both answered with an empty list.
    EXPECT_TRUE(impl->GetCandidates(-1, 10).empty());
    EXPECT_TRUE(impl->GetCandidates(7, 10).empty());
    // A database that fails the query answers an empty list.
    Exec("ALTER TABLE camera_auto_calibration_candidate RENAME TO moved");
    // This has to stay the last check, because the table is not renamed back.
    EXPECT_TRUE(impl->GetCandidates(1, 10).empty());
}

TEST_F(CommandsTest, CancelPending)
{
    // Without a pending calibration: refused, and the camera is cut off.
    {
        auto impl = Started({camera});
        // Admission is switched on first, so that finding it off afterwards can only be the
        // command's work.
        Edit(*impl, 1, [](CameraState& c) { c.eligible = true; });
        // Even a refused cancel raises the runtime token by one, so the value from before the call
        // is needed for comparison.
        const uint64_t token = Runtime(*impl, 1).runtime_token;
        test::LogCapture log;
        std::string error;
        EXPECT_FALSE(impl->CancelPending(1, &error));
        EXPECT_EQ(error, "no_pending_calibration");
        EXPECT_EQ(Reasons(log), std::vector<std::string>{"cancel_failed"});
        EXPECT_FALSE(Runtime(*impl, 1).eligible);
        EXPECT_EQ(Runtime(*impl, 1).runtime_token, token + 1);
        // The error text is optional: a caller may pass null and still gets the refusal.
        EXPECT_FALSE(impl->CancelPending(1, nullptr));
    }
    // With one: the night that promoted it closes, the camera is rebuilt.
    const int32_t pending = MakePending();
    // A new service is needed here, since the pending calibration was written straight to the
    // database and is picked up at start. The earlier service is already gone with its block.
    auto impl = Started({camera});
    ASSERT_EQ(Runtime(*impl, 1).status.state, "Pending");
    ASSERT_EQ(Runtime(*impl, 1).status.pending_calibration_id, pending);
    test::LogCapture log;
    // The text is filled beforehand to show that success clears it.
    std::string error = "stale";
    EXPECT_TRUE(impl->CancelPending(1, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(Reasons(log), std::vector<std::string>{"pending_cancelled"});
    // Only the pending column changes. Cancelling leaves the active and the previous calibration
    // as they were.
    EXPECT_EQ(StateRow(), std::to_string(baseId) + "," + std::to_string(previousId) + ",-1");
    EXPECT_EQ(Runtime(*impl, 1).status.pending_calibration_id, -1);
    EXPECT_EQ(store.Get(1)->calibration_id, baseId);
}

// Each refusal must leave the database untouched. A camera the service holds also logs
// rollback_failed, while cameras 9 and 2, which it does not hold, log nothing.
TEST_F(CommandsTest, RollbackRefusals)
{
    CamCfg other = CalibratedCamera(2);  // a state row, not held by the service
    repository.EnsureCalibrationState(2, Loaded(other).calibration_id, Loaded(other).root_fingerprint);
    Exec("UPDATE camera_calibration_state SET previous_calibration_id = " + std::to_string(previousId) +
         " WHERE camera_id = 2");
    const int32_t pending = MakePending();
    (void)pending;
    auto impl = Started({camera, BareCamera(3)});
    // The row goes after the start, so the service holds camera 3 while the database has no state
    // for it.
    Exec("DELETE FROM camera_calibration_state WHERE camera_id = 3");
    // Taken once all rows are in place, so every case can be compared with the same dump.
    const std::string before = Dump();

    const struct {
        const char* name;
        int32_t camera;
        const char* error;
        std::vector<std::string> reasons;
    } cases[] = {
        {"pending", 1, "pending_calibration_exists", {"rollback_failed"}},
        {"no state row", 3, "calibration_state_not_found", {"rollback_failed"}},
        {"unknown camera", 9, "calibration_state_not_found", {}},
        {"not held", 2, "suspension_persistence_failed", {}},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        std::string error;
        EXPECT_FALSE(impl->RollbackPrevious(c.camera, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(Reasons(log), c.reasons) << c.name;
        EXPECT_EQ(Dump(), before) << c.name;
    }
    EXPECT_EQ(Runtime(*impl, 1).status.state, "Pending");

    // Collecting without a previous calibration: refused before the night
    // is closed for it.
    Exec(
        "UPDATE camera_calibration_state SET previous_calibration_id = -1, pending_calibration_id = -1 "
        "WHERE camera_id = 1");
    const auto night = Night(camera, "2024-06-10");
    // The night was added after the start, so the runtime state is set by hand to match the open
    // row.
    Edit(*impl, 1, [&](CameraState& s) {
        s.night_id = night.id;
        s.status.night_key = night.night_key;
        s.status.state = "Collecting";
    });
    test::LogCapture log;
    std::string error;
    EXPECT_FALSE(impl->RollbackPrevious(1, &error));
    EXPECT_EQ(error, "no_previous_calibration");
    EXPECT_EQ(NightRow(night.id)[0], "Collecting");
    EXPECT_EQ(Runtime(*impl, 1).status.state, "Collecting");
    EXPECT_EQ(Reasons(log), std::vector<std::string>{"rollback_failed"});
}

// Runs the rollback with and without an open night. Both swap the active and previous
// calibrations; with a night open, it is closed first, which gives the extra rollback_requested
// reason.
TEST_F(CommandsTest, RollbackRestoresThePreviousCalibration)
{
    const struct {
        const char* name;
        bool collecting;
        std::vector<std::string> reasons;
    } cases[] = {
        {"idle", false, {"rollback_activated"}},
        {"collecting", true, {"rollback_requested", "rollback_activated"}},
    };
    for (const auto& c : cases) {
        // A rollback swaps the two ids, so each case must put them back. Otherwise the second case
        // would start from P and roll back to the base.
        Exec("UPDATE camera_calibration_state SET active_calibration_id = " + std::to_string(baseId) +
             ", previous_calibration_id = " + std::to_string(previousId));
        Exec("UPDATE camera SET activeCalibrationId = " + std::to_string(baseId));
        Exec("DELETE FROM camera_auto_calibration_night");
        // The store still holds what the last case activated, so it is emptied before the next
        // service loads the camera.
        store.Remove(1);
        int32_t nightId = -1;
        if (c.collecting)
            nightId = Night(camera, "2024-06-09").id;
        auto impl = Started({camera});
        ASSERT_EQ(Runtime(*impl, 1).status.state, c.collecting ? "Collecting" : "Idle") << c.name;
        Edit(*impl, 1, [](CameraState& s) { s.eligible = true; });
        const std::string nights = c.collecting ? "" : Dump();

        test::LogCapture log;
        std::string error;
        EXPECT_TRUE(impl->RollbackPrevious(1, &error)) << c.name << ": " << error;
        EXPECT_EQ(error, "") << c.name;
        EXPECT_EQ(Reasons(log), c.reasons) << c.name;
        // The old active calibration becomes the previous one: with base 1 and P 2 the row goes
        // from "1,2,-1" to "2,1,-1". A second rollback would therefore have a calibration to
        // return to.
        EXPECT_EQ(StateRow(), std::to_string(previousId) + "," + std::to_string(baseId) + ",-1") << c.name;
        const CameraState s = Runtime(*impl, 1);
        EXPECT_EQ(s.snapshot.calibration_id, previousId) << c.name;
        EXPECT_EQ(s.status.base_calibration_id, previousId) << c.name;
        // The camera was admitting work before the command, so this shows that a successful
        // rollback leaves admission off.
        EXPECT_FALSE(s.eligible) << c.name;
        EXPECT_EQ(store.Get(1)->calibration_id, previousId) << c.name;
        if (c.collecting) {
            // The database row and the runtime state must tell the same story about the closed
            // night, so both are checked for state and reason.
            EXPECT_EQ(NightRow(nightId), (std::vector<std::string>{"FinalizedNoUpdate", "rollback_requested"}));
            EXPECT_EQ(s.status.state, "FinalizedNoUpdate");
            EXPECT_EQ(s.status.last_reason, "rollback_requested");
            EXPECT_EQ(s.finished_night_key, "2024-06-09");
        } else {
            EXPECT_EQ(s.status.state, "Idle");
        }
        // The service is stopped before the next case resets the tables it works on.
        impl->Stop(std::chrono::milliseconds(0));
    }
}

TEST_F(CommandsTest, InvalidateCamera)
{
    auto impl = Started({camera});
    // Added after the start, so the runtime stays Idle while the database has an open night.
    // Invalidation must close it from the database, not from what the service remembers.
    const auto night = Night(camera, "2024-06-09");
    const std::string before = Dump();
    CamCfg otherId = camera;
    otherId.id = 2;

    // Refusals are decided before anything is locked: they return while
    // another thread holds the control mutex.
    std::promise<void> held;
    // `held` tells the test that the lock is really taken, and `release` lets the holder go. A
    // refusal that tried to lock the control mutex would hang here instead of returning.
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(impl->control_mutex);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const struct {
        const char* name;
        int32_t camera;
        std::string reason;
        const CamCfg* replacement;
    } refusals[] = {
        {"negative id", -1, "operator", nullptr},
        {"empty reason", 1, "", nullptr},
        {"replacement of another camera", 1, "operator", &otherId},
    };
    for (const auto& c : refusals) {
        std::string error = "stale";
        EXPECT_FALSE(impl->InvalidateCamera(c.camera, c.reason, &error, c.replacement)) << c.name;
        EXPECT_EQ(error, "invalid_camera_invalidation") << c.name;
    }
    // Must come before the join, which would otherwise wait for a thread that is still waiting for
    // this signal.
    release.set_value();
    holder.join();
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(Runtime(*impl, 1).status.state, "Idle");

    // A replacement for a camera without a row: the repository's word.
    CamCfg stranger;
    // The replacement's id matches the camera being invalidated, so the argument check passes and
    // the call gets as far as the repository.
    stranger.id = 9;
    std::string error;
    EXPECT_FALSE(impl->InvalidateCamera(9, "operator", &error, &stranger));
    EXPECT_EQ(error, "replacement_camera_not_found");

    test::LogCapture log;
    error = "stale";
    // Moving the clock by a minute makes the night's end time recognisable as the moment of the
    // invalidation, 1718020860, and not the start of the test.
    clocks.wall = kNoon + 60.0;
    EXPECT_TRUE(impl->InvalidateCamera(1, "lens_changed", &error, nullptr));
    EXPECT_EQ(error, "");
    // Once invalidated, the camera is dropped everywhere: no status, no stored snapshot and no
    // state row. Only the closed night remains as a record.
    EXPECT_EQ(impl->GetStatus(1).state, "Unknown");
    EXPECT_EQ(store.Get(1), nullptr);
    EXPECT_EQ(StateRow(), "none");
    EXPECT_EQ(NightRow(night.id), (std::vector<std::string>{"FinalizedNoUpdate", "lens_changed"}));
    // The expected time is also selected through SQLite, so both sides get the same text form of
    // the number and can be compared as strings.
    EXPECT_EQ(QueryRows(path, "SELECT ended_at FROM camera_auto_calibration_night WHERE id = " +
                                  std::to_string(night.id))[0][0],
              QueryRows(path, "SELECT " + std::to_string(kNoon + 60.0))[0][0]);
    EXPECT_TRUE(Reasons(log).empty());
}

// New settings are taken only if the device, type, size and active calibration match those held.
// If one of them differs, the whole update is dropped, including the settings that came with it.
TEST_F(CommandsTest, UpdateCameraConfig)
{
    auto impl = Started({camera});
    Edit(*impl, 1, [](CameraState& s) {
        s.status.state = "Collecting";
        s.eligible = true;
    });
    // Taken from the runtime, because the comparison must be with the settings the service holds.
    const CamCfg current = Runtime(*impl, 1).config;
    const struct {
        const char* name;
        std::function<void(CamCfg&)> change;
        bool replaced;
    } cases[] = {
        {"device", [](CamCfg& c) { c.device = "/dev/video9"; }, false},
        {"type", [](CamCfg& c) { c.type = "OTHER"; }, false},
        {"width", [](CamCfg& c) { c.width = 1280; }, false},
        {"height", [](CamCfg& c) { c.height = 720; }, false},
        {"calibration", [](CamCfg& c) { c.activeCalibrationId += 1; }, false},
        {"settings only",
         [](CamCfg& c) {
             // 100 is more than the service accepts; the check after the loop finds 64 in its
             // place.
             c.autoRecalibration.queue_capacity = 100;
             // Recalibration has to be on here, since an update that turns it off would clear the
             // admission flag the loop expects to stay set.
             c.autoRecalibration.enabled = true;
         },
         true},
    };
    for (const auto& c : cases) {
        CamCfg changed = current;
        // Every case carries this marker, so a single value tells whether the update was taken: 33
        // if it was, the old number if not.
        changed.autoRecalibration.min_stars = 33;
        c.change(changed);
        impl->UpdateCameraConfig(changed);
        const CameraState s = Runtime(*impl, 1);
        EXPECT_EQ(s.config.autoRecalibration.min_stars, c.replaced ? 33 : current.autoRecalibration.min_stars)
            << c.name;
        EXPECT_TRUE(s.eligible) << c.name;
    }
    EXPECT_EQ(Runtime(*impl, 1).config.autoRecalibration.queue_capacity, 64);

    // Switching recalibration off clears only the admission flag.
    const CameraState before = Runtime(*impl, 1);
    CamCfg off = before.config;
    off.autoRecalibration.enabled = false;
    impl->UpdateCameraConfig(off);
    const CameraState after = Runtime(*impl, 1);
    EXPECT_FALSE(after.eligible);
    EXPECT_FALSE(after.config.autoRecalibration.enabled);
    EXPECT_EQ(after.status.state, "Collecting");
    // The token stays the same, unlike in a refused cancel, so turning the setting off is not
    // treated as a restart of the camera's runtime.
    EXPECT_EQ(after.runtime_token, before.runtime_token);
    EXPECT_EQ(after.night_id, before.night_id);

    // An update for a camera the service does not hold must not add it.
    CamCfg unknown = off;
    unknown.id = 9;
    impl->UpdateCameraConfig(unknown);
    EXPECT_FALSE(Holds(*impl, 9));
}

TEST_F(CommandsTest, ManualCalibrationChange)
{
    // These two checks guard the constants. A night is named after the date it began on, so
    // midnight at the start of 11 June belongs to "2024-06-10".
    ASSERT_FALSE(ClassifyObservingNight(kNoon, station).is_night);
    ASSERT_EQ(ClassifyObservingNight(kMidnight, station).night_key, "2024-06-10");
    const struct {
        const char* name;
        double now;
        bool savedByHand;  // the change itself closed the night
        // The expected finished_night_key: the current night if the change comes during one, empty
        // by day, so that the coming night is not marked as finished.
        std::string key;
    } cases[] = {
        {"by day", kNoon, true, ""},
        {"at night, saved by hand", kMidnight, true, "2024-06-10"},
        {"at night, night left open", kMidnight, false, "2024-06-10"},
    };
    for (const auto& c : cases) {
        // Each case creates a night with the same key, so the one before has to go.
        Exec("DELETE FROM camera_auto_calibration_night");
        clocks.wall = c.now;
        auto impl = Started({camera});
        const auto night = Night(camera, "2024-06-10");
        Edit(*impl, 1, [&](CameraState& s) {
            s.night_id = night.id;
            s.status.night_key = night.night_key;
            s.status.state = "Collecting";
            s.eligible = true;
        });
        // When nothing is saved by hand, the active calibration stays as it is and the
        // notification only has to close the night.
        int32_t expectedId = camera.activeCalibrationId;
        if (c.savedByHand) {
            CalibrationSnapshot manual = test::UsableSnapshot(1);
            // Moves the pointing by 0.05 rad, so the manual calibration really differs from the
            // one in use.
            manual.solution.pointing.dec0_rad += 0.05;
            CameraCalibration row;
            row.camera_id = 1;
            ApplySnapshotToCalibration(manual, row);
            row.source_kind = "manual";
            CalibrationSnapshot saved;
            std::string error;
            ASSERT_TRUE(repository.SaveManualRoot(camera, row, manual, {}, {}, &saved, &error)) << error;
            expectedId = saved.calibration_id;
        }
        test::LogCapture log;
        // Called after the save, as the service then has to pick up the calibration that the
        // database now names as active.
        impl->OnManualCalibrationChanged(1);
        EXPECT_TRUE(Reasons(log).empty()) << c.name;
        const CameraState s = Runtime(*impl, 1);
        EXPECT_EQ(s.status.state, "Idle") << c.name;
        EXPECT_EQ(s.finished_night_key, c.key) << c.name;
        EXPECT_EQ(s.snapshot.calibration_id, expectedId) << c.name;
        EXPECT_EQ(store.Get(1)->calibration_id, expectedId) << c.name;
        EXPECT_EQ(NightRow(night.id)[0], "FinalizedNoUpdate") << c.name;
        // The reason is checked only where the notification closed the night itself. In the other
        // cases the save had already closed it.
        if (!c.savedByHand) {
            EXPECT_EQ(NightRow(night.id)[1], "manual_calibration_changed");
        }
        impl->Stop(std::chrono::milliseconds(0));

        // A restart finds the camera usable.
        auto restarted = Started({camera});
        EXPECT_EQ(restarted->GetStatus(1).state, "Idle") << c.name;
        EXPECT_EQ(restarted->GetStatus(1).last_reason, "") << c.name;
        restarted->Stop(std::chrono::milliseconds(0));
        // Carries the new id into the next case, whose service must start from the calibration now
        // active in the database.
        camera.activeCalibrationId = expectedId;
    }
}

TEST_F(CommandsTest, DiscardRemovesQueuedItemsOfUnheldCameras)
{
    auto impl = MakeImpl({camera});
    auto& state = *impl->reservation_state;
    // Camera 5 appears twice with another camera between, so the whole queue must be searched: 5,
    // 6, 5, 7 becomes 6, 7 with the order kept. The service was given camera 1 only, so it holds
    // none of these.
    for (const int32_t id : {5, 6, 5, 7}) {
        Impl::WorkItem item;
        item.task.camera_id = id;
        item.task.event_id = static_cast<int32_t>(state.work.size());
        state.work.push_back(std::move(item));
    }
    impl->DiscardRuntimeCamera(5);
    ASSERT_EQ(state.work.size(), 2u);
    EXPECT_EQ(state.work[0].task.camera_id, 6);
    EXPECT_EQ(state.work[1].task.camera_id, 7);
}

}  // namespace

namespace {

// Rollback in the middle of a night's work: one item held in processing,
// two queued behind it.
TEST_F(CommandsTest, RollbackWithQueuedAndInFlightWork)
{
    // `entered` reports that the worker is inside the processing step, and `gate` keeps it there
    // until the rollback has been checked.
    std::promise<void> entered;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // Atomic because the worker counts while the test reads.
    std::atomic<int> calls{0};
    EventRecalibrationServiceDependencies d = clocks.Dependencies();
    d.process = [&](const EventRecalibrationTask&, const CalibrationSnapshot&, const StationCfg&,
                    const EventRecalibrationConfig&, SkyFitSolverBackend&) {
        // Only the first call signals and waits. Setting the promise a second time would throw.
        if (calls++ == 0) {
            entered.set_value();
            open.wait();
        }
        return EventRecalibrationProcessResult{};
    };
    // The night must exist before the start, so that the service comes up in Collecting.
    const auto night = Night(camera, "2024-06-09");
    auto impl = std::make_unique<Impl>(repository, store, station, std::vector<CamCfg>{camera}, solverPlugin.Entry(),
                                       "{}", std::move(d));
    ASSERT_TRUE(impl->Start(nullptr));
    ASSERT_EQ(Runtime(*impl, 1).status.state, "Collecting");
    Edit(*impl, 1, [](CameraState& s) {
        s.eligible = true;
        s.config.autoRecalibration.enabled = true;
        // Room for all three items, so no reservation is refused for lack of space.
        s.config.autoRecalibration.queue_capacity = 8;
    });

    for (int i = 0; i < 3; ++i) {
        auto ticket = impl->TryReserve(1);
        ASSERT_TRUE(ticket.has_value()) << i;
        EventRecalibrationTask task;
        task.camera_id = 1;
        task.event_id = i;
        task.event_time = 1717950100.0 + i;
        task.image_path = "/data/e.png";
        task.stack_image.Recreate(1920, 1080, Simd::View<Simd::MiAllocator>::Gray8);
        ASSERT_TRUE(impl->Submit(std::move(*ticket), std::move(task))) << i;
        // Waiting after the first item makes sure that it is in processing before the other two
        // are queued behind it.
        if (i == 0)
            entered.get_future().wait();
    }
    // The item in processing still counts as queued, which is why this is three and not two.
    ASSERT_EQ(impl->GetStatus(1).queued, 3);

    test::LogCapture log;
    std::string error;
    EXPECT_TRUE(impl->RollbackPrevious(1, &error)) << error;
    EXPECT_EQ(Reasons(log), (std::vector<std::string>{"rollback_requested", "rollback_activated"}));
    {
        // The worker shares this state, so it is read under its mutex.
        std::lock_guard<std::mutex> lock(impl->reservation_state->mutex);
        EXPECT_TRUE(impl->reservation_state->work.empty());
        EXPECT_EQ(impl->reservation_state->cameras.at(1).queued, 0);
        // The rollback drops the two waiting items but does not wait for the one in processing,
        // which stays counted until it settles.
        EXPECT_EQ(impl->reservation_state->cameras.at(1).in_flight, 1);
    }
    gate.set_value();
    {
        std::unique_lock<std::mutex> lock(impl->reservation_state->mutex);
        // The held item settles on the worker thread, so the test waits for the count to reach
        // zero, for at most 20 seconds, before looking at the results.
        ASSERT_TRUE(impl->reservation_state->cv.wait_for(
            lock, std::chrono::seconds(20), [&] { return impl->reservation_state->cameras.at(1).in_flight == 0; }));
    }

    // The held item found its night closed: settled as overtaken, not as a
    // failed store.
    EXPECT_EQ(calls.load(), 1);
    const CameraState s = Runtime(*impl, 1);
    EXPECT_EQ(s.status.state, "FinalizedNoUpdate");
    EXPECT_EQ(s.status.last_reason, "rollback_requested");
    EXPECT_EQ(s.snapshot.calibration_id, previousId);
    EXPECT_EQ(NightRow(night.id), (std::vector<std::string>{"FinalizedNoUpdate", "rollback_requested"}));
    // The result of the held item is discarded, so the closed night gains no candidate.
    EXPECT_EQ(QueryRows(path, "SELECT COUNT(*) FROM camera_auto_calibration_candidate")[0][0], "0");
    for (const std::string& reason : Reasons(log))
        EXPECT_NE(reason, "persistence_failed");
    // The late item must not disturb the swap that the rollback made while it was still in
    // processing.
    EXPECT_EQ(StateRow(), std::to_string(previousId) + "," + std::to_string(baseId) + ",-1");
}

}  // namespace
