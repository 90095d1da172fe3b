// Motion chains: the store of chains that tie the fragments of one track
// together, and its maintenance (create, append, direction, thinning, merge,
// capacity eviction, pruning).
#include "detector/Detector.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Simd::Motion {

namespace {

using Chain = Detector::Tracking::MotionChain;
using ChainPoint = Detector::Tracking::MotionChainPoint;

// A chain that reaches this many points is thinned to about half and keeps growing, so its points
// still span its whole life, with the older ones further apart.
constexpr size_t kMaxChainPoints = 192;
// Object ids past this count are left out of a chain's fragment list; their points are still
// stored.
constexpr size_t kMaxFragments = 16;

// Sets a unit direction and speed from a displacement when it is long enough.
bool SetDirection(double dx, double dy, double dt, Simd::Point<double>& direction, double& speed)
{
    const double dist = std::sqrt(dx * dx + dy * dy);
    // Written as a negated condition so that a NaN distance or time fails too. On failure the two
    // outputs stay as they were. A move of (30, 40) in 0.5 s gives distance 50, direction (0.6,
    // 0.8) and speed 100.
    if (!(dist > 10.0 && dt > 0.0))
        return false;
    direction = Simd::Point<double>(dx / dist, dy / dist);
    speed = dist / dt;
    return true;
}

// Only objects of these two types carry a chain: an object of another type neither extends one nor
// keeps it from going dormant.
bool LiveType(int32_t type)
{
    return type == Detector::Moving || type == Detector::Confirmed;
}

}  // namespace

bool ChainPointBefore(const ChainPoint& a, const ChainPoint& b)
{
    // Frame times come from the caller and may be NaN; a plain < on them
    // would break the strict weak order that std::sort relies on.
    const bool aNan = std::isnan(a.time), bNan = std::isnan(b.time);
    // Exactly one time is NaN: the point with a real time goes first, so NaN times gather at the
    // end.
    if (aNan != bNan)
        return bNan;
    // Two NaN times count as equal here and fall through to the id and the coordinates, as two
    // equal real times do.
    if (!aNan && a.time != b.time)
        return a.time < b.time;
    if (a.objectId != b.objectId)
        return a.objectId < b.objectId;
    if (a.x != b.x)
        return a.x < b.x;
    return a.y < b.y;
}

bool UsableDirection(const Chain& chain)
{
    return chain.hasDirection && std::isfinite(chain.speed) && chain.speed > 0.0 && std::isfinite(chain.direction.x) &&
           std::isfinite(chain.direction.y);
}

Detector::Tracking::MotionChain* Detector::FindMotionChain(int id)
{
    return const_cast<Tracking::MotionChain*>(static_cast<const Detector*>(this)->FindMotionChain(id));
}

// Binary search, so the store must stay sorted by id. The pointer leads into the vector: inserting
// or erasing a chain can invalidate it.
const Detector::Tracking::MotionChain* Detector::FindMotionChain(int id) const
{
    // A negative id means that an object or record has no chain.
    if (id < 0)
        return nullptr;
    const auto& chains = scene.tracking.motionChains;
    auto it = std::lower_bound(chains.begin(), chains.end(), id,
                               [](const Chain& chain, int value) { return chain.id < value; });
    if (it == chains.end() || it->id != id)
        return nullptr;
    return &*it;
}

void Detector::RemoveAllMotionChains()
{
    scene.tracking.motionChains.clear();
}

size_t Detector::MotionChainCapacity() const
{
    // Zero or less selects the default; other values are held to 32..1024, so a limit of 10 still
    // gives room for 32 chains.
    if (options.MotionChainLimit <= 0)
        return 128;
    return static_cast<size_t>(std::clamp(options.MotionChainLimit, 32, 1024));
}

