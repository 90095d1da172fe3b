// Candidate evaluation: ended objects become meteor records or are rejected
// with their reason; one-region objects may be rescued; ended fragments are
// recorded on their chains.
#include "detector/Detector.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace ov {

namespace {

// A step between track points shorter than this share of the usual one is
// a clock's squeeze, not the camera's.
constexpr double kSqueezedStep = 0.25;

}  // namespace

// Gives the spread of the step speeds as their standard deviation divided by their mean. Points at
// x = 0, 10 and 40, one second apart, have speeds 10 and 30, mean 20 and deviation 10, so the
// result is 0.5. Too few usable steps or a track that hardly moves give 0, which passes the
// speed_cv test.
float SpeedCV(const std::vector<TrajPoint>& points)
{
    if (points.size() < 3)
        return 0.0f;
    // A step far shorter than the track's usual one (the middle one) is no
    // faster flight: a live camera's clock that learns a frame came sooner
    // than it thought times it a millisecond after the one before, while the
    // frame was captured a whole interval later. It counts as a usual step.
    std::vector<double> steps;
    steps.reserve(points.size());
    // Steps with equal or backward times have no speed and are left out, here and in the loop
    // below.
    for (size_t i = 1; i < points.size(); ++i)
        if (const double dt = points[i].time - points[i - 1].time; dt > 0.0)
            steps.push_back(dt);
    if (steps.size() < 2)
        return 0.0f;
    // For an even number of steps this is the upper of the two middle ones. nth_element reorders
    // the list, so steps no longer line up with the points and the loop below works out each dt
    // again.
    const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), middle, steps.end());
    const double usual = *middle;
    std::vector<double> speeds;
    speeds.reserve(points.size());
    for (size_t i = 1; i < points.size(); ++i) {
        const double dt = points[i].time - points[i - 1].time;
        if (dt <= 0.0)
            continue;
        // With a usual step of 0.04 s the bound is 0.01 s. A 10 px move timed at 0.001 s would
        // read as 10000 px/s; counted as a usual step it is 250 px/s.
        const double step = dt < kSqueezedStep * usual ? usual : dt;
        speeds.push_back(std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y) / step);
    }
    if (speeds.size() < 2)
        return 0.0f;
    double mean = 0.0;
    for (const double s : speeds)
        mean += s;
    mean /= static_cast<double>(speeds.size());
    // A mean this close to zero would make the division below meaningless.
    if (mean < 1e-9)
        return 0.0f;
    double sum = 0.0;
    for (const double s : speeds)
        sum += (s - mean) * (s - mean);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(speeds.size())) / mean);
}

}  // namespace ov

