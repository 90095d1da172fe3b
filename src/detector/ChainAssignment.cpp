// Motion chain assignment: a new object that continues a known track (an
// ended fragment or the tail of a tracked object's chain) is attached to
// that track's chain, provisionally linked across a long gap, or started on
// an ambiguous chain when several tracks fit.
#include "detector/Detector.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Simd::Motion {

namespace {

using Record = Detector::Tracking::TerminatedRecord;

// Stricter than hasDirection alone: the speed must be finite and above zero, so a position
// extrapolated with it is a real place and not NaN.
bool UsableDirection(const Record& r)
{
    return r.hasDirection && std::isfinite(r.speed) && r.speed > 0.0 && std::isfinite(r.direction.x) &&
           std::isfinite(r.direction.y);
}

// Chain ids with their best match error, in order of first discovery.
struct MatchList {
    struct Entry {
        int32_t chainId;
        double error;
    };
    std::vector<Entry> entries;

    // Keeps one entry per chain, so the number of entries is the number of distinct candidate
    // chains, which AssignMotionChain branches on. Adding chain 7 with error 0.8 and then 0.3
    // leaves a single entry with 0.3.
    void Add(int32_t chainId, double error)
    {
        for (auto& entry : entries) {
            if (entry.chainId == chainId) {
                entry.error = std::min(entry.error, error);
                return;
            }
        }
        entries.push_back({chainId, error});
    }
};

}  // namespace

// Moves the record's end point forward by speed times dt and splits the offset of p from there
// into a part along the direction and a part across it. With speed 100, dt 0.4, factors 0.5 and 0
// and radius 20, the predicted point is 40 px ahead, p may lie up to 40 px before or beyond it and
// up to 20 px to the side.
bool Detector::MatchTerminatedRecord(const Point& p, const Tracking::TerminatedRecord& r, double dt, double alongFactor,
                                     double lateralFactor) const
{
    const int64_t radius = options.PersistenceSearchRadius;
    const double angle = options.persistenceAngleTol;
    const int64_t wx = p.x - r.endPoint.x, wy = p.y - r.endPoint.y;
    // An angle tolerance of zero or less switches direction off altogether: a plain circle around
    // the end point decides, and the two factors have no effect.
    if (angle <= 0.0)
        return wx * wx + wy * wy <= radius * radius;
    // Without a direction the configured radius is not used. The squared distance is an integer,
    // so this admits anything up to exactly 20 px.
    if (!r.hasDirection)
        return wx * wx + wy * wy < 401;
    const double travel = r.speed * dt;
    const double qx = static_cast<double>(r.endPoint.x) + r.direction.x * travel;
    const double qy = static_cast<double>(r.endPoint.y) + r.direction.y * travel;
    const double ox = static_cast<double>(p.x) - qx, oy = static_cast<double>(p.y) - qy;
    const double along = ox * r.direction.x + oy * r.direction.y;
    if (std::abs(along) > alongFactor * travel + static_cast<double>(radius))
        return false;
    // Pythagoras, which takes the direction to be of unit length. Rounding can push the difference
    // just below zero, hence the floor.
    const double lateral2 = std::max(0.0, ox * ox + oy * oy - along * along);
    const double lateralLimit = lateralFactor * travel + static_cast<double>(radius);
    if (lateral2 > lateralLimit * lateralLimit)
        return false;
    // The heading test runs from the end point itself, not from the predicted one. Under 5 px the
    // heading of the offset is mostly rounding, and a zero offset would divide by zero below.
    const double w = std::hypot(static_cast<double>(wx), static_cast<double>(wy));
    if (w < 5.0)
        return true;
    return (static_cast<double>(wx) * r.direction.x + static_cast<double>(wy) * r.direction.y) / w >=
           std::cos(angle * M_PI / 180.0);
}