// Makes room first when the store is full, by pruning old chains and then by evicting one. Returns
// -1 when no chain may go; no id is used up in that case.
int Detector::CreateMotionChain(bool ambiguous)
{
    auto& tracking = scene.tracking;
    const size_t capacity = MotionChainCapacity();
    // Several chains may be asked for in one step; the prune runs once per scene time, since its
    // outcome depends mostly on elapsed time.
    if (tracking.motionChains.size() >= capacity && scene.time != tracking.lastChainPruneTime) {
        PruneMotionChains(scene.time);
        tracking.lastChainPruneTime = scene.time;
    }
    // A chain that starts out ambiguous may push out only another ambiguous one, while an
    // unambiguous newcomer may replace either kind.
    if (tracking.motionChains.size() >= capacity && !EvictMotionChainForCapacity(ambiguous))
        return -1;
    Chain chain;
    chain.id = TakeNextId(tracking.nextMotionChainId);
    chain.ambiguous = ambiguous;
    // Ids only grow, so appending keeps the store sorted; after a wrap of
    // the id counter the new chain is inserted in its place instead.
    auto& chains = tracking.motionChains;
    auto at = std::lower_bound(chains.begin(), chains.end(), chain.id,
                               [](const Chain& c, int value) { return c.id < value; });
    const int id = chain.id;
    // The insertion can move every chain in memory, so callers get the id and must look the chain
    // up again.
    chains.insert(at, std::move(chain));
    return id;
}

void Detector::AppendMotionChainPoint(Tracking::MotionChain& chain, const MovingRegion& region, int objectId)
{
    const Point centre = RectCenter(region.rect);
    const ChainPoint point{region.time, static_cast<int32_t>(centre.x), static_cast<int32_t>(centre.y), objectId};
    // Only the newest point is compared. A repeat returns before the fragment list and the last
    // rectangle and time are touched.
    if (!chain.points.empty() && chain.points.back() == point)
        return;
    // Thinning comes before the push, so the list never grows past its limit here: 192 points
    // become 97, and the new one makes 98.
    if (chain.points.size() >= kMaxChainPoints)
        DecimateMotionChainPoints(chain.points);
    chain.points.push_back(point);
    if (chain.fragments.size() < kMaxFragments &&
        std::find(chain.fragments.begin(), chain.fragments.end(), objectId) == chain.fragments.end())
        chain.fragments.push_back(objectId);
    chain.lastRect = region.rect;
    chain.lastTime = region.time;
}

// Keeps every second point from the first on, and the last one. Six points 0..5 become 0, 2, 4, 5;
// five become 0, 2, 4. A list of three or more always gets shorter, which the merge loop relies on
// to end.
void Detector::DecimateMotionChainPoints(std::vector<Tracking::MotionChainPoint>& points)
{
    if (points.size() < 3)
        return;
    // Copied by value, because the resize below can cut the original off.
    const ChainPoint last = points.back();
    size_t kept = 0;
    for (size_t i = 0; i < points.size(); i += 2)
        points[kept++] = points[i];
    points.resize(kept);
    if (!(points.back() == last))
        points.push_back(last);
}

// Takes the direction from recent points first, so that a turn shows soon, and falls back to the
// whole chain for a mover too slow to cover enough ground in that stretch.
void Detector::UpdateMotionChainDirection(Tracking::MotionChain& chain)
{
    // Cleared first, so a chain that no longer moves far enough does not keep an old direction.
    chain.direction = Simd::Point<double>();
    chain.speed = 0.0;
    chain.hasDirection = false;
    const auto& points = chain.points;
    const size_t n = points.size();
    if (n < 2)
        return;
    const ChainPoint& last = points.back();
    const auto tryBase = [&](const ChainPoint& base) {
        return SetDirection(static_cast<double>(last.x) - base.x, static_cast<double>(last.y) - base.y,
                            last.time - base.time, chain.direction, chain.speed);
    };
    // The base is the eighth point from the end, or the first point of a shorter chain. At 1 pixel
    // a step those 7 steps give only 7 pixels, below the required distance.
    if (tryBase(points[n >= 8 ? n - 8 : 0])) {
        chain.hasDirection = true;
        return;
    }
    // With eight points or fewer the first point has just been tried. With 20 points at 1 pixel a
    // step it gives 19 pixels, which is enough.
    if (n >= 9 && tryBase(points[0]))
        chain.hasDirection = true;
}

