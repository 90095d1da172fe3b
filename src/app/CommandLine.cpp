#include "app/CommandLine.h"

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
    // Every option has an empty argument-help text; cxxopts shows "arg".
    options.add_options()("h,help", "Orvanta help")("version", "Show Orvanta version")(
        "f,file", "Detect meteor in file", cxxopts::value<Texts>()->default_value(""))(
        "d,dir", "Detector meteor in files in dir", cxxopts::value<Texts>()->default_value(""))(
        "c,config", "Config file path", cxxopts::value<std::string>()->default_value("config.json"))(
        "s,speed", "Speed limit of meteor", cxxopts::value<float>()->default_value("80.0"))(
        "e,ext", "File type to check", cxxopts::value<Texts>()->default_value(".mp4"))(
        "m,mask", "Mask file for detection", cxxopts::value<std::string>()->default_value(""))(
        "n,denoise", "Denoise level, (0, 1, 2)", cxxopts::value<int>()->default_value("0"))(
        "o,outdir", "Detection results output dir", cxxopts::value<std::string>()->default_value(""))(
        "net", "ONNX model", cxxopts::value<std::string>()->default_value(""))(
        "detector", "Detector type for file scan", cxxopts::value<std::string>()->default_value(""))(
        "detectorOptions", "Detector options JSON for file scan", cxxopts::value<std::string>()->default_value(""))(
        "v,verbose", "Output message level", cxxopts::value<int>())("brightThresh", "Override brightThreshold",
                                                                    cxxopts::value<int>())(
        "adaptiveThreshK", "Override adaptiveThreshK", cxxopts::value<float>())("accumFrames", "Override accumFrames",
                                                                                cxxopts::value<int>())(
        "allowTooShortRescue", "Enable conservative rescue for single-point too-short candidates")(
        "regionWidthThresh", "Override regionWidthThreshold", cxxopts::value<int>());
}

}  // namespace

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
    if (args.denoise && (*args.denoise < kMinDenoise || *args.denoise > kMaxDenoise))
        return fmt::format("--denoise {} is outside {}..{}", *args.denoise, kMinDenoise, kMaxDenoise);
    if (args.speed && !std::isfinite(*args.speed))
        return fmt::format("--speed {} is not a finite number", *args.speed);
    return {};
}

}  // namespace ov
