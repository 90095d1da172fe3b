// The recalibration worker over a real database: what it stores for each
// item, how cut-offs before and during the store are recorded, failures of
// the processing and of the store, and the order it serves work in.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "IntakeFixture.h"
#include "support/LogCapture.h"

namespace ov::test {
namespace {

// Qualified for even event ids, rejected for too few stars for odd ones.
EventRecalibrationProcessResult ByParity(const EventRecalibrationTask& task)
{
    // Even ids pass and odd ids fail, so a test sets the wanted counters by its choice of event
    // ids alone.
    if (task.event_id % 2 == 0)
        return QualifiedResult(task);
    EventRecalibrationProcessResult r;
    r.candidate.reason = CandidateRejectReason::too_few_stars;
    // This figure differs from the 12.0 of a qualified result, so a test can tell that a rejected
    // row keeps what its processing measured.
    r.quality.background_median = 7.0;
    return r;
}

// Tests call Collecting first: it fills cam and night, which RowsOf, Finalizing and NightState
// read. The gate stands in for the stack processing, so a test can hold an item inside it, change
// the state around that item and then let it go on to the store.
class WorkerTest : public IntakeTest {
protected:
    // Camera 1 collecting, the gate answering `answer`.
    Impl& Collecting(ProcessGate::Answer answer = QualifiedResult, int32_t id = 1)
    {
        // The answer is in place before the service starts, so the first item handed to the gate
        // already gets it.
        gate.SetAnswer(std::move(answer));
        cam = EnabledCamera(id, 8);
        Impl& impl = StartGated({cam});
        night = Collect(impl, cam);
        return impl;
    }

    // The camera's rows for one event.
    std::vector<CameraAutoCalibrationCandidate> RowsOf(int32_t event_id)
    {
        // Rows are picked by camera and event but not by night, so a size of 1 also shows that the
        // event was not stored again under another night.
        std::vector<CameraAutoCalibrationCandidate> rows;
        for (auto& row : Candidates(cam.id))
            if (row.event_id == event_id)
                rows.push_back(row);
        return rows;
    }

    // Puts the camera into its finalization with a grace deadline `grace` after now.
    void Finalizing(Impl& impl, std::chrono::nanoseconds grace)
    {
        // The deadline counts from the fake steady clock, so a test passes it by moving
        // clocks.steady_ns and not by sleeping.
        Edit(impl, cam.id, [&](CameraState& c) {
            c.status.state = "Finalizing";
            c.finalization_started_at = 1718070000.0;
            c.grace_deadline = clocks.Steady() + grace;
            // The eligibility holds the same deadline as a plain tick count. Both copies must name
            // the same moment, or the checks on the item and on the camera would disagree.
            c.eligibility->deadline.store(c.grace_deadline.time_since_epoch().count());
        });
        // The stored night has to follow the state in memory, because the edit above changes the
        // runtime camera alone.
        Exec("UPDATE camera_auto_calibration_night SET state = 'Finalizing', ended_at = 1718070000 WHERE id = " +
             std::to_string(night));
    }

    std::string NightState()
    {
        // A connection of its own reads what was committed to the file, not what the service holds
        // in memory. An unknown night id gives an empty string.
        db::Connection c(path);
        db::Statement stmt =
            c.Prepare("SELECT state FROM camera_auto_calibration_night WHERE id = " + std::to_string(night));
        return stmt.Step() ? stmt.ColumnText(0) : std::string();
    }

