// The stack-quality evaluation of a 1080p event stack (about 300 stars, a
// meteor, a camera mask) against two star extractions of the same frame,
// the work it cannot avoid: the ratio "x_two_extractions".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "recalibration/EventRecalibrationQuality.h"
#include "skyfit/SkyFitStarExtractor.h"
#include "support/StarField.h"

namespace {

struct Stack {
    ov::test::StarField field;
    ov::GrayView mask;
    ov::EventMaskGeometry geometry;
};

const Stack& EventStack()
{
    // The static local is filled on the first call and shared afterwards, so drawing the frame
    // stays out of the timed loop and each run sees the same pixels.
    static const Stack stack = [] {
        ov::test::StarFieldOptions options;
        std::vector<ov::test::FieldStar> stars = ov::test::ScatteredStars(300, options.width, options.height, 5);
        Stack s{ov::test::DrawStarField(std::move(stars), options),
                ov::GrayView(options.width, options.height, ov::GrayView::Gray8),
                {}};
        ov::GrayView& image = s.field.image;
        // Draws the meteor as 401 columns, each five pixels high, falling one row every two
        // columns from (700, 400) to (1100, 600). A track point at every 20th column gives 21
        // points, both ends included.
        for (int i = 0; i <= 400; ++i) {
            const int cx = 700 + i, cy = 400 + i / 2;
            for (int dy = -2; dy <= 2; ++dy)
                image.data[(cy + dy) * image.stride + cx] = 240;
            if (i % 20 == 0)
                s.geometry.track_points.push_back({cx, cy});
        }
        // The box reaches two pixels beyond the track on each side; right and bottom are
        // exclusive, so 1100 + 2 becomes 1103.
        s.geometry.bounding_box = Simd::Rectangle<int64_t>(698, 398, 1103, 603);
        for (int y = 0; y < options.height; ++y)
            for (int x = 0; x < options.width; ++x)
                s.mask.data[y * s.mask.stride + x] = x < 300 && y > 800 ? 0 : 255;
        return s;
    }();
    return stack;
}

void BM_EvaluateEventStackQuality(benchmark::State& state)
{
    const Stack& stack = EventStack();
    double baseline = 0;
    // Keeps the fastest of three timings, since interruptions only add time. The first is assigned
    // outright: baseline starts at 0, and a minimum with 0 would stay 0.
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < 2; ++k)
            benchmark::DoNotOptimize(ov::ExtractImageStars(stack.field.image, ov::StarExtractionOptions()));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        baseline = i == 0 ? s : std::min(baseline, s);
    }
    std::size_t stars = 0;
    bool accepted = false;
    for (auto _ : state) {
        const ov::ImageQualityResult r =
            ov::EvaluateEventStackQuality(stack.field.image, &stack.mask, stack.geometry, {});
        stars = r.stars.size();
        accepted = r.accepted;
        benchmark::DoNotOptimize(stars);
    }
    state.counters["stars"] = static_cast<double>(stars);
    state.counters["accepted"] = accepted;
    // Inverting the rate gives measured time / (iterations * baseline). For example, 100 passes
    // taking 3 s with a baseline of 0.02 s give 3 / 2 = 1.5.
    state.counters["x_two_extractions"] = benchmark::Counter(static_cast<double>(state.iterations()) * baseline,
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EvaluateEventStackQuality)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
