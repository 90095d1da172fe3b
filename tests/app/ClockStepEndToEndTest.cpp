// The built program with its wall clock stepped while a camera waits for
// frames that do not come: the clock-step shim is preloaded and steps the
// clock the program sees (not the machine's) when the test makes its
// trigger file. SIGTERM still ends the station within 5 s.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ProgramRunner.h"
#include "support/Polling.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Seconds = std::chrono::duration<double>;

TEST(ClockStepEndToEnd, SigtermEndsTheStationWithTheWallClockSteppedBackADayAndNoFrameArriving)
{
    const test::TempDir tmp;
    const fs::path plugins = tmp / "plugins", work = tmp / "work", step = tmp / "step";
    fs::create_directories(plugins);
    fs::create_directories(work);
    fs::create_symlink(fs::path(OV_TEST_SCAN_CAMERA_PLUGIN_DIR) / "cam_testscan.so", plugins / "cam_testscan.so");
    // Three frames, then nothing: the detect thread waits on its ring.
    const json camera = {{"id", 1},
                         {"name", "idle"},
                         {"type", "TESTSCAN"},
                         {"device", "idle"},
                         {"daytimeDetect", true},
                         {"camera_plugin_options", json{{"test_frames", 3}}.dump()}};
    const json config = {{"db", "ov.db"},          {"data", (tmp / "events").string()}, {"plugin_dir", plugins.string()},
                         {"webaddr", "127.0.0.1"}, {"webport", 0},                      {"cameras", json::array({camera})}};
    test::WriteFile(work / "config.json", config.dump());

    const char* asan = std::getenv("ASAN_OPTIONS");
    test::RunningProgram run(test::StationProgram(), {}, work,
                             {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0",
                              std::string("LD_PRELOAD=") + OV_CLOCK_STEP_SHIM,
                              "OV_SHIM_CLOCK_STEP_FILE=" + step.string()});
    ASSERT_TRUE(run.WaitForOutput("[info] Opened TESTSCAN camera: idle", 60)) << run.Output();
    // Past the three frames (a third of a second at 30 a second).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::ofstream(step) << "back a day\n";
    // Past the slice in which a wall-clock wait would notice the step.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto signalled = std::chrono::steady_clock::now();
    run.Signal(SIGTERM);
    // A station that hangs is let go after a minute by stepping the clock
    // forward again, so that the test fails rather than waits a day.
    std::atomic<bool> ended{false};
    std::thread release([&] {
        if (!test::WaitFor([&] { return ended.load(); }, 60.0, std::chrono::milliseconds(50)))
            fs::remove(step);
    });
    const auto r = run.Wait();
    ended = true;
    release.join();
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - signalled).count(), 5.0) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[info] Exiting Orvanta\n"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace ov
