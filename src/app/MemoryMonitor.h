// MemoryMonitor: watches the station's memory from the camera-mode main loop
// and writes a report to the log when the process grows too large, swaps or
// grows too fast.
#pragma once

#include "config/Config.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class MemoryMonitor {
public:
    // The monitor's settings, after the environment has had its say.
    struct Config {
        bool enabled = true;
        int64_t interval_ms = 1000;
        uint64_t rss_warn_bytes = 1610612736ull;
        uint64_t rss_critical_bytes = 2147483648ull;
        uint64_t swap_warn_bytes = 134217728ull;
        uint64_t growth_warn_bytes = 209715200ull;
        int64_t growth_window_sec = 30;
        int64_t log_cooldown_sec = 30;
        // The user chose the threshold (file or environment), even at its
        // default value; one left out follows the group's limit.
        bool rss_warn_set = false;
        bool rss_critical_set = false;
    };

    // One sample; a figure whose source is missing keeps its start value.
    struct Snapshot {
        uint64_t rss_bytes = 0;
        uint64_t peak_rss_bytes = 0;
        uint64_t virt_bytes = 0;
        uint64_t private_bytes = 0;
        uint64_t anon_bytes = 0;
        uint64_t private_dirty_bytes = 0;
        uint64_t sys_total_bytes = 0;
        uint64_t sys_available_bytes = 0;
        uint64_t sys_free_bytes = 0;
        uint64_t swap_bytes = 0;
        uint64_t sys_swap_total_bytes = 0;
        uint64_t sys_swap_free_bytes = 0;
        uint64_t page_faults = 0;
        uint64_t mi_commit_bytes = 0;
        uint64_t mi_peak_commit_bytes = 0;
        uint64_t cgroup_current_bytes = 0;  // the process's own memory control group
        uint64_t cgroup_limit_bytes = 0;    // that group's limit, or its parents' lowest; 0: none
        std::string cgroup_path;            // the group, as /proc/self/cgroup names it
        int32_t oom_score = -1;
    };

    using TimePoint = std::chrono::steady_clock::time_point;

    struct HistoryPoint {
        TimePoint time;
        uint64_t rss_bytes = 0;
    };

    // The kernel files a sample reads; tests point them at files of their own.
    struct Sources {
        std::string status = "/proc/self/status";
        std::string smaps_rollup = "/proc/self/smaps_rollup";
        std::string meminfo = "/proc/meminfo";
        std::string proc_cgroup = "/proc/self/cgroup";  // the process's groups
        std::string cgroup_root = "/sys/fs/cgroup";     // where the group hierarchies are mounted
        std::string oom_score = "/proc/self/oom_score";
    };

    // The memory control group of the process: its usage and the limit
    // that holds for it (its own or a parent's, the lowest), cgroup v2 or
    // the memory controller of v1.
    struct MemoryGroup {
        std::string path;        // empty: no group found
        uint64_t current_bytes = 0;
        uint64_t limit_bytes = 0;  // 0: no limit
    };
    static MemoryGroup ReadMemoryGroup(const Sources& sources);
    // `config` with each resident-size threshold the user left out replaced
    // by a share of `limitBytes` (warn 75 %, critical 90 %); unchanged
    // without a limit.
    static Config WithLimitShares(Config config, uint64_t limitBytes);

    using ExtraLinesProvider = std::function<std::vector<std::string>()>;
    using ConfigProvider = std::function<Config()>;
    using MonotonicClock = std::function<TimePoint()>;

    // The defaults with the environment applied.
    static Config FromEnv();
    // `config` with the OV_MEMMONITOR and OV_MEMMON_* variables applied; a
    // variable that is unset, empty or not accepted changes nothing.
    static Config ApplyEnvOverrides(Config config);

    // Samples and logs nothing yet. Either provider may be empty.
    MemoryMonitor(Config config, ExtraLinesProvider extraLines, ConfigProvider configProvider);
    // As above, reading `sources` and timing with `clock` (the steady clock
    // when empty).
    MemoryMonitor(Config config, ExtraLinesProvider extraLines, ConfigProvider configProvider, Sources sources,
                  MonotonicClock clock);
    MemoryMonitor(const MemoryMonitor&) = delete;
    MemoryMonitor& operator=(const MemoryMonitor&) = delete;

    // The main loop's step: refreshes the settings, samples at most once per
    // interval and reports what deserves it, at most once per cooldown
    // unless the resident size is critical.
    void Poll();
    Snapshot CaptureSnapshot() const;
    // True when `sample` deserves a report; `reason` then holds
    // "rss_critical", "rss_warn", "swap_warn" or "rss_growth".
    bool ShouldLog(const Snapshot& sample, std::string& reason);
    // Gives free allocator memory back, then writes the report at warning level.
    void LogSnapshot(const Snapshot& sample, const std::string& reason);
    // The one line a critical sample writes while the last full report is
    // younger than the cooldown.
    void LogCriticalLine(const Snapshot& sample, TimePoint now) const;

    const Config& CurrentConfig() const { return config; }
    const std::deque<HistoryPoint>& History() const { return history; }

private:
    Config configured;  // as given or provided, before the limit's shares
    Config config;      // in force
    ExtraLinesProvider extra_lines_provider;
    ConfigProvider config_provider;
    std::optional<TimePoint> last_sample_time;
    std::optional<TimePoint> last_log_time;
    std::string last_log_reason;
    std::deque<HistoryPoint> history;
    Sources sources;
    MonotonicClock clock;
};

// Sign of `elapsed` minus `count` units of `unit`, computed without forming
// the product, so that a huge configured count means "not yet" instead of
// overflowing.
int CompareElapsed(std::chrono::nanoseconds elapsed, int64_t count, std::chrono::nanoseconds unit);

// What one camera of this configuration needs at its configured size, in
// bytes, at its peak (frames held by the ring, the detector, its tracks and
// pending meteors, the preview and an event being saved); 0 when the size
// is not configured.
uint64_t CameraMemoryNeed(const ov::CamCfg& camera);
// At start-up: warns when the process's memory limit is below what the
// program and its cameras need, naming the keys that bound a camera's need.
void WarnOfMemoryLimit(const std::vector<ov::CamCfg>& cameras,
                       const MemoryMonitor::Sources& sources = MemoryMonitor::Sources{});
