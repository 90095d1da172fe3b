// Debug tables of the built-in detector, written only when asked for.
#include "detector/Detector.h"

namespace Simd::Motion {

void Detector::DebugPendingStats(const char* stage)
{
    (void)stage;
}

void Detector::DebugSegmentation(const char* reason, const MovingRegion& region)
{
    (void)reason;
    (void)region;
}

void Detector::DebugNewObject(int32_t objectId, const char* reason, const MovingRegion& region, size_t trajectory,
                              size_t objects)
{
    (void)objectId;
    (void)reason;
    (void)region;
    (void)trajectory;
    (void)objects;
}

}  // namespace Simd::Motion
