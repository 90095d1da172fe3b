// The night cycle over a real database file, the calibration store and the
// test plate solver: nights opened after dusk, closed at dawn, pending
// calibrations checked and activated, and the failure paths of each step.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NightFixture.h"
#include "recalibration/ObservingNight.h"

namespace ov::test {
namespace {

using Strings = std::vector<std::string>;

// Drives the service by calling `Tick` with chosen wall times while the steady clock is moved by
// hand, then compares the camera's runtime state, its night rows and the reason words in the log.
// Dusk opens a night row and daybreak starts a grace period on the steady clock, after which the
// worker closes the row. Tests that look at queued items or half-finished nights park the worker
// first; those that use `CloseNightAt` need it running. Calibration rows and pending pointers are
// stored before the service starts, so that start-up finds them.
class NightCycleTest : public NightTest {
protected:
    // A started service over one enabled camera, its worker parked.
    std::unique_ptr<Impl> ParkedService(const CamCfg& cam)
    {
        // The worker leaves before the first tick, so a night that reaches "Finalizing" stays
        // there and queued items are not consumed while a test looks at them.
        auto impl = Started({cam});
        ParkWorker(*impl);
        return impl;
    }

    // A calibration of `base`'s lineage made by recalibration, and the
    // camera's state pointing at it as pending, with its "Pending" night.
    int32_t StorePending(const CamCfg& cam, const std::function<void(CameraCalibration&)>& change = {})
    {
        const CalibrationSnapshot base = Loaded(cam);
        CameraCalibration row;
        row.camera_id = cam.id;
        ApplySnapshotToCalibration(base, row);
        row.auto_generated = 1;
        row.parent_calibration_id = base.calibration_id;
        row.root_fingerprint = base.root_fingerprint;
        row.source_kind = "event_stack";
        // The change runs after the defaults and before the insert, so a test can spoil any one
        // field of an otherwise valid row.
        if (change)
            change(row);
        const int32_t id = static_cast<int32_t>(db.Storage().Insert(row));
        // The key is the evening before `kFirstNight`, so this row does not take the place of the
        // "2024-06-10" row that a tick opens later.
        const CameraAutoCalibrationNight night = Night(cam, "2024-06-09");
        Exec("UPDATE camera_auto_calibration_night SET state = 'Pending', promoted_calibration_id = " +
             std::to_string(id) + " WHERE id = " + std::to_string(night.id));
        // The link has two sides: the night row names the calibration as promoted, and the
        // camera's state names it as pending. Without the first, a cancellation is refused, as the
        // test of the uncancellable calibration shows.
        Exec("UPDATE camera_calibration_state SET pending_calibration_id = " + std::to_string(id) +
             " WHERE camera_id = " + std::to_string(cam.id));
        return id;
    }

    // Ends camera 1's night at `day` and waits until the worker has closed it.
    void CloseNightAt(Impl& impl, double day)
    {
        // Daybreak takes the camera out of "Collecting" and sets the grace deadline five seconds
        // ahead on the steady clock.
        impl.Tick(day);
        // The worker, with nothing to wait for, may have closed it already.
        ASSERT_NE(Runtime(impl, 1).status.state, "Collecting");
        // The grace period is measured on the steady clock, so the later wall time of the next
        // tick would not end it. Five billion nanoseconds bring the clock exactly to the deadline.
        clocks.steady_ns += 5'000'000'000;
        impl.Tick(day + 5);
        // A failed ASSERT returns from this helper alone, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. The wait also takes the control lock once, so the caller's next
        // tick is not skipped because of the worker.
        ASSERT_TRUE(WaitForWorkerState(impl, 1, "FinalizedNoUpdate"));
    }

