// The detect thread: pending-meteor merging and release, the day test, the
// stop flush, the meteor-queue backlog, the frame ring and the colour policy.
#include "../frames/CameraTestFrames.h"
#include "CamTestKit.h"
#include "support/FrameSource.h"
#include "support/LogCapture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace ov::test {
namespace {

// 2025-06-15 04:00 UTC: noon at the default station (110 E, 23 N, UTC+8);
// 16:00 UTC is its midnight.
constexpr double kStationNoon = 1749945600.0 + 4 * 3600;
constexpr double kStationMidnight = 1749945600.0 + 16 * 3600;

// A fresh bundle of one small sky frame (the sky is rendered once).
std::shared_ptr<FrameBundle> SmallBundle()
{
    static const SkyFrame sky = GraySky(32, 24);
    return BundleOf(sky, ov::frame_format::kGray8);
}

class CamDetect : public ::testing::Test {
protected:
    // A camera with a scripted back-end; `edit` adjusts the configuration.
    std::unique_ptr<TestCam> MakeCam(const std::function<void(CamCfg&)>& edit = {})
    {
        CamCfg cfg;
        cfg.id = 7;
        cfg.name = "east";
        cfg.fps = 25;
        if (edit)
            edit(cfg);
        auto cam = std::make_unique<TestCam>(cfg, &queue, StationCfg(), std::make_unique<ScriptedBackend>(script));
        cam->SetClock(clock.Function());
        cam->SetMonotonicClock(monotonic.Function());
        cam->nominalFps = 25.0f;
        return cam;
    }

    // One detector step that yields `meteors`, on the test's thread.
    void Step(Cam& cam, MeteorList meteors, double now)
    {
        {
            std::lock_guard lock(script->mutex);
            script->frames.push_back(std::move(meteors));
        }
        cam.Det(SmallBundle(), now);
    }

    // At station midnight, a pending meteor due a second after its end and
    // one still inside the detector (its Finish answer). The monotonic
    // clock stands still, so only a hand-on can move the pending one.
    std::pair<MeteorPtr, MeteorPtr> HoldTwoMeteors(Cam& cam)
    {
        clock.SetSeconds(kStationMidnight);
        auto pendingMeteor = MakeMeteor(kStationMidnight - 0.2, 0.5, 10, 10, 60, 10);
        auto inDetector = MakeMeteor(kStationMidnight - 0.1, 0.3, 900, 900, 950, 900);
        Step(cam, {pendingMeteor}, kStationMidnight);
        std::lock_guard lock(script->mutex);
        script->finish = {inDetector};
        return {pendingMeteor, inDetector};
    }

    // The two meteors of HoldTwoMeteors reach the queue, the pending one
    // first, from a detector finished and cleared once.
    void ExpectBothHandedOn(Cam& cam, const MeteorPtr& pendingMeteor, const MeteorPtr& inDetector)
    {
        ASSERT_TRUE(WaitFor([&] { return queue.size_approx() == 2; }));
        const auto out = Drain(queue);
        EXPECT_EQ(out[0], pendingMeteor);
        EXPECT_EQ(out[1], inDetector);
        EXPECT_EQ(cam.pendingCount.load(), 0);
        std::lock_guard lock(script->mutex);
        EXPECT_EQ(script->finishCalls, 1);
        EXPECT_EQ(script->clearCalls, 1);
    }

    std::vector<double> ReleaseTimes(Cam& cam)
    {
        std::lock_guard lock(cam.mutex);
        std::vector<double> times;
        for (const auto& entry : cam.pending)
            times.push_back(entry.releaseTime);
        return times;
    }

