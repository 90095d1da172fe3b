// The consumer end of the meteor queue: each meteor is composited,
// classified, placed on the sky, saved and handed to the recalibration
// service.
#pragma once

#include <cstdint>

#include "camera/Cam.h"
#include "events/DetectContext.h"

namespace ov {

// Seeds the process's event counter from the database, then handles queued
// meteors one at a time until the queue is empty. A meteor whose step throws
// is logged ("Fail to save meteor: {}") and dropped; the next one is
// handled. Main thread only; no two calls overlap.
void Detect(MeteorQueue& queue, DetectContext& ctx);

// The same with the event counter given by the caller (Detect passes the
// process's one). `lastId` only grows.
void DrainMeteorQueue(MeteorQueue& queue, DetectContext& ctx, int32_t& lastId);

}  // namespace ov
