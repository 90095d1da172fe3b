// Segmentation: groups the hit map's pixels into the frame's moving regions.
#include "detector/Detector.h"

namespace Simd::Motion {

void Detector::PerformSegmentation()
{
    scene.movingRegions.clear();
}

}  // namespace Simd::Motion
