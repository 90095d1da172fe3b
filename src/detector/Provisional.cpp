// Provisional chain associations and the reassembly of insect-like chains.
//
// Chain assignment may link a new chain to a predecessor seen long ago; the
// link is settled here once the new chain has a direction of its own. Before
// waiting meteor candidates are released, chain fragments that follow one
// another closely are joined into trajectories, and a trajectory with the
// shape of an insect takes its waiting candidates down with it.
#include "detector/Detector.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace Simd::Motion {

namespace {

using Chain = Detector::Tracking::MotionChain;
using ChainPoint = Detector::Tracking::MotionChainPoint;

// One object's run of points inside a chain.
struct ChainSegment {
    uint64_t chainIndex = 0;  // position of the chain in the store
    int32_t chainId = -1;
    double startTime = 0.0;
    double endTime = 0.0;
    int64_t startX = 0, startY = 0;
    int64_t endX = 0, endY = 0;
    double speed = 0.0;  // first to last point over the run's time
};

// One insect trajectory whose chains are merged into the base chain.
struct ReassembledGroup {
    int32_t baseChainId = -1;
    std::vector<int32_t> otherChainIds;  // in member order
    uint64_t chains = 0;
    uint64_t fragments = 0;  // distinct object ids over the members
    uint64_t points = 0;     // merged points, equal ones dropped
    double displacement = 0.0;
    double winding = 0.0;
    double lateralPx = 0.0;  // 0 when the wander test fired
};

// The cheapest link of a segment to another one.
struct BestLink {
    size_t segment = 0;
    double cost = std::numeric_limits<double>::infinity();
    bool found = false;
};

// Limits of the insect shape test.
struct InsectLimits {
    double g = 1.0;             // reject scale
    float maxDeviation = 0.0f;  // deviation ratio limit
    double turnLimit = 0.0;     // degrees; 0 or less disables the turn test
};

// Disjoint sets over chain positions.
class ChainSets {
public:
    explicit ChainSets(size_t count) : parent_(count) { std::iota(parent_.begin(), parent_.end(), size_t{0}); }

    size_t Root(size_t i)
    {
        while (parent_[i] != i) {
            parent_[i] = parent_[parent_[i]];
            i = parent_[i];
        }
        return i;
    }

    void Join(size_t a, size_t b)
    {
        a = Root(a);
        b = Root(b);
        if (a != b)
            parent_[std::max(a, b)] = std::min(a, b);
    }

private:
    std::vector<size_t> parent_;
};

// Splits a chain's points into runs of one object and adds each usable run.
void AppendChainSegments(const Chain& chain, size_t chainIndex, std::vector<ChainSegment>& segments)
{
    const auto& points = chain.points;
    size_t begin = 0;
    while (begin < points.size()) {
        size_t end = begin + 1;
        while (end < points.size() && points[end].objectId == points[begin].objectId)
            ++end;
        const ChainPoint& first = points[begin];
        const ChainPoint& last = points[end - 1];
        if (end - begin >= 2 && std::isfinite(first.time) && std::isfinite(last.time) && last.time > first.time) {
            ChainSegment segment;
            segment.chainIndex = chainIndex;
            segment.chainId = chain.id;
            segment.startTime = first.time;
            segment.endTime = last.time;
            segment.startX = first.x;
            segment.startY = first.y;
            segment.endX = last.x;
            segment.endY = last.y;
            const double dx = static_cast<double>(last.x) - first.x, dy = static_cast<double>(last.y) - first.y;
            segment.speed = std::sqrt(dx * dx + dy * dy) / (last.time - first.time);
            segments.push_back(segment);
        }
        begin = end;
    }
}

// The same shape tests as a chain's evaluation, applied to a trajectory
// reassembled from several chains: no duration test and no exemption for
// ambiguity. Fills the group's figures.
bool InsectLike(const std::vector<ChainPoint>& points, size_t fragments, const InsectLimits& limits,
                ReassembledGroup& group)
{
    const double g = limits.g;
    const ChainPathFigures path = MeasureChainPath(points);
    const double d = path.displacement;
    group.displacement = d;
    group.winding = path.winding;
    if (std::isfinite(path.winding) && path.pathLength >= 60.0 * g && path.winding > 2.5) {
        group.lateralPx = 0.0;
        return true;
    }
    const double m = std::max(path.crossMax, -path.crossMin);
    if (d > 0.0 && std::isfinite(d))
        group.lateralPx = m / d;
    const size_t n = points.size();
    if (n >= 8 && std::isfinite(d) && d > 0.0) {
        const bool twoSided = d >= 100.0 * g && path.crossMin <= -8.0 * g * d && path.crossMax >= 8.0 * g * d;
        if (twoSided || (d >= 280.0 * g && group.lateralPx > std::max(0.045 * d, 12.0 * g)))
            return true;
    }
    if (!(d >= 20.0 * g))
        return false;
    // The ratio is held in single precision, as a chain's own evaluation
    // holds it, so both judge a trajectory at the limit alike.
    if (static_cast<float>(m / (d * d)) > limits.maxDeviation)
        return true;
    if (fragments >= 3 && n >= 8 && d >= 200.0 * g && group.lateralPx > 8.0 * g)
        return true;
    return fragments >= 4 && n >= 10 && limits.turnLimit > 0.0 && ChainTurnDegrees(points, 20.0 * g) > limits.turnLimit;
}

}  // namespace