bool Detector::ChainCarried(int id) const
{
    const auto& objects = scene.tracking.objects;
    // The test for a non-negative id keeps a query for -1 from matching objects without a chain.
    return std::any_of(objects.begin(), objects.end(), [&](const ObjectPtr& object) {
        return object && object->chainId >= 0 && object->chainId == id && LiveType(object->type);
    });
}

void Detector::LeaveForAChainOfItsOwn(const ObjectPtr& object)
{
    // Noted before the withdrawal, because the chain left behind is looked up by it afterwards.
    const int id = object->chainId;
    spdlog::debug("[CHAIN] t={:.3f} Obj#{} goes another way than chain={}: leaves it", scene.time, object->id, id);
    WithdrawFromMotionChain(object);
    // The start it took over from the chain was never its own.
    object->timeStart = object->trajectory.front()->time;
    // Other live objects may still carry the chain, so it goes dormant only when none is left.
    if (Chain* left = FindMotionChain(id))
        left->dormant = !ChainCarried(id);
}

// Brings the object's chain up to date with its trajectory. chainPointCount tells how many regions
// are already accounted for: with 12 regions and a count of 9, only regions 9, 10 and 11 are
// appended.
void Detector::UpdateMotionChain(const ObjectPtr& object)
{
    if (!object || !LiveType(object->type))
        return;
    Chain* chain = FindMotionChain(object->chainId);
    if (chain != nullptr && GoesAnotherWay(*chain, *object)) {
        LeaveForAChainOfItsOwn(object);
        chain = nullptr;
    }
    size_t start = 0;
    if (chain != nullptr) {
        start = static_cast<size_t>(object->chainPointCount);
    } else {
        // A single region shows no movement yet, so the chain waits for the second.
        if (object->trajectory.size() < 2)
            return;
        const int id = CreateMotionChain(false);
        // The store is full and nothing could be evicted. The object goes on without a chain and
        // asks again at its next update.
        if (id < 0) {
            object->chainId = -1;
            return;
        }
        object->chainId = id;
        object->chainPointCount = 0;
        chain = FindMotionChain(id);
    }
    const auto& trajectory = object->trajectory;
    for (size_t i = start; i < trajectory.size(); ++i)
        AppendMotionChainPoint(*chain, *trajectory[i], object->id);
    object->chainPointCount = trajectory.size();
    if (!trajectory.empty()) {
        // Set from the trajectory even when the loop appended nothing, so the tail that later
        // fragments are matched against is this object's newest region.
        chain->lastRect = trajectory.back()->rect;
        chain->lastTime = trajectory.back()->time;
        UpdateMotionChainDirection(*chain);
    }
}

// Needs a trajectory with at least one region. With just one, the displacement is zero and the
// record gets no direction.
Detector::Tracking::TerminatedRecord Detector::MakeTerminatedRecord(const ObjectPtr& object) const
{
    Tracking::TerminatedRecord record;
    const auto& trajectory = object->trajectory;
    const MovingRegion& last = *trajectory.back();
    record.endPoint = RectCenter(last.rect);
    record.endTime = last.time;
    record.startTime = object->timeStart;
    record.lastRect = last.rect;
    record.chainId = object->chainId;
    record.cleanEnd = true;
    const size_t n = trajectory.size();
    const auto tryBase = [&](const MovingRegion& base) {
        const Point b = RectCenter(base.rect);
        return SetDirection(static_cast<double>(record.endPoint.x - b.x), static_cast<double>(record.endPoint.y - b.y),
                            record.endTime - base.time, record.direction, record.speed);
    };
    // The base is the fifth region from the end, four steps back. The first region is tried
    // separately only from six regions on, as for five or fewer it is the same one.
    if (tryBase(*trajectory[n >= 5 ? n - 5 : 0]))
        record.hasDirection = true;
    else if (n >= 6 && tryBase(*trajectory[0]))
        record.hasDirection = true;
    return record;
}

