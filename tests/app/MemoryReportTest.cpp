// The memory report: its lines, the station's extra lines and when the
// allocator's statistics follow.
#include "app/MemoryMonitor.h"
#include "app/MemoryReportLines.h"
#include "detector/BuiltinDetectorBackend.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ProcFiles.h"
#include "support/LogCapture.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"
#include "support/TempDir.h"

namespace ov {
namespace {

// Unsigned 64-bit, so every product with it below is computed in 64 bits and a negative count of
// MiB wraps.
constexpr uint64_t kMiB = 1048576;

// A camera that never opens a device: its lines come from its record.
class IdleCam : public Cam {
public:
    // The cast fixes the type of the null registry pointer when the constructor is chosen.
    explicit IdleCam(const CamCfg& cfg) : Cam(cfg, nullptr, StationCfg{}, static_cast<const DetectorRegistry*>(nullptr))
    {
    }
    void PrepareStart() override {}
    bool Start() override { return true; }
    void RequestStop() override {}
    void Stop(bool) override {}
};

class ReportFixture : public ::testing::Test {
protected:
    ReportFixture()
    {
        // A value inherited from the shell must not reach the monitors under test.
        unsetenv("OV_MEMMONITOR");
        config.rss_warn_bytes = 1000 * kMiB;
        config.rss_critical_bytes = 2000 * kMiB;
        config.swap_warn_bytes = 100 * kMiB;
        // 10 MiB lies far below the 1000 MiB warning limit, so a second sample is not tight unless
        // a test rewrites the file.
        SetAfterCleanUpRss(10);
    }
    // The resident size that the report's second sample reads.
    void SetAfterCleanUpRss(uint64_t mib) { test::WriteStatus(dir, mib); }
    MemoryMonitor Make(MemoryMonitor::ExtraLinesProvider extra = {})
    {
        // Only the status file exists in the directory, which is why the system memory figures in
        // the expected lines read 0B.
        return MemoryMonitor(config, std::move(extra), {}, test::SourcesIn(dir), {});
    }
    size_t AllocatorLines() const
    {
        size_t count = 0;
        // rfind with position 0 tests for a prefix only; each match adds 1 to the count.
        for (const auto& text : log.Texts())
            count += text.rfind("MemoryMonitor mimalloc ", 0) == 0;
        return count;
    }

