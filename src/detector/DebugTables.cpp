// Debug tables of the built-in detector, written only when asked for.
#include "detector/Detector.h"

namespace Simd::Motion {

void Detector::DebugPendingStats(const char* stage)
{
    (void)stage;
}

}  // namespace Simd::Motion
