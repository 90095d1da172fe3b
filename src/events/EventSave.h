// Saving one kept meteor: thumbnail and database rows, the watermarked event
// image, the clip through the video exporter, the classifier's crops and the
// JSON sidecar.
#pragma once

#include <cstdint>
#include <string>

#include "events/ClassifierDecision.h"
#include "events/DetectContext.h"
#include "events/EventPaths.h"
#include "events/EventPictures.h"

namespace ov {

// What saving one event answers.
struct SaveMeteorResult {
    bool saved = false;  // stored whole: rows, event image, sidecar and the clip and crops they name
    int32_t eventId = 0;
    std::string imagePath;  // the meteor's picture path
};

// Saves the event of `meteor` under `path.eventDir`, all or nothing: the
// files are written under temporary names, the rows (under the id the
// database gives) are committed with the renames still owed, then the files
// take their final names, never replacing an existing entry; a save that
// fails leaves no file and no row (and a killed one is finished or undone
// at the next start, events/SaveSweep.h). When the commit of the rows
// cannot be flushed to the disk the event stays stored, its files are
// placed at the next start, and it is not counted as saved yet. `lastId` is the process's event
// counter for saves without a database (the database gives the ids
// otherwise, and the counter is left as it is). Draws the watermark into
// `composite`. The database mutex (`ctx.dbMutex`, when set) is held for
// each database step, from the transaction to the renames, never while
// images are encoded or the clip is exported. Without a database the files
// are placed under the next counter id and the event is not saved. One
// thread at a time: the main thread, or a file scan's saving thread. Throws
// only for failures outside the logged steps (for instance an event time
// that is no calendar time), leaving nothing behind.
SaveMeteorResult SaveMeteorEvent(MeteorRecord& meteor, DetectContext& ctx, EventImage& composite,
                                 const ClassifyResult& classification, const OutputPath& path, int32_t& lastId);

}  // namespace ov