// The chain's tail as a record to match later fragments against; it has no
// clean end because the chain may still grow.
Detector::Tracking::TerminatedRecord Detector::MotionChainTailRecord(const Tracking::MotionChain& chain)
{
    Tracking::TerminatedRecord record;
    record.endPoint = RectCenter(chain.lastRect);
    record.lastRect = chain.lastRect;
    record.endTime = chain.lastTime;
    record.direction = chain.direction;
    record.speed = chain.speed;
    record.hasDirection = chain.hasDirection;
    record.chainId = chain.id;
    record.cleanEnd = false;
    return record;
}

// Folds the other chain into the kept one, redirects everything that names the old id and then
// erases it. Returns false, with nothing changed, when either chain is absent.
bool Detector::MergeMotionChainIds(int keepId, int otherId, bool markAmbiguous)
{
    if (otherId < 0 || FindMotionChain(otherId) == nullptr)
        return false;
    // A chain merged with itself needs no work, and its ambiguous mark is left as it is.
    if (keepId == otherId)
        return FindMotionChain(keepId) != nullptr;
    Chain* keep = FindMotionChain(keepId);
    if (keep == nullptr)
        return false;
    // Both chains are referred to inside the same vector, so no chain may be added or erased until
    // the erase at the end.
    Chain& other = *FindMotionChain(otherId);
    auto& tracking = scene.tracking;

    keep->points.insert(keep->points.end(), other.points.begin(), other.points.end());
    // The two chains may overlap in time, so their points are interleaved by time; this also
    // brings identical points together for the removal of duplicates.
    std::sort(keep->points.begin(), keep->points.end(), ChainPointBefore);
    keep->points.erase(std::unique(keep->points.begin(), keep->points.end()), keep->points.end());
    // One pass may not be enough: two full chains give 384 points, the first pass leaves 193 and
    // the second 97.
    while (keep->points.size() > kMaxChainPoints)
        DecimateMotionChainPoints(keep->points);

    for (const int32_t fragment : other.fragments) {
        if (keep->fragments.size() >= kMaxFragments)
            break;
        if (std::find(keep->fragments.begin(), keep->fragments.end(), fragment) == keep->fragments.end())
            keep->fragments.push_back(fragment);
    }

    // The tail and direction come from the chain seen last; on equal times the kept chain's stay.
    if (other.lastTime > keep->lastTime) {
        keep->lastRect = other.lastRect;
        keep->lastTime = other.lastTime;
        keep->direction = other.direction;
        keep->speed = other.speed;
        keep->hasDirection = other.hasDirection;
    }

    // Read before the candidates move over, since afterwards the kept list is no longer empty for
    // its own sake.
    const bool keepHadPending = !keep->pending.empty();
    const bool otherHadPending = !other.pending.empty();
    for (auto& candidate : other.pending)
        keep->pending.push_back(std::move(candidate));
    other.pending.clear();
    // The wait counts from the earlier start, so 12.0 and 9.5 give 9.5. If the kept chain had
    // nothing pending, its own value is out of date and is not compared.
    if (otherHadPending)
        keep->pendingSince = keepHadPending ? std::min(keep->pendingSince, other.pendingSince) : other.pendingSince;

    keep->durationExceeded = keep->durationExceeded || other.durationExceeded;
    keep->stagedCount += other.stagedCount;
    keep->releasedCount += other.releasedCount;
    keep->rejectedCount += other.rejectedCount;
    keep->overflowReleasedCount += other.overflowReleasedCount;
    keep->ambiguous = keep->ambiguous || markAmbiguous || other.ambiguous;

    for (auto& record : tracking.terminatedRecords)
        if (record.chainId == otherId)
            record.chainId = keepId;
    // Removed objects are redirected too, so none of them is left with the id of the erased chain.
    for (auto* list : {&tracking.objects, &tracking.removedObjects})
        for (const auto& object : *list)
            if (object->chainId == otherId)
                object->chainId = keepId;
    for (auto& chain : tracking.motionChains)
        if (chain.id != keepId && chain.id != otherId && chain.parentChainId == otherId)
            chain.parentChainId = keepId;
    // The kept chain would otherwise name the erased chain as its parent; pointing it at its own
    // id would make it its own parent.
    if (keep->parentChainId == otherId)
        keep->parentChainId = -1;

    // Has to follow the redirection of the objects, or the live carriers of the other chain would
    // not be counted.
    keep->dormant = !ChainCarried(keepId);
    // The limit may have been passed by either chain, so the candidates of both are rejected
    // together.
    if (keep->durationExceeded)
        RejectPendingGroup(*keep, "chain_duration_pending", true);

    auto& chains = tracking.motionChains;
    chains.erase(std::find_if(chains.begin(), chains.end(), [&](const Chain& c) { return c.id == otherId; }));
    return true;
}

