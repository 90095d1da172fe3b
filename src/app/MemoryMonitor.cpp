#include "app/MemoryMonitor.h"

#include "camera/Cam.h"
#include "detector/Detector.h"
#include "simd/SimdBytes.h"

#include <mimalloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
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
// True when the variable was taken.
bool ApplyEnvMiB(const char* name, uint64_t& field)
{
    const char* text = EnvText(name);
    if (text == nullptr)
        return false;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0')
        return false;
    field = static_cast<uint64_t>(value) * kMiB;
    return true;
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

namespace fs = std::filesystem;

// One line of /proc/self/cgroup: "hierarchy-id:controllers:path".
struct CgroupLine {
    std::string id;
    std::string controllers;  // comma-separated; empty for cgroup v2
    std::string path;
};

std::vector<CgroupLine> ReadCgroupLines(const std::string& file)
{
    std::vector<CgroupLine> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        lines.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return lines;
}

bool HasController(const std::string& controllers, const std::string& name)
{
    size_t start = 0;
    while (start <= controllers.size()) {
        size_t end = controllers.find(',', start);
        if (end == std::string::npos)
            end = controllers.size();
        if (controllers.compare(start, end - start, name) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The group's folder below its hierarchy's mount point. A path that climbs
// out of it (a group outside this cgroup namespace) is read as the mount
// point itself, which is then this namespace's own group.
fs::path GroupFolder(const std::string& path)
{
    const fs::path relative = fs::path(path).relative_path().lexically_normal();
    if (relative.empty() || *relative.begin() == ".." || relative == ".")
        return {};
    return relative;
}

// A limit file's value; 0 for "max", for v1's "no limit" (a page-rounded
// 2^63) and for a file that is missing or holds no number.
uint64_t ReadLimitFile(const fs::path& file)
{
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text == "max")
        return 0;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return 0;
    return value >= (uint64_t{1} << 62) ? 0 : value;
}

// The lowest limit from the group up to the hierarchy's root: a service's
// own group often has none while its slice has one.
uint64_t LowestLimit(const fs::path& mount, fs::path group, const char* limitFile)
{
    uint64_t lowest = 0;
    for (;;) {
        const uint64_t limit = ReadLimitFile(mount / group / limitFile);
        if (limit != 0 && (lowest == 0 || limit < lowest))
            lowest = limit;
        if (group.empty())
            return lowest;
        group = group.parent_path();
    }
}

// A limit as the report shows it.
std::string LimitText(uint64_t bytes)
{
    return bytes != 0 ? FormatBytes(bytes) : std::string("none");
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

namespace {

// The first failure to read the group folders is logged; the later ones
// (every sample while the folder stays hidden) are not.
std::atomic<bool> groupFailureLogged{false};

// The process's memory group; throws when a group folder cannot be looked
// into (a service hidden from /sys/fs/cgroup, a folder without permission).
MemoryMonitor::MemoryGroup FindMemoryGroup(const MemoryMonitor::Sources& sources)
{
    const fs::path root(sources.cgroup_root);
    const std::vector<CgroupLine> lines = ReadCgroupLines(sources.proc_cgroup);
    MemoryMonitor::MemoryGroup group;
    // v1's memory controller first: on a hybrid system the unified
    // hierarchy carries no memory figures.
    for (const CgroupLine& line : lines) {
        const fs::path folder = GroupFolder(line.path);
        if (!HasController(line.controllers, "memory"))
            continue;
        const fs::path mount = root / "memory";
        const fs::path usage = mount / folder / "memory.usage_in_bytes";
        if (!fs::exists(usage))
            continue;
        group.path = line.path;
        ReadNumberFile(usage.string(), group.current_bytes);
        group.limit_bytes = LowestLimit(mount, folder, "memory.limit_in_bytes");
        return group;
    }
    for (const CgroupLine& line : lines) {
        if (line.id != "0" || !line.controllers.empty())
            continue;
        const fs::path folder = GroupFolder(line.path);
        const fs::path current = root / folder / "memory.current";
        if (!fs::exists(current))
            continue;
        group.path = line.path;
        ReadNumberFile(current.string(), group.current_bytes);
        group.limit_bytes = LowestLimit(root, folder, "memory.max");
        return group;
    }
    return group;
}

}  // namespace

MemoryMonitor::MemoryGroup MemoryMonitor::ReadMemoryGroup(const Sources& sources)
{
    // The group figures are a diagnostic: without them the station runs on.
    try {
        return FindMemoryGroup(sources);
    } catch (const std::exception& e) {
        if (!groupFailureLogged.exchange(true))
            spdlog::warn("MemoryMonitor cannot read the memory control group below {}: {}; the memory figures go "
                         "on without the group's use and limit",
                         sources.cgroup_root, e.what());
        return {};
    }
}

MemoryMonitor::Config MemoryMonitor::WithLimitShares(Config config, uint64_t limitBytes)
{
    if (limitBytes == 0)
        return config;
    if (!config.rss_warn_set)
        config.rss_warn_bytes = limitBytes / 4 * 3;
    if (!config.rss_critical_set)
        config.rss_critical_bytes = limitBytes / 10 * 9;
    return config;
}

MemoryMonitor::Config MemoryMonitor::FromEnv()
{
    return ApplyEnvOverrides(Config{});
}

MemoryMonitor::Config MemoryMonitor::ApplyEnvOverrides(Config config)
{
    config.enabled = ParseEnvBool("OV_MEMMONITOR", config.enabled);
    ApplyEnvSigned("OV_MEMMON_INTERVAL_MS", config.interval_ms);
    config.rss_warn_set |= ApplyEnvMiB("OV_MEMMON_RSS_WARN_MB", config.rss_warn_bytes);
    config.rss_critical_set |= ApplyEnvMiB("OV_MEMMON_RSS_CRITICAL_MB", config.rss_critical_bytes);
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
    : configured(config_),
      config(config_),
      extra_lines_provider(std::move(extraLines)),
      config_provider(std::move(configProvider)),
      sources(std::move(sources_)),
      clock(clock_ ? std::move(clock_) : MonotonicClock([] { return std::chrono::steady_clock::now(); }))
{
}

void MemoryMonitor::Poll()
{
    if (config_provider)
        configured = config_provider();
    config = configured;
    if (!config.enabled)
        return;
    const TimePoint now = clock();
    if (last_sample_time && CompareElapsed(now - *last_sample_time, config.interval_ms, kMillisecond) < 0)
        return;
    last_sample_time = now;
    const Snapshot sample = CaptureSnapshot();
    config = WithLimitShares(configured, sample.cgroup_limit_bytes);
    history.push_back(HistoryPoint{now, sample.rss_bytes});
    while (!history.empty() && CompareElapsed(now - history.front().time, config.growth_window_sec, kSecond) > 0)
        history.pop_front();

    std::string reason;
    if (!ShouldLog(sample, reason))
        return;
    const bool cooled = !last_log_time || CompareElapsed(now - *last_log_time, config.log_cooldown_sec, kSecond) >= 0;
    // A state that turns critical is reported in full at once; while it
    // stays critical the full report repeats once per cooldown, with one
    // short line for each sample between.
    const bool critical = reason == "rss_critical";
    if (cooled || (critical && last_log_reason != reason)) {
        last_log_time = now;
        last_log_reason = reason;
        LogSnapshot(sample, reason);
    } else if (critical) {
        LogCriticalLine(sample, now);
    }
}

void MemoryMonitor::LogCriticalLine(const Snapshot& sample, TimePoint now) const
{
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *last_log_time).count();
    spdlog::warn("MemoryMonitor still rss_critical rss={} cgroup_current={} cgroup_limit={} (full report {} s ago, "
                 "again after {} s)",
                 FormatBytes(sample.rss_bytes), FormatBytes(sample.cgroup_current_bytes),
                 LimitText(sample.cgroup_limit_bytes), since,
                 config.log_cooldown_sec);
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
    const MemoryGroup group = ReadMemoryGroup(sources);
    s.cgroup_path = group.path;
    s.cgroup_current_bytes = group.current_bytes;
    s.cgroup_limit_bytes = group.limit_bytes;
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
        "cgroup_current={} cgroup_limit={} cgroup={} oom_score={}",
        reason, FormatBytes(sample.rss_bytes), FormatBytes(sample.peak_rss_bytes), FormatBytes(sample.virt_bytes),
        FormatBytes(sample.private_bytes), FormatBytes(sample.anon_bytes), FormatBytes(sample.private_dirty_bytes),
        FormatBytes(sample.swap_bytes), FormatBytes(sample.sys_available_bytes), FormatBytes(sample.sys_total_bytes),
        FormatBytes(sample.sys_free_bytes), FormatBytes(sample.sys_swap_free_bytes),
        FormatBytes(sample.sys_swap_total_bytes), FormatBytes(sample.mi_commit_bytes),
        FormatBytes(sample.mi_peak_commit_bytes), sample.page_faults, FormatBytes(sample.cgroup_current_bytes),
        LimitText(sample.cgroup_limit_bytes), sample.cgroup_path.empty() ? std::string("none") : sample.cgroup_path, sample.oom_score);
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

namespace {

// The program itself with its libraries, web server, database and event
// saving, before any camera.
constexpr uint64_t kProgramBytes = 80 * kMiB;

}  // namespace

uint64_t CameraMemoryNeed(const ov::CamCfg& camera)
{
    if (camera.width <= 0 || camera.height <= 0)
        return 0;
    const auto width = static_cast<uint64_t>(camera.width), height = static_cast<uint64_t>(camera.height);
    const double shrink = camera.downscale > 1.0f ? static_cast<double>(camera.downscale) : 1.0;
    // One detect frame: its gray plane, and a colour copy with "color".
    const auto pixels = static_cast<uint64_t>(static_cast<double>(width) / shrink * static_cast<double>(height) / shrink);
    const uint64_t frameBytes = pixels * (camera.color ? 4 : 1);
    Simd::Motion::Options options;
    Cam::SetFrameCounts(camera, options);
    const auto buffered = static_cast<uint64_t>(options.FrameBufferCount);
    // At the peak: the ring, the frame buffer, a track with its after-frames
    // and the pending meteors' frames, each frame held once.
    const uint64_t frames = Cam::FRAME_QUEUE_CAPACITY + buffered + static_cast<uint64_t>(options.TrackingTrajectoryMax) +
                            buffered + Simd::Motion::Detector::PendingFrameRefCount(options.FrameBufferCount);
    // The detector's own images (difference, accumulators, masks, texture).
    constexpr uint64_t kSceneImages = 25;
    // The preview and the frame being captured: raw pixels (2 bytes a
    // pixel) and a BGR plane, twice.
    const uint64_t capture = 2 * width * height * 5;
    return frames * frameBytes + kSceneImages * pixels + capture;
}

void WarnOfMemoryLimit(const std::vector<ov::CamCfg>& cameras, const MemoryMonitor::Sources& sources)
{
    const MemoryMonitor::MemoryGroup group = MemoryMonitor::ReadMemoryGroup(sources);
    if (group.limit_bytes == 0)
        return;
    uint64_t need = kProgramBytes;
    std::string sizes;
    for (size_t i = 0; i < cameras.size(); ++i) {
        const uint64_t camera = CameraMemoryNeed(cameras[i]);
        if (camera == 0)
            continue;
        need += camera;
        sizes += fmt::format("{}cameras[{}] '{}' {}x{}: {}", sizes.empty() ? "" : ", ", i, cameras[i].name,
                             cameras[i].width, cameras[i].height, FormatBytes(camera));
    }
    if (sizes.empty() || need <= group.limit_bytes)
        return;
    spdlog::warn("The memory limit of {} (control group {}) is below the {} the station needs at its cameras' "
                 "configured sizes ({}); the kernel may kill it. Lower a camera's \"width\" and \"height\" or raise "
                 "its \"downscale\", lower its \"bufferTime\" or \"fps\", or clear its \"color\"",
                 FormatBytes(group.limit_bytes), group.path, FormatBytes(need), sizes);
}
