// Object tracking: retires ended objects, links the frame's moving regions
// to tracked objects, creates new ones within the object cap, and
// classifies objects that have moved far enough.
#include "detector/Detector.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Simd::Motion {

namespace {

using Rect = DetectorRecords::Rect;
using Point = DetectorRecords::Point;
using Object = Detector::Object;
using ObjectPtr = Detector::ObjectPtr;
using MovingRegion = Detector::MovingRegion;

// Left squared, so callers compare it with squared limits: Lingers tests below 100 for 10 pixels,
// and ClassifyObjects tests against minShiftSquared.
int64_t SquaredDistance(const Point& a, const Point& b)
{
    const int64_t dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

// ceiling(((width + height) / 2) x factor) for a rectangle.
int64_t Margin(const Rect& r, double factor)
{
    // The half sum is an integer division, so an odd sum loses its half before the factor applies:
    // 5x4 with factor 1.5 gives 9 / 2 = 4, then 6.
    return static_cast<int64_t>(std::ceil(static_cast<double>((r.Width() + r.Height()) / 2) * factor));
}

const char* StateWord(int32_t type)
{
    // Any state other than Moving and Confirmed reads as "Static", Deleted included; LinkObjects
    // skips deleted objects before it asks for the word.
    if (type == Detector::Moving)
        return "Moving";
    if (type == Detector::Confirmed)
        return "Confirmed";
    return "Static";
}

// The next centre expected for an object: linear from its last two regions.
Point Predicted(const Object& object)
{
    // The trajectory must not be empty; callers check that first. The step is per region, not per
    // second: centres (10,20) then (14,23) predict (18,26), however much time lay between them. A
    // single region predicts its own centre.
    const auto& trajectory = object.trajectory;
    const Point last = RectCenter(trajectory.back()->rect);
    if (trajectory.size() < 2)
        return last;
    const Point prev = RectCenter(trajectory[trajectory.size() - 2]->rect);
    return {2 * last.x - prev.x, 2 * last.y - prev.y};
}

// The window `w` widened by the square of the window's larger side centred
// on the prediction.
Rect CombineWithPrediction(const Rect& w, const Point& pred)
{
    // Both rectangles fit in the result. A window (0,0,20,10) with prediction (30,5) has half side
    // 10, so the square is (20,-5,40,15) and the result (0,-5,40,15).
    const int64_t half = std::max(w.Width(), w.Height()) / 2;
    const Rect square(pred.x - half, pred.y - half, pred.x + half, pred.y + half);
    // An empty rectangle must not take part in the min and max below, since its coordinates would
    // still stretch the result.
    if (w.Empty())
        return square;
    if (square.Empty())
        return w;
    return Rect(std::min(w.left, square.left), std::min(w.top, square.top), std::max(w.right, square.right),
                std::max(w.bottom, square.bottom));
}

// Search window of an object around `base` (its last region's rectangle or
// its smoothed rectangle).
Rect SearchWindow(const Object& object, const Rect& base, double linking)
{
    // LinkObjects passes the last region's rectangle as `base`, AddNewObjects the smoothed one.
    // The prediction comes from the trajectory in both cases, and with a single region the
    // bordered rectangle is the whole window.
    Rect window = base.AddBorder(Margin(base, linking));
    if (object.trajectory.size() >= 2)
        window = CombineWithPrediction(window, Predicted(object));
    return window;
}

// True for an object of three or more regions whose last centre is still
// within 10 pixels of its first: it lingers rather than travels.
bool Lingers(const Object& object)
{
    const auto& trajectory = object.trajectory;
    // This compares end points, not path length, so an object that loops back to its start lingers
    // too. A distance of exactly 10 pixels no longer counts. LinkObjects gives a lingering
    // Confirmed object no more regions, and a lingering Moving one does not hold back new objects.
    return trajectory.size() >= 3 &&
           SquaredDistance(RectCenter(trajectory.back()->rect), RectCenter(trajectory.front()->rect)) < 100;
}

// Right and bottom are exclusive, matching how segmentation builds its rectangles (last + 1).
bool Inside(const Rect& r, int64_t x, int64_t y)
{
    return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

bool CropHit(const MovingRegion& region, int64_t x, int64_t y)
{
    // The crop's pixel (0,0) is taken to lie at the rectangle's left top corner, so frame
    // coordinates are shifted by that corner. Inside() has already made both offsets non-negative.
    if (!Inside(region.rect, x, y) || !region.hitCrop || region.hitCrop->data == nullptr)
        return false;
    const int64_t cx = x - region.rect.left, cy = y - region.rect.top;
    // A crop can be smaller than its rectangle, because it is limited to the image; points beyond
    // it count as no hit.
    if (cx >= static_cast<int64_t>(region.hitCrop->width) || cy >= static_cast<int64_t>(region.hitCrop->height))
        return false;
    return region.hitCrop->At(static_cast<size_t>(cx), static_cast<size_t>(cy)) != 0;
}

// Centre of a rectangle for the smoothed-rectangle shift: a value outside
// the 32-bit range becomes the smallest 32-bit integer.
int64_t CentreCoordinate(int64_t a, int64_t b)
{
    // Halves round away from zero: 3 and 6 give 4.5, then 5. The range is tested on the double,
    // before the cast.
    const double c = std::round((static_cast<double>(a) + static_cast<double>(b)) / 2.0);
    if (!(c >= std::numeric_limits<int32_t>::min() && c <= std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int64_t>(c);
}

}  // namespace

// The region must not be null. The object starts with centre, rectangle and bounds all taken from
// this one region. The link back from region to object is not set here; AddNewObjects does that,
// and may then see timeStart moved earlier by AssignMotionChain.
Detector::Object::Object(int32_t id_, const MovingRegionPtr& region) : id(id_)
{
    center = RectCenter(region->rect);
    rect = region->rect;
    bounds = region->rect;
    trajectory.push_back(region);
    startPoint = center;
    timeStart = region->time;
    timeLast = region->time;
}

bool Detector::Object::AddMovingRegion(const MovingRegionPtr& region, const Size& frameSize, const Options& options)
{
    // A confirmed object that finds a new region starts its wait for after-frames again from zero;
    // the frames gathered so far stay in its list.
    if (type == Confirmed)
        postFrameCount = 0;
    trajectory.push_back(region);
    timeLast = region->time;

    // A half range below 1 would divide by zero.
    const size_t half = static_cast<size_t>(std::max(options.TrackingAveragingHalfRange, 1));
    // The new region is already in the trajectory, so the count is at least 1 and the divisions
    // below are defined.
    const size_t count = std::min(trajectory.size(), half);
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    for (size_t i = trajectory.size() - count; i < trajectory.size(); ++i) {
        const Rect& r = trajectory[i]->rect;
        left += r.left;
        top += r.top;
        right += r.right;
        bottom += r.bottom;
    }
    const auto n = static_cast<int64_t>(count);
    // The mean supplies the size, the newest region the position. Spans 0..10 and 20..34 average
    // to 10..22, centred on 16; the newest centre is 27, so the shift of 11 gives 21..33, still 12
    // wide.
    Rect average(left / n, top / n, right / n, bottom / n);
    const Rect& r = region->rect;
    const int64_t shiftX = CentreCoordinate(r.left, r.right) - CentreCoordinate(average.left, average.right);
    const int64_t shiftY = CentreCoordinate(r.top, r.bottom) - CentreCoordinate(average.top, average.bottom);
    average = average.Shifted(shiftX, shiftY);

    if (!average.Empty()) {
        const int64_t w = frameSize.x, h = frameSize.y;
        // Clipping moves an edge no further than its opposite edge, so a box wholly outside
        // collapses instead of turning inside out: left -20 and right -5 give left -5, a width of
        // 0.
        if (w != 0 && h != 0) {
            if (average.left < 0)
                average.left = std::min<int64_t>(average.right, 0);
            if (average.top < 0)
                average.top = std::min<int64_t>(average.bottom, 0);
            if (average.right > w)
                average.right = std::max(average.left, w);
            if (average.bottom > h)
                average.bottom = std::max(average.top, h);
        } else {
            average = Rect(0, 0, w, h);
        }
    }
    rect = average;
    // The centre follows the raw region, while `rect` is the smoothed box.
    center = RectCenter(r);
    // Empty rectangles are kept out of the union: an empty `bounds` is replaced, and an empty
    // region leaves it as it was.
    if (bounds.Empty())
        bounds = r;
    else if (!r.Empty())
        bounds |= r;
    return true;
}

// Puts an earlier track in front of this one. `other` must end no later than this object begins,
// at most `window` seconds before, and the two facing regions must overlap once widened. On
// success `other` is left Deleted with empty lists; on failure neither object changes. Motion
// chains are not touched here, so the caller joins them.
bool Detector::Object::Merge(const ObjectPtr& other, float factor, float window)
{
    if (!other || other->type == Deleted || other->trajectory.empty() || trajectory.empty())
        return false;
    const MovingRegion& p = *other->trajectory.back();
    const MovingRegion& q = *trajectory.front();
    if (p.time > q.time || q.time - p.time > window)
        return false;
    const Rect pg = p.rect.AddBorder(Margin(p.rect, factor));
    const Rect qg = q.rect.AddBorder(Margin(q.rect, factor));
    if (!pg.Overlaps(qg))
        return false;

    trajectory.insert(trajectory.begin(), other->trajectory.begin(), other->trajectory.end());
    startPoint = RectCenter(trajectory.front()->rect);
    timeStart = trajectory.front()->time;
    const size_t frameCount = other->frames.size();
    // The last postFrameCount frames of `other` are after-frames and are left out: with 30 frames
    // and 5 after-frames, the first 25 go in front. If the count covers the whole list, none are
    // taken.
    const auto post = static_cast<size_t>(std::max(other->postFrameCount, 0));
    if (post < frameCount)
        frames.insert(frames.begin(), other->frames.begin(), other->frames.begin() + (frameCount - post));
    other->trajectory.clear();
    other->frames.clear();
    other->type = Deleted;
    return true;
}

// The order matters. Retiring comes before linking, so an object whose gap has run out is judged
// before it could take a region of this frame. Linking comes before creation, so that regions
// already claimed do not start objects of their own.
Detector::MeteorList Detector::TrackObjects()
{
    AddFrameToMovingObjects();
    MeteorList meteors = DeleteOldObjects();
    LinkObjects();
    AddNewObjects();
    return meteors;
}

void Detector::AddFrameToMovingObjects()
{
    const size_t limit = TrackFrameLimit();
    for (const auto& object : scene.tracking.objects) {
        // Other states get the frame later: Confirmed ones in DeleteOldObjects while they wait,
        // and linked or unlinked ones at the end of LinkObjects.
        if (object->type != Moving)
            continue;
        object->frames.push_back(scene.frame);
        TrimFrames(*object, limit);
    }
}

void Detector::TrimFrames(Object& object, size_t limit)
{
    // The oldest frames go first, so the newest `limit` remain.
    if (object.frames.size() > limit)
        object.frames.erase(object.frames.begin(), object.frames.begin() + (object.frames.size() - limit));
}

// Moves objects through their last states. A Moving object that has been silent too long becomes
// Confirmed, gathers after-frames over the next passes, and is then merged with an earlier track
// or evaluated as a meteor. Objects not put in the staying list leave tracking when the lists are
// swapped.
Detector::MeteorList Detector::DeleteOldObjects()
{
    auto& tracking = scene.tracking;
    const double now = scene.time;
    tracking.removedObjects.clear();
    MeteorList result;

    // Records of ended fragments live for the longer of the two times, measured from their end.
    const double retention = std::max(5.0 * options.TrackingRemoveTime, PendingIdleTime());
    auto& records = tracking.terminatedRecords;
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const auto& record) { return now - record.endTime > retention; }),
                  records.end());

    // The pass looks at the list as it was at its start; objects that stay
    // are collected in order.
    std::vector<ObjectPtr>& current = scene.passObjects;
    current.assign(tracking.objects.begin(), tracking.objects.end());
    std::vector<ObjectPtr>& staying = scene.stayingObjects;
    staying.clear();
    for (const auto& object : current) {
        // Merge leaves the object it absorbs in this state, Deleted with no trajectory. Such an
        // object is dropped here, before back() below would read an empty list. One absorbed after
        // it was already put in the staying list goes in the next pass.
        if (object->trajectory.empty()) {
            if (object->type != Deleted)
                staying.push_back(object);
            continue;
        }
        const MovingRegion& last = *object->trajectory.back();
        const double gap = now - last.time;
        const size_t n = object->trajectory.size();
        switch (object->type) {
            case Moving: {
                // Measured up to the last region, not to now, so silence does not lengthen a
                // track. This test comes before the gap test, so a track that is too long is
                // rejected even while still being seen.
                const double duration = last.time - object->timeStart;
                if (duration > options.DurationLimit) {
                    spdlog::trace("[DEL] t={:.3f} Obj#{} Moving→REJECT_DURATION dur={:.3f}s > limit={:.1f}s traj={}",
                                  now, object->id, duration, options.DurationLimit, n);
                    object->status = -3;
                    RecordTerminatedFragment(object, false);
                    tracking.removedObjects.push_back(object);
                    object->type = Deleted;
                    object->frames.clear();
                } else if (gap <= options.TrackingRemoveTime) {
                    staying.push_back(object);
                } else if (n < 2) {
                    // One region is too little to confirm. Status -4 marks a failed rescue, but
                    // the object leaves the list either way.
                    if (!TryRescueTooShortObject(object, "DEL", result)) {
                        object->status = -4;
                        spdlog::trace("[DEL] t={:.3f} Obj#{} Moving→REJECT_TOOSHORT traj={}", now, object->id, n);
                    }
                    RecordTerminatedFragment(object, false);
                    object->type = Deleted;
                    tracking.removedObjects.push_back(object);
                } else {
                    RecordTerminatedFragment(object, true);
                    const Point end = RectCenter(last.rect);
                    spdlog::trace("[DEL] t={:.3f} Obj#{} Moving→Confirmed gap={:.3f}s traj={} dur={:.3f}s last=({},{})",
                                  now, object->id, gap, n, object->timeLast - object->timeStart, end.x, end.y);
                    // It stays in the list to collect after-frames, which begin with the next pass
                    // because this one has already chosen its case.
                    object->type = Confirmed;
                    staying.push_back(object);
                }
                break;
            }
            case Confirmed: {
                // Capped before the cast, so a huge limit cannot turn negative.
                const auto afterFrames = static_cast<int32_t>(std::min<size_t>(AfterFrameLimit(), INT32_MAX));
                if (object->postFrameCount < afterFrames) {
                    object->frames.push_back(scene.frame);
                    ++object->postFrameCount;
                }
                // Tested again after the increment, so the pass that adds the last frame also
                // finishes the object. With a limit of 3 it stays for two passes and ends in the
                // third; with a limit of 0 it ends at once without an after-frame.
                if (object->postFrameCount < afterFrames) {
                    staying.push_back(object);
                    break;
                }
                bool merged = false;
                for (const auto& other : current) {
                    if (other == object)
                        continue;
                    if (object->Merge(other, static_cast<float>(options.TrackingAdditionalLinking),
                                      static_cast<float>(options.TrackingRemoveTime))) {
                        MergeMotionChains(object, other);
                        spdlog::trace("[DEL] t={:.3f} Obj#{} merged with Obj#{}", now, object->id, other->id);
                        other->type = Deleted;
                        merged = true;
                        break;
                    }
                }
                if (!merged) {
                    if (MeteorPtr meteor = EvaluateCandidate(object, "deleted"))
                        result.push_back(std::move(meteor));
                }
                tracking.removedObjects.push_back(object);
                break;
            }
            case Deleted:
                // A deleted object leaves the list whichever way this goes, since nothing here
                // puts it among those staying; the gap decides just whether it is reported as
                // removed with status -1.
                if (gap > options.TrackingRemoveTime) {
                    object->status = -1;
                    spdlog::trace("[DEL] t={:.3f} Obj#{} Deleted→removed gap={:.3f}s traj={}", now, object->id, gap, n);
                    tracking.removedObjects.push_back(object);
                }
                break;
            default:
                if (gap <= options.TrackingRemoveTime) {
                    staying.push_back(object);
                } else {
                    object->status = -1;
                    spdlog::trace("[DEL] t={:.3f} Obj#{} Static→removed gap={:.3f}s traj={}", now, object->id, gap, n);
                    ReleaseUnqualifiedMotionChain(object);
                    tracking.removedObjects.push_back(object);
                }
                break;
        }
    }
    // The swap hands the old list to stayingObjects, which holds its pointers until the next pass
    // clears it. Clearing `current` drops its references now but keeps the capacity for the next
    // frame.
    tracking.objects.swap(staying);
    current.clear();
    return result;
}

// Compares the step to the candidate with the track's recent heading, using squared cosines so
// that no root is needed. Too little motion to give a direction passes.
bool Detector::PassesDirectionTest(const Object& object, const Point& candidate) const
{
    const size_t n = object.trajectory.size();
    if (options.LinkAngleThreshold <= 0.0f || n < 2)
        return true;
    const Point last = RectCenter(object.trajectory.back()->rect);
    const float dx = static_cast<float>(candidate.x - last.x), dy = static_cast<float>(candidate.y - last.y);
    const float l = dx * dx + dy * dy;
    // A step under 5 pixels has no dependable direction.
    if (l < 25.0f)
        return true;
    // The heading spans up to five steps: with 8 regions the reference is index 2 and the last is
    // index 7; with 5 or fewer it is the first region.
    const Point ref = RectCenter(object.trajectory[n <= 5 ? 0 : n - 6]->rect);
    const float vx = static_cast<float>(last.x - ref.x), vy = static_cast<float>(last.y - ref.y);
    const float w = vx * vx + vy * vy;
    // The same reasoning for the heading itself, with a limit of 3 pixels.
    if (w < 9.0f)
        return true;
    const float dot = vx * dx + vy * dy;
    // Must come before the squaring below, which would make a step backwards look like one
    // forwards.
    if (dot < 0.0f)
        return false;
    // A track of two or three regions has a rough heading, so the limit is halved: a squared
    // cosine of 0.75 (30 degrees) becomes 0.375, about 52 degrees.
    const float c2 = n < 4 ? options.linkAngleCos2 * 0.5f : options.linkAngleCos2;
    // Same as cos² > c2, without dividing. Heading (10,0) and step (6,6) give 60² = 3600 against
    // 72 x 100 x c2, so they pass while c2 is below 0.5.
    return dot * dot > l * (c2 * w);
}

// Samples points on the straight line from the predicted centre to the candidate's centre and
// wants hits on at least two thirds of them, so a gap in the trail refuses the link.
bool Detector::PassesContinuityTest(const Object& object, const MovingRegion& candidate, const Point& pred) const
{
    const Point c = RectCenter(candidate.rect);
    const auto dx = static_cast<int32_t>(c.x - pred.x), dy = static_cast<int32_t>(c.y - pred.y);
    const int32_t m = std::max(std::abs(dx), std::abs(dy));
    // Closer than 2 pixels there is nothing between the points to sample.
    if (m < 2)
        return true;
    // One sample for about every 4 pixels, from 3 to 8: a distance of 15 or less gives 3, 20 gives
    // 5, and 32 or more gives 8.
    const int32_t k = std::min(std::max(m, 15) / 4, 8);
    const MovingRegion& last = *object.trajectory.back();
    const Image& diff = scene.diff;
    int32_t hits = 0;
    for (int32_t j = 1; j <= k; ++j) {
        // Dividing by k + 1 leaves out both end points: dx = 20 with k = 5 samples at offsets 3,
        // 6, 10, 13 and 16.
        const int64_t x = pred.x + (j * dx) / (k + 1);
        const int64_t y = pred.y + (j * dy) / (k + 1);
        bool hit = false;
        // The last region was found in an earlier frame, so its own crop is read where it covers
        // the point; the current hit map need not show that part any more. The first source that
        // covers the point decides, even when it holds no hit.
        if (Inside(last.rect, x, y) && last.hitCrop) {
            hit = CropHit(last, x, y);
        } else if (Inside(candidate.rect, x, y) && candidate.hitCrop) {
            hit = CropHit(candidate, x, y);
        } else if (diff.data != nullptr && x >= 0 && y >= 0 && x < static_cast<int64_t>(diff.width) &&
                   y < static_cast<int64_t>(diff.height)) {
            hit = diff.At(static_cast<size_t>(x), static_cast<size_t>(y)) != 0;
        }
        hits += hit;
    }
    // Two thirds in whole numbers: 2 of 3, 4 of 5 or 6 of 8 samples.
    return 3 * hits >= 2 * k;
}

// A track seen last a while ago takes a region only where its own pace
// could have carried it meanwhile: one far nearer its end than that, where
// the pace would have carried it past the search window, is another mover
// crossing the spot. (A meteor's track waiting out its after-frames took a
// later meteor's end passing its own end point 1.2 s on, and was deleted as
// too long; a blinking aircraft's slow pace keeps its next blink in reach.)
bool Detector::WithinPace(const Object& object, const Point& candidate, const Rect& window, double now)
{
    const auto& trajectory = object.trajectory;
    const double span = object.timeLast - object.timeStart;
    // Fewer than three regions, or no time between the ends, gives no usable pace; the second test
    // also avoids dividing by zero.
    if (trajectory.size() < 3 || !(span > 0.0))
        return true;
    const Point end = RectCenter(trajectory.back()->rect);
    const double pace =
        std::sqrt(static_cast<double>(SquaredDistance(end, RectCenter(trajectory.front()->rect)))) / span;
    // For example, 60 pixels in 0.5 s is 120 pixels/s, so after 1.2 s the reach is 144. With a
    // window 100 wide the candidate must then lie at least a quarter of that, 36 pixels, from the
    // track's end.
    const double reach = pace * (now - object.timeLast);
    if (reach <= static_cast<double>(std::max(window.Width(), window.Height())))
        return true;
    return std::sqrt(static_cast<double>(SquaredDistance(candidate, end))) >= 0.25 * reach;
}

bool Detector::BelowBottomBoundary(const MovingRegion& region) const
{
    // Regions lie in the reduced image, so the centre is multiplied back before it is compared; a
    // scale of 0 counts as 1. Regions below the boundary are neither linked nor made into objects.
    const int64_t scale = static_cast<int64_t>(std::max<uint64_t>(scene.model.scale, 1));
    return RectCenter(region.rect).y * scale > BottomMaskBoundaryY;
}

// Objects choose in list order, and each takes at most one region, the free one nearest its
// prediction that passes the tests. A region claimed by an earlier object is gone for later ones,
// so the list order can change the result.
void Detector::LinkObjects()
{
    const double now = scene.time;
    const size_t limit = TrackFrameLimit();
    const bool tracing = spdlog::get_level() == spdlog::level::trace;
    for (const auto& objectPtr : scene.tracking.objects) {
        Object& object = *objectPtr;
        if (object.type == Deleted || object.trajectory.empty())
            continue;
        const size_t n = object.trajectory.size();
        const Point last = RectCenter(object.trajectory.back()->rect);
        // Skips the whole turn, so the frame is not appended below either.
        if (object.type == Confirmed && Lingers(object))
            continue;

        if (!scene.movingRegions.empty()) {
            const Point pred = Predicted(object);
            if (tracing)
                spdlog::trace("[LNK] t={:.3f} Obj#{}/{} traj={} last=({},{}) pred=({},{}) dur={:.3f}s", now, object.id,
                              StateWord(object.type), n, last.x, last.y, pred.x, pred.y,
                              object.timeLast - object.timeStart);
            const Rect window = SearchWindow(object, object.trajectory.back()->rect, options.TrackingAdditionalLinking);
            MovingRegionPtr best;
            int64_t bestDistance = std::numeric_limits<int64_t>::max();
            for (size_t j = 0; j < scene.movingRegions.size(); ++j) {
                const auto& region = scene.movingRegions[j];
                if (region->object != nullptr || BelowBottomBoundary(*region))
                    continue;
                const Point c = RectCenter(region->rect);
                const int64_t distance = SquaredDistance(c, pred);
                const Rect grown = region->rect.AddBorder(Margin(region->rect, options.TrackingAdditionalLinking));
                if (!grown.Overlaps(window)) {
                    if (tracing)
                        spdlog::trace("  [LNK] Obj#{} → R{}({},{}) SKIP_NOOVERLAP dist²={}", object.id, j, c.x, c.y,
                                      distance);
                    continue;
                }
                // Pace is tested for Confirmed objects alone, which have already been silent
                // longer than TrackingRemoveTime when they enter that state.
                if (object.type == Confirmed && !WithinPace(object, c, window, now)) {
                    if (tracing)
                        spdlog::trace("  [LNK] Obj#{} → R{}({},{}) SKIP_PACE dist²={}", object.id, j, c.x, c.y,
                                      distance);
                    continue;
                }
                if (!PassesDirectionTest(object, c)) {
                    if (tracing)
                        spdlog::trace("  [LNK] Obj#{} → R{}({},{}) SKIP_ANGLE dist²={}", object.id, j, c.x, c.y,
                                      distance);
                    continue;
                }
                if (options.StrictConnectivity && !PassesContinuityTest(object, *region, pred)) {
                    if (tracing)
                        spdlog::trace("  [LNK] Obj#{} → R{}({},{}) SKIP_PATH dist²={}", object.id, j, c.x, c.y,
                                      distance);
                    continue;
                }
                // Strictly less, so of two regions at equal distance the earlier one wins.
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = region;
                }
            }
            if (best) {
                const Point c = RectCenter(best->rect);
                spdlog::debug("[LNK] t={:.3f} Obj#{} → R({},{}) LINKED dist²={} traj_len={}", now, object.id, c.x, c.y,
                              bestDistance, n + 1);
                object.AddMovingRegion(best, scene.model.frameSize, options);
                // After a pause in the frames (a camera's hiccup) the region
                // may be only the trail going dark: the object was last seen
                // no later than one usual step after the frame before.
                object.timeLast -= PauseBeforeFrame();
                // Claims the region, so later objects and AddNewObjects pass it over. It is a
                // plain pointer and does not keep the object alive.
                best->object = &object;
                // Read after the pause has been taken off timeLast, so a stall in the frames does
                // not count towards the duration limit.
                const double duration = object.timeLast - object.timeStart;
                // The object keeps the region it just took, so AddNewObjects does not start a new
                // object from it. It stays in the list as Deleted until the next DeleteOldObjects.
                if (!object.linear || duration > options.DurationLimit) {
                    spdlog::debug("[LNK] t={:.3f} Obj#{} DELETED dur={:.3f}s > limit={:.1f}s linear={}", now, object.id,
                                  duration, options.DurationLimit, object.linear);
                    object.status = -3;
                    RecordTerminatedFragment(objectPtr, false);
                    object.type = Deleted;
                    object.frames.clear();
                }
            } else {
                spdlog::debug("[LNK] t={:.3f} Obj#{} NO_LINK last=({},{}) pred=({},{}) traj={}", now, object.id, last.x,
                              last.y, pred.x, pred.y, n);
            }
        }

        // Runs with or without a link. Moving objects, and Confirmed ones still waiting, may hold
        // this frame already, so the last entry is compared to avoid storing it twice.
        if (object.frames.empty() || object.frames.back() != scene.frame)
            object.frames.push_back(scene.frame);
        TrimFrames(object, limit);
    }
}