    // Waits until the log holds `fragment`; false after ten seconds. The
    // worker writes an item's status line after it has settled the item, so
    // a test that waited for the counters can be there before the line.
    bool LogShows(const std::string& fragment)
    {
        // The limit runs on the real clock. The fake one stands still unless a test moves it, so a
        // missing line would otherwise hang the test.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!log.ContainsFragment(fragment)) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    CamCfg cam;
    int32_t night = -1;
    // Read by the before_commit hook in CutOffDuringProcessingTable. While it is false, commits
    // leave the fake clock alone.
    bool commit_hook_moves_clock = false;
    LogCapture log;
};

TEST_F(WorkerTest, StoresEachItemAndCountsIt)
{
    Impl& impl = Collecting(ByParity);
    // Events 2 and 4 qualify and 3 is rejected, which gives the counters below: 3 processed, 2
    // qualified, 1 rejected.
    for (const int32_t event : {2, 3, 4})
        ASSERT_TRUE(Queue(impl, 1, event));
    ASSERT_TRUE(WaitSettled(1));
    const auto rows = Candidates(1);
    ASSERT_EQ(rows.size(), 3u);
    const CameraState c = Runtime(impl, 1);
    EXPECT_EQ(c.status.processed, 3);
    EXPECT_EQ(c.status.qualified, 2);
    EXPECT_EQ(c.status.rejected, 1);
    EXPECT_EQ(c.in_flight, 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.event_id);
        EXPECT_EQ(row.night_id, night);
        EXPECT_EQ(row.status, row.event_id % 2 == 0 ? "Qualified" : "Rejected");
        const std::string reason = row.event_id % 2 == 0 ? "qualified" : "too_few_stars";
        EXPECT_TRUE(LogShows("state=Collecting event_id=" + std::to_string(row.event_id) +
                             " candidate_id=" + std::to_string(row.id) + " reason=" + reason))
            << reason;
    }
    EXPECT_EQ(RowsOf(3).at(0).reject_reason, "too_few_stars");
    EXPECT_EQ(RowsOf(3).at(0).background_median, 7.0);
    // The night row counts what was stored.
    EXPECT_EQ(repository.LoadQualifiedCandidates(night, 10).size(), 2u);
}

TEST_F(WorkerTest, PresetReasonIsRecordedWithoutProcessing)
{
    Impl& impl = Collecting();
    // Event 2 occupies the worker inside the gate, so event 4 stays in the queue long enough to be
    // given its reason.
    ASSERT_TRUE(HoldInFirst(impl, 1, 2));
    ASSERT_TRUE(Queue(impl, 1, 4));
    {
        // The worker takes its items from this same queue, so the edit needs the mutex. Event 2
        // has already left it, which makes back() event 4.
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        impl.reservation_state->work.back().preset_reject_reason = CandidateRejectReason::finalization_timeout;
    }
    gate.Open();
    ASSERT_TRUE(WaitSettled(1));
    // The one call was for event 2. Event 4 got its row without reaching the gate, hence the
    // background of 0.0 below.
    EXPECT_EQ(gate.Calls(), 1);
    const auto rows = RowsOf(4);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "Rejected");
    EXPECT_EQ(rows[0].reject_reason, "finalization_timeout");
    EXPECT_EQ(rows[0].background_median, 0.0);
    EXPECT_TRUE(LogShows("event_id=4 candidate_id=" + std::to_string(rows[0].id) +
                         " reason=finalization_timeout processed=2 qualified=1 rejected=1"));
}

// Items cut off while their stack was processed are stored as reason-only
// rejected rows, counted, and only once.
TEST_F(WorkerTest, CutOffDuringProcessingTable)
{
    struct Case {
        const char* name;
        std::function<void(Impl&)> cut;
        const char* reason;
        bool reason_only;  // the guard refused the first row
    };
    // Each cut is made while event 6 is held in the gate, so the item was current when taken and
    // is overtaken before its store. The first three cases end in a row with zeroed figures; the
    // changed root fingerprint also rejects the item but keeps its figures.
    const Case cases[] = {
        {"invalidated eligibility", [this](Impl& impl) { impl.InvalidateCameraEligibility(cam.id); },
         "finalization_timeout", true},
        {"grace deadline passed",
         [this](Impl& impl) {
             Finalizing(impl, std::chrono::seconds(5));
             // Six seconds against a grace of five puts the clock one second past the deadline
             // before the store begins.
             clocks.steady_ns += 6'000'000'000;
         },
         "finalization_timeout", true},
        {"deadline passes inside the transaction",
         [this](Impl& impl) {
             Finalizing(impl, std::chrono::seconds(5));
             clocks.steady_ns += 1'000'000'000;  // still within the grace period
             // The clock stands at 1 s of 5 when the store begins, and the hook adds 10 s just
             // before the commit. The deadline thus passes at 11 s, after any check made at the
             // start of the transaction.
             commit_hook_moves_clock = true;
         },
         "finalization_timeout", true},
        {"other base snapshot root",
         [this](Impl& impl) { Edit(impl, cam.id, [](CameraState& c) { c.snapshot.root_fingerprint = "moved"; }); },
         "finalization_timeout", false},
    };
    // Every case uses event 6 in the same database, so each gets its own camera id to keep its
    // rows apart.
    int32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before the service starts, so that the commits made while setting up the next
        // case do not move the clock.
        commit_hook_moves_clock = false;
        before_commit = [this] {
            if (commit_hook_moves_clock)
                clocks.steady_ns += 10'000'000'000;
        };
        Impl& impl = Collecting(QualifiedResult, id);
        ASSERT_TRUE(HoldInFirst(impl, id, 6));
        c.cut(impl);
        gate.Open();
        // HoldInFirst left the item in flight, so a zero here means that it has been settled and
        // its row can be read.
        ASSERT_TRUE(WaitFor([&](Impl::ReservationState& s) { return s.cameras.at(id).in_flight == 0; }));
        const auto rows = RowsOf(6);
        // One row, although the guard may have refused a first one: the refused attempt must leave
        // nothing behind.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, "Rejected");
        EXPECT_EQ(rows[0].reject_reason, c.reason);
        // A reason-only row keeps none of the processing's figures.
        EXPECT_EQ(rows[0].rank_score, c.reason_only ? 0.0 : 0.5);
        EXPECT_EQ(rows[0].background_median, c.reason_only ? 0.0 : 12.0);
        EXPECT_TRUE(LogShows("event_id=6 candidate_id=" + std::to_string(rows[0].id) + " reason=" + c.reason +
                             " processed=1 qualified=0 rejected=1"));
        // The service is let go before the next case starts another over the same database and
        // gate.
        service.reset();
        ++id;
    }
}