std::vector<int32_t> Detector::ConfirmedExtendedPredecessors(const Tracking::MotionChain& chain) const
{
    std::vector<int32_t> confirmed;
    if (chain.points.empty() || !chain.hasDirection)
        return confirmed;
    const double durationCap = PendingIdleTime();
    const double angle = options.persistenceAngleTol;
    const double longGapStart = std::max(5.0 * options.TrackingRemoveTime, 0.0);
    if (!(durationCap > 0.0 && angle > 0.0 && std::isfinite(chain.speed) && chain.speed > 0.0))
        return confirmed;
    const Point p0(chain.points.front().x, chain.points.front().y);
    const double t0 = chain.points.front().time;
    const double minCosine = std::cos(angle * M_PI / 180.0);
    for (const auto& other : scene.tracking.motionChains) {
        if (other.id == chain.id || other.points.empty() || !UsableDirection(other))
            continue;
        const double gap = t0 - other.lastTime;
        if (!(gap <= durationCap && gap > longGapStart))
            continue;
        // Match against the predecessor's tail the way chain assignment does.
        if (!MatchTerminatedRecord(p0, MotionChainTailRecord(other), gap, 0.5, 0.0))
            continue;
        const double ratio = chain.speed / other.speed;
        const double cosine = chain.direction.x * other.direction.x + chain.direction.y * other.direction.y;
        if (!(ratio >= 0.5 && ratio <= 2.0) || !(std::isfinite(cosine) && cosine >= minCosine))
            continue;
        if (std::find(confirmed.begin(), confirmed.end(), other.id) == confirmed.end())
            confirmed.push_back(other.id);
    }
    return confirmed;
}

void Detector::ResolveProvisionalAssociations(double now, bool finishing)
{
    auto& linked = scene.linkedChainIds;
    linked.clear();
    for (const auto& chain : scene.tracking.motionChains)
        if (chain.parentChainId >= 0)
            linked.push_back(chain.id);
    const double durationCap = PendingIdleTime();
    for (const int32_t id : linked) {
        // Merges earlier in this pass may have removed the chain or its link.
        Tracking::MotionChain* chain = FindMotionChain(id);
        if (chain == nullptr || chain->parentChainId < 0)
            continue;
        const int32_t parentId = chain->parentChainId;
        const Tracking::MotionChain* parent = FindMotionChain(parentId);
        if (parent == nullptr) {
            chain->ambiguous = true;
            chain->parentChainId = -1;
            continue;
        }
        const bool parentBad = !UsableDirection(*parent);
        if (chain->hasDirection) {
            if (!UsableDirection(*chain) || parentBad) {
                chain->ambiguous = true;
                chain->parentChainId = -1;
                continue;
            }
            const std::vector<int32_t> confirmed = ConfirmedExtendedPredecessors(*chain);
            if (confirmed.size() == 1 && confirmed.front() == parentId) {
                MergeMotionChainIds(parentId, id, false);
            } else {
                // A doubt recorded earlier (merged objects) is kept.
                chain->ambiguous = chain->ambiguous || confirmed.size() >= 2;
                chain->parentChainId = -1;
            }
            continue;
        }
        if (parentBad) {
            chain->ambiguous = true;
            chain->parentChainId = -1;
            continue;
        }
        const double silence = now - chain->lastTime;
        if (finishing || !std::isfinite(silence) || silence < 0.0 || silence >= durationCap)
            chain->parentChainId = -1;
    }
}

