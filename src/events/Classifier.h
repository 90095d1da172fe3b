// Host side of one classifier plug-in: loads a model into the plug-in's
// context and runs its network on the neighbourhood of a meteor.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "plugin_host/PluginRegistry.h"
#include "simd/SimdGeometry.h"
#include "simd/SimdView.h"

namespace ov {

// One detection of the classifier, mapped into frame pixels.
struct Output {
    int32_t label = 0;
    float confidence = 0.0f;
    Simd::Rectangle<int64_t> box;
};

// Thread-safe: every operation but PrepareROI, MapToOriginal and
// DestroyContext takes the classifier's mutex, so plug-in calls on one
// context never overlap.
class Classifier {
public:
    using Image = Simd::View<Simd::MiAllocator>;
    using Rect = Simd::Rectangle<int64_t>;

    // The largest network input side an options document may set: a larger
    // one would make every classification build a huge input image.
    static constexpr int32_t kMaxNetSize = 4096;

    // Ties a network input to its frame: the crop in frame pixels (right and
    // bottom exclusive), the letterbox scale from crop to network pixels and
    // the scaled crop's top-left corner inside the network input.
    struct PreparedROI {
        int64_t left = 0;
        int64_t top = 0;
        int64_t right = 0;
        int64_t bottom = 0;
        float scale = 1.0f;
        int32_t padX = 0;
        int32_t padY = 0;
    };

    Classifier() = default;
    ~Classifier();
    Classifier(const Classifier&) = delete;
    Classifier& operator=(const Classifier&) = delete;

    // Selects a plug-in, releasing the current context. The entry must
    // outlive the classifier (the registry does).
    void SetBackend(const ClassifierRegistry::Entry& entry);
    // Loads `modelPath` into the selected plug-in with the options document
    // built from `options`; deciphers enciphered ".bin" models first.
    bool LoadModel(const std::string& modelPath, const std::string& options);
    // Tries every plug-in of `registry` in type order until one loads the
    // model; `type` (when given) receives the type that did.
    bool LoadAny(const ClassifierRegistry& registry, const std::string& modelPath, const std::string& options,
                 std::string* type = nullptr);
    bool IsLoaded() const;
    // Side of the square network input in pixels.
    int32_t NetSize() const;

    // Cuts and letterboxes the box's neighbourhood without a plug-in: `roi`
    // the crop in the frame's format, `net` the BGR network input.
    bool Prepare(const Image& frame, const Rect& box, Image& roi, Image& net) const;
    // Runs the network on the box's neighbourhood; true when at least one
    // detection came back, in `outputs` (frame pixels).
    bool Detect(const Image& frame, const Rect& box, std::vector<Output>& outputs, Image& roi, Image& net);

    // The cutting and letterboxing of Prepare; the caller holds the mutex.
    PreparedROI PrepareROI(const Image& frame, const Rect& box, Image& roi, Image& net) const;
    // Maps boxes in network pixels back into a frame of `width` x `height`.
    static void MapToOriginal(std::vector<Output>& outputs, const PreparedROI& roi, int32_t width, int32_t height);
    // Releases the context without the lock; only while nothing else runs.
    void DestroyContext();

private:
    void ReleaseContextLocked();
    void RemoveTempModelLocked();
    bool DecipherLocked(const std::string& modelPath, std::string& plainPath);

    mutable std::mutex mutex_;
    const ClassifierRegistry::Entry* entry_ = nullptr;
    ClsPluginCtx* context_ = nullptr;
    bool loaded_ = false;
    int32_t netSize_ = 128;
    std::string tempModelPath_;  // the deciphered model file, empty if none
    std::string tempModelDir_;   // its private directory, empty if none
};

}  // namespace ov
