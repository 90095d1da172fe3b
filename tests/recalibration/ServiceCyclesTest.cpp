// Start, stop and destruction of the recalibration service from several
// threads, for the ThreadSanitizer build: no thread is left behind and no
// state is touched without its lock.
#include <gtest/gtest.h>

#include <thread>

#include "ServiceFixture.h"

namespace {

using namespace ov;
using namespace std::chrono_literals;
using test::ServiceTest;
using Impl = EventRecalibrationService::Impl;

TEST_F(ServiceTest, StartStopAndDestroyCycles)
{
    const std::vector<CamCfg> cams = {CalibratedCamera(1), BareCamera(2)};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        auto impl = MakeImpl(cams);
        std::string error;
        ASSERT_TRUE(impl->Start(&error)) << error;
        std::atomic<bool> done{false};
        // Status readers run while the service stops.
        std::thread reader([&] {
            while (!done.load()) {
                const EventRecalibrationStatus s = impl->GetStatus(1);
                EXPECT_TRUE(s.state == "Idle" || s.state == "Stopping" || s.state == "Stopped") << s.state;
                impl->LogTransition(2, "probe");
            }
        });
        switch (round % 3) {
            case 0: {  // two stops at once
                std::thread other([&] { impl->Stop(std::chrono::milliseconds(round)); });
                impl->Stop(5000ms);
                other.join();
                EXPECT_EQ(impl->GetStatus(1).state, "Stopped");
                break;
            }
            case 1:  // a stop with nothing to wait for, then destruction
                impl->Stop(0ms);
                break;
            default:  // destruction of a running service
                break;
        }
        done = true;
        reader.join();
        impl.reset();
    }
}

TEST_F(ServiceTest, StopWaitsForInFlightWorkSettledByAnotherThread)
{
    auto impl = MakeImpl({CalibratedCamera(1)});
    std::string error;
    ASSERT_TRUE(impl->Start(&error)) << error;
    {
        std::lock_guard<std::mutex> lock(impl->reservation_state->mutex);
        impl->reservation_state->cameras.at(1).in_flight = 1;
    }
    const uint64_t token = Runtime(*impl, 1).runtime_token;
    // Another thread finishes the item a little later, as the worker would.
    std::thread settler([&] {
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> lock(impl->reservation_state->mutex);
        impl->reservation_state->cameras.at(1).in_flight = 0;
        impl->reservation_state->cv.notify_all();
    });
    impl->Stop(10s);
    settler.join();
    EXPECT_EQ(Runtime(*impl, 1).runtime_token, token) << "finished inside the limit: nothing cancelled";
    EXPECT_EQ(Runtime(*impl, 1).status.state, "Stopped");
}

}  // namespace