    LogCapture quiet;
    MeteorQueue queue{20};
    std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
    ManualClock clock;      // the wall clock
    ManualClock monotonic;  // the clock of intervals
};

TEST_F(CamDetect, MergeRules)
{
    // Pending piece P: 100.0 .. 100.5 s from (100,100) to (200,100).
    struct Case {
        const char* name;
        double start, duration;
        int bx, by, ex, ey;
        bool merged;
    };
    const Case cases[] = {
        {"0.3 s later, boxes within 8 px", 100.8, 0.4, 205, 100, 260, 100, true},
        {"0.8 s later, 100 px along", 101.3, 0.2, 300, 100, 350, 100, true},
        {"0.8 s later, 200 px along", 101.3, 0.2, 400, 100, 450, 100, false},
        {"0.8 s later, 100 px across", 101.3, 0.2, 200, 200, 200, 250, false},
        {"1.1 s later, touching", 101.6, 0.2, 200, 100, 250, 100, false},
        {"starts before P", 99.0, 2.0, 150, 100, 250, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cam = MakeCam();
        auto p = MakeMeteor(100.0, 0.5, 100, 100, 200, 100);
        Step(*cam, {p}, 100.6);
        Step(*cam, {MakeMeteor(c.start, c.duration, c.bx, c.by, c.ex, c.ey)}, 100.6);
        const auto times = ReleaseTimes(*cam);
        if (c.merged) {
            ASSERT_EQ(times.size(), 1u);
            EXPECT_DOUBLE_EQ(times[0], c.start + c.duration + 1.0);
            EXPECT_EQ(p->beginX, 100);
            EXPECT_DOUBLE_EQ(p->eventTime, 100.0);
            EXPECT_EQ(p->endX, c.ex);
            EXPECT_DOUBLE_EQ(p->duration, c.start + c.duration - 100.0);
        } else {
            ASSERT_EQ(times.size(), 2u);
            EXPECT_DOUBLE_EQ(times[0], 101.5);
        }
        EXPECT_EQ(cam->pendingCount.load(), static_cast<int64_t>(times.size()));
        EXPECT_EQ(queue.size_approx(), 0u);
    }
}

// The detector hands out the pieces of a meteor it followed as two objects
// side by side in the order they began: the long piece, 100.0 .. 100.8 s,
// then the short one split off it, 100.12 .. 100.6 s, in the same step.
// The camera saves one meteor with the long piece's span, due a second
// after it ends.
TEST_F(CamDetect, APieceThatRanBesideAnotherJoinsItWithoutCuttingItShort)
{
    auto cam = MakeCam();
    auto whole = MakeMeteor(100.0, 0.8, 100, 100, 200, 150);
    Step(*cam, {whole, MakeMeteor(100.12, 0.48, 115, 108, 175, 138)}, 100.9);
    EXPECT_EQ(ReleaseTimes(*cam), std::vector<double>{101.8});
    EXPECT_DOUBLE_EQ(whole->eventTime, 100.0);
    EXPECT_NEAR(whole->duration, 0.8, 1e-9);
    EXPECT_EQ(whole->endX, 200);
    EXPECT_EQ(whole->endY, 150);
    EXPECT_EQ(queue.size_approx(), 0u);
}

TEST_F(CamDetect, FifthUnmergeableMeteorReleasesTheEarliestDue)
{
    auto cam = MakeCam();
    // Release times 13, 11, 12, 14: far apart in space, so nothing merges.
    const double ends[] = {12.0, 10.0, 11.0, 13.0};
    MeteorList four;
    for (int i = 0; i < 4; ++i)
        four.push_back(MakeMeteor(ends[i] - 0.5, 0.5, 1000 * i, 0, 1000 * i + 10, 0));
    Step(*cam, four, 9.0);
    Step(*cam, {MakeMeteor(12.0, 0.5, 5000, 5000, 5010, 5000)}, 9.0);
    EXPECT_EQ(ReleaseTimes(*cam), (std::vector<double>{13.0, 12.0, 14.0, 13.5}));
    const auto out = Drain(queue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], four[1]);
    EXPECT_EQ(out[0]->camid, 7);
    EXPECT_EQ(out[0]->fps, 25.0f);
}

TEST_F(CamDetect, StalledCameraReleasesADueMeteorAtTheNextWait)
{
    auto cam = MakeCam();
    clock.SetSeconds(100.0);
    Step(*cam, {MakeMeteor(100.0, 0.5, 10, 10, 60, 10)}, 100.0);
    cam->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queue.size_approx(), 0u);  // not due before 101.5
    monotonic.AddSeconds(1.5);
    // The detect thread hands the meteor on before it counts it gone.
    EXPECT_TRUE(WaitFor([&] { return queue.size_approx() == 1 && cam->pendingCount.load() == 0; }));
    EXPECT_EQ(cam->pendingCount.load(), 0);
    EXPECT_EQ(script->FramesSeen(), 1);  // only the test's own step
    cam->Stop(true);
}

// Frames that reach the station a second after their capture (a slow
// link): a meteor and its continuation 0.2 s later in the frames are saved
// as one, though the present passes the first piece's release time (one
// second after its end, on the frames' timeline) while the detect thread
// waits between frames. Once frames stop coming, the piece leaves a second
// after its end plus that lag.
TEST_F(CamDetect, AContinuationMergesWhileFrameTimesLagTheirArrival)
{
    auto cam = MakeCam();
    clock.SetSeconds(kStationMidnight);
    constexpr double kLag = 1.0;
    {
        std::lock_guard lock(script->mutex);
        script->frames.resize(13);
        script->frames[5] = {MakeMeteor(kStationMidnight + 0.0, 0.2, 10, 10, 60, 10)};
        script->frames[10] = {MakeMeteor(kStationMidnight + 0.32, 0.08, 62, 10, 80, 10)};
    }
    cam->Start();
    for (int k = 0; k < 13; ++k) {
        const double captured = 0.04 * k;
        monotonic.SetSeconds(captured + kLag);
        ASSERT_TRUE(EnqueueWhenRoom(*cam, SmallBundle(), captured));
        ASSERT_TRUE(WaitFor([&] { return script->FramesSeen() == k + 1; }));
        // The detect thread waits for the next frame meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(k == 5 ? 50 : 5));
    }
    EXPECT_EQ(queue.size_approx(), 0u);
    // Stalled: the merged meteor ends at 0.4 s and leaves 1 s later on the
    // frames' timeline, which the present reaches a second after that.
    monotonic.SetSeconds(0.48 + kLag + 0.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queue.size_approx(), 0u);
    monotonic.SetSeconds(0.4 + 1.0 + kLag + 0.01);
    EXPECT_TRUE(WaitFor([&] { return queue.size_approx() == 1; }));
    cam->Stop(true);
    const auto out = Drain(queue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0]->duration, 0.4, 1e-6);
}

TEST_F(CamDetect, DayFramesAreDroppedWhilePendingMeteorsLeaveOnTime)
{
    auto cam = MakeCam();
    clock.SetSeconds(kStationNoon);
    Step(*cam, {MakeMeteor(kStationNoon - 2.0, 0.5, 10, 10, 60, 10)}, kStationNoon - 1.0);
    ASSERT_EQ(cam->pendingCount.load(), 1);
    cam->Start();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }));
        EXPECT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    }
    EXPECT_TRUE(WaitFor([&] { return queue.size_approx() == 1 && cam->frameQueueCount.load() == 0; }));
    EXPECT_EQ(script->FramesSeen(), 1);

    // At night the same frames reach the detector.
    clock.SetSeconds(kStationMidnight);
    cam->EnqueueFrameBundle(SmallBundle());
    EXPECT_TRUE(WaitFor([&] { return script->FramesSeen() == 2; }));
    cam->Stop(true);
    std::lock_guard lock(script->mutex);
    // The sixth frame of one moment: five milliseconds after the first.
    EXPECT_NEAR(script->times.back(), kStationMidnight + 0.005, 1e-6);
}

