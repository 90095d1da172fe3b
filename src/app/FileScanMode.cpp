#include "app/FileScanMode.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "app/CameraMasks.h"
#include "app/FileScanSaver.h"
#include "app/ScanInterrupt.h"
#include "base/UrlRedaction.h"
#include "camera/CamPlugin.h"
#include "camera/FileScanRules.h"
#include "events/Detect.h"
#include "events/DetectContext.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRule = "--------------------------";

// Whether `path`'s extension is `extension` in any letter case: cameras and
// their software write ".MP4" as often as ".mp4".
bool HasExtension(const fs::path& path, const std::string& extension)
{
    const std::string own = path.extension().string();
    return own.size() == extension.size() &&
           std::equal(own.begin(), own.end(), extension.begin(), [](unsigned char a, unsigned char b) {
               return std::tolower(a) == std::tolower(b);
           });
}

// `unreadable` collects the folders that could not be listed; each is
// warned about once, however many extensions are walked.
void WalkDirectory(const fs::path& dir, const std::string& extension, std::vector<std::string>& out,
                   std::set<std::string>& unreadable)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code typeError;
        if (entry.is_regular_file(typeError) && HasExtension(entry.path(), extension))
            out.push_back(entry.path().string());
        else if (!entry.is_symlink(typeError) && entry.is_directory(typeError))
            WalkDirectory(entry.path(), extension, out, unreadable);
    }
    if (ec && unreadable.insert(dir.string()).second)
        spdlog::warn("Cannot read directory {}: {}", dir.string(), ec.message());
}

DetectContext FileScanDetectContext(StationCore& core, const Config& config, ::CameraMaskSnapshotStore& masks,
                                    const CamCfg& record)
{
    DetectContext ctx = StationDetectContext(core, config, masks);
    ctx.builtinDebug = record.builtinDebug;
    ctx.builtinDebugDir = record.builtinDebugDir;
    // No other thread touches the database in this mode: no mutex.
    return ctx;
}

// Logs, once, that a signal stopped the scan.
class InterruptNote {
public:
    void operator()()
    {
        const int signal = ScanInterrupt::Signal();
        if (signal == 0 || logged_)
            return;
        logged_ = true;
        spdlog::warn("File scan interrupted by signal {}", signal);
    }

private:
    bool logged_ = false;
};

// Scans one file with a fresh camera while a saver files each meteor as soon
// as it is found; answers how many were found and adds what became of them
// to `totals`. A signal stops the scan at once; the meteors already found
// are still saved.
std::size_t ScanFile(StationCore& core, Config& config, const CamCfg& record, const CameraRegistry::Entry& entry,
                     ::CameraMaskSnapshotStore& masks, MeteorQueue& queue, DrainTotals& totals,
                     std::size_t& unreadable, InterruptNote& noteInterrupt)
{
    CamPlugin camera(record, &queue, config.station, entry, &core.plugins.detectors);
    PublishFileCameraMask(masks, record, camera.mask);
    DetectContext ctx = FileScanDetectContext(core, config, masks, record);
    const std::atomic<bool>& interrupted = ScanInterrupt::Flag();
    FileScanSaver saver(queue, ctx);
    const std::size_t found = camera.ScanFile(
        [&](Cam::MeteorPtr meteor) { saver.Hand(std::move(meteor), &interrupted); }, {}, &interrupted, nullptr);
    noteInterrupt();
    totals += saver.Finish();
    if (camera.ScanFailed())
        ++unreadable;  // the camera logged the file and the reason
    return found;
}

}  // namespace

void ListVideoFiles(const std::string& dir, const std::string& extension, std::vector<std::string>& out,
                    std::set<std::string>* unreadable)
{
    std::set<std::string> own;
    WalkDirectory(fs::path(dir), extension, out, unreadable != nullptr ? *unreadable : own);
}

std::string ScanExtension(const std::string& ext)
{
    return ext.empty() || ext.front() == '.' ? ext : "." + ext;
}

std::string ScanFolderProblem(const CommandLine& args)
{
    if (!args.dir)
        return {};
    for (const std::string& dir : *args.dir) {
        std::error_code ec;
        const fs::file_status status = fs::status(dir, ec);
        if (status.type() == fs::file_type::not_found)
            return fmt::format("Folder {} does not exist", dir);
        if (ec)
            return fmt::format("Cannot read folder {}: {}", dir, ec.message());
        if (status.type() != fs::file_type::directory)
            return fmt::format("{} is not a folder (a single video is given with -f)", dir);
        // A folder that cannot be listed would scan nothing and look empty.
        const fs::directory_iterator listing(dir, ec);
        if (ec)
            return fmt::format("Cannot read folder {}: {}", dir, ec.message());
    }
    return {};
}

