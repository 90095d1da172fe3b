// Operator commands from a thread of their own while the main loop ticks
// and submits event stacks and the worker processes them: every command
// interleaves with the night cycle and the worker without a deadlock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "NightFixture.h"

namespace ov::test {
namespace {

class CommandThreadsTest : public NightTest {};

TEST_F(CommandThreadsTest, CommandsInterleaveWithTicksAndTheWorker)
{
    CamCfg cam = EnabledCamera(1);
    const CalibrationSnapshot base = Loaded(cam);
    repository.EnsureCalibrationState(1, base.calibration_id, base.root_fingerprint);
    Exec("UPDATE cameraCalibration SET root_fingerprint = '" + base.root_fingerprint + "'");
    // A previous calibration of the lineage, so that rollbacks succeed.
    CalibrationSnapshot previous = UsableSnapshot(1);
    previous.solution.pointing.ra0_rad += 0.01;
    Exec("UPDATE camera_calibration_state SET previous_calibration_id = " +
         std::to_string(StoreCalibration(previous, base.root_fingerprint, 1, "event_stack")));

    std::atomic<int> processed{0};
    EventRecalibrationServiceDependencies d = clocks.Dependencies();
    d.process = [&](const EventRecalibrationTask&, const CalibrationSnapshot&, const StationCfg&,
                    const EventRecalibrationConfig&, SkyFitSolverBackend&) {
        ++processed;
        return EventRecalibrationProcessResult{};
    };
    clocks.wall = kFirstNight;
    auto impl = std::make_unique<Impl>(repository, store, station, std::vector<CamCfg>{cam}, solverPlugin.Entry(), "{}",
                                       std::move(d));
    ASSERT_TRUE(impl->Start(nullptr));

    std::atomic<bool> done{false};
    std::thread commander([&] {
        for (int round = 0; round < 12; ++round) {
            std::string error;
            impl->GetCandidates(1, 50);
            CamCfg settings = cam;
            settings.autoRecalibration.queue_capacity = 4 + round;
            impl->UpdateCameraConfig(settings);
            impl->CancelPending(1, &error);
            impl->RollbackPrevious(1, &error);
            impl->GetStatus(1);
            impl->OnManualCalibrationChanged(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        done = true;
    });

    // Three nights with their days, so that a night closed by a command is
    // followed by a fresh one.
    int submitted = 0;
    const double times[] = {kFirstNight, kFirstDay, kSecondNight, kSecondDay, kThirdNight};
    for (int i = 0; i < 200 || !done; ++i) {
        clocks.wall = times[std::min(i / 40, 4)] + i;
        impl->Tick(clocks.wall.load());
        if (auto ticket = impl->TryReserve(1)) {
            EventRecalibrationTask task;
            task.camera_id = 1;
            task.event_id = i;
            task.event_time = clocks.wall.load();
            task.image_path = "/data/e.png";
            task.stack_image.Recreate(1920, 1080, Simd::View<Simd::MiAllocator>::Gray8);
            submitted += impl->Submit(std::move(*ticket), std::move(task)) ? 1 : 0;
        }
        std::this_thread::yield();
    }
    commander.join();
    EXPECT_NE(impl->GetStatus(1).state, "RecoveryRequired");
    impl->Stop(std::chrono::milliseconds(5000));

    EXPECT_LE(processed.load(), submitted);
    EXPECT_EQ(impl->GetStatus(1).queued, 0);
}

}  // namespace
}  // namespace ov::test