TEST_F(WorkerTest, ClosedNightOfACurrentItemIsAPersistenceFailure)
{
    Impl& impl = Collecting();
    ASSERT_TRUE(HoldInFirst(impl, 1, 2));
    ASSERT_TRUE(Queue(impl, 1, 4));
    ASSERT_TRUE(Queue(impl, 1, 6));
    // A slot reserved but not yet submitted, to show that the failure also voids reservations
    // still held outside the queue.
    auto ticket = impl.TryReserve(1);
    ASSERT_TRUE(ticket);
    // This closes the stored night behind the service's back. The camera in memory still collects
    // and the item is still eligible, so the refused store cannot be explained by a cut-off and
    // counts as a failure.
    Exec("UPDATE camera_auto_calibration_night SET state = 'FinalizedNoUpdate' WHERE id = " + std::to_string(night));
    gate.Open();
    ASSERT_TRUE(WaitFor([](Impl::ReservationState& s) { return s.cameras.at(1).in_flight == 0; }));
    const CameraState c = Runtime(impl, 1);
    EXPECT_EQ(c.status.state, "RecoveryRequired");
    EXPECT_EQ(c.status.last_reason, "persistence_failed");
    // The ticket is still held here, yet the count is zero: the failure cleared the reservations
    // itself.
    EXPECT_EQ(c.reserved, 0);
    EXPECT_EQ(c.queued, 0);
    EXPECT_EQ(c.status.processed, 0);
    EXPECT_TRUE(QueuedCameras(impl).empty());
    EXPECT_TRUE(Candidates(1).empty());
    EXPECT_TRUE(LogShows("state=RecoveryRequired event_id=2 candidate_id=-1 reason=persistence_failed"));
    EXPECT_FALSE(impl.Submit(std::move(*ticket), Task(1, 8)));
    EXPECT_EQ(gate.Calls(), 1);  // the discarded items were never processed
}