// Puts both objects on one chain. When each has its own, that of the first survives and is marked
// ambiguous; when only one has a chain, the other joins it; when neither has, nothing happens.
void Detector::MergeMotionChains(const ObjectPtr& a, const ObjectPtr& b)
{
    if (!a || !b)
        return;
    const bool aExists = FindMotionChain(a->chainId) != nullptr;
    const bool bExists = FindMotionChain(b->chainId) != nullptr;
    if (!aExists && !bExists)
        return;
    if (!aExists) {
        a->chainId = b->chainId;
    } else if (!bExists || a->chainId == b->chainId) {
        b->chainId = a->chainId;
    } else {
        if (!MergeMotionChainIds(a->chainId, b->chainId, true))
            return;
        b->chainId = a->chainId;
        b->chainPointCount = b->trajectory.size();
    }
    // The trajectory so far counts as recorded, so UpdateMotionChain appends only the regions that
    // come after this.
    a->chainPointCount = a->trajectory.size();
}

// Frees one place by dropping the least valuable chain that nothing depends on. Returns false when
// there is none, or, with ambiguousOnly, when no ambiguous chain qualifies.
bool Detector::EvictMotionChainForCapacity(bool ambiguousOnly)
{
    auto& tracking = scene.tracking;
    auto& chains = tracking.motionChains;

    struct Figures {
        bool ambiguous, multiFragment, direction;
        double duration, lastObservation;
        size_t points;
    };
    const auto figures = [](const Chain& chain) {
        double duration = 0.0;
        if (!chain.points.empty()) {
            const double d = chain.lastTime - chain.points.front().time;
            // A duration that is negative or not finite counts as zero, which makes the chain a
            // likelier victim and keeps NaN out of the comparisons.
            if (std::isfinite(d) && d >= 0.0)
                duration = d;
        }
        // A chain without a finite last time ranks as the one seen longest ago.
        const double last = std::isfinite(chain.lastTime) ? chain.lastTime : -std::numeric_limits<double>::infinity();
        return Figures{chain.ambiguous,    chain.fragments.size() >= 2, UsableDirection(chain), duration, last,
                       chain.points.size()};
    };
    // True when `b` is a better eviction victim than `a`: the first
    // criterion in which they differ decides.
    const auto better = [](const Figures& a, const Figures& b) {
        // Ambiguous chains go first, then those of fewer than two fragments, then the shorter,
        // those without a usable direction, those with fewer points and those seen longest ago. A
        // 0.4 s chain with a direction goes before a 2 s chain without one, as duration is
        // compared first.
        if (a.ambiguous != b.ambiguous)
            return b.ambiguous;
        if (a.multiFragment != b.multiFragment)
            return !b.multiFragment;
        if (a.duration != b.duration)
            return b.duration < a.duration;
        if (a.direction != b.direction)
            return !b.direction;
        if (a.points != b.points)
            return b.points < a.points;
        if (a.lastObservation != b.lastObservation)
            return b.lastObservation < a.lastObservation;
        return false;
    };
    const auto evictable = [&](const Chain& chain) {
        // A chain with candidates waiting, a parent, or its duration limit passed still has a part
        // to play, so it stays however low it ranks.
        if (!chain.dormant || !chain.pending.empty() || chain.parentChainId >= 0 || chain.durationExceeded)
            return false;
        if (ambiguousOnly && !chain.ambiguous)
            return false;
        // Erasing a parent would leave its children pointing at an id that no longer exists.
        for (const auto& other : chains)
            if (other.parentChainId == chain.id)
                return false;
        for (auto* list : {&tracking.objects, &tracking.removedObjects})
            for (const auto& object : *list)
                if (object->chainId >= 0 && object->chainId == chain.id && LiveType(object->type))
                    return false;
        return true;
    };

    const Chain* chosen = nullptr;
    Figures best{};
    for (const auto& chain : chains) {
        if (!evictable(chain))
            continue;
        const Figures f = figures(chain);
        // On a full tie the earlier chain in the store, the one with the lower id, stays chosen.
        if (chosen == nullptr || better(best, f)) {
            chosen = &chain;
            best = f;
        }
    }
    if (chosen == nullptr)
        return false;
    // Copied out because the chosen chain is itself erased below.
    const int id = chosen->id;
    spdlog::debug(
        "Builtin motion-chain capacity evict chain={} ambiguous={} fragments={} points={} direction={} "
        "duration={:.3f} last_observation={:.3f}",
        id, chosen->ambiguous, chosen->fragments.size(), chosen->points.size(), best.direction, best.duration,
        best.lastObservation);
    // Records of the evicted chain go whatever their age, unlike in PruneMotionChains, so no later
    // fragment is matched to a chain that is gone.
    auto& records = tracking.terminatedRecords;
    records.erase(std::remove_if(records.begin(), records.end(), [&](const auto& r) { return r.chainId == id; }),
                  records.end());
    chains.erase(std::find_if(chains.begin(), chains.end(), [&](const Chain& c) { return c.id == id; }));
    return true;
}

