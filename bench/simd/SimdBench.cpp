// The image kit's frame-path operations at 1080p and 2160p. Streaming
// operations report x_memcpy: their time over one memcpy of the bytes of
// their largest input image (the gray frame for gray operations, the packed
// or BGR frame for conversions). The PNG encode reports x_libpng: its time
// over libpng's one-thread encode of the same frame.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "BenchUtil.h"
#include "simd/SimdLib.h"
#include "support/PngWriter.h"

namespace {

// One image in memory, with pixelSize bytes per pixel and rows padded to the kit's alignment. Rows
// must be stepped by stride, not by width * pixelSize. A new frame is all zeros, padding included.
struct Frame {
    // Members are initialised in the order declared here, so stride has to stay ahead of bytes,
    // whose size is computed from it.
    size_t width, height, pixelSize, stride;
    std::vector<uint8_t> bytes;

    Frame(size_t w, size_t h, size_t ps)
        : width(w), height(h), pixelSize(ps), stride(SimdAlign(w * ps, SimdAlignment())), bytes(stride * h)
    {
    }
    uint8_t* data() { return bytes.data(); }
    // Leaves out the row padding, so the memcpy baseline does not depend on the alignment: a 1920
    // x 1080 BGR frame gives 6,220,800.
    size_t Bytes() const { return width * height * pixelSize; }
};

// A night-sky-like frame: dark noise over a faint gradient, a few bright dots.
Frame SkyFrame(size_t w, size_t h, size_t ps, uint32_t seed)
{
    Frame f(w, h, ps);
    // A fixed seed reproduces the same frame on each run; operations with two inputs use seeds 1
    // and 2 so that the operands differ.
    std::mt19937 rng(seed);
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w * ps; ++x) {
            // x counts bytes, so x / ps is the pixel column, and the channels of a pixel share one
            // gradient value but get their own noise. The gradient gives 0 to 19 and the noise 0
            // to 7, so values run from 10 to 36 and fit a byte.
            f.bytes[y * f.stride + x] = static_cast<uint8_t>(10 + (x / ps + y) * 20 / (w + h) + rng() % 8);
        }
    }
    for (int i = 0; i < 200; ++i) {
        const size_t x = rng() % w, y = rng() % h;
        for (size_t c = 0; c < ps; ++c) {
            f.bytes[y * f.stride + x * ps + c] = 250;
        }
    }
    return f;
}

size_t W(const benchmark::State& s)
{
    return static_cast<size_t>(s.range(0));
}
size_t H(const benchmark::State& s)
{
    return static_cast<size_t>(s.range(1));
}

// Registers the width and height that W and H read back as arguments 0 and 1.
void Sizes(benchmark::internal::Benchmark* b)
{
    b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
}

// Shared loop of the streaming benchmarks: op runs once per iteration on frames its caller
// prepared beforehand. ClobberMemory makes the compiler treat the written pixels as used. The
// memcpy baseline is taken after the loop, outside the measured time.
template <class Op>
void Streaming(benchmark::State& state, size_t memcpyBytes, Op op)
{
    for (auto _ : state) {
        op();
        benchmark::ClobberMemory();
    }
    ov::bench::ReportRatioToMemcpy(state, memcpyBytes, ov::bench::MemcpySeconds(memcpyBytes));
}

void BM_Copy(benchmark::State& state)
{
    Frame a = SkyFrame(W(state), H(state), 1, 1), d(W(state), H(state), 1);
    Streaming(state, a.Bytes(), [&] { SimdCopy(a.data(), a.stride, a.width, a.height, 1, d.data(), d.stride); });
}
BENCHMARK(BM_Copy)->Apply(Sizes);

void BM_Fill(benchmark::State& state)
{
    // A fill reads no image, so the size of its output sets the baseline.
    Frame d(W(state), H(state), 1);
    Streaming(state, d.Bytes(), [&] { SimdFill(d.data(), d.stride, d.width, d.height, 1, 0); });
}
BENCHMARK(BM_Fill)->Apply(Sizes);

void BM_AbsDifference(benchmark::State& state)
{
    Frame a = SkyFrame(W(state), H(state), 1, 1), b = SkyFrame(W(state), H(state), 1, 2), d(W(state), H(state), 1);
    // Only one of the two inputs counts towards the memcpy size, so the cost of reading the second
    // shows up in the ratio.
    Streaming(state, a.Bytes(), [&] {
        SimdAbsDifference(a.data(), a.stride, b.data(), b.stride, a.width, a.height, d.data(), d.stride);
    });
}
BENCHMARK(BM_AbsDifference)->Apply(Sizes);

