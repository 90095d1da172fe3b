// The baseline every streaming benchmark is compared with: one memcpy of a
// gray and a BGR frame at 1080p and 2160p, each copy between buffers that are
// not in cache (see MemcpyPool).
#include <cstring>
#include <vector>

#include "BenchUtil.h"

static void BM_Memcpy(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0));
    ov::bench::MemcpyPool pool(bytes);
    std::size_t i = 0;
    for (auto _ : state)
        pool.Copy(i++);
    ov::bench::ReportRatioToMemcpy(state, bytes, ov::bench::MemcpySeconds(bytes));
}
BENCHMARK(BM_Memcpy)->Arg(1920 * 1080)->Arg(1920 * 1080 * 3)->Arg(3840 * 2160)->Arg(3840 * 2160 * 3);