TEST_F(CamDetect, DaylightPauseAndResumeAreLoggedOnceEach)
{
    auto cam = MakeCam();
    auto feed = [&](double seconds, int frames) {
        clock.SetSeconds(seconds);
        for (int i = 0; i < frames; ++i) {
            ASSERT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }));
            cam->EnqueueFrameBundle(SmallBundle());
        }
        ASSERT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }));
    };
    cam->Start();
    feed(kStationNoon, 3);
    feed(kStationMidnight, 2);
    EXPECT_TRUE(WaitFor([&] { return script->FramesSeen() == 2; }));
    feed(kStationNoon + 86400, 2);
    cam->Stop(true);

    std::vector<std::string> lines;
    for (const std::string& text : quiet.Texts(spdlog::level::info))
        if (text.find("detection ") != std::string::npos)
            lines.push_back(text);
    const std::string site = "'MySite' (longitude 110, latitude 23, UTC+8)";
    // Civil dusk at 23 N 110 E in mid-June is near 19:50 at UTC+8.
    const std::string paused = "Cam id=7 name='east': detection paused for daylight at the site " + site +
                               " until 19:52 local time; set \"daytimeDetect\" to detect by day";
    const std::string resumed = "Cam id=7 name='east': detection resumed, night at the site " + site;
    EXPECT_EQ(lines, (std::vector<std::string>{paused, resumed, paused}));
}

// At dawn the detector hands on everything it holds, as at a stop: the
// pending meteor and the one still inside it reach the queue at the pause,
// not at the next dusk, and the next night starts from a cleared detector.
TEST_F(CamDetect, DawnPauseHandsOnTheNightsMeteors)
{
    auto cam = MakeCam();
    const auto [pendingMeteor, inDetector] = HoldTwoMeteors(*cam);
    cam->Start();
    auto feed = [&](double seconds) {
        clock.SetSeconds(seconds);
        ASSERT_TRUE(EnqueueWhenRoom(*cam, SmallBundle()));
        ASSERT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }));
    };
    feed(kStationMidnight);
    EXPECT_TRUE(WaitFor([&] { return script->FramesSeen() == 2; }));
    EXPECT_EQ(queue.size_approx(), 0u);

    feed(kStationNoon + 86400);
    ExpectBothHandedOn(*cam, pendingMeteor, inDetector);

    // The next night detects again, from the time its first frame is taken.
    feed(kStationMidnight + 86400);
    EXPECT_TRUE(WaitFor([&] { return script->FramesSeen() == 3; }));
    cam->Stop(true);
    std::lock_guard lock(script->mutex);
    // The monotonic clock stands still: frames of one moment are timed a
    // millisecond apart.
    EXPECT_NEAR(script->times.back(), kStationMidnight + 86400, 0.003);
    EXPECT_EQ(script->finishCalls, 2);  // the stop's
}

// A time service steps the wall clock back a day while the detector works
// on a frame: the loop goes on, the meteor held before the step leaves one
// second after its end (measured on the monotonic clock), not a day later,
// the one found after it is dated by the stepped clock, and a stop ends the
// thread at once. The camera delivers no faster than the detector takes
// frames, so a loaded machine drops none; the bounds on time are margins.
TEST_F(CamDetect, WallClockSteppedBackADayInTheMiddleOfADetectPass)
{
    auto cam = MakeCam();
    cam->SetMonotonicClock({});  // the system's steady clock
    cam->framePeriod = 0.04;     // as a 25 fps plug-in camera has it
    clock.SetSeconds(kStationMidnight);
    auto before = MakeMeteor(0.0, 0.2, 10, 10, 60, 10);
    auto after = MakeMeteor(0.0, 0.1, 900, 900, 950, 900);
    using SteadyClock = std::chrono::steady_clock;
    SteadyClock::time_point firstFrame;
    {
        std::lock_guard lock(script->mutex);
        script->frames = {{before}, {}, {}, {after}};
        script->duringFrame = [&](int frame) {
            const double t = [&] {
                std::lock_guard lock(script->mutex);
                return script->times.back();
            }();
            if (frame == 1) {
                before->eventTime = t - 0.3;  // ends 0.1 s before the frame: due 0.9 s after it
            } else if (frame == 2) {
                clock.AddSeconds(-86400.0);
            } else if (frame == 4) {
                after->eventTime = t - 0.2;
            }
        };
    }
    cam->Start();
    constexpr int kFrames = 75;  // 3 s at 25 fps
    // Frame 1 is timed when the producer queues it: not before this.
    firstFrame = SteadyClock::now();
    std::thread producer([&] {
        auto next = SteadyClock::now();
        for (int i = 0; i < kFrames; ++i) {
            EnqueueWhenRoom(*cam, SmallBundle());
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    });
    EXPECT_TRUE(WaitFor([&] { return queue.size_approx() >= 1; }, 30.0));
    const double releasedAfter = std::chrono::duration<double>(SteadyClock::now() - firstFrame).count();
    EXPECT_GE(releasedAfter, 0.85);
    EXPECT_LT(releasedAfter, 30.0);  // not a day later
    producer.join();
    EXPECT_TRUE(WaitFor([&] { return script->FramesSeen() == kFrames; }, 30.0)) << script->FramesSeen();
    EXPECT_EQ(cam->frameQueueDrops.load(), 0u);

    const auto stopStart = SteadyClock::now();
    cam->Stop(true);
    EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - stopStart).count(), 5.0);

    // The meteor queue keeps order per producer only: on a busy machine
    // `after` may still be pending at the stop, which hands it on from this
    // thread, and come out first.
    const auto out = Drain(queue);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_THAT(out, ::testing::UnorderedElementsAre(before, after));
    // Dated as the clock read when it was seen (this wall clock stands
    // still while the monotonic one runs: a loaded machine moves it back by
    // the seconds since the start), not a day earlier.
    EXPECT_GT(before->eventTime, kStationMidnight - 60.0);
    // 0.2 s before the stepped (and then standing) wall clock's reading,
    // less the time its frame waited in the ring: frames are timed when
    // they arrive, and this wall clock stood still meanwhile. A starved
    // producer's frames that arrive together are timed a millisecond apart,
    // so frame 4 may lie up to 4 ms after its arrival.
    EXPECT_LE(after->eventTime, kStationMidnight - 86400.0 - 0.2 + 0.005)
        << "seconds past the stepped reading less 0.2: " << after->eventTime - (kStationMidnight - 86400.0 - 0.2);
    EXPECT_GT(after->eventTime, kStationMidnight - 86400.0 - 30.0);
    std::lock_guard lock(script->mutex);
    script->duringFrame = nullptr;
    // The detector's time went on without the day's jump (a starved
    // producer may leave a gap of seconds on a loaded machine).
    for (size_t i = 1; i < script->times.size(); ++i) {
        EXPECT_GE(script->times[i], script->times[i - 1]);
        EXPECT_LT(script->times[i] - script->times[i - 1], 60.0);
    }
}

