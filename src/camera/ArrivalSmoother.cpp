// Capture times of unstamped frames from their arrivals.
#include "camera/ArrivalSmoother.h"

#include "camera/LowerHull.h"

#include <algorithm>

double ArrivalSmoother::Time(double arrival)
{
    const std::size_t n = count_++;
    arrivals_[n % kFrames] = arrival;
    // The frames of the last kHorizon, back to the last pause, oldest first.
    std::size_t span = 1;
    while (span < kFrames && span <= n) {
        const double before = arrivals_[(n - span) % kFrames];
        const double after = arrivals_[(n - span + 1) % kFrames];
        if (arrival - before > kHorizon || after - before > kPause)
            break;
        ++span;
    }
    hullSize_ = 0;
    for (std::size_t k = 0; k < span; ++k) {
        points_[k] = {static_cast<double>(k), arrivals_[(n + 1 - span + k) % kFrames]};
        PushLowerHull(points_.data(), hull_.data(), hullSize_, k);
    }
    double earliest = arrival;
    pace_ = 0.0;
    if (hullSize_ >= 2) {
        // The pace of the least-held frames: the hull's edge under the
        // middle of the span.
        const double middle = 0.5 * static_cast<double>(span - 1);
        std::size_t edge = 1;
        while (edge + 1 < hullSize_ && points_[hull_[edge]].stamp < middle)
            ++edge;
        const Point& a = points_[hull_[edge - 1]];
        const Point& b = points_[hull_[edge]];
        const double step = (b.arrival - a.arrival) / (b.stamp - a.stamp);
        pace_ = step;
        const double last = static_cast<double>(span - 1);
        for (std::size_t k = 0; k < hullSize_; ++k) {
            const Point& p = points_[hull_[k]];
            earliest = std::min(earliest, p.arrival + (last - p.stamp) * step);
        }
    }
    const double limit = UsualHoldUp(n);
    holdUps_[n % kFrames] = arrival - earliest;
    return std::max(earliest, arrival - limit);
}

double ArrivalSmoother::UsualHoldUp(std::size_t known)
{
    known = std::min(known, kFrames);
    if (known == 0)
        return 0.0;
    std::copy_n(holdUps_.begin(), known, scratch_.begin());
    const auto middle = scratch_.begin() + static_cast<std::ptrdiff_t>(known / 2);
    std::nth_element(scratch_.begin(), middle, scratch_.begin() + static_cast<std::ptrdiff_t>(known));
    return 2.0 * *middle;
}
