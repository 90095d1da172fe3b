// The built-in detector on frames timed as a live camera's clock hands them
// out at a break: a rate that halves, a time squeezed to a millisecond after
// the frame before, a gap, a timeline that steps ahead. Each meteor is one
// meteor, as long as it was in the sky.
#include "CameraOptions.h"
#include "detector/BuiltinDetectorBackend.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Simd::Motion {
namespace {

using MeteorList = IDetectorBackend::MeteorList;

// The sky runs at 100 frames a second, so that any camera's moment at a
// hundredth of a second is one of its frames.
constexpr double kSkyFps = 100;
constexpr double kMeteorSeconds = 0.6;

// A frame the camera hands on: which of the sky's it shows, and the time
// its clock gives it.
struct HandedFrame {
    int64_t index = 0;
    double time = 0;
};

// Frames captured at `fps` from `from` to `to` (seconds of the sky), each
// timed at its capture.
void Capture(std::vector<HandedFrame>& frames, double from, double to, double fps)
{
    for (double t = from; t < to - 1e-9; t += 1.0 / fps) {
        const auto index = static_cast<int64_t>(std::llround(t * kSkyFps));
        frames.push_back({index, static_cast<double>(index) / kSkyFps});
    }
}

// The frame captured at `at` (seconds of the sky) and all after it are
// timed earlier by as much as takes it to a millisecond after the frame
// before: a clock that learns only then that the link delays frames less
// than it thought.
void SqueezeAt(std::vector<HandedFrame>& frames, double at)
{
    const auto k = static_cast<std::size_t>(
        std::find_if(frames.begin(), frames.end(),
                     [&](const HandedFrame& f) { return static_cast<double>(f.index) / kSkyFps >= at - 1e-9; }) -
        frames.begin());
    if (k == 0 || k >= frames.size())
        return;
    const double back = frames[k].time - frames[k - 1].time - 0.001;
    for (std::size_t i = k; i < frames.size(); ++i)
        frames[i].time -= back;
}

struct ClockCase {
    std::string name;
    std::function<std::vector<HandedFrame>()> frames;
    std::vector<double> starts;  // of the meteors, seconds of the sky
};

void PrintTo(const ClockCase& c, std::ostream* out)
{
    *out << c.name;
}


// Meteors of kMeteorSeconds at `starts`, taking turns at four places of a
// 640 x 360 frame, each crossing about a third of it.
void AddMeteors(ov::test::SyntheticSky& sky, const std::vector<double>& starts)
{
    struct Lane {
        double x, y, dx, dy;
    };
    static constexpr Lane kLanes[] = {{100, 80, 1, 0.4}, {540, 90, -1, 0.5}, {200, 60, 0.5, 1}, {120, 300, 1, -0.6}};
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const Lane& lane = kLanes[i % 4];
        ov::test::MeteorScript m;
        m.start = {lane.x, lane.y};
        m.direction = {lane.dx, lane.dy};
        m.speed = 400;
        m.length = 30;
        m.brightness = 200;
        m.duration = kMeteorSeconds;
        m.startTime = starts[i];
        sky.AddMeteor(m);
    }
}

MeteorList Detect(const ov::test::SyntheticSky& sky, const std::vector<HandedFrame>& frames)
{
    BuiltinDetectorBackend backend;
    backend.Configure(CameraOptions(), BuiltinDetectorBackend::Mask());
    MeteorList all;
    ov::test::SkyFrame frame;
    for (const HandedFrame& f : frames) {
        sky.Render(f.index, frame);
        for (auto& meteor : backend.NextFrame(ov::test::BundleOf(frame, ov::frame_format::kGray8), f.time))
            all.push_back(std::move(meteor));
    }
    for (auto& meteor : backend.Finish())
        all.push_back(std::move(meteor));
    return all;
}

class DetectorAtAClockBreak : public ::testing::TestWithParam<ClockCase> {};

