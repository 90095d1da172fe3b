// Frames a camera loses when its machine is busy: a 25 fps stream of small
// gray frames goes from a capture thread through the frame ring into a
// detect thread whose every step costs 5 ms of its own CPU time, while
// eight threads keep eight cores busy beside it. The detect loop must take
// from the ring as fast as it can detect whenever frames wait there; a loop
// that keeps to the camera's rate never catches up after a delay and drops
// frames from then on. Reports the dropped frames of 10 s of stream
// (dropped, dropped_pct); the time is not the figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <time.h>

#include "BenchUtil.h"
#include "StubBackend.h"
#include "camera/Cam.h"
#include "support/DetectOnlyCam.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"

#include <spdlog/spdlog.h>

namespace {

constexpr int kFps = 25;
constexpr int kStreamSeconds = 10;
constexpr int kBusyThreads = 8;
constexpr double kStepCpuSeconds = 0.005;

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A back-end whose step is `seconds` of the detect thread's CPU time: on a
// busy machine it lasts longer on the wall clock, as a real detector's does.
class BusyBackend : public ov::bench::StubBackend {
public:
    explicit BusyBackend(double seconds) : seconds_(seconds) {}

    MeteorList NextFrame(std::shared_ptr<FrameBundle>, double) override
    {
        const double end = ThreadCpuSeconds() + seconds_;
        uint64_t spin = 0;
        while (ThreadCpuSeconds() < end)
            benchmark::DoNotOptimize(++spin);
        frames.fetch_add(1, std::memory_order_release);
        return {};
    }

    std::atomic<int64_t> frames{0};

private:
    double seconds_;
};

void BM_DroppedFrames(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::off);
    ov::test::SkyOptions o;
    o.width = 320;
    o.height = 180;
    ov::test::SyntheticSky sky(o);
    std::vector<std::shared_ptr<FrameBundle>> bundles;
    for (int i = 0; i < 16; ++i)
        bundles.push_back(ov::test::BundleOf(sky.Frame(i), ov::frame_format::kGray8));

    uint64_t dropped = 0, frames = 0;
    for (auto _ : state) {
        auto backendOwner = std::make_unique<BusyBackend>(kStepCpuSeconds);
        BusyBackend& backend = *backendOwner;
        MeteorQueue queue(20);
        ov::CamCfg cfg;
        cfg.fps = kFps;
        cfg.daytimeDetect = true;  // every frame is detected, whatever the hour
        // The system's clocks: the loop's timing is the figure.
        ov::test::TestCam cam(cfg, &queue, ov::StationCfg(), std::move(backendOwner));
        // As a plug-in camera of this "fps" sets them.
        cam.nominalFps = static_cast<float>(kFps);
        cam.framePeriod = 1.0 / kFps;
        cam.Start();
        {
            ov::bench::BusyCores busy(kBusyThreads);
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < kFps * kStreamSeconds; ++i) {
                cam.EnqueueFrameBundle(bundles[static_cast<size_t>(i) % bundles.size()]);
                next += std::chrono::microseconds(1000000 / kFps);
                std::this_thread::sleep_until(next);
            }
        }
        const auto delivered = static_cast<int64_t>(kFps * kStreamSeconds);
        while (backend.frames.load(std::memory_order_acquire) + static_cast<int64_t>(cam.frameQueueDrops.load()) <
               delivered)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cam.Stop(true);
        dropped += cam.frameQueueDrops.load();
        frames += static_cast<uint64_t>(delivered);
    }
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgIterations);
    state.counters["dropped_pct"] = frames > 0 ? 100.0 * static_cast<double>(dropped) / static_cast<double>(frames) : 0.0;
}
BENCHMARK(BM_DroppedFrames)
    ->Name("DetectLoop/DroppedFrames/25fps_8busy")
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
