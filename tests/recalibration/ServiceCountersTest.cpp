// The recalibration service's per-camera counters stay exact through random
// sequences of reservations, submissions, ticks over nights and days,
// invalidations and worker steps: `queued` is the camera's items in the
// queue, `reserved` its live reservations.
#include <gtest/gtest.h>

#include <random>

#include "IntakeFixture.h"
#include "NightFixture.h"

namespace ov::test {
namespace {

using Reservation = EventRecalibrationService::QueueReservation;

// The answer depends only on the event id, so it does not matter in which order the items are
// processed, and no shared state needs a lock. Events 1 and 2 qualify, event 3 is rejected for too
// few matches, and so on.
EventRecalibrationProcessResult Answer(const EventRecalibrationTask& task)
{
    EventRecalibrationProcessResult r;
    if (task.event_id % 3 != 0) {
        r.quality.accepted = true;
        r.quality.reason = CandidateRejectReason::none;
        r.candidate.qualified = true;
        r.candidate.solution = UsableSolution();
    } else {
        r.candidate.reason = CandidateRejectReason::too_few_matches;
    }
    return r;
}

// Counts the queue and the test's own tickets afresh after every step and compares the result with
// the counters the service keeps as it goes.
class CountersTest : public IntakeTest {
protected:
    CountersTest()
    {
        station.latitude = 23.0f;
        station.longitude = 110.0f;
        station.utcoffset = 8.0f;
    }

    // Checks both counters of every camera against the queue and the
    // tickets, under the service mutex.
    void ExpectExact(const std::vector<std::optional<Reservation>>& tickets, int step)
    {
        // Held for the whole check, since the worker could otherwise move an item between the
        // counting and the comparison.
        std::lock_guard<std::mutex> lock(service->reservation_state->mutex);
        const Impl::ReservationState& s = *service->reservation_state;
        int32_t inFlight = 0;
        for (const auto& [id, camera] : s.cameras) {
            int32_t queued = 0;
            // An item belongs to the camera only if it also carries the camera's current
            // eligibility. One queued under an eligibility that has since been replaced is not
            // counted, even while it still sits in the queue.
            for (const WorkItem& item : s.work)
                queued += item.task.camera_id == id && item.eligibility == camera.eligibility;
            // A stopped service gives nothing back: its tickets are dead.
            int32_t reserved = 0;
            // A ticket counts as live only while its night, epoch and token all match the
            // camera's. After an invalidation or a new night the test may still hold the ticket,
            // but it no longer stands for a slot.
            for (const auto& t : tickets)
                reserved += !s.stopping && t && !t->released && t->camera_id == id && t->night_id == camera.night_id &&
                            t->service_epoch == camera.service_epoch && t->runtime_token == camera.runtime_token;
            EXPECT_EQ(camera.queued, queued) << "camera " << id << " step " << step;
            EXPECT_EQ(camera.status.queued, camera.queued) << "camera " << id << " step " << step;
            EXPECT_EQ(camera.reserved, reserved) << "camera " << id << " step " << step;
            EXPECT_GE(camera.in_flight, 0);
            inFlight += camera.in_flight;
        }
        // There is a single worker, so at most one item is in flight over all cameras together.
        EXPECT_LE(inFlight, 1) << "step " << step;
    }
};

TEST_F(CountersTest, StayExactThroughRandomSequences)
{
    const double times[] = {kFirstNight, kFirstDay, kSecondNight, kSecondDay, kThirdNight};
    int granted = 0;
    int accepted = 0;
    std::size_t stored = 0;
    // Fixed seeds give the same draws on every run, so a failing sequence can be tried again.
    for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        gate.SetAnswer(Answer);
        // Ids are derived from the seed, for example 31 and 32 for seed 3, so the rounds never
        // share a camera in the common database.
        const CamCfg one = EnabledCamera(10 * seed + 1, 3);
        const CamCfg two = EnabledCamera(10 * seed + 2, 3);
        const int32_t ids[] = {one.id, two.id};
        Impl& impl = StartGated({one, two});
        gate.Hold();
        std::vector<std::optional<Reservation>> tickets;
        std::size_t phase = 0;
        double wall = times[0];
        int32_t event = 0;
        // A night has to be open before any reservation can be granted.
        impl.Tick(wall);
        for (int step = 0; step < 250; ++step) {
            const int32_t id = ids[random() % 2];
            // Out of ten draws, two reserve, two submit, one gives a ticket back, one moves the
            // clocks, one may invalidate and three let the worker step.
            switch (random() % 10) {
                case 0:
                case 1:
                    tickets.push_back(impl.TryReserve(id));
                    granted += tickets.back().has_value();
                    break;
                case 2:
                case 3:
                    if (!tickets.empty()) {
                        auto& ticket = tickets[random() % tickets.size()];
                        if (ticket) {
                            EventRecalibrationTask task = Task(ticket->camera_id, ++event);
                            if (random() % 8 == 0)
                                task.event_time = 0.0;  // refused
                            // Moving out of the ticket leaves the optional filled, so a later draw
                            // may hand in the same spent ticket again. Only submissions the
                            // service takes are counted.
                            accepted += impl.Submit(std::move(*ticket), std::move(task));
                        }
                    }
                    break;
                case 4:
                    if (!tickets.empty())
                        tickets[random() % tickets.size()].reset();  // given back
                    break;
                case 5:
                    // Moves the steady clock by 0 to 3999 ms, expressed in nanoseconds.
                    clocks.steady_ns += static_cast<int64_t>(random() % 4000) * 1'000'000;
                    // One time in four the wall clock jumps to the next night or day, until the
                    // last of the five times is reached. Otherwise it advances by one minute.
                    if (random() % 4 == 0 && phase + 1 < std::size(times))
                        wall = times[++phase];
                    else
                        wall += 60.0;
                    impl.Tick(wall);
                    break;
                case 6:
                    if (random() % 3 == 0)
                        impl.InvalidateCameraEligibility(id);
                    break;
                default:
                    gate.Step();
                    break;
            }
            ExpectExact(tickets, step);
            // Stops at the first failing step, as later ones would mostly repeat the same
            // mismatch.
            if (HasFailure())
                return;
        }
        // Opened before the stop, so that work held at the gate can finish within the limit.
        gate.Open();
        impl.Stop(std::chrono::milliseconds(5000));
        // Step -1 marks the check after the stop, when tickets still held must count for nothing.
        ExpectExact(tickets, -1);
        for (const int32_t camera : ids) {
            const CameraState c = Runtime(impl, camera);
            EXPECT_EQ(c.reserved + c.queued + c.in_flight, 0);
        }
        stored += Candidates(one.id).size() + Candidates(two.id).size();
        // The tickets are given up before the service that granted them is destroyed.
        tickets.clear();
        service.reset();
        gate.Hold();
        gate.Open();
    }
    // The sequences did reach every path: slots, queued work and stored rows.
    EXPECT_GT(granted, 50);
    // The six seeds make 1500 steps, of which about 300 try to reserve. These low floors only make
    // sure the checks above did not pass on idle sequences.
    EXPECT_GT(accepted, 25);
    EXPECT_GT(stored, 10u);
}

}  // namespace
}  // namespace ov::test
