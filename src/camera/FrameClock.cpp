// Capture times of live frames from arrival moments and source stamps.
#include "camera/FrameClock.h"

#include "camera/LowerHull.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A step of the stamps longer than this is no stream's (about 11 days):
// a break, and no overflow of the stamp differences.
constexpr double kLongestStep = 1e6;
// The frame interval before the stamps have shown one.
constexpr double kDefaultInterval = 0.04;
// A piece needs this many frames before its own fit counts.
constexpr std::size_t kSettle = 8;
// A new piece shows its least delay by two frames at least this far apart
// in stamps (seconds) whose arrivals are as far apart as the stamps' rate
// says, within this share.
constexpr double kShowingSpan = 1.0;
constexpr double kShowingTolerance = 0.05;
// In a stream's first piece, the hull this far (seconds of stamps) before
// the fitted edge runs the same way within this share, or the edge is a bend.
constexpr double kBendSpan = 0.5;
constexpr double kBendTolerance = 0.1;
// Below this rate, a young piece's short edge is taken for a burst's hand-over.
constexpr double kHandOverRate = 0.5;
// A piece this long has shown the link's lateness itself.
constexpr std::size_t kSeasonedPiece = 64;
// A seasoned piece's rate rises no more than this share above the one it
// was timed by as it became seasoned (room for a fit that settles).
constexpr double kSeasonedRise = 0.01;
// A fit this near the rate before (as a share) must stand out from it as
// much at a stream's start as after a break.
constexpr double kNearRate = 0.5;
// A young piece's line that moves on by more than this (seconds) is taken
// at once; less is eased in.
constexpr double kEaseLimit = 0.25;
// A frame that the line puts this much (seconds) after its arrival shows
// its stamps stepped forward; far more is a leap (kLeapLimit).
constexpr double kStepLimit = 0.03;
// How fast the line of a seasoned piece may rise, as a share of each step.
constexpr double kRise = 0.0005;
// A frame this near the line (seconds) shows the link's least delay, to the
// jitter of a link that brings frames as captured.
constexpr double kOnLine = 0.01;
// What a millisecond clock and a microsecond stamp cannot tell apart.
constexpr double kResolution = 0.002;
// Frames without stamps this near each other after a late one, as a share
// of the camera's pace, came together: they waited behind it.
constexpr double kTogether = 0.75;
// A frame without a stamp this much later than the pace says, as a share
// of it, may have been held up on the way.
constexpr double kLate = 0.5;
// No frame after the open ones tells their truth.
constexpr double kNothingAfter = std::numeric_limits<double>::infinity();

// A time in seconds rounded to whole milliseconds, as times are handed.
double WholeMs(double seconds)
{
    return static_cast<double>(std::llround(seconds * 1000.0)) / 1000.0;
}

}  // namespace

double FrameClock::Time(double arrival, int64_t stampMicros)
{
    squeezed_ = false;
    if (stampMicros == kNoStamp) {
        pieceOpen_ = false;
        const double handed = Hand(unstamped_.Time(arrival));
        Hold(handed, arrival);
        return handed;
    }
    unstamped_.Reset();
    easedTo_ = std::numeric_limits<double>::quiet_NaN();
    const double handed = Stamped(arrival, stampMicros);
    HoldStamped(handed, arrival, std::isnan(easedTo_) ? handed : easedTo_);
    return handed;
}

bool FrameClock::FinalTime(double handed, double& time) const
{
    time = handed;
    for (std::size_t k = heldCount_; k-- > 0;) {
        const Held& h = held_[(heldFirst_ + k) % kKept];
        if (h.handed == handed) {
            time = h.time;
            return !h.open;
        }
        if (h.handed < handed)
            break;
    }
    return true;
}

