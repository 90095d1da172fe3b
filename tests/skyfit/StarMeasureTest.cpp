// Star centroid refinement on drawn Gaussian spots.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "frames/GuiImage.h"
#include "skyfit/SkyFitStarMeasure.h"

namespace ov {
namespace {

// Pixel centres lie at whole coordinates, so x = 32.5 is halfway between columns 32 and 33. The
// amplitude is the height in gray levels above the background, not the absolute peak.
struct Spot {
    double x, y;
    double amplitude;
    double sigma;
};

// An 8-bit gray image of `background` with Gaussian spots added, rounded.
GrayImage DrawImage(std::size_t width, std::size_t height, double background, const std::vector<Spot>& spots)
{
    GrayImage image(width, height, GrayImage::Gray8);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            double v = background;
            for (const Spot& s : spots) {
                const double dx = static_cast<double>(x) - s.x, dy = static_cast<double>(y) - s.y;
                v += s.amplitude * std::exp(-(dx * dx + dy * dy) / (2 * s.sigma * s.sigma));
            }
            // Rows are `stride` bytes apart, which need not equal the width. The clamp at 255
            // comes before the cast, which would otherwise wrap a brighter sum. There is no lower
            // clamp, so callers must keep the sum at zero or above.
            image.data[static_cast<std::ptrdiff_t>(y) * image.stride + static_cast<std::ptrdiff_t>(x)] =
                static_cast<uint8_t>(std::lround(std::min(v, 255.0)));
        }
    }
    return image;
}

// The measured width of a Gaussian spot per unit of its sigma. The width is
// 2.3548 sqrt(m2 / flux), and the flux-weighted mean squared radius m2 / flux
// of a round Gaussian is 2 sigma^2, so a spot measures sqrt(2) times its
// true full width at half maximum (2.3548 sigma).
const double kFwhmPerSigma = std::numbers::sqrt2 * 2.3548;

// The start (33, 30) is up to 1.9 px from the spot on an axis, so the position has to come from
// the pixels and not from the start. Background 5 plus amplitude 240 peaks at 245, below the clamp
// in DrawImage, which would flatten the top and lose flux.
TEST(RefineStarCentroid, SubPixelSpotsComeBackWithTheirPositionFluxAndWidth)
{
    const double sigma = 2.0, amplitude = 240.0;
    for (const double fx : {0.0, 0.25, 0.5, 0.75}) {
        for (const double fy : {0.0, 0.3, 0.5, 0.9}) {
            const Spot spot{32 + fx, 31 + fy, amplitude, sigma};
            const GrayImage image = DrawImage(64, 64, 5, {spot});
            ImageStarObs star;
            ASSERT_TRUE(RefineStarCentroid(image, 33.0, 30.0, 40, star, 1.0f)) << fx << "," << fy;
            EXPECT_GT(star.snr, 50.0);
            EXPECT_NEAR(star.x, spot.x, 0.05) << fx << "," << fy;
            EXPECT_NEAR(star.y, spot.y, 0.05) << fx << "," << fy;
            // A Gaussian integrates to 2 pi sigma^2 times its amplitude: here 2 pi * 4 * 240,
            // about 6032 gray levels. The background of 5 must not be counted in it.
            const double flux = 2 * std::numbers::pi * sigma * sigma * amplitude;
            EXPECT_NEAR(star.flux, flux, 0.05 * flux);
            EXPECT_NEAR(star.fwhm, kFwhmPerSigma * sigma, 0.05 * kFwhmPerSigma * sigma);
            // raw_x and raw_y keep the start as it was passed in, while x and y hold the refined
            // position.
            EXPECT_EQ(star.raw_x, 33.0);
            EXPECT_EQ(star.raw_y, 30.0);
            EXPECT_TRUE(star.manual);
            EXPECT_EQ(star.quality, 1.0f);
        }
    }
}

TEST(RefineStarCentroid, WidthIsSqrtTwoTimesTheGaussianFwhm)
{
    // Spots from narrow to wide, each well inside the measuring disc of 10 px.
    for (const double sigma : {1.3, 1.5, 2.0, 2.5, 3.0}) {
        const GrayImage image = DrawImage(64, 64, 8, {{31.4, 32.2, 200, sigma}});
        ImageStarObs star;
        ASSERT_TRUE(RefineStarCentroid(image, 31, 32, 40, star, 1.0f)) << sigma;
        // Dividing by the expected width lets one tolerance of 3% serve every sigma: 1.3 px should
        // measure about 4.33 px and 3.0 px about 9.99 px.
        EXPECT_NEAR(star.fwhm / (kFwhmPerSigma * sigma), 1.0, 0.03) << sigma;
    }
}

