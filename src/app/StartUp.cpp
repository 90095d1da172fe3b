/*
 * Brings a station from its configuration to a state in which either mode can run, and offers the
 * checks made before that. StationCore's constructor is the spine: it repairs interrupted saves,
 * loads calibrations, fills the plug-in registries and then binds one classifier and one video
 * exporter from them. The two bindings serve all cameras together, so differing camera settings
 * are reduced to one choice with a warning. Most trouble is logged and the run goes on with less;
 * PrepareOutputRoot and TimeZoneProblem instead return a text, empty when all is well, and leave
 * the decision to the caller.
 */
#include "app/StartUp.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/RuntimePaths.h"
#include "plugin_host/PluginOptions.h"
#include "events/SaveSweep.h"
#include "recalibration/CalibrationSnapshotLoading.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

// Loads the plug-ins of `dir`. A folder that is not there is said at once:
// every camera, classifier and exporter would be missing without a word.
void LoadPlugins(PluginManager& plugins, const std::string& dir)
{
    // A missing folder can set the error code as well, so not_found is tested before it; otherwise
    // the message naming the configuration key would be lost.
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (status.type() == fs::file_type::not_found)
        spdlog::warn("Plug-in folder {} does not exist (\"plugin_dir\"); no plug-in is loaded", dir);
    else if (ec)
        spdlog::warn("Plug-in folder {} cannot be read: {}; no plug-in is loaded", dir, ec.message());
    else if (status.type() != fs::file_type::directory)
        spdlog::warn("Plug-in folder {} is not a folder (\"plugin_dir\"); no plug-in is loaded", dir);
    // Called whatever the check found: the warnings explain an empty result and do not replace the
    // loader's own handling.
    plugins.LoadDir(dir);
}

}  // namespace

StationCore::StationCore(Config& config, const std::string& configuredRoot)
    : owner(FolderOfFile(config.db)), database(config.db), repository(database, &dbMutex)
{
    if (!owner.Error().empty()) {
        // Its saves are then judged by its process id, as older versions
        // did: stations in other PID namespaces or hosts leave them alone.
        spdlog::warn("This station's saves in flight are owned by its process alone: {}", owner.Error());
    }
    // Before anything reads an event: saves a killed run left half done are
    // finished or undone.
    RecoverInterruptedSaves(database, owner.Folder());
    MaterializeCalibrationSnapshots(database, config.cameras, config.station, repository, calibrations);
    LoadPlugins(plugins, PluginDirectory(config));
    // This and the exporter choose from the registries of the loaded plug-ins, so both must follow
    // LoadPlugins. The configuration is passed as changeable because a missing classifier turns
    // classification off in it.
    LoadStationClassifier(classifier, plugins.classifiers, config, configuredRoot);
    BindVideoExporter(videoExporter, plugins.videoExporters, config.cameras);
}

namespace {

// Used both to make the probe file and to recognise old ones, so the two cannot drift apart.
constexpr std::string_view kWriteCheckPrefix = ".orvanta-write-check-";

// Removes the write-check files a run killed between making and removing
// its own left in `folder`: the six characters mkstemp put after the prefix.
void RemoveStaleWriteChecks(const std::string& folder)
{
    std::error_code ec;
    // A folder that cannot be opened yields the end iterator, and an error while advancing stops
    // the loop; the sweep then simply ends early.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The prefix has 21 characters, so only names of exactly 27 that begin with it match, such
        // as ".orvanta-write-check-a1B2c3". Searching backwards from position 0 tests the
        // beginning of the name only.
        if (name.size() != kWriteCheckPrefix.size() + 6 || name.rfind(kWriteCheckPrefix, 0) != 0)
            continue;
        // A separate error code, because the loop condition reads the other one: a file that
        // cannot be removed must not end the sweep.
        std::error_code removed;
        if (it->is_regular_file(removed) && fs::remove(it->path(), removed))
            spdlog::info("Removed the write check {} a stopped run left", it->path().string());
    }
}

}  // namespace

