/*
 * Checks the rendered frames pixel by pixel against the scripts that describe their movers. A test
 * fills in a script, adds it to a sky, fetches the mover with the value the add call returned and
 * renders frames by index; the mover's own geometry is checked against numbers worked out by hand
 * and then used to say where light may be. Most skies are flat and noise-free, so a pixel off the
 * background level belongs to a mover. Where noise is on, twin skies built from equal options are
 * compared, or the mean and spread are measured.
 */
#include "support/SyntheticSky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace ov::test {
namespace {

constexpr uint8_t kBackground = 10;

// A plain sky: no noise and no stars, so every lit pixel is a mover's.
SkyOptions PlainSky(int channels = 1)
{
    SkyOptions o;
    o.width = 320;
    o.height = 240;
    o.channels = channels;
    o.fps = 25;
    o.background = kBackground;
    o.noiseSigma = 0;
    o.starCount = 0;
    return o;
}

// Projects the point on the line through a and b and clamps to the ends. For a = (0,0), b = (10,0)
// and the point (13,4), u = 1.3 becomes 1 and the distance is hypot(3,4) = 5. When a equals b it
// is the distance to that one point.
double DistanceToSegment(double x, double y, SkyPoint a, SkyPoint b)
{
    const double vx = b.x - a.x, vy = b.y - a.y;
    const double len2 = vx * vx + vy * vy;
    const double u = len2 > 0 ? std::clamp(((x - a.x) * vx + (y - a.y) * vy) / len2, 0.0, 1.0) : 0.0;
    return std::hypot(x - (a.x + u * vx), y - (a.y + u * vy));
}

uint8_t AtPoint(const SkyFrame& f, SkyPoint p, int c = 0)
{
    return f.At(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)), c);
}

// Counts bytes, not pixels, so a pixel of a three-channel frame can count up to three times. The
// comparison is strict: a frame wholly at `level` gives 0.
int CountAbove(const SkyFrame& f, int level)
{
    return static_cast<int>(std::count_if(f.bytes.begin(), f.bytes.end(), [&](uint8_t v) { return v > level; }));
}

TEST(SyntheticSkyTest, MeteorPixelsLieOnItsScriptedTrack)
{
    SyntheticSky sky(PlainSky());
    MeteorScript m;
    m.start = {100, 60};
    m.direction = {3, 4};  // unit vector (0.6, 0.8)
    m.speed = 250;         // 10 px per frame at 25 fps
    m.length = 30;
    m.brightness = 200;
    m.duration = 0.6;
    m.startTime = 0.2;
    const Mover& meteor = sky.MoverAt(sky.AddMeteor(m));

    EXPECT_EQ(meteor.Kind(), MoverKind::Meteor);
    EXPECT_NEAR(meteor.BeginPoint().x, 100, 1e-9);
    EXPECT_NEAR(meteor.BeginPoint().y, 60, 1e-9);
    // 250 px/s for 0.6 s is a path of 150 px, which ends at (190, 180).
    EXPECT_NEAR(meteor.EndPoint().x, 100 + 0.6 * 150, 1e-9);
    EXPECT_NEAR(meteor.EndPoint().y, 60 + 0.8 * 150, 1e-9);

    int litFrames = 0;
    // 30 frames cover 1.2 s, so the dark frames on both sides of the meteor are checked too.
    for (int64_t i = 0; i < 30; ++i) {
        const SkyFrame f = sky.Frame(i);
        EXPECT_NEAR(f.time, i / 25.0, 1e-12);
        // Both ends count as lit. The slack keeps frames 5 and 20, which fall right on 0.2 and
        // 0.8, from dropping out through rounding.
        const bool scripted = f.time >= 0.2 - 1e-9 && f.time <= 0.8 + 1e-9;
        ASSERT_EQ(meteor.VisibleInFrame(f.time, sky.FramePeriod()), scripted) << "frame " << i;
        if (!scripted) {
            EXPECT_EQ(CountAbove(f, kBackground), 0) << "frame " << i;
            continue;
        }
        ++litFrames;
        const SkyPoint head = meteor.PositionAt(f.time);
        const SkyPoint tail = meteor.TailAt(f.time);
        const double travelled = 250 * (f.time - 0.2);
        EXPECT_NEAR(head.x, 100 + 0.6 * travelled, 1e-6);
        EXPECT_NEAR(head.y, 60 + 0.8 * travelled, 1e-6);
        // The tail never reaches back past the start point, so the streak grows by 10 px a frame:
        // 0 in frame 5, then 10, 20, and its full 30 from frame 8 on.
        EXPECT_NEAR(std::hypot(head.x - tail.x, head.y - tail.y), std::min(travelled, 30.0), 1e-6);

        // Every changed pixel is near the stretch between tail and head, and
        // the stretch itself is bright from end to end.
        for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x) {
                if (f.At(x, y) != kBackground) {
                    ASSERT_LE(DistanceToSegment(x, y, tail, head), 4.0) << "frame " << i << " at " << x << "," << y;
                }
            }
        }
        // Three quarters of the brightness puts the floor at 10 + 150 = 160, which leaves room for
        // points that fall between pixel centres.
        EXPECT_GE(AtPoint(f, head), kBackground + 0.75 * 200) << "frame " << i;
        const SkyPoint middle{(head.x + tail.x) / 2, (head.y + tail.y) / 2};
        EXPECT_GE(AtPoint(f, middle), kBackground + 0.75 * 200) << "frame " << i;
    }
    EXPECT_EQ(litFrames, 16);  // frames 5 to 20
}

