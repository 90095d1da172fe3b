// Pending candidates: meteors held on their motion chain until the chain is
// judged, with the caps that bound the frames they keep alive.
#include "detector/Detector.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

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

// Staging, removal and both counts below share this walk, so a candidate adds exactly the
// identities it later takes away. Null frames are skipped. Frames with bundles A, A, B and one
// null frame lead to two visits, A and B.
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
    // Clearing drops this meteor's references, and shrink_to_fit then asks for the vectors' own
    // buffers back, which clear alone would keep. Other holders of the same meteor see it emptied
    // too; eventTime stays readable.
    meteor.frames.clear();
    meteor.frames.shrink_to_fit();
    meteor.track.clear();
    meteor.track.shrink_to_fit();
    meteor.thumbnail.clear();
    meteor.thumbnail.shrink_to_fit();
}

// When a candidate's meteor began, as an order key: one without a meteor
// first, one whose time is not a number last.
double BeganAt(const Detector::PendingCandidate& candidate)
{
    if (!candidate.meteor)
        return -std::numeric_limits<double>::infinity();
    const double t = candidate.meteor->eventTime;
    // A NaN compares false with everything, which would break the strict ordering std::sort relies
    // on in ResolvePendingGroup, so it is mapped to plus infinity.
    return std::isnan(t) ? std::numeric_limits<double>::infinity() : t;
}

}  // namespace

size_t Detector::PendingChainCap() const
{
    // Counts chains with a pending group, clamped to 1..32: a limit of 5 gives 5 and 100 gives 32.
    // A negative limit, which means no cap on objects, still gives 1 here.
    return options.objectsLimit < 2 ? 1 : static_cast<size_t>(std::min(options.objectsLimit, 32));
}

// Twice the object limit, held within 16..64: limits of 8, 9 and 40 give 16, 18 and 64.
size_t Detector::PendingMeteorCap() const
{
    // Doubled in 64 bits: no limit a configuration can hold overflows.
    return options.objectsLimit < 9 ? 16
                                    : static_cast<size_t>(std::min<int64_t>(2 * int64_t{options.objectsLimit}, 64));
}

size_t Detector::PendingFrameRefCount(int frameBufferCount)
{
    // Four references per buffered frame, held within 64..240: 16 frames give 64, 17 give 68, 59
    // give 236 and 60 give 240. The product is formed only for 17..59, so it cannot overflow.
    return frameBufferCount < 17 ? 64 : frameBufferCount < 60 ? static_cast<size_t>(4 * frameBufferCount) : 240;
}

size_t Detector::PendingFrameRefCap() const
{
    return std::min(PendingFrameRefCount(options.FrameBufferCount), FramesWithinMemoryLimit());
}

// Counted afresh from the chains at each call, unlike pendingMeteorCount, which staging and
// resolving must keep in step by hand.
size_t Detector::PendingChainCount() const
{
    const auto& chains = scene.tracking.motionChains;
    return static_cast<size_t>(
        std::count_if(chains.begin(), chains.end(), [](const auto& chain) { return !chain.pending.empty(); }));
}

void Detector::AddPendingFrameRefs(const PendingCandidate& candidate)
{
    // Maps a frame identity to the number of staged candidates that hold it. The map's size is
    // therefore the number of distinct frames kept alive, which is what the frame cap is compared
    // with.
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
        // An entry must go when its count reaches zero, since the cap check reads the map's size
        // and not the counts. If two candidates share a frame, the first removal leaves it at 1
        // and the second erases it.
        if (--it->second == 0)
            refs.erase(it);
    });
}

// The candidate's full frame demand, regardless of what is already staged. For frames A, B and C
// with A already held, this gives 3 while CandidateNewPendingFrameRefs gives 2.
size_t Detector::CandidatePendingFrameRefs(const PendingCandidate& candidate) const
{
    size_t count = 0;
    ForEachDistinctIdentity(candidate, [&](const void*) { ++count; });
    return count;
}

size_t Detector::CandidateNewPendingFrameRefs(const PendingCandidate& candidate) const
{
    const auto& refs = scene.tracking.pendingFrameRefs;
    size_t count = 0;
    // The comparison adds 1 for an identity no staged candidate holds and 0 for one already paid
    // for.
    ForEachDistinctIdentity(candidate, [&](const void* identity) { count += refs.count(identity) == 0; });
    return count;
}

