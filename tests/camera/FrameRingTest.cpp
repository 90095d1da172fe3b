// The frame ring between capture and detect thread: order, a full ring
// refusing, items moved across threads, and waits that a step of the wall
// clock does not lengthen. The clock-step cases run this program again as a
// child with the clock-step shim preloaded (a step of the machine's own
// clock would disturb everything else on it).
#include "CamTestKit.h"
#include "camera/FrameRing.h"
#include "support/TempDir.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr double kDay = 86400.0;
// The stop of a camera must end within this, whatever the wall clock does.
constexpr double kStopBound = 5.0;

double SteadySeconds()
{
    return Seconds(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double WallSeconds()
{
    return Seconds(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(FrameRing, HandsItemsOnInOrderAndRefusesWhenFull)
{
    FrameRing<std::shared_ptr<int>> ring(3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ring.try_enqueue(std::make_shared<int>(i)));
    EXPECT_FALSE(ring.try_enqueue(std::make_shared<int>(3)));
    EXPECT_EQ(ring.size_approx(), 3u);
    std::shared_ptr<int> item;
    ASSERT_TRUE(ring.try_dequeue(item));
    EXPECT_EQ(*item, 0);
    // The freed slot takes the next one; the order goes round the ring.
    EXPECT_TRUE(ring.try_enqueue(std::make_shared<int>(4)));
    for (const int expected : {1, 2, 4}) {
        ASSERT_TRUE(ring.wait_dequeue_timed(item, std::chrono::microseconds(0)));
        EXPECT_EQ(*item, expected);
    }
    EXPECT_FALSE(ring.try_dequeue(item));
    EXPECT_FALSE(ring.wait_dequeue_timed(item, std::chrono::microseconds(1000)));
    EXPECT_EQ(ring.size_approx(), 0u);
}

// A taken item leaves nothing behind in its slot: the ring holds no frame
// the detect thread has let go of.
TEST(FrameRing, ATakenItemIsNoLongerHeldByTheRing)
{
    FrameRing<std::shared_ptr<int>> ring(2);
    auto item = std::make_shared<int>(7);
    ASSERT_TRUE(ring.try_enqueue(item));
    EXPECT_EQ(item.use_count(), 2);
    std::shared_ptr<int> taken;
    ASSERT_TRUE(ring.try_dequeue(taken));
    taken.reset();
    EXPECT_EQ(item.use_count(), 1);
}

// A producer thread in bursts against a consumer that waits: every item
// arrives once and in order. A producer that only tries loses those a full
// ring refuses; one that waits for a free slot loses none.
TEST(FrameRing, ItemsCrossThreadsInOrder)
{
    constexpr int kItems = 20000;
    for (const bool waits : {false, true}) {
        SCOPED_TRACE(waits ? "waiting producer" : "trying producer");
        FrameRing<std::shared_ptr<int>> ring(8);
        std::atomic<int> refused{0};
        std::atomic<bool> produced{false};
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i) {
                const auto item = std::make_shared<int>(i);
                if (waits) {
                    while (!ring.wait_enqueue_timed(item, std::chrono::microseconds(1000))) {
                    }
                } else if (!ring.try_enqueue(item)) {
                    refused.fetch_add(1);
                }
                if (i % 64 == 63)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            produced = true;
        });
        std::vector<int> taken;
        std::shared_ptr<int> item;
        const double giveUp = SteadySeconds() + 120.0;
        while (SteadySeconds() < giveUp) {
            if (ring.wait_dequeue_timed(item, std::chrono::microseconds(1000))) {
                taken.push_back(*item);
                // The consumer falls behind now and then, so the ring fills.
                if (taken.size() % 512 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else if (produced.load()) {
                break;
            }
        }
        producer.join();
        while (ring.try_dequeue(item))
            taken.push_back(*item);
        EXPECT_EQ(taken.size() + static_cast<size_t>(refused.load()), static_cast<size_t>(kItems));
        if (waits)
            EXPECT_EQ(refused.load(), 0);
        EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
        EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
    }
}

// A producer that waits for a free slot gives up when none frees within
// its time; once the consumer takes one, its item goes in.
TEST(FrameRing, AWaitForAFreeSlotEndsWhenOneIsFreeOrAtItsTime)
{
    FrameRing<int> ring(2);
    ASSERT_TRUE(ring.try_enqueue(1));
    ASSERT_TRUE(ring.try_enqueue(2));
    const double began = SteadySeconds();
    EXPECT_FALSE(ring.wait_enqueue_timed(3, std::chrono::microseconds(50'000)));
    EXPECT_GE(SteadySeconds() - began, 0.045);
    std::thread consumer([&] {
        int item = 0;
        EXPECT_TRUE(ring.try_dequeue(item));
        EXPECT_EQ(item, 1);
    });
    EXPECT_TRUE(ring.wait_enqueue_timed(3, std::chrono::microseconds(60'000'000)));
    consumer.join();
    for (const int expected : {2, 3}) {
        int item = 0;
        ASSERT_TRUE(ring.try_dequeue(item));
        EXPECT_EQ(item, expected);
    }
}

// Runs this program again with one test selected, the clock-step shim
// preloaded and `stepFile` as its trigger; ends it when it outlives
// `seconds`, after stepping the clock back so a wait it hangs in ends.
// Answers its exit status and whether it finished in time.
struct ChildResult {
    int status = -1;
    bool inTime = false;
};

ChildResult RunSteppedChild(const std::string& test, const fs::path& stepFile, double seconds)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0 && std::string(*e).rfind("LD_PRELOAD=", 0) != 0)
            env.emplace_back(*e);
    }
    env.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    env.push_back(std::string("LD_PRELOAD=") + OV_CLOCK_STEP_SHIM);
    env.push_back("OV_SHIM_CLOCK_STEP_FILE=" + stepFile.string());
    env.push_back("OV_CLOCK_STEP_CHILD=1");
    const std::string filter = "--gtest_filter=" + test;
    std::vector<char*> envp, argv;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    argv = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return {};
    ChildResult result;
    int raw = 0;
    const double end = SteadySeconds() + seconds;
    while (waitpid(pid, &raw, WNOHANG) == 0) {
        if (SteadySeconds() > end) {
            // Undo the step: a wait the child hangs in ends, and so does it.
            fs::remove(stepFile);
            if (!WaitFor([&] { return waitpid(pid, &raw, WNOHANG) != 0; }, 30.0, std::chrono::milliseconds(10))) {
                kill(pid, SIGKILL);
                waitpid(pid, &raw, 0);
            }
            result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    result.inTime = true;
    return result;
}

// In the child: steps the wall clock back a day by making the trigger file,
// and checks that the shim moved it.
void StepBackADay()
{
    const double before = WallSeconds();
    std::ofstream(std::getenv("OV_SHIM_CLOCK_STEP_FILE")) << "step\n";
    ASSERT_TRUE(WaitFor([&] { return WallSeconds() < before - kDay / 2; }, 10.0));
}

bool InSteppedChild()
{
    return std::getenv("OV_CLOCK_STEP_CHILD") != nullptr;
}

bool ShimUsable()
{
#if defined(__SANITIZE_THREAD__)
    return false;  // the shim would hide the waits from the thread checker
#else
    return true;
#endif
}

// The child of the next test: a ring wait that is in progress when the wall
// clock is stepped back a day still ends after its millisecond.
TEST(FrameRingChild, WaitInProgressAtAStep)
{
    if (!InSteppedChild())
        GTEST_SKIP() << "run by FrameRing.AWaitIsNotLengthenedByAWallClockStep";
    FrameRing<std::shared_ptr<int>> ring(8);
    std::atomic<bool> stepped{false};
    std::thread stepper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        StepBackADay();
        stepped = true;
    });
    std::shared_ptr<int> item;
    int waits = 0;
    // Waits begun before, during and after the step, none with an item.
    const double start = SteadySeconds();
    while (!stepped.load() || waits < 200) {
        EXPECT_FALSE(ring.wait_dequeue_timed(item, std::chrono::microseconds(1000)));
        ++waits;
    }
    stepper.join();
    EXPECT_LT(SteadySeconds() - start, kStopBound);
}

// Runs the child test `test` under the shim: it must end, and pass, well
// within a minute.
void ExpectSteppedChildPasses(const std::string& test)
{
    const TempDir dir;
    const ChildResult child = RunSteppedChild(test, dir / "step", 60.0);
    EXPECT_TRUE(child.inTime) << test << " hung after a step of the wall clock";
    EXPECT_EQ(child.status, 0) << test;
}

TEST(FrameRing, AWaitIsNotLengthenedByAWallClockStep)
{
    if (InSteppedChild() || !ShimUsable())
        GTEST_SKIP();
    ExpectSteppedChildPasses("FrameRingChild.WaitInProgressAtAStep");
}

// The child of the next test: a camera whose detect thread waits for frames
// that never come; the wall clock is stepped back a day; the stop ends
// within its bound.
TEST(FrameRingChild, StopAfterAStepWithNoFrame)
{
    if (!InSteppedChild())
        GTEST_SKIP() << "run by CamDetectClockStep.AStopEndsInTimeWithTheWallClockSteppedBackADay";
    MeteorQueue queue;
    CamCfg cfg;
    cfg.id = 1;
    cfg.name = "idle";
    TestCam cam(cfg, &queue, StationCfg(), std::make_unique<ScriptedBackend>(std::make_shared<BackendScript>()));
    ASSERT_TRUE(cam.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StepBackADay();
    // Past the slice in which a wall-clock wait would notice the step.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double stop = SteadySeconds();
    cam.Stop(true);
    EXPECT_LT(SteadySeconds() - stop, kStopBound);
}

TEST(CamDetectClockStep, AStopEndsInTimeWithTheWallClockSteppedBackADay)
{
    if (InSteppedChild() || !ShimUsable())
        GTEST_SKIP();
    ExpectSteppedChildPasses("FrameRingChild.StopAfterAStepWithNoFrame");
}

}  // namespace
}  // namespace ov::test