std::string PrepareOutputRoot(const std::string& root)
{
    // An empty root files events below the working folder.
    const std::string folder = root.empty() ? "." : root;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fmt::format("Cannot create the output folder {}: {}", folder, ec.message());
    if (!fs::is_directory(folder, ec))
        return fmt::format("The output folder {} is not a folder", folder);
    // A folder that exists is not yet one the station may write in (another
    // owner, a read-only mount): a camera station would fail every save of
    // the night one by one.
    RemoveStaleWriteChecks(folder);
    // mkstemp writes the name it made over the six X characters, so the text must be changeable,
    // and the unlink below then names the real file.
    std::string probe = (fs::path(folder) / (std::string(kWriteCheckPrefix) + "XXXXXX")).string();
    const int fd = mkstemp(probe.data());
    if (fd < 0)
        return fmt::format("Cannot write in the output folder {}: {}", folder, std::strerror(errno));
    close(fd);
    // The result is not checked: the folder has proved writable, and a probe left behind is picked
    // up by a later start's sweep.
    unlink(probe.c_str());
    return {};
}

namespace {

// A POSIX time-zone text with its offset, as "JST-9", "<+09>-9" or
// "CET-1CEST,M3.5.0,M10.5.0/3": a name of three or more letters (or one in
// angle brackets), then the hours. A name alone ("ABC") is taken as UTC.
bool IsPosixTimeZone(std::string_view tz)
{
    std::size_t i = 0;
    if (!tz.empty() && tz.front() == '<') {
        i = tz.find('>');
        // The closing bracket at index 4 or later means at least three characters inside. In
        // "<+09>-9" it is at 4, the sign follows at 5 and the digit at 6, so the text is accepted.
        if (i == std::string_view::npos || i < 4)
            return false;
        ++i;
    } else {
        while (i < tz.size() && std::isalpha(static_cast<unsigned char>(tz[i])))
            ++i;
        if (i < 3)
            return false;
    }
    if (i < tz.size() && (tz[i] == '+' || tz[i] == '-'))
        ++i;
    // Only the first digit of the offset is looked at; the rest, daylight-saving rules included,
    // is not checked. "JST-9" gets here with i at 4 and passes. "ABC" has run out of characters
    // and "Europe/Berlin" has stopped at the slash, so both are left to the file lookup.
    return i < tz.size() && std::isdigit(static_cast<unsigned char>(tz[i]));
}

}  // namespace

std::string TimeZoneProblem(const char* tz, const std::string& zoneFolder)
{
    if (tz == nullptr || *tz == '\0')
        return {};  // unset: the system's zone; empty: UTC, as asked
    std::string_view name(tz);
    // A leading colon is allowed before a zone name and is not part of it. A colon alone leaves an
    // empty name, which is reported as a problem below.
    if (name.front() == ':')
        name.remove_prefix(1);
    if (name == "UTC" || name == "GMT" || IsPosixTimeZone(name))
        return {};
    // A name starting with a slash is a file path of its own; "Europe/Berlin" is looked for below
    // the zone folder.
    const fs::path file = !name.empty() && name.front() == '/' ? fs::path(name) : fs::path(zoneFolder) / name;
    std::error_code ec;
    if (!name.empty() && fs::is_regular_file(file, ec))
        return {};
    return fmt::format("TZ={} names no time zone this system has (no {}); dated folders and the times in event "
                       "file names are taken in UTC",
                       tz, file.string());
}

void WarnUnknownDetectorOptions(const CamCfg& camera, const DetectorRegistry& detectors, const std::string& place,
                                const std::vector<std::string>& alsoKnown)
{
    const DetectorRegistry::Entry* plugin = camera.detector_type.empty() ? nullptr : detectors.Get(camera.detector_type);
    // A plug-in that lists no options may read any: it is taken at its word.
    if (plugin != nullptr && plugin->descriptor.options.empty())
        return;
    // The built-in detector has no descriptor here, so its camera options are compared with an
    // empty list and alsoKnown is the way to have a key accepted.
    const std::vector<PluginOption> none;
    const std::string detector =
        plugin != nullptr ? fmt::format("detector plug-in '{}'", plugin->type) : "the built-in detector";
    for (const std::string& key : UnknownOptionKeys(plugin != nullptr ? plugin->descriptor.options : none,
                                                    camera.detector_options)) {
        if (std::find(alsoKnown.begin(), alsoKnown.end(), key) == alsoKnown.end())
            spdlog::warn("{}: detector option '{}' is not one {} knows; ignored", place, key, detector);
    }
}

