// MemoryMonitor: watches the station's memory from the camera-mode main loop
// and writes a report to the log when the process grows too large, swaps or
// grows too fast.
#pragma once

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
        uint64_t cgroup_current_bytes = 0;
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
        std::string cgroup_current = "/sys/fs/cgroup/memory.current";
        std::string oom_score = "/proc/self/oom_score";
    };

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

    const Config& CurrentConfig() const { return config; }
    const std::deque<HistoryPoint>& History() const { return history; }

private:
    Config config;
    ExtraLinesProvider extra_lines_provider;
    ConfigProvider config_provider;
    std::optional<TimePoint> last_sample_time;
    std::optional<TimePoint> last_log_time;
    std::deque<HistoryPoint> history;
    Sources sources;
    MonotonicClock clock;
};

// Sign of `elapsed` minus `count` units of `unit`, computed without forming
// the product, so that a huge configured count means "not yet" instead of
// overflowing.
int CompareElapsed(std::chrono::nanoseconds elapsed, int64_t count, std::chrono::nanoseconds unit);
