#include "app/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cxxopts.hpp>

#include "base/UrlRedaction.h"
#include "config/ConfigSecrets.h"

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
    // Numbers and the switch are taken as text and read here, so that a
    // value that cannot be read is refused naming its option and key.
    // Defaults are shown only where leaving the option out means that value;
    // the others say in words what holds then. cxxopts shows "arg" for the
    // empty argument-help texts.
    options.add_options()("h,help", "Orvanta help")("version", "Show Orvanta version")(
        "f,file", "Video file to scan for meteors (with --net: image to classify)", cxxopts::value<Texts>())(
        "d,dir", "Folder whose videos, at any depth, are scanned for meteors", cxxopts::value<Texts>())(
        "c,config", "Config file path (default: config.json here, else /etc/Orvanta/config.json)",
        cxxopts::value<std::string>())("s,speed", "Speed limit of meteor (default: the camera's speedLimit)",
                                       cxxopts::value<std::string>())("e,ext", "File type to check in --dir folders",
                                                                      cxxopts::value<Texts>()->default_value(".mp4"))(
        "m,mask", "Mask file for detection (default: the camera's mask)", cxxopts::value<std::string>())(
        "n,denoise", "Denoise level, (0, 1, 2) (default: the camera's denoise)", cxxopts::value<std::string>())(
        "o,outdir", "Detection results output dir (default: the config's data)", cxxopts::value<std::string>())(
        "net", "ONNX model", cxxopts::value<std::string>())("detector", "Detector type for file scan",
                                                            cxxopts::value<std::string>())(
        "detectorOptions", "Detector options JSON for file scan", cxxopts::value<std::string>())(
        "v,verbose", "Output message level, 0 (everything) to 6 (nothing) (default: 2)", cxxopts::value<std::string>())(
        "brightThresh", "Override brightThreshold", cxxopts::value<std::string>())(
        "adaptiveThreshK", "Override adaptiveThreshK", cxxopts::value<std::string>())(
        "accumFrames", "Override accumFrames", cxxopts::value<std::string>())(
        "allowTooShortRescue", "Enable conservative rescue for single-point too-short candidates (=false: off)",
        cxxopts::value<std::string>()->implicit_value("true"))("regionWidthThresh", "Override regionWidthThreshold",
                                                               cxxopts::value<std::string>());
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

// The camera keys the scan options set (ScanCameraSettings).
constexpr std::pair<const char*, const char*> kCameraKeyOptions[] = {
    {"speedLimit", "--speed"},
    {"mask", "--mask"},
    {"denoise", "--denoise"},
    {"brightThreshold", "--brightThresh"},
    {"adaptiveThreshK", "--adaptiveThreshK"},
    {"accumFrames", "--accumFrames"},
    {"allowTooShortRescue", "--allowTooShortRescue"},
    {"regionWidthThresh", "--regionWidthThresh"},
    {"detector_type", "--detector"},
    {"detector_options", "--detectorOptions"},
};

// The option that sets the camera key `key` (ScanCameraSettings).
const char* OptionOfCameraKey(const std::string& key)
{
    for (const auto& [camera, option] : kCameraKeyOptions) {
        if (key == camera)
            return option;
    }
    return "--detectorOptions";  // the field of view its options give
}

// The camera key the option `option` ("--speed") sets; null for none.
const char* CameraKeyOfOption(const std::string& option)
{
    for (const auto& [camera, name] : kCameraKeyOptions) {
        if (option == name)
            return camera;
    }
    return nullptr;
}

// "true", "1", "yes", "on" and "false", "0", "no", "off", in any letter
// case; nothing for another text.
std::optional<bool> ReadTruthValue(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* word : {"true", "1", "yes", "on"}) {
        if (text == word)
            return true;
    }
    for (const char* word : {"false", "0", "no", "off"}) {
        if (text == word)
            return false;
    }
    return std::nullopt;
}

