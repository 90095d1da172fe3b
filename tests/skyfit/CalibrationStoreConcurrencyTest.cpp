/*
 * Runs one writer against three readers on a shared CalibrationStore and checks that no reader
 * sees a half-written snapshot. The writer replaces, removes and re-seeds snapshots, while each
 * reader polls one camera and also keeps an early snapshot to see that it does not change. The
 * threads share only the store and three atomics, and the results are checked after all of them
 * have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "skyfit/CalibrationStore.h"

namespace ov {
namespace {

// A snapshot whose members all derive from its calibration id, so a reader
// can tell a torn or changed snapshot from a whole one.
CalibrationSnapshot Numbered(int32_t camera, int32_t calibration)
{
    CalibrationSnapshot s;
    s.camera_id = camera;
    s.calibration_id = calibration;
    s.root_fingerprint = "root";
    s.solution.rms_px = calibration;
    s.solution.distortion.params_rev_x.assign(64, static_cast<double>(calibration));
    return s;
}

bool IsWhole(const CalibrationSnapshot& s)
{
    if (s.solution.rms_px != s.calibration_id || s.solution.distortion.params_rev_x.size() != 64)
        return false;
    for (double v : s.solution.distortion.params_rev_x)
        if (v != s.calibration_id)
            return false;
    return true;
}

TEST(CalibrationStoreConcurrency, ReadersSeeWholeSnapshotsWhileTheyAreReplaced)
{
    CalibrationStore store;
    for (int32_t camera = 0; camera < 3; ++camera)
        store.Seed(Numbered(camera, 0));

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            CalibrationStore::SnapshotPtr held;
            while (!stop.load()) {
                auto s = store.Get(r % 3);
                // Null is legal here: the writer's Remove leaves the camera empty until its next
                // Seed.
                if (s && !IsWhole(*s))
                    ++torn;
                // Keep one snapshot across replacements and check it stays put.
                if (!held)
                    held = s;
                else if (!IsWhole(*held))
                    ++torn;
                ++reads;
            }
        });
    }

    std::thread writer([&] {
        for (int32_t id = 1; id <= 2000; ++id) {
            const int32_t camera = id % 3;
            // Seed has to follow Remove, since Activate does not add a camera.
            if (id % 97 == 0) {
                store.Remove(camera);
                store.Seed(Numbered(camera, id));
            } else {
                EXPECT_TRUE(store.Activate(Numbered(camera, id), "root"));
            }
        }
        // Set after the last replacement, so the readers keep polling throughout the writer's
        // work; without it they would not end and could not be joined.
        stop.store(true);
    });

    writer.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // The last id, 2000, goes to camera 2.
    EXPECT_EQ(store.Get(2000 % 3)->calibration_id, 2000);
}

}  // namespace
}  // namespace ov
