// Debug tables of the built-in detector: tab-separated files, one row per
// decision, written only when the camera's options ask for them, so that a
// run can be analysed and its thresholds tuned afterwards.
#include "base/UrlRedaction.h"
#include "detector/Detector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace Simd::Motion {
namespace {

namespace fs = std::filesystem;

struct TableHeader {
    const char* name;
    const char* header;
};

// The four tables and the header line each one starts with.
constexpr TableHeader kTables[] = {
    {"builtin_segmentation.tsv",
     "source\ttime\tstage\treason\tleft\ttop\tright\tbottom\twidth\theight\tbmax\tbavg\tbcnt\n"},
    {"builtin_objects.tsv",
     "source\ttime\tstage\tobject_id\treason\tleft\ttop\tright\tbottom\twidth\theight\ttraj\tobjects\tlimit\n"},
    {"builtin_decisions_v2.tsv",
     "source\ttime\tstage\tobject_id\tdecision\treason\tleft\ttop\tright\tbottom\tduration\tspeed\tlength\tcentroid_"
     "dist\tbbox_diag\tdev\ttraj\tchain_id\tchain_fragments\tchain_points\tchain_duration\tchain_displacement\tchain_"
     "dev\tchain_lateral_px\tchain_turn_deg\n"},
    {"builtin_pending_v1.tsv",
     "source\ttime\tstage\tpending_chains\tpending_meteors\tunique_frame_refs\tstaged_total\treleased_total\trejected_"
     "total\toverflow_released_total\n"},
};

const char* HeaderOf(const char* name)
{
    for (const auto& table : kTables) {
        if (std::strcmp(table.name, name) == 0)
            return table.header;
    }
    return nullptr;
}

// One mutex per table path for the whole process. Detect threads of several
// cameras may share a directory: holding the path's lock across the size
// test and the append keeps the header single and the rows whole.
std::mutex& PathLock(const std::string& path)
{
    static std::mutex registryLock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> guard(registryLock);
    auto& slot = locks[path];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

// Writes all of `text` to `fd`; false on an error.
bool WriteAll(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Numbers as the tables print them: 15 significant digits, the shorter of
// fixed and exponent notation.
void AppendNumber(fmt::memory_buffer& row, double value)
{
    fmt::format_to(std::back_inserter(row), "\t{:.15g}", value);
}

template <class Int>
void AppendInt(fmt::memory_buffer& row, Int value)
{
    fmt::format_to(std::back_inserter(row), "\t{}", value);
}

void AppendText(fmt::memory_buffer& row, const char* text)
{
    row.push_back('\t');
    if (text != nullptr)
        row.append(std::string_view(text));
}

// The three columns every table starts with: source, time, stage.
void BeginRow(fmt::memory_buffer& row, const std::string& source, double time, const char* stage)
{
    row.append(source);
    AppendNumber(row, time);
    AppendText(row, stage);
}

}  // namespace

std::string Detector::DebugSourceName() const
{
    if (options.sourceName.empty())
        return "unknown";
    return fs::path(ov::StripSourceSecrets(options.sourceName)).filename().string();
}

std::string Detector::DebugRectFields(const Rect& rect)
{
    return fmt::format("{}\t{}\t{}\t{}\t{}\t{}", rect.left, rect.top, rect.right, rect.bottom, rect.right - rect.left,
                       rect.bottom - rect.top);
}

void Detector::DebugWrite(const char* name, const std::string& line) const
{
    if (!DebugTablesOn())
        return;
    // The tables are a tuning aid: any failure drops the row and detection
    // goes on, so nothing here may throw or log.
    try {
        const fs::path dir(options.builtinDebugDir);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return;
        const std::string path = (dir / name).lexically_normal().string();

        std::string text;
        std::lock_guard<std::mutex> guard(PathLock(path));
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0)
            return;
        // Non-blocking open and the regular-file test keep a FIFO or device
        // placed under a table's name from stalling the detect thread.
        struct stat info {};
        const char* header = HeaderOf(name);
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            if (info.st_size == 0 && header != nullptr)
                text = header;
            text += line;
            text += '\n';
            // One write per row: with O_APPEND even another process appending
            // to the same file cannot split it.
            WriteAll(fd, text);
        }
        ::close(fd);
    } catch (...) {
    }
}

