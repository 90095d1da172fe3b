// The station's side of the memory report: the monitor's settings from the
// configuration, and the queue and camera lines written with each report.
#pragma once

#include "app/MemoryMonitor.h"
#include "camera/Cam.h"
#include "config/Config.h"

#include <memory>
#include <string>
#include <vector>

// The monitor's settings from the station configuration's "memory_monitor"
// values, with the environment applied; read again at every poll.
class CurrentMemoryMonitorConfig {
public:
    explicit CurrentMemoryMonitorConfig(const ov::Config& config) : config_(config) {}
    MemoryMonitor::Config operator()() const;

private:
    const ov::Config& config_;
};

// The report's extra lines: the meteor queue and every camera of the list.
// The list and the queue must outlive the monitor; `queue` may be null.
class BuildMemoryReportLines {
public:
    BuildMemoryReportLines(const std::vector<std::shared_ptr<Cam>>& cameras, const MeteorQueue* queue)
        : cameras_(cameras), queue_(queue)
    {
    }
    std::vector<std::string> operator()() const;

private:
    const std::vector<std::shared_ptr<Cam>>& cameras_;
    const MeteorQueue* queue_;
};

// One camera's summary line of the report.
std::string CameraSummaryLine(const Cam& cam);
