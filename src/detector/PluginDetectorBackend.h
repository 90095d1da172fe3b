// The detector back-end that forwards to a detector plug-in, and the choice
// a camera makes between it and the built-in detector.
#pragma once

#include "detector/IDetectorBackend.h"
#include "plugin_api/det_plugin_api_v1.h"
#include "plugin_host/PluginRegistry.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// Drives one plug-in context: translates the options into the plug-in's JSON
// document, hands frames over in the format it prefers and copies every
// result into the station's own meteor records before the call returns.
//
// The registry entry's functions live in a library the plug-in manager keeps
// open: a back-end must be destroyed before the manager. Not thread-safe (see
// IDetectorBackend).
class PluginDetectorBackend : public IDetectorBackend {
public:
    // What one result may hold at most. A plug-in's answers are not trusted:
    // counts beyond these are cut (with a warning), frames larger than a
    // camera can deliver are skipped as invalid.
    static constexpr int32_t kMaxMeteorsPerResult = 256;
    static constexpr int32_t kMaxTrackPoints = 65536;
    static constexpr int32_t kMaxFramesPerMeteor = 1024;
    static constexpr int32_t kMaxFrameSide = 16384;

    // Creates the plug-in context; failures are logged and leave
    // HasContext() false (the camera then falls back to the built-in one).
    PluginDetectorBackend(const ov::DetectorRegistry::Entry& entry, std::string detectorOptions);
    // Destroys the context.
    ~PluginDetectorBackend() override;
    PluginDetectorBackend(const PluginDetectorBackend&) = delete;
    PluginDetectorBackend& operator=(const PluginDetectorBackend&) = delete;

    bool HasContext() const { return context != nullptr; }
    const std::string& Type() const { return pluginType; }

    int PreferredFormat() override;
    void Configure(const Simd::Motion::Options& options, const Mask& mask) override;
    MeteorList NextFrame(std::shared_ptr<FrameBundle> bundle, double t) override;
    MeteorList Finish() override;
    // The plug-in's finish, less the meteors seen within the track removal
    // time of the last frame: the plug-in cannot say which tracks are still
    // open, so those are taken as in flight, as the built-in detector would.
    MeteorList FinishStopped() override;
    void Clear() override;
    void SetOption(const std::string& key, const std::string& value) override;
    int TrackingObjectCount() override { return 0; }
    int MovingRegionCount() override { return 0; }
    std::vector<std::string> DescribeMemory() override;

    // The option document `Configure` sends before the camera's detector
    // options are merged over it: every tuning field under its own name,
    // compact, keys in byte order.
    static std::string OptionsJson(const Simd::Motion::Options& options);

private:
    // ", error=<text>" with the plug-in's last error, or "" when it has none.
    std::string LastErrorSuffix();
    // Copies a result into meteor records, skipping what is invalid.
    MeteorList ConvertResult(const DetResult& result) const;
    std::shared_ptr<Simd::Motion::Detector::Meteor> ConvertMeteor(const DetMeteor& in) const;
    Simd::Motion::ovFramePtr ConvertFrame(const DetFrame& in, int32_t index) const;

    std::string pluginType;
    DetPluginApiV1 api{};
    DetPluginCtx* context = nullptr;
    std::string detectorOptions;
    double trackRemoveTime = Simd::Motion::Options().TrackingRemoveTime;  // seconds, as configured
    double lastFrameTime = -std::numeric_limits<double>::infinity();      // of the last frame passed on
};

// The back-end a camera uses. An empty `detectorType` gives the built-in
// detector (colour saving on). Otherwise the registered plug-in of that type;
// when there is no registry, no such type, or the plug-in cannot make a
// context, a warning is logged and the built-in detector is used instead.
// `cameraName` only appears in log lines. Never null.
std::unique_ptr<IDetectorBackend> CreateDetectorBackend(const std::string& detectorType,
                                                        const std::string& detectorOptions,
                                                        const std::string& cameraName,
                                                        const ov::DetectorRegistry* registry);
