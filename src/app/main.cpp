// The program entry of the station: logging, the command line, and the
// dispatch to image-classification, file-scan or camera mode.
#include <iostream>
#include <string>

#include <spdlog/spdlog.h>

#include "app/CommandLine.h"
#include "app/ImageClassifyMode.h"
#include "app/Logging.h"
#include "app/ProgramEntry.h"
#include "base/KnownSecrets.h"
#include "base/UrlRedaction.h"
#include "camera/Cam.h"
#include "events/ModelDecrypt.h"
#include "plugin_host/DynLib.h"

namespace {

// Finished meteors on their way from the scans to event processing.
MeteorQueue meteorQueue(20);

}  // namespace

int main(int argc, char** argv)
{
    ov::CommandLine args;
    std::string error;
    const bool parsed = ov::ParseCommandLine(argc, argv, args, error);
    ov::RememberSecrets(ov::CommandLineSecrets(args));
    // --help and --version print and end before the log file is opened:
    // asking for them leaves the working directory as it was.
    if (parsed && args.help) {
        std::cout << args.helpText << std::endl;
        return 0;
    }
    if (parsed && args.version) {
        std::cout << ov::kProgramVersion << std::endl;
        return 0;
    }
    std::string logFileError;
    ov::InitLogging(ov::kLogFileName, &logFileError);
    ov::DynLib::KeepClosedLibrariesMapped(true);
    ov::WarnLogFileUnavailable(ov::kLogFileName, logFileError);
    if (!parsed) {
        spdlog::critical("Fail to parse args");
        // The parser quotes the value it could not take, which may be a URL.
        spdlog::error("{} (see --help)", ov::RedactSecretsInText(error));
        return 255;
    }
    if (const std::string problem = ov::CommandLineProblem(args); !problem.empty()) {
        spdlog::critical("{} (see --help)", problem);
        return 255;
    }
    if (args.verbose)
        ov::SetVerboseLevel(*args.verbose);
    if (args.speed && *args.speed < 0.0f)
        spdlog::info("--speed {} is negative: the meteor speed test is off", *args.speed);
    if (!ov::LoadModelKeyFromEnvironment(error)) {
        spdlog::critical("{}", error);
        return 255;
    }
    const std::string configPath = ov::ChooseConfigPath(args);
    if (args.net && args.file)
        return ov::RunImageClassificationMode(args, configPath);
    if (configPath.empty()) {
        spdlog::critical("No config file ({})", ov::ConfigSearchPlaces());
        return 255;
    }
    return ov::RunStation(args, configPath, meteorQueue);
}
