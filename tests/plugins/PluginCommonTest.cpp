// The plug-ins' common pieces on their own: reconnection delays, the sliced
// back-off wait and the per-thread error text.

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plugins/common/PluginRuntime.h"
#include "base/ReconnectionBackoff.h"

namespace ov {
namespace {

using std::chrono::milliseconds;

// Checks the retry delays, the sliced wait and the per-thread error text without loading a
// plug-in. The back-off tests take delays from the sequence and hand WaitBackoff callbacks for the
// question and the sleep, so the slices are recorded instead of slept. The error test sends three
// threads through two barriers: each writes before any reads, and none ends before the others have
// read.
TEST(ReconnectionBackoff, DelaysGrowToSixtyAndStayThereUntilReset)
{
    ReconnectionBackoff backoff;
    std::vector<int32_t> delays;
    for (int i = 0; i < 7; ++i)
        delays.push_back(backoff.NextDelay());
    EXPECT_EQ(delays, (std::vector<int32_t>{2, 5, 10, 30, 60, 60, 60}));
    EXPECT_EQ(backoff.Attempts(), 7u);
    backoff.Reset();
    EXPECT_EQ(backoff.NextDelay(), 2);
}

TEST(ReconnectionBackoff, WaitSleepsInQuarterSecondSlicesAndStopsWhenAsked)
{
    std::vector<milliseconds> slices;
    // Two seconds in slices of 250 ms make exactly eight calls of the sleep callback.
    EXPECT_TRUE(WaitBackoff(
        2, [] { return true; }, [&](milliseconds slice) { slices.push_back(slice); }));
    EXPECT_EQ(slices, std::vector<milliseconds>(8, milliseconds(250)));

    slices.clear();
    int checks = 0;
    // The question is answered yes three times and no the fourth time. Three recorded slices
    // therefore mean that it is asked before each sleep.
    EXPECT_FALSE(WaitBackoff(
        60, [&] { return ++checks <= 3; }, [&](milliseconds slice) { slices.push_back(slice); }));
    EXPECT_EQ(slices.size(), 3u);
}

// A failed create's text belongs to its thread: another thread's failure or
// success does not change it.
TEST(PluginCreateError, EachThreadReadsItsOwnText)
{
    using orvanta::plugin::PluginErrorState;
    // Three parties: the two failing threads and the succeeding one. Once `written` opens, every
    // text is set or cleared, so a text shared between threads would show up as a wrong one.
    std::barrier written(3);
    std::barrier read(3);
    std::string seen[2];
    std::string clearedSeen;
    auto failing = [&](int which, const char* text) {
        EXPECT_EQ(PluginErrorState::FailCreate(4, text), 4u);
        written.arrive_and_wait();
        seen[which] = PluginErrorState::CreateText();
        read.arrive_and_wait();
    };
    std::thread first(failing, 0, "no camera here");
    std::thread second(failing, 1, "no accelerator");
    std::thread succeeding([&] {
        PluginErrorState::FailCreate(4, "stale");
        PluginErrorState::ClearCreate();
        written.arrive_and_wait();
        clearedSeen = PluginErrorState::CreateText();
        read.arrive_and_wait();
    });
    first.join();
    second.join();
    succeeding.join();
    EXPECT_EQ(seen[0], "no camera here");
    EXPECT_EQ(seen[1], "no accelerator");
    EXPECT_EQ(clearedSeen, "");
    // The main thread created nothing, so the failures of the others must not show here.
    EXPECT_STREQ(PluginErrorState::CreateText(), "");
}

}  // namespace
}  // namespace ov
