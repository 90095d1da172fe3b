// The main thread's tick and the recalibration worker calling one repository
// through one database mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PersistenceFixture.h"

namespace {

using namespace ov;

using RepositoryThreadsTest = test::PersistenceTest;

TEST_F(RepositoryThreadsTest, TickAndWorkerShareTheRepository)
{
    const auto night = repository.GetOrCreateNight(1, "2026-01-01", 1, "fp", "s", 0, 10.0);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(repository.AddQueueDrops(night.id, 1));
            repository.LoadCalibrationState(1);
        }
        stop = true;
    });
    int ticks = 0;
    while (!stop || ticks < 5) {
        EXPECT_EQ(repository.LoadOpenNightsForCamera(1, 2).size(), 1u);
        repository.GetOrCreateNight(1, "2026-01-01", 1, "fp", "s", 0, 10.0);
        // The web handlers' database calls go through the same mutex.
        {
            std::lock_guard<std::mutex> lock(mutex);
            db.CountMeteors(0, 100);
        }
        ++ticks;
    }
    worker.join();
    EXPECT_EQ(repository.LoadOpenNightsForCamera(1, 2).front().queue_drop_count, 50);
}

}  // namespace
