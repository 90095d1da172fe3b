// Capture times from arrival moments and source stamps: bursts keep their
// spacing, and no stamp can carry the times back or far from the arrivals.
#include "camera/FrameClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr int64_t kNone = FrameClock::kNoStamp;

int64_t Micros(double seconds)
{
    return static_cast<int64_t>(std::llround(seconds * 1e6));
}

// 25 frames a second stamped from `stampOrigin`, handed on every `burst`
// seconds all at once, from arrival 1000 s; answers each frame's time.
std::vector<double> BurstTimes(FrameClock& clock, int frames, double burst, double stampOrigin = 0.0)
{
    std::vector<double> times;
    for (int i = 0; i < frames; ++i) {
        const double captured = i * 0.04;
        const double arrival = 1000.0 + std::ceil((captured + 1e-9) / burst) * burst;
        times.push_back(clock.Time(arrival, Micros(stampOrigin + captured)));
    }
    return times;
}

TEST(FrameClock, BurstsKeepTheirTrueSpacing)
{
    FrameClock clock;
    const auto times = BurstTimes(clock, 25 * 120, 0.5);
    // While the clock learns the link's delay, spacing shrinks by 2 % at most.
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 0.04 * (1.0 - FrameClock::kSlewRate) - 1e-9) << i;
        EXPECT_LE(times[i] - times[i - 1], 0.04 + 1e-9) << i;
    }
    // The last frame of each burst waited least (0.02 s): the clock learns
    // to time it at its arrival, and the burst's first frame half a second
    // before.
    for (size_t i = 0; i < times.size(); ++i) {
        const double learnt = 1000.02 + static_cast<double>(i) * 0.04;
        EXPECT_GE(times[i], learnt - 1e-6) << i;
        EXPECT_LE(times[i], learnt + (i < 25 * 90 ? 0.5 : 0.05)) << i;
    }
}

TEST(FrameClock, FramesWithoutStampsAreTimedAtArrival)
{
    FrameClock clock;
    EXPECT_DOUBLE_EQ(clock.Time(5.0, kNone), 5.0);
    EXPECT_DOUBLE_EQ(clock.Time(5.0, kNone), 5.0);
    EXPECT_DOUBLE_EQ(clock.Time(5.25, kNone), 5.25);
}

// Whatever the stamps do, times never go back, never run more than the
// lead limit ahead of arrival nor more than the lag limit behind it.
TEST(FrameClock, StampsThatMisbehaveStayBoundedByTheArrivals)
{
    struct Case {
        const char* what;
        double (*stamp)(int frame);  // seconds
    };
    const Case cases[] = {
        {"steps back every 100 frames", [](int i) { return (i % 100) * 0.04; }},
        {"leaps an hour ahead", [](int i) { return i * 0.04 + (i >= 200 ? 3600.0 : 0.0); }},
        {"leaps 4 s ahead once", [](int i) { return i * 0.04 + (i >= 200 ? 4.0 : 0.0); }},
        {"runs twice as fast", [](int i) { return i * 0.08; }},
        {"runs at half speed", [](int i) { return i * 0.02; }},
        {"stands still", [](int) { return 7.0; }},
        {"negative and wrapping", [](int i) { return -50.0 + (i % 300) * 0.04; }},
    };
    for (const auto& c : cases) {
        FrameClock clock;
        double last = -1e300;
        for (int i = 0; i < 25 * 600; ++i) {
            const double arrival = 2000.0 + i * 0.04;
            const double time = clock.Time(arrival, Micros(c.stamp(i)));
            ASSERT_GE(time, last) << c.what << " frame " << i;
            ASSERT_LE(time, arrival + FrameClock::kMaxLead + 1e-6) << c.what << " frame " << i;
            ASSERT_GE(time, arrival - FrameClock::kMaxLag - 1e-6) << c.what << " frame " << i;
            last = time;
        }
    }
}

TEST(FrameClock, ANewTimelineAnchorsAtItsFirstArrival)
{
    FrameClock clock;
    BurstTimes(clock, 50, 0.5);  // stamps 0..1.96 s, arrivals up to 1002 s
    // A reconnect: the stamps start again from 0; the first frame after it
    // is timed at its arrival, the next ones by their stamps.
    clock.Reset();
    EXPECT_DOUBLE_EQ(clock.Time(1010.0, Micros(0.0)), 1010.0);
    EXPECT_DOUBLE_EQ(clock.Time(1010.0, Micros(-0.04)), 1010.0);  // back: anchors again
    EXPECT_NEAR(clock.Time(1010.5, Micros(0.0)), 1010.04, 1e-9);
    // A frame without a stamp between stamped ones anchors the next one too.
    EXPECT_DOUBLE_EQ(clock.Time(1011.0, kNone), 1011.0);
    EXPECT_DOUBLE_EQ(clock.Time(1011.2, Micros(0.08)), 1011.2);
}

}  // namespace