void RaiseOpenFileLimit()
{
    // Lifts the soft limit to the hard one, which a process may do without privileges; for example
    // 1024 becomes 4096 when the hard limit is 4096. Nothing is changed or logged if the limit
    // cannot be read or is already at its top.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    // Saved because the next line overwrites it and both messages need the old value.
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        spdlog::warn("Open-file limit stays at {}: {}", before, std::strerror(errno));
        return;
    }
    spdlog::info("Open-file limit raised from {} to {}", before, limit.rlim_max);
}

DetectContext StationDetectContext(StationCore& core, const Config& config, ::CameraMaskSnapshotStore& masks)
{
    // The context borrows everything by pointer, so the core, the configuration and the mask store
    // must outlive it and whatever uses it.
    DetectContext ctx;
    ctx.db = &core.database;
    ctx.classifier = &core.classifier;
    ctx.videoExporter = &core.videoExporter;
    ctx.config = &config;
    ctx.calibrationStore = &core.calibrations;
    ctx.maskStore = &masks;
    return ctx;
}

std::string PluginDirectory(const Config& config)
{
    return config.plugin_dir.empty() ? PluginManager::DefaultPluginDir() : config.plugin_dir;
}

bool TryLoadClassifierFromCandidates(Classifier& classifier, const ClassifierRegistry& registry,
                                     const std::vector<std::string>& candidates, const std::string& requestedType,
                                     const std::string& options, std::string* modelOut, std::string* typeOut)
{
    // A requested type is binding: if it is not loaded, or loads none of the candidates, no other
    // back-end is tried. Without a request, LoadAny gets the whole registry for each candidate. In
    // both cases the order of the candidates decides and the first success ends the search.
    if (!requestedType.empty()) {
        const ClassifierRegistry::Entry* entry = registry.Get(requestedType);
        if (entry == nullptr) {
            spdlog::warn("Requested classifier backend '{}' is not loaded", requestedType);
            return false;
        }
        for (const std::string& candidate : candidates) {
            classifier.SetBackend(*entry);
            if (classifier.LoadModel(candidate, options)) {
                if (typeOut != nullptr)
                    *typeOut = entry->type;
                if (modelOut != nullptr)
                    *modelOut = candidate;
                return true;
            }
        }
    } else {
        for (const std::string& candidate : candidates) {
            if (classifier.LoadAny(registry, candidate, options, typeOut)) {
                if (modelOut != nullptr)
                    *modelOut = candidate;
                return true;
            }
        }
    }
    // No candidate loaded, so a path the caller's variable held before is not mistaken for the
    // model in use.
    if (modelOut != nullptr)
        modelOut->clear();
    return false;
}

void LoadStationClassifier(Classifier& classifier, const ClassifierRegistry& registry, Config& config,
                           const std::string& configuredRoot)
{
    if (registry.empty()) {
        spdlog::debug("No classifier plugin loaded");
    } else {
        // Uses the root from the configuration file, since config.data may already hold the
        // --outdir folder.
        const std::vector<std::string> candidates = ClassifierModelCandidates(configuredRoot, ExecutableDirectory());
        if (candidates.empty()) {
            spdlog::debug("No model file found");
        } else {
            std::string model, type;
            if (TryLoadClassifierFromCandidates(classifier, registry, candidates, config.classifier_type,
                                                config.classifier_options, &model, &type))
                spdlog::info("Classifier backend: {} model: {}", type, model);
            else
                spdlog::debug("Fail to load model");
        }
    }
    // A threshold that is not a number counts as off already.
    const bool classificationOn = !std::isnan(config.detConf) && config.detConf >= 0.0f;
    // Covers every way of ending without a model: no plug-in, no file or a failed load. Those are
    // logged only at debug level above, because they matter only if classification was wanted. A
    // threshold of 0.5 then becomes -1, which later users of the configuration read as off; one
    // that is already negative stays as it is, without a warning.
    if (classificationOn && !classifier.IsLoaded()) {
        spdlog::warn("Classifier unavailable; disable classification by forcing det_conf=-1");
        config.detConf = -1.0f;
    }
}