void BM_Binary(benchmark::State& state, SimdOperationBinary8uType type)
{
    Frame a = SkyFrame(W(state), H(state), 1, 1), b = SkyFrame(W(state), H(state), 1, 2), d(W(state), H(state), 1);
    Streaming(state, a.Bytes(), [&] {
        SimdOperationBinary8u(a.data(), a.stride, b.data(), b.stride, a.width, a.height, 1, d.data(), d.stride, type);
    });
}
BENCHMARK_CAPTURE(BM_Binary, And, SimdOperationBinary8uAnd)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Binary, Maximum, SimdOperationBinary8uMaximum)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Binary, SaturatedAddition, SimdOperationBinary8uSaturatedAddition)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Binary, SaturatedSubtraction, SimdOperationBinary8uSaturatedSubtraction)->Apply(Sizes);

void BM_Binarization(benchmark::State& state)
{
    Frame a = SkyFrame(W(state), H(state), 1, 1), d(W(state), H(state), 1);
    // Writes 255 where the pixel exceeds 15 and 0 elsewhere. Both results occur: a sky pixel with
    // gradient 0 passes only with noise 6 or 7, while from gradient 6 on each one passes.
    Streaming(state, a.Bytes(), [&] {
        SimdBinarization(a.data(), a.stride, a.width, a.height, 15, 255, 0, d.data(), d.stride, SimdCompareGreater);
    });
}
BENCHMARK(BM_Binarization)->Apply(Sizes);

void BM_BgrToGray(benchmark::State& state)
{
    Frame a = SkyFrame(W(state), H(state), 3, 1), d(W(state), H(state), 1);
    Streaming(state, a.Bytes(), [&] { SimdBgrToGray(a.data(), a.stride, a.width, a.height, d.data(), d.stride); });
}
BENCHMARK(BM_BgrToGray)->Apply(Sizes);

void BM_GrayToBgr(benchmark::State& state)
{
    Frame a = SkyFrame(W(state), H(state), 1, 1), d(W(state), H(state), 3);
    Streaming(state, d.Bytes(), [&] { SimdGrayToBgr(a.data(), a.stride, a.width, a.height, d.data(), d.stride); });
}
BENCHMARK(BM_GrayToBgr)->Apply(Sizes);

void BM_Uyvy422ToBgr(benchmark::State& state)
{
    // The packed input has two bytes per pixel and the output three, and the output sets the
    // baseline: 6,220,800 bytes instead of 4,147,200 at 1080p.
    Frame a = SkyFrame(W(state), H(state), 2, 1), d(W(state), H(state), 3);
    Streaming(state, d.Bytes(),
              [&] { SimdUyvy422ToBgr(a.data(), a.stride, a.width, a.height, d.data(), d.stride, SimdYuvBt601); });
}
BENCHMARK(BM_Uyvy422ToBgr)->Apply(Sizes);

void BM_ValueSquareSum(benchmark::State& state)
{
    Frame a = SkyFrame(W(state), H(state), 1, 1);
    uint64_t sum = 0, squares = 0;
    Streaming(state, a.Bytes(), [&] {
        SimdValueSquareSum(a.data(), a.stride, a.width, a.height, &sum, &squares);
        benchmark::DoNotOptimize(sum);
    });
}
BENCHMARK(BM_ValueSquareSum)->Apply(Sizes);

void BM_MedianRhomb3x3(benchmark::State& state)
{
    Frame a = SkyFrame(W(state), H(state), 1, 1), d(W(state), H(state), 1);
    // Filters into a separate frame, so each pass meets the original noise and not an already
    // smoothed image.
    Streaming(state, a.Bytes(),
              [&] { SimdMedianFilterRhomb3x3(a.data(), a.stride, a.width, a.height, 1, d.data(), d.stride); });
}
BENCHMARK(BM_MedianRhomb3x3)->Apply(Sizes);

void BM_GaussianBlur3x3(benchmark::State& state)
{
    Frame a = SkyFrame(W(state), H(state), 1, 1), d(W(state), H(state), 1);
    Streaming(state, a.Bytes(),
              [&] { SimdGaussianBlur3x3(a.data(), a.stride, a.width, a.height, 1, d.data(), d.stride); });
}
BENCHMARK(BM_GaussianBlur3x3)->Apply(Sizes);

void BM_MedianSquare5x5(benchmark::State& state)
{
    Frame a = SkyFrame(W(state), H(state), 1, 1), d(W(state), H(state), 1);
    Streaming(state, a.Bytes(),
              [&] { SimdMedianFilterSquare5x5(a.data(), a.stride, a.width, a.height, 1, d.data(), d.stride); });
}
BENCHMARK(BM_MedianSquare5x5)->Apply(Sizes);

