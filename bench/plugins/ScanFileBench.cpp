// The FFmpeg camera plug-in's file scan against a hand-written FFmpeg
// decode-only loop over the same 1080p clip: what conversion to BGR and the
// plug-in's plumbing cost beyond decoding. Reported as scan time / decode
// time ("x_decode"); the target is at most 1.10.

#include <benchmark/benchmark.h>

#include <chrono>

#include "DecodeBaseline.h"
#include "plugin_host/PluginManager.h"

namespace {

using Clock = std::chrono::steady_clock;
using ov::bench::DecodeOnly;

void ReadOneByte(void* user, const uint8_t* data, int32_t, int32_t, int32_t, FrameFormat)
{
    benchmark::DoNotOptimize(data[0]);
    ++*static_cast<int64_t*>(user);
}

// Each iteration scans the clip through the loaded plug-in and decodes it
// with the plain loop; the manual time is the scan's.
void BM_ScanFileOverDecode(benchmark::State& state)
{
    const std::string& path = ov::bench::Sky1080Clip();
    ov::PluginManager manager;
    manager.LoadDir(OV_SHIPPED_PLUGIN_DIR);
    const auto* entry = manager.cameras.Get("LIBAV");
    if (entry == nullptr) {
        state.SkipWithError("cam_lumenflow.so not loaded");
        return;
    }
    const CamPluginApiV1& cam = entry->api;
    CamPluginCtx* ctx = nullptr;
    cam.create(&ctx);
    double scanSeconds = 0, decodeSeconds = 0;
    int64_t scanned = 0, decoded = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        cam.scan_file(ctx, path.c_str(), ReadOneByte, &scanned, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        const auto t1 = Clock::now();
        decoded += DecodeOnly(path);
        const auto t2 = Clock::now();
        const double scan = std::chrono::duration<double>(t1 - t0).count();
        scanSeconds += scan;
        decodeSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(scan);
    }
    cam.destroy(ctx);
    state.counters["x_decode"] = scanSeconds / decodeSeconds;
    state.counters["frames_scanned"] = double(scanned) / double(state.iterations());
    state.counters["frames_decoded"] = double(decoded) / double(state.iterations());
}
BENCHMARK(BM_ScanFileOverDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
