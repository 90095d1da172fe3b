/*
 * Renders synthetic skies, encodes them to files in a temporary directory and decodes them again,
 * to check that size, rate, frame count and picture survive. The sky that drew the frames stays
 * the reference: its frame times and the meteor's geometry say where light should be in what comes
 * back. A last test drives the writer directly and checks which exceptions a bad path, a wrong
 * frame size and an absent file raise.
 */
#include "support/SkyVideo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "support/TempDir.h"

namespace ov::test {
namespace {

struct VideoCase {
    int width;
    int height;
    int channels;
    double fps;
    int64_t frames;
    const char* file;
};

class SkyVideoRoundTrip : public testing::TestWithParam<VideoCase> {};

TEST_P(SkyVideoRoundTrip, DecodesToTheAskedFrameCountSizeAndRate)
{
    const VideoCase c = GetParam();
    SkyOptions o;
    o.width = c.width;
    o.height = c.height;
    o.channels = c.channels;
    o.fps = c.fps;
    o.starCount = 20;
    SyntheticSky sky(o);
    TempDir dir;
    VideoWriteOptions w;
    w.fps = c.fps;
    w.preset = "ultrafast";
    WriteSkyVideo(sky, dir / c.file, c.frames, w);

    const DecodedVideo video = DecodeVideoFile(dir / c.file);
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.width, c.width);
    EXPECT_EQ(video.height, c.height);
    EXPECT_NEAR(video.fps, c.fps, 1e-3);
    EXPECT_EQ(video.frameCount, c.frames);
}

// 161x121 is odd both ways, which halved colour planes cannot hold exactly, and 1080 is no
// multiple of H.264's 16-pixel blocks (67.5 of them); the decoder must still report the asked
// size.
INSTANTIATE_TEST_SUITE_P(Sizes, SkyVideoRoundTrip,
                         testing::Values(VideoCase{320, 240, 1, 25, 40, "gray.mp4"},
                                         VideoCase{160, 120, 3, 30, 31, "bgr.mp4"},
                                         VideoCase{161, 121, 1, 29.97, 12, "odd.mp4"},
                                         VideoCase{1920, 1080, 1, 25, 5, "full_hd.mp4"},
                                         VideoCase{320, 240, 1, 10, 8, "clip.mkv"}),
                         [](const testing::TestParamInfo<VideoCase>& info) {
                             std::string name = info.param.file;
                             // googletest takes only letters, digits and underscores in these
                             // names, so gray.mp4 becomes gray_mp4; the file names must also stay
                             // distinct.
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST(SkyVideoTest, AMeteorSurvivesEncodingWhereItsScriptPutsIt)
{
    SkyOptions o;
    o.width = 320;
    o.height = 240;
    o.fps = 25;
    o.noiseSigma = 2;
    // With no stars and only faint noise, the brightest pixel can only be the meteor's.
    o.starCount = 0;
    SyntheticSky sky(o);
    MeteorScript m;
    m.start = {40, 40};
    m.direction = {2, 1};
    m.speed = 300;
    m.length = 25;
    m.brightness = 180;
    m.sigma = 1.2;
    m.duration = 0.6;
    m.startTime = 0.2;
    const Mover& meteor = sky.MoverAt(sky.AddMeteor(m));
    TempDir dir;
    WriteSkyVideo(sky, dir / "meteor.mp4", 25);

    const DecodedVideo video = DecodeVideoFile(dir / "meteor.mp4", 1);
    ASSERT_EQ(video.frames.size(), 25u);
    for (const SkyFrame& f : video.frames) {
        const double t = sky.FrameTime(f.index);
        EXPECT_NEAR(f.time, t, 1e-6);
        // Without the meteor the brightest pixel is mere noise and could be anywhere.
        if (!meteor.VisibleInFrame(t, sky.FramePeriod())) {
            continue;
        }
        // The brightest pixel of the decoded frame sits on the drawn stretch.
        int bx = 0, by = 0;
        for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x) {
                if (f.At(x, y) > f.At(bx, by)) {
                    bx = x;
                    by = y;
                }
            }
        }
        const SkyPoint head = meteor.PositionAt(t), tail = meteor.TailAt(t);
        const double vx = head.x - tail.x, vy = head.y - tail.y;
        const double len2 = vx * vx + vy * vy;
        // Clamping measures to the stretch, not to its endless line; at t = 0.2 the meteor has not
        // moved yet, head equals tail, and u = 0 avoids dividing by zero.
        const double u = len2 > 0 ? std::clamp(((bx - tail.x) * vx + (by - tail.y) * vy) / len2, 0.0, 1.0) : 0.0;
        EXPECT_LE(std::hypot(bx - (tail.x + u * vx), by - (tail.y + u * vy)), 2.0) << "frame " << f.index;
        EXPECT_GT(f.At(bx, by), 150) << "frame " << f.index;
    }
}

TEST(SkyVideoTest, WriterRefusesBadPathsAndMismatchedFrames)
{
    TempDir dir;
    EXPECT_THROW(SkyVideoWriter(dir / "missing" / "a.mp4", 64, 48, 1), std::runtime_error);
    SkyVideoWriter writer(dir / "a.mp4", 64, 48, 1);
    SkyFrame wrong;
    // Only the width differs from the writer's 64x48x1.
    wrong.Resize(32, 48, 1);
    EXPECT_THROW(writer.Write(wrong), std::invalid_argument);
    // Finishing must not throw, though the sole frame offered was refused.
    writer.Finish();
    EXPECT_THROW(DecodeVideoFile(dir / "nothing.mp4"), std::runtime_error);
}

}  // namespace
}  // namespace ov::test
