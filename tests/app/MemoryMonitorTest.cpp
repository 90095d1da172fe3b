// The memory monitor: environment overrides, the decision, the sampling
// cadence with its window and cooldown, and the kernel files it reads.
#include "app/MemoryMonitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "ProcFiles.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1048576;
const char* const kEnvNames[] = {
    "OV_MEMMONITOR",          "OV_MEMMON_INTERVAL_MS",    "OV_MEMMON_RSS_WARN_MB",       "OV_MEMMON_RSS_CRITICAL_MB",
    "OV_MEMMON_SWAP_WARN_MB", "OV_MEMMON_GROWTH_WARN_MB", "OV_MEMMON_GROWTH_WINDOW_SEC", "OV_MEMMON_LOG_COOLDOWN_SEC"};

// Clears the monitor's variables before and after a test.
class CleanEnv {
public:
    CleanEnv() { Clear(); }
    ~CleanEnv() { Clear(); }

private:
    static void Clear()
    {
        for (const char* name : kEnvNames)
            unsetenv(name);
    }
};

// A monitor over files of a temporary directory and a clock the test moves.
class MonitorFixture : public ::testing::Test {
protected:
    MemoryMonitor Make(MemoryMonitor::Config config)
    {
        return MemoryMonitor(config, {}, {}, test::SourcesIn(dir), [this] { return now; });
    }
    // The process figures of the next sample, in MiB.
    void SetProcess(uint64_t rssMiB, uint64_t swapMiB = 0) { test::WriteStatus(dir, rssMiB, swapMiB); }
    // Reasons of the reports written so far, in order.
    std::vector<std::string> Reasons() const
    {
        std::vector<std::string> reasons;
        for (const auto& text : log.Texts()) {
            const std::string prefix = "MemoryMonitor reason=";
            if (text.rfind(prefix, 0) == 0)
                reasons.push_back(text.substr(prefix.size(), text.find(' ', prefix.size()) - prefix.size()));
        }
        return reasons;
    }

    CleanEnv env;
    test::TempDir dir;
    test::LogCapture log;
    MemoryMonitor::TimePoint now{1h};
};

TEST(MemoryMonitorEnv, AcceptedAndRejectedTexts)
{
    CleanEnv env;
    struct Case {
        const char* name;
        const char* text;
        uint64_t MemoryMonitor::Config::*bytes;
        int64_t MemoryMonitor::Config::*count;
        uint64_t expected;  // the field's value afterwards (counts as their bit pattern)
    };
    const MemoryMonitor::Config defaults;
    const Case cases[] = {
        {"OV_MEMMON_RSS_WARN_MB", "512", &MemoryMonitor::Config::rss_warn_bytes, nullptr, 512 * kMiB},
        {"OV_MEMMON_RSS_WARN_MB", "  512", &MemoryMonitor::Config::rss_warn_bytes, nullptr, 512 * kMiB},
        {"OV_MEMMON_RSS_WARN_MB", "512 ", &MemoryMonitor::Config::rss_warn_bytes, nullptr, defaults.rss_warn_bytes},
        {"OV_MEMMON_RSS_WARN_MB", "512MB", &MemoryMonitor::Config::rss_warn_bytes, nullptr, defaults.rss_warn_bytes},
        {"OV_MEMMON_RSS_WARN_MB", "0x200", &MemoryMonitor::Config::rss_warn_bytes, nullptr, defaults.rss_warn_bytes},
        {"OV_MEMMON_RSS_WARN_MB", "MB", &MemoryMonitor::Config::rss_warn_bytes, nullptr, defaults.rss_warn_bytes},
        {"OV_MEMMON_RSS_WARN_MB", "", &MemoryMonitor::Config::rss_warn_bytes, nullptr, defaults.rss_warn_bytes},
        {"OV_MEMMON_RSS_CRITICAL_MB", "-1", &MemoryMonitor::Config::rss_critical_bytes, nullptr, 0 - kMiB},
        {"OV_MEMMON_SWAP_WARN_MB", "0", &MemoryMonitor::Config::swap_warn_bytes, nullptr, 0},
        {"OV_MEMMON_GROWTH_WARN_MB", "+7", &MemoryMonitor::Config::growth_warn_bytes, nullptr, 7 * kMiB},
        {"OV_MEMMON_INTERVAL_MS", "0", nullptr, &MemoryMonitor::Config::interval_ms, 0},
        {"OV_MEMMON_INTERVAL_MS", "-250", nullptr, &MemoryMonitor::Config::interval_ms, uint64_t(int64_t{-250})},
        {"OV_MEMMON_INTERVAL_MS", "5s", nullptr, &MemoryMonitor::Config::interval_ms, 1000},
        {"OV_MEMMON_GROWTH_WINDOW_SEC", " 60", nullptr, &MemoryMonitor::Config::growth_window_sec, 60},
        {"OV_MEMMON_GROWTH_WINDOW_SEC", "-", nullptr, &MemoryMonitor::Config::growth_window_sec, 30},
        {"OV_MEMMON_LOG_COOLDOWN_SEC", "9223372036854775807", nullptr, &MemoryMonitor::Config::log_cooldown_sec,
         uint64_t(std::numeric_limits<int64_t>::max())},
        {"OV_MEMMON_LOG_COOLDOWN_SEC", "1.5", nullptr, &MemoryMonitor::Config::log_cooldown_sec, 30},
    };
    for (const auto& c : cases) {
        setenv(c.name, c.text, 1);
        const MemoryMonitor::Config config = MemoryMonitor::FromEnv();
        const uint64_t value = c.bytes != nullptr ? config.*c.bytes : uint64_t(config.*c.count);
        EXPECT_EQ(value, c.expected) << c.name << "='" << c.text << "'";
        unsetenv(c.name);
    }
}