void FrameClock::Hold(double handed, double arrival)
{
    if (openStamped_)
        CloseStamped(open_);
    // Frames that come together were held up on the way: the frame that
    // comes apart from them shows when they were captured.
    const double pace = unstamped_.Pace();
    const double step = arrival - lastArrival_;
    const bool together = open_ > 0 && step < kTogether * pace;
    if (open_ > 0 && (!together || open_ == kRun))
        SettleOpen(together ? kNothingAfter : arrival);
    const bool late = pace > 0.0 && step > (1.0 + kLate) * pace;
    lastArrival_ = arrival;
    if (!together && !late) {
        lastFinal_ = handed;
        return;
    }
    if (open_ == 0) {
        beforeTime_ = lastFinal_;
        beforeArrival_ = arrival - step;
    }
    Keep({handed, arrival, handed, 0.0, true});
}

void FrameClock::HoldStamped(double handed, double arrival, double time)
{
    if (open_ > 0 && !openStamped_)
        SettleOpen(kNothingAfter);
    const double stamp = points_[count_ - 1].stamp;
    // Where the frames before made room, no later than its arrival but to
    // stay a millisecond after the one before, as the detector has them.
    const double before = open_ > 0 ? held_[(heldFirst_ + heldCount_ - 1) % kKept].time : lastFinal_;
    time = std::min(time, WholeMs(std::max(arrival, before + 0.001)));
    // A squeezed frame is left out of detection, and the frames before it
    // will not move to make room for it: they are final.
    if (squeezed_) {
        CloseStamped(open_);
        Keep({handed, arrival, time, stamp, false});
        lastFinal_ = time;
        closedStamp_ = stamp;
        return;
    }
    Keep({handed, arrival, time, stamp, true});
    openStamped_ = true;
    if (open_ > kStampedRun)
        CloseStamped(1);
}

void FrameClock::Keep(const Held& held)
{
    if (heldCount_ == kKept) {
        heldFirst_ = (heldFirst_ + 1) % kKept;
        --heldCount_;
    }
    held_[(heldFirst_ + heldCount_) % kKept] = held;
    ++heldCount_;
    open_ += held.open ? 1 : 0;
}

void FrameClock::CloseStamped(std::size_t count)
{
    for (; count > 0 && open_ > 0; --count) {
        Held& h = held_[(heldFirst_ + heldCount_ - open_) % kKept];
        h.open = false;
        lastFinal_ = h.time;
        closedStamp_ = h.stamp;
        --open_;
    }
    openStamped_ = open_ > 0;
}

bool FrameClock::EaseHeld(double handed, double stamp)
{
    if (open_ == 0 || !openStamped_)
        return false;
    const std::size_t first = heldCount_ - open_;
    const auto at = [&](std::size_t k) -> Held& { return held_[(heldFirst_ + k) % kKept]; };
    // Where the frame says each held frame was captured at the latest, and
    // the share of that miss the held frame takes: more the nearer it is.
    std::array<double, kStampedRun> eased{};
    double before = lastFinal_, beforeStamp = closedStamp_;
    const auto spaced = [&](double time, double at) {
        const double least = std::isnan(beforeStamp) ? 0.001 : kSqueezed * rate_ * (at - beforeStamp);
        return time - before >= least - 1e-9;
    };
    for (std::size_t k = 0; k < open_; ++k) {
        const Held& h = at(first + k);
        const double latest = handed - rate_ * (stamp - h.stamp);
        const double share = static_cast<double>(k + 1) / static_cast<double>(open_ + 1);
        const double time = h.time - share * std::max(0.0, h.time - latest);
        eased[k] = WholeMs(time);
        if (!spaced(eased[k], h.stamp))
            return false;
        before = eased[k];
        beforeStamp = h.stamp;
    }
    if (!spaced(handed, stamp))
        return false;
    for (std::size_t k = 0; k < open_; ++k)
        at(first + k).time = eased[k];
    return true;
}

void FrameClock::SettleHeld()
{
    if (open_ > 0)
        SettleOpen(kNothingAfter);
}