// Starts an object from each unclaimed region that no Static or Moving object's search window
// covers, while the cap allows. New objects join the list during the loop, so they are checked
// against the regions that follow.
void Detector::AddNewObjects()
{
    const double now = scene.time;
    auto& tracking = scene.tracking;
    const size_t limit = TrackFrameLimit();
    for (const auto& region : scene.movingRegions) {
        if (region->object != nullptr || BelowBottomBoundary(*region))
            continue;
        const Point c = RectCenter(region->rect);
        const int64_t w = region->rect.Width(), h = region->rect.Height();
        const size_t n = tracking.objects.size();

        bool suppressed = false;
        for (const auto& object : tracking.objects) {
            // Confirmed objects do not hold back new ones: a fresh track may begin where one has
            // just ended, and Merge can join the two later.
            if ((object->type != Static && object->type != Moving) || object->trajectory.empty())
                continue;
            if (object->type == Moving && Lingers(*object))
                continue;
            const Rect window = SearchWindow(*object, object->rect, options.TrackingAdditionalLinking);
            // The region's centre must lie in the window; a mere overlap does not suppress it.
            if (Inside(window, c.x, c.y)) {
                suppressed = true;
                break;
            }
        }
        if (suppressed) {
            spdlog::trace("[NEW] t={:.3f} R({},{}) size={}x{} SUPPRESSED by existing object", now, c.x, c.y, w, h);
            DebugNewObject(0, "suppressed", *region, 0, n);
            continue;
        }

        // Compared unsigned: a negative limit never caps, 0 always does.
        if (static_cast<uint64_t>(n) >= static_cast<uint64_t>(static_cast<int64_t>(options.objectsLimit))) {
            ++scene.objectCapHits;
            // Warns for the first 10 hits and then at every 50th, so a crowded scene does not
            // flood the log.
            if (scene.objectCapHits < 11 || scene.objectCapHits % 50 == 0)
                spdlog::warn("[NEW] object cap reached: objects={} limit={} region=({},{}) size={}x{} hit_count={}", n,
                             options.objectsLimit, c.x, c.y, w, h, scene.objectCapHits);
            DebugNewObject(0, "object_cap", *region, 0, n);
            continue;
        }

        // The id is taken after both checks, so refused regions use up no numbers.
        auto object = std::make_shared<Object>(TakeNextId(tracking.nextObjectId), region);
        region->object = object.get();
        // Kept to tell below whether AssignMotionChain moved the start back to an earlier
        // fragment.
        const double t0 = object->timeStart;
        AssignMotionChain(object, *region);
        if (object->timeStart < t0)
            spdlog::debug(
                "[NEW] t={:.3f} Obj#{} at ({},{}) INHERITED timeStart={:.3f} (gap={:.3f}s accumulated={:.3f}s)", now,
                object->id, c.x, c.y, object->timeStart, now - t0, now - object->timeStart);
        else
            spdlog::debug("[NEW] t={:.3f} Obj#{} at ({},{}) size={}x{} bmax={}", now, object->id, c.x, c.y, w, h,
                          region->bmax);
        tracking.objects.push_back(object);
        DebugNewObject(object->id, "created", *region, object->trajectory.size(), tracking.objects.size());
        // The buffered frames give the object some footage from before its first region; the trim
        // then keeps the newest.
        object->frames.assign(scene.frameBuffer.begin(), scene.frameBuffer.end());
        TrimFrames(*object, limit);
    }
}

// Turns a Static object into a Moving one once it is both old enough and far enough from its start
// point. Moving objects then collect frames in AddFrameToMovingObjects and can be confirmed in
// DeleteOldObjects.
void Detector::ClassifyObjects()
{
    const double now = scene.time;
    for (const auto& object : scene.tracking.objects) {
        if (object->type != Static || object->trajectory.empty())
            continue;
        const Point last = object->trajectory.back()->point;
        const int64_t shift = SquaredDistance(object->startPoint, last);
        // The age counts from timeStart, so an object that inherited an earlier start can pass
        // sooner. The shift is the straight distance from the start point, squared like its limit.
        if (now - object->timeStart >= options.ClassificationTimeMin && shift >= scene.minShiftSquared) {
            object->type = Moving;
            // A second number, given on this change alone, so it counts moving objects apart from
            // the ids of all tracked ones.
            object->movingId = TakeNextId(scene.nextMovingId);
            spdlog::debug("[CLS] t={:.3f} Obj#{} Static→Moving shift²={} at ({},{})", now, object->id, shift, last.x,
                          last.y);
        }
    }
}

}  // namespace Simd::Motion