    test::TempDir dir;
    test::LogCapture log;
    MemoryMonitor::Config config;
};

TEST_F(ReportFixture, LinesOfTheSampleAndOfTheSecondSample)
{
    MemoryMonitor::Snapshot s;
    // The sizes sit at the edges between units: 1.5 * 1024^3 bytes gives 1.5GiB, one byte less
    // than a MiB stays in KiB and rounds to 1024.0KiB, 2^50 stays in TiB as 1024.0, and 1023
    // prints as plain bytes while 1024 becomes 1.0KiB.
    s.rss_bytes = 1610612736;
    s.peak_rss_bytes = 1048575;
    s.virt_bytes = 1125899906842624ull;
    s.private_bytes = 1023;
    s.anon_bytes = 1024;
    s.page_faults = 12345;
    s.oom_score = -1;
    auto monitor = Make();
    monitor.LogSnapshot(s, "rss_warn");
    // The first report had no group figures and shows "none" for limit and path; this one has all
    // three.
    s.cgroup_current_bytes = 3 * kMiB;
    s.cgroup_limit_bytes = 512 * kMiB;
    s.cgroup_path = "/system.slice/orvanta.service";
    monitor.LogSnapshot(s, "rss_warn");
    const auto warnings = log.Texts(spdlog::level::warn);
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_EQ(warnings[0],
              "MemoryMonitor reason=rss_warn rss=1.5GiB peak_rss=1024.0KiB virt=1024.0TiB private=1023B anon=1.0KiB "
              "private_dirty=0B swap/pagefile=0B sys_mem_avail=0B/0B sys_mem_free=0B sys_swap_free=0B/0B "
              "mi_commit=0B mi_peak_commit=0B faults=12345 cgroup_current=0B cgroup_limit=none cgroup=none oom_score=-1");
    // Compared only up to mi_commit=, whose value depends on the allocator's state in this
    // process. Both the resident and the private size are 10.0MiB, though the status file gives
    // only VmRSS.
    EXPECT_EQ(warnings[1].rfind("MemoryMonitor after mi_collect rss=10.0MiB private=10.0MiB swap/pagefile=0B "
                                "sys_mem_avail=0B/0B sys_swap_free=0B/0B mi_commit=",
                                0),
              0u)
        << warnings[1];
    // Each call writes its sample line and then its clean-up line, so index 2 is the sample line
    // of the second call.
    EXPECT_NE(warnings[2].find(" cgroup_current=3.0MiB cgroup_limit=512.0MiB cgroup=/system.slice/orvanta.service "),
              std::string::npos)
        << warnings[2];
    // Equal counts mean that nothing was logged at another level.
    EXPECT_EQ(log.Lines().size(), warnings.size());
}

TEST_F(ReportFixture, AllocatorStatisticsOnlyWhenMemoryIsTight)
{
    // The swap size goes into the first sample, the resident size into the status file that the
    // second sample reads.
    struct Case {
        const char* reason;
        uint64_t swapMiB;
        uint64_t afterRssMiB;
        bool statistics;
    };
    // The pairs around each limit show that reaching it is enough: 99 MiB of swap gives no
    // statistics and 100 does, 999 MiB resident after the clean-up does not and 1000 does. With
    // rss_critical they follow even at 10 MiB and no swap.
    const Case cases[] = {
        {"rss_warn", 0, 999, false},  {"rss_warn", 99, 10, false},   {"rss_critical", 0, 10, true},
        {"rss_growth", 0, 10, false}, {"rss_growth", 100, 10, true}, {"rss_growth", 0, 1000, true},
        {"swap_warn", 100, 10, true},
    };
    for (const auto& c : cases) {
        SetAfterCleanUpRss(c.afterRssMiB);
        MemoryMonitor::Snapshot s;
        s.swap_bytes = c.swapMiB * kMiB;
        // Without this, statistics lines from an earlier case would count for the current one.
        log.Clear();
        Make().LogSnapshot(s, c.reason);
        // Only their presence is compared, as the number of statistics lines is the allocator's
        // affair.
        EXPECT_EQ(AllocatorLines() > 0, c.statistics)
            << c.reason << " swap " << c.swapMiB << " after " << c.afterRssMiB;
    }
}

TEST_F(ReportFixture, NothingAboveWarningWhileTheCleanUpStillRuns)
{
    int calls = 0;
    auto monitor = Make([&] {
        ++calls;
        return std::vector<std::string>{"extra"};
    });
    // Warnings are now filtered out, and a critical reason must not raise the report above that
    // level.
    spdlog::default_logger()->set_level(spdlog::level::err);
    monitor.LogSnapshot(MemoryMonitor::Snapshot{}, "rss_critical");
    EXPECT_TRUE(log.Lines().empty());
    // The provider is still called once although its line is dropped, so the report is not cut
    // short by the log level.
    EXPECT_EQ(calls, 1);
}

TEST_F(ReportFixture, ExtraLinesFollowInOrderEmptyOnesToo)
{
    auto monitor = Make([] { return std::vector<std::string>{"first", "", "third"}; });
    monitor.LogSnapshot(MemoryMonitor::Snapshot{}, "rss_warn");
    const auto warnings = log.Texts(spdlog::level::warn);
    // Two lines of the monitor's own plus three extra ones; the empty text keeps its place as a
    // bare prefix.
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_EQ(warnings[2], "MemoryMonitor first");
    EXPECT_EQ(warnings[3], "MemoryMonitor ");
    EXPECT_EQ(warnings[4], "MemoryMonitor third");
}

TEST_F(ReportFixture, WithoutCamerasOneQueueLine)
{
    std::vector<std::shared_ptr<Cam>> cameras;
    // Passed by address, so it is declared before the monitor and outlives the provider held
    // there.
    MeteorQueue queue(20);
    auto monitor = Make(BuildMemoryReportLines(cameras, &queue));
    monitor.LogSnapshot(MemoryMonitor::Snapshot{}, "rss_warn");
    const auto warnings = log.Texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[2], "MemoryMonitor queues meteor=0 cameras=0");
}

TEST(MemoryReportLines, CameraLinesForBuiltInAndPlugInDetectors)
{
    CamCfg east;
    east.name = "east";
    east.id = 1;
    east.type = "V4L2";
    east.color = true;
    east.width = 1920;
    east.height = 1080;
    CamCfg west = east;
    west.name = "west";
    west.id = 2;
    west.color = false;
    west.detector_type = "NOSUCHDET";  // not loaded: the camera runs the built-in back-end
    auto eastCam = std::make_shared<IdleCam>(east);
    eastCam->measuredFps = 24.9751f;
    // The null entry counts in cameras=3 but yields no line of its own.
    std::vector<std::shared_ptr<Cam>> cameras{eastCam, nullptr, std::make_shared<IdleCam>(west)};
    MeteorQueue queue(20);
    queue.enqueue(std::make_shared<Simd::Motion::Detector::Meteor>());
    queue.enqueue(std::make_shared<Simd::Motion::Detector::Meteor>());

    // The trailing call runs the provider at once, without a monitor, so the lines lack the
    // "MemoryMonitor " prefix.
    const auto lines = BuildMemoryReportLines(cameras, &queue)();
    // Built anew for comparison; the cameras are idle, so the details should not change between
    // the two calls.
    const auto eastDetails = eastCam->BuildMemoryDetailLines();
    const auto westDetails = cameras[2]->BuildMemoryDetailLines();
    // The 3 stands for the queue line and one summary for each of the two real cameras.
    ASSERT_EQ(lines.size(), 3 + eastDetails.size() + westDetails.size());
    EXPECT_EQ(lines[0], "queues meteor=2 cameras=3");
    EXPECT_EQ(lines[1],
              "cam name=east id=1 cam_type=V4L2 detector=builtin color=1 detecting=1 fps=24.9751 frame_q=0/28 "
              "pending=0 resolution=1920x1080 tracking=0 moving=0");
    // Index 0 is the queue line and 1 is east's summary; east's details come next, then west's
    // summary. That one keeps the configured detector name and shows n/a for both counts.
    const size_t west_at = 2 + eastDetails.size();
    EXPECT_EQ(lines[west_at],
              "cam name=west id=2 cam_type=V4L2 detector=NOSUCHDET color=0 detecting=1 fps=0 frame_q=0/28 "
              "pending=0 resolution=1920x1080 tracking=n/a moving=n/a");
    for (size_t i = 0; i < eastDetails.size(); ++i)
        EXPECT_EQ(lines[2 + i], eastDetails[i]);
}

TEST(MemoryReportLines, BuiltInCountsAsTheDetectThreadPublishedThem)
{
    CamCfg cfg;
    cfg.name = "east";
    IdleCam cam(cfg);
    test::SkyOptions options;
    options.width = 320;
    options.height = 240;
    test::SyntheticSky sky(options);
    test::SlowMoverScript mover;
    mover.start = {40, 120};
    mover.velocity = {60, 0};
    mover.brightness = 160;
    sky.AddSlowMover(mover);
    test::SkyFrame frame;
    for (int64_t i = 0; i < 30; ++i) {
        sky.Render(i, frame);
        // Frames go straight to the back-end from this thread, with times that start at 100
        // instead of 0.
        cam.backend->NextFrame(test::BundleOf(frame, frame_format::kGray8), 100.0 + sky.FrameTime(i));
    }
    // A cast to a reference throws on a different back-end, so the test fails here instead of
    // reading wrong counts.
    const auto& builtin = dynamic_cast<const BuiltinDetectorBackend&>(*cam.backend);
    const int tracking = builtin.LastTrackingObjectCount();
    const int moving = builtin.LastMovingRegionCount();
    // Guards against an empty comparison: with both counts at zero, the line would match even if
    // it never read them.
    EXPECT_GT(tracking + moving, 0);
    const std::string line = CameraSummaryLine(cam);
    const std::string tail = " tracking=" + std::to_string(tracking) + " moving=" + std::to_string(moving);
    // The subtraction below is unsigned and would wrap if the line were shorter than the tail.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST(MemoryReportLines, MonitorSettingsFromTheConfiguration)
{
    // The environment overrides the configuration, so leftovers would hide the values set below.
    unsetenv("OV_MEMMON_RSS_WARN_MB");
    unsetenv("OV_MEMMON_LOG_COOLDOWN_SEC");
    Config station;
    station.memory_monitor.rss_critical_mb = -1;
    station.memory_monitor.rss_warn_mb = 3000;
    station.memory_monitor.interval_ms = -5;
    // Keeps referring to `station` and reads it on each call, as the change to rss_warn_given
    // further down shows; `station` must therefore outlive it.
    const CurrentMemoryMonitorConfig provider(station);
    auto c = provider();
    // -1 MiB wraps to 2^64 - 1048576, a limit that no real size reaches.
    EXPECT_EQ(c.rss_critical_bytes, 0 - kMiB);
    EXPECT_EQ(c.rss_warn_bytes, 3000 * kMiB);
    EXPECT_EQ(c.interval_ms, -5);
    // Set neither in the environment nor here, so this is the default.
    EXPECT_EQ(c.log_cooldown_sec, 30);
    // Given in the file, even at the default value: the group's limit does
    // not replace them.
    EXPECT_FALSE(c.rss_warn_set);
    station.memory_monitor.rss_warn_given = true;
    EXPECT_TRUE(provider().rss_warn_set);
    EXPECT_FALSE(provider().rss_critical_set);
    // Also read on each call: the existing provider now returns 512 MiB instead of the 3000 from
    // the configuration.
    setenv("OV_MEMMON_RSS_WARN_MB", "512", 1);
    EXPECT_EQ(provider().rss_warn_bytes, 512 * kMiB);
    // The variable belongs to the whole process and would leak into later tests.
    unsetenv("OV_MEMMON_RSS_WARN_MB");
}

}  // namespace
}  // namespace ov
