#pragma once
// Reconnection delays of the cameras: 2, 5, 10, 30, then 60 seconds
// for every later attempt. A fresh object (or Reset) starts again at 2.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace ov {

class ReconnectionBackoff {
public:
    static constexpr int32_t kDelaySeconds[] = {2, 5, 10, 30, 60};

    // The delay before the next attempt, in seconds; counts the attempt.
    int32_t NextDelay()
    {
        const uint64_t last = std::size(kDelaySeconds) - 1;
        return kDelaySeconds[std::min(attempts_++, last)];
    }
    void Reset() { attempts_ = 0; }
    uint64_t Attempts() const { return attempts_; }

private:
    uint64_t attempts_ = 0;
};

// Longest single sleep of a back-off wait, so that stop is seen within it.
inline constexpr std::chrono::milliseconds kBackoffSlice{250};

// Waits `seconds` in slices of at most kBackoffSlice through `sleep(ms)`,
// checking `keepWaiting()` before each slice. False when it gave up early.
template <class KeepWaiting, class Sleep>
bool WaitBackoff(int32_t seconds, KeepWaiting&& keepWaiting, Sleep&& sleep)
{
    auto left = std::chrono::milliseconds(int64_t{seconds} * 1000);
    while (left.count() > 0) {
        if (!keepWaiting())
            return false;
        const auto slice = std::min(left, kBackoffSlice);
        sleep(slice);
        left -= slice;
    }
    return keepWaiting();
}

}  // namespace ov