// dt must not be negative, because std::clamp needs an upper bound that is not below its lower
// one; AssignMotionChain checks this before calling.
bool Detector::MatchCutShort(const Point& p, const Tracking::TerminatedRecord& r, double dt) const
{
    // A fragment too short to show a direction must be followed by one that
    // begins near its end. One seen in a few frames that ended as damaged
    // parts were held still was cut short, and where its mover went unseen
    // is unknown: anywhere within the search radius will do. A fragment of
    // a frame or two (less than one and a half frame intervals) is as
    // likely the damage itself; one of three frames is not (a blinking
    // aircraft whose blink damage cut after three frames went out as a
    // meteor on its own).
    const double cut = std::clamp(options.TrackingRemoveTime, 0.0, dt);
    // Some of the time just after the end must have gone unseen. At a frame interval of 0.04 s the
    // length limit is 0.06 s, so two neighbouring frames (0.04 s) fail and three (0.08 s) pass.
    if (r.hasDirection || r.endTime - r.startTime < 1.5 * scene.frameInterval || !(cut > 0.0) ||
        !(UnseenTime(r.endTime, r.endTime + cut) > 0.0))
        return false;
    const int64_t radius = std::max<int64_t>(options.PersistenceSearchRadius, 20);
    const int64_t wx = p.x - r.endPoint.x, wy = p.y - r.endPoint.y;
    return wx * wx + wy * wy < radius * radius;
}

// Catches a sharp turn that the direction test would refuse: direction plays no part here, only
// closeness after a gap of at most half a second.
bool Detector::MatchTightTurn(const MovingRegion& region, const Tracking::TerminatedRecord& r, double dt) const
{
    if (dt < 0.0 || dt > 0.5)
        return false;
    const double s = ResolutionScale();
    const auto m = static_cast<int64_t>(std::ceil(8.0 * s));
    const Rect& a = region.rect;
    const Rect& b = r.lastRect;
    // The last rectangle is grown by the margin on each side and must then overlap the new one. At
    // scale 1, with a last right edge at 120, a new left edge at 127 passes and one at 128 does
    // not.
    if (b.left - m < a.right && a.left < b.right + m && b.top - m < a.bottom && a.top < b.bottom + m)
        return true;
    const Point c = RectCenter(a);
    const double dx = static_cast<double>(c.x - r.endPoint.x), dy = static_cast<double>(c.y - r.endPoint.y);
    return dx * dx + dy * dy <= (20.0 * s) * (20.0 * s);
}

// Lends the chain's direction to a fragment that has none of its own. The work is done on a copy,
// so the stored record stays as it was, and a fragment with its own direction keeps it.
Detector::Tracking::TerminatedRecord Detector::WithAggregateMotionChainDirection(
    const Tracking::TerminatedRecord& r, const Tracking::MotionChain& chain) const
{
    Tracking::TerminatedRecord copy = r;
    if (!r.hasDirection && !chain.ambiguous && chain.fragments.size() >= 2 && UsableDirection(chain)) {
        copy.direction = chain.direction;
        copy.speed = chain.speed;
        copy.hasDirection = true;
    }
    return copy;
}

// Builds the record that a new object is compared with when the candidate track is still held by
// an object. The result is meaningful only when this returns true.
bool Detector::MakeChainAnchor(const Object& object, Tracking::TerminatedRecord& anchor) const
{
    if ((object.type != Moving && object.type != Static) || object.trajectory.empty())
        return false;
    const Tracking::MotionChain* chain = FindMotionChain(object.chainId);
    if (chain == nullptr || chain->points.empty())
        return false;
    if (object.type == Static && chain->fragments.empty())
        return false;
    anchor = MotionChainTailRecord(*chain);
    // Kept before the end point is overwritten below, since the direction is measured from this
    // old tail to the place where the object stands.
    const Point tail = anchor.endPoint;
    if (object.type == Static) {
        const MovingRegion& last = *object.trajectory.back();
        anchor.endPoint = RectCenter(last.rect);
        anchor.lastRect = last.rect;
        const double firstTime = object.trajectory.front()->time;
        // The position comes from the newest rectangle but the time from the first one, so the gap
        // the caller computes includes the time the object has been standing.
        anchor.endTime = firstTime;
        const double vx = static_cast<double>(anchor.endPoint.x - tail.x);
        const double vy = static_cast<double>(anchor.endPoint.y - tail.y);
        const double length = std::hypot(vx, vy);
        const double dt = firstTime - chain->lastTime;
        // A shorter move says little about heading, so the tail's own direction, if it has one, is
        // kept. From tail (100,100) to (130,140) in 0.5 s the length is 50, the direction
        // (0.6,0.8) and the speed 100.
        if (length > 10.0 && dt > 0.0) {
            anchor.direction = Simd::Point<double>(vx / length, vy / length);
            anchor.speed = length / dt;
            anchor.hasDirection = true;
        }
    }
    return true;
}