void FrameClock::SettleOpen(double next)
{
    if (openStamped_) {
        CloseStamped(open_);
        return;
    }
    const std::size_t first = heldCount_ - open_;
    const auto at = [&](std::size_t k) -> Held& { return held_[(heldFirst_ + k) % kKept]; };
    // The pace, but no more than the frames from the one before the held
    // ones to the one after came apart on average: the camera may have just
    // taken up a faster rate than the frames before show.
    double pace = unstamped_.Pace();
    const double last = at(heldCount_ - 1).arrival;
    if (std::isfinite(beforeArrival_))
        pace = std::isfinite(next) ? std::min(pace, (next - beforeArrival_) / static_cast<double>(open_ + 1))
                                   : std::min(pace, (last - beforeArrival_) / static_cast<double>(open_));
    // Frames that came together: each was captured no later than a frame
    // after it arrived, less the pace for each frame between.
    if (open_ >= 2 && pace > 0.0) {
        double bound = next;
        for (std::size_t k = heldCount_; k-- > first;) {
            Held& h = at(k);
            bound = std::min(bound - pace, h.arrival);
            h.time = std::min(h.handed, WholeMs(bound));
        }
    }
    // Each a millisecond after the one before at least, as handed out.
    double before = beforeTime_;
    for (std::size_t k = first; k < heldCount_; ++k) {
        Held& h = at(k);
        h.time = std::max(h.time, WholeMs(before + 0.001));
        h.open = false;
        before = h.time;
    }
    lastFinal_ = before;
    open_ = 0;
}

double FrameClock::Stamped(double arrival, int64_t stampMicros)
{
    // After a loss the piece goes on where its stamps run on across it.
    const bool afterLoss = lost_;
    lost_ = false;
    const bool goesOn = pieceOpen_ && (afterLoss ? RunsOn(arrival, stampMicros) : !Breaks(arrival, stampMicros));
    if (!goesOn)
        return Hand(Splice(arrival, stampMicros, afterLoss));

    double stamp = PieceStamp(stampMicros);
    // A stamp step longer than the usual interval that puts the frame after
    // its arrival, by the line: the stamps stepped forward (a frame of a
    // burst lies after the line too, one step at a time). The piece's stamps
    // from here on are taken back by what the step had beyond the interval,
    // so that the frames before and after it stay on one line.
    const double excess = (originArrival_ + offset_ + rate_ * stamp - arrival) / rate_;
    const double longer = stamp - points_[count_ - 1].stamp - Interval();
    if (excess > kStepLimit && longer > kStepLimit) {
        shift_ += longer;
        stamp -= longer;
    }
    const double step = stamp - points_[count_ - 1].stamp;
    NoteStep(step);
    const double sinceBefore = arrival - originArrival_ - points_[count_ - 1].arrival;
    // A frame that came well after the one before leads what arrived with it.
    const bool leads = sinceBefore > 0.5 * rate_ * step;
    backlog_ = backlog_ && sinceBefore < kSqueezed * rate_ * step;
    Add({stamp, arrival - originArrival_, 0.0, leads});
    Fit();
    Point& point = points_[count_ - 1];
    const double line = offset_ + rate_ * point.stamp;
    point.lateness = std::max(0.0, point.arrival - line);
    lastStamp_ = stampMicros;
    // A stream's first frames: no rate or delay seen yet, only arrivals.
    if (untrusted_ || (!anchored_ && count_ < kSettle))
        return HandStamped(arrival, step);

    // Small moves of the line (jitter, a settling fit) are eased in, and so
    // is a line that falls back, where frames would otherwise come at one
    // moment. In a young piece, a line that moves on by more than a frame
    // step shows the piece was placed too early: by more than kEaseLimit it
    // is taken at once (a guess a burst or a segment off). Less is eased in
    // too: with B-frames, a piece placed by how late frames usually came is
    // off by up to the anchors' lead, and a leap of that much inside a
    // meteor would stretch it by a fifth.
    const double previous = static_cast<double>(lastMs_) / 1000.0;
    const double expected = rate_ * step;
    const double predicted = previous + expected;
    const double target = originArrival_ + line;
    const double time = target - predicted > std::max(expected, kEaseLimit) && count_ < kSeasonedPiece
                            ? target
                            : std::clamp(target, predicted - kSlew * expected, predicted + kSlew * expected);
    const double handed = HandStamped(std::min(time, arrival), step);
    // A frame that came sooner after its capture than the line allows shows
    // that the frames held before it were captured earlier than timed: they
    // make room for it, where they can without coming too close themselves,
    // and it keeps to its arrival though the one before was handed later.
    const double own = std::min(handed, WholeMs(arrival));
    if (squeezed_ && !backlog_ && EaseHeld(own, point.stamp)) {
        squeezed_ = false;
        easedTo_ = own;
    }
    return handed;
}

