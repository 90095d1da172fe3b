// Pending candidates: meteors held on their motion chain until the chain is
// judged, with the caps that bound the frames they keep alive.
#include "detector/Detector.h"

#include <algorithm>
#include <unordered_set>

namespace Simd::Motion {

namespace {

// A frame's identity for the pending bookkeeping: its source bundle when it
// has one (frames sharing a bundle count once), else the frame itself.
const void* FrameIdentity(const ovFramePtr& frame)
{
    if (frame->source)
        return frame->source.get();
    return frame.get();
}

template <typename Visit>
void ForEachDistinctIdentity(const Detector::PendingCandidate& candidate, Visit visit)
{
    if (!candidate.meteor)
        return;
    std::unordered_set<const void*> seen;
    for (const auto& frame : candidate.meteor->frames) {
        if (frame && seen.insert(FrameIdentity(frame)).second)
            visit(FrameIdentity(frame));
    }
}

// A rejected or dropped meteor gives its frames back at once.
void ReleaseMeteorPayload(Detector::Meteor& meteor)
{
    meteor.frames.clear();
    meteor.frames.shrink_to_fit();
    meteor.track.clear();
    meteor.track.shrink_to_fit();
    meteor.thumbnail.clear();
    meteor.thumbnail.shrink_to_fit();
}

}  // namespace

size_t Detector::PendingChainCap() const
{
    return options.objectsLimit < 2 ? 1 : static_cast<size_t>(std::min(options.objectsLimit, 32));
}

size_t Detector::PendingMeteorCap() const
{
    return options.objectsLimit < 9 ? 16 : static_cast<size_t>(std::min(2 * options.objectsLimit, 64));
}

size_t Detector::PendingFrameRefCap() const
{
    const int count = options.FrameBufferCount;
    if (count < 17)
        return 64;
    if (count < 60)
        return static_cast<size_t>(4 * count);
    return 240;
}

size_t Detector::PendingChainCount() const
{
    const auto& chains = scene.tracking.motionChains;
    return static_cast<size_t>(
        std::count_if(chains.begin(), chains.end(), [](const auto& chain) { return !chain.pending.empty(); }));
}

void Detector::AddPendingFrameRefs(const PendingCandidate& candidate)
{
    auto& refs = scene.tracking.pendingFrameRefs;
    ForEachDistinctIdentity(candidate, [&](const void* identity) { ++refs[identity]; });
}

void Detector::RemovePendingFrameRefs(const PendingCandidate& candidate)
{
    auto& refs = scene.tracking.pendingFrameRefs;
    ForEachDistinctIdentity(candidate, [&](const void* identity) {
        auto it = refs.find(identity);
        if (it == refs.end())
            return;
        if (--it->second == 0)
            refs.erase(it);
    });
}

void Detector::ReleasePendingGroup(Tracking::MotionChain& chain, const std::string& reason, bool overflow)
{
    (void)reason;  // written to the decisions table
    auto& tracking = scene.tracking;
    for (auto& candidate : chain.pending) {
        // Every staged candidate was counted, with or without a meteor.
        if (tracking.pendingMeteorCount > 0)
            --tracking.pendingMeteorCount;
        if (!candidate.meteor)
            continue;
        RemovePendingFrameRefs(candidate);
        tracking.readyMeteors.push_back(candidate.meteor);
        if (overflow) {
            ++chain.overflowReleasedCount;
            ++tracking.overflowReleasedTotal;
        } else {
            ++chain.releasedCount;
            ++tracking.releasedTotal;
        }
    }
    chain.pending.clear();
    chain.pendingSince = 0.0;
}

void Detector::RejectPendingGroup(Tracking::MotionChain& chain, const std::string& reason, bool duration)
{
    (void)reason;  // written to the decisions table
    auto& tracking = scene.tracking;
    for (auto& candidate : chain.pending) {
        if (tracking.pendingMeteorCount > 0)
            --tracking.pendingMeteorCount;
        if (!candidate.meteor)
            continue;
        const int32_t status = duration ? -11 : -10;
        for (auto* list : {&tracking.objects, &tracking.removedObjects}) {
            for (const auto& object : *list) {
                if (object->id == candidate.objectId)
                    object->status = status;
            }
        }
        RemovePendingFrameRefs(candidate);
        ReleaseMeteorPayload(*candidate.meteor);
        ++chain.rejectedCount;
        ++tracking.rejectedTotal;
    }
    chain.pending.clear();
    chain.pendingSince = 0.0;
}

}  // namespace Simd::Motion
