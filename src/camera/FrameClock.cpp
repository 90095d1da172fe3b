// Capture times of live frames from arrival moments and source stamps.
#include "camera/FrameClock.h"

#include <algorithm>

double FrameClock::Time(double arrival, int64_t stampMicros)
{
    double time = arrival;
    if (stampMicros == kNoStamp) {
        anchored_ = false;
    } else {
        const double stamp = static_cast<double>(stampMicros) / 1e6;
        if (!anchored_ || stamp < lastStamp_ || stamp > lastStamp_ + kStampJumpLimit) {
            anchored_ = true;
            offset_ = arrival - stamp;
        } else {
            Follow(arrival, stamp);
        }
        lastStamp_ = stamp;
        time = stamp + offset_;
    }
    last_ = std::max(time, last_);
    return last_;
}

void FrameClock::Follow(double arrival, double stamp)
{
    const double lead = stamp + offset_ - arrival;
    if (lead > 0.0)
        offset_ -= std::min(lead, kSlewRate * (stamp - lastStamp_));
    offset_ = std::clamp(offset_, arrival - kMaxLag - stamp, arrival + kMaxLead - stamp);
}
