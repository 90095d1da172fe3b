// Meteor shape test and merge.
#include "camera/MeteorPostProcess.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace MeteorPostProcess {

namespace {

using Meteor = Simd::Motion::Detector::Meteor;

// Diagonal of a 1920 × 1080 frame: the size the thresholds are tuned for.
constexpr double kReferenceDiagonal = 2202.9071700822983;

// Thresholds grow with the frame: 1 up to 1080p, at most 4.
double ShapeScale(const Meteor& meteor)
{
    // The first frame that exists and has a non-empty gray plane decides. A 3840 × 2160 frame
    // gives 2.0, while 1280 × 720 gives about 0.67 and is raised to 1.
    for (const auto& frame : meteor.frames) {
        if (frame && frame->gray.width > 0 && frame->gray.height > 0) {
            const double w = static_cast<double>(frame->gray.width);
            const double h = static_cast<double>(frame->gray.height);
            return std::clamp(std::sqrt(w * w + h * h) / kReferenceDiagonal, 1.0, 4.0);
        }
    }
    // Without a usable frame the thresholds stay at their 1080p values.
    return 1.0;
}

double PointDistance(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    // Widened before subtracting, so that far-apart int32 coordinates cannot overflow.
    const double dx = static_cast<double>(x1) - static_cast<double>(x0);
    const double dy = static_cast<double>(y1) - static_cast<double>(y0);
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

bool MeteorShapeReject(const Meteor& meteor)
{
    const auto& track = meteor.track;
    const size_t n = track.size();
    // This also keeps front() and back() below off an empty track.
    if (n < 8)
        return false;
    const double x0 = static_cast<double>(track.front().point.x);
    const double y0 = static_cast<double>(track.front().point.y);
    const double dx = static_cast<double>(track.back().point.x) - x0;
    const double dy = static_cast<double>(track.back().point.y) - y0;
    const double d = std::sqrt(dx * dx + dy * dy);

    // e and f hold the farthest reach to either side of the chord, still multiplied by d. Both
    // start at 0, so a track that bows to one side only leaves the other at 0.
    double e = 0.0, f = 0.0, path = 0.0;
    for (size_t i = 1; i < n; ++i) {
        const double px = static_cast<double>(track[i].point.x);
        const double py = static_cast<double>(track[i].point.y);
        // Side distance times d: the cross product with the chord.
        const double t = (px - x0) * dy - (py - y0) * dx;
        e = std::max(e, t);
        f = std::min(f, t);
        const double sx = px - static_cast<double>(track[i - 1].point.x);
        const double sy = py - static_cast<double>(track[i - 1].point.y);
        path += std::sqrt(sx * sx + sy * sy);
    }
    // The floor of one pixel keeps a track that returns to its start from dividing by zero; its
    // winding is then simply its path length.
    const double winding = path / std::max(1.0, d);
    const double s = ShapeScale(meteor);

    double lateral = 0.0;
    // The minimum path spares short jitter: 40 px of path over a 5 px chord winds 8 times but is
    // not rejected here.
    bool reject = std::isfinite(winding) && path >= 60.0 * s && winding > 2.5;
    if (!reject && std::isfinite(d) && d > 0.0) {
        lateral = std::max(e, -f) / d;
        // e and f carry the factor d, so the 8 px limit is multiplied by d too. The track must
        // reach that far on both sides of a chord of at least 100 px, at scale 1.
        const bool twoSided = e >= 8.0 * s * d && d >= 100.0 * s && f <= -8.0 * s * d;
        // Only long chords are also tested for a one-sided bow. From (0,0) to (300,0) at scale 1
        // the limit is 13.5 px, so a point at (150,20) gives t = -6000, lateral 20, and a
        // rejection.
        if (d >= 280.0 * s)
            reject = twoSided || lateral > std::max(0.045 * d, 12.0 * s);
        else
            reject = twoSided;
    }
    if (reject) {
        spdlog::debug(
            "[MERGE] shape reject: ({},{})\u2192({},{}) points={} winding={:.2f} lateral={:.1f}px "
            "displacement={:.1f}px",
            meteor.beginX, meteor.beginY, meteor.endX, meteor.endY, n, winding, lateral, d);
        return true;
    }
    spdlog::trace(
        "[MERGE] shape pass: ({},{})\u2192({},{}) points={} winding={:.2f} lateral={:.1f}px displacement={:.1f}px "
        "scale={:.2f}",
        meteor.beginX, meteor.beginY, meteor.endX, meteor.endY, n, winding, lateral, d, s);
    return false;
}

void MeteorMergeInto(Meteor& target, const Meteor& source)
{
    // Taken before the target's end changes below. The gap is negative when the pieces overlap: a
    // target from 10.0 s lasting 2.0 s and a source from 11.5 s give -0.5.
    const double gap = source.eventTime - (target.eventTime + target.duration);
    const double dist = PointDistance(target.endX, target.endY, source.beginX, source.beginY);
    spdlog::debug("[MERGE] split meteor: ({},{})\u2192({},{}) + ({},{})\u2192({},{}) gap={:.3f}s dist={:.1f}px",
                  target.beginX, target.beginY, target.endX, target.endY, source.beginX, source.beginY, source.endX,
                  source.endY, gap, dist);
    // A piece may have run beside the other for a while (the tracker
    // followed one meteor as two objects): the joined meteor ends where the
    // later of the two ends, and its regions and frames stay in time order,
    // each frame once.
    const double targetEnd = target.eventTime + target.duration;
    const double sourceEnd = source.eventTime + source.duration;
    // On a tie the source's end point is taken.
    if (!(sourceEnd < targetEnd)) {
        target.endX = source.endX;
        target.endY = source.endY;
    }
    target.duration = std::max(targetEnd, sourceEnd) - target.eventTime;
    // Both tracks must already be in time order, and source must be a different object from
    // target. Points with equal times keep the target's first, and none are dropped.
    const auto trackMiddle = target.track.insert(target.track.end(), source.track.begin(), source.track.end());
    std::inplace_merge(target.track.begin(), trackMiddle, target.track.end(),
                       [](const auto& a, const auto& b) { return a.time < b.time; });
    const auto frameMiddle = target.frames.insert(target.frames.end(), source.frames.begin(), source.frames.end());
    // Null frames sort ahead of all real ones, so the comparison never reads through a null
    // pointer.
    const auto frameTime = [](const auto& f) { return f ? f->time : -std::numeric_limits<double>::infinity(); };
    std::inplace_merge(target.frames.begin(), frameMiddle, target.frames.end(),
                       [&](const auto& a, const auto& b) { return frameTime(a) < frameTime(b); });
    // Equality is that of the pointers: a shared frame has one time, so its two entries meet after
    // the merge unless another frame has that same time. Frames 1, 2, 3 and 2, 3, 4 become 1, 2,
    // 3, 4.
    target.frames.erase(std::unique(target.frames.begin(), target.frames.end(),
                                    [](const auto& a, const auto& b) { return a && a == b; }),
                        target.frames.end());
    target.bbox.left = std::min(target.bbox.left, source.bbox.left);
    target.bbox.top = std::min(target.bbox.top, source.bbox.top);
    target.bbox.right = std::max(target.bbox.right, source.bbox.right);
    target.bbox.bottom = std::max(target.bbox.bottom, source.bbox.bottom);
    // Needs the end point and duration set above. The length is the straight line from begin to
    // end, not the path along the track.
    target.length = PointDistance(target.beginX, target.beginY, target.endX, target.endY);
    target.speed = target.duration > 0.0 ? target.length / target.duration : 0.0;
}

}  // namespace MeteorPostProcess
