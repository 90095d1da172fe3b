// The detect thread's own cost per frame, beyond the detector step: 1080p
// gray bundles go from a producer thread through the frame ring and the
// detect loop (dequeue bookkeeping, day test, camera lock, release walk over
// 4 pending meteors) into a back-end that does no work. x_memcpy is the
// wall time per frame; detect_cpu_x_memcpy the detect thread's CPU time per
// frame, the figure that holds on a shared, loaded machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <time.h>

#include "BenchUtil.h"
#include "StubBackend.h"
#include "camera/Cam.h"
#include "support/DetectOnlyCam.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"

#include <spdlog/spdlog.h>

namespace {

// Every allocation of the process, to show that a steady stream makes none.
std::atomic<uint64_t> allocations{0};

}  // namespace

// None of the three is inlined: the compiler would otherwise see malloc()
// meet operator delete, or free() meet operator new, and warn of a mismatch
// that these operators do not have.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using Meteor = Simd::Motion::Detector::Meteor;

double CpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Answers its first frame with the pending meteors, every later one with
// nothing.
class IdleBackend : public ov::bench::StubBackend {
public:
    explicit IdleBackend(MeteorList first) : first_(std::move(first)) {}

    MeteorList NextFrame(std::shared_ptr<FrameBundle>, double) override
    {
        frames.fetch_add(1, std::memory_order_release);
        return std::move(first_);
    }

    std::atomic<int64_t> frames{0};

private:
    MeteorList first_;
};

void BM_DetectLoop(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::off);
    constexpr int kWidth = 1920, kHeight = 1080;
    ov::test::SkyOptions o;
    o.width = kWidth;
    o.height = kHeight;
    ov::test::SyntheticSky sky(o);
    std::vector<std::shared_ptr<FrameBundle>> bundles;
    for (int i = 0; i < 16; ++i)
        bundles.push_back(ov::test::BundleOf(sky.Frame(i), ov::frame_format::kGray8));

    // Night at the default station, far from any release time.
    constexpr int64_t kNightMs = int64_t{1749945600000} + 16 * 3600 * 1000;
    Cam::MeteorList pending;
    for (int i = 0; i < 4; ++i) {
        auto m = std::make_shared<Meteor>();
        m->eventTime = kNightMs / 1000.0 + 1e6 + i;
        m->beginX = 1000 * i;
        m->endX = 1000 * i + 10;
        m->bbox = {1000 * i, 0, 1000 * i + 11, 1};
        pending.push_back(m);
    }
    auto backendOwner = std::make_unique<IdleBackend>(pending);
    IdleBackend& backend = *backendOwner;
    MeteorQueue queue(20);
    ov::CamCfg cfg;
    ov::test::TestCam cam(cfg, &queue, ov::StationCfg(), std::move(backendOwner));
    cam.SetClock([] { return kNightMs; });
    cam.Start();

    const double memcpy = ov::bench::MemcpySeconds(static_cast<size_t>(kWidth) * kHeight);
    const double processStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double producerStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    int64_t pushed = 0;
    uint64_t steadyAllocations = 0;
    for (auto _ : state) {
        if (pushed == 64)
            steadyAllocations = allocations.load();
        ov::test::EnqueueWhenRoom(cam, bundles[static_cast<size_t>(pushed) % bundles.size()]);
        ++pushed;
    }
    while (backend.frames.load(std::memory_order_acquire) < pushed - static_cast<int64_t>(cam.frameQueueDrops.load()))
        std::this_thread::yield();
    const uint64_t afterLoop = allocations.load();
    // The detect thread's CPU time: the process's less this producer's.
    const double detectCpu =
        (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart) - (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - producerStart);
    const int64_t stillPending = cam.pendingCount.load();
    cam.Stop(true);
    ov::bench::ReportRatioToMemcpy(state, static_cast<size_t>(kWidth) * kHeight, memcpy);
    state.counters["pending"] = static_cast<double>(stillPending);
    if (pushed > 0)
        state.counters["detect_cpu_x_memcpy"] = detectCpu / static_cast<double>(pushed) / memcpy;
    if (pushed > 64)
        state.counters["allocs_per_frame"] =
            static_cast<double>(afterLoop - steadyAllocations) / static_cast<double>(pushed - 64);
}
BENCHMARK(BM_DetectLoop)->Name("DetectLoop/1080p")->UseRealTime();

}  // namespace
