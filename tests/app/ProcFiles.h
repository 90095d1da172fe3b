// Kernel-style memory files in a temporary directory for the monitor to read.
#pragma once

#include "app/MemoryMonitor.h"
#include "support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace ov::test {

// The monitor's sources as files named after their kernel originals in `dir`;
// a test writes those it needs, the others stay missing.
inline MemoryMonitor::Sources SourcesIn(const TempDir& dir)
{
    MemoryMonitor::Sources s;
    s.status = (dir / "status").string();
    s.smaps_rollup = (dir / "smaps_rollup").string();
    s.meminfo = (dir / "meminfo").string();
    s.proc_cgroup = (dir / "cgroup").string();
    s.cgroup_root = (dir / "cgroupfs").string();
    s.oom_score = (dir / "oom_score").string();
    return s;
}

// The process in the v2 group `group` below `dir`/cgroupfs, whose own
// memory figures are `current` and the limit text `max` ("max": none).
inline void WriteCgroupV2(const TempDir& dir, const std::string& group, const std::string& current,
                          const std::string& max)
{
    WriteFile(dir / "cgroup", "0::" + group + "\n");
    const auto folder = dir / "cgroupfs" / std::filesystem::path(group).relative_path();
    std::filesystem::create_directories(folder);
    WriteFile(folder / "memory.current", current + "\n");
    WriteFile(folder / "memory.max", max + "\n");
}

// A status file with the resident and swapped-out sizes in MiB.
inline void WriteStatus(const TempDir& dir, uint64_t rssMiB, uint64_t swapMiB = 0)
{
    WriteFile(dir / "status", "Name:\torvanta\nVmRSS:\t" + std::to_string(rssMiB * 1024) + " kB\nVmSwap:\t" +
                                  std::to_string(swapMiB * 1024) + " kB\n");
}

}  // namespace ov::test
