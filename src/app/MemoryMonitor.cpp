#include "app/MemoryMonitor.h"

#include "simd/SimdBytes.h"

#include <mimalloc.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>

using Simd::FormatBytes;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr std::chrono::nanoseconds kMillisecond = std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds kSecond = std::chrono::seconds(1);

bool ParseEnvBool(const char* name, bool fallback)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    std::string text(value);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "1" || text == "on" || text == "yes" || text == "true")
        return true;
    if (text == "0" || text == "off" || text == "no" || text == "false")
        return false;
    return fallback;
}

// The variable's text when it is set and not empty.
const char* EnvText(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// A signed count in base 10, taken only when the whole text was read.
void ApplyEnvSigned(const char* name, int64_t& field)
{
    const char* text = EnvText(name);
    if (text == nullptr)
        return;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0')
        field = static_cast<int64_t>(value);
}

// A count of MiB in base 10, taken only when the whole text was read; a
// minus sign wraps as strtoull does, giving a threshold no sample reaches.
void ApplyEnvMiB(const char* name, uint64_t& field)
{
    const char* text = EnvText(name);
    if (text == nullptr)
        return;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0')
        field = static_cast<uint64_t>(value) * kMiB;
}

// The figure after "key:" on the first line that starts with it, in kB,
// stored as bytes; `out` is left alone when the file or the key is missing.
void ParseProcValueKb(const std::string& path, const char* key, uint64_t& out)
{
    std::ifstream file(path);
    if (!file)
        return;
    const std::string prefix = std::string(key) + ":";
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        const char* p = line.data() + prefix.size();
        const char* end = line.data() + line.size();
        while (p != end && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        uint64_t number = 0;
        std::from_chars(p, end, number);
        out = number * 1024;
        return;
    }
}

template <class T>
void ReadNumberFile(const std::string& path, T& out)
{
    std::ifstream file(path);
    T value{};
    if (file && file >> value)
        out = value;
}

// Collects the allocator's statistics text.
void MiOutput(const char* message, void* arg)
{
    if (message != nullptr && arg != nullptr)
        static_cast<std::string*>(arg)->append(message);
}

}  // namespace

int CompareElapsed(std::chrono::nanoseconds elapsed, int64_t count, std::chrono::nanoseconds unit)
{
    // Floor division of elapsed by unit: elapsed = whole * unit + rest, 0 <= rest < unit.
    int64_t whole = elapsed.count() / unit.count();
    int64_t rest = elapsed.count() % unit.count();
    if (rest < 0) {
        --whole;
        rest += unit.count();
    }
    if (whole != count)
        return whole < count ? -1 : 1;
    return rest > 0 ? 1 : 0;
}

MemoryMonitor::Config MemoryMonitor::FromEnv()
{
    return ApplyEnvOverrides(Config{});
}

MemoryMonitor::Config MemoryMonitor::ApplyEnvOverrides(Config config)
{
    config.enabled = ParseEnvBool("OV_MEMMONITOR", config.enabled);
    ApplyEnvSigned("OV_MEMMON_INTERVAL_MS", config.interval_ms);
    ApplyEnvMiB("OV_MEMMON_RSS_WARN_MB", config.rss_warn_bytes);
    ApplyEnvMiB("OV_MEMMON_RSS_CRITICAL_MB", config.rss_critical_bytes);
    ApplyEnvMiB("OV_MEMMON_SWAP_WARN_MB", config.swap_warn_bytes);
    ApplyEnvMiB("OV_MEMMON_GROWTH_WARN_MB", config.growth_warn_bytes);
    ApplyEnvSigned("OV_MEMMON_GROWTH_WINDOW_SEC", config.growth_window_sec);
    ApplyEnvSigned("OV_MEMMON_LOG_COOLDOWN_SEC", config.log_cooldown_sec);
    return config;
}

MemoryMonitor::MemoryMonitor(Config config_, ExtraLinesProvider extraLines, ConfigProvider configProvider)
    : MemoryMonitor(config_, std::move(extraLines), std::move(configProvider), Sources{}, MonotonicClock{})
{
}

MemoryMonitor::MemoryMonitor(Config config_, ExtraLinesProvider extraLines, ConfigProvider configProvider,
                             Sources sources_, MonotonicClock clock_)
    : config(config_),
      extra_lines_provider(std::move(extraLines)),
      config_provider(std::move(configProvider)),
      sources(std::move(sources_)),
      clock(clock_ ? std::move(clock_) : MonotonicClock([] { return std::chrono::steady_clock::now(); }))
{
}

void MemoryMonitor::Poll()
{
    if (config_provider)
        config = config_provider();
    if (!config.enabled)
        return;
    const TimePoint now = clock();
    if (last_sample_time && CompareElapsed(now - *last_sample_time, config.interval_ms, kMillisecond) < 0)
        return;
    last_sample_time = now;
    const Snapshot sample = CaptureSnapshot();
    history.push_back(HistoryPoint{now, sample.rss_bytes});
    while (!history.empty() && CompareElapsed(now - history.front().time, config.growth_window_sec, kSecond) > 0)
        history.pop_front();

    std::string reason;
    if (!ShouldLog(sample, reason))
        return;
    const bool report = !last_log_time || CompareElapsed(now - *last_log_time, config.log_cooldown_sec, kSecond) >= 0 ||
                        sample.rss_bytes >= config.rss_critical_bytes;
    if (!report)
        return;
    last_log_time = now;
    LogSnapshot(sample, reason);
}