TEST(RefineStarCentroid, EdgeCases)
{
    const Spot centre{32, 32, 200, 1.5};
    struct Case {
        const char* what;
        GrayImage image;
        double x, y;
        bool measured;
    };
    // With radius 40 the peak search reaches 5 px, so a start at x = -2 can just find the spot at
    // x = 3. In the image 5 px wide the start sits right on the spot, so a missed peak cannot be
    // the ground for the refusal.
    Case cases[] = {
        {"uniform image", DrawImage(64, 64, 30, {}), 32, 32, false},
        {"start 2 px outside the image", DrawImage(64, 64, 10, {{3, 30, 200, 1.5}}), -2, 30, true},
        {"image 5 px wide", DrawImage(5, 64, 10, {{2, 30, 200, 1.5}}), 2, 30, false},
        {"spot in the middle", DrawImage(64, 64, 10, {centre}), 32, 32, true},
    };
    for (Case& c : cases) {
        ImageStarObs star;
        EXPECT_EQ(RefineStarCentroid(c.image, c.x, c.y, 40, star, 1.0f), c.measured) << c.what;
    }
}

TEST(RefineStarCentroid, OwningImageMeasuresAsItsPixelsAndRefusesAnEmptyOne)
{
    // The plain image is measured first because it is then moved into the owning one. The
    // comparisons are exact: equal pixels and equal arguments must give equal results.
    GrayImage drawn = DrawImage(64, 64, 10, {{30.3, 33.6, 200, 1.5}});
    ImageStarObs fromView;
    ASSERT_TRUE(RefineStarCentroid(drawn, 30, 33, 8, fromView, 1.0f));
    const GuiImage owning(std::move(drawn));
    ImageStarObs fromOwning;
    ASSERT_TRUE(RefineStarCentroid(owning, 30, 33, 8, fromOwning, 1.0f));
    EXPECT_EQ(fromOwning.x, fromView.x);
    EXPECT_EQ(fromOwning.y, fromView.y);
    EXPECT_EQ(fromOwning.flux, fromView.flux);

    // The value 7 marks the record, so a refusal that still writes x would show.
    ImageStarObs untouched;
    untouched.x = 7.0;
    EXPECT_FALSE(RefineStarCentroid(GuiImage(), 30, 33, 8, untouched, 1.0f));
    EXPECT_EQ(untouched.x, 7.0);
}

TEST(RefineStarCentroid, ToneTable)
{
    // A single bright pixel of 128 on black: `peak` is its tone value.
    GrayImage image = DrawImage(64, 64, 0, {});
    // The loop also writes 60 to the centre, so the 128 has to be stored after it.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            image.data[(32 + dy) * image.stride + 32 + dx] = 60;
    image.data[32 * image.stride + 32] = 128;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float gamma : {1.0f, 1.009f, 0.995f, 0.0f, -2.0f, nan}) {
        ImageStarObs star;
        ASSERT_TRUE(RefineStarCentroid(image, 32, 32, 40, star, gamma)) << gamma;
        EXPECT_EQ(star.peak, 128.0) << gamma;
    }
    ImageStarObs star;
    ASSERT_TRUE(RefineStarCentroid(image, 32, 32, 40, star, 2.2f));
    // 255 * (128 / 255)^(1 / 2.2) is about 186.4, which the tolerance accepts both as it is and
    // rounded to 186.
    EXPECT_NEAR(star.peak, 186.0, 0.5);
}

TEST(RefineStarCentroid, RadiusSetsTheSearchReachAndTheMeasuringDisc)
{
    // Radius 40: peak search reach 5, measuring disc 10; below 12 the disc is 3.
    const Spot spot{32, 32, 200, 1.5};
    const GrayImage image = DrawImage(64, 64, 10, {spot});
    ImageStarObs star;
    ASSERT_TRUE(RefineStarCentroid(image, 37, 32, 40, star, 1.0f));  // 5 px off
    EXPECT_NEAR(star.x, 32, 0.05);

    // A wide spot loses flux outside a disc of 3 px.
    const Spot wide{32, 32, 120, 3.5};
    const GrayImage wideImage = DrawImage(64, 64, 10, {wide});
    ImageStarObs big, small;
    ASSERT_TRUE(RefineStarCentroid(wideImage, 32, 32, 40, big, 1.0f));
    ASSERT_TRUE(RefineStarCentroid(wideImage, 32, 32, 11, small, 1.0f));
    // With sigma 3.5 a disc of 10 px holds 1 - exp(-100 / 24.5), about 98% of this flux, and a
    // disc of 3 px holds 1 - exp(-9 / 24.5), about 31%. The limits of 5% and 0.8 below leave room
    // around both.
    const double flux = 2 * std::numbers::pi * wide.sigma * wide.sigma * wide.amplitude;
    EXPECT_NEAR(big.flux, flux, 0.05 * flux);
    EXPECT_LT(small.flux, 0.8 * flux);
}

