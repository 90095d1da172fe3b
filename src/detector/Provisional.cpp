// Provisional chain associations and the reassembly of insect-like chains.
#include "detector/Detector.h"

namespace Simd::Motion {

void Detector::ResolveProvisionalAssociations(double now, bool finishing)
{
    (void)now;
    (void)finishing;
}

void Detector::ReassemblePendingInsectChains(double now, bool finishing, double idle)
{
    (void)now;
    (void)finishing;
    (void)idle;
}

}  // namespace Simd::Motion
