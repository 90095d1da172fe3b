// Queue reservations and task submission of the recalibration service, over
// a real database, the calibration store and the test plate solver.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "IntakeFixture.h"

namespace ov::test {
namespace {

using Reservation = EventRecalibrationService::QueueReservation;

// A ticket from TryReserve holds one slot until Submit turns it into a work item or it is given
// back. Runtime hands out copies of a camera's state and Edit changes the live one, so the tests
// can set up and compare states between calls.
class ReservationTest : public IntakeTest {
protected:
    // Camera 1 collecting with the given capacity; the worker held at its
    // first item, so queued items stay in `work`.
    Impl& CollectingService(int32_t capacity = 4)
    {
        cam = EnabledCamera(1, capacity);
        Impl& impl = StartGated({cam});
        night = Collect(impl, cam);
        // Closed before anything is queued, so that the first task handed in is the one that stays
        // in flight.
        gate.Hold();
        return impl;
    }

    CamCfg cam;
    int32_t night = -1;
};

TEST_F(ReservationTest, CapacityBoundsOutstandingWorkAndCountsDrops)
{
    Impl& impl = CollectingService(2);
    auto a = impl.TryReserve(1);
    auto b = impl.TryReserve(1);
    ASSERT_TRUE(a && b);
    // Both slots are taken by tickets alone; no task has been submitted yet.
    EXPECT_FALSE(impl.TryReserve(1));
    CameraState c = Runtime(impl, 1);
    EXPECT_EQ(c.reserved, 2);
    EXPECT_EQ(c.unflushed_drops, 1);
    EXPECT_EQ(c.status.dropped, 1);
    // The public status counts reserved slots as queued, so two tickets without a task read 2.
    EXPECT_EQ(impl.GetStatus(1).queued, 2);

    // Queued and in-flight items count as much as reservations.
    ASSERT_TRUE(impl.Submit(std::move(*a), Task(1, 1)));
    // Waits until the worker has taken the item; before that it could still be found in the queue,
    // and the in_flight check would depend on timing.
    ASSERT_TRUE(gate.WaitCalls(1));
    // One ticket and one item in flight make 2, the capacity, so the refusal counts as the second
    // drop.
    EXPECT_FALSE(impl.TryReserve(1));
    c = Runtime(impl, 1);
    EXPECT_EQ(c.reserved, 1);
    EXPECT_EQ(c.in_flight, 1);
    EXPECT_EQ(c.status.dropped, 2);

    // A capacity of 0 or below refuses every slot as a drop.
    for (const int32_t capacity : {0, -3}) {
        // The drop count is reset for each capacity, so that the check sees this refusal alone.
        Edit(impl, 1, [&](CameraState& s) {
            s.config.autoRecalibration.queue_capacity = capacity;
            s.status.dropped = 0;
        });
        EXPECT_FALSE(impl.TryReserve(1));
        EXPECT_EQ(Runtime(impl, 1).status.dropped, 1);
    }
}

TEST_F(ReservationTest, NightCapCountsProcessedCandidates)
{
    Impl& impl = CollectingService(64);
    // With 4093 processed, three tickets bring the night to 4096 and the fourth is refused. The
    // capacity of 64 is far off, so the nightly cap is what stops it.
    Edit(impl, 1, [](CameraState& c) { c.status.processed = 4093; });
    std::vector<Reservation> granted;
    for (int i = 0; i < 3; ++i) {
        auto ticket = impl.TryReserve(1);
        ASSERT_TRUE(ticket) << i;
        // The tickets are kept alive: one destroyed at the end of its pass would give the slot
        // back and the cap would not be reached.
        granted.push_back(std::move(*ticket));
    }
    EXPECT_FALSE(impl.TryReserve(1));
    EXPECT_EQ(Runtime(impl, 1).status.dropped, 1);
    EXPECT_EQ(Runtime(impl, 1).unflushed_drops, 1);
}

TEST_F(ReservationTest, DropCountersSaturate)
{
    Impl& impl = CollectingService(0);
    Edit(impl, 1, [](CameraState& c) {
        c.config.autoRecalibration.queue_capacity = 0;
        // One more drop would overflow the signed count, so it has to stay at its largest value.
        c.status.dropped = std::numeric_limits<int32_t>::max();
        // A negative count is brought up to 0 and not merely raised by one to -6.
        c.unflushed_drops = -7;
    });
    EXPECT_FALSE(impl.TryReserve(1));
    const CameraState c = Runtime(impl, 1);
    EXPECT_EQ(c.status.dropped, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(c.unflushed_drops, 0);
}

TEST_F(ReservationTest, SilentRefusalsCountNoDropEvenWhenFull)
{
    struct Case {
        const char* name;
        std::function<void(CameraState&)> change;
    };
    // Each change breaks one condition for collecting. These are no drops: the camera was not
    // taking work, so nothing was lost for want of room.
    const Case cases[] = {
        {"Idle", [](CameraState& c) { c.status.state = "Idle"; }},
        {"Finalizing", [](CameraState& c) { c.status.state = "Finalizing"; }},
        {"Pending", [](CameraState& c) { c.status.state = "Pending"; }},
        {"FinalizedNoUpdate", [](CameraState& c) { c.status.state = "FinalizedNoUpdate"; }},
        {"RecoveryRequired", [](CameraState& c) { c.status.state = "RecoveryRequired"; }},
        {"Disabled", [](CameraState& c) { c.status.state = "Disabled"; }},
        {"not eligible", [](CameraState& c) { c.eligible = false; }},
        {"recalibration disabled", [](CameraState& c) { c.config.autoRecalibration.enabled = false; }},
        {"no night", [](CameraState& c) { c.night_id = -1; }},
        {"no base", [](CameraState& c) { c.snapshot.calibration_id = -1; }},
        {"snapshot height differs", [](CameraState& c) { c.snapshot.image_height = 1088; }},
        {"configured width differs", [](CameraState& c) { c.config.width = 1280; }},
    };
    Impl& impl = CollectingService(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the change and put back at the end of the pass, so each case breaks a
        // camera that is otherwise collecting.
        const CameraState saved = Runtime(impl, 1);
        Edit(impl, 1, [&](CameraState& s) {
            c.change(s);
            // With a capacity of 1 this camera is full too. A drop would be counted if capacity
            // were looked at before the other conditions.
            s.reserved = 1;  // full as well
        });
        EXPECT_FALSE(impl.TryReserve(1));
        const CameraState after = Runtime(impl, 1);
        EXPECT_EQ(after.status.dropped, 0);
        EXPECT_EQ(after.unflushed_drops, 0);
        EXPECT_EQ(after.reserved, 1);
        Edit(impl, 1, [&](CameraState& s) { s = saved; });
    }
    EXPECT_FALSE(impl.TryReserve(99));  // a camera the service does not hold
    {
        // The flag belongs to the state shared with the worker thread, so it is changed under the
        // mutex.
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        impl.reservation_state->running = false;
    }
    EXPECT_FALSE(impl.TryReserve(1));
    {
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        impl.reservation_state->running = true;
    }
    // Shows that the refusals above came from the changes and not from a camera left broken. The
    // ticket is a temporary and gives its slot back at once.
    ASSERT_TRUE(impl.TryReserve(1));  // the restored camera collects again
    impl.Stop(std::chrono::milliseconds(0));
    EXPECT_FALSE(impl.TryReserve(1));
    EXPECT_EQ(Runtime(impl, 1).status.dropped, 0);
}

TEST_F(ReservationTest, SolverWithoutFixedScalePointingGrantsNothing)
{
    const SolverPlugin noFixed("nofixed");
    cam = EnabledCamera(1, 1);
    Impl& impl = StartGated({cam}, &noFixed);
    Collect(impl, cam);
    // Fills the single slot, so a drop count of 0 shows that the solver's ability is checked ahead
    // of capacity.
    Edit(impl, 1, [](CameraState& c) { c.reserved = 1; });
    EXPECT_FALSE(impl.TryReserve(1));
    EXPECT_EQ(Runtime(impl, 1).status.dropped, 0);
    service.reset();  // before its plug-in goes
}

TEST_F(ReservationTest, TicketsGiveTheirSlotBackOnce)
{
    Impl& impl = CollectingService(4);
    {
        // The ticket lives in this block; its destructor gives the slot back without a call to
        // Release.
        auto ticket = impl.TryReserve(1);
        ASSERT_TRUE(ticket);
        EXPECT_EQ(Runtime(impl, 1).reserved, 1);
    }
    EXPECT_EQ(Runtime(impl, 1).reserved, 0);

    // Moved from: only the new owner gives back.
    auto first = impl.TryReserve(1);
    Reservation moved = std::move(*first);
    // The optional still held the moved-from ticket. Destroying that must not lower the count, or
    // the slot would be free while `moved` still owns it.
    first.reset();
    EXPECT_EQ(Runtime(impl, 1).reserved, 1);

    // Assigned over: the target's slot goes back first.
    auto second = impl.TryReserve(1);
    EXPECT_EQ(Runtime(impl, 1).reserved, 2);
    // Two slots are held before this. The target's own goes back and the source's is taken over,
    // which leaves 1.
    moved = std::move(*second);
    EXPECT_EQ(Runtime(impl, 1).reserved, 1);
    moved = std::move(moved);  // self-assignment changes nothing
    EXPECT_EQ(Runtime(impl, 1).reserved, 1);
    moved.Release();
    // The second call finds nothing to give back; without that rule the count would fall below the
    // slots in use.
    moved.Release();
    EXPECT_EQ(Runtime(impl, 1).reserved, 0);

    // A ticket outliving its service does nothing.
    auto late = impl.TryReserve(1);
    ASSERT_TRUE(late);
    gate.Open();
    // The service goes while the ticket is still alive, so the ticket's destructor then runs with
    // no service behind it.
    service.reset();
    late.reset();
}

TEST_F(ReservationTest, RefusedTasksGiveTheSlotBackAndStayUntouched)
{
    struct Case {
        const char* name;
        std::function<void(EventRecalibrationTask&)> change;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"time 0", [](EventRecalibrationTask& t) { t.event_time = 0.0; }},
        {"negative time", [](EventRecalibrationTask& t) { t.event_time = -1.0; }},
        {"infinite time", [&](EventRecalibrationTask& t) { t.event_time = inf; }},
        {"NaN time", [&](EventRecalibrationTask& t) { t.event_time = nan; }},
        {"event id -1", [](EventRecalibrationTask& t) { t.event_id = -1; }},
        {"other camera", [](EventRecalibrationTask& t) { t.camera_id = 2; }},
        {"other height",
         [](EventRecalibrationTask& t) {
             t.stack_image = Simd::View<Simd::MiAllocator>(1920, 1088, Simd::View<Simd::MiAllocator>::Gray8);
         }},
        {"no stack pixels", [](EventRecalibrationTask& t) { t.stack_image = Simd::View<Simd::MiAllocator>(); }},
        {"borrowed stack",
         [](EventRecalibrationTask& t) {
             // Static, so the pixels outlive the view, which does not own them. Such a task is
             // refused: it would sit in the queue relying on memory that belongs to someone else.
             static std::vector<uint8_t> pixels(1920 * 1080);
             t.stack_image =
                 Simd::View<Simd::MiAllocator>(1920, 1080, 1920, Simd::View<Simd::MiAllocator>::Gray8, pixels.data());
         }},
        {"mask of another size",
         [](EventRecalibrationTask& t) {
             t.mask_image = Simd::View<Simd::MiAllocator>(960, 540, Simd::View<Simd::MiAllocator>::Gray8);
         }},
    };
    Impl& impl = CollectingService(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new ticket for each case, since a refused Submit uses up the one it is given.
        auto ticket = impl.TryReserve(1);
        ASSERT_TRUE(ticket);
        EventRecalibrationTask task = Task(1, 8);
        c.change(task);
        // Remembered to show that a refusal leaves the buffers with the caller, who can go on
        // using the task.
        const uint8_t* pixels = task.stack_image.data;
        const uint8_t* mask = task.mask_image.data;
        // std::move alone transfers nothing; the task is emptied when Submit accepts it, so
        // reading it after a refusal is well defined.
        EXPECT_FALSE(impl.Submit(std::move(*ticket), std::move(task)));
        EXPECT_TRUE(ticket->released);
        EXPECT_EQ(task.stack_image.data, pixels);
        EXPECT_EQ(task.mask_image.data, mask);
        // The base id is filled in on acceptance, as the next test shows, so a refused task must
        // not carry one.
        EXPECT_EQ(task.base_calibration_id, -1);
        const CameraState s = Runtime(impl, 1);
        EXPECT_EQ(s.reserved, 0);
        EXPECT_EQ(s.queued, 0);
        EXPECT_TRUE(impl.reservation_state->work.empty());
    }
    // A mask of the stack's size is taken along.
    auto ticket = impl.TryReserve(1);
    EventRecalibrationTask task = Task(1, 9);
    // Same size as the stack, in contrast to the 960 x 540 mask refused above.
    task.mask_image = Simd::View<Simd::MiAllocator>(1920, 1080, Simd::View<Simd::MiAllocator>::Gray8);
    EXPECT_TRUE(impl.Submit(std::move(*ticket), std::move(task)));
}

TEST_F(ReservationTest, AcceptedTaskBecomesAWorkItem)
{
    Impl& impl = CollectingService(4);
    ASSERT_TRUE(Queue(impl, 1, 1));  // taken by the worker, held in the gate
    ASSERT_TRUE(gate.WaitCalls(1));
    auto ticket = impl.TryReserve(1);
    ASSERT_TRUE(ticket);
    EventRecalibrationTask task = Task(1, 2);
    // The address of the pixel buffer, to follow it into the work item.
    const uint8_t* pixels = task.stack_image.data;
    ASSERT_TRUE(impl.Submit(std::move(*ticket), std::move(task)));
    EXPECT_TRUE(ticket->released);
    EXPECT_EQ(task.stack_image.data, nullptr);  // moved, not copied

    const CameraState c = Runtime(impl, 1);
    EXPECT_EQ(c.reserved, 0);
    EXPECT_EQ(c.queued, 1);
    EXPECT_EQ(c.status.queued, 1);
    // The queue is shared with the worker, so the lock is held for as long as `item` refers into
    // it.
    std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
    ASSERT_EQ(impl.reservation_state->work.size(), 1u);
    const WorkItem& item = impl.reservation_state->work.back();
    EXPECT_EQ(item.task.stack_image.data, pixels);
    // The caller's task came without a base id; the item gets that of the snapshot it will be
    // judged against.
    EXPECT_EQ(item.task.base_calibration_id, c.snapshot.calibration_id);
    EXPECT_EQ(item.preset_reject_reason, CandidateRejectReason::none);
    EXPECT_EQ(item.night_id, night);
    EXPECT_EQ(item.night_key, "2024-06-09");
    EXPECT_EQ(item.runtime_token, c.runtime_token);
    EXPECT_EQ(item.service_epoch, c.service_epoch);
    // The item shares the camera's record and keeps the generation as a number of its own. When
    // the camera is invalidated the record moves on, the number does not, and the item can be seen
    // to be out of date.
    EXPECT_EQ(item.eligibility, c.eligibility);
    EXPECT_EQ(item.eligibility_generation, c.eligibility->generation.load());
    EXPECT_EQ(item.snapshot.root_fingerprint, c.snapshot.root_fingerprint);
    EXPECT_TRUE(item.recalibration_config.enabled);
}

TEST_F(ReservationTest, ConsumedTicketsAreInert)
{
    Impl& impl = CollectingService(4);
    auto ticket = impl.TryReserve(1);
    auto other = impl.TryReserve(1);
    // A second ticket for the slot `ticket` already holds, built by hand; TryReserve would have
    // taken another slot.
    Reservation copy(ticket->reservation_state, 1, ticket->night_id, ticket->base_calibration_id, ticket->service_epoch,
                     ticket->runtime_token);
    // Gives up the claim without returning the slot, so neither the refused Submit nor the
    // destructor can lower the count for it.
    copy.Consume();
    ASSERT_TRUE(impl.Submit(std::move(*ticket), Task(1, 1)));
    // The ticket was spent by the Submit before. A second use is refused and gives nothing back.
    EXPECT_FALSE(impl.Submit(std::move(*ticket), Task(1, 2)));
    EXPECT_FALSE(impl.Submit(std::move(copy), Task(1, 3)));
    // Two slots were taken and one became a work item. Had a refused ticket given back as well,
    // this would read 0.
    EXPECT_EQ(Runtime(impl, 1).reserved, 1);  // only `other` is left
}

TEST_F(ReservationTest, InvalidationMakesEarlierTicketsStale)
{
    Impl& impl = CollectingService(4);
    auto ticket = impl.TryReserve(1);
    const CameraState before = Runtime(impl, 1);
    impl.InvalidateCameraEligibility(1);
    impl.InvalidateCameraEligibility(77);  // not held: nothing
    CameraState after = Runtime(impl, 1);
    EXPECT_FALSE(after.eligible);
    EXPECT_EQ(after.reserved, 0);
    EXPECT_EQ(after.runtime_token, before.runtime_token + 1);
    // `before` is a copy, but its pointer leads to the same record, so both sides read the raised
    // generation.
    EXPECT_EQ(after.eligibility->generation.load(), before.eligibility->generation.load());  // one record
    EXPECT_EQ(after.eligibility->generation.load(), after.runtime_token);

    // Even collecting again under the new token, the old ticket is refused and gives nothing back.
    Edit(impl, 1, [](CameraState& c) { c.eligible = true; });
    auto fresh = impl.TryReserve(1);
    ASSERT_TRUE(fresh);
    // The old ticket carries the former token. Giving back here would lower the count to 0 and
    // free the slot that `fresh` holds.
    EXPECT_FALSE(impl.Submit(std::move(*ticket), Task(1, 1)));
    EXPECT_EQ(Runtime(impl, 1).reserved, 1);
    EXPECT_TRUE(impl.Submit(std::move(*fresh), Task(1, 2)));
}

TEST_F(ReservationTest, StaleTicketsTable)
{
    struct Case {
        const char* name;
        std::function<void(CameraState&)> change;
        int32_t reserved_after;  // the give-back applies only while the tokens match
    };
    // The ticket raises the count to 1. It returns to 0 where night, epoch and token still match,
    // as with a changed base or lost eligibility; otherwise the slot is not the ticket's to return
    // and 1 remains.
    const Case cases[] = {
        {"night changed", [](CameraState& c) { c.night_id += 1; }, 1},
        {"base changed", [](CameraState& c) { c.snapshot.calibration_id += 1; }, 0},
        {"epoch changed", [](CameraState& c) { c.service_epoch += 1; }, 1},
        {"token changed", [](CameraState& c) { c.runtime_token += 1; }, 1},
        {"not eligible", [](CameraState& c) { c.eligible = false; }, 0},
    };
    Impl& impl = CollectingService(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CameraState saved = Runtime(impl, 1);
        auto ticket = impl.TryReserve(1);
        ASSERT_TRUE(ticket);
        // Changed after the ticket was granted, so Submit has to compare with the present state
        // and cannot rely on the earlier check.
        Edit(impl, 1, c.change);
        EXPECT_FALSE(impl.Submit(std::move(*ticket), Task(1, 1)));
        EXPECT_EQ(Runtime(impl, 1).reserved, c.reserved_after);
        // Puts back the state from before the ticket, including a count of 0, for the next case.
        Edit(impl, 1, [&](CameraState& s) { s = saved; });
    }
    // A ticket whose slot was already taken back (`reserved` 0).
    auto ticket = impl.TryReserve(1);
    Edit(impl, 1, [](CameraState& c) { c.reserved = 0; });
    EXPECT_FALSE(impl.Submit(std::move(*ticket), Task(1, 1)));
    // The count stays at 0 and does not turn negative, which would allow more work than the
    // capacity.
    EXPECT_EQ(Runtime(impl, 1).reserved, 0);
}

TEST_F(ReservationTest, SubmitWhileStoppingIsRefused)
{
    Impl& impl = CollectingService(4);
    auto ticket = impl.TryReserve(1);
    {
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        // Set by hand, so the refusal can be seen without actually stopping the worker.
        impl.reservation_state->stopping = true;
    }
    EXPECT_FALSE(impl.Submit(std::move(*ticket), Task(1, 1)));
    EXPECT_EQ(Runtime(impl, 1).reserved, 0);  // tokens still matched
    EXPECT_TRUE(impl.reservation_state->work.empty());
}

TEST_F(ReservationTest, TicketOfAnotherServiceGoesBackThere)
{
    Impl& impl = CollectingService(4);
    auto foreign = impl.TryReserve(1);
    ASSERT_TRUE(foreign);
    auto other = MakeImpl({});
    // The other service holds no camera. The ticket keeps the reservation state it came from, and
    // that is where its slot returns.
    EXPECT_FALSE(other->Submit(std::move(*foreign), Task(1, 1)));
    EXPECT_EQ(Runtime(impl, 1).reserved, 0);
    EXPECT_TRUE(impl.reservation_state->work.empty());
}

TEST_F(ReservationTest, FacadeForwardsToTheService)
{
    cam = EnabledCamera(1, 4);
    EventRecalibrationServiceDependencies d = clocks.Dependencies();
    // Answers an empty result, so this test needs no real processing; it looks at the forwarding
    // alone.
    d.process = [](const EventRecalibrationTask&, const CalibrationSnapshot&, const StationCfg&,
                   const EventRecalibrationConfig&, SkyFitSolverBackend&) { return EventRecalibrationProcessResult{}; };
    EventRecalibrationService facade(repository, store, station, {cam}, solverPlugin.Entry(), "{}", std::move(d));
    EXPECT_FALSE(facade.TryReserve(1));  // not started
    ASSERT_TRUE(facade.Start());
    EXPECT_FALSE(facade.TryReserve(1));  // idle: no night open
}

TEST_F(ReservationTest, RecoveryDiscardsTheCamerasQueuedWork)
{
    const CamCfg one = EnabledCamera(1, 8);
    const CamCfg two = EnabledCamera(2, 8);
    Impl& impl = StartGated({one, two});
    Collect(impl, one);
    Collect(impl, two);
    gate.Hold();
    ASSERT_TRUE(Queue(impl, 2, 100));  // held in flight
    // The worker is now held with an item of camera 2, so the items queued next stay in the queue.
    ASSERT_TRUE(gate.WaitCalls(1));
    // The two cameras alternate, three items for camera 1 and two for camera 2, so the discard has
    // to pick items out of the middle of the queue and leave the others in order.
    for (const int32_t id : {1, 2, 1, 2, 1})
        ASSERT_TRUE(Queue(impl, id, 10 + id));
    auto ticket = impl.TryReserve(1);
    // The worker's item belongs to camera 2, so one for camera 1 is pretended. Recovery must leave
    // this count alone, as a running item is counted off when it ends.
    Edit(impl, 1, [](CameraState& c) { c.in_flight = 1; });
    const CameraState before = Runtime(impl, 1);
    {
        // EnterRecoveryRequiredLocked expects its caller to hold the mutex, as it changes the
        // queue and the camera in one step.
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        impl.EnterRecoveryRequiredLocked(1, impl.reservation_state->cameras.at(1));
    }
    EXPECT_EQ(QueuedCameras(impl), (std::vector<int32_t>{2, 2}));
    const CameraState c = Runtime(impl, 1);
    EXPECT_EQ(c.queued, 0);
    EXPECT_EQ(c.status.queued, 0);
    EXPECT_EQ(c.reserved, 0);
    EXPECT_EQ(c.in_flight, 1);
    EXPECT_EQ(c.status.state, "RecoveryRequired");
    EXPECT_EQ(c.status.last_reason, "persistence_failed");
    EXPECT_FALSE(c.eligible);
    EXPECT_TRUE(c.work_cancelled);
    EXPECT_FALSE(c.finalize_requested);
    // The new token makes tickets and items handed out earlier stale. The record's generation
    // moves with it, and its two flags tell work already under way.
    EXPECT_EQ(c.runtime_token, before.runtime_token + 1);
    EXPECT_EQ(c.eligibility->generation.load(), before.runtime_token + 1);
    EXPECT_TRUE(c.eligibility->invalidated.load());
    EXPECT_TRUE(c.eligibility->cancelled.load());
    // Camera 2 keeps its two queued items; the one in flight is not part of this number.
    EXPECT_EQ(Runtime(impl, 2).queued, 2);
    // The outstanding ticket still carries the former token and is refused.
    EXPECT_FALSE(impl.Submit(std::move(*ticket), Task(1, 1)));
    // Takes back the pretended item, since no worker would ever finish it.
    Edit(impl, 1, [](CameraState& c) { c.in_flight = 0; });
}

}  // namespace
}  // namespace ov::test
