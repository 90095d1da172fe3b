// The built-in detector end to end on synthetic skies from the test kit.
#include "DetectorTestPeer.h"
#include "camera/FrameBundle.h"
#include "detector/BuiltinDetectorBackend.h"
#include "support/LogCapture.h"
#include "support/SyntheticSky.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Simd::Motion {
namespace {

using MeteorList = IDetectorBackend::MeteorList;

std::shared_ptr<FrameBundle> Bundle(const ov::test::SkyFrame& frame)
{
    return std::make_shared<FrameBundle>(frame.bytes.data(), static_cast<int32_t>(frame.stride), frame.width,
                                         frame.height, ov::frame_format::kGray8);
}

// Runs `count` frames of the sky through a built-in back-end, then finishes
// the stream; returns every meteor handed out.
MeteorList Detect(const ov::test::SyntheticSky& sky, int64_t count, const Options& options = Options())
{
    BuiltinDetectorBackend backend;
    backend.Configure(options, BuiltinDetectorBackend::Mask());
    MeteorList all;
    ov::test::SkyFrame frame;
    for (int64_t i = 0; i < count; ++i) {
        sky.Render(i, frame);
        for (auto& meteor : backend.NextFrame(Bundle(frame), sky.FrameTime(i)))
            all.push_back(std::move(meteor));
    }
    for (auto& meteor : backend.Finish())
        all.push_back(std::move(meteor));
    return all;
}

ov::test::SkyOptions Sky(int width, int height)
{
    ov::test::SkyOptions options;
    options.width = width;
    options.height = height;
    options.fps = 25;
    options.startTime = 1000.0;
    options.noiseSigma = 3;
    options.starCount = 60;
    return options;
}

TEST(DetectorEndToEnd, BrightStreakGivesOneMeteor)
{
    ov::test::SyntheticSky sky(Sky(1920, 1080));
    ov::test::MeteorScript script;
    script.start = {800, 400};
    script.direction = {1, 0.5};
    script.speed = 600;  // 300 px in 0.5 s
    script.duration = 0.5;
    script.startTime = 1000.0 + 10 * sky.FramePeriod() + 0.01;
    script.brightness = 180;
    const auto& mover = sky.MoverAt(sky.AddMeteor(script));
    const MeteorList meteors = Detect(sky, 60);
    ASSERT_EQ(meteors.size(), 1u);
    const auto& meteor = *meteors[0];
    const auto begin = mover.BeginPoint();
    const auto end = mover.EndPoint();
    // The end points are region centres: the first region is the first
    // frame's short stretch, the last one the middle of the final frames'
    // stretches, which trails the head by about half a stretch.
    EXPECT_NEAR(meteor.beginX, begin.x, 15);
    EXPECT_NEAR(meteor.beginY, begin.y, 15);
    EXPECT_NEAR(meteor.endX, end.x, 40);
    EXPECT_NEAR(meteor.endY, end.y, 40);
    EXPECT_NEAR(meteor.eventTime, mover.BeginTime(), 2 * sky.FramePeriod());
    EXPECT_GT(meteor.speed, 400.0);
    EXPECT_NEAR(meteor.duration, script.duration, sky.FramePeriod());
    EXPECT_FALSE(meteor.frames.empty());
}

TEST(DetectorEndToEnd, SlowSteadyMoverIsNoMeteor)
{
    ov::test::SyntheticSky sky(Sky(640, 360));
    ov::test::SlowMoverScript script;
    script.start = {100, 100};
    script.velocity = {15, 5};
    script.brightness = 150;
    script.duration = 6;
    script.startTime = 1000.2;
    sky.AddSlowMover(script);
    EXPECT_TRUE(Detect(sky, 200).empty());
}

TEST(DetectorEndToEnd, SingleFlashIsNoMeteorByDefault)
{
    ov::test::SyntheticSky sky(Sky(640, 360));
    ov::test::FlashScript flash;
    flash.position = {300, 200};
    flash.time = 1000.0 + 20.5 / 25.0;
    sky.AddFlash(flash);
    EXPECT_TRUE(Detect(sky, 80).empty());
}

TEST(DetectorEndToEnd, TenMinutesOfNoiseAndStarsGiveNothing)
{
    // Small frames keep this long stream affordable under the sanitizers.
    ov::test::SyntheticSky sky(Sky(160, 120));
    EXPECT_TRUE(Detect(sky, 10 * 60 * 25).empty());
}

}  // namespace
}  // namespace Simd::Motion