TEST_F(CamDetect, AWallClockBeforeTheBuildIsWarnedOfOnce)
{
    for (const double seconds : {12.0, static_cast<double>(Cam::kBuildDay) + 60.0}) {
        LogCapture log;
        auto cam = MakeCam();
        clock.SetSeconds(seconds);
        cam->Start();
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(EnqueueWhenRoom(*cam, SmallBundle()));
            ASSERT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }));
        }
        cam->Stop(true);
        const bool early = seconds < static_cast<double>(Cam::kBuildDay);
        size_t count = 0;
        for (const auto& text : log.Texts(spdlog::level::warn))
            count += text.find("the wall clock reads") != std::string::npos;
        EXPECT_EQ(count, early ? 1u : 0u);
        if (early) {
            EXPECT_TRUE(log.ContainsFragment("Cam id=7 name='east': the wall clock reads 1970-01-01 00:00:12 UTC, "
                                             "before this program was built ("));
        }
    }
}

TEST_F(CamDetect, DaytimeDetectKeepsFramesByDay)
{
    auto cam = MakeCam([](CamCfg& c) { c.daytimeDetect = true; });
    clock.SetSeconds(kStationNoon);
    cam->Start();
    cam->EnqueueFrameBundle(SmallBundle());
    EXPECT_TRUE(WaitFor([&] { return script->FramesSeen() == 1; }));
    cam->Stop(true);
    EXPECT_FALSE(quiet.ContainsFragment("detection paused"));
}

TEST_F(CamDetect, StopFlushesPendingAndUnfinishedMeteors)
{
    auto cam = MakeCam();
    clock.SetSeconds(50.0);
    auto pendingMeteor = MakeMeteor(49.0, 0.5, 10, 10, 60, 10);
    auto inDetector = MakeMeteor(49.8, 0.3, 900, 900, 950, 900);
    Step(*cam, {pendingMeteor}, 49.6);
    {
        std::lock_guard lock(script->mutex);
        script->finish = {inDetector};
    }
    cam->Start();
    cam->Stop(true);
    const auto out = Drain(queue);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], pendingMeteor);
    EXPECT_EQ(out[1], inDetector);
    EXPECT_EQ(out[1]->camid, 7);
    EXPECT_EQ(cam->pendingCount.load(), 0);
    EXPECT_EQ(script->finishCalls, 1);
}

TEST_F(CamDetect, StopMergesAFinishedPieceIntoItsPendingMeteor)
{
    auto cam = MakeCam();
    clock.SetSeconds(50.0);
    auto head = MakeMeteor(49.0, 0.5, 10, 10, 60, 10);
    Step(*cam, {head}, 49.6);
    {
        std::lock_guard lock(script->mutex);
        script->finish = {MakeMeteor(49.6, 0.2, 62, 10, 90, 10)};
    }
    cam->Start();
    cam->Stop(true);
    const auto out = Drain(queue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], head);
    EXPECT_EQ(head->endX, 90);
}

TEST_F(CamDetect, MeteorQueueBacklogDropsTheOldest)
{
    auto cam = MakeCam();
    MeteorList queued;
    for (int i = 0; i < 16; ++i) {
        queued.push_back(MakeMeteor(i, 0.1, 0, 0, 10, 0));
        queued.back()->frames.push_back(
            std::make_shared<Simd::Motion::ovFrame>(4, 4, Simd::Motion::ovFrame::Image::Gray8));
        queue.enqueue(queued.back());
    }
    LogCapture log;
    {
        std::lock_guard lock(cam->mutex);
        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE(cam->EnqueueMeteor(MakeMeteor(100 + i, 0.1, 0, 0, 10, 0)));
    }
    EXPECT_EQ(cam->meteorQueueDrops.load(), 100u);
    EXPECT_EQ(queue.size_approx(), 16u);
    // A dropped meteor lets go of its frames even while the test holds it.
    EXPECT_TRUE(queued[0]->frames.empty());
    const auto warnings = log.Texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 12u);
    EXPECT_EQ(warnings[0],
              "Meteor queue backlog exceeded 16 on cam id=7 name='east', dropped oldest pending meteor "
              "(total_dropped=1, meteor_q_size~=15)");
    EXPECT_NE(warnings[9].find("total_dropped=10,"), std::string::npos);
    EXPECT_NE(warnings[10].find("total_dropped=50,"), std::string::npos);
    EXPECT_NE(warnings[11].find("total_dropped=100,"), std::string::npos);
}