namespace Simd::Motion {

namespace {

using Rect = DetectorRecords::Rect;

// C is the distance from the first to the last track point, D the diagonal of the box around the
// track's rectangles, and L the one of the two chosen as the length. The speed is C over the
// duration, so it does not grow with the size of the boxes.
struct TrackMeasures {
    double centroid = 0.0;  // C
    double diagonal = 0.0;  // D
    double length = 0.0;    // L
    double speed = 0.0;
};

// C, D, L and the speed of a meteor's track (n >= 2).
TrackMeasures MeasureTrack(const Detector::Meteor& meteor, double minLength)
{
    TrackMeasures m;
    const auto& track = meteor.track;
    // A shorter track keeps zeros throughout, and so fails the speed and length tests wherever
    // those are switched on.
    if (track.size() < 2)
        return m;
    const auto& a = track.front().point;
    const auto& b = track.back().point;
    m.centroid = std::hypot(static_cast<double>(b.x - a.x), static_cast<double>(b.y - a.y));
    Rect box;
    bool started = false;
    for (const auto& entry : track) {
        if (entry.rect.Empty())
            continue;
        // The first non-empty rectangle is copied and not joined, so the default box never becomes
        // part of the union.
        if (!started) {
            box = entry.rect;
            started = true;
        } else {
            box |= entry.rect;
        }
    }
    if (started)
        m.diagonal = std::hypot(static_cast<double>(box.Width()), static_cast<double>(box.Height()));
    // The diagonal is taken as the length unless the ends lie too close together for the minimum.
    // With minLength 30 and D = 40, C = 5 is below 9 and gives L = 5, while C = 12 gives L = 40. A
    // blob that flares in place thus cannot pass on its box alone.
    if (m.diagonal <= m.centroid)
        m.length = m.centroid;
    else
        m.length = (minLength > 0.0 && m.centroid < 0.3 * minLength) ? m.centroid : m.diagonal;
    m.speed = meteor.duration > 0.0 ? m.centroid / meteor.duration : 0.0;
    return m;
}

// Finds the inner point furthest from the straight line between the ends, as a share of the
// length. The cross product is that distance times the line's length, hence the division by length
// squared. From (0,0) to (100,0) with a point at (50,5) it is 500 / 10000 = 0.05. A length taken
// from the larger box diagonal makes the ratio smaller.
float Deviation(const Detector::Meteor& meteor, double length)
{
    const auto& track = meteor.track;
    if (track.size() < 3 || length < 1.0)
        return 0.0f;
    const auto& a = track.front().point;
    const auto& b = track.back().point;
    const double dx = static_cast<double>(b.x - a.x), dy = static_cast<double>(b.y - a.y);
    double largest = 0.0;
    for (size_t i = 1; i + 1 < track.size(); ++i) {
        const auto& p = track[i].point;
        largest =
            std::max(largest, std::abs(static_cast<double>(p.y - a.y) * dx - static_cast<double>(p.x - a.x) * dy));
    }
    return static_cast<float>(largest / (length * length));
}

// Gives the share of steps that end more than 2.5 px behind the furthest point reached, measured
// along the line from first to last point. Positions 0, 10, 6, 9, 20 give one such step out of
// four, 0.25. The ends must differ, as their distance is a divisor; the caller ensures this by
// asking for at least four entries and C of 10 px or more.
float BacktrackRatio(const std::vector<ov::TrajPoint>& points)
{
    const auto& a = points.front();
    const auto& b = points.back();
    const double distance = std::hypot(b.x - a.x, b.y - a.y);
    const double ux = (b.x - a.x) / distance, uy = (b.y - a.y) / distance;
    double best = 0.0;
    int count = 0;
    for (size_t i = 1; i < points.size(); ++i) {
        const double p = (points[i].x - a.x) * ux + (points[i].y - a.y) * uy;
        if (p < best - 2.5)
            ++count;
        // Updated after the test and only upwards, so a long way back counts at each of its points
        // and not just where it turns.
        best = std::max(best, p);
    }
    return static_cast<float>(static_cast<double>(count) / static_cast<double>(points.size() - 1));
}

}  // namespace

bool Detector::HasBottomMaskedPoint(const Object& object) const
{
    return std::any_of(object.trajectory.begin(), object.trajectory.end(),
                       [&](const MovingRegionPtr& region) { return BelowBottomBoundary(*region); });
}

bool Detector::SeenWithPartsHeld(double time) const
{
    // A frame with parts held ends a span of unseen time at its own time.
    return UnseenTime(time - 1e-6, time) > 0.0;
}

// True for a short track whose sightings all fall in frames with parts held and stay centred
// inside the first box. One sighting in a whole frame, or one that has moved out of that box, is
// enough to clear the object.
bool Detector::DamageBlotch(const Object& object) const
{
    const auto& trajectory = object.trajectory;
    if (trajectory.empty() || trajectory.size() >= LeastSightingsWithPartsHeld)
        return false;
    // Damage stays where it struck; what moves on is in the sky.
    const Rect& first = trajectory.front()->rect;
    return std::all_of(trajectory.begin(), trajectory.end(), [&](const MovingRegionPtr& region) {
        return SeenWithPartsHeld(region->time) && first.Contains(RectCenter(region->rect));
    });
}

// Copies times, positions and track from the object and leaves length and speed to the caller. The
// trajectory must not be empty, since its first and last regions are read at once. The bbox is
// widened from the values already in the record, so the meteor passed in must be a new one.
void Detector::FillMeteorFromObject(Meteor& meteor, const Object& object) const
{
    const auto& trajectory = object.trajectory;
    // Begin and end are box centres, while the track stores each region's own point. The distance
    // between them can therefore differ from C in MeasureTrack.
    const Point begin = RectCenter(trajectory.front()->rect);
    const Point end = RectCenter(trajectory.back()->rect);
    meteor.beginX = static_cast<int32_t>(begin.x);
    meteor.beginY = static_cast<int32_t>(begin.y);
    meteor.endX = static_cast<int32_t>(end.x);
    meteor.endY = static_cast<int32_t>(end.y);
    meteor.magnitude = 99.0;
    meteor.eventTime = object.timeStart;
    meteor.duration = object.timeLast - object.timeStart;
    const auto scale = static_cast<int64_t>(scene.model.scale);
    meteor.track.reserve(trajectory.size());
    for (const auto& region : trajectory) {
        const Rect& r = region->rect;
        meteor.bbox.left = std::min(meteor.bbox.left, r.left * scale);
        meteor.bbox.top = std::min(meteor.bbox.top, r.top * scale);
        meteor.bbox.right = std::max(meteor.bbox.right, r.right * scale);
        meteor.bbox.bottom = std::max(meteor.bbox.bottom, r.bottom * scale);
        meteor.track.push_back(
            {region->index, r, region->time, region->point, region->bmax, region->bavg, region->bsum, region->bcnt});
    }
}

// Appends the later piece to the earlier one and returns true, or returns false and leaves both as
// they were.
bool Detector::JoinPieceCutByDamage(Meteor& earlier, const Meteor& later) const
{
    // Damage that held still the parts of the picture a meteor crossed cuts
    // its track in two; pieces of one chain with nothing but frames with
    // parts held between them are one meteor.
    if (earlier.track.empty() || later.track.empty())
        return false;
    const double end = earlier.track.back().time, begin = later.track.front().time;
    const double unseen = UnseenTime(end, begin);
    // The part of the gap that was actually seen may last at most one and a half frame intervals.
    // At 0.04 s per frame the bound is 0.06 s: a gap of 0.50 s with 0.45 s unseen leaves 0.05 s
    // and joins, while 0.40 s unseen leaves 0.10 s and does not.
    if (!(begin > end) || !(unseen > 0.0) || begin - end - unseen > 1.5 * scene.frameInterval)
        return false;
    // The two pieces can hold the same frames, so only those the earlier one lacks are added.
    // Frames are compared by pointer.
    for (const auto& frame : later.frames) {
        if (std::find(earlier.frames.begin(), earlier.frames.end(), frame) == earlier.frames.end())
            earlier.frames.push_back(frame);
    }
    earlier.track.insert(earlier.track.end(), later.track.begin(), later.track.end());
    earlier.bbox |= later.bbox;
    earlier.endX = later.endX;
    earlier.endY = later.endY;
    // Runs from the start of the earlier piece to the end of the later one, gap included: starts
    // at 10.0 and 10.5 with a later duration of 0.3 give 0.8.
    earlier.duration = later.eventTime + later.duration - earlier.eventTime;
    earlier.monotonic = earlier.monotonic && later.monotonic;
    // Must follow the changes to track and duration, because both are read to measure the joined
    // meteor.
    const TrackMeasures m = MeasureTrack(earlier, options.MinLength);
    earlier.length = m.length;
    earlier.speed = m.speed;
    return true;
}

// Makes a record without testing it. The frames are copied and the object keeps its own, unlike in
// EvaluateCandidate, which moves them out.
Detector::MeteorPtr Detector::BuildMeteorFromObject(const ObjectPtr& object) const
{
    if (!object || object->trajectory.empty())
        return nullptr;
    auto meteor = std::make_shared<Meteor>();
    FillMeteorFromObject(*meteor, *object);
    meteor->frames = object->frames;
    if (object->trajectory.size() == 1) {
        // One sighting has no path to measure, so the duration is at least two frame intervals and
        // the length is the diagonal of its box.
        meteor->duration = std::max(object->timeLast - object->timeStart, 2.0 * scene.frameInterval);
        const Rect& r = object->trajectory.front()->rect;
        meteor->length = std::hypot(static_cast<double>(r.Width()), static_cast<double>(r.Height()));
        meteor->speed = 0.0;
    } else {
        const TrackMeasures m = MeasureTrack(*meteor, options.MinLength);
        meteor->length = m.length;
        meteor->speed = m.speed;
    }
    return meteor;
}

// Exception to the bbox test for a track whose box is large beside its path: it passes if it was
// brief, fast and small.
bool Detector::CanAcceptShortCompactBboxDominant(const Meteor& meteor) const
{
    const int64_t w = meteor.bbox.right - meteor.bbox.left;
    const int64_t h = meteor.bbox.bottom - meteor.bbox.top;
    if (meteor.track.size() < 2 || meteor.duration <= 0.0 || w == 0 || h == 0)
        return false;
    if (meteor.duration > std::max(0.55 * options.TrackingRemoveTime, 0.08))
        return false;
    const double limit = options.PixelSpeedLimit;
    // The bar lies clearly above the ordinary speed limit: a limit of 10 asks for 20, a limit of
    // 40 for 60. With the speed test off (negative limit) it is 30.
    const double minimumSpeed = limit >= 0.0 ? std::max(limit + 10.0, 1.5 * limit) : 30.0;
    if (meteor.speed < minimumSpeed)
        return false;
    // The longer side may measure ten times the region width threshold, but at least 32 px is
    // allowed: a threshold of 2 gives 32, one of 5 gives 50.
    const int64_t side = std::max<int64_t>(10 * options.regionWidthThresh, 32);
    return w > 0 && h > 0 && std::max(w, h) <= side;
}

// Tests an ended object and returns its meteor. Null means either that it was rejected, with a
// negative status, or that it was staged on its chain to be decided later. Once past the first
// check the object has lost its frames on every path, so TryRescueTooShortObject can no longer
// succeed for it.
Detector::MeteorPtr Detector::EvaluateCandidate(const ObjectPtr& object, const char* tag)
{
    if (!object || object->trajectory.empty())
        return nullptr;
    const double now = scene.time;
    const size_t n = object->trajectory.size();
    // Decided before a record is built. Unlike the rejections further down, this one records no
    // terminated fragment.
    if (HasBottomMaskedPoint(*object)) {
        object->status = -12;
        object->frames.clear();
        spdlog::trace("[{}] t={:.3f} Obj#{} REJECT_BOTTOM_MASK boundary_y={}", tag, now, object->id,
                      BottomMaskBoundaryY);
        return nullptr;
    }

    auto meteor = std::make_shared<Meteor>();
    FillMeteorFromObject(*meteor, *object);
    meteor->frames = std::move(object->frames);
    object->frames.clear();

    const TrackMeasures m = MeasureTrack(*meteor, options.MinLength);
    meteor->length = m.length;
    meteor->speed = m.speed;
    const float dev = Deviation(*meteor, m.length);
    // Very short or nearly still tracks skip both shape tests, as direction and speed spread mean
    // little there. The 10 px floor also keeps BacktrackRatio from dividing by zero.
    const bool shapeTests = meteor->track.size() >= 4 && m.centroid >= 10.0 &&
                            (options.monotonicMaxBacktrack > 0 || options.speedCVMax > 0);
    float backtrack = 0.0f, cv = 0.0f;
    if (shapeTests) {
        std::vector<ov::TrajPoint> points;
        points.reserve(meteor->track.size());
        for (const auto& entry : meteor->track)
            points.push_back({static_cast<double>(entry.point.x), static_cast<double>(entry.point.y), entry.time});
        backtrack = BacktrackRatio(points);
        cv = ov::SpeedCV(points);
        // If only the speed spread is limited, the monotonic flag is still set, against 0.25,
        // though backtracking then rejects nothing.
        const float limit = options.monotonicMaxBacktrack > 0 ? options.monotonicMaxBacktrack : 0.25f;
        meteor->monotonic = limit >= backtrack;
    }

    // The first test that fails sets the reason and status, and the later ones are skipped. Damage
    // comes first because it also decides how the chain is treated below.
    const char* reason = nullptr;
    int32_t status = 0;
    MotionChainDecision chain;
    bool chainTested = false;
    const char* acceptReason = "accepted";
    const bool damage = DamageBlotch(*object);
    if (damage) {
        reason = "parts_held";
        status = -13;
        spdlog::trace("[{}] t={:.3f} Obj#{} REJECT_PARTS_HELD traj={} < {}", tag, now, object->id, n,
                      LeastSightingsWithPartsHeld);
    } else if (options.PixelSpeedLimit >= 0 && m.speed <= options.PixelSpeedLimit) {
        // Equality rejects too, so a limit of 0 still drops tracks with no speed. A negative limit
        // switches the test off.
        reason = "speed";
        status = -2;
        spdlog::trace("[{}] t={:.3f} Obj#{} REJECT_SPEED speed={:.1f} < limit={:.1f} dur={:.3f}s traj={}", tag, now,
                      object->id, m.speed, options.PixelSpeedLimit, meteor->duration, n);
    } else if (options.MinLength > 0 && m.length < options.MinLength) {
        reason = "length";
        status = -5;
        spdlog::trace("[{}] t={:.3f} Obj#{} REJECT_LENGTH len={:.1f} < limit={:.1f} dur={:.3f}s traj={}", tag, now,
                      object->id, m.length, options.MinLength, meteor->duration, n);
    } else if (options.MaxDeviationRatio > 0 && dev > options.MaxDeviationRatio) {
        reason = "deviation";
        status = -6;
        spdlog::trace("[{}] t={:.3f} Obj#{} REJECT_DEVIATION dev={:.3f} > limit={:.3f} dur={:.3f}s traj={}", tag, now,
                      object->id, dev, options.MaxDeviationRatio, meteor->duration, n);
    } else if (shapeTests && options.monotonicMaxBacktrack > 0 && backtrack > options.monotonicMaxBacktrack) {
        reason = "monotonic";
        status = -8;
        spdlog::trace("[{}] t={:.3f} Obj#{} REJECT_MONOTONIC backtrack={:.2f} > limit={:.2f} traj={}", tag, now,
                      object->id, backtrack, options.monotonicMaxBacktrack, n);
    } else if (shapeTests && options.speedCVMax > 0 && cv > options.speedCVMax) {
        reason = "speed_cv";
        status = -9;
        spdlog::trace("[{}] t={:.3f} Obj#{} REJECT_SPEED_CV cv={:.2f} > limit={:.2f} traj={}", tag, now, object->id, cv,
                      options.speedCVMax, n);
    }
    if (reason == nullptr && options.BboxDominance > 0 && options.BboxMinRatio > 0) {
        const double c = std::hypot(static_cast<double>(meteor->endX - meteor->beginX),
                                    static_cast<double>(meteor->endY - meteor->beginY));
        // Both conditions must hold. With dominance 3 and minimum ratio 0.3, a path of 10 and a
        // length of 50 is caught, as 50 > 30 and 0.2 < 0.3. The first comparison also guarantees a
        // length above zero before the second divides by it.
        if (m.length > options.BboxDominance * c && c / m.length < options.BboxMinRatio) {
            if (CanAcceptShortCompactBboxDominant(*meteor)) {
                meteor->bboxCompact = true;
                acceptReason = "bbox_compact";
                spdlog::trace("[{}] t={:.3f} Obj#{} ACCEPT_BBOX_COMPACT centroid={:.1f} len={:.1f} ratio={:.2f}", tag,
                              now, object->id, c, m.length, c / m.length);
            } else {
                reason = "bbox";
                status = -7;
                spdlog::trace("[{}] t={:.3f} Obj#{} REJECT_BBOX centroid={:.1f} len={:.1f} ratio={:.2f}", tag, now,
                              object->id, c, m.length, c / m.length);
            }
        }
    }
    if (reason == nullptr) {
        // The chain is consulted only for an object that passed its own tests. A chain that merely
        // exceeded its duration does not reject it here.
        chain = EvaluateMotionChain(object->chainId, options.MaxDeviationRatio);
        chainTested = true;
        if (chain.evaluated && chain.reject && !chain.durationExceeded) {
            reason = "chain_deviation";
            status = -10;
            // A negative heading tolerance means the persistence angle is used instead. The value
            // serves only the trace line.
            const double turnLimit =
                options.MotionChainHeadingTol >= 0 ? options.MotionChainHeadingTol : options.persistenceAngleTol;
            spdlog::trace(
                "[{}] t={:.3f} Obj#{} REJECT_CHAIN_DEVIATION chain={} fragments={} points={} "
                "displacement={:.1f} dev={:.3f} lateral={:.1f}px turn={:.1f}deg limits(dev={:.3f}, "
                "lateral={:.1f}px, turn={:.1f}deg)",
                tag, now, object->id, object->chainId, chain.fragments, chain.points, chain.displacement,
                chain.deviation, chain.lateralPx, chain.turnDeg, options.MaxDeviationRatio,
                8.0 * MotionChainRejectScale(), turnLimit);
        }
    }

    if (reason != nullptr) {
        object->status = status;
        // Reported before the withdrawal, which may reset chainId to -1.
        DebugDecision(tag, object->id, "reject", reason, meteor.get(), m.centroid, m.diagonal, dev, n, object->chainId,
                      chainTested && status == -10 ? &chain : nullptr);
        // Afterwards chainId is -1 unless the object follows its chain's motion and was left in
        // it. The condition below relies on that.
        if (damage)
            WithdrawFromMotionChain(object);
        // Damage that left its chain ended no track a mover could continue.
        if (!damage || object->chainId >= 0)
            RecordTerminatedFragment(object, false);
        return nullptr;
    }

    spdlog::trace(
        "[{}] t={:.3f} Obj#{} → METEOR begin=({},{}) end=({},{}) dur={:.3f}s speed={:.1f}px/s len={:.1f}px "
        "dev={:.3f} traj={}",
        tag, now, object->id, meteor->beginX, meteor->beginY, meteor->endX, meteor->endY, meteor->duration, m.speed,
        m.length, dev, n);
    PendingCandidate candidate;
    candidate.meteor = meteor;
    candidate.objectId = object->id;
    candidate.trajectorySize = n;
    candidate.centroidDistance = m.centroid;
    candidate.bboxDiagonal = m.diagonal;
    candidate.deviation = dev;
    // A staged meteor belongs to its chain from here on, so null is returned although nothing was
    // rejected. Only a meteor that was not staged is reported as accepted and handed to the
    // caller.
    if (StagePendingCandidate(object->chainId, std::move(candidate)))
        return nullptr;
    DebugDecision(tag, object->id, "accept", acceptReason, meteor.get(), m.centroid, m.diagonal, dev, n,
                  object->chainId, &chain);
    return meteor;
}

// True if the rectangle, grown by margin and cut to the frame, touches no zero pixel of the mask.
// Without a mask image nothing is restricted. Edge pixels that resizing left between 0 and 255
// count as inside.
bool Detector::RescueRectInsideMask(const Rect& rect, int64_t margin) const
{
    const auto& roi = scene.model.roiMask;
    if (roi.empty() || roi[0].data == nullptr)
        return true;
    Rect grown = rect.AddBorder(margin);
    const Size& size = scene.model.frameSize;
    if (size.x == 0 || size.y == 0)
        grown = Rect(0, 0, size.x, size.y);
    else if (!grown.Empty())
        grown &= Rect(0, 0, size.x, size.y);
    if (grown.Empty())
        return false;
    const Image& mask = roi[0];
    for (int64_t y = grown.top; y < grown.bottom; ++y)
        for (int64_t x = grown.left; x < grown.right; ++x)
            if (mask.At(static_cast<size_t>(x), static_cast<size_t>(y)) == 0)
                return false;
    return true;
}

// Sets strict terms for a single sighting, since there is no motion to judge it by: bright, not
// tiny, clear of the frame's edge and inside the mask.
bool Detector::CanRescueTooShortObject(const Object& object) const
{
    if (!options.allowTooShortRescue)
        return false;
    if (object.trajectory.size() != 1 || object.frames.empty())
        return false;
    if (HasBottomMaskedPoint(object) || DamageBlotch(object))
        return false;
    const MovingRegion& region = *object.trajectory.front();
    // A bright threshold of 100 is raised to 140 and asks for a peak of 220; one of 150 asks for
    // 230.
    if (region.bmax < std::max(options.brightThreshold, 140) + 80)
        return false;
    const Rect& r = region.rect;
    const int64_t w = r.Width(), h = r.Height();
    // Area and diagonal are both needed: 3x4 has area 12 but a diagonal of 5 and fails, 1x11 fails
    // on area, and 3x6 passes.
    if (w * h < 12 || std::hypot(static_cast<double>(w), static_cast<double>(h)) < 6.0)
        return false;
    const Size& size = scene.model.frameSize;
    if (r.left < 4 || r.top < 4 || r.right > size.x - 4 || r.bottom > size.y - 4)
        return false;
    return RescueRectInsideMask(r, 2);
}

// Appends a meteor for a one-region object and returns true, or changes nothing and returns false.
// It has to run while the object still holds its frames.
bool Detector::TryRescueTooShortObject(const ObjectPtr& object, const char* tag, MeteorList& result)
{
    if (!object || !CanRescueTooShortObject(*object))
        return false;
    MeteorPtr meteor = BuildMeteorFromObject(object);
    if (!meteor || meteor->bbox.right - meteor->bbox.left == 0 || meteor->bbox.bottom - meteor->bbox.top == 0 ||
        meteor->frames.empty())
        return false;
    object->status = 0;
    const MovingRegion& region = *object->trajectory.front();
    const Rect& r = region.rect;
    spdlog::trace("[{}] Obj#{} RESCUE_TOOSHORT rect=[{},{},{},{}] size={}x{} bmax={} frames={} duration={:.3f}", tag,
                  object->id, r.left, r.top, r.right, r.bottom, r.Width(), r.Height(), region.bmax,
                  object->frames.size(), meteor->duration);
    result.push_back(std::move(meteor));
    return true;
}

// Puts the ended object on record once and marks its chain dormant. If no chain is found the flag
// stays unset, so a later call can still record it.
void Detector::RecordTerminatedFragment(const ObjectPtr& object, bool cleanEnd)
{
    if (!object || object->terminatedRecorded || (object->type != Moving && object->type != Confirmed))
        return;
    // Comes before the lookup, so that the chain found and the record made below reflect the
    // update.
    UpdateMotionChain(object);
    Tracking::MotionChain* chain = FindMotionChain(object->chainId);
    if (chain == nullptr || object->trajectory.empty())
        return;
    chain->dormant = true;
    Tracking::TerminatedRecord record = MakeTerminatedRecord(object);
    record.cleanEnd = cleanEnd;
    scene.tracking.terminatedRecords.push_back(record);
    object->terminatedRecorded = true;
}

// Takes the object's points and fragment id out of its chain, sets the chain back to its last
// remaining point, and then releases the object.
void Detector::WithdrawFromMotionChain(const ObjectPtr& object)
{
    if (!object)
        return;
    if (Tracking::MotionChain* chain = FindMotionChain(object->chainId)) {
        // A blink of a slow mover seen only in held frames stays in its chain.
        if (FollowsChainMotion(*chain, *object))
            return;
        const int32_t id = object->id;
        std::erase_if(chain->points, [id](const Tracking::MotionChainPoint& point) { return point.objectId == id; });
        std::erase(chain->fragments, id);
        if (!chain->points.empty()) {
            // The chain ends where its last point is again; its box is gone
            // with the object's, so a pixel there stands for it.
            const Tracking::MotionChainPoint& last = chain->points.back();
            chain->lastTime = last.time;
            // The right and bottom edges are exclusive, so a last point at (120,45) gives the box
            // 120,45 to 121,46.
            chain->lastRect = Rect(last.x, last.y, last.x + 1, last.y + 1);
        }
        // Follows the erasure, so the direction no longer rests on the withdrawn points.
        UpdateMotionChainDirection(*chain);
    }
    ReleaseUnqualifiedMotionChain(object);
}

// Detaches the object and settles what becomes of the chain: it stays awake if ChainCarried holds,
// is removed if no fragment is left, and otherwise goes dormant.
void Detector::ReleaseUnqualifiedMotionChain(const ObjectPtr& object)
{
    if (!object || object->chainId < 0)
        return;
    auto& tracking = scene.tracking;
    if (Tracking::MotionChain* chain = FindMotionChain(object->chainId)) {
        const int id = chain->id;
        if (ChainCarried(id)) {
            chain->dormant = false;
        } else if (chain->fragments.empty()) {
            auto& chains = tracking.motionChains;
            // The search cannot miss, as the chain was just found under this id. Erasing shifts
            // the chains behind it, so pointers into the vector, chain included, must not be used
            // afterwards.
            chains.erase(std::find_if(chains.begin(), chains.end(), [&](const auto& c) { return c.id == id; }));
        } else {
            chain->dormant = true;
        }
    }
    // Done even when the chain no longer exists, so the object keeps no stale id.
    object->chainId = -1;
    object->chainPointCount = 0;
}

}  // namespace Simd::Motion
