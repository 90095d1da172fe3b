/*
 * Checks that synthetic sky frames survive conversion to camera bundles and images. The
 * parameterised suite renders a meteor, packs the frame in a raw format and compares the bundle's
 * gray plane with the frame's own gray. The other test checks pixel ownership: a view points into
 * the frame, an image holds a copy.
 */
#include "support/SkyBundle.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ov::test {
namespace {

namespace ff = frame_format;

struct FormCase {
    int channels;
    int32_t format;
    int maxError;  // largest gray difference the delivered form may add
};

class SkyBundleForms : public testing::TestWithParam<FormCase> {};

TEST_P(SkyBundleForms, EveryCameraFormGivesBackTheSkyAsGray)
{
    const FormCase c = GetParam();
    SkyOptions o;
    o.width = 96;
    o.height = 64;
    o.channels = c.channels;
    SyntheticSky sky(o);
    MeteorScript m;
    m.start = {10, 10};
    m.direction = {1, 1};
    m.speed = 400;
    m.brightness = 180;
    m.sigma = 1.5;
    const Mover& meteor = sky.MoverAt(sky.AddMeteor(m));
    const SkyFrame frame = sky.Frame(3);
    const SkyFrame gray = GrayOf(frame);

    const auto bundle = BundleOf(frame, c.format);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->rawFormat, c.format);
    const SkyImage& plane = bundle->Gray8();
    ASSERT_NE(plane.data, nullptr);
    ASSERT_EQ(plane.width, 96u);
    ASSERT_EQ(plane.height, 64u);
    int worst = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 96; ++x) {
            worst = std::max(worst, std::abs(int(plane.At(x, y)) - int(gray.At(x, y))));
        }
    }
    EXPECT_LE(worst, c.maxError);
    // The comparison alone would pass if both planes lacked the meteor, so its head must also be
    // bright at the frame's time.
    const SkyPoint head = meteor.PositionAt(frame.time);
    EXPECT_GT(plane.At(static_cast<size_t>(std::lround(head.x)), static_cast<size_t>(std::lround(head.y))), 150);
}

// Gray and BGR must be exact, the YUV forms may round by one level, and lossy MJPEG gets wider
// limits.
INSTANTIATE_TEST_SUITE_P(Forms, SkyBundleForms,
                         testing::Values(FormCase{1, ff::kGray8, 0}, FormCase{1, ff::kBgr24, 0},
                                         FormCase{3, ff::kBgr24, 0}, FormCase{3, ff::kGray8, 0},
                                         FormCase{1, ff::kUyvy, 1}, FormCase{3, ff::kYuyv, 1},
                                         FormCase{1, ff::kMjpeg, 24}, FormCase{3, ff::kMjpeg, 40}));

TEST(SkyBundleTest, ViewsShareAndImagesCopyTheFramePixels)
{
    SkyOptions o;
    o.width = 21;
    o.height = 5;
    o.channels = 3;
    SyntheticSky sky(o);
    SkyFrame frame = sky.Frame(0);
    const SkyImage view = ViewOf(frame);
    EXPECT_EQ(view.data, frame.bytes.data());
    EXPECT_EQ(view.format, SkyImage::Bgr24);
    EXPECT_FALSE(view.Owner());
    const SkyImage image = ImageOf(frame);
    EXPECT_TRUE(image.Owner());
    // 21 pixels of 3 bytes make 63, rounded up to the alignment: 64 if that is 32.
    EXPECT_EQ(static_cast<size_t>(image.stride), SimdAlign(63, SimdAlignment()));
    // Byte 62 of row 4 is the last pixel byte, so a wrong stride or short copy shows here.
    EXPECT_EQ(image.Row(4)[62], frame.Row(4)[62]);
}

}  // namespace
}  // namespace ov::test
