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

// Each iteration scans the clip through the loaded plug-in and decodes it
// with the plain loop; the manual time is the scan's.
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
    double scanSeconds = 0, decodeSeconds = 0, scanCpu = 0, decodeCpu = 0;
    int64_t scanned = 0, decoded = 0;
    for (auto _ : state) {
        const double c0 = ProcessCpuSeconds();
        const auto t0 = Clock::now();
        cam.scan_file(ctx, path.c_str(), ReadOneByte, &scanned, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        const auto t1 = Clock::now();
        const double c1 = ProcessCpuSeconds();
        decoded += DecodeOnly(path);
        const auto t2 = Clock::now();
        scanCpu += c1 - c0;
        decodeCpu += ProcessCpuSeconds() - c1;
        const double scan = std::chrono::duration<double>(t1 - t0).count();
        scanSeconds += scan;
        decodeSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(scan);
    }
    cam.destroy(ctx);
    state.counters["x_decode"] = scanSeconds / decodeSeconds;
    // CPU time of all threads: what the scan costs the machine beyond
    // decoding, steadier than wall time on a shared machine.
    state.counters["x_decode_cpu"] = scanCpu / decodeCpu;
    state.counters["frames_scanned"] = double(scanned) / double(state.iterations());
    state.counters["frames_decoded"] = double(decoded) / double(state.iterations());
}
BENCHMARK(BM_ScanFileOverDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