namespace {

// The first non-empty exporter type among the cameras; warns once when a
// later camera names another.
std::string RequestedExporterType(const std::vector<CamCfg>& cameras)
{
    std::string requested;
    for (const CamCfg& cam : cameras) {
        if (cam.video_exporter_type.empty())
            continue;
        // Types "", "LIBAV", "OPENCV" in that order give "LIBAV" and one warning; an empty type
        // expresses no wish and never conflicts.
        if (requested.empty()) {
            requested = cam.video_exporter_type;
        } else if (cam.video_exporter_type != requested) {
            spdlog::warn("Multiple video_exporter_type values configured; using '{}'", requested);
            break;
        }
    }
    return requested;
}

const VideoExporterRegistry::Entry* ChooseExporter(const VideoExporterRegistry& registry, const std::string& requested)
{
    if (!requested.empty()) {
        if (const auto* entry = registry.Get(requested))
            return entry;
        // Only a warning: the search goes on below, since exporting with another plug-in is
        // preferred to not exporting.
        spdlog::warn("Requested video exporter '{}' is not loaded", requested);
    }
    for (const char* fallback : {"OPENCV", "LIBAV"}) {
        if (const auto* entry = registry.Get(fallback))
            return entry;
    }
    // Takes whichever entry the registry lists first. The registry must not be empty here, which
    // BindVideoExporter ensures by returning early.
    return &registry.begin()->second;
}

}  // namespace

std::string SelectVideoExporterOptions(const std::vector<CamCfg>& cameras, const std::string& boundType)
{
    const CamCfg* chosen = nullptr;
    // A camera that names the bound type takes precedence, even over an earlier one with no type.
    // With types "" and "OPENCV" and OPENCV bound, the second camera's options are used; the first
    // camera's count only when none names it.
    for (const CamCfg& cam : cameras) {
        if (cam.video_exporter_type == boundType) {
            chosen = &cam;
            break;
        }
    }
    if (chosen == nullptr) {
        for (const CamCfg& cam : cameras) {
            if (cam.video_exporter_type.empty()) {
                chosen = &cam;
                break;
            }
        }
    }
    // Happens when every camera names some other type, for instance one that is not loaded, and a
    // fallback was bound. Their options were meant for that other exporter, so an empty object is
    // passed.
    if (chosen == nullptr)
        return "{}";
    for (const CamCfg& cam : cameras) {
        const bool candidate = cam.video_exporter_type.empty() || cam.video_exporter_type == boundType;
        // Cameras naming a different exporter are left out of the comparison, as their options
        // were not written for this one.
        if (candidate && cam.video_exporter_options != chosen->video_exporter_options) {
            spdlog::warn(
                "Multiple option payloads configured for global video exporter '{}'; using camera '{}' (id={})",
                boundType, chosen->name, chosen->id);
            break;
        }
    }
    return chosen->video_exporter_options;
}

void BindVideoExporter(VideoExporter& exporter, const VideoExporterRegistry& registry,
                       const std::vector<CamCfg>& cameras)
{
    if (registry.empty()) {
        spdlog::warn("No video exporter plugin loaded; meteor video export disabled");
        return;
    }
    const VideoExporterRegistry::Entry* entry = ChooseExporter(registry, RequestedExporterType(cameras));
    exporter.SetBackend(*entry);
    // Asks with the type actually bound, which differs from the requested one after a fallback. If
    // configuring fails, the back-end stays set and start-up continues.
    if (!exporter.Configure(SelectVideoExporterOptions(cameras, entry->type)))
        spdlog::warn("Video exporter configure failed");
}

}  // namespace ov