// Very large frames fill the ring's bytes long before its slots: a bundle
// that would take the queued bytes past the frame memory limit is dropped
// like one for a full ring, with one warning; the ring then takes frames
// again as the detect thread empties it.
TEST_F(CamDetect, FrameRingHoldsNoMoreBytesThanTheFrameMemoryLimit)
{
    auto cam = MakeCam();
    const uint64_t bytes = SmallBundle()->GetMemoryStats().HeldBytes();
    ASSERT_GT(bytes, 0u);
    cam->options.FrameMemoryLimit = 3 * bytes + bytes / 2;
    LogCapture log;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(cam->EnqueueFrameBundle(SmallBundle()));
    EXPECT_EQ(cam->frameQueueCount.load(), 3);
    EXPECT_EQ(cam->frameQueueDrops.load(), 5u);
    EXPECT_EQ(log.Texts(spdlog::level::warn),
              (std::vector<std::string>{
                  fmt::format("Frame queue on cam id=7 name='east' holds {} bytes in 3 frames: dropping incoming "
                              "frames that would pass the frame memory limit of {} bytes",
                              3 * bytes, cam->options.FrameMemoryLimit),
                  "Frame queue full on cam id=7 name='east', dropped 1 incoming frame (cap=28, queued~=3, "
                  "dropped_total=1)"}));

    // One frame is always let in, however large.
    auto empty = MakeCam();
    empty->options.FrameMemoryLimit = 1;
    EXPECT_TRUE(empty->EnqueueFrameBundle(SmallBundle()));
    EXPECT_FALSE(empty->EnqueueFrameBundle(SmallBundle()));

    cam->Start();
    EXPECT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }));
    EXPECT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    cam->Stop(true);
}

// An HLS segment's 60 frames reach the camera at once, faster than its
// detector takes them. From a pulled source every one waits for its turn
// and is detected; from a source that pushes its frames the ring keeps
// what it holds and the rest are dropped, as before. A stop ends a wait.
TEST_F(CamDetect, APulledSourceWaitsForTheDetectorAndAPushedOneDrops)
{
    constexpr int kBurst = 60;
    for (const bool pulled : {true, false}) {
        SCOPED_TRACE(pulled ? "pulled" : "pushed");
        script = std::make_shared<BackendScript>();
        script->duringFrame = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
        clock.SetSeconds(kStationMidnight);
        auto cam = MakeCam();
        if (pulled)
            cam->NoteSourcePulled();
        cam->Start();
        int queued = 0;
        for (int i = 0; i < kBurst; ++i)
            queued += cam->EnqueueFrameBundle(SmallBundle()) ? 1 : 0;
        EXPECT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }, 30.0));
        EXPECT_TRUE(WaitFor([&] { return script->FramesSeen() == queued; }, 30.0));
        if (pulled) {
            EXPECT_EQ(queued, kBurst);
            EXPECT_EQ(cam->frameQueueDrops.load(), 0u);
        } else {
            EXPECT_LT(queued, kBurst);
            EXPECT_EQ(cam->frameQueueDrops.load(), static_cast<uint64_t>(kBurst - queued));
        }
        // A producer waiting for room when the camera stops gives up.
        script->duringFrame = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
        for (int i = 0; i < 2 * static_cast<int>(Cam::FRAME_QUEUE_CAPACITY); ++i)
            cam->EnqueueFrameBundle(SmallBundle());
        std::atomic<bool> waited{false};
        std::thread producer([&] {
            cam->EnqueueFrameBundle(SmallBundle());
            waited = true;
        });
        cam->Stop(true);
        producer.join();
        EXPECT_TRUE(waited.load());
    }
}

// The warnings that tell of dropped frames, in order.
std::vector<std::string> DropLines(const LogCapture& log)
{
    std::vector<std::string> lines;
    for (const auto& text : log.Texts(spdlog::level::warn))
        if (text.rfind("Frame queue full on ", 0) == 0)
            lines.push_back(text);
    return lines;
}

TEST_F(CamDetect, FullFrameRingDropsTheIncomingBundle)
{
    auto cam = MakeCam();
    LogCapture log;
    for (uint64_t i = 0; i < Cam::FRAME_QUEUE_CAPACITY; ++i)
        EXPECT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    EXPECT_FALSE(cam->EnqueueFrameBundle(SmallBundle()));
    EXPECT_FALSE(cam->EnqueueFrameBundle(nullptr));
    EXPECT_EQ(cam->frameQueueCount.load(), static_cast<int64_t>(Cam::FRAME_QUEUE_CAPACITY));
    EXPECT_GT(cam->frameQueueBytes.load(), 0);
    for (int i = 1; i < 200; ++i)
        cam->EnqueueFrameBundle(SmallBundle());
    EXPECT_EQ(cam->frameQueueDrops.load(), 200u);
    // The first drop at once; the rest of the stretch, in one moment, no
    // sooner than a second later.
    EXPECT_EQ(DropLines(log),
              std::vector<std::string>{"Frame queue full on cam id=7 name='east', dropped 1 incoming frame (cap=28, "
                                       "queued~=28, dropped_total=1)"});

    // The detect thread empties the ring and the byte count returns to 0;
    // the stop tells of the drops not told yet.
    cam->Start();
    EXPECT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }));
    cam->Stop(true);
    EXPECT_EQ(cam->frameQueueBytes.load(), 0);
    const auto warnings = DropLines(log);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1], "Frame queue full on cam id=7 name='east', dropped 199 incoming frames (cap=28, queued~=0, "
                           "dropped_total=200)");
}

