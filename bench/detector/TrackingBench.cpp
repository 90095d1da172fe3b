// One tracking step of the built-in detector with a full object list and a
// full region list, as a multiple of a memcpy of one 1920 x 1080 frame (the
// difference step's budget).
#include "BenchUtil.h"
#include "detector/Detector.h"
#include "detector/DetectorTestPeer.h"

#include <spdlog/spdlog.h>

namespace {

using Simd::Motion::Detector;
using Simd::Motion::DetectorTestPeer;
using Simd::Motion::ovFrame;
using Rect = Detector::Rect;

Detector::MovingRegionPtr Region(int64_t cx, int64_t cy, double time)
{
    auto region = std::make_shared<Detector::MovingRegion>();
    region->rect = Rect(cx - 4, cy - 2, cx + 4, cy + 2);
    region->point = Simd::Motion::RectCenter(region->rect);
    region->time = time;
    return region;
}

void TrackingStep(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::err);  // the object-cap warnings
    Detector detector;
    Simd::Motion::Options options;
    detector.SetOptions(options);
    DetectorTestPeer::Calibrate(detector, 1920, 1080);
    auto& scene = DetectorTestPeer::Scene(detector);
    auto& tracking = DetectorTestPeer::Tracking(detector);
    auto frame = std::make_shared<ovFrame>(1920, 1080, Detector::Image::Gray8);
    double t = 1.0;
    DetectorTestPeer::SetFrame(detector, frame, t);

    // 32 moving objects in a grid, each with a few regions of history, and
    // 253 regions of which the first 32 continue the objects.
    const auto makeObjects = [&] {
        tracking.objects.clear();
        for (int i = 0; i < 32; ++i) {
            const int64_t x = 100 + (i % 8) * 220, y = 100 + (i / 8) * 180;
            auto object = std::make_shared<Detector::Object>(i, Region(x, y, t - 0.12));
            for (int k = 1; k < 3; ++k)
                object->AddMovingRegion(Region(x + 10 * k, y, t - 0.12 + 0.04 * k), Detector::Size(1920, 1080),
                                        detector.GetOptions());
            object->type = Detector::Moving;
            tracking.objects.push_back(object);
        }
    };
    std::vector<Detector::MovingRegionPtr> regions;
    for (int i = 0; i < 32; ++i)
        regions.push_back(Region(100 + (i % 8) * 220 + 30, 100 + (i / 8) * 180, t));
    for (int i = 32; i < 253; ++i)
        regions.push_back(Region(40 + (i % 20) * 95, 800 + (i / 20) * 8 % 90, t));

    for (auto _ : state) {
        state.PauseTiming();
        makeObjects();
        for (auto& region : regions)
            region->object = nullptr;
        scene.movingRegions = regions;
        state.ResumeTiming();
        DetectorTestPeer::LinkObjects(detector);
        DetectorTestPeer::AddNewObjects(detector);  // all refused: the cap is reached
        DetectorTestPeer::ClassifyObjects(detector);
        for (const auto& object : tracking.objects)
            DetectorTestPeer::UpdateMotionChain(detector, object);
    }
    const size_t bytes = 1920 * 1080;
    ov::bench::ReportRatioToMemcpy(state, bytes, ov::bench::MemcpySeconds(bytes));
}

}  // namespace

BENCHMARK(TrackingStep)->Unit(benchmark::kMicrosecond);