// Resizes a frame with `channels` channels to half its size (the camera's
// downscale), or to one pixel more than half in each direction (the
// classifier's crop scaling, not an exact ratio).
void BM_Resize(benchmark::State& state, size_t channels, SimdResizeMethodType method, bool exactHalf)
{
    Frame a = SkyFrame(W(state), H(state), channels, 1);
    // At 1920 x 1080 the target is 960 x 540 for the exact half and 961 x 541 otherwise.
    const size_t extra = exactHalf ? 0 : 1;
    Frame d(W(state) / 2 + extra, H(state) / 2 + extra, channels);
    // The resizer is prepared once for these two sizes and released after the loop, so the ratio
    // covers only the runs. Its sizes must match the frames handed to SimdResizerRun.
    void* resizer = SimdResizerInit(a.width, a.height, d.width, d.height, channels, SimdResizeChannelByte, method);
    Streaming(state, a.Bytes(), [&] { SimdResizerRun(resizer, a.data(), a.stride, d.data(), d.stride); });
    SimdRelease(resizer);
}
BENCHMARK_CAPTURE(BM_Resize, BilinearGray, 1, SimdResizeMethodBilinear, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Resize, BilinearBgr, 3, SimdResizeMethodBilinear, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Resize, AreaGray, 1, SimdResizeMethodArea, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Resize, AreaBgr, 3, SimdResizeMethodArea, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Resize, AreaGrayHalf, 1, SimdResizeMethodArea, true)->Apply(Sizes);

// Copies the kit's buffer into a vector and gives the buffer back with SimdFree, so callers own
// plain memory. The PNG benchmarks call this inside their loops, and their times therefore include
// the copy.
std::vector<uint8_t> Encode(Frame& f, SimdPixelFormatType format, SimdImageFileType type, int quality)
{
    size_t size = 0;
    uint8_t* bytes = SimdImageSaveToMemory(f.data(), f.stride, f.width, f.height, format, type, quality, &size);
    std::vector<uint8_t> out(bytes, bytes + size);
    SimdFree(bytes);
    return out;
}

void BM_JpegDecode(benchmark::State& state, SimdPixelFormatType request)
{
    Frame a = SkyFrame(W(state), H(state), 3, 1);
    const std::vector<uint8_t> jpeg = Encode(a, SimdPixelFormatBgr24, SimdImageFileJpeg, 90);
    for (auto _ : state) {
        size_t stride, width, height;
        // The format is passed by address and the call may write the actual one to it, so it is
        // set to the request anew on each pass.
        SimdPixelFormatType format = request;
        uint8_t* pixels = SimdImageLoadFromMemory(jpeg.data(), jpeg.size(), &stride, &width, &height, &format);
        benchmark::DoNotOptimize(pixels);
        SimdFree(pixels);
    }
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK_CAPTURE(BM_JpegDecode, Bgr, SimdPixelFormatBgr24)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_JpegDecode, Gray, SimdPixelFormatGray8)->Apply(Sizes);

void BM_PngEncodeGray(benchmark::State& state)
{
    Frame a = SkyFrame(W(state), H(state), 1, 1);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = Encode(a, SimdPixelFormatGray8, SimdImageFilePng, 7).size();
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PngEncodeGray)->Apply(Sizes);

// An event's colour composite: the maximum of 20 noisy sky frames, encoded
// at the level events use. Baseline: libpng on one thread with the kit's
// former settings (every row filter tried, run-length matching, same level).
void BM_PngEncodeComposite(benchmark::State& state)
{
    constexpr int kLevel = 6;
    Frame a = SkyFrame(W(state), H(state), 3, 1);
    // Seed 1 is already in a, so seeds 2 to 20 complete the 20 frames. Equal strides let the whole
    // buffers be combined byte by byte, in place. The maximum of 20 noise draws is 7 in about 93%
    // of the sky bytes, which leaves less noise to encode than a single frame has.
    for (uint32_t seed = 2; seed <= 20; ++seed) {
        const Frame next = SkyFrame(W(state), H(state), 3, seed);
        std::transform(next.bytes.begin(), next.bytes.end(), a.bytes.begin(), a.bytes.begin(),
                       [](uint8_t x, uint8_t y) { return std::max(x, y); });
    }
    size_t libpngBytes = 0;
    const double libpngSeconds = ov::bench::MeanSecondsPerCall([&] {
        libpngBytes = ov::test::WritePngWithLibpng(a.data(), a.stride, a.width, a.height, 3, true, kLevel).size();
    });
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = Encode(a, SimdPixelFormatBgr24, SimdImageFilePng, kLevel).size();
    }
    ov::bench::ReportRatioTo(state, "x_libpng", libpngSeconds);
    state.counters["libpng_ms"] = libpngSeconds * 1e3;
    state.counters["png_bytes"] = static_cast<double>(bytes);
    state.counters["libpng_bytes"] = static_cast<double>(libpngBytes);
}
// Wall-clock time is compared, because the default CPU time covers only the calling thread and
// would miss work done on others.
BENCHMARK(BM_PngEncodeComposite)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
