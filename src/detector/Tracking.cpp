// Object tracking: links moving regions into tracked objects, classifies and
// retires them.
#include "detector/Detector.h"

namespace Simd::Motion {

Detector::MeteorList Detector::TrackObjects()
{
    return {};
}

void Detector::ClassifyObjects() {}

}  // namespace Simd::Motion