uint64_t Detector::EstimatePendingFrameBytes() const
{
    // One set spans all chains, so a frame shared by several candidates is measured once, and a
    // bundle is measured by the first of its frames met. In this file the result only feeds the
    // overflow warnings; no cap is tested against it.
    std::unordered_set<const void*> seen;
    uint64_t bytes = 0;
    const auto imageBytes = [](const Image& image) {
        // Widened before multiplying, so large images do not overflow. 1080 rows with a stride of
        // 1920 give 2,073,600 bytes.
        return image.data == nullptr ? 0 : static_cast<uint64_t>(image.height) * static_cast<uint64_t>(image.stride);
    };
    for (const auto& chain : scene.tracking.motionChains)
        for (const auto& candidate : chain.pending) {
            if (!candidate.meteor)
                continue;
            for (const auto& frame : candidate.meteor->frames) {
                if (!frame || !seen.insert(FrameIdentity(frame)).second)
                    continue;
                bytes += imageBytes(frame->gray);
                if (frame->color)
                    bytes += imageBytes(*frame->color);
            }
        }
    return bytes;
}

// Returns false only when pending is disabled, with the candidate left unhandled. True means it
// was dealt with here, whether staged, passed on, rejected or dropped, so true is no proof that it
// is waiting on the chain.
bool Detector::StagePendingCandidate(int chainId, PendingCandidate candidate)
{
    if (!PendingEnabled())
        return false;
    auto& tracking = scene.tracking;
    Tracking::MotionChain* chain = FindMotionChain(chainId);
    // Without a single clear chain there is no later verdict to wait for, so the meteor goes
    // straight to the ready list and touches no pending count.
    if (chain == nullptr || chain->ambiguous) {
        const char* reason = chain == nullptr ? "pending_missing_chain_release" : "pending_ambiguous_release";
        if (candidate.meteor) {
            DebugPendingDecision("pending_stage", candidate, "accept", reason, chainId, nullptr);
            tracking.readyMeteors.push_back(candidate.meteor);
        }
        return true;
    }
    // A parent's duration verdict carries over to the child, so a candidate arriving late on the
    // child is rejected as well. The flag is stored on the child and so outlasts the parent.
    if (chain->parentChainId >= 0) {
        const Tracking::MotionChain* parent = FindMotionChain(chain->parentChainId);
        if (parent != nullptr && parent->durationExceeded)
            chain->durationExceeded = true;
    }
    if (chain->durationExceeded) {
        SetObjectStatus(candidate.objectId, -11);
        if (candidate.meteor) {
            DebugPendingDecision("pending_stage", candidate, "reject", "chain_duration_pending", chainId, nullptr);
            ReleaseMeteorPayload(*candidate.meteor);
        }
        return true;
    }
    // On false the candidate has already been accepted, dropped or rejected inside the call, so
    // nothing is left to stage and the result is still true.
    if (!EnsurePendingCapacity(*chain, candidate))
        return true;
    // Eviction may have moved chains in the store: look the chain up again.
    chain = FindMotionChain(chainId);
    // Only the first candidate of a group sets the group's age; later ones leave it alone.
    // Eviction uses it as the last tie-break.
    if (chain->pending.empty())
        chain->pendingSince = candidate.meteor ? candidate.meteor->eventTime : scene.time;
    if (candidate.meteor)
        DebugPendingDecision("pending_stage", candidate, "pending", "pending", chainId, nullptr);
    // Must come before the move below: a moved-from candidate may no longer have its meteor, and
    // its frames would go uncounted.
    AddPendingFrameRefs(candidate);
    chain->pending.push_back(std::move(candidate));
    ++chain->stagedCount;
    ++tracking.stagedTotal;
    // Counts candidates without a meteor too; ResolvePendingGroup takes them off by the same rule.
    ++tracking.pendingMeteorCount;
    return true;
}

void Detector::SetObjectStatus(int objectId, int32_t status)
{
    auto& tracking = scene.tracking;
    // The object may still be tracked or may already have ended, so both lists are searched. An id
    // found in neither changes nothing.
    for (auto* list : {&tracking.objects, &tracking.removedObjects})
        for (const auto& object : *list)
            if (object && object->id == objectId)
                object->status = status;
}