TEST(SyntheticSkyTest, NoisySkyDiffersFromItsMeteorFreeTwinOnlyAlongTheStreak)
{
    SkyOptions o = PlainSky();
    o.noiseSigma = 4;
    o.starCount = 30;
    o.seed = 77;
    SyntheticSky plain(o);
    // Equal options, seed included, must give equal stars and noise. Adding a mover may not
    // disturb the random numbers behind them, or pixels far from the streak would change as well.
    SyntheticSky withMeteor(o);
    MeteorScript m;
    m.start = {20, 200};
    m.direction = {1, -1};
    m.speed = 500;
    const Mover& meteor = withMeteor.MoverAt(withMeteor.AddMeteor(m));

    const SkyFrame a = plain.Frame(5);
    const SkyFrame b = withMeteor.Frame(5);
    const SkyPoint head = meteor.PositionAt(b.time), tail = meteor.TailAt(b.time);
    int changed = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            if (a.At(x, y) != b.At(x, y)) {
                ++changed;
                ASSERT_LE(DistanceToSegment(x, y, tail, head), 4.0);
            }
        }
    }
    // Without this, two identical frames would pass the loop above unnoticed.
    EXPECT_GT(changed, 30);
}

TEST(SyntheticSkyTest, SameSeedGivesSameFramesAndNoiseHasTheAskedSpread)
{
    SkyOptions o = PlainSky();
    // 100 lies 20 sigmas above zero, so no noise value is cut off at the ends of the byte range
    // and the mean and spread come out unbiased.
    o.background = 100;
    o.noiseSigma = 5;
    o.seed = 3;
    SyntheticSky a(o), b(o);
    EXPECT_EQ(a.Frame(7).bytes, b.Frame(7).bytes);
    EXPECT_NE(a.Frame(7).bytes, a.Frame(8).bytes);
    // `a` was built before this change and must go on rendering with seed 3, or it would equal
    // `c`.
    o.seed = 4;
    SyntheticSky c(o);
    EXPECT_NE(a.Frame(7).bytes, c.Frame(7).bytes);

    const SkyFrame f = a.Frame(0);
    double sum = 0, sum2 = 0;
    for (uint8_t v : f.bytes) {
        sum += v;
        sum2 += double(v) * v;
    }
    const double n = static_cast<double>(f.bytes.size());
    const double mean = sum / n;
    EXPECT_NEAR(mean, 100, 0.2);
    // The spread is the root of the mean square less the squared mean. Over 320 x 240 = 76800
    // pixels the mean itself strays by only about 5 / 277 = 0.018, so 0.2 is a wide margin.
    EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 5, 0.2);
    // Rows are not copies of each other.
    EXPECT_FALSE(std::equal(f.Row(0), f.Row(0) + f.width, f.Row(1)));
}