TEST(MemoryMonitorEnv, SwitchTakesItsWordsInAnyCase)
{
    CleanEnv env;
    struct Case {
        const char* text;
        bool fallback;
        bool expected;
    };
    const Case cases[] = {{"OFF", true, false},   {"Off", true, false},   {"off", true, false}, {"0", true, false},
                          {"No", true, false},    {"false", true, false}, {"1", false, true},   {"on", false, true},
                          {"YES", false, true},   {"True", false, true},  {" off", true, true}, {"2", true, true},
                          {"off ", false, false}, {"", false, false}};
    for (const auto& c : cases) {
        setenv("OV_MEMMONITOR", c.text, 1);
        MemoryMonitor::Config config;
        config.enabled = c.fallback;
        EXPECT_EQ(MemoryMonitor::ApplyEnvOverrides(config).enabled, c.expected) << "'" << c.text << "'";
    }
}

TEST_F(MonitorFixture, ShouldLogTakesTheFirstMatchInOrder)
{
    MemoryMonitor::Config config;
    config.rss_warn_bytes = 100;
    config.rss_critical_bytes = 200;
    config.swap_warn_bytes = 50;
    struct Case {
        uint64_t rss;
        uint64_t swap;
        const char* reason;  // null: not reported
    };
    const Case cases[] = {{200, 50, "rss_critical"}, {199, 50, "rss_warn"}, {100, 0, "rss_warn"},
                          {99, 50, "swap_warn"},     {99, 49, nullptr},     {0, 0, nullptr}};
    auto monitor = Make(config);
    for (const auto& c : cases) {
        MemoryMonitor::Snapshot sample;
        sample.rss_bytes = c.rss;
        sample.swap_bytes = c.swap;
        std::string reason = "untouched";
        EXPECT_EQ(monitor.ShouldLog(sample, reason), c.reason != nullptr) << c.rss << " " << c.swap;
        EXPECT_EQ(reason, c.reason != nullptr ? c.reason : "untouched");
    }
}

TEST_F(MonitorFixture, GrowthCountsAgainstTheOldestPointOfTheWindow)
{
    MemoryMonitor::Config config;
    config.interval_ms = 0;
    auto monitor = Make(config);
    SetProcess(100);
    monitor.Poll();  // one point: growth cannot be judged
    now += 1s;
    SetProcess(50);  // below the oldest point
    monitor.Poll();
    now += 1s;
    SetProcess(299);  // 199 MiB above the oldest point, which stays the reference
    monitor.Poll();
    EXPECT_TRUE(Reasons().empty());
    now += 1s;
    SetProcess(300);
    monitor.Poll();
    EXPECT_EQ(Reasons(), std::vector<std::string>{"rss_growth"});
    EXPECT_EQ(monitor.History().size(), 4u);
}