// The sum of the counts the drop warnings tell.
uint64_t DropsTold(const LogCapture& log)
{
    uint64_t told = 0;
    for (const auto& text : DropLines(log))
        told += std::stoull(text.substr(text.find(", dropped ") + 10));
    return told;
}

// A stretch of drops of any length leaves a line with its count, at most
// one line a second, including a stretch that ends while the camera waits
// for frames.
TEST_F(CamDetect, EveryStretchOfDroppedFramesIsLoggedWithItsCount)
{
    auto cam = MakeCam();
    LogCapture log;
    auto drop = [&](int frames) {
        for (int i = 0; i < frames; ++i)
            EXPECT_FALSE(cam->EnqueueFrameBundle(SmallBundle()));
    };
    for (uint64_t i = 0; i < Cam::FRAME_QUEUE_CAPACITY; ++i)
        EXPECT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    drop(50);
    EXPECT_EQ(DropLines(log).size(), 1u);
    monotonic.AddSeconds(0.6);
    drop(39);  // 11 to 89: the old rule told none of these
    EXPECT_EQ(DropLines(log).size(), 1u);
    monotonic.AddSeconds(0.4);
    drop(1);
    ASSERT_EQ(DropLines(log).size(), 2u);
    EXPECT_NE(DropLines(log)[1].find("dropped 89 incoming frames"), std::string::npos);

    // A stretch of 7 half a second later, then frames flow again: told by
    // the waiting detect thread once the second is up.
    monotonic.AddSeconds(0.5);
    drop(7);
    cam->Start();
    EXPECT_TRUE(WaitFor([&] { return cam->frameQueueCount.load() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(DropLines(log).size(), 2u);
    monotonic.AddSeconds(0.5);
    EXPECT_TRUE(WaitFor([&] { return DropLines(log).size() == 3u; }));
    EXPECT_NE(DropLines(log)[2].find("dropped 7 incoming frames"), std::string::npos);
    cam->Stop(true);
    EXPECT_EQ(DropsTold(log), cam->frameQueueDrops.load());
    EXPECT_EQ(cam->frameQueueDrops.load(), 97u);
}

// Out 100 px and back along x, 10 points: winding far above 2.5.
MeteorPtr OutAndBack()
{
    auto m = MakeMeteor(10.0, 0.4, 0, 0, 0, 0);
    for (int i = 0; i < 10; ++i) {
        Simd::Motion::Detector::MeteorRegion region;
        region.point = {i < 5 ? 25 * i : 25 * (9 - i), 0};
        m->track.push_back(region);
    }
    return m;
}

TEST_F(CamDetect, ShapeTestRunsOnlyWithAPositiveDeviationRatio)
{
    for (float ratio : {0.15f, 0.0f, -1.0f}) {
        SCOPED_TRACE(ratio);
        auto cam = MakeCam([&](CamCfg& c) { c.maxDeviationRatio = ratio; });
        EXPECT_EQ(cam->EnqueueMeteor(OutAndBack()), ratio <= 0.0f);
        Drain(queue);
    }
}

// A meteor of `count` frames that still point into a BGR frame bundle, as
// the built-in back-end hands them out with colour saving on.
MeteorPtr MeteorInBundles(int count)
{
    auto m = MakeMeteor(10.0, 0.4, 0, 0, 20, 0);
    for (int i = 0; i < count; ++i) {
        static const SkyFrame sky = BgrSky(32, 24);
        auto bundle = BundleOf(sky, ov::frame_format::kBgr24);
        auto frame = std::make_shared<Simd::Motion::ovFrame>();
        frame->gray = bundle->Gray8();
        frame->source = bundle;
        frame->time = 10.0 + i;
        m->frames.push_back(frame);
    }
    return m;
}

TEST_F(CamDetect, ColourPolicyDetachesFramesFromBundles)
{
    for (bool color : {false, true}) {
        SCOPED_TRACE(color);
        auto cam = MakeCam([&](CamCfg& c) { c.color = color; });
        auto m = MeteorInBundles(3);
        const auto firstBundle = m->frames[0]->source;
        const uint8_t firstGray = firstBundle->Gray8().At(5, 5);
        EXPECT_TRUE(cam->EnqueueMeteor(m));
        const auto out = Drain(queue);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0]->frames.size(), 3u);
        for (const auto& frame : out[0]->frames) {
            EXPECT_EQ(frame->source, nullptr);
            ASSERT_NE(frame->gray.data, nullptr);
            EXPECT_EQ(frame->gray.width, 32u);
            EXPECT_EQ(frame->color != nullptr, color);
        }
        EXPECT_EQ(out[0]->frames[0]->gray.At(5, 5), firstGray);
        EXPECT_DOUBLE_EQ(out[0]->frames[2]->time, 12.0);
        if (color) {
            EXPECT_EQ(out[0]->frames[0]->color->At<uint8_t>(3 * 5, 5), firstBundle->BGR24().At<uint8_t>(3 * 5, 5));
        }
    }
}

TEST_F(CamDetect, ColourIsReleasedFromDetachedFramesWithoutColor)
{
    auto cam = MakeCam();
    auto m = MakeMeteor(10.0, 0.4, 0, 0, 20, 0);
    auto frame = std::make_shared<Simd::Motion::ovFrame>(8, 8, Simd::Motion::ovFrame::Image::Gray8);
    frame->color = std::make_shared<Simd::Motion::ovFrame::Image>(8, 8, Simd::Motion::ovFrame::Image::Bgr24);
    m->frames.push_back(frame);
    cam->ApplyColorPolicy(m);
    EXPECT_EQ(m->frames[0]->color, nullptr);
}

TEST_F(CamDetect, GetFrameHandsThePreviewOutOnce)
{
    auto cam = MakeCam();
    EXPECT_EQ(cam->GetFrame(), nullptr);
    auto preview = SmallBundle();
    cam->SetLatestFrame(preview);
    EXPECT_EQ(cam->GetFrame(), preview);
    EXPECT_EQ(cam->GetFrame(), nullptr);
}

TEST_F(CamDetect, DetectorFrameTimesComeFromTheClock)
{
    auto cam = MakeCam();
    clock.SetSeconds(kStationMidnight + 0.0125);  // whole milliseconds
    cam->Start();
    cam->EnqueueFrameBundle(SmallBundle());
    ASSERT_TRUE(WaitFor([&] { return script->FramesSeen() == 1; }));
    cam->Stop(true);
    std::lock_guard lock(script->mutex);
    EXPECT_DOUBLE_EQ(script->times[0],
                     static_cast<double>(static_cast<int64_t>((kStationMidnight + 0.0125) * 1000.0)) / 1000.0);
}

// A detect thread held up (a slow step, a busy core) finds frames waiting
// in its ring: each keeps the time it reached the station, not the time it
// was taken out.
TEST_F(CamDetect, FramesAreTimedWhenTheyReachTheStationNotWhenTheyAreDetected)
{
    auto cam = MakeCam();
    clock.SetSeconds(kStationMidnight);
    cam->Start();
    {
        // Det waits for the camera mutex: the frames pile up in the ring.
        std::lock_guard hold(cam->mutex);
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
            monotonic.AddSeconds(0.04);
        }
        monotonic.AddSeconds(2.0);
    }
    ASSERT_TRUE(WaitFor([&] { return script->FramesSeen() == 6; }));
    cam->Stop(true);
    std::lock_guard lock(script->mutex);
    for (size_t i = 0; i < script->times.size(); ++i)
        EXPECT_NEAR(script->times[i], kStationMidnight + 0.04 * static_cast<double>(i), 1e-6) << i;
}