std::vector<std::string> ListScanFiles(const CommandLine& args, std::set<std::string>* unreadable)
{
    std::vector<std::string> files;
    if (args.file)
        files = *args.file;
    if (args.dir) {
        std::vector<std::string> extensions;
        if (args.ext)
            extensions = *args.ext;
        if (extensions.empty())
            extensions.push_back(".mp4");
        for (const std::string& dir : *args.dir) {
            std::error_code ec;
            const bool isDirectory = fs::is_directory(dir, ec);
            if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
                spdlog::warn("Cannot read directory {}: {}", dir, ec.message());
            if (!isDirectory)
                continue;
            for (const std::string& given : extensions) {
                const std::string extension = ScanExtension(given);
                const std::size_t before = files.size();
                ListVideoFiles(dir, extension, files, unreadable);
                spdlog::info("{} files with {} below {}", files.size() - before, extension, dir);
            }
        }
    }
    return files;
}

CamCfg BuildFileCameraRecord(const Config& config, const CommandLine& args)
{
    CamCfg record = config.cameras.empty() ? CamCfg() : config.cameras.front();
    // Without cameras, the camera a configuration of one camera without keys
    // gives: id 0, so events go to "cam0" as the configuration documents.
    if (config.cameras.empty())
        record.id = 0;
    // Checked with the command line: nothing is refused here.
    std::string key, problem;
    if (!ApplyCameraSettings(ScanCameraSettings(args), record, key, problem))
        spdlog::error("The file scan camera cannot take the command line's {}: {}", key, problem);
    return record;
}

void PublishFileCameraMask(::CameraMaskSnapshotStore& store, const CamCfg& record, const Cam::Image& mask)
{
    PublishCameraMask(store, record, mask, "File camera");
}

int RunFileScanMode(StationCore& core, Config& config, const CommandLine& args, MeteorQueue& queue)
{
    std::set<std::string> unreadableFolders;
    const std::vector<std::string> files = ListScanFiles(args, &unreadableFolders);
    spdlog::info("Total {} files found", files.size());
    CamCfg record = BuildFileCameraRecord(config, args);
    // --detectorOptions also gives the scan its field of view.
    WarnUnknownDetectorOptions(record, core.plugins.detectors, "The file scan camera",
                               {"fov_horiz_deg", "fovHorizDeg", "fov_vert_deg", "fovVertDeg"});
    const CameraRegistry::Entry* entry = SelectFileCameraEntry(core.plugins.cameras, record.type);
    if (entry != nullptr) {
        if (!record.type.empty() && record.type != entry->type)
            spdlog::warn("Camera type '{}' cannot scan files or is not loaded; using '{}' for file detection",
                         record.type, entry->type);
        else if (record.type.empty() && !config.cameras.empty())
            spdlog::warn("Camera cameras[0] has no \"type\"; using '{}' for file detection", entry->type);
        spdlog::info("File scan camera backend: {}", entry->type);
    }
    ::CameraMaskSnapshotStore masks;
    // A folder that could not be listed counts as a file that could not be read.
    std::size_t found = 0, unreadable = unreadableFolders.size();
    DrainTotals totals;
    const ScanInterrupt interrupt;
    InterruptNote noteInterrupt;
    std::size_t reached = 0;  // files whose turn came before a stop
    for (const std::string& path : files) {
        if (ScanInterrupt::Flag().load())
            break;
        ++reached;
        spdlog::info(kRule);
        // A "file" may be a stream URL with a login.
        spdlog::info("Processing {}", RedactSourceSecrets(path));
        record.device = path;
        if (entry == nullptr) {
            spdlog::error("No file-capable camera plugin loaded from {}; cannot process file {}",
                          PluginDirectory(config), RedactSourceSecrets(path));
            continue;
        }
        found += ScanFile(core, config, record, *entry, masks, queue, totals, unreadable, noteInterrupt);
    }
    noteInterrupt();
    spdlog::info(kRule);
    // A stop leaves the files after it unscanned: they are not counted.
    const std::string scanned = reached == files.size() ? fmt::format("{} files", reached)
                                                        : fmt::format("{} of {} listed files", reached, files.size());
    if (unreadable == 0)
        spdlog::info("Total {} found, {} saved in {}", found, totals.saved, scanned);
    else
        spdlog::error("Total {} found, {} saved in {}, {} could not be read", found, totals.saved, scanned,
                      unreadable);
    if (const int signal = ScanInterrupt::Signal(); signal != 0)
        return 128 + signal;
    if (entry == nullptr && !files.empty())
        return 255;
    return totals.failed > 0 || unreadable > 0 ? 1 : 0;
}

}  // namespace ov