bool MemoryMonitor::ShouldLog(const Snapshot& sample, std::string& reason)
{
    if (sample.rss_bytes >= config.rss_critical_bytes) {
        reason = "rss_critical";
        return true;
    }
    if (sample.rss_bytes >= config.rss_warn_bytes) {
        reason = "rss_warn";
        return true;
    }
    if (sample.swap_bytes >= config.swap_warn_bytes) {
        reason = "swap_warn";
        return true;
    }
    if (history.size() < 2)
        return false;
    const uint64_t oldest = history.front().rss_bytes;
    if (sample.rss_bytes <= oldest)
        return false;
    if (sample.rss_bytes - oldest >= config.growth_warn_bytes) {
        reason = "rss_growth";
        return true;
    }
    return false;
}

MemoryMonitor::Snapshot MemoryMonitor::CaptureSnapshot() const
{
    Snapshot s;
    size_t elapsed = 0, user = 0, system = 0, rss = 0, peakRss = 0, commit = 0, peakCommit = 0, faults = 0;
    mi_process_info(&elapsed, &user, &system, &rss, &peakRss, &commit, &peakCommit, &faults);
    const auto current = static_cast<int64_t>(commit);
    const auto peak = static_cast<int64_t>(peakCommit);
    s.mi_commit_bytes = current > 0 ? static_cast<uint64_t>(current) : 0;
    s.mi_peak_commit_bytes = peak > 0 ? static_cast<uint64_t>(peak) : 0;
    if (peak > 0 && (current <= 0 || current > peak))
        s.mi_commit_bytes = static_cast<uint64_t>(peak);
    s.page_faults = faults;
    if (rss != 0)
        s.rss_bytes = rss;
    if (peakRss != 0)
        s.peak_rss_bytes = peakRss;

    ParseProcValueKb(sources.status, "VmRSS", s.rss_bytes);
    ParseProcValueKb(sources.status, "VmHWM", s.peak_rss_bytes);
    ParseProcValueKb(sources.status, "VmSize", s.virt_bytes);
    ParseProcValueKb(sources.status, "VmSwap", s.swap_bytes);

    uint64_t privateClean = 0;
    ParseProcValueKb(sources.smaps_rollup, "Anonymous", s.anon_bytes);
    ParseProcValueKb(sources.smaps_rollup, "Private_Dirty", s.private_dirty_bytes);
    ParseProcValueKb(sources.smaps_rollup, "Private_Clean", privateClean);

    ParseProcValueKb(sources.meminfo, "MemTotal", s.sys_total_bytes);
    ParseProcValueKb(sources.meminfo, "MemAvailable", s.sys_available_bytes);
    ParseProcValueKb(sources.meminfo, "MemFree", s.sys_free_bytes);
    ParseProcValueKb(sources.meminfo, "SwapTotal", s.sys_swap_total_bytes);
    ParseProcValueKb(sources.meminfo, "SwapFree", s.sys_swap_free_bytes);

    s.private_bytes = s.private_dirty_bytes + privateClean;
    ReadNumberFile(sources.cgroup_current, s.cgroup_current_bytes);
    ReadNumberFile(sources.oom_score, s.oom_score);
    if (s.private_bytes == 0)
        s.private_bytes = s.rss_bytes;
    return s;
}

void MemoryMonitor::LogSnapshot(const Snapshot& sample, const std::string& reason)
{
    mi_collect(true);
    const Snapshot after = CaptureSnapshot();
    spdlog::warn(
        "MemoryMonitor reason={} rss={} peak_rss={} virt={} private={} anon={} private_dirty={} swap/pagefile={} "
        "sys_mem_avail={}/{} sys_mem_free={} sys_swap_free={}/{} mi_commit={} mi_peak_commit={} faults={} "
        "cgroup_current={} oom_score={}",
        reason, FormatBytes(sample.rss_bytes), FormatBytes(sample.peak_rss_bytes), FormatBytes(sample.virt_bytes),
        FormatBytes(sample.private_bytes), FormatBytes(sample.anon_bytes), FormatBytes(sample.private_dirty_bytes),
        FormatBytes(sample.swap_bytes), FormatBytes(sample.sys_available_bytes), FormatBytes(sample.sys_total_bytes),
        FormatBytes(sample.sys_free_bytes), FormatBytes(sample.sys_swap_free_bytes),
        FormatBytes(sample.sys_swap_total_bytes), FormatBytes(sample.mi_commit_bytes),
        FormatBytes(sample.mi_peak_commit_bytes), sample.page_faults, FormatBytes(sample.cgroup_current_bytes),
        sample.oom_score);
    spdlog::warn(
        "MemoryMonitor after mi_collect rss={} private={} swap/pagefile={} sys_mem_avail={}/{} sys_swap_free={}/{} "
        "mi_commit={} mi_peak_commit={}",
        FormatBytes(after.rss_bytes), FormatBytes(after.private_bytes), FormatBytes(after.swap_bytes),
        FormatBytes(after.sys_available_bytes), FormatBytes(after.sys_total_bytes),
        FormatBytes(after.sys_swap_free_bytes), FormatBytes(after.sys_swap_total_bytes),
        FormatBytes(after.mi_commit_bytes), FormatBytes(after.mi_peak_commit_bytes));
    if (extra_lines_provider) {
        for (const std::string& line : extra_lines_provider())
            spdlog::warn("MemoryMonitor {}", line);
    }
    const bool dumpAllocator = reason == "rss_critical" || sample.swap_bytes >= config.swap_warn_bytes ||
                               after.rss_bytes >= config.rss_warn_bytes;
    if (!dumpAllocator)
        return;
    std::string text;
    mi_stats_print_out(&MiOutput, &text);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            spdlog::warn("MemoryMonitor mimalloc {}", text.substr(start, end - start));
        start = end + 1;
    }
}