double FrameClock::PieceStamp(int64_t stampMicros) const
{
    return static_cast<double>(stampMicros - originStamp_) / 1e6 - shift_;
}

bool FrameClock::RunsOn(double arrival, int64_t stampMicros) const
{
    if (stampMicros <= lastStamp_)
        return false;
    const double step = (static_cast<double>(stampMicros) - static_cast<double>(lastStamp_)) / 1e6;
    if (step > kLongestStep)
        return false;
    // Captured after the last frame and before it arrived, by the line.
    const double time = originArrival_ + offset_ + rate_ * PieceStamp(stampMicros);
    return time > static_cast<double>(lastMs_) / 1000.0 && time <= arrival + kResolution;
}

bool FrameClock::Breaks(double arrival, int64_t stampMicros) const
{
    if (stampMicros <= lastStamp_)
        return true;
    const double step = (static_cast<double>(stampMicros) - static_cast<double>(lastStamp_)) / 1e6;
    if (step > kLongestStep)
        return true;
    // A frame captured long after it arrived, by the line: the stamps leapt.
    return originArrival_ + offset_ + rate_ * PieceStamp(stampMicros) - arrival > kLeapLimit;
}

double FrameClock::Splice(double arrival, int64_t stampMicros, bool afterLoss)
{
    double time = arrival;
    // Until the piece's own frames show how little the link delays them, it
    // goes on a frame interval after the last frame, or later where the
    // arrival shows more time has passed than the link took before (always
    // after a loss).
    joined_ = false;
    backlog_ = afterLoss && timed_;
    // The frames held belong to the piece before: none of this one's moves them.
    if (openStamped_)
        CloseStamped(open_);
    closedStamp_ = std::numeric_limits<double>::quiet_NaN();
    if (timed_) {
        rateShown_ = rateShown_ || count_ >= kSeasonedPiece;
        carriedRate_ = rate_;
        carriedLateness_ = Lateness();
        carriedShowing_ = LongestUnshown();
        const double previous = static_cast<double>(lastMs_) / 1000.0;
        const double next = afterLoss ? previous : previous + carriedRate_ * Interval();
        time = std::min(arrival, std::max(next, arrival - carriedLateness_));
        joined_ = !afterLoss && time == next;
    }
    count_ = 0;
    hullSize_ = 0;
    stampSum_ = 0.0;
    arrivalSum_ = 0.0;
    rate_ = carriedRate_;
    offset_ = time - arrival;
    anchor_ = offset_;
    anchored_ = timed_;
    holding_ = timed_;
    untrusted_ = false;
    shift_ = 0.0;
    originStamp_ = stampMicros;
    originArrival_ = arrival;
    lastStamp_ = stampMicros;
    pieceOpen_ = true;
    Add({0.0, 0.0, 0.0, true});
    return time;
}