TEST(RefineStarCentroid, EqualBlocksGiveTheFirstInRowOrder)
{
    // Two identical spots 4 px either side of the start, on one row.
    const GrayImage image = DrawImage(64, 64, 10, {{28, 32, 150, 0.7}, {36, 32, 150, 0.7}});
    ImageStarObs star;
    // Both spots lie within the search reach of 5 px, so the tie is real; taking the last one
    // would return x = 36.
    ASSERT_TRUE(RefineStarCentroid(image, 32, 32, 40, star, 1.0f));
    EXPECT_NEAR(star.x, 28, 0.05);
}

TEST(RefineStarCentroid, Quality)
{
    ImageStarObs bright, faint, wide;
    ASSERT_TRUE(RefineStarCentroid(DrawImage(64, 64, 5, {{32, 32, 240, 2.0}}), 32, 32, 40, bright, 1.0f));
    EXPECT_EQ(bright.quality, 1.0f);  // SNR 50 and above
    ASSERT_TRUE(RefineStarCentroid(DrawImage(64, 64, 40, {{32, 32, 30, 1.5}}), 32, 32, 40, faint, 1.0f));
    ASSERT_GT(faint.snr, 3.0);
    ASSERT_LT(faint.snr, 50.0);
    // Below 50 the quality is snr / 50, so an SNR of 20 gives 0.4. The assertions before it make
    // sure that the spot lies on this slope and not at the cap of 1.
    EXPECT_FLOAT_EQ(faint.quality, static_cast<float>(faint.snr / 50.0));
    // FWHM not below the radius argument.
    ASSERT_TRUE(RefineStarCentroid(DrawImage(64, 64, 10, {{32, 32, 200, 2.0}}), 32, 32, 3, wide, 1.0f));
    // This makes sure that the width measured in the small disc still reaches the radius argument;
    // otherwise the zero quality below would not be the result of that rule.
    ASSERT_GE(wide.fwhm, 3.0);
    EXPECT_EQ(wide.quality, 0.0f);
}

TEST(RefineStarCentroid, FailureLeavesTheRecordUntouched)
{
    const GrayImage image = DrawImage(64, 64, 30, {});
    ImageStarObs star;
    star.id = 7;
    star.x = 1.5;
    star.magnitude = 3.25;
    // A successful measurement sets manual to true, so false is the value that reveals a stray
    // write.
    star.manual = false;
    star.locked = true;
    const ImageStarObs before = star;
    ASSERT_FALSE(RefineStarCentroid(image, 32, 32, 40, star, 1.0f));
    EXPECT_EQ(star.id, before.id);
    EXPECT_EQ(star.x, before.x);
    EXPECT_EQ(star.y, before.y);
    EXPECT_EQ(star.raw_x, before.raw_x);
    EXPECT_EQ(star.flux, before.flux);
    EXPECT_EQ(star.snr, before.snr);
    EXPECT_EQ(star.manual, before.manual);
    EXPECT_EQ(star.locked, before.locked);
    EXPECT_EQ(star.quality, before.quality);
    EXPECT_EQ(star.magnitude, before.magnitude);
}

TEST(RefineStarCentroid, HostileStartsAndRadius)
{
    const GrayImage image = DrawImage(48, 40, 10, {{20, 20, 200, 1.5}});
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Converting NaN, an infinity or a value beyond the range of int to int is undefined in C++,
    // so such starts must be turned away before a pixel index is formed. 3e9 is finite but above
    // the 32-bit limit of 2147483647.
    for (const double v : {nan, inf, -inf, 1e300, -1e300, 3e9}) {
        ImageStarObs star;
        EXPECT_FALSE(RefineStarCentroid(image, v, 20, 40, star, 1.0f)) << v;
        EXPECT_FALSE(RefineStarCentroid(image, 20, v, 40, star, 1.0f)) << v;
        EXPECT_EQ(star.id, -1);
    }
    // The sizes derived from the largest radius overflow nothing (the
    // background annulus then lies beyond the image: no measurement).
    ImageStarObs star;
    EXPECT_FALSE(RefineStarCentroid(image, 20, 20, std::numeric_limits<int>::max(), star, 1.0f));
    // This call and the next check no result; they only have to return.
    RefineStarCentroid(image, 20, 20, std::numeric_limits<int>::min(), star, 1.0f);
    RefineStarCentroid(image, 2147483647.0, -2147483647.0, std::numeric_limits<int>::max(), star, 1.0f);
    GrayImage empty;
    EXPECT_FALSE(RefineStarCentroid(empty, 20, 20, 40, star, 1.0f));
    GrayImage colour(16, 16, GrayImage::Bgr24);
    EXPECT_FALSE(RefineStarCentroid(colour, 8, 8, 40, star, 1.0f));
}

}  // namespace
}  // namespace ov
