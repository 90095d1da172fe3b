// The FFmpeg camera plug-in's file scan against a hand-written FFmpeg
// decode-only loop over the same 1080p clip: what conversion to BGR and the
// plug-in's plumbing cost beyond decoding. Reported as scan time / decode
// time ("x_decode", wall clock; the target is at most 1.10) and as the same
// ratio of CPU time over all threads ("x_decode_cpu").

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "VideoClipKit.h"
#include "plugin_host/PluginManager.h"

namespace {

using Clock = std::chrono::steady_clock;

// Decodes every picture of the file and reads one byte of each; the count.
int64_t DecodeOnly(const std::string& path)
{
    return ov::bench::DecodeEachPicture(path, [](const AVFrame& frame) { benchmark::DoNotOptimize(frame.data[0][0]); });
}

void ReadOneByte(void* user, const uint8_t* data, int32_t, int32_t, int32_t, FrameFormat)
{
    benchmark::DoNotOptimize(data[0]);
    ++*static_cast<int64_t*>(user);
}

// Seconds of CPU time the whole process (every thread) has used.
double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of one call of `run`.
struct Spent {
    double wall = 0;
    double cpu = 0;
};
template <class Run>
Spent Measure(Run&& run)
{
    const double c0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    run();
    return {std::chrono::duration<double>(Clock::now() - t0).count(), ProcessCpuSeconds() - c0};
}

// Each iteration scans the clip through the loaded plug-in and decodes it
// with the plain loop; the manual time is the scan's. One untimed pass of
// each comes first, so that neither side pays FFmpeg's first-use set-up
// (decoder tables, library loading) in the figures, and the two sides take
// turns at going first, so that neither always finds the other's caches.
// Ten iterations: on a busy machine single passes swing by a tenth or more.
void BM_ScanFileOverDecode(benchmark::State& state)
{
    const std::string& path = ov::bench::SkyClip1080();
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
    int64_t scanned = 0, decoded = 0;
    const auto scan = [&] {
        cam.scan_file(ctx, path.c_str(), ReadOneByte, &scanned, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    const auto decode = [&] { decoded += DecodeOnly(path); };
    scan();
    decode();
    scanned = decoded = 0;
    Spent scanTotal, decodeTotal;
    bool scanFirst = true;
    for (auto _ : state) {
        Spent scanOnce, decodeOnce;
        if (scanFirst) {
            scanOnce = Measure(scan);
            decodeOnce = Measure(decode);
        } else {
            decodeOnce = Measure(decode);
            scanOnce = Measure(scan);
        }
        scanFirst = !scanFirst;
        scanTotal.wall += scanOnce.wall;
        scanTotal.cpu += scanOnce.cpu;
        decodeTotal.wall += decodeOnce.wall;
        decodeTotal.cpu += decodeOnce.cpu;
        state.SetIterationTime(scanOnce.wall);
    }
    cam.destroy(ctx);
    state.counters["x_decode"] = scanTotal.wall / decodeTotal.wall;
    // CPU time of all threads: what the scan costs the machine beyond
    // decoding, steadier than wall time on a shared machine.
    state.counters["x_decode_cpu"] = scanTotal.cpu / decodeTotal.cpu;
    state.counters["frames_scanned"] = double(scanned) / double(state.iterations());
    state.counters["frames_decoded"] = double(decoded) / double(state.iterations());
}
BENCHMARK(BM_ScanFileOverDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
