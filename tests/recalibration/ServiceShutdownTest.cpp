// Stopping the recalibration service while its worker processes an event
// stack: work ending within the limit is stored as usual, work ending after
// it is recorded as cancelled by the shutdown, and nothing is left behind.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "IntakeFixture.h"

namespace ov::test {
namespace {

class ShutdownTest : public IntakeTest {
protected:
    // Camera 1 collecting with one stored row (event 1), the worker held in
    // event 2 and events 3 and 4 queued behind it.
    Impl& HeldMidTask()
    {
        gate.SetAnswer(QualifiedResult);
        const CamCfg cam = EnabledCamera(1, 8);
        Impl& impl = StartGated({cam});
        Collect(impl, cam);
        EXPECT_TRUE(Queue(impl, 1, 1));
        EXPECT_TRUE(WaitSettled(1));
        EXPECT_TRUE(HoldInFirst(impl, 1, 2));
        EXPECT_TRUE(Queue(impl, 1, 3));
        EXPECT_TRUE(Queue(impl, 1, 4));
        ticket = impl.TryReserve(1);
        EXPECT_TRUE(ticket);
        return impl;
    }

    // Waits until the stop has cut the queue off.
    bool StopStarted()
    {
        return WaitFor([](Impl::ReservationState& s) { return s.stopping && s.work.empty(); });
    }

    void ExpectStoppedClean(Impl& impl)
    {
        EXPECT_FALSE(impl.worker.joinable());
        EXPECT_FALSE(impl.solver);
        const CameraState c = Runtime(impl, 1);
        EXPECT_EQ(c.status.state, "Stopped");
        EXPECT_EQ(c.reserved, 0);
        EXPECT_EQ(c.queued, 0);
        EXPECT_EQ(c.in_flight, 0);
        EXPECT_TRUE(impl.reservation_state->work.empty());
        EXPECT_EQ(impl.GetStatus(1).queued, 0);
        EXPECT_FALSE(impl.Submit(std::move(*ticket), Task(1, 5)));
    }

    // Event id to (status, reason) of the camera's stored rows.
    std::map<int32_t, std::pair<std::string, std::string>> Rows()
    {
        std::map<int32_t, std::pair<std::string, std::string>> rows;
        for (const auto& row : Candidates(1))
            rows[row.event_id] = {row.status, row.reject_reason};
        return rows;
    }

    std::optional<EventRecalibrationService::QueueReservation> ticket;
};

TEST_F(ShutdownTest, WorkEndingWithinTheLimitIsStored)
{
    Impl& impl = HeldMidTask();
    auto stopped = std::async(std::launch::async, [&] { impl.Stop(std::chrono::milliseconds(5000)); });
    ASSERT_TRUE(StopStarted());
    gate.Open();
    stopped.get();
    ExpectStoppedClean(impl);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(1).first, "Qualified");
    EXPECT_EQ(rows.at(2).first, "Qualified");
    EXPECT_EQ(Runtime(impl, 1).status.processed, 2);
    EXPECT_EQ(gate.Calls(), 2);  // the queued events were dropped unprocessed
}

TEST_F(ShutdownTest, WorkEndingAfterTheLimitIsRecordedAsCancelled)
{
    Impl& impl = HeldMidTask();
    const auto eligibility = Runtime(impl, 1).eligibility;
    auto stopped = std::async(std::launch::async, [&] { impl.Stop(std::chrono::milliseconds(20)); });
    ASSERT_TRUE(WaitFor([&](Impl::ReservationState&) { return eligibility->cancelled.load(); }));
    gate.Open();
    stopped.get();
    ExpectStoppedClean(impl);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(1).first, "Qualified");  // committed before the stop
    EXPECT_EQ(rows.at(2), (std::pair<std::string, std::string>{"Rejected", "shutdown_cancelled"}));
    EXPECT_EQ(gate.Calls(), 2);
}

TEST_F(ShutdownTest, DestroyingARunningServiceCancelsItsWork)
{
    Impl& impl = HeldMidTask();
    const auto eligibility = Runtime(impl, 1).eligibility;
    std::thread opener([&] {
        while (!eligibility->stop_requested.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gate.Open();
    });
    ticket.reset();
    service.reset();  // stops with a zero limit
    opener.join();
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(2), (std::pair<std::string, std::string>{"Rejected", "shutdown_cancelled"}));
}

}  // namespace
}  // namespace ov::test
