// The frame clock before pieces were placed by their own frames (benchmark only).
#include "PreviousFrameClock.h"

#include <algorithm>
#include <cmath>

namespace {

// A step of the stamps longer than this is no stream's (about 11 days):
// a break, and no overflow of the stamp differences.
constexpr double kLongestStep = 1e6;
// The frame interval before the stamps have shown one.
constexpr double kDefaultInterval = 0.04;
// A piece needs this many frames before its own fit counts.
constexpr std::size_t kSettle = 8;
// How long a new piece goes on from where its first frame was put, at least.
constexpr double kAnchorHold = 1.0;
// A piece this long has shown the link's lateness itself.
constexpr std::size_t kSeasonedPiece = 64;
// What a millisecond clock and a microsecond stamp cannot tell apart.
constexpr double kResolution = 0.002;

}  // namespace

double PreviousFrameClock::Time(double arrival, int64_t stampMicros)
{
    if (stampMicros == kNoStamp) {
        pieceOpen_ = false;
        return Hand(arrival);
    }
    if (!pieceOpen_ || Breaks(arrival, stampMicros))
        return Hand(Splice(arrival, stampMicros));

    const double step = static_cast<double>(stampMicros - lastStamp_) / 1e6;
    NoteStep(step);
    Add({static_cast<double>(stampMicros - originStamp_) / 1e6, arrival - originArrival_, 0.0});
    Fit();
    Point& point = points_[count_ - 1];
    const double line = offset_ + rate_ * point.stamp;
    point.lateness = std::max(0.0, point.arrival - line);
    latenessMax_ = std::max(latenessMax_, point.lateness);
    lastStamp_ = stampMicros;
    // A stream's first frames: no rate or delay seen yet, only arrivals.
    if (untrusted_ || (!anchored_ && count_ < kSettle))
        return Hand(arrival);

    const double previous = static_cast<double>(lastMs_) / 1000.0;
    const double expected = rate_ * step;
    const double predicted = previous + expected;
    const double time =
        std::clamp(originArrival_ + line, predicted - kSlew * expected, predicted + kSlew * expected);
    return Hand(std::min(time, arrival));
}

bool PreviousFrameClock::Breaks(double arrival, int64_t stampMicros) const
{
    if (stampMicros <= lastStamp_)
        return true;
    const double step = (static_cast<double>(stampMicros) - static_cast<double>(lastStamp_)) / 1e6;
    if (step > kLongestStep)
        return true;
    // A frame captured after it arrived, by the line: the stamps leapt.
    const double stamp = static_cast<double>(stampMicros - originStamp_) / 1e6;
    return originArrival_ + offset_ + rate_ * stamp - arrival > kLeapLimit;
}

double PreviousFrameClock::Splice(double arrival, int64_t stampMicros)
{
    double time = arrival;
    if (timed_) {
        carriedRate_ = rate_;
        carriedLateness_ = Lateness();
        // The capture goes on a frame interval later, unless the arrival
        // shows more time has passed than the link usually takes.
        const double previous = static_cast<double>(lastMs_) / 1000.0;
        const double next = previous + carriedRate_ * Interval();
        time = std::min(arrival, std::max(next, arrival - carriedLateness_));
    }
    count_ = 0;
    hullSize_ = 0;
    stampSum_ = 0.0;
    arrivalSum_ = 0.0;
    latenessMax_ = 0.0;
    rate_ = carriedRate_;
    offset_ = time - arrival;
    anchor_ = offset_;
    anchored_ = timed_;
    untrusted_ = false;
    originStamp_ = stampMicros;
    originArrival_ = arrival;
    lastStamp_ = stampMicros;
    pieceOpen_ = true;
    Add({0.0, 0.0, 0.0});
    return time;
}

void PreviousFrameClock::Add(const Point& point)
{
    if (count_ == kCapacity)
        Trim();
    points_[count_] = point;
    stampSum_ += point.stamp;
    arrivalSum_ += point.arrival;
    AddToHull(count_);
    ++count_;
}

