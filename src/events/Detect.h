// The consumer end of the meteor queue: each meteor is composited,
// classified, placed on the sky, saved and handed to the recalibration
// service.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera/Cam.h"
#include "events/DetectContext.h"

namespace ov {

// What one drain of the meteor queue did with the meteors it took.
struct DrainTotals {
    std::size_t taken = 0;     // meteors taken off the queue
    std::size_t saved = 0;     // events stored whole
    std::size_t failed = 0;    // events kept by the classifier that could not be stored
    std::size_t rejected = 0;  // dropped by the classifier, or with nothing to save

    DrainTotals& operator+=(const DrainTotals& other)
    {
        taken += other.taken;
        saved += other.saved;
        failed += other.failed;
        rejected += other.rejected;
        return *this;
    }
};

// Handles queued meteors one at a time until the queue is empty. A meteor whose step throws
// is logged ("Fail to save meteor: {}") and dropped; the next one is
// handled. On the main thread, or on a file scan's saving thread; no two
// calls overlap.
DrainTotals Detect(MeteorQueue& queue, DetectContext& ctx);

// The same with the event counter given by the caller (Detect passes the
// process's one). `lastId` only grows.
DrainTotals DrainMeteorQueue(MeteorQueue& queue, DetectContext& ctx, int32_t& lastId);

}  // namespace ov