// For a candidate that was not staged: it holds no frame references and is not in the pending
// count, so neither is reduced. The ready list now shares its meteor.
void Detector::OverflowAccept(const PendingCandidate& candidate, int chainId)
{
    if (!candidate.meteor)
        return;
    DebugPendingDecision("pending_capacity", candidate, "accept", "pending_overflow_release", chainId, nullptr);
    scene.tracking.readyMeteors.push_back(candidate.meteor);
    ++scene.tracking.overflowReleasedTotal;
}

void Detector::DropCandidate(const PendingCandidate& candidate, int chainId)
{
    if (!candidate.meteor)
        return;
    DebugPendingDecision("pending_capacity", candidate, "reject", "pending_overflow_dropped", chainId, nullptr);
    ReleaseMeteorPayload(*candidate.meteor);
    // Not part of the pending totals: kept so the memory report shows meteors
    // lost to a full store.
    ++scene.tracking.pendingDroppedTotal;
}

// Settles a candidate that is not staged, so the pending count and frame references stay as they
// are. The rejected counters advance even without a meteor. The decision may be null when the
// reason does not come from a chain evaluation.
void Detector::RejectCandidate(Tracking::MotionChain& chain, const PendingCandidate& candidate, int32_t status,
                               const char* reason, const MotionChainDecision* decision)
{
    SetObjectStatus(candidate.objectId, status);
    if (candidate.meteor) {
        DebugPendingDecision("pending_capacity", candidate, "reject", reason, chain.id, decision);
        ReleaseMeteorPayload(*candidate.meteor);
    }
    ++chain.rejectedCount;
    ++scene.tracking.rejectedTotal;
}

// True means the candidate has been consumed and the caller must not accept or drop it as well.
bool Detector::RejectCandidateIfChainDurationOver(Tracking::MotionChain& chain, const PendingCandidate& candidate)
{
    const MotionChainDecision decision = EvaluateMotionChain(chain.id, options.MaxDeviationRatio);
    if (!(decision.durationLimited && decision.durationExceeded))
        return false;
    // Remembered on the chain, so StagePendingCandidate turns away its later candidates without
    // another evaluation.
    chain.durationExceeded = true;
    RejectCandidate(chain, candidate, -11, "chain_duration_pending", &decision);
    return true;
}

// Callers try the duration test first, so a candidate failing both gets status -11 and not -10.
bool Detector::RejectCandidateIfSlowAmidDamage(Tracking::MotionChain& chain, const PendingCandidate& candidate)
{
    if (!SlowAmidDamage(chain, scene.time))
        return false;
    RejectCandidate(chain, candidate, -10, "slow_amid_damage", nullptr);
    return true;
}

namespace {

// Span of a chain for the eviction order: 0 when it cannot be measured.
double ChainSpan(const Detector::Tracking::MotionChain& chain)
{
    if (chain.points.empty())
        return 0.0;
    const double span = chain.lastTime - chain.points.front().time;
    // Unusable times become 0 so that spans compare consistently and such a chain ranks as the
    // shortest. A first point at 12.0 and a last time of 12.8 give 0.8.
    return std::isfinite(span) && span >= 0.0 ? span : 0.0;
}

// Strong means at least two fragments, no ambiguity and a measurable span. A span of exactly 0
// still qualifies, while one that is negative or not finite does not.
bool StrongChain(const Detector::Tracking::MotionChain& chain)
{
    if (chain.points.empty())
        return false;
    const double span = chain.lastTime - chain.points.front().time;
    return std::isfinite(span) && span >= 0.0 && !chain.ambiguous && chain.fragments.size() >= 2;
}

}  // namespace

