// The detector's frame cycle: the fixed order of stages in one step, time
// jumps between frames, end-of-step pending resolution, end of stream and
// clearing.
#include "detector/Detector.h"
#include "detector/ImageOps.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace Simd::Motion {

namespace {

void AppendAll(Detector::MeteorList& to, Detector::MeteorList& from)
{
    for (auto& meteor : from)
        to.push_back(std::move(meteor));
    from.clear();
}

}  // namespace

Detector::MeteorList Detector::NextFrame(const ovFramePtr& frame, double t)
{
    MeteorList result;
    Size size{0, 0};
    if (frame)
        size = Size(static_cast<long>(frame->gray.width), static_cast<long>(frame->gray.height));
    if (!Calibrate(size))
        return result;

    HandlePendingTimeDiscontinuity(t, result);
    const double previous = scene.time;
    const bool hadFrame = scene.lastFrameValid || scene.tracking.referenceRestarted;
    SetFrame(frame, t);
    // The pictures left out before a frame with parts held (the first of a
    // damage stretch) went unseen as well as the parts held; so did the
    // sky during a break, and what the frames just after it cannot show: a
    // light already lit in the first one shows only once it changes (an
    // aircraft's strobe, up to a blink later).
    if (scene.tracking.nextFramePartsHeld && hadFrame)
        NoteUnseenSpan(previous, scene.time);
    if (scene.tracking.nextFrameAfterBreak && hadFrame)
        NoteUnseenSpan(previous, scene.time + kBreakSettle);
    scene.tracking.nextFramePartsHeld = false;
    scene.tracking.nextFrameAfterBreak = false;
    scene.tracking.referenceRestarted = false;
    EstimateDifference();
    PerformSegmentation();
    MeteorList tracked = TrackObjects();
    AppendAll(result, tracked);
    ClassifyObjects();
    for (const auto& object : scene.tracking.objects)
        UpdateMotionChain(object);
    ResolveProvisionalAssociations(scene.time, false);
    ResolvePendingChains(scene.time, false);
    AppendAll(result, scene.tracking.readyMeteors);

    auto& tracking = scene.tracking;
    const double now = scene.time;
    const double last = tracking.lastChainPruneTime;
    if (now != last && (last <= 0.0 || last + std::max(options.TrackingRemoveTime, 0.1) <= now + 1e-9)) {
        PruneMotionChains(now);
        tracking.lastChainPruneTime = now;
    }

    UpdateReference();
    return result;
}

void Detector::HandlePendingTimeDiscontinuity(double t, MeteorList& result)
{
    if (!scene.lastFrameValid)
        return;
    const double previous = scene.time;
    const double idle = PendingIdleTime();
    const double threshold = 4.0 * std::max({5.0 * options.TrackingRemoveTime, 0.0, idle});
    const bool jump =
        !std::isfinite(t) || !std::isfinite(previous) || t < previous || (threshold > 0.0 && t - previous > threshold);
    if (!jump)
        return;

    auto& tracking = scene.tracking;
    for (auto& chain : tracking.motionChains) {
        if (!chain.pending.empty())
            ReleasePendingGroup(chain, "pending_time_reset_release", false);
    }
    AppendAll(result, tracking.readyMeteors);
    DebugPendingStats("time_reset");
    tracking.terminatedRecords.clear();
    tracking.unseenSpans.clear();
    RemoveAllMotionChains();
    for (const auto& object : tracking.objects) {
        object->chainId = -1;
        object->chainPointCount = 0;
        object->terminatedRecorded = false;
    }
    // A clock that went back by more than the threshold (or stopped being a
    // number) would make the objects look younger than the new frames for
    // as long as it takes to catch up, holding the object cap all that time:
    // retire them now. A small step back (a time service correcting the wall
    // clock) keeps them, so a meteor in flight or collecting its after-frames
    // is not lost. A retired track is judged as at the end of a stream, so a
    // confirmed meteor is never thrown away; the chain history it would have
    // recorded is gone with the jump.
    if (!std::isfinite(t) || !std::isfinite(previous) || previous - t > threshold) {
        spdlog::debug("[DEL] t={:.3f} clock jumped back from {:.3f}: retired {} objects", t, previous,
                      tracking.objects.size());
        for (const auto& object : tracking.objects) {
            if ((object->type == Moving || object->type == Confirmed) && object->trajectory.size() >= 2)
                EvaluateAtStreamEnd(object, false, result);
        }
        AppendAll(result, tracking.readyMeteors);
        RemoveAllObjects();
    }
}