TEST(SyntheticSkyTest, StarsStayPutFromFrameToFrame)
{
    SkyOptions o = PlainSky();
    o.starCount = 12;
    SyntheticSky sky(o);
    // Counted before the next line adds a star by hand, so this is the number the options asked
    // for.
    ASSERT_EQ(sky.Stars().size(), 12u);
    sky.AddStar({{50, 40}, 150, 0.8});
    const SkyFrame first = sky.Frame(0), later = sky.Frame(90);
    EXPECT_EQ(first.bytes, later.bytes);
    EXPECT_GE(first.At(50, 40), kBackground + 140);
    for (const SkyStar& star : sky.Stars()) {
        // A looser bound than for the star placed right on pixel (50, 40): one that lies between
        // pixel centres gives its nearest pixel only part of its peak.
        EXPECT_GT(AtPoint(first, star.position), kBackground + star.brightness * 0.4);
    }
}

TEST(SyntheticSkyTest, SlowMoverFlashZigZagAndStepFollowTheirScripts)
{
    SyntheticSky sky(PlainSky());
    SlowMoverScript plane;
    plane.start = {40, 30};
    plane.velocity = {25, 5};  // 1 px and 0.2 px per frame
    plane.duration = 4;
    // This reference is used after more movers have been added, so the test relies on the sky not
    // moving those it already holds. The three paths lie far apart, which keeps each pixel reading
    // down to one mover.
    const Mover& slow = sky.MoverAt(sky.AddSlowMover(plane));
    FlashScript flash;
    flash.position = {250, 50};
    flash.time = 0.41;  // inside frame 10's interval [0.40, 0.44)
    const Mover& flashMover = sky.MoverAt(sky.AddFlash(flash));
    ZigZagScript insect;
    insect.start = {60, 180};
    insect.velocity = {50, 0};
    insect.amplitude = 20;
    insect.period = 0.4;
    const Mover& zigzag = sky.MoverAt(sky.AddZigZag(insect));
    // Starts at frame 50 and has no end. The plane's reading in frame 50 below therefore includes
    // these 30 levels, while the flash loop stops at frame 24, before them.
    sky.AddBrightnessStep({2.0, 30, std::nullopt});

    EXPECT_NEAR(slow.PositionAt(2).x, 90, 1e-9);
    EXPECT_NEAR(slow.PositionAt(2).y, 40, 1e-9);
    EXPECT_GE(AtPoint(sky.Frame(50), slow.PositionAt(2.0)), kBackground + 100);

    int flashFrames = 0;
    for (int64_t i = 0; i < 25; ++i) {
        const SkyFrame f = sky.Frame(i);
        const bool lit = AtPoint(f, flash.position) > kBackground + 100;
        // Checked in both directions: the pixel is lit exactly when the mover says it is visible
        // in that frame's interval.
        EXPECT_EQ(lit, flashMover.VisibleInFrame(f.time, sky.FramePeriod())) << "frame " << i;
        flashFrames += lit ? 1 : 0;
        if (lit) {
            EXPECT_EQ(i, 10);
        }
    }
    EXPECT_EQ(flashFrames, 1);

    // A quarter period in, the insect is a full amplitude to the side of its
    // drift (the side is the drift turned by +90 degrees: +y for motion along +x).
    EXPECT_NEAR(zigzag.PositionAt(0.1).x, 65, 1e-9);
    // Half a period later, at 0.3, the insect is as far to the other side (180 - 20 = 160), and
    // after a whole period it is back on the drift line.
    EXPECT_NEAR(zigzag.PositionAt(0.1).y, 200, 1e-9);
    EXPECT_NEAR(zigzag.PositionAt(0.3).y, 160, 1e-9);
    EXPECT_NEAR(zigzag.PositionAt(0.4).y, 180, 1e-9);
    EXPECT_GE(AtPoint(sky.Frame(5), zigzag.PositionAt(0.2)), kBackground + 100);

    // This corner is away from every mover, so it shows the background level alone: frame 49 is at
    // 1.96 s, frame 50 exactly at 2.0 s.
    EXPECT_EQ(sky.Frame(49).At(300, 230), kBackground);
    EXPECT_EQ(sky.Frame(50).At(300, 230), kBackground + 30);
    EXPECT_EQ(sky.LevelShiftAt(10), 30);
}