// A source that stamps its frames and hands them on in bursts of 0.5 s:
// once a burst after the first has shown the link's least delay, the
// detector sees every frame at its capture plus that delay, and never two
// frames at one time.
TEST_F(CamDetect, StampedFramesInBurstsReachTheDetectorAtTheirCaptureTimes)
{
    auto cam = MakeCam();
    clock.SetSeconds(kStationMidnight);
    cam->Start();
    FrameSource source;
    source.seconds = 3.0;
    source.burst = 0.5;
    const auto frames = Deliver(source);
    double least = 1e9;
    for (const SourceFrame& f : frames) {
        least = std::min(least, f.arrival - f.captured);
        monotonic.ms->store(std::llround(f.arrival * 1000.0));
        const double captured = cam->CaptureTime(f.stampMicros);
        ASSERT_TRUE(EnqueueWhenRoom(*cam, SmallBundle(), captured));
    }
    ASSERT_TRUE(WaitFor([&] { return script->FramesSeen() == static_cast<int>(frames.size()); }));
    cam->Stop(true);
    std::lock_guard lock(script->mutex);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(script->times[i], script->times[i - 1]) << i;
        if (frames[i].captured >= 1.0) {
            EXPECT_NEAR(script->times[i] - kStationMidnight, frames[i].captured + least, 0.0015) << i;
        }
    }
}

// An observer of the frame clock hears, for every frame the capture thread
// times, the arrival and stamp the clock was given and the time and squeeze
// it answered, and which frame came first after a loss: enough to replay a
// live run through another clock.
TEST_F(CamDetect, AFrameTimingObserverHearsWhatTheClockWasGivenAndHanded)
{
    auto cam = MakeCam();
    std::vector<Cam::FrameTiming> heard;
    cam->ObserveFrameTiming([&heard](const Cam::FrameTiming& t) { heard.push_back(t); });
    struct Given {
        double monotonic;
        int64_t stampMicros;
        double heldSeconds;
        bool lostBefore;
    };
    // A first burst of three stamped frames, one more at its pace, then a
    // loss and a frame without a stamp held 5 ms on the way.
    const Given given[] = {{10.0, 0, 0.0, false},
                           {10.0, 40000, 0.0, false},
                           {10.0, 80000, 0.0, false},
                           {10.2, 120000, 0.0, false},
                           {13.0, FrameClock::kNoStamp, 0.005, true}};
    std::vector<double> answers;
    std::vector<bool> squeezes;
    for (const Given& g : given) {
        if (g.lostBefore)
            cam->NoteStreamLost();
        monotonic.SetSeconds(g.monotonic);
        bool squeezed = false;
        answers.push_back(cam->CaptureTime(g.stampMicros, g.heldSeconds, &squeezed));
        squeezes.push_back(squeezed);
    }
    // The burst's later frames came sooner than captured: squeezed in.
    EXPECT_NE(std::count(squeezes.begin(), squeezes.end(), true), 0);
    ASSERT_EQ(heard.size(), std::size(given));
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_NEAR(heard[i].arrival, given[i].monotonic - given[i].heldSeconds, 1e-9) << i;
        EXPECT_EQ(heard[i].stampMicros, given[i].stampMicros) << i;
        EXPECT_EQ(heard[i].time, answers[i]) << i;
        EXPECT_EQ(heard[i].squeezed, squeezes[i]) << i;
        EXPECT_EQ(heard[i].afterLoss, given[i].lostBefore) << i;
    }
}

