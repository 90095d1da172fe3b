// Motion chains: the store of chains that tie the fragments of one track
// together, and its maintenance.
#include "detector/Detector.h"

#include <algorithm>

namespace Simd::Motion {

Detector::Tracking::MotionChain* Detector::FindMotionChain(int id)
{
    return const_cast<Tracking::MotionChain*>(static_cast<const Detector*>(this)->FindMotionChain(id));
}

const Detector::Tracking::MotionChain* Detector::FindMotionChain(int id) const
{
    if (id < 0)
        return nullptr;
    const auto& chains = scene.tracking.motionChains;
    auto it = std::lower_bound(chains.begin(), chains.end(), id,
                               [](const Tracking::MotionChain& chain, int value) { return chain.id < value; });
    if (it == chains.end() || it->id != id)
        return nullptr;
    return &*it;
}

void Detector::RemoveAllMotionChains()
{
    scene.tracking.motionChains.clear();
}

void Detector::UpdateMotionChain(const ObjectPtr& object)
{
    (void)object;
}

void Detector::PruneMotionChains(double now)
{
    (void)now;
}

}  // namespace Simd::Motion
