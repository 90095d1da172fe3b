/*
 * Serves the memory monitor as two callable objects: one turns the station configuration into
 * monitor settings, the other turns the queue and the camera list into text lines. Both keep
 * references and hold no copies, so each call reads the values of that moment. Settings pass from
 * megabytes to bytes and then through the environment, which has the last word. Lines run from the
 * station to the single camera: the totals first, then for each camera its summary followed by its
 * own detail lines.
 */
#include "app/MemoryReportLines.h"

#include "detector/BuiltinDetectorBackend.h"

#include <algorithm>
#include <sstream>

namespace {

// For example 1536 becomes 1610612736 bytes. The widening to 64 bits comes before the
// multiplication, so 2048 and above do not overflow 32-bit arithmetic.
uint64_t MiBToBytes(int32_t mib)
{
    // Sign-extended first, so -1 gives a threshold near 2^64 that no sample reaches.
    return static_cast<uint64_t>(static_cast<int64_t>(mib)) * 1048576u;
}

}  // namespace

MemoryMonitor::Config CurrentMemoryMonitorConfig::operator()() const
{
    const ov::MemoryMonitorCfg& cfg = config_.memory_monitor;
    MemoryMonitor::Config result;
    result.enabled = cfg.enabled;
    result.interval_ms = cfg.interval_ms;
    result.rss_warn_bytes = MiBToBytes(cfg.rss_warn_mb);
    result.rss_critical_bytes = MiBToBytes(cfg.rss_critical_mb);
    result.swap_warn_bytes = MiBToBytes(cfg.swap_warn_mb);
    result.growth_warn_bytes = MiBToBytes(cfg.growth_warn_mb);
    result.growth_window_sec = cfg.growth_window_sec;
    result.log_cooldown_sec = cfg.log_cooldown_sec;
    // Without these two flags a threshold the user chose would look like a default and could be
    // replaced by a share of the group's limit.
    result.rss_warn_set = cfg.rss_warn_given;
    result.rss_critical_set = cfg.rss_critical_given;
    return MemoryMonitor::ApplyEnvOverrides(result);
}

std::string CameraSummaryLine(const Cam& cam)
{
    const ov::CamCfg& cfg = cam.cfg;
    std::ostringstream line;
    line << "cam name=" << cfg.name << " id=" << cfg.id << " cam_type=" << cfg.type
         << " detector=" << (cfg.detector_type.empty() ? std::string("builtin") : cfg.detector_type)
         << " color=" << (cfg.color ? 1 : 0) << " detecting=" << (cam.detecting ? 1 : 0)
         << " fps=" << static_cast<double>(cam.measuredFps.load())
         << " frame_q=" << std::max<int64_t>(cam.frameQueueCount.load(), 0) << "/" << Cam::FRAME_QUEUE_CAPACITY
         << " pending=" << cam.pendingCount.load() << " resolution=" << cfg.width << "x" << cfg.height;
    if (!cfg.detector_type.empty()) {
        line << " tracking=n/a moving=n/a";
    } else {
        // The detect thread publishes these after each frame; the back-end's
        // own lists are not touched from here.
        const auto* builtin = dynamic_cast<const BuiltinDetectorBackend*>(cam.backend.get());
        // The cast gives null when there is no back-end or it is of another type; both counts are
        // then 0.
        line << " tracking=" << (builtin ? builtin->LastTrackingObjectCount() : 0)
             << " moving=" << (builtin ? builtin->LastMovingRegionCount() : 0);
    }
    return line.str();
}

std::vector<std::string> BuildMemoryReportLines::operator()() const
{
    std::vector<std::string> lines;
    const size_t queued = queue_ != nullptr ? queue_->size_approx() : 0;
    lines.push_back("queues meteor=" + std::to_string(queued) + " cameras=" + std::to_string(cameras_.size()));
    for (const auto& cam : cameras_) {
        // An empty slot gets no line, though the cameras= figure above counts it.
        if (!cam)
            continue;
        lines.push_back(CameraSummaryLine(*cam));
        for (std::string& detail : cam->BuildMemoryDetailLines())
            lines.push_back(std::move(detail));
    }
    return lines;
}
