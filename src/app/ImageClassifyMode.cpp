/*
 * Classifies still images in one pass and logs the result. The model path and the image list are
 * checked first, then configuration, plug-ins and classifier are set up, each needing the one
 * before. A failure in the required steps ends the run with 255, while a picture that cannot be
 * loaded is logged and counts as not positive.
 */
#include "app/ImageClassifyMode.h"

#include <glob.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "app/StartUp.h"
#include "base/KnownSecrets.h"
#include "config/Config.h"
#include "config/ConfigSecrets.h"
#include "events/Classifier.h"
#include "frames/GuiImage.h"
#include "plugin_host/PluginManager.h"
#include "simd/SimdLib.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

constexpr int kRegionPngQuality = 7;

bool IsRegularFile(const std::string& path)
{
    // With the error code, a path that is missing or cannot be looked at gives false instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool IsWildcard(const std::string& value)
{
    // The text alone decides, without a look at the disk: "img[1].png" is expanded as a pattern
    // and matches img1.png.
    return value.find_first_of("*?[") != std::string::npos;
}

// Matches of `pattern` in byte order; false when nothing matches or the
// expansion fails.
bool ExpandWildcard(const std::string& pattern, std::vector<std::string>& matches)
{
    glob_t result{};
    const int status = glob(pattern.c_str(), GLOB_TILDE, nullptr, &result);
    if (status == 0) {
        for (std::size_t i = 0; i < result.gl_pathc; ++i)
            matches.emplace_back(result.gl_pathv[i]);
    }
    // Needed after a failure too, since glob may have stored part of its results by then; the
    // zeroed struct makes this valid in either case.
    globfree(&result);
    return status == 0;
}

// One image through the classifier; true when it is meteor-positive.
bool ClassifyImage(Classifier& classifier, const std::string& path, bool writeRegion)
{
    GuiImage picture;
    if (!LoadGuiImage(path, GuiImage::Bgr24, picture)) {
        spdlog::error("Failed to load image {}", path);
        return false;
    }
    spdlog::info("Begin Yolo detection: {}", path);
    std::vector<Output> detections;
    Classifier::Image region, net;
    const Classifier::Rect whole(0, 0, static_cast<int64_t>(picture.width), static_cast<int64_t>(picture.height));
    // A failure is only logged; the steps below go on with whatever detections and region hold.
    if (!classifier.Detect(picture, whole, detections, region, net))
        spdlog::info("Yolo detected fail: {}", path);
    spdlog::info("End Yolo detection: {}", path);
    bool positive = false;
    for (const Output& d : detections) {
        // Label 0 alone makes the image positive, and one such detection is enough: its confidence
        // is logged but not compared with a threshold here.
        if (d.label == 0) {
            spdlog::info("{} {}->{}", path, d.label, d.confidence);
            positive = true;
        } else {
            spdlog::debug("{} {}->{}", path, d.label, d.confidence);
        }
    }
    if (writeRegion && region.data != nullptr) {
        // A failed write is not reported: the region image is a by-product.
        SimdImageSaveToFile(region.data, static_cast<std::size_t>(region.stride), region.width, region.height,
                            static_cast<SimdPixelFormatType>(region.format), SimdImageFilePng, kRegionPngQuality,
                            RegionImagePath(path).c_str());
    }
    spdlog::info("Finished image: {}", path);
    return positive;
}

}  // namespace

void AddUniquePath(std::vector<std::string>& list, const std::string& path)
{
    // Spelling counts, not the file behind it: "a.png" and "./a.png" both stay.
    if (path.empty() || std::find(list.begin(), list.end(), path) != list.end())
        return;
    list.push_back(path);
}

std::vector<std::string> CollectImageInputs(const std::vector<std::string>& inputs)
{
    std::vector<std::string> images;
    for (const std::string& value : inputs) {
        if (value.empty())
            continue;
        if (IsWildcard(value)) {
            std::vector<std::string> matches;
            if (!ExpandWildcard(value, matches)) {
                spdlog::warn("Wildcard image input '{}' matched no files", value);
                continue;
            }
            for (const std::string& match : matches) {
                // Other matches are dropped without a warning, so a pattern that matches only
                // folders adds nothing silently.
                if (IsRegularFile(match))
                    AddUniquePath(images, match);
            }
        } else if (IsRegularFile(value)) {
            // The first mention fixes the place: "b.png" followed by "*.png" over a.png and b.png
            // gives b.png, a.png.
            AddUniquePath(images, value);
        } else {
            spdlog::warn("Image input '{}' is not a regular file", value);
        }
    }
    return images;
}

std::string RegionImagePath(const std::string& imagePath)
{
    const std::size_t nameStart = imagePath.rfind('/') == std::string::npos ? 0 : imagePath.rfind('/') + 1;
    const std::size_t dot = imagePath.rfind('.');
    // The dot must lie in the file name: in "/data.d/img" the name starts at 8 and the dot is at
    // 5, so nothing is cut and the result is "/data.d/img-roi.png".
    const std::size_t cut = dot != std::string::npos && dot >= nameStart ? dot : imagePath.size();
    return imagePath.substr(0, cut) + "-roi.png";
}

int RunImageClassificationMode(const CommandLine& args, const std::string& configPath)
{
    const std::string model = args.net.value_or("");
    if (!IsRegularFile(model)) {
        spdlog::critical("Model file {} is not a regular file", model);
        return 255;
    }
    const std::vector<std::string> images = CollectImageInputs(args.file.value_or(std::vector<std::string>{}));
    if (images.empty()) {
        spdlog::critical("No valid image file found in inputs");
        return 255;
    }
    Config config;
    std::error_code ec;
    // Without a configuration file the defaults stay in force.
    if (!configPath.empty() && fs::exists(configPath, ec))
        config = Config(configPath);
    // Done before any plug-in is loaded, so that lines logged from then on can be masked.
    RememberSecrets(ConfigSecrets(config));

    // Declared before the classifier, so it is destroyed after it and the plug-ins outlast the
    // classifier made from them.
    PluginManager plugins;
    plugins.LoadDir(PluginManager::DefaultPluginDir());
    if (plugins.classifiers.empty()) {
        spdlog::critical("No classifier plugin loaded");
        return 255;
    }
    Classifier classifier;
    std::string backend;
    if (!TryLoadClassifierFromCandidates(classifier, plugins.classifiers, {model}, config.classifier_type,
                                         config.classifier_options, nullptr, &backend)) {
        spdlog::critical("Fail to load classifier model: {}", model);
        return 255;
    }
    spdlog::info("Classifier backend: {}", backend);

    int positives = 0;
    for (const std::string& path : images) {
        // The size is taken after repeats are removed, so one file named twice still gets its
        // region image.
        if (ClassifyImage(classifier, path, images.size() == 1))
            ++positives;
    }
    spdlog::info("Processed {} image(s), meteor-positive {} image(s)", images.size(), positives);
    return 0;
}

}  // namespace ov
