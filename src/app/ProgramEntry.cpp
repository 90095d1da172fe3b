/*
 * Carries a run from the parsed command line to its exit status. ChooseConfigPath settles on one
 * file, and RunStation loads it, checks the disk, builds the StationCore and hands that core to
 * one of the two modes. Cheap checks come first and end the run with 255, while time-zone trouble
 * is only logged. The configuration object is shared and changed on the way: --outdir replaces its
 * data root and the core's start-up may switch classification off, so the modes must get it after
 * both.
 */
#include "app/ProgramEntry.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "app/CameraMode.h"
#include "app/FileScanMode.h"
#include "app/StartUp.h"
#include "base/AtomicFile.h"
#include "base/KnownSecrets.h"
#include "base/RuntimePaths.h"
#include "config/Config.h"
#include "config/ConfigSecrets.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLocalConfig = "config.json";
constexpr const char* kSystemConfig = "/etc/Orvanta/config.json";

}  // namespace

std::string ChooseConfigPath(const CommandLine& args)
{
    // Returned without a look at the disk, so a mistyped name fails at loading and is not silently
    // replaced by another file.
    if (args.config)
        return *args.config;
    if (EntryExists(kLocalConfig)) {
        spdlog::trace("Use {}", kLocalConfig);
        return kLocalConfig;
    }
    if (EntryExists(kSystemConfig)) {
        spdlog::trace("Use {}", kSystemConfig);
        return kSystemConfig;
    }
    return {};
}

std::string ConfigSearchPlaces()
{
    const fs::path local = AbsoluteFromWorkingDirectory(kLocalConfig);
    return fmt::format("neither {} nor {} exists; name one with --config", local.string(), kSystemConfig);
}

int RunStation(const CommandLine& args, const std::string& configPath, MeteorQueue& queue)
{
    bool loaded = false;
    Config config(configPath, &loaded);
    // Runs before the load result is tested, so whatever the configuration holds after a failed
    // load is registered too.
    RememberSecrets(ConfigSecrets(config));
    if (!loaded)
        return 255;  // the loader logged why
    // Kept from before --outdir takes effect: the search for classifier models uses this root, so
    // redirecting the output does not move it.
    const std::string configuredRoot = config.data;
    // Absolute, like the configured paths, so that stored event paths do not
    // depend on the working directory.
    if (args.outdir)
        config.data = AbsoluteFromWorkingDirectory(*args.outdir).string();
    // What the run needs from the disk is checked before the database and
    // the plug-ins, so that a mistake costs no scan.
    for (const std::string& problem : {ScanFolderProblem(args), PrepareOutputRoot(config.data)}) {
        // Both checks have run by the time the first text is tested; the first one that is not
        // empty is logged and ends the run.
        if (!problem.empty()) {
            spdlog::critical("{}", problem);
            return 255;
        }
    }
    const char* zoneFolder = std::getenv("TZDIR");
    if (const std::string zone = TimeZoneProblem(std::getenv("TZ"), zoneFolder ? zoneFolder : "/usr/share/zoneinfo");
        !zone.empty())
        spdlog::warn("{}", zone);
    RaiseOpenFileLimit();
    try {
        // Lives until the mode has returned, so the database and plug-ins the mode works with stay
        // valid throughout.
        StationCore core(config, configuredRoot);
        if (args.file || args.dir)
            return RunFileScanMode(core, config, args, queue);
        for (std::size_t i = 0; i < config.cameras.size(); ++i)
            WarnUnknownDetectorOptions(config.cameras[i], core.plugins.detectors, fmt::format("cameras[{}]", i));
        return RunCameraMode(core, config, queue);
    } catch (const std::exception& e) {
        spdlog::critical("Start-up failed: {}", e.what());
        return 255;
    }
}

}  // namespace ov
