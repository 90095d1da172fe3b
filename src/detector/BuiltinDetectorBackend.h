// The built-in back-end: the program's own motion and meteor detector behind
// the camera's detector interface.
#pragma once

#include "detector/Detector.h"
#include "detector/IDetectorBackend.h"

#include <atomic>

class BuiltinDetectorBackend : public IDetectorBackend {
public:
    // saveColor keeps each frame's source bundle so colour can be made later.
    explicit BuiltinDetectorBackend(bool saveColor = true);
    ~BuiltinDetectorBackend() override;

    int PreferredFormat() override;
    void Configure(const Simd::Motion::Options& options, const Mask& mask) override;
    MeteorList NextFrame(std::shared_ptr<FrameBundle> bundle, double t) override;
    MeteorList Finish() override;
    MeteorList FinishStopped() override;
    MeteorList FinishAtBreak() override;
    double EarliestOpenEventTime() override;
    void Clear() override;
    void RestartReference() override;
    void NotePartsHeld() override;
    void SetOption(const std::string& key, const std::string& value) override;
    int TrackingObjectCount() override;
    int MovingRegionCount() override;
    std::vector<std::string> DescribeMemory() override;

    // The two counts as of the last finished call; safe to read from any
    // thread without the camera's detector lock.
    int LastTrackingObjectCount() const { return trackingObjects.load(std::memory_order_relaxed); }
    int LastMovingRegionCount() const { return movingRegions.load(std::memory_order_relaxed); }

    const Simd::Motion::Detector& Engine() const { return detector; }

private:
    friend class Simd::Motion::DetectorTestPeer;

    void PublishCounts();

    Simd::Motion::Detector detector;
    bool saveColor;
    std::atomic<int> trackingObjects{0};
    std::atomic<int> movingRegions{0};
};
