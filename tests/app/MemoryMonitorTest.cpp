// The memory monitor: environment overrides, the decision, the sampling
// cadence with its window and cooldown, and the kernel files it reads.
#include "app/MemoryMonitor.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

    size_t CountStartingWith(const std::string& prefix) const
    {
        size_t count = 0;
        for (const auto& text : log.Texts())
            count += text.rfind(prefix, 0) == 0;
        return count;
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

TEST_F(MonitorFixture, OneCooldownForAllReasonsAndATurnToCritical)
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
    pollAt(2s, 2100, 0);   // turns critical: reported at once
    pollAt(3s, 2500, 0);   // still critical: one short line
    pollAt(31s, 1200, 0);  // 29 s after the last report
    pollAt(32s, 1200, 0);  // 30 s after it
    EXPECT_EQ(Reasons(), (std::vector<std::string>{"rss_warn", "rss_critical", "rss_warn"}));
    EXPECT_EQ(CountStartingWith("MemoryMonitor still rss_critical rss=2.4GiB "), 1u);
}

TEST_F(MonitorFixture, ALastingCriticalStateDumpsOncePerCooldown)
{
    MemoryMonitor::Config config;
    config.rss_warn_bytes = 1000 * kMiB;
    config.rss_critical_bytes = 2000 * kMiB;
    auto monitor = Make(config);
    SetProcess(2100);
    // Four minutes of samples, one a second.
    for (int second = 0; second < 240; ++second) {
        monitor.Poll();
        now += 1s;
    }
    EXPECT_EQ(Reasons().size(), 8u);  // at 0, 30, 60, ... 210 s
    EXPECT_EQ(CountStartingWith("MemoryMonitor still rss_critical "), 240u - 8u);
    // The full reports carry the allocator's statistics; the lines between are one each.
    EXPECT_LT(log.Lines().size(), 240u - 8u + 8u * 100u);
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
    test::WriteCgroupV2(dir, "/station", "  4096", "max");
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
    EXPECT_EQ(s.cgroup_limit_bytes, 0u);
    EXPECT_EQ(s.cgroup_path, "/station");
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
    EXPECT_EQ(s.cgroup_limit_bytes, 0u);
    EXPECT_EQ(s.cgroup_path, "");
    EXPECT_EQ(s.oom_score, -1);
}

TEST_F(MonitorFixture, TheProcesssOwnGroupAndItsLimit)
{
    // Files below dir/cgroupfs, by path; "cgroup" is /proc/self/cgroup.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        const char* path;
        uint64_t current, limit;
    };
    const std::string v1NoLimit = "9223372036854771712";
    const Case cases[] = {
        {"v2 service whose slice has the limit",
         {{"cgroup", "0::/system.slice/orvanta.service\n"},
          {"system.slice/orvanta.service/memory.current", "123456\n"},
          {"system.slice/orvanta.service/memory.max", "max\n"},
          {"system.slice/memory.max", "1073741824\n"},
          {"memory.current", "999999999\n"}},
         "/system.slice/orvanta.service",
         123456,
         1073741824},
        {"v2 group below its parent's limit",
         {{"cgroup", "0::/a/b\n"},
          {"a/b/memory.current", "7\n"},
          {"a/b/memory.max", "536870912\n"},
          {"a/memory.max", "1073741824\n"}},
         "/a/b",
         7,
         536870912},
        {"v2 without a limit", {{"cgroup", "0::/a\n"}, {"a/memory.current", "7\n"}, {"a/memory.max", "max\n"}}, "/a", 7, 0},
        {"v2 namespace root",
         {{"cgroup", "0::/\n"}, {"memory.current", "8\n"}, {"memory.max", "268435456\n"}},
         "/",
         8,
         268435456},
        {"v2 group outside the namespace",
         {{"cgroup", "0::/../../host.slice\n"}, {"memory.current", "9\n"}, {"memory.max", "max\n"}},
         "/../../host.slice",
         9,
         0},
        {"v1 memory controller beside an empty unified line",
         {{"cgroup", "9:name=systemd:/\n5:cpu,cpuacct:/\n4:memory:/box/7\n0::/\n"},
          {"memory/box/7/memory.usage_in_bytes", "4096\n"},
          {"memory/box/7/memory.limit_in_bytes", v1NoLimit + "\n"},
          {"memory/box/memory.limit_in_bytes", "1073741824\n"},
          {"memory/memory.limit_in_bytes", v1NoLimit + "\n"}},
         "/box/7",
         4096,
         1073741824},
        {"v1 shared with other controllers",
         {{"cgroup", "3:cpu,memory:/x\n"},
          {"memory/x/memory.usage_in_bytes", "5\n"},
          {"memory/x/memory.limit_in_bytes", "536870912\n"}},
         "/x",
         5,
         536870912},
        {"no group files", {{"cgroup", "0::/gone\n"}}, "", 0, 0},
        {"no cgroup file", {}, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tree;
        for (const auto& [path, text] : c.files) {
            const auto file = path == "cgroup" ? tree / "cgroup" : tree / "cgroupfs" / path;
            std::filesystem::create_directories(file.parent_path());
            test::WriteFile(file, text);
        }
        const auto group = MemoryMonitor::ReadMemoryGroup(test::SourcesIn(tree));
        EXPECT_EQ(group.path, c.path);
        EXPECT_EQ(group.current_bytes, c.current);
        EXPECT_EQ(group.limit_bytes, c.limit);
    }
}

