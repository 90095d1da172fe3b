#include "app/CommandLine.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cxxopts.hpp>

#include "base/UrlRedaction.h"

namespace ov {
namespace {

template <class T>
std::optional<T> Given(const cxxopts::ParseResult& result, const char* name)
{
    if (result.count(name) == 0)
        return std::nullopt;
    return result[name].as<T>();
}

void DefineOptions(cxxopts::Options& options)
{
    using Texts = std::vector<std::string>;
    // Defaults are shown only where leaving the option out means that value;
    // the others say in words what holds then. cxxopts shows "arg" for the
    // empty argument-help texts.
    options.add_options()("h,help", "Orvanta help")("version", "Show Orvanta version")(
        "f,file", "Video file to scan for meteors (with --net: image to classify)", cxxopts::value<Texts>())(
        "d,dir", "Folder whose videos, at any depth, are scanned for meteors", cxxopts::value<Texts>())(
        "c,config", "Config file path (default: config.json here, else /etc/Orvanta/config.json)",
        cxxopts::value<std::string>())("s,speed", "Speed limit of meteor (default: the camera's speedLimit)",
                                       cxxopts::value<float>())(
        "e,ext", "File type to check in --dir folders", cxxopts::value<Texts>()->default_value(".mp4"))(
        "m,mask", "Mask file for detection (default: the camera's mask)", cxxopts::value<std::string>())(
        "n,denoise", "Denoise level, (0, 1, 2) (default: the camera's denoise)", cxxopts::value<int>())(
        "o,outdir", "Detection results output dir (default: the config's data)", cxxopts::value<std::string>())(
        "net", "ONNX model", cxxopts::value<std::string>())("detector", "Detector type for file scan",
                                                            cxxopts::value<std::string>())(
        "detectorOptions", "Detector options JSON for file scan", cxxopts::value<std::string>())(
        "v,verbose", "Output message level, 0 (everything) to 6 (nothing) (default: 2)", cxxopts::value<int>())(
        "brightThresh", "Override brightThreshold", cxxopts::value<int>())(
        "adaptiveThreshK", "Override adaptiveThreshK", cxxopts::value<float>())("accumFrames", "Override accumFrames",
                                                                                cxxopts::value<int>())(
        "allowTooShortRescue", "Enable conservative rescue for single-point too-short candidates")(
        "regionWidthThresh", "Override regionWidthThreshold", cxxopts::value<int>());
}

// The first option among those whose value cannot be empty that was given
// an empty one (or an empty entry of its list), as "--ext"; empty when none.
std::string EmptyValueOption(const CommandLine& args)
{
    const auto hasEmpty = [](const std::optional<std::vector<std::string>>& list) {
        return list && (list->empty() || std::find(list->begin(), list->end(), "") != list->end());
    };
    if (hasEmpty(args.file))
        return "--file";
    if (hasEmpty(args.dir))
        return "--dir";
    if (args.config && args.config->empty())
        return "--config";
    if (hasEmpty(args.ext))
        return "--ext";
    if (args.outdir && args.outdir->empty())
        return "--outdir";
    return {};
}

// The option that sets the camera key `key` (ScanCameraSettings).
const char* OptionOfCameraKey(const std::string& key)
{
    static const std::pair<const char*, const char*> kOptions[] = {
        {"speedLimit", "--speed"},
        {"mask", "--mask"},
        {"denoise", "--denoise"},
        {"brightThreshold", "--brightThresh"},
        {"adaptiveThreshK", "--adaptiveThreshK"},
        {"accumFrames", "--accumFrames"},
        {"allowTooShortRescue", "--allowTooShortRescue"},
        {"regionWidthThresh", "--regionWidthThresh"},
        {"detector_type", "--detector"},
    };
    for (const auto& [camera, option] : kOptions) {
        if (key == camera)
            return option;
    }
    return "--detectorOptions";  // its options and the field of view they give
}

// `key`, else `legacyKey`, of the object `doc`, into `settings` as `cameraKey`.
void CopyFieldOfView(const nlohmann::json& doc, const char* key, const char* legacyKey, const char* cameraKey,
                     nlohmann::json& settings)
{
    if (const auto it = doc.find(key); it != doc.end())
        settings[cameraKey] = *it;
    else if (const auto legacy = doc.find(legacyKey); legacy != doc.end())
        settings[cameraKey] = *legacy;
}

}  // namespace

nlohmann::json ScanCameraSettings(const CommandLine& args)
{
    nlohmann::json settings = nlohmann::json::object();
    if (args.speed)
        settings["speedLimit"] = *args.speed;
    if (args.mask)
        settings["mask"] = *args.mask;
    if (args.denoise)
        settings["denoise"] = *args.denoise;
    if (args.brightThresh)
        settings["brightThreshold"] = *args.brightThresh;
    if (args.adaptiveThreshK)
        settings["adaptiveThreshK"] = *args.adaptiveThreshK;
    if (args.accumFrames)
        settings["accumFrames"] = *args.accumFrames;
    if (args.allowTooShortRescue)
        settings["allowTooShortRescue"] = true;
    if (args.regionWidthThresh)
        settings["regionWidthThresh"] = *args.regionWidthThresh;
    if (args.detector)
        settings["detector_type"] = *args.detector;
    if (args.detectorOptions) {
        settings["detector_options"] = *args.detectorOptions;
        // A text that is no object is refused as "detector_options" itself.
        const nlohmann::json doc = nlohmann::json::parse(*args.detectorOptions, nullptr, false, false);
        if (doc.is_object()) {
            CopyFieldOfView(doc, "fov_horiz_deg", "fovHorizDeg", "fovHorizDeg", settings);
            CopyFieldOfView(doc, "fov_vert_deg", "fovVertDeg", "fovVertDeg", settings);
        }
    }
    return settings;
}

bool ParseCommandLine(int argc, const char* const* argv, CommandLine& out, std::string& error)
{
    out = CommandLine();
    try {
        cxxopts::Options options(kProgramName, kProgramDescription);
        DefineOptions(options);
        const cxxopts::ParseResult result = options.parse(argc, argv);
        out.help = result.count("help") != 0;
        out.version = result.count("version") != 0;
        if (out.help)
            out.helpText = options.help();
        using Texts = std::vector<std::string>;
        out.file = Given<Texts>(result, "file");
        out.dir = Given<Texts>(result, "dir");
        out.config = Given<std::string>(result, "config");
        out.speed = Given<float>(result, "speed");
        out.ext = Given<Texts>(result, "ext");
        out.mask = Given<std::string>(result, "mask");
        out.denoise = Given<int>(result, "denoise");
        out.outdir = Given<std::string>(result, "outdir");
        out.net = Given<std::string>(result, "net");
        out.detector = Given<std::string>(result, "detector");
        out.detectorOptions = Given<std::string>(result, "detectorOptions");
        out.verbose = Given<int>(result, "verbose");
        out.brightThresh = Given<int>(result, "brightThresh");
        out.adaptiveThreshK = Given<float>(result, "adaptiveThreshK");
        out.accumFrames = Given<int>(result, "accumFrames");
        out.allowTooShortRescue = result.count("allowTooShortRescue") != 0;
        out.regionWidthThresh = Given<int>(result, "regionWidthThresh");
        out.unexpected = result.unmatched();
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

std::string CommandLineProblem(const CommandLine& args)
{
    if (!args.unexpected.empty()) {
        // A stream URL given without -f may carry a login.
        std::vector<std::string> shown;
        for (const std::string& word : args.unexpected)
            shown.push_back(RedactSourceSecrets(word));
        return fmt::format("Unexpected argument{} '{}' (videos to scan are given with -f or -d)",
                           shown.size() > 1 ? "s" : "", fmt::join(shown, "' '"));
    }
    // An empty value would scan nothing, or file events in the working folder.
    if (const std::string option = EmptyValueOption(args); !option.empty())
        return fmt::format("{} needs a value; it was given an empty one", option);
    if (args.verbose && (*args.verbose < kMinVerbose || *args.verbose > kMaxVerbose))
        return fmt::format("--verbose {} is outside {}..{} (0 everything ... 6 nothing)", *args.verbose, kMinVerbose,
                           kMaxVerbose);
    if (args.denoise && (*args.denoise < kMinDenoise || *args.denoise > kMaxDenoise))
        return fmt::format("--denoise {} is outside {}..{}", *args.denoise, kMinDenoise, kMaxDenoise);
    if (args.speed && !std::isfinite(*args.speed))
        return fmt::format("--speed {} is not a finite number", *args.speed);
    CamCfg scratch;
    std::string key, problem;
    if (!ApplyCameraSettings(ScanCameraSettings(args), scratch, key, problem))
        return fmt::format("{}: {} (as the camera key {})", OptionOfCameraKey(key), problem, key);
    return {};
}

}  // namespace ov
