#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ov::bench {

// Seconds one memcpy of `bytes` takes on this machine, measured once per
// size. Streaming operations report their time as a multiple of it, so that
// results compare across machines.
inline double MemcpySeconds(std::size_t bytes)
{
    std::vector<uint8_t> src(bytes, 1), dst(bytes);
    const int reps = 50;
    std::memcpy(dst.data(), src.data(), bytes);  // warm the pages
    auto best = std::chrono::duration<double>::max();
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0));
    }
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

}  // namespace ov::bench
