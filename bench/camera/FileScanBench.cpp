// The file scan of a 1080p clip through the FFmpeg camera plug-in and the
// plug-in camera, against a plain FFmpeg loop that decodes the same clip to
// BGR and feeds the built-in detector directly: what the scan's own plumbing
// (frame bundles, detect bundles, locking, merging) costs beyond decoding
// and detecting. Reported as scan time / baseline time ("x_direct"); the
// target is at most 1.15.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <vector>

#include "VideoClipKit.h"

#include "camera/CamPlugin.h"
#include "camera/FileScanRules.h"
#include "detector/BuiltinDetectorBackend.h"
#include "plugin_host/PluginManager.h"

#include <spdlog/spdlog.h>

namespace {

using Clock = std::chrono::steady_clock;

// Decodes the clip to BGR as the plug-in does and runs the built-in detector,
// set up as the camera sets up its own, on every frame at 25 frames a second;
// the number of meteors.
size_t DecodeAndDetect(const std::string& path, const CamPlugin& like)
{
    BuiltinDetectorBackend backend;
    backend.Configure(like.options, BuiltinDetectorBackend::Mask());
    for (const auto& [key, value] : ov::FileScanDetectorOptions(like.cfg))
        backend.SetOption(key, value);
    SwsContext* sws = nullptr;
    std::vector<uint8_t> bgr;
    size_t meteors = 0;
    int64_t index = 0;
    ov::bench::DecodeEachPicture(path, [&](const AVFrame& frame) {
        const int w = frame.width, h = frame.height;
        sws = sws_getCachedContext(sws, w, h, static_cast<AVPixelFormat>(frame.format), w, h, AV_PIX_FMT_BGR24,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
        bgr.resize(static_cast<size_t>(w) * h * 3);
        uint8_t* dst[4] = {bgr.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {w * 3, 0, 0, 0};
        sws_scale(sws, frame.data, frame.linesize, 0, h, dst, dstStride);
        auto bundle = std::make_shared<FrameBundle>(bgr.data(), w * 3, w, h, ov::frame_format::kBgr24);
        meteors += backend.NextFrame(std::move(bundle), static_cast<double>(index++) / 25.0).size();
    });
    meteors += backend.Finish().size();
    sws_freeContext(sws);
    return meteors;
}

// Each iteration scans the clip through a new plug-in camera and runs the
// direct loop; the manual time is the scan's.
void BM_FileScanOverDirectDetect(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);
    const std::string& path = ov::bench::SkyClip1080();
    ov::PluginManager manager;
    manager.LoadDir(OV_SHIPPED_PLUGIN_DIR);
    const auto* entry = manager.cameras.Get("LIBAV");
    if (entry == nullptr) {
        state.SkipWithError("cam_lumenflow.so not loaded");
        return;
    }
    ov::CamCfg cfg;
    cfg.id = 1;
    cfg.fps = 25;
    cfg.device = path;
    const CamPlugin model(cfg, nullptr, ov::StationCfg(), *entry, &manager.detectors);
    double scanSeconds = 0, directSeconds = 0;
    size_t scanned = 0, direct = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            CamPlugin cam(cfg, nullptr, ov::StationCfg(), *entry, &manager.detectors);
            scanned += cam.Detect(false, {}, nullptr, nullptr).size();
        }
        const auto t1 = Clock::now();
        direct += DecodeAndDetect(path, model);
        const auto t2 = Clock::now();
        const double scan = std::chrono::duration<double>(t1 - t0).count();
        scanSeconds += scan;
        directSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(scan);
    }
    state.counters["x_direct"] = scanSeconds / directSeconds;
    state.counters["meteors_scanned"] = double(scanned) / double(state.iterations());
    state.counters["meteors_direct"] = double(direct) / double(state.iterations());
}
BENCHMARK(BM_FileScanOverDirectDetect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