TEST(SyntheticSkyTest, NoiseCloudFlickersInsideItsEllipseOnly)
{
    SkyOptions o = PlainSky();
    o.background = 100;
    SyntheticSky sky(o);
    NoiseCloudScript cloud;
    cloud.centre = {160, 120};
    cloud.velocity = {25, 0};  // 1 px a frame
    cloud.radiusX = 60;
    cloud.radiusY = 40;
    cloud.sigma = 10;
    cloud.duration = 2;
    cloud.seed = 9;
    const Mover& mover = sky.MoverAt(sky.AddNoiseCloud(cloud));
    EXPECT_NEAR(mover.PositionAt(0.4).x, 170, 1e-9);

    const SkyFrame a = sky.Frame(10), b = sky.Frame(11);
    const SkyPoint c = mover.PositionAt(a.time);
    double sum = 0, sum2 = 0;
    int n = 0, changed = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            // r2 is 1 on the rim of the ellipse. The limit 0.04 is a fifth of each radius, an
            // inner ellipse of 12 by 8 px with about 300 pixels. Between the two limits the noise
            // fades, so nothing is asserted there.
            const double dx = (x - c.x) / cloud.radiusX, dy = (y - c.y) / cloud.radiusY;
            const double r2 = dx * dx + dy * dy;
            if (r2 >= 1.0) {
                EXPECT_EQ(a.At(x, y), 100) << x << "," << y;
            } else if (r2 < 0.04) {
                // Near the centre the fade is under 4 %.
                const double v = a.At(x, y) - 100.0;
                sum += v;
                sum2 += v * v;
                ++n;
                changed += a.At(x, y) != b.At(x, y) ? 1 : 0;
            }
        }
    }
    ASSERT_GT(n, 200);
    EXPECT_NEAR(sum / n, 0, 1.5);
    // `v` is already the deviation from the known level 100, so no mean is subtracted. With some
    // 300 samples the estimates scatter by about 0.6 and 0.4, hence tolerances wider than in the
    // full-frame test.
    EXPECT_NEAR(std::sqrt(sum2 / n), 10, 1.5);
    EXPECT_GT(changed, n * 3 / 4);                                   // fresh noise every frame
    EXPECT_EQ(SyntheticSky(o).Frame(0).bytes, sky.Frame(60).bytes);  // gone after its duration

    // The cloud's noise must follow from its script and the frame index, so that a second sky
    // gives the same bytes.
    SyntheticSky twin(o);
    twin.AddNoiseCloud(cloud);
    EXPECT_EQ(twin.Frame(10).bytes, a.bytes);
}

TEST(SyntheticSkyTest, BgrFramesCarryTheMoverColourPerChannel)
{
    SyntheticSky sky(PlainSky(3));
    FlashScript flash;
    flash.position = {100, 100};
    flash.time = 0;
    flash.brightness = 200;
    flash.color = {1.0, 0.5, 0.0};
    sky.AddFlash(flash);
    const SkyFrame f = sky.Frame(0);
    ASSERT_EQ(f.channels, 3);
    ASSERT_EQ(f.stride, 320u * 3);
    // Each channel gets the brightness times its own factor, in the frame's channel order: 200 x
    // 1.0, 200 x 0.5 and 200 x 0.0 on top of the background. The flash sits right on a pixel
    // centre, so the peak is exact.
    EXPECT_EQ(f.At(100, 100, 0), kBackground + 200);
    EXPECT_EQ(f.At(100, 100, 1), kBackground + 100);
    EXPECT_EQ(f.At(100, 100, 2), kBackground);
    EXPECT_EQ(f.At(10, 10, 0), kBackground);
}

