#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace ov::bench {

// Threads that keep cores busy until told to stop.
class BusyCores {
public:
    explicit BusyCores(int count)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    benchmark::DoNotOptimize(++spin);
            });
    }
    ~BusyCores()
    {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Frame-size source and destination buffers for the memcpy baseline, enough
// of them that copying each in turn always reads and writes memory rather
// than cache. A streaming stage meets each frame once, coming from memory;
// a baseline copying the same two buffers again and again would run from
// the last-level cache instead, several times faster than any real frame
// copy, and make every ratio look that much worse.
class MemcpyPool {
public:
    explicit MemcpyPool(std::size_t bytes)
        : bytes_(bytes),
          slots_(std::max<std::size_t>(2, (kPoolBytes + bytes - 1) / std::max<std::size_t>(bytes, 1))),
          src_(slots_ * bytes, 1),
          dst_(slots_ * bytes, 2)
    {
    }

    std::size_t Slots() const { return slots_; }

    // Copies slot i's source to its destination.
    void Copy(std::size_t i)
    {
        const std::size_t offset = (i % slots_) * bytes_;
        std::memcpy(dst_.data() + offset, src_.data() + offset, bytes_);
        benchmark::DoNotOptimize(dst_.data());
        benchmark::ClobberMemory();
    }

private:
    static constexpr std::size_t kPoolBytes = std::size_t{128} << 20;  // per side, well above any cache
    std::size_t bytes_;
    std::size_t slots_;
    std::vector<uint8_t> src_, dst_;
};

// Seconds one memcpy of `bytes` between buffers that are not in cache takes
// on this machine (the fastest of a few rounds over a MemcpyPool), measured
// once per size. Streaming operations report their time as a multiple of it,
// so that results compare across machines.
inline double MemcpySeconds(std::size_t bytes)
{
    static std::map<std::size_t, double> measured;
    if (const auto it = measured.find(bytes); it != measured.end())
        return it->second;
    MemcpyPool pool(bytes);
    auto best = std::chrono::duration<double>::max();
    for (std::size_t i = 0; i < 2 * pool.Slots(); ++i) {
        auto t0 = std::chrono::steady_clock::now();
        pool.Copy(i);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0));
    }
    measured[bytes] = best.count();
    return best.count();
}

// Adds the counter "x_memcpy": the mean time per iteration over the time of
// a memcpy of `bytes`. Call after the benchmark loop.
inline void ReportRatioToMemcpy(benchmark::State& state, std::size_t bytes, double memcpySeconds)
{
    state.counters["x_memcpy"] = benchmark::Counter(static_cast<double>(state.iterations()) * memcpySeconds,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Mean seconds per call of `run` over about a second of calls (three at
// the least), after one warm-up call: the time of a named baseline, measured
// once before the benchmark loop that reports against it.
inline double MeanSecondsPerCall(const std::function<void()>& run)
{
    run();
    int calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::chrono::duration<double> spent{};
    while (calls < 3 || spent.count() < 1.0) {
        run();
        ++calls;
        spent = std::chrono::steady_clock::now() - t0;
    }
    return spent.count() / calls;
}

// Adds `name`: the mean time per iteration over `baselineSeconds`. Call
// after the benchmark loop.
inline void ReportRatioTo(benchmark::State& state, const char* name, double baselineSeconds)
{
    state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()) * baselineSeconds,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace ov::bench