void FrameClock::Add(const Point& point)
{
    if (count_ == kCapacity)
        Trim();
    points_[count_] = point;
    stampSum_ += point.stamp;
    arrivalSum_ += point.arrival;
    AddToHull(count_);
    ++count_;
    Remember(point);
}

void FrameClock::Trim()
{
    const std::size_t drop = count_ - kWindow;
    std::move(points_.begin() + static_cast<std::ptrdiff_t>(drop),
              points_.begin() + static_cast<std::ptrdiff_t>(count_), points_.begin());
    count_ = kWindow;
    hullSize_ = 0;
    stampSum_ = 0.0;
    arrivalSum_ = 0.0;
    for (std::size_t i = 0; i < count_; ++i) {
        stampSum_ += points_[i].stamp;
        arrivalSum_ += points_[i].arrival;
        AddToHull(i);
    }
}

void FrameClock::AddToHull(std::size_t index)
{
    PushLowerHull(points_.data(), hull_.data(), hullSize_, index);
}

void FrameClock::Remember(const Point& point)
{
    // A piece's first frame begins its memory.
    if (count_ == 1) {
        Forget(rate_);
        secondIndex_ = -1.0;
    }
    const double index = std::floor(point.stamp);
    if (secondIndex_ >= 0.0 && index != secondIndex_) {
        AddToMemory(second_);
        secondIndex_ = -1.0;
    }
    const Mark mark{point.stamp, point.arrival};
    if (secondIndex_ < 0.0 || mark.arrival - rate_ * mark.stamp < second_.arrival - rate_ * second_.stamp) {
        second_ = mark;
        secondIndex_ = index;
    }
}

void FrameClock::AddToMemory(const Mark& mark)
{
    if (memoryCount_ == kMemoryCapacity) {
        const std::size_t drop = memoryCount_ - kMemory;
        std::move(memory_.begin() + static_cast<std::ptrdiff_t>(drop),
                  memory_.begin() + static_cast<std::ptrdiff_t>(memoryCount_), memory_.begin());
        memoryCount_ = kMemory;
        memoryHullSize_ = 0;
        for (std::size_t i = 0; i < memoryCount_; ++i)
            PushLowerHull(memory_.data(), memoryHull_.data(), memoryHullSize_, i);
    }
    memory_[memoryCount_] = mark;
    PushLowerHull(memory_.data(), memoryHull_.data(), memoryHullSize_, memoryCount_);
    ++memoryCount_;
    // Once the memory's span outlasts a link's slow swings: the rates its
    // lowest points allow, from the hull vertex nearest the middle of the
    // span to those nearest its quarters (the link's least delay scatters a
    // little from one low to the next; any rate in between is as good).
    memoryLow_ = memoryHigh_ = -1.0;
    const double first = memory_[0].stamp;
    const double span = memory_[memoryCount_ - 1].stamp - first;
    if (memoryHullSize_ < 2 || span < kMemoryFrom)
        return;
    const auto nearest = [&](double stamp, std::size_t from, std::size_t to) {
        std::size_t best = from;
        for (std::size_t k = from; k <= to; ++k)
            if (std::fabs(memory_[memoryHull_[k]].stamp - stamp) < std::fabs(memory_[memoryHull_[best]].stamp - stamp))
                best = k;
        return best;
    };
    const std::size_t last = memoryHullSize_ - 1;
    const std::size_t middle = memoryHullSize_ == 2 ? 0 : nearest(first + 0.5 * span, 1, last - 1);
    const auto slope = [&](std::size_t a, std::size_t b) {
        const Mark& o = memory_[memoryHull_[a]];
        const Mark& e = memory_[memoryHull_[b]];
        return (e.arrival - o.arrival) / (e.stamp - o.stamp);
    };
    const double low = middle == 0 ? slope(0, 1) : slope(nearest(first + 0.25 * span, 0, middle - 1), middle);
    const double high = slope(middle, nearest(first + 0.75 * span, middle + 1, last));
    if (low >= kMinRate && high <= kMaxRate) {
        memoryLow_ = low;
        memoryHigh_ = std::max(low, high);  // a straight hull, to rounding
    }
}

