// The station's file-scan mode as a whole (start-up objects in place; the
// scan through the FFmpeg camera plug-in, detection and event processing)
// over a 1080p synthetic-sky clip, against FFmpeg decode-only of the same
// clip. Reported as "x_decode_throughput": decode time / scan time, so 1.0
// means the mode keeps up with decoding; the target is at least 0.8.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "VideoClipKit.h"
#include "app/FileScanMode.h"
#include "app/StartUp.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_FileScanModeOverDecode(benchmark::State& state)
{
    const std::string& clip = ov::bench::SkyClip1080();
    ov::test::TempDir dir;
    fs::create_directories(dir / "plugins");
    fs::create_symlink(fs::path(OV_SHIPPED_PLUGIN_DIR) / "cam_lumenflow.so", dir / "plugins/cam_lumenflow.so");
    ov::Config config;
    config.db = (dir / "ov.db").string();
    config.data = (dir / "events").string();
    config.plugin_dir = (dir / "plugins").string();
    ov::CommandLine args;
    args.file = std::vector<std::string>{clip};
    spdlog::set_level(spdlog::level::err);
    ov::StationCore core(config, config.data);
    MeteorQueue queue(20);
    const auto decode = [&] {
        ov::bench::DecodeEachPicture(clip, [](const AVFrame& frame) { benchmark::DoNotOptimize(frame.data[0][0]); });
    };
    // One untimed pass of each first: the first scan of a process pays
    // one-time set-up (plug-in and FFmpeg first use, the database's tables,
    // the overlay font) that the decode loop after it would otherwise be
    // spared, and a station scanning a folder pays it once.
    if (ov::RunFileScanMode(core, config, args, queue) != 0) {
        state.SkipWithError("file scan failed");
        return;
    }
    decode();
    double scanSeconds = 0, decodeSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (ov::RunFileScanMode(core, config, args, queue) != 0)
            state.SkipWithError("file scan failed");
        const auto t1 = Clock::now();
        decode();
        const auto t2 = Clock::now();
        const double scan = std::chrono::duration<double>(t1 - t0).count();
        scanSeconds += scan;
        decodeSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(scan);
    }
    spdlog::set_level(spdlog::level::info);
    state.counters["x_decode_throughput"] = decodeSeconds / scanSeconds;
    state.counters["fps"] = 75.0 * double(state.iterations()) / scanSeconds;
}
BENCHMARK(BM_FileScanModeOverDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
