// How fast the synthetic sky renders frames for the detector tests.
#include <benchmark/benchmark.h>

#include "BenchUtil.h"
#include "support/SyntheticSky.h"

namespace {

void BM_RenderSky(benchmark::State& state)
{
    ov::test::SkyOptions o;
    o.width = static_cast<int>(state.range(0));
    o.height = static_cast<int>(state.range(1));
    o.channels = static_cast<int>(state.range(2));
    o.starCount = 200;
    ov::test::SyntheticSky sky(o);
    ov::test::MeteorScript meteor;
    meteor.start = {100, 100};
    meteor.direction = {1, 0.5};
    // Large enough that the meteor does not run out while the loop keeps asking for later frames.
    meteor.duration = 1e9;
    meteor.speed = 1;
    sky.AddMeteor(meteor);
    // Kept outside the loop so that one frame object is handed to each Render call.
    ov::test::SkyFrame frame;
    int64_t index = 0;
    const std::size_t bytes = static_cast<std::size_t>(o.width) * o.height * o.channels;
    // Measured before the loop, so the copy's cost stays out of the timing; a 1920 x 1080 frame
    // with 3 channels is compared with copying 6220800 bytes.
    const double memcpy = ov::bench::MemcpySeconds(bytes);
    for (auto _ : state) {
        sky.Render(index++, frame);
        benchmark::DoNotOptimize(frame.bytes.data());
    }
    ov::bench::ReportRatioToMemcpy(state, bytes, memcpy);
}
BENCHMARK(BM_RenderSky)->Args({1920, 1080, 1})->Args({1920, 1080, 3})->Args({640, 480, 1});

}  // namespace