TEST(SyntheticSkyTest, RenderingReusesTheFrameBuffer)
{
    SkyOptions o = PlainSky();
    o.noiseSigma = 3;
    SyntheticSky sky(o);
    SkyFrame f;
    sky.Render(0, f);
    // The first render sizes the buffer; later ones of the same size must write into it without
    // allocating again, so the pointer may not change.
    const uint8_t* buffer = f.bytes.data();
    for (int64_t i = 1; i < 10; ++i) {
        sky.Render(i, f);
        EXPECT_EQ(f.bytes.data(), buffer);
        EXPECT_EQ(f.index, i);
    }
}

TEST(SyntheticSkyTest, BadScriptsAndSizesAreRefused)
{
    SkyOptions o = PlainSky();
    o.width = 0;
    // The braces matter: `SyntheticSky(o);` as a statement would declare a new variable named o
    // instead of building a sky from these options.
    EXPECT_THROW(SyntheticSky{o}, std::invalid_argument);
    o = PlainSky(2);
    EXPECT_THROW(SyntheticSky{o}, std::invalid_argument);
    SyntheticSky sky(PlainSky());
    MeteorScript m;
    // A zero vector cannot be scaled to unit length, so it gives no direction of travel.
    m.direction = {0, 0};
    EXPECT_THROW(sky.AddMeteor(m), std::invalid_argument);
    NoiseCloudScript cloud;
    cloud.radiusY = 0;
    EXPECT_THROW(sky.AddNoiseCloud(cloud), std::invalid_argument);
}

TEST(SyntheticSkyTest, BoxFlashLightsExactlyItsPixelsInOneFrame)
{
    SyntheticSky sky(PlainSky());
    FlashScript flash;
    // The box is half-open. Its rows run from 60 - 3 = 57 up to but not including 63, its columns
    // from 99.5 to 101.5, which holds the pixel centres 100 and 101.
    flash.position = {100.5, 60};  // 2 x 6 box: columns 100-101, rows 57-62
    flash.time = 0.41;
    flash.boxWidth = 2;
    flash.boxHeight = 6;
    sky.AddFlash(flash);
    const SkyFrame lit = sky.Frame(10);
    int litPixels = 0;
    for (int y = 50; y < 70; ++y) {
        for (int x = 90; x < 110; ++x) {
            const bool inside = x >= 100 && x <= 101 && y >= 57 && y <= 62;
            // The script sets no brightness, so 220 also pins its default. The box has no soft
            // edge: its pixels get the full value and their neighbours nothing.
            EXPECT_EQ(lit.At(x, y), inside ? kBackground + 220 : kBackground) << x << "," << y;
            litPixels += lit.At(x, y) != kBackground ? 1 : 0;
        }
    }
    EXPECT_EQ(litPixels, 12);
    EXPECT_EQ(sky.Frame(9).At(100, 60), kBackground);
    EXPECT_EQ(sky.Frame(11).At(100, 60), kBackground);
}

TEST(SyntheticSkyTest, GlintStaysLitForItsDuration)
{
    SyntheticSky sky(PlainSky());
    FlashScript glint;
    glint.position = {100, 60};
    glint.time = 0.41;     // inside frame 10's interval
    glint.duration = 0.2;  // until 0.61, inside frame 15's interval
    const Mover& mover = sky.MoverAt(sky.AddFlash(glint));
    EXPECT_DOUBLE_EQ(mover.EndTime(), 0.61);
    // Two dark frames on either side show that the glint neither starts early nor lingers.
    for (int64_t i = 8; i < 18; ++i) {
        const bool lit = i >= 10 && i <= 15;
        EXPECT_EQ(sky.Frame(i).At(100, 60) > kBackground + 100, lit) << "frame " << i;
    }
}

}  // namespace
}  // namespace ov::test
