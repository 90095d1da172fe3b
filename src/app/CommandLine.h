#pragma once

// The program's command line: the nineteen options, their parsing, and the
// values the modes read. An option that was not given has no value here,
// whatever default its help text shows.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/Config.h"  // the denoise levels

namespace ov {

// Texts of the help output and of --version.
inline constexpr const char* kProgramName = "Orvanta";
inline constexpr const char* kProgramDescription =
    "Orvanta v2.5.3\nDetect meteors in real time camera feed or video files";
inline constexpr const char* kProgramVersion = "2.5.3";

// The levels of --verbose: 0 trace (everything) ... 6 off (nothing).
inline constexpr int kMinVerbose = 0;
inline constexpr int kMaxVerbose = 6;

struct CommandLine {
    bool help = false;
    bool version = false;
    std::string helpText;  // filled when `help` is set

    // List options collect every comma-separated entry of every occurrence
    // (-f keeps a comma inside a URL's password or credential value).
    std::optional<std::vector<std::string>> file;
    std::optional<std::vector<std::string>> dir;
    std::optional<std::string> config;
    std::optional<float> speed;
    std::optional<std::vector<std::string>> ext;
    std::optional<std::string> mask;
    std::optional<int> denoise;
    std::optional<std::string> outdir;
    std::optional<std::string> net;
    std::optional<std::string> detector;
    std::optional<std::string> detectorOptions;
    std::optional<int> verbose;
    std::optional<int> brightThresh;
    std::optional<float> adaptiveThreshK;
    std::optional<int> accumFrames;
    std::optional<bool> allowTooShortRescue;  // alone: true
    std::optional<int> regionWidthThresh;
    // Words that are not options nor their values, in command-line order.
    std::vector<std::string> unexpected;
};

// Parses the arguments. False, with the parser's reason in `error`, for an
// unknown or malformed option or a missing value; a value that cannot be
// read as its option's kind (a fraction for a whole number, "nan" for a
// number, "maybe" for --allowTooShortRescue) is refused naming the option
// and the camera key it sets. Words that are not options are kept in
// `unexpected`.
bool ParseCommandLine(int argc, const char* const* argv, CommandLine& out, std::string& error);

// The secrets the command line gives: the passwords and credential query
// values of the -f URLs (and of URLs given without -f), and the credential
// options of --detectorOptions. For the log to mask (base/KnownSecrets.h).
std::vector<std::string> CommandLineSecrets(const CommandLine& args);

// Why a parsed command line cannot run, naming the word or option at fault:
// words that are not options (a video given without -f starts no scan), an
// empty --file, --dir, --config, --ext or --outdir value, a --verbose level
// other than 0..6, a denoise level other than 0..2, a speed that is not a
// finite number, a scan option whose value the camera key it overrides
// would refuse in the configuration file (ScanCameraSettings). Empty when
// it can run. --help and --version are answered before this check.
std::string CommandLineProblem(const CommandLine& args);

// The camera settings the scan options give, as a JSON object under the
// camera keys of the configuration file ("brightThreshold" for
// --brightThresh). --detectorOptions gives "detector_options" and, when it
// holds a JSON object, the field of view: "fovHorizDeg" from its
// "fov_horiz_deg" (else "fovHorizDeg"), "fovVertDeg" from its "fov_vert_deg"
// (else "fovVertDeg"). ApplyCameraSettings (config/Config.h) checks and
// applies them.
nlohmann::json ScanCameraSettings(const CommandLine& args);

}  // namespace ov