// The entries of the -f values in command-line order. Each value is a list
// split at its commas, but not at a comma inside a URL's secrets (its
// password, which runs to the URL's last '@' before the next URL, or a
// credential query value): a half of one would be neither opened nor
// masked.
std::vector<std::string> FileEntries(const cxxopts::ParseResult& result)
{
    std::vector<std::string> entries;
    for (const cxxopts::KeyValue& given : result.arguments()) {
        if (given.key() != "file")
            continue;
        const std::string_view value = given.value();
        size_t start = 0;
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            if (const size_t mark = value.find("://", start); mark < comma) {
                const std::string_view url = value.substr(start, value.find("://", mark + 3) - start);
                comma = value.find(',', start + SecretsEnd(url));
            }
            comma = std::min(comma, value.size());
            entries.emplace_back(value.substr(start, comma - start));
            start = comma + 1;
        }
    }
    return entries;
}

// The option `name` as written ("--brightThresh"), and the camera key it
// sets, for the reasons a value is refused.
std::string OptionAndKey(const std::string& name)
{
    const std::string option = "--" + name;
    const char* key = CameraKeyOfOption(option);
    return key != nullptr ? fmt::format("{} (the camera key {})", option, key) : option;
}

// The value of the option `name` read as a T; nothing when not given.
// Throws, naming the option and its camera key, for a value that is not a
// whole number (int), a finite number (float) or a truth value (bool).
template <class T>
std::optional<T> Read(const cxxopts::ParseResult& result, const std::string& name)
{
    if (result.count(name) == 0)
        return std::nullopt;
    const std::string text = result[name].as<std::string>();
    // A '+' sign is taken as the file's numbers are not, but as people write.
    const std::string_view digits = text.starts_with('+') ? std::string_view(text).substr(1) : std::string_view(text);
    if constexpr (std::is_same_v<T, bool>) {
        if (const std::optional<bool> value = ReadTruthValue(text))
            return value;
        throw std::invalid_argument(fmt::format(
            "{}: '{}' is neither true nor false (true, false, 1, 0, yes, no, on, off)", OptionAndKey(name), text));
    } else {
        T value{};
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if constexpr (std::is_integral_v<T>) {
            if (error == std::errc::result_out_of_range && end == digits.data() + digits.size())
                throw std::invalid_argument(fmt::format("{}: {} is outside {}..{}", OptionAndKey(name), text,
                                                        std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        }
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            digits.starts_with('-') != text.starts_with('-') || (std::is_floating_point_v<T> && !std::isfinite(value)))
            throw std::invalid_argument(fmt::format("{}: '{}' is not {}", OptionAndKey(name), text,
                                                    std::is_integral_v<T> ? "a whole number" : "a finite number"));
        return value;
    }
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
        settings["allowTooShortRescue"] = *args.allowTooShortRescue;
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
        // "--version=false" (or "=0") asks for no version.
        out.help = result.count("help") != 0 && result["help"].as<bool>();
        out.version = result.count("version") != 0 && result["version"].as<bool>();
        if (out.help)
            out.helpText = options.help();
        using Texts = std::vector<std::string>;
        if (result.count("file") != 0)
            out.file = FileEntries(result);
        out.dir = Given<Texts>(result, "dir");
        out.config = Given<std::string>(result, "config");
        out.speed = Read<float>(result, "speed");
        out.ext = Given<Texts>(result, "ext");
        out.mask = Given<std::string>(result, "mask");
        out.denoise = Read<int>(result, "denoise");
        out.outdir = Given<std::string>(result, "outdir");
        out.net = Given<std::string>(result, "net");
        out.detector = Given<std::string>(result, "detector");
        out.detectorOptions = Given<std::string>(result, "detectorOptions");
        out.verbose = Read<int>(result, "verbose");
        out.brightThresh = Read<int>(result, "brightThresh");
        out.adaptiveThreshK = Read<float>(result, "adaptiveThreshK");
        out.accumFrames = Read<int>(result, "accumFrames");
        out.allowTooShortRescue = Read<bool>(result, "allowTooShortRescue");
        out.regionWidthThresh = Read<int>(result, "regionWidthThresh");
        out.unexpected = result.unmatched();
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

std::vector<std::string> CommandLineSecrets(const CommandLine& args)
{
    std::vector<std::string> secrets;
    const auto add = [&](const std::vector<std::string>& more) {
        secrets.insert(secrets.end(), more.begin(), more.end());
    };
    for (const std::string& entry : args.file.value_or(std::vector<std::string>{}))
        add(SourceSecretValues(entry));
    for (const std::string& word : args.unexpected)
        add(SourceSecretValues(word));
    if (args.detectorOptions)
        add(OptionTextSecrets(*args.detectorOptions));
    return secrets;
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