// Returns true once the candidate fits, possibly after evicting other groups. On false the
// candidate has been settled and must not be staged. After an eviction the reference to the
// incoming chain may be stale, so callers look it up again by id.
bool Detector::EnsurePendingCapacity(Tracking::MotionChain& incoming, const PendingCandidate& candidate)
{
    auto& tracking = scene.tracking;
    const int chainId = incoming.id;
    // A chain that already has a group occupies its slot, so only an empty one needs another. With
    // a cap of 1 and one group held, a second chain fails (1 < 1 + 1), while the holder passes
    // this test (1 >= 1 + 0).
    const size_t own = incoming.pending.empty() ? 1 : 0;
    // Reads the live counts at each call, so it can be asked again after every eviction. Frames
    // shared with staged candidates cost nothing extra.
    const auto fits = [&] {
        return PendingChainCap() >= PendingChainCount() + own &&
               PendingMeteorCap() >= tracking.pendingMeteorCount + 1 &&
               PendingFrameRefCap() >= tracking.pendingFrameRefs.size() + CandidateNewPendingFrameRefs(candidate);
    };
    if (fits())
        return true;

    const auto counts = [&] {
        return fmt::format("chains={}/{} meteors={}/{} frame_refs={}/{} estimated_bytes={}", PendingChainCount(),
                           PendingChainCap(), tracking.pendingMeteorCount, PendingMeteorCap(),
                           tracking.pendingFrameRefs.size(), PendingFrameRefCap(), EstimatePendingFrameBytes());
    };
    // Such a candidate would not fit even in an empty store, so evicting others would be wasted.
    // It is passed on if its chain has no group yet and dropped if earlier candidates are already
    // waiting there.
    if (CandidatePendingFrameRefs(candidate) > PendingFrameRefCap()) {
        spdlog::warn(
            "Builtin pending incoming candidate exceeds frame cap chain={} existing_candidates={} "
            "frame_refs={}/{} estimated_bytes={}",
            chainId, incoming.pending.size(), tracking.pendingFrameRefs.size(), PendingFrameRefCap(),
            EstimatePendingFrameBytes());
        if (RejectCandidateIfChainDurationOver(incoming, candidate))
            return false;
        if (incoming.pending.empty())
            OverflowAccept(candidate, chainId);
        else
            DropCandidate(candidate, chainId);
        return false;
    }
    // A chain does not push out other groups to enlarge its own. Returning here also means the
    // incoming chain has no group in the loop below, so it cannot be picked as its own victim.
    if (!incoming.pending.empty()) {
        spdlog::warn("Builtin pending overflow dropping same-chain candidate chain={} existing_candidates={} {}",
                     chainId, incoming.pending.size(), counts());
        DropCandidate(candidate, chainId);
        return false;
    }

    // Each pass that goes on empties one group, so the loop ends either when the candidate fits or
    // when no group is left.
    for (;;) {
        Tracking::MotionChain* victim = nullptr;
        for (auto& chain : tracking.motionChains) {
            if (chain.pending.empty())
                continue;
            if (victim == nullptr) {
                victim = &chain;
                continue;
            }
            // Picks the group worth least: weak before strong, then the shorter span, then the
            // older pendingSince. A weak chain spanning 2.0 s goes before a strong one of 0.5 s;
            // of two strong chains with 0.5 s and 0.8 s, the 0.5 s one goes. A full tie keeps the
            // chain found first.
            const bool strong = StrongChain(chain), victimStrong = StrongChain(*victim);
            if (strong != victimStrong) {
                if (!strong)
                    victim = &chain;
                continue;
            }
            const double span = ChainSpan(chain), victimSpan = ChainSpan(*victim);
            if (span != victimSpan) {
                if (span < victimSpan)
                    victim = &chain;
                continue;
            }
            if (chain.pendingSince < victim->pendingSince)
                victim = &chain;
        }
        // Looked up in every pass because evicting a group can move the chains.
        Tracking::MotionChain& self = *FindMotionChain(chainId);
        // Nothing remains to evict, so the candidate is judged at once: rejected for duration or
        // slowness, otherwise accepted.
        if (victim == nullptr) {
            spdlog::warn("Builtin pending candidate alone exceeds caps chain={} {}", chainId, counts());
            if (!RejectCandidateIfChainDurationOver(self, candidate) &&
                !RejectCandidateIfSlowAmidDamage(self, candidate))
                OverflowAccept(candidate, chainId);
            return false;
        }
        const bool incomingStrong = StrongChain(self), victimStrong = StrongChain(*victim);
        // The incoming chain gives way only if it is strictly weaker. At equal strength, 0.5 s
        // against a victim's 0.8 s settles the incoming candidate, while 0.5 s against 0.5 s
        // evicts the victim.
        const bool incomingWeaker = (!incomingStrong && victimStrong) ||
                                    (incomingStrong == victimStrong && ChainSpan(*victim) > ChainSpan(self));
        if (incomingWeaker) {
            spdlog::warn("Builtin pending overflow releasing weaker incoming chain={} {}", chainId, counts());
            if (!RejectCandidateIfChainDurationOver(self, candidate) &&
                !RejectCandidateIfSlowAmidDamage(self, candidate))
                OverflowAccept(candidate, chainId);
            return false;
        }
        spdlog::warn("Builtin pending overflow chain={} candidates={} {}", victim->id, victim->pending.size(),
                     counts());
        // Being evicted does not spare a group its verdict: it meets the same duration and
        // slowness tests as an incoming candidate, and only a group that passes both is released
        // early.
        const MotionChainDecision decision = EvaluateMotionChain(victim->id, options.MaxDeviationRatio);
        if (decision.durationLimited && decision.durationExceeded) {
            victim->durationExceeded = true;
            RejectPendingGroup(*victim, "chain_duration_pending", true);
        } else if (SlowAmidDamage(*victim, scene.time)) {
            RejectPendingGroup(*victim, "slow_amid_damage", false);
        } else {
            ReleasePendingGroup(*victim, "pending_overflow_release", true);
        }
        if (fits())
            return true;
    }
}