void FrameClock::Forget(double rate)
{
    memoryCount_ = 0;
    memoryHullSize_ = 0;
    memoryRate_ = rate;
    memoryLow_ = memoryHigh_ = -1.0;
    strayFrom_ = -1.0;
}

double FrameClock::Steady(double rate)
{
    const double newest = points_[count_ - 1].stamp;
    const bool spans = memoryCount_ > 0 && memory_[memoryCount_ - 1].stamp - memory_[0].stamp >= kMemoryFrom;
    // The rate the memory allows nearest the one it began with, within kDrift.
    const double allowed = std::clamp(memoryRate_, memoryLow_, memoryHigh_);
    const double known =
        memoryLow_ > 0.0 && std::fabs(allowed - memoryRate_) <= kDrift * memoryRate_ ? allowed : memoryRate_;
    if (std::fabs(rate - memoryRate_) <= kDrift * memoryRate_) {
        strayFrom_ = -1.0;
        return spans ? known : rate;
    }
    // A link whose delay fell back looks like a slower rate for as long as
    // the window holds the fall; stamps of another rate stay so once the
    // window holds nothing from before.
    if (spans && rate < memoryRate_) {
        if (strayFrom_ < 0.0)
            strayFrom_ = newest;
        if (strayFrom_ > points_[0].stamp)
            return known;
    }
    Forget(rate);
    return rate;
}

void FrameClock::Fit()
{
    untrusted_ = false;
    double rate = carriedRate_;
    // A new piece goes on from where its first frame was put until its own
    // frames show how little the link delays them; a piece joined a frame
    // after the last, for a seasoned piece's frames at least and as long
    // as the link may go without showing its least delay.
    bool released = false;
    if (holding_ && ShowsLeastDelay() && (!joined_ || (count_ >= kSeasonedPiece && ShownLongEnough()))) {
        holding_ = false;
        released = joined_;
    }
    const bool holding = holding_;
    if (!holding && count_ >= kSettle && hullSize_ >= 2) {
        const double fitted = FittedRate();
        if (fitted == 0.0) {
            // A bend of the hull: no rate yet.
        } else if (fitted > 0.0) {
            // The piece's own fit replaces the rate before once that rate
            // leaves the points on average clearly higher above its line
            // than the fit does: twice as high after a break, where the
            // rate before is the stream's; half as high again at a stream's
            // start, where it is only a guess, for stamps far from real
            // speed (stamped at a rate the camera does not have). A fit
            // near real speed must stand out twice there too: the opening's
            // frames show the link's least delay, and a second or two of
            // frames later with the delay risen a little (a reader catching
            // up after the opening, pictures without B-frames) would pass
            // for stamps that run slow.
            // After a break, frames that come later and later than the rate
            // before says are a station or link falling behind, not stamps
            // that slowed down: an arrival only bounds its frame's capture
            // from above. Once a piece has shown the stream's rate, that
            // rate serves every piece after it whose fit has the stamps
            // run slower; and faster: frames that come sooner and sooner
            // are a station catching up with a stream it read late after
            // a return.
            const bool near = std::fabs(fitted - carriedRate_) <= kNearRate * carriedRate_;
            const double trust = anchored_ || near ? 2.0 : 1.5;
            const bool fallingBehind = rateShown_ && fitted > (1.0 + kDrift) * carriedRate_;
            const bool catchingUp = rateShown_ && fitted < (1.0 - kDrift) * carriedRate_;
            if (!fallingBehind && !catchingUp && Height(carriedRate_) > trust * Height(fitted) + kResolution)
                rate = fitted;
        } else {
            // Every edge steeper than any camera: the arrivals run on while
            // the stamps stand nearly still.
            const Point& o = points_[hull_[0]];
            const Point& a = points_[hull_[1]];
            untrusted_ = a.arrival - o.arrival > kMaxRate * (a.stamp - o.stamp);
        }
    }
    // A piece's stamps keep their rate against the real clock. A seasoned
    // piece's window that fits a much steeper rate shows a delay that grows
    // (a station that falls behind and reads the stream's data ever later,
    // a link that fills up): an arrival is only the latest its frame can
    // have been captured, and following them would date frames seconds late.
    if (count_ == kSeasonedPiece)
        seasonedRate_ = rate_;
    // A young fit may have been too slow (a burst handed on by a loaded
    // machine): the rate before is never held back.
    if (count_ >= kSeasonedPiece)
        rate = std::min(rate, std::max(seasonedRate_, carriedRate_) * (1.0 + kSeasonedRise));
    rate = Steady(rate);
    double offset = std::min(Floor(rate), MemoryFloor(rate));
    if (holding)
        offset = std::min(offset, anchor_);
    // The least delay of a seasoned piece leaves the window with its frame
    // (a segment fetched early, a frame the link hurried): the line rises
    // from there by kRise of each step at most, rather than at once. A
    // joined piece that lets go of its place takes its own line: the
    // frames that show the link's least delay have had time to come.
    if (count_ >= kSeasonedPiece && !released) {
        const Point& newest = points_[count_ - 1];
        const double step = newest.stamp - points_[count_ - 2].stamp;
        const double highest = offset_ + rate_ * newest.stamp + kRise * rate * step;
        offset = std::min(offset, highest - rate * newest.stamp);
    }
    rate_ = rate;
    offset_ = offset;
}