void Detector::EvaluateAtStreamEnd(const ObjectPtr& object, bool recordFragment, MeteorList& result)
{
    const size_t n = object->trajectory.size();
    const double duration = object->trajectory.back()->time - object->timeStart;
    if (duration > options.DurationLimit) {
        object->status = -3;
        if (recordFragment)
            RecordTerminatedFragment(object, false);
        spdlog::trace("[FIN] Obj#{} REJECT_DURATION dur={:.3f}s traj={}", object->id, duration, n);
        return;
    }
    if (recordFragment)
        RecordTerminatedFragment(object, false);
    if (MeteorPtr meteor = EvaluateCandidate(object, "finish"))
        result.push_back(std::move(meteor));
}

void Detector::ResolvePendingChains(double now, bool finishing, bool keepSlowMovers)
{
    if (!PendingEnabled()) {
        DebugPendingStats("frame");
        return;
    }
    const double idle = PendingIdleTime();
    ReassemblePendingInsectChains(now, finishing, idle);

    auto& chains = scene.tracking.motionChains;
    for (size_t i = 0; i < chains.size(); ++i) {
        auto& chain = chains[i];
        if (chain.pending.empty())
            continue;
        if (chain.ambiguous) {
            // Its link is in doubt, so it goes out at once; its own points
            // still show a slow piece.
            if (SlowAmidDamage(chain, now))
                RejectPendingGroup(chain, "slow_amid_damage", false);
            else
                ReleasePendingGroup(chain, "pending_ambiguous_release", false);
            continue;
        }
        const MotionChainDecision decision = EvaluateMotionChain(chain.id, options.MaxDeviationRatio);
        // Asked only where it matters: it looks through every chain.
        const auto linked = [&] {
            return chain.parentChainId >= 0 || std::any_of(chains.begin(), chains.end(), [&](const auto& other) {
                       return other.parentChainId == chain.id;
                   });
        };
        if (decision.durationLimited && decision.durationExceeded) {
            chain.durationExceeded = true;
            RejectPendingGroup(chain, "chain_duration_pending", true);
        } else if (decision.evaluated && decision.reject) {
            RejectPendingGroup(chain, "chain_shape_pending", false);
        } else if (!keepSlowMovers && (finishing || !linked()) && SlowAmidDamage(chain, now)) {
            // Held as long as any other, so that a later piece can still
            // show it faster than it looked.
            const double gap = now - chain.lastTime;
            if (finishing || !(gap >= 0.0 && gap < idle))
                RejectPendingGroup(chain, "slow_amid_damage", false);
        } else if (finishing) {
            if (!(keepSlowMovers && (SlowMoverChain(chain) || SlowAmidDamage(chain, now))))
                ReleasePendingGroup(chain, "released_after_idle", false);
        } else {
            if (linked())
                continue;
            const double gap = now - chain.lastTime;
            if (gap < 0.0 || !std::isfinite(gap))
                ReleasePendingGroup(chain, "pending_time_reset_release", false);
            else if (gap >= idle)
                ReleasePendingGroup(chain, "released_after_idle", false);
        }
    }
    DebugPendingStats("frame");
}

bool Detector::SlowMoverChain(const Tracking::MotionChain& chain) const
{
    if (chain.ambiguous || !MovesSlowly(chain))
        return false;
    return chain.points.back().time - chain.points.front().time >= kPaceSpan;
}

bool Detector::MovesSlowly(const Tracking::MotionChain& chain) const
{
    if (chain.points.size() < 2)
        return false;
    const auto& first = chain.points.front();
    const auto& last = chain.points.back();
    const double span = last.time - first.time;
    if (!std::isfinite(span) || span <= 0.0)
        return false;
    const double travelled =
        std::hypot(static_cast<double>(last.x) - first.x, static_cast<double>(last.y) - first.y);
    return SlowPace(travelled / span);
}