TEST_F(WorkerTest, ClosedNightOfACutOffItemSettlesAsOvertaken)
{
    Impl& impl = Collecting();
    ASSERT_TRUE(HoldInFirst(impl, 1, 2));
    // The only difference from the test before, apart from the empty queue. As the item had
    // already lost its eligibility, the refused store is expected: no row, no count, no reason and
    // no change of state.
    impl.InvalidateCameraEligibility(1);
    Exec("UPDATE camera_auto_calibration_night SET state = 'FinalizedNoUpdate' WHERE id = " + std::to_string(night));
    gate.Open();
    ASSERT_TRUE(WaitFor([](Impl::ReservationState& s) { return s.cameras.at(1).in_flight == 0; }));
    const CameraState c = Runtime(impl, 1);
    EXPECT_EQ(c.status.state, "Collecting");
    EXPECT_EQ(c.status.last_reason, "");
    EXPECT_EQ(c.status.processed, 0);
    EXPECT_TRUE(Candidates(1).empty());
    EXPECT_FALSE(log.ContainsFragment("event_id=2"));
}

TEST_F(WorkerTest, ProcessingExceptionLeavesAReasonUntilTheNextStore)
{
    Impl& impl = Collecting([](const EventRecalibrationTask& task) -> EventRecalibrationProcessResult {
        if (task.event_id == 3)
            throw std::runtime_error("stack unreadable");
        return QualifiedResult(task);
    });
    // The exception must not end the worker thread, since event 4 below is served by the same one.
    ASSERT_TRUE(Queue(impl, 1, 3));
    ASSERT_TRUE(WaitSettled(1));
    CameraState c = Runtime(impl, 1);
    EXPECT_EQ(c.status.last_reason, "worker_exception");
    EXPECT_EQ(c.status.state, "Collecting");
    EXPECT_EQ(c.status.processed, 0);
    EXPECT_TRUE(Candidates(1).empty());
    EXPECT_FALSE(log.ContainsFragment("event_id=3"));

    ASSERT_TRUE(Queue(impl, 1, 4));
    ASSERT_TRUE(WaitSettled(1));
    c = Runtime(impl, 1);
    // A successful store clears worker_exception. The step with night_superseded shows that it
    // clears that word alone and not whatever reason stands there.
    EXPECT_EQ(c.status.last_reason, "");
    EXPECT_EQ(c.status.processed, 1);

    // Another reason word stays.
    Edit(impl, 1, [](CameraState& s) { s.status.last_reason = "night_superseded"; });
    ASSERT_TRUE(Queue(impl, 1, 6));
    ASSERT_TRUE(WaitSettled(1));
    EXPECT_EQ(Runtime(impl, 1).status.last_reason, "night_superseded");
}

TEST_F(WorkerTest, CountersSaturate)
{
    Impl& impl = Collecting();
    Edit(impl, 1, [](CameraState& c) {
        c.status.processed = std::numeric_limits<int32_t>::max();
        c.status.qualified = -5;
        // The night cap counts processed candidates: let this one through.
        c.config.autoRecalibration.queue_capacity = 8;
    });
    auto ticket = impl.TryReserve(1);
    EXPECT_FALSE(ticket);  // 4096 reached
    // Below the cap of 4096, so that event 2 can get its slot.
    Edit(impl, 1, [](CameraState& c) { c.status.processed = 4000; });
    ASSERT_TRUE(Queue(impl, 1, 2));
    // Raised only after the item was queued, because TryReserve refuses a camera at this value, as
    // shown above.
    Edit(impl, 1, [](CameraState& c) { c.status.processed = std::numeric_limits<int32_t>::max(); });
    ASSERT_TRUE(WaitSettled(1));
    const CameraState c = Runtime(impl, 1);
    EXPECT_EQ(c.status.processed, std::numeric_limits<int32_t>::max());
    // Adding one to -5 would give -4; the counter is held at zero instead.
    EXPECT_EQ(c.status.qualified, 0);
}

