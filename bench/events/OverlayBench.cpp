// The event watermark stamped into a 1080p BGR frame, against a memcpy of
// the whole frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "BenchUtil.h"
#include "events/TextOverlay.h"

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

void BM_Watermark(benchmark::State& state)
{
    const std::size_t bytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
    std::vector<uint8_t> frame(bytes, 40);
    // The font is expanded once per process: keep that out of the timing.
    ov::GetOverlayFont();
    const double memcpy = ov::bench::MemcpySeconds(bytes);
    for (auto _ : state) {
        const bool ok = ov::OverlayTextBottomLeft(frame.data(), kWidth * 3, kWidth, kHeight, 3,
                                                  "MySite cam3 2025-08-12 03:04:05.123");
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    ov::bench::ReportRatioToMemcpy(state, bytes, memcpy);
}
BENCHMARK(BM_Watermark)->Name("Watermark/BGR24_1080p");

}  // namespace
