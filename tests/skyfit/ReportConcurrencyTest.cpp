// Two threads report the same event at once: the hard link decides, the
// loser says so and leaves nothing behind.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "ReportTestKit.h"
#include "skyfit/AstrometryReport.h"
#include "support/TempDir.h"

namespace ov {
namespace {

// Releases two threads together into GenerateAstrometryReport on one shared input, for four rounds
// in one directory, and checks after each that exactly one call succeeded and only the finished
// files remain.
TEST(ReportConcurrencyTest, OfTwoThreadsReportingOneEventOneWins)
{
    test::TempDir dir;
    AstrometryReportInput input = test::PlateInput(dir.Path(), 160, 120);
    input.observations.clear();
    input.matches.clear();
    for (int round = 0; round < 4; ++round) {
        // The last round's outputs must go, or both threads would find them and fail.
        std::filesystem::remove(dir / "event.astrometry.png");
        std::filesystem::remove(dir / "event.astrometry.json");
        std::latch start(2);
        bool ok[2] = {};
        std::string error[2];
        std::thread threads[2];
        for (int t = 0; t < 2; ++t)
            threads[t] = std::thread([&, t] {
                // The latch holds the first thread until the second arrives, so that the calls
                // overlap.
                start.arrive_and_wait();
                ok[t] = GenerateAstrometryReport(input, &error[t]);
            });
        for (std::thread& t : threads)
            t.join();
        // Stops here on equal results, since the next check takes the loser to be the other index.
        ASSERT_NE(ok[0], ok[1]) << error[0] << " / " << error[1];
        EXPECT_EQ(error[ok[0] ? 1 : 0], "report output already exists");
        EXPECT_EQ(test::Names(dir.Path()),
                  (std::vector<std::string>{"event.astrometry.json", "event.astrometry.png", "event.png"}));
    }
}

}  // namespace
}  // namespace ov