    // Camera 1 collects in an open row of the night `key`, its own; `keys`
    // lists the keys of all night rows, oldest first.
    void ExpectCollectingInItsOwnRow(Impl& impl, const std::string& key, const std::string& keys)
    {
        const CameraState camera = Runtime(impl, 1);
        EXPECT_EQ(camera.status.night_key, key);
        EXPECT_EQ(camera.status.state, "Collecting");
        EXPECT_TRUE(camera.eligible);
        // The row is looked up by the runtime's own night id, so a runtime that says "Collecting"
        // while pointing at a closed row fails here.
        EXPECT_EQ(NightState(camera.night_id), "Collecting");
        EXPECT_TRUE(impl.TryReserve(1).has_value());
        // The subquery sorts by id before the keys are joined, so the text shows both the number
        // and the order of the rows. Had the second night reused the first row, a single key would
        // come back instead of two.
        EXPECT_EQ(Text("SELECT group_concat(night_key, ',') FROM (SELECT night_key FROM "
                       "camera_auto_calibration_night ORDER BY id)"),
                  keys);
    }
};

// Many tests below rest on these constants, so a wrong one shows here first. For example,
// 1718028000 is 14:00 UTC, which is 22:00 at the station's UTC+8, and the second night lies 86400
// seconds later.
TEST_F(NightCycleTest, TheTestTimesFallInTheNightsTheyName)
{
    EXPECT_EQ(ClassifyObservingNight(kFirstNight, station).night_key, "2024-06-10");
    EXPECT_FALSE(ClassifyObservingNight(kFirstDay, station).is_night);
    EXPECT_EQ(ClassifyObservingNight(kSecondNight, station).night_key, "2024-06-11");
    EXPECT_FALSE(ClassifyObservingNight(kSecondDay, station).is_night);
    EXPECT_EQ(ClassifyObservingNight(kThirdNight, station).night_key, "2024-06-12");
}

// A station near the date line (Fiji, UTC+12): after the night of
// 19 September was finalized, the next evening is a night of its own, with
// its own row and open to the camera's events.
TEST_F(NightCycleTest, NightAfterAFinalizedOneOpensNearTheDateLine)
{
    // The station is changed before the service is built from it. At 178.4 E solar time runs
    // almost twelve hours ahead of UTC, so the local evening of 22:00 is 10:00 UTC on the same
    // date.
    station.latitude = -18.0f;
    station.longitude = 178.4f;
    station.utcoffset = 12.0f;
    constexpr double kSep19Night = 1726740000.0;  // 2024-09-19 22:00 local
    constexpr double kSep20Day = 1726790400.0;    // 2024-09-20 12:00 local
    constexpr double kSep20Night = 1726826400.0;  // 2024-09-20 22:00 local
    const CamCfg cam = EnabledCamera(1);
    const auto impl = Started({cam});

    impl->Tick(kSep19Night);
    ASSERT_EQ(Runtime(*impl, 1).status.night_key, "2024-09-19");
    ASSERT_NO_FATAL_FAILURE(CloseNightAt(*impl, kSep20Day));

    impl->Tick(kSep20Night);
    ExpectCollectingInItsOwnRow(*impl, "2024-09-20", "2024-09-19,2024-09-20");
}

// A station at 66 N: after the white nights the first dark night (the Sun
// only a tenth of a degree under -18 around midnight) is a night of its own,
// not a continuation of the last one before them, whose row was closed in
// April; the camera collects in it.
TEST_F(NightCycleTest, FirstDarkNightAfterTheWhiteNightsIsCollected)
{
    station.latitude = 66.0f;
    station.longitude = 0.0f;
    station.utcoffset = 0.0f;
    constexpr double kApr4Night = 1680652800.0;  // 2023-04-05 00:00
    constexpr double kApr5Day = 1680696000.0;    // 2023-04-05 12:00
    constexpr double kSep6White = 1694044800.0;  // 2023-09-07 00:00, the Sun above -18
    constexpr double kSep7Night = 1694131200.0;  // 2023-09-08 00:00
    const CamCfg cam = EnabledCamera(1);
    const auto impl = Started({cam});

    impl->Tick(kApr4Night);
    // The tick falls at 00:00 on 5 April, but a night carries the date of the evening it began,
    // hence the key of 4 April. The same rule gives 7 September for the tick at 00:00 on the 8th.
    ASSERT_EQ(Runtime(*impl, 1).status.night_key, "2023-04-04");
    ASSERT_NO_FATAL_FAILURE(CloseNightAt(*impl, kApr5Day));
    // The Sun is not low enough here, so the tick opens nothing and the camera keeps the closed
    // state of the April night.
    impl->Tick(kSep6White);
    ASSERT_EQ(Runtime(*impl, 1).status.state, "FinalizedNoUpdate");

    impl->Tick(kSep7Night);
    ExpectCollectingInItsOwnRow(*impl, "2023-09-07", "2023-04-04,2023-09-07");
}

// At 47 N 8 E (UTC+2) the astronomical dusk moves back across local
// midnight in mid-July 2025: 00:00:06 on 13 July, then 23:58:06 the same
// day (the Sun's centre at -18 degrees by ERFA's eraEpv00 and eraAtco13,
// without refraction, bisection to 1 s; dawns 03:07:41 and 03:09:56). The
// second night is a night of its own: after the first was finalized it
// opens with its own row and the camera collects in it.
TEST_F(NightCycleTest, NightWhoseDuskMovedBackAcrossMidnightOpensItsOwnRow)
{
    station.latitude = 47.0f;
    station.longitude = 8.0f;
    station.utcoffset = 2.0f;
    // Both ticks fall at 01:30, after dusk and before dawn of their nights. Keys taken from the
    // date of dusk would be 2025-07-13 for both, because the first dusk comes six seconds after
    // midnight, and the second night would then meet the first one's closed row.
    constexpr double kJul13Night = 1752363000.0;  // 2025-07-13 01:30 local
    constexpr double kJul13Day = 1752400800.0;    // 2025-07-13 12:00 local
    constexpr double kJul14Night = 1752449400.0;  // 2025-07-14 01:30 local
    const CamCfg cam = EnabledCamera(1);
    const auto impl = Started({cam});

    impl->Tick(kJul13Night);
    EXPECT_EQ(Runtime(*impl, 1).status.night_key, "2025-07-12");
    ASSERT_NO_FATAL_FAILURE(CloseNightAt(*impl, kJul13Day));

    impl->Tick(kJul14Night);
    ExpectCollectingInItsOwnRow(*impl, "2025-07-13", "2025-07-12,2025-07-13");
}

// The configuration takes UTC offsets up to 24 hours either way, and so do
// the nights: the camera collects, in the night of the date a day after or
// before.
TEST_F(NightCycleTest, NightOpensAtAnOffsetOfAWholeDay)
{
    // The instant is 14:00 UTC on 10 June. With +24 hours the local date is 11 June, with -24
    // hours it is 9 June. The Sun's height depends on the longitude and not on the offset, so it
    // is night in both rounds.
    for (const auto& [offset, key] : {std::pair{24.0f, "2024-06-11"}, std::pair{-24.0f, "2024-06-09"}}) {
        SCOPED_TRACE(offset);
        station.utcoffset = offset;
        // Both rounds share one database, so the second takes a camera of its own with no night
        // rows from the first.
        const CamCfg cam = EnabledCamera(offset > 0 ? 1 : 2);
        const auto impl = Started({cam});
        impl->Tick(kFirstNight);
        const CameraState camera = Runtime(*impl, cam.id);
        EXPECT_EQ(camera.status.state, "Collecting");
        EXPECT_EQ(camera.status.night_key, key);
        EXPECT_TRUE(impl->TryReserve(cam.id).has_value());
        impl->Stop(std::chrono::milliseconds(0));
    }
}

// The configuration takes longitudes from -360 to 360; 250 E is 110 W, and
// the camera collects there as it would at -110.
TEST_F(NightCycleTest, NightOpensAtALongitudeWrittenBeyond180)
{
    station.latitude = 35.0f;
    station.longitude = 250.0f;
    station.utcoffset = -7.0f;
    // This is 05:00 UTC on 11 June, so the expected key also shows that the local date counts and
    // not the UTC date.
    constexpr double kJune10Night = 1718082000.0;  // 2024-06-10 22:00 at UTC-7
    const CamCfg cam = EnabledCamera(1);
    const auto impl = Started({cam});
    impl->Tick(kJune10Night);
    const CameraState camera = Runtime(*impl, 1);
    EXPECT_EQ(camera.status.state, "Collecting");
    EXPECT_EQ(camera.status.night_key, "2024-06-10");
    EXPECT_TRUE(impl->TryReserve(1).has_value());
}

TEST_F(NightCycleTest, IdleCameraOpensTheNightOnceAndCollects)
{
    const CamCfg cam = EnabledCamera(1);
    const auto impl = ParkedService(cam);
    const CameraState before = Runtime(*impl, 1);
    const uint64_t generation = before.eligibility->generation.load();
    ASSERT_EQ(before.status.state, "Idle");
    // Set by hand so that the check after the tick proves that opening a night clears the mark,
    // rather than finding it clear from the start.
    Edit(*impl, 1, [](CameraState& c) { c.eligibility->cancelled = true; });

    LogCapture log;
    impl->Tick(kFirstNight);
    const CameraState after = Runtime(*impl, 1);
    EXPECT_EQ(after.status.state, "Collecting");
    EXPECT_EQ(after.status.night_key, "2024-06-10");
    EXPECT_TRUE(after.eligible);
    EXPECT_GE(after.night_id, 0);
    // Token and generation go up by exactly one for one opening. Queued items carry the token they
    // were made under, so a new value tells them apart from items made before the night opened.
    EXPECT_EQ(after.runtime_token, before.runtime_token + 1);
    EXPECT_EQ(after.eligibility->generation.load(), generation + 1);
    EXPECT_FALSE(after.eligibility->cancelled.load());
    EXPECT_FALSE(after.eligibility->stop_requested.load());
    // A deadline of -1 means that none is set; daybreak replaces it with the end of the grace
    // period in steady nanoseconds.
    EXPECT_EQ(after.eligibility->deadline.load(), -1);
    EXPECT_EQ(after.status.processed, 0);
    EXPECT_EQ(after.status.base_calibration_id, before.snapshot.calibration_id);
    EXPECT_EQ(NightState(after.night_id), "Collecting");

    // The rest of the night only refreshes the eligibility.
    Edit(*impl, 1, [](CameraState& c) { c.eligible = false; });
    impl->Tick(kFirstNight + 600);
    const CameraState later = Runtime(*impl, 1);
    EXPECT_TRUE(later.eligible);
    EXPECT_EQ(later.runtime_token, after.runtime_token);
    EXPECT_EQ(Reasons(log), Strings{"night_started"});
}

// Three ticks fall where the service must not act: before the start, while the control lock is
// held, and after the stop. The log and the empty night table at the end cover all three.
TEST_F(NightCycleTest, NothingHappensOutsideARunningService)
{
    const CamCfg cam = EnabledCamera(1);
    auto impl = MakeImpl({cam});
    LogCapture log;
    impl->Tick(kFirstNight);  // before Start
    std::string error;
    ASSERT_TRUE(impl->Start(&error)) << error;
    {
        // Another control operation runs: the tick is skipped.
        std::lock_guard<std::mutex> busy(impl->control_mutex);
        // The lock is held by this same thread, so a tick that waited for it would never return.
        // It has to give up at once and leave the work to a later tick.
        impl->Tick(kFirstNight);
    }
    EXPECT_EQ(Runtime(*impl, 1).status.state, "Idle");
    impl->Stop(std::chrono::milliseconds(0));
    impl->Tick(kFirstNight);
    EXPECT_EQ(Runtime(*impl, 1).status.state, "Stopped");
    EXPECT_TRUE(Reasons(log) == Strings{"service_stopped"});
    EXPECT_EQ(Text("SELECT COUNT(*) FROM camera_auto_calibration_night"), "0");
}

// The camera has a calibration but was not made by `EnabledCamera`, so the recalibration setting
// is what differs from the tests above. The second tick shows that the refusal does not wear off.
TEST_F(NightCycleTest, DisabledRecalibrationNeverOpensANight)
{
    const CamCfg cam = CalibratedCamera(1);
    const auto impl = ParkedService(cam);
    impl->Tick(kFirstNight);
    impl->Tick(kFirstNight + 60);
    EXPECT_EQ(Runtime(*impl, 1).status.state, "Idle");
    EXPECT_FALSE(Runtime(*impl, 1).eligible);
    EXPECT_EQ(Text("SELECT COUNT(*) FROM camera_auto_calibration_night"), "0");
}

TEST_F(NightCycleTest, UnsupportedSolverClosesTheNightOnceAndLeavesItClosed)
{
    const CamCfg cam = EnabledCamera(1);
    // Declared before the service that uses its entry, so it is destroyed after it; the service
    // must not outlive the plugin.
    const SolverPlugin noFixed("nofixed");
    auto impl = MakeImpl({cam}, "{}", &noFixed);
    std::string error;
    ASSERT_TRUE(impl->Start(&error)) << error;
    ParkWorker(*impl);

    LogCapture log;
    impl->Tick(kFirstNight);
    const CameraState first = Runtime(*impl, 1);
    EXPECT_EQ(first.status.state, "FinalizedNoUpdate");
    EXPECT_EQ(first.status.last_reason, "unsupported_solver");
    EXPECT_FALSE(first.eligible);
    // The night does get a row, which is closed within the same tick. That row is what a restarted
    // service finds later in the night.
    EXPECT_EQ(NightState(first.night_id), "FinalizedNoUpdate");

    // The second tick of the same night neither reopens nor fails.
    impl->Tick(kFirstNight + 1);
    const CameraState second = Runtime(*impl, 1);
    EXPECT_EQ(second.status.state, "FinalizedNoUpdate");
    EXPECT_EQ(second.status.last_reason, "unsupported_solver");
    EXPECT_EQ(second.runtime_token, first.runtime_token);
    EXPECT_EQ(Reasons(log), Strings{"unsupported_solver"});

    // A restart late in that night finds the closed row and keeps it closed.
    impl.reset();
    // The old service is destroyed before a new one starts over the same database. The new runtime
    // remembers nothing of the night, so what it knows of the closing comes from the row.
    impl = MakeImpl({cam}, "{}", &noFixed);
    ASSERT_TRUE(impl->Start(&error)) << error;
    ParkWorker(*impl);
    log.Clear();
    impl->Tick(kFirstNight + 2);
    impl->Tick(kFirstNight + 3);
    EXPECT_EQ(Runtime(*impl, 1).status.state, "FinalizedNoUpdate");
    EXPECT_EQ(Runtime(*impl, 1).status.last_reason, "unsupported_solver");
    // Taking over the closed row is logged as "night_started" although the camera does not
    // collect. One record for two ticks shows that the second tick did not take the row again.
    EXPECT_EQ(Reasons(log), Strings{"night_started"});
}

TEST_F(NightCycleTest, ClosedRowOfTheNightIsTakenOnceAfterARestart)
{
    const CamCfg cam = EnabledCamera(1);
    const CameraAutoCalibrationNight row = Night(cam, "2024-06-10");
    // The row is closed before the service exists, with a reason that no step of this test would
    // produce by itself. Finding it in `last_reason` proves that it was read from the row.
    ASSERT_EQ(repository.FinalizeWithoutUpdateDetailed(row.id, "insufficient_candidates", kFirstNight).status,
              RepositoryStatus::Ok);
    const auto impl = ParkedService(cam);
    LogCapture log;
    impl->Tick(kFirstNight);
    const CameraState first = Runtime(*impl, 1);
    impl->Tick(kFirstNight + 1);
    const CameraState second = Runtime(*impl, 1);
    EXPECT_EQ(second.status.state, "FinalizedNoUpdate");
    EXPECT_EQ(second.status.last_reason, "insufficient_candidates");
    EXPECT_FALSE(second.eligible);
    EXPECT_EQ(second.runtime_token, first.runtime_token);
    EXPECT_EQ(Reasons(log), Strings{"night_started"});
}

// At daybreak the camera's queued items are not dropped: they move behind the other cameras' items
// and get a reject reason in advance. Queue order 10, 20, 11 becomes 20, 10, 11, because 10 and 11
// belong to the finalizing camera and keep their order.
TEST_F(NightCycleTest, DaybreakRequeuesTheNightsItemsAsTimedOut)
{
    const CamCfg a = EnabledCamera(1);
    const CamCfg b = EnabledCamera(2);
    const auto impl = Started({a, b});
    ParkWorker(*impl);
    impl->Tick(kFirstNight);
    QueueItem(*impl, 1, 10);
    QueueItem(*impl, 2, 20);
    QueueItem(*impl, 1, 11);
    Edit(*impl, 1, [](CameraState& c) {
        c.in_flight = 1;
        c.unflushed_drops = 0;
    });
    const int32_t night = Runtime(*impl, 1).night_id;
    Edit(*impl, 2, [](CameraState& c) { c.status.state = "Idle"; });  // not collecting: left alone

    LogCapture log;
    impl->Tick(kFirstDay);
    const CameraState c = Runtime(*impl, 1);
    EXPECT_EQ(c.status.state, "Finalizing");
    EXPECT_FALSE(c.eligible);
    EXPECT_TRUE(c.finalize_requested);
    EXPECT_EQ(c.queued, 2);
    EXPECT_EQ(c.grace_deadline, clocks.Steady() + std::chrono::seconds(5));
    // The deadline is kept twice, as a time point in the camera state and as a nanosecond count in
    // the shared eligibility record. The two must agree.
    EXPECT_EQ(c.eligibility->deadline.load(),
              std::chrono::duration_cast<std::chrono::nanoseconds>(c.grace_deadline.time_since_epoch()).count());
    EXPECT_EQ(c.finalization_started_at, kFirstDay);
    EXPECT_EQ(NightState(night), "Finalizing");
    EXPECT_EQ(Text("SELECT ended_at FROM camera_auto_calibration_night WHERE id = " + std::to_string(night)),
              "1718078400.0");
    EXPECT_EQ(QueuedEvents(*impl), (std::vector<int32_t>{20, 10, 11}));
    {
        // This mutex guards the queue, and `QueuedEvents` takes it too. The lock is therefore
        // taken after that call and in a block of its own; calling the helper while holding it
        // would deadlock.
        std::lock_guard<std::mutex> lock(impl->reservation_state->mutex);
        const auto& work = impl->reservation_state->work;
        EXPECT_EQ(work[0].preset_reject_reason, CandidateRejectReason::none);
        EXPECT_EQ(work[1].preset_reject_reason, CandidateRejectReason::finalization_timeout);
        EXPECT_EQ(work[2].preset_reject_reason, CandidateRejectReason::finalization_timeout);
    }
    EXPECT_EQ(Reasons(log), Strings{"finalization_started"});
}

TEST_F(NightCycleTest, FailedDaybreakMarkingDiscardsTheItemsAndCountsThemOut)
{
    for (const bool hookThrows : {true, false}) {
        SCOPED_TRACE(hookThrows ? "hook throws" : "repository refuses");
        const CamCfg cam = EnabledCamera(hookThrows ? 1 : 2);
        // In both rounds the failure comes from the hook, which runs just before the marking.
        // Writes are thus refused only after the night was opened, and the opening itself
        // succeeds.
        auto deps = clocks.Dependencies();
        if (hookThrows)
            deps.before_mark_finalizing_hook = [] { throw std::runtime_error("hook"); };
        else
            deps.before_mark_finalizing_hook = [this] { AbortWrites("UPDATE", "camera_auto_calibration_night"); };
        Impl impl(repository, store, station, {cam}, solverPlugin.Entry(), "{}", std::move(deps));
        std::string error;
        ASSERT_TRUE(impl.Start(&error)) << error;
        ParkWorker(impl);
        impl.Tick(kFirstNight);
        QueueItem(impl, cam.id, 10);
        QueueItem(impl, cam.id, 11);

        LogCapture log;
        impl.Tick(kFirstDay);
        AllowWrites();
        const CameraState c = Runtime(impl, cam.id);
        EXPECT_EQ(c.status.state, "RecoveryRequired");
        EXPECT_EQ(c.status.last_reason, "persistence_failed");
        // The discarded items leave both the queue and its counters. A count left at 2 would
        // describe items that no longer exist.
        EXPECT_EQ(c.queued, 0);
        EXPECT_EQ(c.status.queued, 0);
        EXPECT_FALSE(c.eligible);
        EXPECT_TRUE(QueuedEvents(impl).empty());
        // The failed marking left the row as it was, so the database still says "Collecting" while
        // the runtime has stopped the camera with "RecoveryRequired".
        EXPECT_EQ(NightState(c.night_id), "Collecting");
        EXPECT_EQ(Reasons(log), Strings{"finalization_persistence_failed"});
        impl.Stop(std::chrono::milliseconds(0));
    }
}

TEST_F(NightCycleTest, GracePeriodEndCutsTheWorkOffOnce)
{
    const CamCfg cam = EnabledCamera(1);
    const auto impl = ParkedService(cam);
    impl->Tick(kFirstNight);
    impl->Tick(kFirstDay);
    // Two reservations are still out and the finalize request is cleared by hand, so the checks
    // below can see the cut-off drop the former and set the latter again.
    Edit(*impl, 1, [](CameraState& c) {
        c.reserved = 2;
        c.finalize_requested = false;
    });
    const CameraState started = Runtime(*impl, 1);
    const uint64_t generation = started.eligibility->generation.load();

    // One nanosecond short of the five seconds, so nothing may be cut yet. The next step adds that
    // nanosecond and lands exactly on the deadline, which already counts as expired.
    clocks.steady_ns += 4'999'999'999;
    impl->Tick(kFirstDay + 4);
    EXPECT_FALSE(Runtime(*impl, 1).work_cancelled);
    EXPECT_EQ(Runtime(*impl, 1).reserved, 2);

    clocks.steady_ns += 1;
    impl->Tick(kFirstDay + 5);
    const CameraState cut = Runtime(*impl, 1);
    EXPECT_TRUE(cut.work_cancelled);
    EXPECT_EQ(cut.reserved, 0);
    EXPECT_TRUE(cut.finalize_requested);
    EXPECT_EQ(cut.runtime_token, started.runtime_token + 1);
    EXPECT_EQ(cut.eligibility->generation.load(), generation + 1);
    EXPECT_TRUE(cut.eligibility->cancelled.load());

    // The deadline is still past on this tick. The unchanged token and generation show that the
    // cut-off is not repeated.
    impl->Tick(kFirstDay + 6);
    const CameraState after = Runtime(*impl, 1);
    EXPECT_EQ(after.runtime_token, cut.runtime_token);
    EXPECT_EQ(after.eligibility->generation.load(), generation + 1);
}

TEST_F(NightCycleTest, OpenNightOfAnotherKeyIsClosedBeforeTheNewOne)
{
    const CamCfg cam = EnabledCamera(1);
    const auto impl = ParkedService(cam);
    impl->Tick(kFirstNight);
    const int32_t first = Runtime(*impl, 1).night_id;
    QueueItem(*impl, 1, 10);
    QueueItem(*impl, 1, 11);
    Edit(*impl, 1, [](CameraState& c) { c.reserved = 1; });

    // The day passed without a tick: the next night finds the old one open.
    LogCapture log;
    // The tick jumps from one night straight into the next, so no daybreak ever started the
    // finalization. The old row must be closed within this tick, and its queued items and
    // reservation go with it.
    impl->Tick(kSecondNight);
    const CameraState c = Runtime(*impl, 1);
    EXPECT_EQ(NightState(first), "FinalizedNoUpdate");
    EXPECT_EQ(Text("SELECT final_reason FROM camera_auto_calibration_night WHERE id = " + std::to_string(first)),
              "night_superseded");
    EXPECT_NE(c.night_id, first);
    EXPECT_EQ(c.status.state, "Collecting");
    EXPECT_EQ(c.status.night_key, "2024-06-11");
    EXPECT_TRUE(c.eligible);
    EXPECT_EQ(c.queued, 0);
    EXPECT_EQ(c.reserved, 0);
    EXPECT_TRUE(QueuedEvents(*impl).empty());
    // The limit of five leaves room for a second open row to show up, so a size of one proves that
    // the old night was closed in the database too.
    EXPECT_EQ(repository.LoadOpenNightsForCamera(1, 5).size(), 1u);
    EXPECT_EQ(Reasons(log), (Strings{"night_superseded", "night_started"}));
}

TEST_F(NightCycleTest, FinalizingNightOfAnotherKeyThatCannotBeClosedStopsTheCamera)
{
    const CamCfg cam = EnabledCamera(1);
    const auto impl = ParkedService(cam);
    impl->Tick(kFirstNight);
    impl->Tick(kFirstDay);
    const int32_t first = Runtime(*impl, 1).night_id;
    AbortWrites("UPDATE", "camera_auto_calibration_night");
    LogCapture log;
    impl->Tick(kSecondNight);
    // The second tick meets the same refusal. A single failure record shows that
    // "RecoveryRequired" holds the camera back instead of trying again on every tick.
    impl->Tick(kSecondNight + 1);
    AllowWrites();
    const CameraState c = Runtime(*impl, 1);
    EXPECT_EQ(c.status.state, "RecoveryRequired");
    EXPECT_EQ(c.night_id, first);
    EXPECT_EQ(repository.LoadOpenNightsForCamera(1, 5).size(), 1u);
    EXPECT_EQ(Reasons(log), Strings{"finalization_persistence_failed"});
}

TEST_F(NightCycleTest, PendingCalibrationIsActivatedAndTheNightOpenedInOneTick)
{
    const CamCfg cam = EnabledCamera(1);
    const int32_t pending = StorePending(cam);
    const auto impl = ParkedService(cam);
    ASSERT_EQ(Runtime(*impl, 1).status.state, "Pending");
    LogCapture log;
    impl->Tick(kFirstNight);
    const CameraState c = Runtime(*impl, 1);
    // The order matters: the activation comes first, so that the new night's row takes the
    // activated calibration as its base and not the one it replaced.
    EXPECT_EQ(Reasons(log), (Strings{"pending_activated", "night_started"}));
    EXPECT_EQ(c.status.state, "Collecting");
    EXPECT_EQ(c.snapshot.calibration_id, pending);
    EXPECT_EQ(c.status.base_calibration_id, pending);
    EXPECT_EQ(c.status.active_calibration_id, pending);
    EXPECT_EQ(c.status.pending_calibration_id, -1);
    EXPECT_EQ(store.Get(1)->calibration_id, pending);
    EXPECT_EQ(
        Text("SELECT base_calibration_id FROM camera_auto_calibration_night WHERE id = " + std::to_string(c.night_id)),
        std::to_string(pending));
}

TEST_F(NightCycleTest, ActivationCommittedWithoutReconciliationIsCompleted)
{
    const CamCfg cam = EnabledCamera(1);
    const int32_t pending = StorePending(cam);
    const auto impl = ParkedService(cam);
    // The activation reached the database, the runtime never heard of it.
    std::string error;
    // The repository is called behind the service's back, as if the service had stopped between
    // the commit and the update of its memory. The tick has to bring snapshot and store up to date
    // although the database has nothing left to activate.
    ASSERT_TRUE(repository.ActivatePending(1, Runtime(*impl, 1).snapshot.root_fingerprint, &error)) << error;
    LogCapture log;
    impl->Tick(kFirstNight);
    const CameraState c = Runtime(*impl, 1);
    EXPECT_EQ(Reasons(log), (Strings{"pending_activated", "night_started"}));
    EXPECT_EQ(c.snapshot.calibration_id, pending);
    EXPECT_EQ(c.status.state, "Collecting");
    EXPECT_EQ(store.Get(1)->calibration_id, pending);
}

TEST_F(NightCycleTest, FailedActivationWaitsForTheNextNight)
{
    const CamCfg cam = EnabledCamera(1);
    StorePending(cam);
    const auto impl = ParkedService(cam);
    AbortWrites("UPDATE", "camera_calibration_state");
    LogCapture log;
    impl->Tick(kFirstNight);
    impl->Tick(kFirstNight + 1);
    AllowWrites();
    const CameraState c = Runtime(*impl, 1);
    EXPECT_EQ(c.status.state, "Pending");
    // The key marks the night as done for this camera, while the calibration stays pending. The
    // next night's key, "2024-06-11", differs from it, so the activation is tried again.
    EXPECT_EQ(c.finished_night_key, "2024-06-10");
    EXPECT_FALSE(c.status.last_reason.empty());
    EXPECT_FALSE(c.eligible);
    EXPECT_TRUE(Reasons(log).empty());

    impl->Tick(kSecondNight);
    EXPECT_EQ(Reasons(log), (Strings{"pending_activated", "night_started"}));
    EXPECT_EQ(Runtime(*impl, 1).status.night_key, "2024-06-11");
}

TEST_F(NightCycleTest, PendingCalibrationOfAnotherLineageIsCancelled)
{
    struct Case {
        const char* name;
        std::function<void(CameraCalibration&)> change;
    };
    // Each change breaks one property of the row that `StorePending` makes valid, so a case fails
    // on that property and not on another.
    const std::vector<Case> cases = {
        {"config import", [](CameraCalibration& r) { r.source_kind = "config_import"; }},
        {"other parent", [](CameraCalibration& r) { r.parent_calibration_id += 1000; }},
        {"made by hand", [](CameraCalibration& r) { r.auto_generated = 0; }},
        {"other size", [](CameraCalibration& r) { r.image_width = 1280; }},
    };
    int32_t id = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const CamCfg cam = EnabledCamera(++id);
        StorePending(cam, test.change);
        const auto impl = ParkedService(cam);
        LogCapture log;
        impl->Tick(kFirstNight);
        CameraState c = Runtime(*impl, cam.id);
        EXPECT_EQ(c.status.state, "FinalizedNoUpdate");
        EXPECT_EQ(c.status.last_reason, "pending_lineage_invalid");
        EXPECT_EQ(c.status.pending_calibration_id, -1);
        EXPECT_FALSE(c.eligible);
        EXPECT_TRUE(Reasons(log).empty());
        // A successful cancellation costs one tick and not the night: the pending pointer is gone,
        // so the next tick opens the same night on the calibration already in use.
        impl->Tick(kFirstNight + 1);
        c = Runtime(*impl, cam.id);
        EXPECT_EQ(c.status.state, "Collecting");
        EXPECT_EQ(Reasons(log), Strings{"night_started"});
        impl->Stop(std::chrono::milliseconds(0));
    }
}

TEST_F(NightCycleTest, UncancellablePendingCalibrationIsLeftForTheNextNight)
{
    const CamCfg cam = EnabledCamera(1);
    StorePending(cam, [](CameraCalibration& r) { r.source_kind = "config_import"; });
    // No "Pending" night names it: the cancellation is refused.
    Exec("UPDATE camera_auto_calibration_night SET promoted_calibration_id = -1");
    const auto impl = ParkedService(cam);
    LogCapture log;
    impl->Tick(kFirstNight);
    impl->Tick(kFirstNight + 1);
    impl->Tick(kFirstNight + 2);
    const CameraState c = Runtime(*impl, 1);
    EXPECT_EQ(c.status.state, "FinalizedNoUpdate");
    EXPECT_EQ(c.status.last_reason, "pending_lineage_invalid");
    // The pointer could not be cleared, so the night is marked as finished instead. Otherwise the
    // later ticks would run into the same refused cancellation again.
    EXPECT_GE(c.status.pending_calibration_id, 0);
    EXPECT_EQ(c.finished_night_key, "2024-06-10");
    EXPECT_TRUE(Reasons(log).empty());
    // The state word reads "FinalizedNoUpdate" although the night never got a row, so the word
    // alone does not prove that one exists.
    EXPECT_EQ(Text("SELECT COUNT(*) FROM camera_auto_calibration_night WHERE night_key = '2024-06-10'"), "0");
}

TEST_F(NightCycleTest, LineageCheckAnswers)
{
    const CamCfg cam = EnabledCamera(1);
    StorePending(cam);
    const auto impl = ParkedService(cam);
    const std::string root = Runtime(*impl, 1).snapshot.root_fingerprint;
    // A leftover text goes in to show that success clears the error instead of leaving it as it
    // was.
    std::string error = "x";
    EXPECT_TRUE(impl->ValidatePendingLineage(1, root, &error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(impl->ValidatePendingLineage(1, "", &error));
    EXPECT_EQ(error, "pending_lineage_invalid");
    EXPECT_FALSE(impl->ValidatePendingLineage(7, root, &error));
    EXPECT_EQ(error, "camera_not_found");
    // The solver is removed last, because the checks above need it. The arguments are those that
    // passed at first, so the missing solver alone turns the answer.
    impl->solver.reset();
    EXPECT_FALSE(impl->ValidatePendingLineage(1, root, &error));
    EXPECT_EQ(error, "pending_lineage_invalid");
}

TEST_F(NightCycleTest, RepositoryFailureEndsTheTickAndTheNextOneRetries)
{
    const CamCfg a = EnabledCamera(1);
    const CamCfg b = EnabledCamera(2);
    const auto impl = Started({a, b});
    ParkWorker(*impl);
    // Inserts are refused, so opening a night throws inside the tick. The exception must not leave
    // `Tick`, and the state must stay "Idle" so that the next tick can start afresh.
    AbortWrites("INSERT", "camera_auto_calibration_night");
    impl->Tick(kFirstNight);
    AllowWrites();
    // The first camera visited threw: neither opened a night.
    EXPECT_EQ(Runtime(*impl, 1).status.state, "Idle");
    EXPECT_EQ(Runtime(*impl, 2).status.state, "Idle");
    impl->Tick(kFirstNight + 1);
    EXPECT_EQ(Runtime(*impl, 1).status.state, "Collecting");
    EXPECT_EQ(Runtime(*impl, 2).status.state, "Collecting");
}

TEST_F(NightCycleTest, TickFlushesTheCountedDrops)
{
    const CamCfg cam = EnabledCamera(1);
    const auto impl = ParkedService(cam);
    impl->Tick(kFirstNight);
    const int32_t night = Runtime(*impl, 1).night_id;
    // Drops are counted in memory first and added to the night's row by a tick. The three set here
    // move to the row, and the counter returns to zero so that a later tick does not add them
    // twice.
    Edit(*impl, 1, [](CameraState& c) { c.unflushed_drops = 3; });
    impl->Tick(kFirstNight + 1);
    EXPECT_EQ(Runtime(*impl, 1).unflushed_drops, 0);
    EXPECT_EQ(Text("SELECT queue_drop_count FROM camera_auto_calibration_night WHERE id = " + std::to_string(night)),
              "3");
}

}  // namespace
}  // namespace ov::test