bool FrameClock::ShowsLeastDelay() const
{
    // The newest frame came as early after an older one of the lower hull,
    // a second or more of stamps before, as the stamps' rate says: both
    // came as little delayed as the link brings frames (a live stream's
    // frames, the last frames of two bursts).
    if (hullSize_ < 2)
        return false;
    const Point& a = points_[hull_[hullSize_ - 1]];
    for (std::size_t k = hullSize_ - 1; k-- > 0;) {
        const Point& o = points_[hull_[k]];
        const double span = a.stamp - o.stamp;
        if (span < kShowingSpan)
            continue;
        const double rate = (a.arrival - o.arrival) / span;
        return std::fabs(rate - carriedRate_) <= kShowingTolerance * carriedRate_;
    }
    return false;
}

double FrameClock::Floor(double rate) const
{
    double floor = points_[hull_[0]].arrival - rate * points_[hull_[0]].stamp;
    for (std::size_t k = 1; k < hullSize_; ++k) {
        const Point& p = points_[hull_[k]];
        floor = std::min(floor, p.arrival - rate * p.stamp);
    }
    return floor;
}

double FrameClock::MemoryFloor(double rate) const
{
    double floor = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < memoryHullSize_; ++k) {
        const Mark& m = memory_[memoryHull_[k]];
        floor = std::min(floor, m.arrival - rate * m.stamp);
    }
    return floor;
}

double FrameClock::Height(double rate) const
{
    const double n = static_cast<double>(count_);
    return arrivalSum_ / n - rate * stampSum_ / n - Floor(rate);
}