// Distance from the predicted place divided by a bound that grows with the distance travelled, so
// that candidates with different gaps and speeds can be ranked together; 0 is a perfect hit. With
// radius 20 and a travel of 40 the bound is 40, and a miss of 10 px scores 0.25.
double Detector::MatchError(const Point& p, const Tracking::TerminatedRecord& r, double dt) const
{
    double bound = std::max<double>(options.PersistenceSearchRadius, 1.0);
    double ox = static_cast<double>(p.x - r.endPoint.x), oy = static_cast<double>(p.y - r.endPoint.y);
    if (UsableDirection(r)) {
        const double travel = std::max(dt, 0.0) * r.speed;
        ox -= r.direction.x * travel;
        oy -= r.direction.y * travel;
        bound += 0.5 * travel;
    }
    return std::hypot(ox, oy) / bound;
}

// Leaves the object untouched and returns false when the chain does not exist, so callers can fall
// back to something else.
bool Detector::AttachToMotionChain(Object& object, int chainId, const Point& p, double t)
{
    Tracking::MotionChain* chain = FindMotionChain(chainId);
    if (chain == nullptr)
        return false;
    object.chainId = chainId;
    chain->dormant = false;
    AdoptEarlierStart(object, chainId, p, t);
    return true;
}

// Moves the object's start back to the earliest start among the chain's fitting fragments, and
// never forward. A fragment that fits only by tight turn or cut-short matching does not count
// here.
void Detector::AdoptEarlierStart(Object& object, int chainId, const Point& p, double t)
{
    const double nearWindow = 5.0 * options.TrackingRemoveTime;
    const Tracking::MotionChain* chain = FindMotionChain(chainId);
    for (const auto& record : scene.tracking.terminatedRecords) {
        if (!record.cleanEnd || record.chainId != chainId)
            continue;
        const double dt = t - record.endTime;
        // Gaps are measured in seen time. With a removal time of 0.2 s the window is 1 s, and a
        // gap of 1.6 s of which 0.7 s went unseen still counts as near.
        if (dt < 0.0 || dt - UnseenTime(record.endTime, t) > nearWindow)
            continue;
        const auto aggregated = chain != nullptr ? WithAggregateMotionChainDirection(record, *chain) : record;
        if (MatchTerminatedRecord(p, aggregated, dt, 0.5, 0.0) && record.startTime < object.timeStart)
            object.timeStart = record.startTime;
    }
}