TEST_F(MonitorFixture, APointExactlyOneWindowOldStays)
{
    MemoryMonitor::Config config;
    config.interval_ms = 0;
    for (const auto age : {std::chrono::nanoseconds(30s), 30s + 1ns}) {
        auto monitor = Make(config);
        SetProcess(100);
        monitor.Poll();
        now += age;
        SetProcess(300);
        log.Clear();
        monitor.Poll();
        const bool kept = age == std::chrono::nanoseconds(30s);
        EXPECT_EQ(monitor.History().size(), kept ? 2u : 1u);
        EXPECT_EQ(Reasons().size(), kept ? 1u : 0u);
    }
}

TEST_F(MonitorFixture, OneCooldownForAllReasonsExceptCritical)
{
    MemoryMonitor::Config config;
    config.interval_ms = 0;
    config.rss_warn_bytes = 1000 * kMiB;
    config.rss_critical_bytes = 2000 * kMiB;
    config.log_cooldown_sec = 30;
    auto monitor = Make(config);
    const auto t0 = now;
    const auto pollAt = [&](std::chrono::seconds at, uint64_t rss, uint64_t swap) {
        now = t0 + at;
        SetProcess(rss, swap);
        monitor.Poll();
    };
    pollAt(0s, 1200, 0);   // warn: first report
    pollAt(1s, 100, 200);  // swap: inside the cooldown
    pollAt(2s, 2100, 0);   // critical: bypasses the cooldown
    pollAt(3s, 2500, 0);   // and again
    pollAt(32s, 1200, 0);  // 29 s after the last report
    pollAt(33s, 1200, 0);  // 30 s after it
    EXPECT_EQ(Reasons(), (std::vector<std::string>{"rss_warn", "rss_critical", "rss_critical", "rss_warn"}));
}

TEST_F(MonitorFixture, HugeDurationsMeanNotYet)
{
    MemoryMonitor::Config config;
    config.interval_ms = std::numeric_limits<int64_t>::max();
    config.log_cooldown_sec = std::numeric_limits<int64_t>::max();
    config.growth_window_sec = std::numeric_limits<int64_t>::max();
    config.rss_warn_bytes = 10 * kMiB;
    auto monitor = Make(config);
    SetProcess(20);
    monitor.Poll();
    now += 24h * 365 * 100;
    monitor.Poll();  // the interval has not passed
    EXPECT_EQ(monitor.History().size(), 1u);

    config.interval_ms = 0;
    auto second = Make(config);
    second.Poll();
    now += 24h * 365 * 100;
    second.Poll();  // samples, but the cooldown has not passed either
    EXPECT_EQ(second.History().size(), 2u);
    EXPECT_EQ(Reasons().size(), 2u);
}

TEST_F(MonitorFixture, SamplesOncePerIntervalCountedFromTheLastSample)
{
    MemoryMonitor::Config config;
    config.interval_ms = 1000;
    auto monitor = Make(config);
    SetProcess(10);
    monitor.Poll();
    now += 999ms;
    monitor.Poll();
    EXPECT_EQ(monitor.History().size(), 1u);
    now += 1ms;
    monitor.Poll();
    EXPECT_EQ(monitor.History().size(), 2u);
}

TEST_F(MonitorFixture, SettingsAreReadAgainAtEveryPoll)
{
    MemoryMonitor::Config off;
    off.enabled = false;
    bool enabled = false;
    MemoryMonitor monitor(
        off, {},
        [&] {
            MemoryMonitor::Config c;
            c.enabled = enabled;
            c.interval_ms = 0;
            return c;
        },
        test::SourcesIn(dir), [this] { return now; });
    SetProcess(10);
    monitor.Poll();
    EXPECT_TRUE(monitor.History().empty());
    enabled = true;
    monitor.Poll();
    EXPECT_EQ(monitor.History().size(), 1u);
    setenv("OV_MEMMONITOR", "off", 1);
    MemoryMonitor fromEnv(
        MemoryMonitor::Config{}, {}, [] { return MemoryMonitor::FromEnv(); }, test::SourcesIn(dir),
        [this] { return now; });
    fromEnv.Poll();
    EXPECT_TRUE(fromEnv.History().empty());
}

