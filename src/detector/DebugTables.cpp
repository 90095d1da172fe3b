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

void Detector::DebugDecision(const char* stage, int objectId, const char* decision, const char* reason,
                             const Meteor* meteor, double centroidDistance, double bboxDiagonal, double deviation,
                             size_t trajectorySize, int chainId, const MotionChainDecision* chain)
{
    (void)stage, (void)objectId, (void)decision, (void)reason, (void)meteor, (void)centroidDistance;
    (void)bboxDiagonal, (void)deviation, (void)trajectorySize, (void)chainId, (void)chain;
}

void Detector::DebugPendingDecision(const char* stage, const PendingCandidate& candidate, const char* decision,
                                    const char* reason, int chainId, const MotionChainDecision* chain)
{
    DebugDecision(stage, candidate.objectId, decision, reason, candidate.meteor.get(), candidate.centroidDistance,
                  candidate.bboxDiagonal, candidate.deviation, candidate.trajectorySize, chainId, chain);
}

}  // namespace Simd::Motion
