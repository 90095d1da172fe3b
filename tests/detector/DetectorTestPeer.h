// Test access to the built-in detector's internals: its scene, tracking
// state, chains and pending lists, and its private stages.
#pragma once

#include "detector/BuiltinDetectorBackend.h"
#include "detector/Detector.h"

#include <memory>
#include <string>
#include <vector>

namespace Simd::Motion {

// Passes calls on to a Detector's own members, so that tests can run one stage at a time or put
// state in place by hand. It holds no state: the references it hands out lead into the detector or
// back-end given and last no longer than that object. Stages called one by one need the order of a
// full step, for example SetFrame, EstimateDifference, PerformSegmentation, UpdateReference.
// AddChain and HoldPending are different, since they build tracking state themselves and must keep
// ids, frame references and counters in step with it.
class DetectorTestPeer {
public:
    using Chain = Detector::Tracking::MotionChain;

    // For tests that feed frames through the back-end and look into its engine between them; the
    // back-end owns the detector and must outlive the reference.
    static Detector& Engine(BuiltinDetectorBackend& backend) { return backend.detector; }
    // A live view, not a snapshot: a test can bind it once and read the new state after each step.
    static Detector::Scene& Scene(Detector& d) { return d.scene; }
    static Detector::Tracking& Tracking(Detector& d) { return d.scene.tracking; }
    static Detector::Options& Options(Detector& d) { return d.options; }
    // This is the model a test sets before the first frame. The one with the pixel mask and
    // threshold blocks is scene.model, reached through Scene.
    static Motion::Model& PublicModel(Detector& d) { return d.model; }

    // Private stages.
    static bool Calibrate(Detector& d, long width, long height) { return d.Calibrate(Detector::Size(width, height)); }
    static void SetFrame(Detector& d, const ovFramePtr& frame, double t) { d.SetFrame(frame, t); }
    static double PauseBeforeFrame(const Detector& d) { return d.PauseBeforeFrame(); }
    static void EstimateDifference(Detector& d) { d.EstimateDifference(); }
    static void UpdateBlockThresholds(Detector& d) { d.UpdateBlockThresholds(); }
    static void Accumulate(Detector& d) { d.Accumulate(); }
    static void PerformSegmentation(Detector& d) { d.PerformSegmentation(); }
    // Comes last in a step run by hand, once the difference with the old reference has been taken.
    static void UpdateReference(Detector& d) { d.UpdateReference(); }
    static Detector::MeteorList TrackObjects(Detector& d) { return d.TrackObjects(); }
    static Detector::MeteorList DeleteOldObjects(Detector& d) { return d.DeleteOldObjects(); }
    static void LinkObjects(Detector& d) { d.LinkObjects(); }
    static void AddNewObjects(Detector& d) { d.AddNewObjects(); }
    static void ClassifyObjects(Detector& d) { d.ClassifyObjects(); }
    static bool PassesDirectionTest(const Detector& d, const Detector::Object& o, const DetectorRecords::Point& c)
    {
        return d.PassesDirectionTest(o, c);
    }
    static void UpdateMotionChain(Detector& d, const Detector::ObjectPtr& o) { d.UpdateMotionChain(o); }
    static int CreateMotionChain(Detector& d, bool ambiguous) { return d.CreateMotionChain(ambiguous); }
    static void AppendMotionChainPoint(Detector& d, Chain& chain, const Detector::MovingRegion& r, int objectId)
    {
        d.AppendMotionChainPoint(chain, r, objectId);
    }
    // Needs no detector because the function it calls is static; the chain passed in is changed in
    // place.
    static void UpdateMotionChainDirection(Chain& chain) { Detector::UpdateMotionChainDirection(chain); }
    static bool MergeMotionChainIds(Detector& d, int keep, int other, bool ambiguous)
    {
        return d.MergeMotionChainIds(keep, other, ambiguous);
    }
    static size_t MotionChainCapacity(const Detector& d) { return d.MotionChainCapacity(); }
    static Detector::MeteorPtr EvaluateCandidate(Detector& d, const Detector::ObjectPtr& o, const char* tag)
    {
        return d.EvaluateCandidate(o, tag);
    }
    // The candidate is taken by value and moved on, so a caller who moves one in gives up its
    // meteor whatever the result. Use HoldPending where the caps must not interfere.
    static bool StagePendingCandidate(Detector& d, int chainId, Detector::PendingCandidate candidate)
    {
        return d.StagePendingCandidate(chainId, std::move(candidate));
    }
    static bool CanRescueTooShortObject(const Detector& d, const Detector::Object& o)
    {
        return d.CanRescueTooShortObject(o);
    }
    static bool MatchTerminatedRecord(const Detector& d, const DetectorRecords::Point& p,
                                      const Detector::Tracking::TerminatedRecord& r, double dt, double along,
                                      double lateral)
    {
        return d.MatchTerminatedRecord(p, r, dt, along, lateral);
    }
    static bool MatchTightTurn(const Detector& d, const Detector::MovingRegion& region,
                               const Detector::Tracking::TerminatedRecord& r, double dt)
    {
        return d.MatchTightTurn(region, r, dt);
    }
    static void AssignMotionChain(Detector& d, const Detector::ObjectPtr& o, const Detector::MovingRegion& r)
    {
        d.AssignMotionChain(o, r);
    }
    static void RecordTerminatedFragment(Detector& d, const Detector::ObjectPtr& o, bool clean)
    {
        d.RecordTerminatedFragment(o, clean);
    }
    static void PruneMotionChains(Detector& d, double now) { d.PruneMotionChains(now); }
    // The pointer leads into the chain store. Look the chain up again by id after chains have been
    // added, merged or pruned.
    static Chain* FindMotionChain(Detector& d, int id) { return d.FindMotionChain(id); }
    static Detector::MotionChainDecision EvaluateMotionChain(const Detector& d, int id, float limit)
    {
        return d.EvaluateMotionChain(id, limit);
    }
    static void ReleasePendingGroup(Detector& d, Chain& chain, const std::string& reason, bool overflow)
    {
        d.ReleasePendingGroup(chain, reason, overflow);
    }
    static void RejectPendingGroup(Detector& d, Chain& chain, const std::string& reason, bool duration)
    {
        d.RejectPendingGroup(chain, reason, duration);
    }