TEST_F(MonitorFixture, ReadsTheKernelFiles)
{
    test::WriteFile(dir / "status",
                    "VmRSSX:\t1 kB\nVmRSS:\t  123456 kB\nVmHWM:\t200000 kB\nVmSize:\t300000 kB\n"
                    "VmSwap:\n");
    test::WriteFile(dir / "smaps_rollup", "Rss: 9 kB\nPrivate_Clean: 5 kB\nPrivate_Dirty: 7 kB\nAnonymous: 11 kB\n");
    test::WriteFile(dir / "meminfo",
                    "MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 500 kB\n"
                    "SwapTotal: 64 kB\nSwapFree: 32 kB\n");
    test::WriteFile(dir / "memory.current", "  4096\n");
    test::WriteFile(dir / "oom_score", "667\n");
    const auto s = Make({}).CaptureSnapshot();
    EXPECT_EQ(s.rss_bytes, 123456u * 1024);
    EXPECT_EQ(s.peak_rss_bytes, 200000u * 1024);
    EXPECT_EQ(s.virt_bytes, 300000u * 1024);
    EXPECT_EQ(s.swap_bytes, 0u);  // a key line without a number
    EXPECT_EQ(s.private_bytes, 12u * 1024);
    EXPECT_EQ(s.private_dirty_bytes, 7u * 1024);
    EXPECT_EQ(s.anon_bytes, 11u * 1024);
    EXPECT_EQ(s.sys_total_bytes, 1000u * 1024);
    EXPECT_EQ(s.sys_available_bytes, 500u * 1024);
    EXPECT_EQ(s.sys_free_bytes, 200u * 1024);
    EXPECT_EQ(s.sys_swap_total_bytes, 64u * 1024);
    EXPECT_EQ(s.sys_swap_free_bytes, 32u * 1024);
    EXPECT_EQ(s.cgroup_current_bytes, 4096u);
    EXPECT_EQ(s.oom_score, 667);
}

TEST_F(MonitorFixture, MissingFilesLeaveStartValues)
{
    SetProcess(64);
    const auto s = Make({}).CaptureSnapshot();
    EXPECT_EQ(s.rss_bytes, 64 * kMiB);
    EXPECT_EQ(s.private_bytes, s.rss_bytes);
    EXPECT_EQ(s.anon_bytes, 0u);
    EXPECT_EQ(s.private_dirty_bytes, 0u);
    EXPECT_EQ(s.sys_total_bytes, 0u);
    EXPECT_EQ(s.cgroup_current_bytes, 0u);
    EXPECT_EQ(s.oom_score, -1);
}

TEST(MemoryMonitorProc, SamplesThisProcess)
{
    const auto s = MemoryMonitor(MemoryMonitor::Config{}, {}, {}).CaptureSnapshot();
    EXPECT_GT(s.rss_bytes, 0u);
    EXPECT_GT(s.sys_total_bytes, 0u);
    EXPECT_LE(s.sys_available_bytes, s.sys_total_bytes);
    EXPECT_GE(s.oom_score, 0);
}

TEST(CompareElapsed, ExactAndOverflowFree)
{
    constexpr auto max = std::numeric_limits<int64_t>::max();
    constexpr auto min = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(CompareElapsed(1s, 1, 1s), 0);
    EXPECT_EQ(CompareElapsed(1s + 1ns, 1, 1s), 1);
    EXPECT_EQ(CompareElapsed(1s - 1ns, 1, 1s), -1);
    EXPECT_EQ(CompareElapsed(0s, 0, 1ms), 0);
    EXPECT_EQ(CompareElapsed(0s, -5, 1ms), 1);
    EXPECT_EQ(CompareElapsed(std::chrono::nanoseconds(max), max, 1s), -1);
    EXPECT_EQ(CompareElapsed(0s, min, 1s), 1);
    EXPECT_EQ(CompareElapsed(-1ns, 0, 1s), -1);
}

}  // namespace
}  // namespace ov