TEST_F(WorkerTest, OvertakenItemsAreDroppedUnprocessed)
{
    Impl& impl = Collecting();
    ASSERT_TRUE(HoldInFirst(impl, 1, 2));
    ASSERT_TRUE(Queue(impl, 1, 4));
    // Both items carry the old night id. Event 2 is already in the gate and still reaches its
    // store, while event 4 is found overtaken when its turn comes.
    Edit(impl, 1, [](CameraState& c) { c.night_id += 1000; });  // another night
    gate.Open();
    // The queue must be empty as well, since in_flight can be zero between the first item and the
    // second.
    ASSERT_TRUE(WaitFor([](Impl::ReservationState& s) { return s.work.empty() && s.cameras.at(1).in_flight == 0; }));
    const CameraState c = Runtime(impl, 1);
    EXPECT_EQ(c.queued, 0);  // the dropped item no longer counts
    EXPECT_EQ(c.status.processed, 0);
    EXPECT_EQ(gate.Calls(), 1);
    // The first item's row was stored for its night; the settle found the night changed.
    EXPECT_EQ(RowsOf(2).size(), 1u);
    EXPECT_TRUE(RowsOf(4).empty());
    EXPECT_FALSE(log.ContainsFragment("event_id=4"));
    EXPECT_FALSE(log.ContainsFragment("event_id=2"));
}

TEST_F(WorkerTest, LeavesOnlyAfterTheQueueIsEmpty)
{
    Impl& impl = Collecting();
    ASSERT_TRUE(HoldInFirst(impl, 1, 2));
    ASSERT_TRUE(Queue(impl, 1, 4));
    ASSERT_TRUE(Queue(impl, 1, 6));
    {
        // The exit flag and the state change under one lock, so the worker cannot see one without
        // the other. Events 4 and 6 are still queued at this point.
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        impl.reservation_state->worker_exit = true;
        impl.reservation_state->cameras.at(1).status.state = "Finalizing";
    }
    impl.reservation_state->cv.notify_all();
    gate.Open();
    // After the join no item can still be on its way, so the checks below need no waiting.
    impl.worker.join();
    EXPECT_EQ(Candidates(1).size(), 3u);
    EXPECT_EQ(Runtime(impl, 1).status.processed, 3);
    // The finalization requested by the last item was left for later.
    EXPECT_TRUE(Runtime(impl, 1).finalize_requested);
    // The state was set to Finalizing in memory alone; the stored night would have changed only if
    // the finalization had run.
    EXPECT_EQ(NightState(), "Collecting");
}

TEST_F(WorkerTest, LastItemOfAFinalizingCameraStartsItsFinalization)
{
    Impl& impl = Collecting();
    ASSERT_TRUE(HoldInFirst(impl, 1, 2));
    // The fake clock is not moved afterwards, so the item finishes within its grace period and is
    // stored as qualified.
    Finalizing(impl, std::chrono::seconds(5));
    gate.Open();
    // Nothing here calls for the finalization: settling the last item in flight has to start it,
    // and the state leaving Finalizing shows that it ran.
    ASSERT_TRUE(WaitFor([](Impl::ReservationState& s) {
        const CameraState& c = s.cameras.at(1);
        return c.status.state != "Finalizing" && c.in_flight == 0;
    }));
    EXPECT_EQ(RowsOf(2).size(), 1u);
    EXPECT_EQ(RowsOf(2)[0].status, "Qualified");
    EXPECT_NE(NightState(), "Finalizing");
}

}  // namespace
}  // namespace ov::test
