// Motion chain shape evaluation: duration limit and shape tests over all
// fragments of one track.
#include "detector/Detector.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

namespace Simd::Motion {

// Measures the path in one pass against the straight line from first to last point. For (0,0),
// (50,10), (100,0) the displacement is 100, the path about 102 and the winding about 1.02.
ChainPathFigures MeasureChainPath(const std::vector<Detector::Tracking::MotionChainPoint>& points)
{
    ChainPathFigures figures;
    if (points.empty())
        return figures;
    const auto& first = points.front();
    const auto& last = points.back();
    const double dx = static_cast<double>(last.x) - first.x;
    const double dy = static_cast<double>(last.y) - first.y;
    for (size_t i = 1; i < points.size(); ++i) {
        const double sx = static_cast<double>(points[i].x) - points[i - 1].x;
        const double sy = static_cast<double>(points[i].y) - points[i - 1].y;
        figures.pathLength += std::sqrt(sx * sx + sy * sy);
        // The cross product is the signed distance from the line times the displacement, so it
        // must be divided by the displacement to give pixels. The middle point of the example
        // gives -1000, which is 10 px to one side.
        const double c =
            (static_cast<double>(points[i].x) - first.x) * dy - (static_cast<double>(points[i].y) - first.y) * dx;
        figures.crossMax = std::max(figures.crossMax, c);
        figures.crossMin = std::min(figures.crossMin, c);
    }
    figures.displacement = std::sqrt(dx * dx + dy * dy);
    // The floor of 1 keeps a path that returns to its start from dividing by zero; a closed loop
    // of 300 px gets a winding of 300.
    figures.winding = figures.pathLength / std::max(1.0, figures.displacement);
    return figures;
}

// Angle between the heading over the first five points and that over the last five. Zero also
// stands for "too few points" or "too short to tell", so it is no proof of a straight path.
// minLength must be above zero, since both lengths are divided by.
float ChainTurnDegrees(const std::vector<Detector::Tracking::MotionChainPoint>& points, double minLength)
{
    if (points.size() < 5)
        return 0.0f;
    const auto& first = points.front();
    const auto& last = points.back();
    const auto& p4 = points[4];
    const auto& tailBase = points[points.size() - 5];
    const double hx = static_cast<double>(p4.x) - first.x, hy = static_cast<double>(p4.y) - first.y;
    const double tx = static_cast<double>(last.x) - tailBase.x, ty = static_cast<double>(last.y) - tailBase.y;
    const double head = std::sqrt(hx * hx + hy * hy);
    const double tail = std::sqrt(tx * tx + ty * ty);
    if (head < minLength || tail < minLength)
        return 0.0f;
    // Rounding can take the quotient slightly past 1, for which acos gives NaN.
    const double cosine = std::clamp((hx * tx + hy * ty) / (head * tail), -1.0, 1.0);
    return static_cast<float>(std::acos(cosine) * 180.0 / M_PI);
}

// The pixel limits in the tests below are multiplied by this factor.
double Detector::MotionChainRejectScale() const
{
    return RejectScale();
}

// Average velocity of the chain from its points before the object first showed, with the object's
// own points left out. The points are expected in time order, since the first and last ones met
// are taken as the ends.
std::optional<Detector::ChainMotion> Detector::ChainMotionBefore(const Tracking::MotionChain& chain,
                                                                 const Object& object) const
{
    if (object.trajectory.empty())
        return std::nullopt;
    const double t = object.trajectory.front()->time;
    const Tracking::MotionChainPoint* first = nullptr;
    const Tracking::MotionChainPoint* last = nullptr;
    for (const auto& point : chain.points) {
        if (point.objectId == object.id || point.time >= t)
            continue;
        if (first == nullptr)
            first = &point;
        last = &point;
    }
    if (first == nullptr)
        return std::nullopt;
    ChainMotion motion{*last, 0.0, 0.0, last->time - first->time};
    // Over a shorter span the velocity stays zero although a value is returned, so callers must
    // check the span before they trust vx and vy.
    if (motion.span >= 0.05) {
        motion.vx = (last->x - first->x) / motion.span;
        motion.vy = (last->y - first->y) / motion.span;
    }
    return motion;
}

bool Detector::FollowsChainMotion(const Tracking::MotionChain& chain, const Object& object) const
{
    // The chain's own motion: from its first to its last point before the
    // object showed, in real time (held frames went unseen, but what is in
    // the sky went on moving through them).
    const std::optional<ChainMotion> motion = ChainMotionBefore(chain, object);
    // Nothing of the chain before it: there is no motion to follow, and a
    // blotch of damage must not start a track that others continue.
    if (!motion)
        return false;
    // Too little of the chain to tell where it goes: it keeps the object.
    if (motion->span < 0.05)
        return true;
    return ShowsWhereMotionPutsIt(*motion, object);
}

// Extrapolates from the last earlier point to the object's first moment and allows a miss of 30%
// of the travel, or 12 scaled pixels if that is more. At 200 px/s and 0.5 s the travel is 100 and
// the allowance 30. The object's trajectory must not be empty, which ChainMotionBefore has
// established for both callers.
bool Detector::ShowsWhereMotionPutsIt(const ChainMotion& motion, const Object& object) const
{
    const double ahead = object.trajectory.front()->time - motion.last.time;
    const Point at = RectCenter(object.trajectory.front()->rect);
    const double off = std::hypot(motion.last.x + motion.vx * ahead - at.x, motion.last.y + motion.vy * ahead - at.y);
    const double travel = std::hypot(motion.vx, motion.vy) * ahead;
    return off <= std::max(12.0 * MotionChainRejectScale(), 0.3 * travel);
}

// True for a slow object that heads against a chain which is itself not slow and that did not show
// up where the chain was due.
bool Detector::GoesAnotherWay(const Tracking::MotionChain& chain, const Object& object) const
{
    // Enough of its own track to show a heading, not a blob's jitter.
    constexpr size_t kLeastPoints = 4;
    const auto& trajectory = object.trajectory;
    if (trajectory.size() < kLeastPoints)
        return false;
    const Point from = RectCenter(trajectory.front()->rect), to = RectCenter(trajectory.back()->rect);
    const double span = trajectory.back()->time - trajectory.front()->time;
    const double ux = static_cast<double>(to.x - from.x), uy = static_cast<double>(to.y - from.y);
    const double travelled = std::hypot(ux, uy);
    // The span is tested first because the pace divides by it.
    if (!(span > 0.0) || travelled < 6.0 * MotionChainRejectScale() || !SlowPace(travelled / span))
        return false;
    // Only a slow mover is asked about: the chain's points are looked
    // through for it alone.
    const std::optional<ChainMotion> motion = ChainMotionBefore(chain, object);
    if (!motion || motion->span < kPaceSpan || ShowsWhereMotionPutsIt(*motion, object))
        return false;
    // A negative dot product means the headings are more than 90 degrees apart: a move of (-10,3)
    // against a velocity of (80,20) gives -740.
    return !SlowPace(std::hypot(motion->vx, motion->vy)) && ux * motion->vx + uy * motion->vy < 0.0;
}

// Worked out afresh on each call from the objects now tracked, so a fragment can drop off the list
// once its look or the chain's motion changes.
std::vector<int32_t> Detector::DamageFragments(const Tracking::MotionChain& chain) const
{
    std::vector<int32_t> damage;
    for (const auto& object : scene.tracking.objects)
        if (object && object->chainId == chain.id && DamageBlotch(*object) && !FollowsChainMotion(chain, *object))
            damage.push_back(object->id);
    return damage;
}

// Changes nothing in the chain and returns the decision to the caller. A chain id that is not
// found yields a default decision.
Detector::MotionChainDecision Detector::EvaluateMotionChain(int chainId, float deviationLimit) const
{
    const Tracking::MotionChain* chain = FindMotionChain(chainId);
    if (chain == nullptr)
        return {};
    // Damage lies on no path: the chain is judged without the fragments that
    // are damage so far (an ended one has left its chain).
    const std::vector<int32_t> damage = DamageFragments(*chain);
    if (damage.empty())
        return EvaluateChainPath(*chain, chain->points, chain->fragments.size(), chain->lastTime, deviationLimit);
    std::vector<Tracking::MotionChainPoint> points;
    // Copying keeps the points in order, which the path measures depend on.
    std::copy_if(chain->points.begin(), chain->points.end(), std::back_inserter(points), [&](const auto& point) {
        return std::find(damage.begin(), damage.end(), point.objectId) == damage.end();
    });
    const size_t fragments = static_cast<size_t>(
        std::count_if(chain->fragments.begin(), chain->fragments.end(), [&](int32_t fragment) {
            return std::find(damage.begin(), damage.end(), fragment) == damage.end();
        }));
    // The end time must come from the points that remain, or a late piece of damage would stretch
    // the duration and could trip the limit.
    const double lastTime = points.empty() ? chain->lastTime : points.back().time;
    return EvaluateChainPath(*chain, points, fragments, lastTime, deviationLimit);
}

// Judges duration first, then shape. Each early return hands back what has been filled in so far,
// so a rejection for duration stands even when the path is too short for the shape tests.
Detector::MotionChainDecision Detector::EvaluateChainPath(const Tracking::MotionChain& chain,
                                                          const std::vector<Tracking::MotionChainPoint>& points,
                                                          size_t fragments, double lastTime,
                                                          float deviationLimit) const
{
    MotionChainDecision decision;
    decision.points = points.size();
    decision.fragments = fragments;

    if (!points.empty()) {
        const double d = lastTime - points.front().time;
        if (std::isfinite(d) && d >= 0.0) {
            decision.duration = d;
            const double limit = PendingIdleTime();
            // The limit applies only when at least two fragments are known to belong together; a
            // single fragment or an ambiguous chain has its duration reported but is not rejected
            // for it.
            decision.durationLimited = limit > 0.0 && !chain.ambiguous && fragments >= 2;
            decision.durationExceeded = decision.durationLimited && d > limit;
            decision.reject = decision.durationExceeded;
        }
    }
    if (chain.ambiguous || fragments == 0 || points.size() < 6)
        return decision;

    const double g = MotionChainRejectScale();
    const ChainPathFigures path = MeasureChainPath(points);
    const double cmax = path.crossMax, cmin = path.crossMin;
    decision.pathLength = path.pathLength;
    decision.displacement = path.displacement;
    decision.winding = path.winding;
    const bool multiFragment = fragments >= 2;

    // These tests come before the general ones and return at once. A limit of zero or less
    // switches off shape rejection here and at the end.
    if (deviationLimit > 0.0f) {
        if (multiFragment && std::isfinite(decision.winding) && decision.pathLength >= 60.0 * g &&
            decision.winding > 2.5) {
            decision.lateralPx = 0.0;
            decision.evaluated = decision.reject = true;
            return decision;
        }
        const double disp = decision.displacement;
        // Unlike the winding test, this one also applies to a single fragment, provided it has
        // eight points.
        if (points.size() >= 8 && std::isfinite(disp) && disp > 0.0) {
            const double lateral = std::max(cmax, -cmin) / disp;
            // Both extremes are compared after multiplying by the displacement, so this asks for
            // at least 8 scaled pixels on each side of the line, as in an S-shaped path.
            const bool twoSided = disp >= 100.0 * g && cmin <= -8.0 * g * disp && cmax >= 8.0 * g * disp;
            // A bow to one side counts only on long paths: at scale 1 and 400 px the limit is 18
            // px. From 100 to 280 px only the two-sided shape fires.
            const bool fires = disp >= 280.0 * g ? (twoSided || lateral > std::max(0.045 * disp, 12.0 * g)) : twoSided;
            if (fires) {
                decision.lateralPx = lateral;
                decision.evaluated = decision.reject = true;
                return decision;
            }
        }
    }

    if (!multiFragment || !std::isfinite(decision.displacement) || decision.displacement < 20.0 * g)
        return decision;

    // The first and last points lie on the line, so the largest |cross|
    // over all points is the larger of the two extremes.
    const double m = std::max(cmax, -cmin);
    const double disp2 = decision.displacement * decision.displacement;
    if (!std::isfinite(m / disp2))
        return decision;
    // Sideways distance relative to path length, free of scale: 10 px over a displacement of 200
    // is a cross of 2000 over 40000, or 0.05.
    decision.deviation = static_cast<float>(m / disp2);
    decision.lateralPx = m / decision.displacement;

    // With ten points the first five and last five share none, so the two headings are
    // independent.
    if (fragments >= 4 && points.size() >= 10)
        decision.turnDeg = ChainTurnDegrees(points, 20.0 * g);

    decision.evaluated = true;
    // A negative chain tolerance falls back to the general angle tolerance; a resulting limit of
    // zero turns the turn test off.
    const double turnLimit =
        options.MotionChainHeadingTol >= 0.0f ? options.MotionChainHeadingTol : options.persistenceAngleTol;
    if (deviationLimit > 0.0f) {
        // This overwrites the earlier value, so the duration result has to be repeated here or it
        // would be lost. Any one condition rejects.
        decision.reject =
            decision.durationExceeded ||
            (fragments >= 4 && turnLimit > 0.0 && points.size() >= 10 && decision.turnDeg > turnLimit) ||
            (fragments >= 3 && points.size() >= 8 && decision.displacement >= 200.0 * g &&
             decision.lateralPx > 8.0 * g) ||
            decision.deviation > deviationLimit;
    } else {
        // The shape figures are still filled in for the caller, but only duration can reject.
        decision.reject = decision.durationExceeded;
    }
    return decision;
}

}  // namespace Simd::Motion
