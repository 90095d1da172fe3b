// The plug-ins' common pieces on their own: reconnection delays, the sliced
// back-off wait and the redaction of camera sources.

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plugins/common/PluginRuntime.h"
#include "plugins/common/ReconnectionBackoff.h"
#include "plugins/common/UrlRedaction.h"

namespace ov {
namespace {

using std::chrono::milliseconds;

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
    EXPECT_TRUE(WaitBackoff(
        2, [] { return true; }, [&](milliseconds slice) { slices.push_back(slice); }));
    EXPECT_EQ(slices, std::vector<milliseconds>(8, milliseconds(250)));

    slices.clear();
    int checks = 0;
    EXPECT_FALSE(WaitBackoff(
        60, [&] { return ++checks <= 3; }, [&](milliseconds slice) { slices.push_back(slice); }));
    EXPECT_EQ(slices.size(), 3u);
}

TEST(RedactSourceSecrets, HidesPasswordsAndCredentialQueryValues)
{
    const struct {
        const char* source;
        const char* shown;
    } cases[] = {
        {"rtsp://user:s3cret@cam.local:554/stream1", "rtsp://user:***@cam.local:554/stream1"},
        {"http://user:s3cret@127.0.0.1:8080/live.ts", "http://user:***@127.0.0.1:8080/live.ts"},
        {"rtsps://admin:p@ss:w0rd@10.0.0.2/h264", "rtsps://admin:***@10.0.0.2/h264"},
        {"rtsp://user@cam/stream", "rtsp://user@cam/stream"},
        {"rtsp://user:@cam/stream", "rtsp://user:***@cam/stream"},
        {"rtsp://cam.local/stream?channel=1&password=s3cret", "rtsp://cam.local/stream?channel=1&password=***"},
        {"http://h/x?Token=abc&user=bob&api_key=k#frag", "http://h/x?Token=***&user=bob&api_key=***#frag"},
        {"http://u:s3cret@h?pwd=s3cret", "http://u:***@h?pwd=***"},
        {"https://h/a@b.mp4", "https://h/a@b.mp4"},
        {"/home/user/videos/night:1@2.mp4", "/home/user/videos/night:1@2.mp4"},
        {"", ""},
        {"rtsp://", "rtsp://"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RedactSourceSecrets(c.source), c.shown) << c.source;
}

TEST(StripSourceSecrets, RemovesLoginQueryAndFragment)
{
    const struct {
        const char* source;
        const char* shown;
    } cases[] = {
        {"rtsp://admin:s3cret@cam.local:554/stream?token=abc", "rtsp://cam.local:554/stream"},
        {"rtsps://admin:p@ss:w0rd@10.0.0.2/h264", "rtsps://10.0.0.2/h264"},
        {"rtsp://user@cam/stream", "rtsp://cam/stream"},
        {"http://u:s3cret@h?pwd=s3cret#frag", "http://h"},
        {"http://cam.local/video.cgi?user=admin&pwd=secret", "http://cam.local/video.cgi"},
        {"https://h/a@b.mp4", "https://h/a@b.mp4"},
        {"/dev/video0", "/dev/video0"},
        {"/home/user/videos/night:1@2.mp4", "/home/user/videos/night:1@2.mp4"},
        {"", ""},
        {"rtsp://", "rtsp://"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StripSourceSecrets(c.source), c.shown) << c.source;
}

// A failed create's text belongs to its thread: another thread's failure or
// success does not change it.
TEST(PluginCreateError, EachThreadReadsItsOwnText)
{
    using orvanta::plugin::PluginErrorState;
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
    EXPECT_STREQ(PluginErrorState::CreateText(), "");
}

}  // namespace
}  // namespace ov
