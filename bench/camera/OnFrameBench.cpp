// The live path of a plug-in camera per 1080p frame: preview copy, optional
// preview downscale and the detect bundle in the built-in detector's gray
// form (plus BGR with colour on), as `CamPlugin::OnFrame` makes them.
// Packed and BGR frames report x_memcpy (per memcpy of the raw frame);
// MJPEG reports x_decode, per the JPEG decodes the frame needs (gray, plus
// BGR when colour is on or the preview is downscaled).
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include "BenchUtil.h"
#include "camera/CamPlugin.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"

#include <chrono>

namespace {

namespace ff = ov::frame_format;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A plug-in entry whose context is never used: frames are handed to
// OnFrame directly.
const ov::CameraRegistry::Entry& BenchEntry()
{
    static const ov::CameraRegistry::Entry entry = [] {
        ov::CameraRegistry::Entry e;
        e.type = "BENCH";
        e.api.create = [](CamPluginCtx** ctx) {
            static int dummy;
            *ctx = reinterpret_cast<CamPluginCtx*>(&dummy);
            return PluginStatus::Ok;
        };
        return e;
    }();
    return entry;
}

struct Frame {
    std::vector<uint8_t> bytes;
    int32_t stride = 0;
};

Frame MakeFrame(int32_t format)
{
    ov::test::SkyOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.channels = format == ff::kBgr24 ? 3 : 1;
    o.starCount = 300;
    ov::test::SyntheticSky sky(o);
    const ov::test::SkyFrame frame = sky.Frame(0);
    Frame out;
    if (format == ff::kMjpeg) {
        out.bytes = ov::test::EncodeJpeg(frame, 85);
        out.stride = static_cast<int32_t>(out.bytes.size());
    } else if (format == ff::kBgr24) {
        out.bytes = frame.bytes;
        out.stride = static_cast<int32_t>(frame.stride);
    } else {
        out.bytes = ov::test::PackYuv422(frame, format == ff::kUyvy);
        out.stride = 2 * kWidth;
    }
    return out;
}

// Seconds of the JPEG decodes one frame needs, the fastest of a few rounds.
double DecodeSeconds(const Frame& jpeg, bool bgrToo)
{
    auto best = std::chrono::duration<double>::max();
    for (int round = 0; round < 5; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (SimdPixelFormatType format : {SimdPixelFormatGray8, SimdPixelFormatBgr24}) {
            if (format == SimdPixelFormatBgr24 && !bgrToo)
                continue;
            size_t stride = 0, w = 0, h = 0;
            SimdPixelFormatType f = format;
            SimdFree(SimdImageLoadFromMemory(jpeg.bytes.data(), jpeg.bytes.size(), &stride, &w, &h, &f));
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0));
    }
    return best.count();
}

void BM_OnFrame(benchmark::State& state, int32_t format, bool color, float downscale)
{
    spdlog::set_level(spdlog::level::off);
    const Frame frame = MakeFrame(format);
    ov::CamCfg cfg;
    cfg.color = color;
    cfg.downscale = downscale;
    MeteorQueue queue(20);
    CamPlugin cam(cfg, &queue, ov::StationCfg(), BenchEntry(), nullptr);
    cam.running = true;  // no capture and no detect thread: the loop empties the ring
    std::shared_ptr<FrameBundle> taken;
    for (auto _ : state) {
        cam.OnFrame(frame.bytes.data(), frame.stride, kWidth, kHeight, format);
        if (cam.frameQueue.try_dequeue(taken))
            cam.NoteFrameDequeued(taken);
        taken.reset();
        benchmark::DoNotOptimize(cam.GetFrame());
    }
    cam.running = false;
    if (format == ff::kMjpeg) {
        const double decode = DecodeSeconds(frame, color || downscale > 1.0f);
        state.counters["x_decode"] = benchmark::Counter(static_cast<double>(state.iterations()) * decode,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    } else {
        const size_t raw = static_cast<size_t>(frame.stride) * kHeight;
        ov::bench::ReportRatioToMemcpy(state, raw, ov::bench::MemcpySeconds(raw));
    }
}

void Register()
{
    const struct {
        const char* name;
        int32_t format;
    } formats[] = {{"UYVY", ff::kUyvy}, {"YUYV", ff::kYuyv}, {"BGR24", ff::kBgr24}, {"MJPEG", ff::kMjpeg}};
    for (const auto& f : formats)
        for (bool color : {false, true})
            for (float downscale : {0.0f, 2.0f})
                benchmark::RegisterBenchmark((std::string("OnFrame/") + f.name + (color ? "/color" : "/gray") +
                                              (downscale > 1.0f ? "/downscale2" : "/full"))
                                                 .c_str(),
                                             BM_OnFrame, f.format, color, downscale)
                    ->Unit(benchmark::kMillisecond);
}

const bool registered = (Register(), true);

}  // namespace