bool Detector::SlowPace(double pixelsPerSecond) const
{
    // Less than this share of the frame's larger side a second: an aircraft
    // crosses the frame in many seconds, a meteor in one or two.
    constexpr double kSlowShare = 0.2;
    const double side = static_cast<double>(std::max(scene.model.frameSize.x, scene.model.frameSize.y));
    return pixelsPerSecond < kSlowShare * side;
}

bool Detector::SlowAmidDamage(const Tracking::MotionChain& chain, double now) const
{
    // A slow mover's other sightings tie it into its slow path, whose length
    // or pace rejects it; where damage left time unseen around a piece of
    // it, they may all have gone unseen (a blinking aircraft whose other
    // blinks fell on damaged pictures), and the lone piece would pass for a
    // slow meteor. A meteor seen even in two frames moves on further.
    if (!MovesSlowly(chain))
        return false;
    const double idle = PendingIdleTime();
    return UnseenTime(chain.points.front().time - idle, std::max(now, chain.lastTime)) > 0.0;
}

Detector::MeteorList Detector::FinishInternal()
{
    return EndStream(StreamEnd::Finished);
}

Detector::MeteorList Detector::FinishStopped()
{
    return EndStream(StreamEnd::Stopped);
}

Detector::MeteorList Detector::FinishAtBreak()
{
    MeteorList result = EndStream(StreamEnd::Broken);
    RestartReference();
    scene.tracking.nextFrameAfterBreak = true;
    return result;
}

Detector::MeteorList Detector::EndStream(StreamEnd end)
{
    const bool stopped = end == StreamEnd::Stopped;
    MeteorList result;
    auto& tracking = scene.tracking;
    for (const auto& object : tracking.objects)
        UpdateMotionChain(object);
    tracking.removedObjects.clear();

    for (const auto& object : tracking.objects) {
        const size_t n = object->trajectory.size();
        const int32_t type = object->type;
        if (type == Static)
            continue;
        if (stopped && type == Moving) {
            // Seen within the removal time: its meteor may still be in flight.
            spdlog::trace("[STOP] Obj#{} still tracked: dropped traj={}", object->id, n);
            tracking.removedObjects.push_back(object);
            continue;
        }
        if ((type == Moving && n == 0) || (type == Confirmed && n < 2))
            continue;
        if (type == Moving && n == 1) {
            if (!TryRescueTooShortObject(object, "FIN", result)) {
                object->status = -4;
                spdlog::trace("[FIN] Obj#{} Moving→REJECT_TOOSHORT traj={}", object->id, n);
            }
            RecordTerminatedFragment(object, false);
            tracking.removedObjects.push_back(object);
        } else if (type == Deleted) {
            spdlog::trace("[FIN] t={:.3f} Obj#{} already Deleted traj={}", object->timeLast, object->id, n);
            tracking.removedObjects.push_back(object);
        } else if (type == Moving || type == Confirmed) {
            EvaluateAtStreamEnd(object, true, result);
            tracking.removedObjects.push_back(object);
        }
    }

    for (const auto& object : tracking.objects)
        UpdateMotionChain(object);
    ResolveProvisionalAssociations(scene.time, true);
    ResolvePendingChains(scene.time, true, end == StreamEnd::Broken);
    AppendAll(result, tracking.readyMeteors);
    tracking.removedObjects.clear();
    tracking.objects.clear();
    return result;
}

