// Hostile bytes arriving as MJPEG frames: each costs a few MiB at most and
// leaves no trace on the frames that follow it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "CameraTestFrames.h"
#include "frames/FrameBundle.h"
#include "support/BadInput.h"
#include "support/LogCapture.h"

namespace ov {
namespace {

using Image = FrameBundle::Image;
namespace ff = frame_format;

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;

std::shared_ptr<FrameBundle> Mjpeg(const std::vector<uint8_t>& bytes)
{
    return FrameBundle::FromRaw(bytes.data(), static_cast<int32_t>(bytes.size()), kWidth, kHeight, ff::kMjpeg);
}

// A plane's pixel rows, without the padding past each row.
std::vector<uint8_t> Pixels(const Image& plane)
{
    std::vector<uint8_t> pixels;
    const size_t rowBytes = plane.width * (plane.format == Image::Bgr24 ? 3 : 1);
    for (size_t y = 0; y < plane.height; ++y) {
        pixels.insert(pixels.end(), plane.Row(y), plane.Row(y) + rowBytes);
    }
    return pixels;
}

TEST(FrameBundleBadInput, EveryHostileFileCostsAFewMiBAsAFrame)
{
    test::LogCapture log;  // refused frames are logged
    for (const auto& file : test::BadInputFiles()) {
        const int64_t growth = test::PeakResidentGrowth([&] {
            auto bundle = Mjpeg(file.bytes);
            if (bundle) {
                // None of them is a whole 640x480 picture.
                EXPECT_EQ(bundle->Gray8().data, nullptr) << file.name;
                EXPECT_EQ(bundle->BGR24().data, nullptr) << file.name;
            }
        });
        if (growth < 0) {
            GTEST_SKIP() << "the kernel does not let the peak resident size be reset";
        }
        EXPECT_LT(growth, int64_t{16} << 20) << file.name;
    }
}

// Bad, good, bad, good on one thread: every good frame's planes are those a
// thread that never saw a bad frame makes, and they show the sky.
TEST(FrameBundleBadInput, GoodFramesAfterBadOnesDecodeUnharmed)
{
    test::LogCapture log;
    const test::SkyFrame sky = test::BgrSky(kWidth, kHeight);
    const std::vector<uint8_t> good = test::EncodeJpeg(sky, 90);
    std::vector<uint8_t> gray, bgr;
    std::thread fresh([&] {
        auto bundle = Mjpeg(good);
        ASSERT_NE(bundle, nullptr);
        gray = Pixels(bundle->Gray8());
        bgr = Pixels(bundle->BGR24());
    });
    fresh.join();
    ASSERT_EQ(gray.size(), size_t(kWidth) * kHeight);
    ASSERT_EQ(bgr.size(), size_t(kWidth) * kHeight * 3);
    const test::SkyFrame skyGray = test::GrayOf(sky);
    int worst = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            worst = std::max(worst, std::abs(int(gray[size_t(y) * kWidth + x]) - int(skyGray.At(x, y))));
        }
    }
    EXPECT_LE(worst, 24);

    for (const auto& bad : test::BadInputFiles("jpeg-")) {
        for (int round = 0; round < 2; ++round) {
            if (auto broken = Mjpeg(bad.bytes)) {
                EXPECT_EQ(broken->Gray8().data, nullptr) << bad.name;
                EXPECT_EQ(broken->BGR24().data, nullptr) << bad.name;
            }
            auto bundle = Mjpeg(good);
            ASSERT_NE(bundle, nullptr);
            EXPECT_EQ(Pixels(bundle->Gray8()), gray) << "after " << bad.name;
            EXPECT_EQ(Pixels(bundle->BGR24()), bgr) << "after " << bad.name;
        }
    }
}

}  // namespace
}  // namespace ov