// Collects candidate chains in up to two passes, near gaps first and long ones only if that finds
// nothing, then decides by how many distinct chains fit. When none fits, the object's chain id is
// left as it came in.
void Detector::AssignMotionChain(const ObjectPtr& objectPtr, const MovingRegion& region)
{
    if (!objectPtr)
        return;
    Object& object = *objectPtr;
    auto& tracking = scene.tracking;
    const Point p = RectCenter(region.rect);
    const double t = region.time;
    const double nearWindow = 5.0 * options.TrackingRemoveTime;
    const double durationCap = PendingIdleTime();
    const double longGapStart = std::max(nearWindow, 0.0);
    const bool angles = options.persistenceAngleTol > 0.0f;
    MatchList nearMatches, longMatches;
    Tracking::TerminatedRecord anchor;

    // A search radius below 1 switches matching off: both lists stay empty and the function
    // returns without touching the object.
    if (options.PersistenceSearchRadius >= 1) {
        const bool tracing = spdlog::get_level() == spdlog::level::trace;
        for (const auto& other : tracking.objects) {
            if (!other || other.get() == &object || !MakeChainAnchor(*other, anchor))
                continue;
            const double dt = t - anchor.endTime;
            // The condition is written as a negated positive test so that a NaN time also skips
            // the candidate.
            if (!(dt > 0.0 && dt - UnseenTime(anchor.endTime, t) <= nearWindow))
                continue;
            // Wider factors than for ended fragments below. With a travel of 40 and radius 20 this
            // allows 104 px along and 30 px across, against 40 and 20 there.
            const bool directional = MatchTerminatedRecord(p, anchor, dt, 2.1, 0.25);
            const bool tight = MatchTightTurn(region, anchor, dt);
            if (other->type == Static && tracing)
                spdlog::trace(
                    "[CHAIN_CAND] t={:.3f} Obj#{} anchor=Obj#{} chain={} gap={:.3f} tail=({},{}) "
                    "target=({},{}) dir=({:.3f},{:.3f}) speed={:.1f} directional={} tight={}",
                    t, object.id, other->id, anchor.chainId, dt, anchor.endPoint.x, anchor.endPoint.y, p.x, p.y,
                    anchor.direction.x, anchor.direction.y, anchor.speed, directional, tight);
            if (directional || tight)
                nearMatches.Add(anchor.chainId, MatchError(p, anchor, dt));
        }
        for (const auto& record : tracking.terminatedRecords) {
            const double dt = t - record.endTime;
            // Unlike the loop above, a gap of exactly zero is accepted.
            if (!(dt >= 0.0 && dt - UnseenTime(record.endTime, t) <= nearWindow) || record.chainId < 0)
                continue;
            const Tracking::MotionChain* chain = FindMotionChain(record.chainId);
            if (chain == nullptr || !(chain->dormant || chain->durationExceeded))
                continue;
            const auto aggregated = WithAggregateMotionChainDirection(record, *chain);
            // One passing test is enough. A fragment that has borrowed the chain's direction is
            // refused by MatchCutShort, which takes only those without one.
            if (MatchTerminatedRecord(p, aggregated, dt, 0.5, 0.0) || MatchTightTurn(region, aggregated, dt) ||
                MatchCutShort(p, aggregated, dt))
                nearMatches.Add(record.chainId, MatchError(p, aggregated, dt));
        }
        // Long gaps are bridged by extrapolation alone, so they need the angle test switched on;
        // without it MatchTerminatedRecord would ignore direction.
        if (nearMatches.entries.empty() && durationCap > 0.0 && angles) {
            for (const auto& other : tracking.objects) {
                if (!other || other.get() == &object || !MakeChainAnchor(*other, anchor))
                    continue;
                const double dt = t - anchor.endTime;
                const double seen = dt - UnseenTime(anchor.endTime, t);
                // The seen gap must lie above the near window and at or below the cap, so a cap no
                // larger than the near window lets nothing through. Closeness without a direction
                // is not enough here.
                if (seen <= durationCap && seen > longGapStart && UsableDirection(anchor) &&
                    MatchTerminatedRecord(p, anchor, dt, 0.5, 0.0))
                    longMatches.Add(anchor.chainId, MatchError(p, anchor, dt));
            }
            for (const auto& record : tracking.terminatedRecords) {
                if (record.chainId < 0)
                    continue;
                const Tracking::MotionChain* chain = FindMotionChain(record.chainId);
                if (chain == nullptr || !(chain->dormant || chain->durationExceeded))
                    continue;
                const auto aggregated = WithAggregateMotionChainDirection(record, *chain);
                const double dt = t - record.endTime;
                const double seen = dt - UnseenTime(record.endTime, t);
                if (UsableDirection(aggregated) && seen > longGapStart && seen <= durationCap &&
                    MatchTerminatedRecord(p, aggregated, dt, 0.5, 0.0))
                    longMatches.Add(record.chainId, MatchError(p, aggregated, dt));
            }
        }
    }

    const auto& near = nearMatches.entries;
    const auto& longGap = longMatches.entries;
    // A single near chain is joined outright, whatever its error.
    if (near.size() == 1) {
        if (!AttachToMotionChain(object, near[0].chainId, p, t))
            object.chainId = -1;
        return;
    }
    if (near.empty() && longGap.empty())
        return;
    // A single long-gap match is not joined: the object gets a new chain that only points to the
    // older one as its parent, and its start time stays.
    if (near.empty() && longGap.size() == 1) {
        const int id = CreateMotionChain(false);
        object.chainId = id;
        if (id >= 0)
            FindMotionChain(id)->parentChainId = longGap[0].chainId;
        return;
    }

    // From here on the chosen list holds at least two chains, since the smaller cases have
    // returned.
    const bool fromNear = near.size() >= 2;
    const auto& list = fromNear ? near : longGap;

    // A candidate chain that already outlasted the duration limit wins, so
    // that the limit keeps applying to the continued track.
    const Tracking::MotionChain* latest = nullptr;
    double latestTime = -std::numeric_limits<double>::infinity();
    bool tie = false;
    for (const auto& entry : list) {
        const Tracking::MotionChain* chain = FindMotionChain(entry.chainId);
        if (chain == nullptr || !chain->durationExceeded)
            continue;
        const double last = std::isfinite(chain->lastTime) ? chain->lastTime : -std::numeric_limits<double>::infinity();
        // The most recently active chain wins, and times within 1e-9 of each other are a tie. A
        // later chain clears a tie found among older ones.
        if (latest == nullptr || last > latestTime + 1e-9) {
            latest = chain;
            latestTime = last;
            tie = false;
        } else if (last >= latestTime - 1e-9) {
            tie = true;
        }
    }
    if (latest != nullptr && !tie) {
        object.chainId = latest->id;
        FindMotionChain(latest->id)->dormant = false;
        return;
    }
    // Several such chains ended at the same moment, so none can be preferred. A new chain carries
    // the exceeded mark on, which keeps the limit in force.
    if (latest != nullptr) {
        const int id = CreateMotionChain(false);
        object.chainId = id;
        if (id >= 0)
            FindMotionChain(id)->durationExceeded = true;
        return;
    }

    size_t best = 0;
    for (size_t i = 1; i < list.size(); ++i)
        if (list[i].error < list[best].error)
            best = i;
    double second = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < list.size(); ++i)
        if (i != best)
            second = std::min(second, list[i].error);
    const double first = list[best].error;
    const int winner = list[best].chainId;
    // The runner-up must be at least half as bad again: 0.2 against 0.35 is clear, 0.2 against
    // 0.25 is not. The last condition stops two perfect hits from passing, as 0 >= 1.5 * 0 holds.
    const bool clear = std::isfinite(first) && winner >= 0 && second >= 1.5 * first && second > 1e-9;
    if (clear && fromNear && AttachToMotionChain(object, winner, p, t)) {
        spdlog::trace("[CHAIN] t={:.3f} Obj#{} resolved {} matches to chain={} err={:.3f} second={:.3f}", t, object.id,
                      near.size(), winner, first, second);
        return;
    }
    // Even a clear winner across a long gap is linked as parent and not joined, as with a single
    // match.
    if (clear && !fromNear) {
        const int id = CreateMotionChain(false);
        if (id >= 0) {
            object.chainId = id;
            FindMotionChain(id)->parentChainId = winner;
            return;
        }
    }

    // Also reached when joining or creating a chain failed above. The object takes the earliest
    // fitting start over all candidates; long-gap matches lie outside the window of
    // AdoptEarlierStart, so they leave the start alone.
    object.chainId = CreateMotionChain(true);
    for (const auto& entry : list)
        AdoptEarlierStart(object, entry.chainId, p, t);
}

}  // namespace Simd::Motion