double Detector::EarliestOpenEventTime() const
{
    const auto& tracking = scene.tracking;
    double earliest = scene.time;
    for (const auto& object : tracking.objects) {
        if (object->type != Deleted && !object->trajectory.empty())
            earliest = std::min({earliest, object->timeStart, object->trajectory.front()->time});
    }
    // A new object takes a fragment's start only within this window after
    // the fragment ended (AdoptEarlierStart).
    const double adoptWindow = 5.0 * options.TrackingRemoveTime;
    for (const auto& record : tracking.terminatedRecords) {
        if (!(scene.time - record.endTime - UnseenTime(record.endTime, scene.time) > adoptWindow))
            earliest = std::min(earliest, record.startTime);
    }
    for (const auto& chain : tracking.motionChains) {
        for (const auto& candidate : chain.pending) {
            if (candidate.meteor)
                earliest = std::min(earliest, candidate.meteor->eventTime);
        }
    }
    for (const auto& meteor : tracking.readyMeteors) {
        if (meteor)
            earliest = std::min(earliest, meteor->eventTime);
    }
    return earliest;
}

void Detector::Clear()
{
    auto& tracking = scene.tracking;
    if (tracking.pendingMeteorCount != 0 || !tracking.readyMeteors.empty()) {
        spdlog::warn("Builtin Clear discarding pending state chains={} meteors={} frame_refs={} ready_meteors={}",
                     PendingChainCount(), tracking.pendingMeteorCount, tracking.pendingFrameRefs.size(),
                     tracking.readyMeteors.size());
    }
    DebugPendingStats("clear");

    tracking.objects.clear();
    tracking.removedObjects.clear();
    tracking.terminatedRecords.clear();
    RemoveAllMotionChains();
    tracking.unseenSpans.clear();
    tracking.nextFramePartsHeld = false;
    tracking.referenceRestarted = false;
    tracking.nextFrameAfterBreak = false;
    tracking.pendingFrameRefs.clear();
    tracking.pendingMeteorCount = 0;
    tracking.readyMeteors.clear();

    tracking.nextObjectId = 0;
    tracking.nextMotionChainId = 0;
    tracking.lastChainPruneTime = 0.0;
    scene.nextMovingId = 0;
    tracking.stagedTotal = 0;
    tracking.releasedTotal = 0;
    tracking.rejectedTotal = 0;
    tracking.overflowReleasedTotal = 0;
    tracking.pendingDroppedTotal = 0;

    scene.movingRegions.clear();
    scene.lastFrame.Clear();
    scene.lastFrameValid = false;
    scene.accumCount = 0;
    scene.frameBuffer.clear();
    scene.time = 0.0;
    scene.frameInterval = 0.04;
    scene.frameSteps = {};
    if (scene.hitAccum.data != nullptr)
        FillPixels(scene.hitAccum, 0);
    scene.hitDecayCount = 0;
    RemoveAllObjects();
}

void Detector::RestartReference()
{
    scene.tracking.referenceRestarted = scene.tracking.referenceRestarted || scene.lastFrameValid;
    scene.lastFrameValid = false;
    // The differences of frames before the restart are accumulated into
    // none after it: they would show there what is no longer in the sky.
    scene.accumCount = 0;
}

void Detector::NotePartsHeld()
{
    scene.tracking.nextFramePartsHeld = true;
}

void Detector::NoteUnseenSpan(double from, double to)
{
    if (!std::isfinite(from) || !std::isfinite(to) || to <= from)
        return;
    auto& spans = scene.tracking.unseenSpans;
    if (!spans.empty() && spans.back().second >= from - 1e-9 && spans.back().first <= from)
        spans.back().second = std::max(spans.back().second, to);
    else
        spans.emplace_back(from, to);
    // Only spans within the longest link window (a pending chain's idle
    // time) can still matter.
    const double keep = std::max(PendingIdleTime(), 5.0 * options.TrackingRemoveTime);
    const auto stale =
        std::find_if(spans.begin(), spans.end(), [&](const auto& span) { return span.second >= to - keep; });
    spans.erase(spans.begin(), stale);
}

double Detector::UnseenTime(double from, double to) const
{
    double unseen = 0.0;
    for (const auto& [begin, end] : scene.tracking.unseenSpans)
        unseen += std::max(0.0, std::min(end, to) - std::max(begin, from));
    return unseen;
}

void Detector::RemoveAllObjects()
{
    auto& tracking = scene.tracking;
    for (auto& object : tracking.objects)
        tracking.removedObjects.push_back(std::move(object));
    tracking.objects.clear();
}

}  // namespace Simd::Motion
