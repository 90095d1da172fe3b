// Star extraction on a 1080p field of about 300 stars, against the
// extractor library's detection call alone on the same float image: the
// conversion, ordering and refinement of up to 600 candidates are what the
// ratio "x_detect" adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "skyfit/SkyFitStarExtractor.h"
#include "support/StarField.h"

extern "C" {
#include <astrometry/image2xy.h>
#include <astrometry/simplexy.h>
}

namespace {

// 300 stars of magnitudes 1 to 7 at fixed pseudo-random positions.
const ov::test::StarField& Field()
{
    static const ov::test::StarField field = [] {
        ov::test::StarFieldOptions options;
        std::vector<ov::test::FieldStar> stars = ov::test::ScatteredStars(300, options.width, options.height, 5);
        return ov::test::DrawStarField(std::move(stars), options);
    }();
    return field;
}

// Seconds of one detection call on a fresh float copy of the field.
double DetectionSeconds(const std::vector<float>& pixels, int width, int height, int& found)
{
    simplexy_t params;
    std::memset(&params, 0, sizeof(params));
    simplexy_fill_in_defaults(&params);
    params.image = static_cast<float*>(std::malloc(pixels.size() * sizeof(float)));
    std::memcpy(params.image, pixels.data(), pixels.size() * sizeof(float));
    params.nx = width;
    params.ny = height;
    const auto t0 = std::chrono::steady_clock::now();
    image2xy_run(&params, 2, 3);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    found = params.npeaks;
    simplexy_free_contents(&params);
    return seconds;
}

void BM_ExtractImageStars(benchmark::State& state)
{
    const auto& field = Field();
    const int width = static_cast<int>(field.image.width), height = static_cast<int>(field.image.height);
    std::vector<float> pixels(field.image.width * field.image.height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<std::size_t>(y * width + x)] = field.image.data[y * field.image.stride + x];

    double detection = 0;
    int detections = 0;
    for (int i = 0; i < 3; ++i) {
        const double s = DetectionSeconds(pixels, width, height, detections);
        detection = i == 0 ? s : std::min(detection, s);
    }

    std::size_t stars = 0;
    for (auto _ : state) {
        const ov::StarExtractionResult result = ov::ExtractImageStars(field.image, ov::StarExtractionOptions());
        stars = result.stars.size();
        benchmark::DoNotOptimize(stars);
    }
    state.counters["stars"] = static_cast<double>(stars);
    state.counters["detections"] = detections;
    state.counters["x_detect"] = benchmark::Counter(static_cast<double>(state.iterations()) * detection,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExtractImageStars)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
