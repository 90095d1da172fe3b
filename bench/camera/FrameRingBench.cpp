// The frame ring between a camera's capture and detect threads, against the
// general-purpose ring it replaced (readerwriterqueue's blocking circular
// buffer, whose waits end on the wall clock): a frame handed from a
// producer thread to a consumer that waits for it, as in a camera. Reports
// frames a second for each; the ratio of the two is the figure.
#include <benchmark/benchmark.h>

#include <readerwriterqueue/readerwritercircularbuffer.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "camera/FrameRing.h"

namespace {

constexpr std::size_t kCapacity = 8;
constexpr int kFrames = 100000;

struct Frame {
    int number = 0;
};

// Hands kFrames frames from a producer thread to this thread, which waits
// up to 1 ms for each as the detect loop does. The producer retries a full
// ring (a camera would drop the frame) so that every run moves the same count.
template <class Ring>
void HandOver(benchmark::State& state)
{
    const auto frame = std::make_shared<Frame>();
    for (auto _ : state) {
        Ring ring(kCapacity);
        std::thread producer([&] {
            for (int i = 0; i < kFrames; ++i) {
                while (!ring.try_enqueue(frame))
                    std::this_thread::yield();
            }
        });
        std::shared_ptr<Frame> taken;
        for (int received = 0; received < kFrames;) {
            if (ring.wait_dequeue_timed(taken, std::chrono::microseconds(1000)))
                ++received;
        }
        producer.join();
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_FrameRing(benchmark::State& state)
{
    HandOver<FrameRing<std::shared_ptr<Frame>>>(state);
}

// The baseline.
void BM_ReaderWriterCircularBuffer(benchmark::State& state)
{
    HandOver<moodycamel::BlockingReaderWriterCircularBuffer<std::shared_ptr<Frame>>>(state);
}

BENCHMARK(BM_ReaderWriterCircularBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameRing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
