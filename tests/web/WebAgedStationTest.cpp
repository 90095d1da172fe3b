// A station that has run for years: what its page asks (the state and the
// events of the last 30 days) is answered as fast as on a new station, not
// at a cost that grows with every event ever saved.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "WebTestKit.h"

namespace ov::test {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// 10,000 events with thumbnails of 8 KiB: twelve of the last month, the
// others of a year two years ago.
class AgedStationTest : public WebFixture, public ::testing::Test {
protected:
    static constexpr int kEvents = 10000;
    static constexpr int64_t kNow = 1767225600;  // 2026-01-01 00:00 UTC
    // Ages of the recent events: four of the last day, eight of the week,
    // twelve of the month.
    static constexpr int64_t kRecentAges[] = {600,        7200,       30000,      80000,      2 * 86400,  3 * 86400,
                                              5 * 86400,  6 * 86400,  10 * 86400, 15 * 86400, 20 * 86400, 29 * 86400};
    static constexpr int kRecent = static_cast<int>(std::size(kRecentAges));

    void SetUp() override
    {
        std::mt19937 random(3);
        MeteorRecord m;
        m.thumbnail.resize(8 * 1024);
        for (auto& b : m.thumbnail)
            b = static_cast<uint8_t>(random());
        db.Storage().RunTransaction([&] {
            for (int i = 0; i < kEvents - kRecent; ++i) {
                m.eventTime = OldEventTime(i);
                db.Storage().Insert(m);
            }
            for (const int64_t age : kRecentAges) {
                m.eventTime = static_cast<double>(kNow - age);
                db.Storage().Insert(m);
            }
            return true;
        });
        StartServer();
        ASSERT_GT(port, 0);
        server->SetClock([] { return kNow; });
    }

    // The time of the old event `i`: evenly over the year two years ago.
    static double OldEventTime(int i)
    {
        return static_cast<double>(kNow - 2 * 365 * 86400) + i * (365.0 * 86400 / (kEvents - kRecent));
    }

    // The state's counts are those of the recent events alone.
    static void ExpectTheRecentCounts(const json& state)
    {
        EXPECT_EQ(state["day"], 4);
        EXPECT_EQ(state["week"], 8);
        EXPECT_EQ(state["month"], kRecent);
    }

    LogCapture quiet;
};

// What one client of a burst saw: the status (0 when none came) and when
// the whole reply had come, from the burst's start.
struct BurstReply {
    int status = 0;
    Clock::duration took = Clock::duration::max();
    std::string body;
};

BurstReply AskAndReadToTheEnd(int port, const std::string& path, Clock::time_point start)
{
    BurstReply reply;
    RawConnection client(port);
    if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        return reply;
    bool closed = false;
    const std::string got = client.ReceiveUntilClosed(30, closed);
    reply.took = Clock::now() - start;
    const size_t headEnd = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 ", 0) == 0 && got.size() >= 12 && headEnd != std::string::npos) {
        reply.status = std::stoi(got.substr(9, 3));
        reply.body = got.substr(headEnd + 4);
    }
    return reply;
}

// A hundred clients ask for the state at once while a probe keeps asking
// for it: every one is answered, with the counts of the recent events,
// within 3 s, and the probe never waits as long as a second. (Each state
// once read the whole table six times under the database's one lock: a
// tenth of a second each, ten seconds for the hundred.)
TEST_F(AgedStationTest, AHundredStatesAtOnceAreAnsweredAtOnce)
{
    constexpr int kClients = 100;
    std::atomic<bool> burstDone{false};
    std::atomic<Clock::duration> slowestProbe{Clock::duration::zero()};
    std::atomic<int> probeFailures{0};
    std::atomic<int> probes{0};
    std::thread probe([&] {
        while (!burstDone) {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(10, 0);
            const auto start = Clock::now();
            const auto res = client.Get("/state");
            slowestProbe = std::max(slowestProbe.load(), Clock::now() - start);
            ++probes;
            if (!res || res->status != 200)
                ++probeFailures;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<BurstReply> replies(kClients);
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { replies[static_cast<size_t>(i)] = AskAndReadToTheEnd(port, "/state", start); });
    for (auto& c : clients)
        c.join();
    burstDone = true;
    probe.join();

    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        ASSERT_EQ(replies[i].status, 200);
        EXPECT_LT(replies[i].took, std::chrono::seconds(3))
            << std::chrono::duration_cast<std::chrono::milliseconds>(replies[i].took).count() << " ms";
        ExpectTheRecentCounts(json::parse(replies[i].body));
    }
    Clock::duration slowest{};
    for (const BurstReply& reply : replies)
        slowest = std::max(slowest, reply.took);
    std::cout << "slowest of the hundred " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
              << " ms; slowest probe "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowestProbe.load()).count() << " ms of "
              << probes.load() << "\n";
    EXPECT_GT(probes.load(), 0);
    EXPECT_EQ(probeFailures.load(), 0);
    EXPECT_LT(slowestProbe.load(), std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowestProbe.load()).count() << " ms";
}

// The page's list, the last 30 days twenty at a time, gives the recent
// events in time order with their total; a list of every event still
// counts and orders them all.
TEST_F(AgedStationTest, ListsGiveTheEventsOfTheirRangeInTimeOrder)
{
    const auto list = [&](int page, int64_t from) {
        const auto res = Client().Get("/meteor/" + std::to_string(page) + "/20/" + std::to_string(from) + "/" +
                                      std::to_string(kNow));
        EXPECT_TRUE(res);
        EXPECT_EQ(res ? res->status : 0, 200);
        return res ? json::parse(res->body) : json();
    };
    const json month = list(1, kNow - 2592000);
    EXPECT_EQ(month["total"], kRecent);
    ASSERT_EQ(month["meteors"].size(), static_cast<size_t>(kRecent));
    for (int i = 0; i < kRecent; ++i)
        EXPECT_EQ(month["meteors"][static_cast<size_t>(i)]["time"],
                  static_cast<double>(kNow - kRecentAges[kRecent - 1 - i]));
    const json all = list(kEvents / 20, 0);
    EXPECT_EQ(all["total"], kEvents);
    ASSERT_EQ(all["meteors"].size(), 20u);
    EXPECT_EQ(all["meteors"].back()["time"], static_cast<double>(kNow - kRecentAges[0]));
    // Eight old events, then the recent ones.
    EXPECT_EQ(all["meteors"].front()["time"], OldEventTime(kEvents - kRecent - 8));
    ExpectTheRecentCounts(json::parse(Client().Get("/state")->body));
}

}  // namespace
}  // namespace ov::test