void Detector::DebugPendingStats(const char* stage)
{
    if (!DebugTablesOn())
        return;
    const auto& tracking = scene.tracking;
    fmt::memory_buffer row;
    BeginRow(row, DebugSourceName(), scene.time, stage);
    AppendInt(row, PendingChainCount());
    AppendInt(row, tracking.pendingMeteorCount);
    AppendInt(row, tracking.pendingFrameRefs.size());
    AppendInt(row, tracking.stagedTotal);
    AppendInt(row, tracking.releasedTotal);
    AppendInt(row, tracking.rejectedTotal);
    AppendInt(row, tracking.overflowReleasedTotal);
    DebugWrite("builtin_pending_v1.tsv", fmt::to_string(row));
}

void Detector::DebugSegmentation(const char* reason, const MovingRegion& region)
{
    if (!DebugTablesOn())
        return;
    fmt::memory_buffer row;
    BeginRow(row, DebugSourceName(), scene.time, "segmentation");
    AppendText(row, reason);
    AppendText(row, DebugRectFields(region.rect).c_str());
    AppendInt(row, region.bmax);
    AppendInt(row, region.bavg);
    AppendInt(row, region.bcnt);
    DebugWrite("builtin_segmentation.tsv", fmt::to_string(row));
}

void Detector::DebugNewObject(int32_t objectId, const char* reason, const MovingRegion& region, size_t trajectory,
                              size_t objects)
{
    if (!DebugTablesOn())
        return;
    fmt::memory_buffer row;
    BeginRow(row, DebugSourceName(), scene.time, "new_object");
    AppendInt(row, objectId);
    AppendText(row, reason);
    AppendText(row, DebugRectFields(region.rect).c_str());
    AppendInt(row, trajectory);
    AppendInt(row, objects);
    AppendInt(row, options.objectsLimit);
    DebugWrite("builtin_objects.tsv", fmt::to_string(row));
}

void Detector::DebugDecision(const char* stage, int objectId, const char* decision, const char* reason,
                             const Meteor* meteor, double centroidDistance, double bboxDiagonal, double deviation,
                             size_t trajectorySize, int chainId, const MotionChainDecision* chain)
{
    if (!DebugTablesOn())
        return;
    // Every caller has a meteor; a missing one still leaves a row of the
    // table's shape rather than none.
    static const Meteor kNoMeteor = [] {
        Meteor none;
        none.bbox = Rect(0, 0, 0, 0);
        return none;
    }();
    const Meteor& m = meteor != nullptr ? *meteor : kNoMeteor;

    fmt::memory_buffer row;
    BeginRow(row, DebugSourceName(), m.eventTime, stage);
    AppendInt(row, objectId);
    AppendText(row, decision);
    AppendText(row, reason);
    AppendInt(row, m.bbox.left);
    AppendInt(row, m.bbox.top);
    AppendInt(row, m.bbox.right);
    AppendInt(row, m.bbox.bottom);
    AppendNumber(row, m.duration);
    AppendNumber(row, m.speed);
    AppendNumber(row, m.length);
    AppendNumber(row, centroidDistance);
    AppendNumber(row, bboxDiagonal);
    AppendNumber(row, deviation);
    AppendInt(row, trajectorySize);
    AppendInt(row, chainId);
    if (chain != nullptr) {
        AppendInt(row, chain->fragments);
        AppendInt(row, chain->points);
        AppendNumber(row, chain->duration);
        AppendNumber(row, chain->displacement);
        AppendNumber(row, static_cast<double>(chain->deviation));
        AppendNumber(row, chain->lateralPx);
        AppendNumber(row, static_cast<double>(chain->turnDeg));
    } else {
        row.append(std::string_view("\t0\t0\t0\t0\t0\t0\t0"));
    }
    DebugWrite("builtin_decisions_v2.tsv", fmt::to_string(row));
}

void Detector::DebugPendingDecision(const char* stage, const PendingCandidate& candidate, const char* decision,
                                    const char* reason, int chainId, const MotionChainDecision* chain)
{
    if (!DebugTablesOn())
        return;
    DebugDecision(stage, candidate.objectId, decision, reason, candidate.meteor.get(), candidate.centroidDistance,
                  candidate.bboxDiagonal, candidate.deviation, candidate.trajectorySize, chainId, chain);
}

}  // namespace Simd::Motion
