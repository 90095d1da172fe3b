// The maximum composite of a 60-frame 1080p colour meteor, against a memcpy
// of the same bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "BenchUtil.h"
#include "events/EventImages.h"

namespace {

// Builds a set of synthetic colour frames once, then times how long merging them into one maximum
// image takes and reports that time relative to copying the same number of bytes.
constexpr size_t kWidth = 1920;
constexpr size_t kHeight = 1080;
constexpr size_t kFrames = 60;

std::vector<Simd::Motion::ovFramePtr> MeteorFrames()
{
    std::vector<Simd::Motion::ovFramePtr> frames;
    for (size_t i = 0; i < kFrames; ++i) {
        // Only the colour image is filled in; the gray one stays as default-constructed.
        auto frame = std::make_shared<Simd::Motion::ovFrame>();
        frame->color = std::make_shared<ov::EventImage>(kWidth, kHeight, ov::EventImage::Bgr24);
        for (size_t y = 0; y < kHeight; ++y) {
            uint8_t* row = frame->color->data + y * frame->color->stride;
            // The mask keeps background bytes within 0 to 63, and the i * 11 term changes them
            // from frame to frame, so the brightest source differs between pixels.
            for (size_t x = 0; x < kWidth * 3; ++x)
                row[x] = static_cast<uint8_t>((x * 7 + y * 3 + i * 11) & 0x3F);
            // A bright streak that moves along the frames.
            if (y == 100 + i * 10)
                for (size_t x = 0; x < 60 * 3; ++x)
                    row[i * 60 * 3 + x] = 250;
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

void BM_MaxComposite(benchmark::State& state)
{
    const auto frames = MeteorFrames();
    // Counts the input of all frames, 60 * 1920 * 1080 * 3 = 373,248,000 bytes, not the single
    // output image.
    const size_t bytes = kFrames * kWidth * kHeight * 3;
    const double memcpy = ov::bench::MemcpySeconds(bytes);
    for (auto _ : state) {
        // Declared inside the loop so that every pass starts from a new image; its construction
        // and destruction are therefore timed too.
        ov::EventImage composite;
        const bool ok = ov::BuildMaxComposite(frames, composite);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(composite.data);
    }
    ov::bench::ReportRatioToMemcpy(state, bytes, memcpy);
}
BENCHMARK(BM_MaxComposite)->Name("MaxComposite/60xBGR24_1080p")->Unit(benchmark::kMillisecond);

}  // namespace
