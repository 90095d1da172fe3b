// Saving one kept meteor: thumbnail and database rows, the watermarked event
// image, the clip through the video exporter, the classifier's crops and the
// JSON sidecar.
#pragma once

#include <cstdint>
#include <string>

#include "events/ClassifierDecision.h"
#include "events/DetectContext.h"
#include "events/EventPaths.h"

namespace ov {

// What saving one event answers.
struct SaveMeteorResult {
    bool saved = false;  // event image, consistent meteor row and sidecar all exist
    int32_t eventId = 0;
    std::string imagePath;  // the meteor's picture path
};

// Saves the event of `meteor` under `path.eventDir`; `lastId` is the
// process's event counter, which the event's id comes from and advances.
// Draws the watermark into `composite`. Database calls run under
// `ctx.dbMutex` when it is set, files are written without it. Main thread
// only. Throws only for failures outside the logged steps (for instance an
// event time that is no calendar time).
SaveMeteorResult SaveMeteorEvent(MeteorRecord& meteor, DetectContext& ctx, EventImage& composite,
                                 const ClassifyResult& classification, const OutputPath& path, int32_t& lastId);

// Called with a short name as each step of a save that changes a file or the
// database completes. The station installs none; a test installs one to stop
// the process between two steps. Set before any save runs.
using SaveStepObserver = void (*)(const char* step);
void SetSaveStepObserver(SaveStepObserver observer);

// "<station> <camera> <local time>.<milliseconds>", leaving out empty names.
std::string BuildWatermarkText(const Config& config, const std::string& cameraName, double time);

}  // namespace ov