TEST_F(MonitorFixture, DefaultThresholdsAreSharesOfTheLimit)
{
    struct Case {
        const char* limit;
        uint64_t rssMiB;
        int configured;  // 0: thresholds left out; 1: set to others; 2: set to the defaults
        const char* reason;
    };
    const Case cases[] = {
        {"1073741824", 700, 0, nullptr},       {"1073741824", 770, 0, "rss_warn"},
        {"1073741824", 922, 0, "rss_critical"}, {"1073741824", 922, 1, nullptr},
        // Chosen at the built-in values, they are the user's and hold.
        {"1073741824", 922, 2, nullptr},       {"1073741824", 1536, 2, "rss_warn"},
        {"max", 1500, 0, nullptr},              {"max", 1536, 0, "rss_warn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.limit) + " " + std::to_string(c.rssMiB));
        test::WriteCgroupV2(dir, "/station", "1", c.limit);
        MemoryMonitor::Config config;
        config.rss_warn_set = config.rss_critical_set = c.configured != 0;
        if (c.configured == 1) {
            config.rss_warn_bytes = 1000 * kMiB;
            config.rss_critical_bytes = 2000 * kMiB;
        }
        auto monitor = Make(config);
        SetProcess(c.rssMiB);
        log.Clear();
        monitor.Poll();
        const auto reasons = Reasons();
        EXPECT_EQ(reasons.size(), c.reason != nullptr ? 1u : 0u);
        if (c.reason != nullptr && !reasons.empty()) {
            EXPECT_EQ(reasons[0], c.reason);
        }
    }
}

// A threshold from the environment is the user's as well, even at the
// built-in value.
TEST_F(MonitorFixture, AThresholdFromTheEnvironmentIsSet)
{
    setenv("OV_MEMMON_RSS_WARN_MB", "1536", 1);
    const MemoryMonitor::Config config = MemoryMonitor::FromEnv();
    EXPECT_TRUE(config.rss_warn_set);
    EXPECT_FALSE(config.rss_critical_set);
    const MemoryMonitor::Config shared = MemoryMonitor::WithLimitShares(config, 1024 * kMiB);
    EXPECT_EQ(shared.rss_warn_bytes, 1536 * kMiB);
    EXPECT_EQ(shared.rss_critical_bytes, 1024 * kMiB / 10 * 9);
    setenv("OV_MEMMON_RSS_WARN_MB", "15x", 1);
    EXPECT_FALSE(MemoryMonitor::FromEnv().rss_warn_set);
}

// A service that may not look into its group's folder (running as nobody
// with the folder closed, as a hardened unit can arrange) gets no group
// figures and one warning, and the monitor samples on. The reader used to
// throw out of the main loop, ending the station without its shutdown.
TEST_F(MonitorFixture, AGroupFolderThatCannotBeReadLeavesTheMonitorRunning)
{
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and the user nobody: root itself reads a closed folder";
    test::WriteCgroupV2(dir, "/station", "4096", "1073741824");
    SetProcess(10);
    namespace fs = std::filesystem;
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.Path(), open);
    fs::permissions(dir / "cgroupfs", open);
    fs::permissions(dir / "cgroupfs" / "station", fs::perms::none);

    CamCfg camera;
    camera.width = 1920;
    camera.height = 1080;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int result = 0;
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(10);
        try {
            WarnOfMemoryLimit({camera}, test::SourcesIn(dir));
            MemoryMonitor::Config config;
            config.interval_ms = 0;
            auto monitor = Make(config);
            for (int i = 0; i < 3; ++i) {
                monitor.Poll();
                now += 1s;
            }
            if (monitor.History().size() != 3)
                result |= 1;
            if (monitor.CaptureSnapshot().cgroup_current_bytes != 0)
                result |= 2;
            if (CountStartingWith("MemoryMonitor cannot read the memory control group below") != 1)
                result |= 4;
        } catch (...) {
            result = 20;
        }
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions(dir / "cgroupfs" / "station", open);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 10) << "the child could not become nobody";
    EXPECT_NE(WEXITSTATUS(status), 20) << "reading the group threw";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the monitor stopped sampling";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "group figures from a folder it cannot read";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "not exactly one warning";
}

