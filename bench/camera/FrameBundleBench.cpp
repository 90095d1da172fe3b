// 1080p camera frames to gray: the packed 4:2:2 converters alone, and a whole
// bundle (copy of the delivered frame plus its gray plane) per format.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "BenchUtil.h"
#include "frames/FrameBundle.h"
#include "frames/ToGray8.h"
#include "support/SyntheticSky.h"

namespace {

namespace ff = ov::frame_format;

// Times how long a 1080p frame takes to become gray, for the bare converters and for a whole
// bundle. One synthetic sky is rendered in gray and in BGR, then repacked or JPEG-encoded before
// the timed loop, so that only conversion is measured. Each result is also given as a multiple of
// a memcpy of the input's size.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

const ov::test::SkyFrame& Sky(int channels)
{
    static const auto make = [](int c) {
        ov::test::SkyOptions o;
        o.width = kWidth;
        o.height = kHeight;
        o.channels = c;
        o.starCount = 300;
        ov::test::SyntheticSky sky(o);
        return sky.Frame(0);
    };
    // The first call renders both frames, whichever is asked for; the references returned stay
    // valid until the process ends.
    static const ov::test::SkyFrame gray = make(1), bgr = make(3);
    return channels == 1 ? gray : bgr;
}

std::vector<uint8_t> Packed(bool uyvy)
{
    const ov::test::SkyFrame& gray = Sky(1);
    // Two bytes per pixel; the chroma bytes keep 128, the neutral value, so the picture is
    // colourless.
    std::vector<uint8_t> bytes(static_cast<size_t>(kWidth) * kHeight * 2, 128);
    for (size_t i = 0; i < gray.bytes.size(); ++i) {
        // Luma sits in the odd bytes of UYVY and the even ones of YUYV: pixel 3 goes to byte 7 or
        // byte 6. The index counts pixels, so the gray rows must have no padding.
        bytes[2 * i + (uyvy ? 1 : 0)] = gray.bytes[i];
    }
    return bytes;
}

std::vector<uint8_t> Jpeg()
{
    const ov::test::SkyFrame& bgr = Sky(3);
    size_t size = 0;
    // The library allocates the JPEG, so it is copied out and released with SimdFree rather than
    // delete or free.
    uint8_t* jpeg = SimdImageSaveToMemory(bgr.bytes.data(), bgr.stride, kWidth, kHeight, SimdPixelFormatBgr24,
                                          SimdImageFileJpeg, 85, &size);
    std::vector<uint8_t> bytes(jpeg, jpeg + size);
    SimdFree(jpeg);
    return bytes;
}

template <bool Uyvy, bool Scalar>
void BM_PackedToGray8(benchmark::State& state)
{
    const std::vector<uint8_t> src = Packed(Uyvy);
    std::vector<uint8_t> dst(static_cast<size_t>(kWidth) * kHeight);
    const auto convert =
        Uyvy ? (Scalar ? ov::UyvyToGray8Scalar : ov::UyvyToGray8) : (Scalar ? ov::YuyvToGray8Scalar : ov::YuyvToGray8);
    // The baseline copies the packed source, 1920 * 1080 * 2 = 4147200 bytes, twice the size of
    // the gray output.
    const double memcpy = ov::bench::MemcpySeconds(src.size());
    for (auto _ : state) {
        convert(src.data(), 2 * kWidth, kWidth, kHeight, dst.data(), kWidth);
        benchmark::DoNotOptimize(dst.data());
    }
    ov::bench::ReportRatioToMemcpy(state, src.size(), memcpy);
}
BENCHMARK(BM_PackedToGray8<true, false>)->Name("UyvyToGray8/1080p");
BENCHMARK(BM_PackedToGray8<false, false>)->Name("YuyvToGray8/1080p");
BENCHMARK(BM_PackedToGray8<true, true>)->Name("UyvyToGray8Scalar/1080p");

// A new bundle per frame, as the capture callback makes them, then its gray
// plane, as the detect thread asks for it.
void BM_BundleToGray(benchmark::State& state, int32_t format)
{
    std::vector<uint8_t> raw;
    int32_t stride = 0;
    switch (format) {
        case ff::kUyvy:
        case ff::kYuyv:
            raw = Packed(format == ff::kUyvy);
            stride = 2 * kWidth;
            break;
        case ff::kBgr24:
            raw = Sky(3).bytes;
            stride = 3 * kWidth;
            break;
        default:
            raw = Jpeg();
            // Compressed data has no rows, so the stride carries the length of the whole JPEG.
            stride = static_cast<int32_t>(raw.size());
            break;
    }
    // The baseline follows the input size, so MJPEG is compared with a copy of the compressed
    // bytes and BGR24 with one of 6220800; ratios of different formats do not compare directly.
    const double memcpy = ov::bench::MemcpySeconds(raw.size());
    for (auto _ : state) {
        // Construction and destruction both fall inside the timed loop, so the bundle's own set-up
        // and release count too.
        FrameBundle bundle(raw.data(), stride, kWidth, kHeight, format);
        benchmark::DoNotOptimize(bundle.Gray8().data);
    }
    ov::bench::ReportRatioToMemcpy(state, raw.size(), memcpy);
}
BENCHMARK_CAPTURE(BM_BundleToGray, UYVY_1080p, ff::kUyvy);
BENCHMARK_CAPTURE(BM_BundleToGray, YUYV_1080p, ff::kYuyv);
BENCHMARK_CAPTURE(BM_BundleToGray, BGR24_1080p, ff::kBgr24);
BENCHMARK_CAPTURE(BM_BundleToGray, MJPEG_1080p, ff::kMjpeg);

}  // namespace
