// One difference-plus-segmentation step of the built-in detector on
// synthetic skies, as a multiple of a memcpy of one frame.
#include "BenchUtil.h"
#include "detector/Detector.h"
#include "detector/DetectorTestPeer.h"
#include "detector/ImageOps.h"
#include "support/SyntheticSky.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

namespace {

using Simd::Motion::Detector;
using Simd::Motion::DetectorTestPeer;
using Simd::Motion::ovFrame;
using Simd::Motion::ovFramePtr;
using Image = Detector::Image;

enum class Scene { Quiet, Streaks, Flash };

ovFramePtr ToFrame(const ov::test::SkyFrame& sky)
{
    auto frame =
        std::make_shared<ovFrame>(static_cast<size_t>(sky.width), static_cast<size_t>(sky.height), Image::Gray8);
    for (int y = 0; y < sky.height; ++y)
        std::copy(sky.Row(y), sky.Row(y) + sky.width, frame->gray.Row(static_cast<size_t>(y)));
    return frame;
}

// Eight consecutive frames of a sky; the step cycles through them.
std::vector<ovFramePtr> MakeFrames(Scene scene, int width, int height)
{
    ov::test::SkyOptions options;
    options.width = width;
    options.height = height;
    options.starCount = 200;
    ov::test::SyntheticSky sky(options);
    if (scene == Scene::Streaks) {
        for (int i = 0; i < 10; ++i) {
            ov::test::MeteorScript meteor;
            meteor.start = {100.0 + i * (width - 200) / 10.0, 100.0 + i * (height - 200) / 10.0};
            meteor.direction = {1.0, 0.3 * (i % 3) - 0.3};
            meteor.speed = 400;
            meteor.duration = 10;
            sky.AddMeteor(meteor);
        }
    }
    std::vector<ovFramePtr> frames;
    for (int64_t i = 0; i < 8; ++i) {
        auto frame = ToFrame(sky.Frame(i));
        // A full-frame flash: every other frame is 100 levels brighter.
        if (scene == Scene::Flash && i % 2 == 1)
            SimdOperationBinary8u(frame->gray.data, static_cast<size_t>(frame->gray.stride), frame->gray.data,
                                  static_cast<size_t>(frame->gray.stride), frame->gray.width, frame->gray.height, 1,
                                  frame->gray.data, static_cast<size_t>(frame->gray.stride),
                                  SimdOperationBinary8uSaturatedAddition);
        frames.push_back(std::move(frame));
    }
    return frames;
}

void DifferenceAndSegmentation(benchmark::State& state, Scene kind)
{
    spdlog::set_level(spdlog::level::warn);
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto frames = MakeFrames(kind, width, height);
    Detector detector;
    auto& scene = DetectorTestPeer::Scene(detector);
    DetectorTestPeer::Calibrate(detector, width, height);
    double t = 1.0;
    size_t next = 0;
    const auto step = [&] {
        DetectorTestPeer::SetFrame(detector, frames[next], t);
        DetectorTestPeer::EstimateDifference(detector);
        DetectorTestPeer::PerformSegmentation(detector);
        DetectorTestPeer::UpdateReference(detector);
        next = (next + 1) % frames.size();
        t += 0.04;
    };
    step();  // the first frame only takes the reference
    size_t regions = 0;
    for (auto _ : state) {
        if (kind == Scene::Flash) {
            // Keep the flash a flash: the hit accumulator would suppress a
            // pixel flashing in every frame after a dozen frames.
            state.PauseTiming();
            Simd::Motion::FillPixels(scene.hitAccum, 0);
            state.ResumeTiming();
        }
        step();
        regions += scene.movingRegions.size();
    }
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    ov::bench::ReportRatioToMemcpy(state, bytes, ov::bench::MemcpySeconds(bytes));
    state.counters["regions"] = benchmark::Counter(static_cast<double>(regions), benchmark::Counter::kAvgIterations);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
    // On a shared machine the fastest of several repetitions
    // (--benchmark_repetitions) is the figure that compares.
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

}  // namespace

BENCHMARK_CAPTURE(DifferenceAndSegmentation, quiet, Scene::Quiet)->Apply(Sizes);
BENCHMARK_CAPTURE(DifferenceAndSegmentation, ten_streaks, Scene::Streaks)->Apply(Sizes);
BENCHMARK_CAPTURE(DifferenceAndSegmentation, full_frame_flash, Scene::Flash)->Apply(Sizes);
