// A run's frames replayed through a frame clock: what the timing benchmarks
// compare the present clock with the one before by.
#pragma once

#include <vector>

#include "support/FrameSource.h"

namespace ov::bench {

// The times a clock gives the frames of a source: as the detect thread
// takes them, once settled, where the clock holds frames for hindsight.
template <class Clock>
std::vector<double> TimeWith(const std::vector<ov::test::SourceFrame>& frames)
{
    Clock clock;
    std::vector<double> handed, times;
    handed.reserve(frames.size());
    times.reserve(frames.size());
    const auto take = [&] {
        double time = 0.0;
        if constexpr (requires { clock.FinalTime(time, time); }) {
            while (times.size() < handed.size() && clock.FinalTime(handed[times.size()], time))
                times.push_back(time);
        } else {
            times = handed;
        }
    };
    for (const ov::test::SourceFrame& f : frames) {
        if (f.afterLoss)
            clock.Reset();
        handed.push_back(clock.Time(f.arrival, f.stampMicros));
        take();
    }
    if constexpr (requires { clock.SettleHeld(); })
        clock.SettleHeld();
    take();
    return times;
}

}  // namespace ov::bench
