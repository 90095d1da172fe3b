// Candidate evaluation: ended objects become meteor records or are rejected
// with their reason; one-region objects may be rescued.
#include "detector/Detector.h"

namespace Simd::Motion {

Detector::MeteorPtr Detector::EvaluateCandidate(const ObjectPtr& object, const char* stage)
{
    (void)object;
    (void)stage;
    return nullptr;
}

bool Detector::TryRescueTooShortObject(const ObjectPtr& object, const char* stage, MeteorList& result)
{
    (void)object;
    (void)stage;
    (void)result;
    return false;
}

void Detector::RecordTerminatedFragment(const ObjectPtr& object, bool cleanEnd)
{
    (void)object;
    (void)cleanEnd;
}

void Detector::ReleaseUnqualifiedMotionChain(const ObjectPtr& object)
{
    (void)object;
}

}  // namespace Simd::Motion