// Empties the chain's pending group: every staged candidate leaves the pending
// count, and each one carrying a meteor is logged as `decision`, loses its frame
// references and is handed to `resolve`.
template <class Resolve>
void Detector::ResolvePendingGroup(Tracking::MotionChain& chain, const char* decision, const std::string& reason,
                                   Resolve resolve)
{
    auto& tracking = scene.tracking;
    // Evaluated once, before the group is emptied, so all its log entries carry the same decision.
    const MotionChainDecision chainDecision = EvaluateMotionChain(chain.id, options.MaxDeviationRatio);
    // The pieces of one track are staged as their objects end, which need
    // not be the order they began in (a short piece the tracker split off
    // ends before the long one it ran beside): they go out in the order
    // they began, the order the camera joins the pieces of a meteor in.
    std::sort(chain.pending.begin(), chain.pending.end(), [](const auto& a, const auto& b) {
        // Equal start times fall back to the object id, which keeps the order repeatable. Object 7
        // begun at 10.2 and object 9 begun at 10.0 go out as 9, then 7.
        return std::pair(BeganAt(a), a.objectId) < std::pair(BeganAt(b), b.objectId);
    });
    for (auto& candidate : chain.pending) {
        // Every staged candidate was counted, with or without a meteor.
        if (tracking.pendingMeteorCount > 0)
            --tracking.pendingMeteorCount;
        if (!candidate.meteor)
            continue;
        DebugPendingDecision("pending_resolve", candidate, decision, reason.c_str(), chain.id, &chainDecision);
        // Has to precede resolve: a rejection clears the meteor's frames, and the walk would then
        // find no identities to remove, leaving their entries to fill the frame cap.
        RemovePendingFrameRefs(candidate);
        resolve(candidate);
    }
    chain.pending.clear();
    // The group's age starts anew with the next candidate staged on this chain.
    chain.pendingSince = 0.0;
}

void Detector::ReleasePendingGroup(Tracking::MotionChain& chain, const std::string& reason, bool overflow)
{
    auto& tracking = scene.tracking;
    MeteorPtr last;  // the meteor released last from this group
    ResolvePendingGroup(chain, "accept", reason, [&](PendingCandidate& candidate) {
        // A piece that joins is not queued itself, and `last` stays put so that a following piece
        // is tried against the same meteor. If the second of three pieces joins and the third does
        // not, two meteors reach the ready list.
        if (!last || !JoinPieceCutByDamage(*last, *candidate.meteor)) {
            tracking.readyMeteors.push_back(candidate.meteor);
            last = candidate.meteor;
        }
        // Counted per candidate, joined or not, so the totals can exceed the number of meteors
        // queued.
        if (overflow) {
            ++chain.overflowReleasedCount;
            ++tracking.overflowReleasedTotal;
        } else {
            ++chain.releasedCount;
            ++tracking.releasedTotal;
        }
    });
}

void Detector::RejectPendingGroup(Tracking::MotionChain& chain, const std::string& reason, bool duration)
{
    auto& tracking = scene.tracking;
    ResolvePendingGroup(chain, "reject", reason, [&](PendingCandidate& candidate) {
        // The flag only selects the status, -11 for duration and -10 otherwise. Candidates without
        // a meteor do not get here, so their objects keep their status.
        SetObjectStatus(candidate.objectId, duration ? -11 : -10);
        ReleaseMeteorPayload(*candidate.meteor);
        ++chain.rejectedCount;
        ++tracking.rejectedTotal;
    });
}

}  // namespace Simd::Motion