void Detector::ReassemblePendingInsectChains(double now, bool finishing, double idle)
{
    const double radius = options.PersistenceSearchRadius;
    if (!(options.MaxDeviationRatio > 0.0f && radius >= 1.0))
        return;
    auto& chains = scene.tracking.motionChains;
    if (!finishing) {
        const bool due = std::any_of(chains.begin(), chains.end(), [&](const Tracking::MotionChain& chain) {
            const double silence = now - chain.lastTime;
            return !chain.pending.empty() && std::isfinite(silence) && silence >= idle;
        });
        if (!due)
            return;
    }

    // Runs of one object in chains that may take part. Damage holds what it
    // struck where it struck, so a chain seen only in frames with parts held
    // may be nothing that flew, and ties no path together.
    const auto frameFactor = static_cast<int64_t>(std::max<uint64_t>(scene.model.scale, 1));
    std::vector<ChainSegment> segments;
    for (size_t i = 0; i < chains.size(); ++i) {
        const auto& chain = chains[i];
        if (chain.ambiguous || chain.points.size() < 2)
            continue;
        if (std::all_of(chain.points.begin(), chain.points.end(),
                        [&](const ChainPoint& p) { return SeenWithPartsHeld(p.time); }))
            continue;
        const bool belowBoundary = std::any_of(chain.points.begin(), chain.points.end(), [&](const ChainPoint& p) {
            return static_cast<int64_t>(p.y) * frameFactor > BottomMaskBoundaryY;
        });
        if (!belowBoundary)
            AppendChainSegments(chain, i, segments);
    }
    if (segments.size() < 2)
        return;

    // Each segment's cheapest successor and predecessor on another chain.
    const double s = ResolutionScale();
    const double r0 = std::max(s * radius, 20.0 * s);
    std::vector<BestLink> next(segments.size()), previous(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        const ChainSegment& a = segments[i];
        for (size_t j = 0; j < segments.size(); ++j) {
            const ChainSegment& b = segments[j];
            if (i == j || a.chainId == b.chainId)
                continue;
            const double gap = b.startTime - a.endTime;
            if (!(gap > 0.0 && gap <= 0.5))
                continue;
            const double dx = static_cast<double>(b.startX - a.endX), dy = static_cast<double>(b.startY - a.endY);
            const double dist = std::sqrt(dx * dx + dy * dy);
            // The gap is bridged at the slower piece's pace: a fast piece
            // (a meteor) does not reach out to a slow one far off its end
            // (an aircraft's next blink), which is another mover.
            const double allowed = std::min(std::min(a.speed, b.speed) * gap + r0, 4.0 * r0);
            if (!(allowed > 0.0 && dist <= allowed))
                continue;
            const double cost = 0.1 * gap + dist / allowed;
            if (cost < next[i].cost)
                next[i] = {j, cost, true};
            if (cost < previous[j].cost)
                previous[j] = {i, cost, true};
        }
    }

    // Chains joined by mutual or cheap links form trajectories.
    ChainSets sets(chains.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        const BestLink& forward = next[i];
        if (forward.found &&
            ((previous[forward.segment].found && previous[forward.segment].segment == i) || forward.cost <= 0.75))
            sets.Join(segments[i].chainIndex, segments[forward.segment].chainIndex);
        const BestLink& backward = previous[i];
        if (backward.found && backward.cost <= 0.75)
            sets.Join(segments[backward.segment].chainIndex, segments[i].chainIndex);
    }
    std::vector<std::vector<size_t>> members(chains.size());
    for (size_t i = 0; i < chains.size(); ++i)
        members[sets.Root(i)].push_back(i);

    const InsectLimits limits{
        MotionChainRejectScale(), options.MaxDeviationRatio,
        options.MotionChainHeadingTol >= 0.0f ? options.MotionChainHeadingTol : options.persistenceAngleTol};
    std::vector<ReassembledGroup> insects;
    std::vector<ChainPoint> merged;
    std::vector<int32_t> fragments;
    for (const auto& group : members) {
        if (group.size() < 2 ||
            std::none_of(group.begin(), group.end(), [&](size_t i) { return !chains[i].pending.empty(); }))
            continue;
        merged.clear();
        fragments.clear();
        const Tracking::MotionChain* base = nullptr;
        for (const size_t i : group) {
            const auto& chain = chains[i];
            merged.insert(merged.end(), chain.points.begin(), chain.points.end());
            for (const int32_t fragment : chain.fragments)
                if (std::find(fragments.begin(), fragments.end(), fragment) == fragments.end())
                    fragments.push_back(fragment);
            if (!chain.points.empty() &&
                (base == nullptr || base->points.empty() || chain.points.front().time < base->points.front().time))
                base = &chain;
        }
        if (merged.size() < 6 || fragments.size() < 2)
            continue;
        std::sort(merged.begin(), merged.end(), ChainPointBefore);
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());

        ReassembledGroup insect;
        if (!InsectLike(merged, fragments.size(), limits, insect))
            continue;
        insect.baseChainId = base->id;
        for (const size_t i : group)
            if (chains[i].id != base->id)
                insect.otherChainIds.push_back(chains[i].id);
        insect.chains = group.size();
        insect.fragments = fragments.size();
        insect.points = merged.size();
        insects.push_back(std::move(insect));
    }

    for (const auto& insect : insects) {
        for (const int32_t other : insect.otherChainIds)
            MergeMotionChainIds(insect.baseChainId, other, false);
        Tracking::MotionChain* chain = FindMotionChain(insect.baseChainId);
        if (chain == nullptr)
            continue;
        spdlog::debug(
            "Builtin cached trajectory reassembled as insect: chain={} chains={} fragments={} points={} "
            "displacement={:.1f} winding={:.2f} lateral={:.1f}",
            insect.baseChainId, insect.chains, insect.fragments, insect.points, insect.displacement, insect.winding,
            insect.lateralPx);
        RejectPendingGroup(*chain, "chain_reassembled_shape_pending", false);
    }
}

}  // namespace Simd::Motion
