// The live route's work for one 1080p preview (BGR plane of the delivered
// frame, half-size resize, PNG, Base64), against the PNG encoding of the
// half-size image alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "frames/FrameBundle.h"
#include "simd/SimdLib.h"
#include "support/SyntheticSky.h"
#include "web/WebServer.h"

namespace {

namespace ff = ov::frame_format;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

const ov::test::SkyFrame& Sky()
{
    static const ov::test::SkyFrame frame = [] {
        ov::test::SkyOptions o;
        o.width = kWidth;
        o.height = kHeight;
        o.channels = 3;
        o.starCount = 300;
        ov::test::SyntheticSky sky(o);
        return sky.Frame(0);
    }();
    return frame;
}

// The delivered frame in `format` (BGR24, or packed UYVY from the sky's gray).
std::vector<uint8_t> Delivered(int32_t format, int32_t& stride)
{
    const ov::test::SkyFrame& bgr = Sky();
    if (format == ff::kBgr24) {
        stride = static_cast<int32_t>(bgr.stride);
        return bgr.bytes;
    }
    stride = kWidth * 2;
    std::vector<uint8_t> bytes(static_cast<size_t>(stride) * kHeight, 128);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            bytes[static_cast<size_t>(y) * stride + 2 * x + 1] =
                bgr.bytes[static_cast<size_t>(y) * bgr.stride + 3 * x + 1];
        }
    }
    return bytes;
}

// Seconds of one PNG encoding (level 80, as the route asks) of the
// half-size BGR image of the delivered frame.
double HalfSizePngSeconds(const std::vector<uint8_t>& raw, int32_t stride, int32_t format)
{
    FrameBundle bundle(raw.data(), stride, kWidth, kHeight, format);
    const auto& bgr = bundle.BGR24();
    Simd::View<Simd::MiAllocator> half(kWidth / 2, kHeight / 2, Simd::View<Simd::MiAllocator>::Bgr24);
    void* resizer = SimdResizerInit(bgr.width, bgr.height, half.width, half.height, 3, SimdResizeChannelByte,
                                    SimdResizeMethodBilinear);
    SimdResizerRun(resizer, bgr.data, bgr.stride, half.data, half.stride);
    SimdRelease(resizer);
    return ov::bench::MeanSecondsPerCall([&] {
        size_t size = 0;
        uint8_t* png = SimdImageSaveToMemory(half.data, half.stride, half.width, half.height, SimdPixelFormatBgr24,
                                             SimdImageFilePng, 80, &size);
        benchmark::DoNotOptimize(png);
        SimdFree(png);
    });
}

template <int32_t Format>
void BM_LiveReply(benchmark::State& state)
{
    int32_t stride = 0;
    const std::vector<uint8_t> raw = Delivered(Format, stride);
    const double png = HalfSizePngSeconds(raw, stride, Format);
    for (auto _ : state) {
        // A fresh bundle per reply, as each preview is a new frame whose BGR
        // plane is made on the first request.
        FrameBundle bundle(raw.data(), stride, kWidth, kHeight, Format);
        std::string text = ov::EncodeLivePreview(bundle.BGR24());
        benchmark::DoNotOptimize(text.data());
    }
    ov::bench::ReportRatioTo(state, "x_png_half", png);
}
BENCHMARK(BM_LiveReply<ff::kBgr24>)->Name("LiveReply/BGR24_1080p")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveReply<ff::kUyvy>)->Name("LiveReply/UYVY_1080p")->Unit(benchmark::kMillisecond);

}  // namespace