TEST_F(MonitorFixture, StartUpWarnsOfALimitBelowTheCamerasNeed)
{
    CamCfg small, large;
    small.name = "yard";
    small.width = 640;
    small.height = 480;
    large.name = "roof";
    large.width = 1920;
    large.height = 1080;
    large.fps = 25;
    struct Case {
        const char* limit;
        std::vector<CamCfg> cameras;
        bool warned;
    };
    const Case cases[] = {
        {"536870912", {small, large}, true},
        {"1073741824", {small, large}, false},
        {"536870912", {small}, false},
        {"max", {large, large}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit + std::to_string(c.cameras.size()));
        test::WriteCgroupV2(dir, "/system.slice/orvanta.service", "1", c.limit);
        log.Clear();
        WarnOfMemoryLimit(c.cameras, test::SourcesIn(dir));
        const auto warnings = log.Texts(spdlog::level::warn);
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (!c.warned)
            continue;
        EXPECT_EQ(warnings[0].rfind("The memory limit of 512.0MiB (control group /system.slice/orvanta.service) is "
                                    "below the ",
                                    0),
                  0u)
            << warnings[0];
        for (const char* part : {"cameras[1] 'roof' 1920x1080: ", "\"width\"", "\"downscale\"", "\"bufferTime\"",
                                 "\"fps\"", "\"color\""})
            EXPECT_NE(warnings[0].find(part), std::string::npos) << part;
    }
}

TEST(MemoryMonitorCameraNeed, GrowsWithSizeBufferAndColour)
{
    CamCfg camera;
    EXPECT_EQ(CameraMemoryNeed(camera), 0u);  // size not configured
    camera.width = 1920;
    camera.height = 1080;
    camera.fps = 25;
    const uint64_t hd = CameraMemoryNeed(camera);
    // Near what a 1080p camera station was seen to take at its peak, less the program.
    EXPECT_GT(hd, 450 * kMiB);
    EXPECT_LT(hd, 600 * kMiB);
    CamCfg shorter = camera;
    shorter.bufferTime = 0.5f;
    EXPECT_LT(CameraMemoryNeed(shorter), hd * 3 / 4);
    CamCfg halved = camera;
    halved.downscale = 2.0f;
    EXPECT_LT(CameraMemoryNeed(halved), hd / 2);
    CamCfg colour = camera;
    colour.color = true;
    EXPECT_GT(CameraMemoryNeed(colour), hd * 3);
}

// Runs in whatever memory group the test runner was started in.
TEST(MemoryMonitorProc, ReportsItsOwnMemoryGroup)
{
    std::ifstream file("/proc/self/cgroup");
    std::string line, v1Path, v2Path;
    while (std::getline(file, line)) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (("," + controllers + ",").find(",memory,") != std::string::npos)
            v1Path = line.substr(second + 1);
        else if (line.rfind("0::", 0) == 0)
            v2Path = line.substr(second + 1);
    }
    const bool v1 = !v1Path.empty() &&
                    std::filesystem::exists("/sys/fs/cgroup/memory" + v1Path + "/memory.usage_in_bytes");
    const bool v2 = !v2Path.empty() && std::filesystem::exists("/sys/fs/cgroup" + v2Path + "/memory.current");
    if (!v1 && !v2)
        GTEST_SKIP() << "this process sits in no memory control group whose files are visible";
    const auto s = MemoryMonitor(MemoryMonitor::Config{}, {}, {}).CaptureSnapshot();
    EXPECT_EQ(s.cgroup_path, v1 ? v1Path : v2Path);
    EXPECT_GT(s.cgroup_current_bytes, 0u);
    uint64_t ownLimit = 0;
    std::ifstream limit(v1 ? "/sys/fs/cgroup/memory" + v1Path + "/memory.limit_in_bytes"
                           : "/sys/fs/cgroup" + v2Path + "/memory.max");
    // Its own limit, when it has one, bounds the one reported (a parent's may be lower).
    if (limit >> ownLimit && ownLimit < (uint64_t{1} << 62)) {
        EXPECT_NE(s.cgroup_limit_bytes, 0u);
        EXPECT_LE(s.cgroup_limit_bytes, ownLimit);
    }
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