// Drops chains that are dormant, uncarried, free of pending candidates and parent links, and
// unseen for longer than the retention time. With a TrackingRemoveTime of 1 s that is at least 5
// s.
void Detector::PruneMotionChains(double now)
{
    auto& tracking = scene.tracking;
    auto& chains = tracking.motionChains;
    const double retention = std::max(PendingIdleTime(), 5.0 * options.TrackingRemoveTime);
    const auto isParent = [&](int id) {
        return std::any_of(chains.begin(), chains.end(), [&](const Chain& c) { return c.parentChainId == id; });
    };
    // The ids are collected first and erased afterwards, because the checks scan the whole store
    // while the loop walks it.
    auto& removed = scene.prunedChainIds;
    removed.clear();
    for (const auto& chain : chains) {
        if (chain.pending.empty() && chain.parentChainId < 0 && !isParent(chain.id) && chain.dormant &&
            !ChainCarried(chain.id) && now - chain.lastTime > retention)
            removed.push_back(chain.id);
    }
    if (removed.empty())
        return;
    const auto wasRemoved = [&](int id) { return std::find(removed.begin(), removed.end(), id) != removed.end(); };
    chains.erase(std::remove_if(chains.begin(), chains.end(), [&](const Chain& c) { return wasRemoved(c.id); }),
                 chains.end());
    auto& records = tracking.terminatedRecords;
    // A record of a pruned chain goes only once it is older than the retention time itself; a
    // younger one stays with its chain id.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const auto& r) { return wasRemoved(r.chainId) && now - r.endTime > retention; }),
                  records.end());
}

}  // namespace Simd::Motion