// Each scripted meteor comes out once, near its start, as long as it was
// within a tenth and a frame of the slower rate; nothing else comes out.
TEST_P(DetectorAtAClockBreak, EachMeteorOnceAtItsLength)
{
    const ClockCase& c = GetParam();
    ov::test::SkyOptions options;
    options.width = 640;
    options.height = 360;
    options.fps = kSkyFps;
    options.seed = 7;
    options.starCount = 30;
    ov::test::SyntheticSky sky(options);
    AddMeteors(sky, c.starts);
    const std::vector<HandedFrame> frames = c.frames();
    const MeteorList meteors = Detect(sky, frames);
    const double frame = 0.08;  // the slowest rate of the cases
    // Where the clock put each start: as far off as the first frame after it.
    std::vector<double> starts;
    for (const double start : c.starts) {
        const auto after = std::find_if(frames.begin(), frames.end(), [&](const HandedFrame& f) {
            return static_cast<double>(f.index) / kSkyFps >= start;
        });
        starts.push_back(after == frames.end() ? start
                                               : start + after->time - static_cast<double>(after->index) / kSkyFps);
    }
    std::vector<int> found(starts.size(), 0);
    std::string told;
    for (const auto& meteor : meteors)
        told +=
            "\n  meteor at " + std::to_string(meteor->eventTime) + " s for " + std::to_string(meteor->duration) + " s";
    for (const auto& meteor : meteors) {
        const auto near = std::find_if(starts.begin(), starts.end(), [&](double start) {
            return meteor->eventTime > start - 2 * frame && meteor->eventTime < start + kMeteorSeconds;
        });
        if (near == starts.end()) {
            ADD_FAILURE() << "a meteor at no scripted one: " << meteor->eventTime << told;
            continue;
        }
        ++found[near - starts.begin()];
        EXPECT_NEAR(meteor->eventTime, *near, 2 * frame) << "the meteor of " << *near << " s" << told;
        EXPECT_NEAR(meteor->duration, kMeteorSeconds, 0.1 * kMeteorSeconds + frame)
            << "the meteor of " << *near << " s" << told;
    }
    for (std::size_t i = 0; i < starts.size(); ++i)
        EXPECT_EQ(found[i], 1) << "the meteor of " << starts[i] << " s" << told;
}

// Frames at `fps` for `seconds`, squeezed at each of `at`.
std::vector<HandedFrame> Squeezed(double fps, double seconds, const std::vector<double>& at)
{
    std::vector<HandedFrame> frames;
    Capture(frames, 0.0, seconds, fps);
    for (const double t : at)
        SqueezeAt(frames, t);
    return frames;
}

// A meteor every two seconds, 0.01 s after a frame, each with a squeeze
// `stride` frames further into it than the one before, from the frame
// before it lit up on: together they are squeezed at every stretch of a
// meteor.
ClockCase SqueezeCase(const char* name, double fps, int stride)
{
    std::vector<double> starts, at;
    for (int k = 0; k < 8; ++k) {
        const double start = 1.01 + 2.0 * k;
        starts.push_back(start);
        at.push_back(std::ceil((start - 0.005) * fps) / fps + (stride * k - 1) / fps);
    }
    const double seconds = starts.back() + 2.0;
    return {name, [=] { return Squeezed(fps, seconds, at); }, starts};
}

std::vector<ClockCase> AllCases()
{
    std::vector<ClockCase> cases;
    cases.push_back({"Steady25Fps", [] { return Squeezed(25, 18, {}); }, {1.01, 3.01, 5.01, 7.01, 9.01, 11.01}});
    cases.push_back(SqueezeCase("SqueezesAt25Fps", 25, 2));
    cases.push_back(SqueezeCase("SqueezesAt12Point5Fps", 12.5, 1));
    // As cameras do in the dark; the meteor after the change, and meteors
    // the change falls in.
    cases.push_back({"From25To12Point5Fps",
                     [] {
                         std::vector<HandedFrame> frames;
                         Capture(frames, 0, 8, 25);
                         Capture(frames, 8, 20, 12.5);
                         return frames;
                     },
                     {3.5, 9.5, 13, 16.5}});
    for (const double before : {0.05, 0.2, 0.35}) {
        const double change = 5.0 + before;
        cases.push_back({"From25To12Point5FpsInAMeteor" + std::to_string(static_cast<int>(before * 100)),
                         [change] {
                             std::vector<HandedFrame> frames;
                             Capture(frames, 0, change, 25);
                             Capture(frames, change, 10, 12.5);
                             return frames;
                         },
                         {5.01, 8}});
    }
    // The change, with the first slower frame squeezed against the last fast
    // one, as a clock that timed it at the old pace does.
    cases.push_back({"From25To12Point5FpsSqueezed",
                     [] {
                         std::vector<HandedFrame> frames;
                         Capture(frames, 0, 8, 25);
                         Capture(frames, 8, 20, 12.5);
                         SqueezeAt(frames, 8.0);
                         SqueezeAt(frames, 9.61);
                         return frames;
                     },
                     {3.5, 9.5, 13, 16.5}});
    // An encoder restart: nothing for 3.3 s, then frames again, a squeeze
    // in the first meteor after it.
    cases.push_back({"AGapOf3Point3Seconds",
                     [] {
                         std::vector<HandedFrame> frames;
                         Capture(frames, 0, 8, 25);
                         Capture(frames, 11.3, 20, 25);
                         SqueezeAt(frames, 11.64);
                         return frames;
                     },
                     {3, 6, 11.5, 15}});
    // A timeline that steps 0.12 s ahead, or 0.18 s back and squeezed.
    cases.push_back({"TimesThatStepAhead",
                     [] {
                         std::vector<HandedFrame> frames;
                         Capture(frames, 0, 16, 25);
                         for (auto& f : frames)
                             if (f.time >= 8.0 - 1e-9)
                                 f.time += 0.12;
                         return frames;
                     },
                     {3, 6, 8.1, 9.5, 13}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(DetectorEndToEnd, DetectorAtAClockBreak, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace Simd::Motion
