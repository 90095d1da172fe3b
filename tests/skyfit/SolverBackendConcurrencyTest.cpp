// Asking whether fixed-scale pointing is supported while another thread solves.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "plugin_host/PluginManager.h"
#include "skyfit/SkyFitSolverBackend.h"
#include "support/StarField.h"
#include "support/TempDir.h"

namespace ov {
namespace {

// Solves one synthetic plate three times on the main thread while a second thread keeps asking the
// same back-end whether it supports fixed-scale pointing. The solver comes from a plug-in copied
// into a temporary directory and loaded by the plug-in manager. An atomic flag ends the asking
// thread after the last solve.
TEST(SolverBackendConcurrency, SupportQueryDuringSolve)
{
    test::TempDir dir;
    std::filesystem::copy_file(std::filesystem::path(OV_TEST_SFSOLVE_PLUGIN_DIR) / "default" / "sfsolve_test.so",
                               dir.Path() / "sfsolve_test.so");
    PluginManager manager;
    manager.LoadDir(dir.Path().string());
    SkyFitSolverBackend backend;
    ASSERT_TRUE(backend.SetBackend(*manager.skyFitSolvers.Get("DEFAULT")));
    ASSERT_TRUE(backend.Configure("{}"));

    ProjectionContext context;
    PlateCalibSolution plate = test::ExamplePlate(120.0, 320, 240, context);
    std::vector<CatalogStar> stars(3);
    std::vector<ImageStarObs> obs(3);
    std::vector<StarMatch> matches;
    // Three stars on a diagonal of the 320 x 240 image, at (60, 50), (150, 110) and (240, 170),
    // each linked by id.
    for (int i = 0; i < 3; ++i) {
        double ra = 0.0, dec = 0.0;
        PixelToSky(plate.pointing, 60.0 + 90.0 * i, 50.0 + 60.0 * i, 160, 120, ra, dec);
        stars[i].id = 100 + i;
        stars[i].ra_rad = ra;
        stars[i].dec_rad = dec;
        obs[i].id = i + 1;
        test::ProjectStar(plate, context, 320, 240, ra, dec, obs[i].x, obs[i].y);
        matches.push_back(MakeMatch(i + 1, 100 + i, 1.0));
    }

    std::atomic<bool> done{false};
    std::thread asker([&] {
        while (!done.load())
            EXPECT_TRUE(backend.SupportsFixedScalePointing());
    });
    for (int round = 0; round < 3; ++round) {
        PlateCalibSolution s = plate;
        // EXPECT rather than ASSERT: a fatal failure would return before the join, and destroying
        // a joinable std::thread terminates the process.
        EXPECT_TRUE(backend.SolvePointingFixedScale(obs, stars, matches, 160, 120, s, context)) << backend.LastError();
    }
    done = true;
    asker.join();
}

}  // namespace
}  // namespace ov