    static void ResolveProvisionalAssociations(Detector& d, double now, bool finishing)
    {
        d.ResolveProvisionalAssociations(now, finishing);
    }
    static std::vector<int32_t> ConfirmedExtendedPredecessors(const Detector& d, const Chain& chain)
    {
        return d.ConfirmedExtendedPredecessors(chain);
    }
    static void ReassemblePendingInsectChains(Detector& d, double now, bool finishing, double idle)
    {
        d.ReassemblePendingInsectChains(now, finishing, idle);
    }

    // Debug tables.
    static void DebugWrite(const Detector& d, const char* name, const std::string& line) { d.DebugWrite(name, line); }
    static std::string DebugSourceName(const Detector& d) { return d.DebugSourceName(); }
    static void DebugPendingStats(Detector& d, const char* stage) { d.DebugPendingStats(stage); }
    static void DebugSegmentation(Detector& d, const char* reason, const Detector::MovingRegion& region)
    {
        d.DebugSegmentation(reason, region);
    }
    static void DebugNewObject(Detector& d, int32_t id, const char* reason, const Detector::MovingRegion& region,
                               size_t trajectory, size_t objects)
    {
        d.DebugNewObject(id, reason, region, trajectory, objects);
    }
    // The meteor comes by reference and its address is passed on, so this helper always supplies
    // one; the chain decision stays a pointer.
    static void DebugDecision(Detector& d, const char* stage, int objectId, const char* decision, const char* reason,
                              const Detector::Meteor& meteor, double centroid, double diagonal, double deviation,
                              size_t trajectory, int chainId, const Detector::MotionChainDecision* chain)
    {
        d.DebugDecision(stage, objectId, decision, reason, &meteor, centroid, diagonal, deviation, trajectory, chainId,
                        chain);
    }

    // Appends a chain with the next id, as the chain store would.
    static Chain& AddChain(Detector& d, bool ambiguous = false)
    {
        auto& tracking = d.scene.tracking;
        Chain chain;
        // The id comes from the detector's own counter, so a chain added here and one the detector
        // creates later do not share an id.
        chain.id = TakeNextId(tracking.nextMotionChainId);
        chain.ambiguous = ambiguous;
        tracking.motionChains.push_back(std::move(chain));
        // The local chain has been moved from, so the stored one is returned; changes made through
        // the reference reach the detector.
        return tracking.motionChains.back();
    }

    // Places a meteor on a chain's pending list with the bookkeeping that
    // staging does (frame references and counts), bypassing the caps.
    static void HoldPending(Detector& d, int chainId, Detector::MeteorPtr meteor, int objectId = 0)
    {
        // The id must belong to a chain already in the store, for example one from AddChain, since
        // the result is used directly.
        Chain* chain = d.FindMotionChain(chainId);
        Detector::PendingCandidate candidate;
        candidate.meteor = std::move(meteor);
        candidate.objectId = objectId;
        // Only the first meteor on an empty list sets the start of the wait: holding event times
        // 5.0 and then 7.0 leaves pendingSince at 5.0. A candidate without a meteor takes the
        // scene's time.
        if (chain->pending.empty())
            chain->pendingSince = candidate.meteor ? candidate.meteor->eventTime : d.scene.time;
        // Must come before the move below, which empties the local candidate.
        d.AddPendingFrameRefs(candidate);
        chain->pending.push_back(std::move(candidate));
        // The chain's count and the two totals rise together, once for each candidate. Leaving one
        // out would put the totals at odds with the lists they describe.
        ++chain->stagedCount;
        ++d.scene.tracking.stagedTotal;
        ++d.scene.tracking.pendingMeteorCount;
    }
};

}  // namespace Simd::Motion
