// The record of pointers that event processing works with, and the image
// copies that the event steps share.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Meteor.h"
#include "simd/SimdLib.h"
#include "simd/SimdView.h"

class CameraMaskSnapshotStore;

namespace ov {

class DataBase;
class Classifier;
class VideoExporter;
struct Config;
class CalibrationStore;
class EventRecalibrationService;

// The objects the application shell owns that event processing reaches,
// built once per mode and kept alive while events are processed. Owns
// nothing; every pointer but `config` may be null.
struct DetectContext {
    DataBase* db = nullptr;
    Classifier* classifier = nullptr;
    VideoExporter* videoExporter = nullptr;
    const Config* config = nullptr;
    const CalibrationStore* calibrationStore = nullptr;
    EventRecalibrationService* recalibration = nullptr;
    ::CameraMaskSnapshotStore* maskStore = nullptr;
    // Classifier-debug fallback for a meteor whose camera is not configured.
    bool builtinDebug = false;
    std::string builtinDebugDir;
    std::mutex* savedMeteorsMutex = nullptr;  // guards `savedMeteors` when set
    std::mutex* dbMutex = nullptr;            // held around each database call when set
    // Receives each meteor after its save attempt when set.
    std::vector<Simd::Motion::DetectorRecords::MeteorPtr>* savedMeteors = nullptr;
};

// Locks `mutex` when there is one (the context's optional mutexes).
std::unique_lock<std::mutex> LockIfSet(std::mutex* mutex);

using EventImage = Simd::View<Simd::MiAllocator>;

// A deep copy with an aligned stride; empty when `src` has no pixels.
EventImage CloneView(const EventImage& src);

// Makes `target` an owning 8-bit gray image of the given size with fresh,
// aligned storage. False when the storage could not be had (or the size is
// not positive); `target` is then empty or without pixels.
bool AllocateRecalibrationGray(const DetectContext& ctx, int width, int height, EventImage& target);

// The image encoded as a file in memory; empty when the image has no pixels
// or the encoder fails. Callers ask for PNG with quality 7.
std::vector<uint8_t> EncodeImage(const EventImage& image, SimdImageFileType type, int quality);

}  // namespace ov
