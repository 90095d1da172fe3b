#pragma once

// What the program entry does between the command line and the modes:
// choosing the configuration file, loading it, the common start-up and the
// dispatch to file-scan or camera mode.

#include <string>

#include "app/CommandLine.h"
#include "camera/Cam.h"

namespace ov {

// The configuration file: --config as given, else "config.json" in the
// working directory, else "/etc/Orvanta/config.json", when the entry exists
// (of any type); empty when there is none.
std::string ChooseConfigPath(const CommandLine& args);

// Where ChooseConfigPath looked, for the message that none was found.
std::string ConfigSearchPlaces();

// Loads the configuration, applies --outdir, runs the start-up sequence and
// then file-scan mode (--file or --dir) or camera mode. Returns the exit
// status: 255 when the configuration cannot be loaded or start-up throws.
int RunStation(const CommandLine& args, const std::string& configPath, MeteorQueue& queue);

}  // namespace ov
