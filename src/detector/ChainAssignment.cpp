// Motion chain assignment: a new object that continues an ended fragment is
// attached to that fragment's chain.
#include "detector/Detector.h"

namespace Simd::Motion {

void Detector::AssignMotionChain(const ObjectPtr& object, const MovingRegion& region)
{
    (void)object;
    (void)region;
}

}  // namespace Simd::Motion