void PreviousFrameClock::Trim()
{
    const std::size_t drop = count_ - kWindow;
    std::move(points_.begin() + static_cast<std::ptrdiff_t>(drop),
              points_.begin() + static_cast<std::ptrdiff_t>(count_), points_.begin());
    count_ = kWindow;
    hullSize_ = 0;
    stampSum_ = 0.0;
    arrivalSum_ = 0.0;
    latenessMax_ = 0.0;
    for (std::size_t i = 0; i < count_; ++i) {
        stampSum_ += points_[i].stamp;
        arrivalSum_ += points_[i].arrival;
        latenessMax_ = std::max(latenessMax_, points_[i].lateness);
        AddToHull(i);
    }
}

void PreviousFrameClock::AddToHull(std::size_t index)
{
    const Point& c = points_[index];
    // Stamps rise along the window: a point that the new one leaves above
    // the segment from the one before it is no longer on the lower hull.
    while (hullSize_ >= 2) {
        const Point& o = points_[hull_[hullSize_ - 2]];
        const Point& a = points_[hull_[hullSize_ - 1]];
        const double cross = (a.stamp - o.stamp) * (c.arrival - o.arrival) - (a.arrival - o.arrival) * (c.stamp - o.stamp);
        if (cross > 0.0)
            break;
        --hullSize_;
    }
    hull_[hullSize_++] = static_cast<uint16_t>(index);
}

void PreviousFrameClock::Fit()
{
    untrusted_ = false;
    double rate = carriedRate_;
    // A new piece goes on from where its first frame was put until it has
    // had time to show a frame as early as the link brings them.
    const bool holding =
        anchored_ && points_[count_ - 1].arrival <= std::max(kAnchorHold, 2.0 * carriedLateness_);
    if (!holding && count_ >= kSettle && hullSize_ >= 2) {
        const double fitted = FittedRate();
        if (fitted > 0.0) {
            // The piece's own fit replaces the rate before once that rate
            // leaves the points on average clearly higher above its line
            // than the fit does: twice as high after a break, where the
            // rate before is the stream's; half as high again at a stream's
            // start, where it is only a guess.
            const double trust = anchored_ ? 2.0 : 1.5;
            if (Height(carriedRate_) > trust * Height(fitted) + kResolution)
                rate = fitted;
        } else {
            // Every edge steeper than any camera: the arrivals run on while
            // the stamps stand nearly still.
            const Point& o = points_[hull_[0]];
            const Point& a = points_[hull_[1]];
            untrusted_ = a.arrival - o.arrival > kMaxRate * (a.stamp - o.stamp);
        }
    }
    rate_ = rate;
    offset_ = Floor(rate);
    if (holding)
        offset_ = std::min(offset_, anchor_);
}

double PreviousFrameClock::Floor(double rate) const
{
    double floor = points_[hull_[0]].arrival - rate * points_[hull_[0]].stamp;
    for (std::size_t k = 1; k < hullSize_; ++k) {
        const Point& p = points_[hull_[k]];
        floor = std::min(floor, p.arrival - rate * p.stamp);
    }
    return floor;
}

double PreviousFrameClock::Height(double rate) const
{
    const double n = static_cast<double>(count_);
    return arrivalSum_ / n - rate * stampSum_ / n - Floor(rate);
}

double PreviousFrameClock::FittedRate() const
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
    return rate >= kMinRate && rate <= kMaxRate ? rate : -1.0;
}

double PreviousFrameClock::Lateness() const
{
    return count_ >= kSeasonedPiece ? latenessMax_ : std::max(latenessMax_, carriedLateness_);
}

double PreviousFrameClock::Interval() const
{
    if (stepCount_ == 0)
        return kDefaultInterval;
    std::array<double, kSteps> sorted = steps_;
    auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(stepCount_ / 2);
    std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<std::ptrdiff_t>(stepCount_));
    return *middle;
}

void PreviousFrameClock::NoteStep(double step)
{
    steps_[nextStep_] = step;
    nextStep_ = (nextStep_ + 1) % kSteps;
    stepCount_ = std::min(stepCount_ + 1, kSteps);
}

double PreviousFrameClock::Hand(double time)
{
    int64_t ms = std::llround(time * 1000.0);
    if (timed_ && ms <= lastMs_)
        ms = lastMs_ + 1;
    timed_ = true;
    lastMs_ = ms;
    return static_cast<double>(ms) / 1000.0;
}