// When the source is lost, the meteors the detector holds are handed on at
// once (not when the stream returns), and the frames after the return go to
// a cleared detector.
TEST_F(CamDetect, AStreamLossHandsOnTheMeteorsTheDetectorHolds)
{
    auto cam = MakeCam();
    const auto [pendingMeteor, inDetector] = HoldTwoMeteors(*cam);
    cam->Start();
    ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    ASSERT_TRUE(WaitFor([&] { return script->FramesSeen() == 2; }));
    EXPECT_EQ(queue.size_approx(), 0u);

    cam->NoteStreamLost();
    ExpectBothHandedOn(*cam, pendingMeteor, inDetector);

    // Frames return: detected again; a second loss with nothing held hands
    // on nothing.
    ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    EXPECT_TRUE(WaitFor([&] { return script->FramesSeen() == 3; }));
    cam->NoteStreamLost();
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(script->mutex);
        return script->clearCalls == 2;
    }));
    cam->Stop(true);
    EXPECT_EQ(queue.size_approx(), 0u);
}

// Frames left out by the source (pictures it set aside as damaged): the
// detector restarts its reference at exactly the frame after them, also
// when that frame met a full ring and the next one queued carries the mark.
TEST_F(CamDetect, TheFrameAfterLeftOutFramesRestartsTheDetectorsReference)
{
    auto cam = MakeCam([](CamCfg& cfg) { cfg.daytimeDetect = true; });
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    script->duringFrame = [released](int frame) {
        if (frame == 2)
            released.wait();
    };
    cam->Start();
    ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    cam->NoteFramesLeftOut();
    ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    // The detect thread waits inside frame 2 while the ring fills.
    ASSERT_TRUE(WaitFor([&] { return script->FramesSeen() == 2; }));
    for (uint64_t i = 0; i < Cam::FRAME_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    cam->NoteFramesLeftOut();
    EXPECT_FALSE(cam->EnqueueFrameBundle(SmallBundle()));
    release.set_value();
    const int queued = 2 + static_cast<int>(Cam::FRAME_QUEUE_CAPACITY);
    ASSERT_TRUE(WaitFor([&] { return script->FramesSeen() == queued; }));
    ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    ASSERT_TRUE(WaitFor([&] { return script->FramesSeen() == queued + 2; }));
    cam->Stop(true);
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->restartsBefore, (std::vector<int>{2, queued + 1}));
    EXPECT_EQ(script->finishCalls, 1) << "only the stop's";
    EXPECT_EQ(script->clearCalls, 0);
}

// Damaged frames the source passed on with parts held still: the detector
// hears of each right before it, and of a gap before the frame that also
// follows one set aside.
TEST_F(CamDetect, TheDetectorHearsOfEachFrameWithPartsHeldBeforeIt)
{
    auto cam = MakeCam([](CamCfg& cfg) { cfg.daytimeDetect = true; });
    cam->Start();
    ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    cam->NoteFramesLeftOut();
    cam->NoteFramePartsHeld();
    ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    cam->NoteFramePartsHeld();
    ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    cam->NoteFramesLeftOut();
    ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    ASSERT_TRUE(cam->EnqueueFrameBundle(SmallBundle()));
    ASSERT_TRUE(WaitFor([&] { return script->FramesSeen() == 5; }));
    cam->Stop(true);
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->partsHeldBefore, (std::vector<int>{2, 3}));
    EXPECT_EQ(script->restartsBefore, (std::vector<int>{2, 4}));
}

// A step of the wall clock moves each meteor's frames once, even a frame
// two meteors share, and never writes the shared frame itself: a meteor
// already queued may be read by the event pipeline meanwhile.
TEST_F(CamDetect, AWallClockStepMovesASharedFrameOnce)
{
    auto cam = MakeCam();  // "color" false: frames without a bundle stay shared
    clock.SetSeconds(kStationMidnight);
    cam->SetClock(clock.Function());  // anchors the detector time here
    clock.AddSeconds(86400.0);
    auto shared = std::make_shared<Simd::Motion::ovFrame>(4, 4, Simd::Motion::ovFrame::Image::Gray8);
    shared->time = kStationMidnight;
    auto first = MakeMeteor(kStationMidnight, 0.2, 10, 10, 60, 10);
    auto second = MakeMeteor(kStationMidnight, 0.2, 900, 900, 950, 900);
    first->frames = {shared, shared};
    second->frames = {shared};
    Step(*cam, {first, second}, kStationMidnight);
    cam->FlushPendingMeteor();

    const auto out = Drain(queue);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_DOUBLE_EQ(shared->time, kStationMidnight);
    for (const auto& meteor : out) {
        EXPECT_NEAR(meteor->eventTime, kStationMidnight + 86400.0, 0.01);
        for (const auto& frame : meteor->frames) {
            EXPECT_NE(frame, shared);
            EXPECT_NEAR(frame->time, kStationMidnight + 86400.0, 0.01);
            EXPECT_EQ(frame->gray.data, shared->gray.data);  // the same pixels, not a copy
        }
    }
    EXPECT_EQ(first->frames[0], first->frames[1]);
}

TEST_F(CamDetect, StopWithoutStartAndRestartAreHarmless)
{
    auto cam = MakeCam();
    cam->Stop(true);
    clock.SetSeconds(kStationMidnight);
    for (int round = 0; round < 2; ++round) {
        cam->Start();
        cam->EnqueueFrameBundle(SmallBundle());
        EXPECT_TRUE(WaitFor([&] { return script->FramesSeen() == round + 1; }));
        cam->Stop(true);
        cam->Stop(true);
    }
}

}  // namespace
}  // namespace ov::test