double FrameClock::FittedRate() const
{
    // The edge under the mean stamp: the line under every point that lies
    // least above them in sum. Where the window is mostly one burst or a
    // backlog, that edge is flat and tells no rate.
    const double mean = stampSum_ / static_cast<double>(count_);
    std::size_t edge = 0;
    while (edge + 2 < hullSize_ && points_[hull_[edge + 1]].stamp <= mean)
        ++edge;
    const Point& o = points_[hull_[edge]];
    const Point& a = points_[hull_[edge + 1]];
    const double rate = (a.arrival - o.arrival) / (a.stamp - o.stamp);
    if (rate < kMinRate || rate > kMaxRate)
        return -1.0;
    // A stream's first frames may all come at once long after most of them
    // were captured (a decoder that starts slowly), just before the next
    // burst: the hull bends from their flat run up to the bursts' lowest
    // frames, and an edge of that bend tells no rate. Where the hull half a
    // second of stamps before the edge runs another way, the rate before
    // serves (in the stream's first piece, whose rate before is a guess).
    if (!anchored_) {
        // Nor does a short edge far below real speed: the frames of one
        // burst, handed on a few milliseconds apart as a loaded machine
        // lets them, lie along the speed of their hand-over, not the
        // camera's.
        if (rate < kHandOverRate && a.arrival - o.arrival < kBendSpan)
            return 0.0;
        std::size_t back = edge;
        while (back > 0 && o.stamp - points_[hull_[back]].stamp < kBendSpan)
            --back;
        const Point& b = points_[hull_[back]];
        if (o.stamp - b.stamp >= kBendSpan &&
            std::fabs((o.arrival - b.arrival) / (o.stamp - b.stamp) - rate) > kBendTolerance * rate)
            return 0.0;
    }
    return rate;
}

double FrameClock::Lateness()
{
    // The upper tenth of the frames that lead what arrives together:
    // every frame of a live stream, the first of each burst or segment; a
    // stall now and then is no rule.
    std::size_t leading = 0;
    for (std::size_t i = 0; i < count_; ++i)
        if (points_[i].leads)
            scratch_[leading++] = points_[i].lateness;
    double own = 0.0;
    if (leading > 0) {
        auto upper = scratch_.begin() + static_cast<std::ptrdiff_t>(leading * 9 / 10);
        std::nth_element(scratch_.begin(), upper, scratch_.begin() + static_cast<std::ptrdiff_t>(leading));
        own = *upper;
    }
    // A young piece has shown too little to go on alone.
    return count_ < kSeasonedPiece ? std::max(own, carriedLateness_) : own;
}

double FrameClock::LongestUnshown() const
{
    // Measured on the line the window ends on: how long the link went
    // between frames that showed its least delay.
    double longest = 0.0;
    double last = count_ > 0 ? points_[0].stamp : 0.0;
    for (std::size_t i = 0; i < count_; ++i) {
        if (points_[i].arrival - offset_ - rate_ * points_[i].stamp > kOnLine)
            continue;
        longest = std::max(longest, points_[i].stamp - last);
        last = points_[i].stamp;
    }
    return count_ > 0 ? std::max(longest, points_[count_ - 1].stamp - last) : 0.0;
}

bool FrameClock::ShownLongEnough() const
{
    return points_[count_ - 1].stamp >= 2.0 * carriedShowing_;
}

double FrameClock::Interval() const
{
    if (stepCount_ == 0)
        return kDefaultInterval;
    std::array<double, kSteps> sorted = steps_;
    auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(stepCount_ / 2);
    std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<std::ptrdiff_t>(stepCount_));
    return *middle;
}

void FrameClock::NoteStep(double step)
{
    steps_[nextStep_] = step;
    nextStep_ = (nextStep_ + 1) % kSteps;
    stepCount_ = std::min(stepCount_ + 1, kSteps);
}

double FrameClock::Hand(double time)
{
    int64_t ms = std::llround(time * 1000.0);
    if (timed_ && ms <= lastMs_)
        ms = lastMs_ + 1;
    timed_ = true;
    lastMs_ = ms;
    return static_cast<double>(ms) / 1000.0;
}

double FrameClock::HandStamped(double time, double step)
{
    const double previous = static_cast<double>(lastMs_) / 1000.0;
    const double handed = Hand(time);
    // A backlog's frames are squeezed wherever the line put them: how old
    // its first frame was, and so where any of them belongs, is unknown.
    squeezed_ = backlog_ || handed - previous < kSqueezed * rate_ * step;
    return handed;
}
