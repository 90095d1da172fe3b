/*
 * Checks how a FrameBundle turns one frame, given as raw bytes or as finished images, into a gray
 * and a BGR plane. Synthetic skies are padded, packed or JPEG-encoded into an input, a bundle is
 * built from it, and its planes are compared with reference bytes or a direct decode.
 * GetMemoryStats tells which planes exist at that moment, so tests of laziness read it before the
 * Gray8 or BGR24 call that would make one. Refusal tests compare the static refusal count with a
 * value read beforehand, because earlier tests raise it too.
 */
#include "frames/FrameBundle.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>

#include "CameraTestFrames.h"
#include "frames/ToGray8.h"
#include "support/LogCapture.h"

namespace ov {
namespace {

using Image = FrameBundle::Image;
namespace ff = frame_format;
using test::SkyFrame;

// Frame bytes with rows padded to `stride`.
std::vector<uint8_t> Padded(const SkyFrame& f, size_t stride)
{
    // Padding holds 0x5A rather than zero, so a plane that mistakes padding for pixels is likely
    // to show it. The stride must be at least f.stride, or the copy of the last row would run past
    // the vector.
    std::vector<uint8_t> bytes(stride * static_cast<size_t>(f.height), 0x5A);
    for (int y = 0; y < f.height; ++y) {
        std::memcpy(bytes.data() + stride * static_cast<size_t>(y), f.Row(y), f.stride);
    }
    return bytes;
}

// The stride expected of planes the bundle allocates itself: the row bytes rounded up to the Simd
// library's alignment. That alignment depends on the CPU, so tests compute the value instead of
// writing a number; with 64, a row of 96 bytes takes 128.
size_t Aligned(size_t rowBytes)
{
    return SimdAlign(rowBytes, SimdAlignment());
}

// Each side steps by its own stride and only the pixel bytes are compared, so padding may differ.
// An image of height zero compares equal, so a true result alone does not prove that a plane
// exists.
bool SameRows(const Image& image, const uint8_t* bytes, size_t stride)
{
    for (size_t y = 0; y < image.height; ++y) {
        if (std::memcmp(image.Row(y), bytes + y * stride, image.RowBytes()) != 0) {
            return false;
        }
    }
    return true;
}

TEST(FrameBundleTest, RawBgrFrameServesItsBytesAsTheBgrPlane)
{
    const SkyFrame sky = test::BgrSky(37, 21);
    // A row is 3 * 37 = 111 pixel bytes plus 5 of padding, 116 in all, which is neither tight nor
    // a multiple of 16.
    const size_t stride = 3 * 37 + 5;
    const std::vector<uint8_t> raw = Padded(sky, stride);
    FrameBundle bundle(raw.data(), static_cast<int32_t>(stride), 37, 21, ff::kBgr24);

    const Image& bgr = bundle.BGR24();
    EXPECT_EQ(bgr.data, bundle.RawData());
    EXPECT_NE(bundle.RawData(), raw.data());  // the bundle's own copy
    EXPECT_EQ(bgr.width, 37u);
    EXPECT_EQ(bgr.stride, static_cast<ptrdiff_t>(stride));
    EXPECT_TRUE(SameRows(bgr, raw.data(), stride));
    // Read before Gray8 is called, so grayReady is still false. The BGR plane shares the raw
    // buffer, and its 116 * 21 = 2436 bytes are reported under both rawBytes and bgrCacheBytes.
    const FrameBundle::MemoryStats stats = bundle.GetMemoryStats();
    EXPECT_EQ(stats.rawBytes, stride * 21);
    EXPECT_EQ(stats.bgrCacheBytes, stride * 21);
    EXPECT_TRUE(stats.bgrReady);
    EXPECT_FALSE(stats.grayReady);

    // The reference is converted straight from the caller's buffer into tight rows of 37 bytes,
    // while the bundle's plane has an aligned stride.
    std::vector<uint8_t> expected(37 * 21);
    SimdBgrToGray(raw.data(), stride, 37, 21, expected.data(), 37);
    const Image& gray = bundle.Gray8();
    EXPECT_EQ(gray.stride, static_cast<ptrdiff_t>(Aligned(37)));
    EXPECT_TRUE(SameRows(gray, expected.data(), 37));
}

TEST(FrameBundleTest, BgrImageBundleCountsOwnedBytesOnceAndConvertsGrayOnDemand)
{
    const SkyFrame sky = test::BgrSky(50, 30);
    Image image = test::ImageOf(sky);
    // Pointer and stride are read before the move, which leaves the image empty. Finding the same
    // address in RawData and BGR24 afterwards shows that the pixels were handed over and not
    // copied.
    const uint8_t* pixels = image.data;
    const auto imageStride = static_cast<uint64_t>(image.stride);
    FrameBundle bundle(std::move(image));
    EXPECT_EQ(image.data, nullptr);
    EXPECT_EQ(bundle.width, 50);
    EXPECT_EQ(bundle.height, 30);
    EXPECT_EQ(bundle.rawFormat, ff::kBgr24);
    EXPECT_EQ(bundle.RawData(), pixels);
    EXPECT_EQ(bundle.BGR24().data, pixels);

    // Pixels taken over with an image are counted as bgrOwnedBytes and not a second time as raw or
    // cache bytes.
    FrameBundle::MemoryStats stats = bundle.GetMemoryStats();
    EXPECT_EQ(stats.rawBytes, 0u);
    EXPECT_EQ(stats.bgrOwnedBytes, 30 * imageStride);
    EXPECT_EQ(stats.bgrCacheBytes, 0u);
    EXPECT_EQ(stats.grayCacheBytes, 0u);
    EXPECT_TRUE(stats.bgrReady);
    EXPECT_FALSE(stats.grayReady);

    // Called for its effect alone: it makes the gray plane, whose cost then appears as 30 rows of
    // the aligned 50-byte stride.
    bundle.Gray8();
    stats = bundle.GetMemoryStats();
    EXPECT_EQ(stats.grayCacheBytes, Aligned(50) * 30);
    EXPECT_TRUE(stats.grayReady);
}

TEST(FrameBundleTest, RawGrayFrameIsItsOwnGrayPlaneAndSpreadsToBgr)
{
    const SkyFrame sky = test::GraySky(33, 9);
    const size_t stride = 40;
    const std::vector<uint8_t> raw = Padded(sky, stride);
    FrameBundle bundle(raw.data(), static_cast<int32_t>(stride), 33, 9, ff::kGray8);
    // Ready before any plane is asked for, because the raw bytes already are the gray plane.
    EXPECT_TRUE(bundle.GetMemoryStats().grayReady);
    EXPECT_EQ(bundle.Gray8().data, bundle.RawData());
    EXPECT_TRUE(SameRows(bundle.Gray8(), raw.data(), stride));

    const Image& bgr = bundle.BGR24();
    ASSERT_NE(bgr.data, nullptr);
    for (size_t y = 0; y < 9; ++y) {
        for (size_t x = 0; x < 33; ++x) {
            // The raw side is indexed by its 40-byte stride and the BGR side by three bytes a
            // pixel, so the last pixel, x = 32, is compared at bytes 96 to 98 of its row.
            const uint8_t g = raw[y * stride + x];
            ASSERT_EQ(bgr.Row(y)[3 * x], g);
            ASSERT_EQ(bgr.Row(y)[3 * x + 1], g);
            ASSERT_EQ(bgr.Row(y)[3 * x + 2], g);
        }
    }
}

TEST(FrameBundleTest, PackedFramesGiveTheLumaAsGrayAndTheSameBgrInBothByteOrders)
{
    // Widths 16 and 64 are whole blocks of 16 pixels. The odd widths 17 and 31 leave a remainder
    // and end in the middle of a two-pixel 4:2:2 group.
    for (int width : {16, 17, 31, 64}) {
        const SkyFrame sky = test::GraySky(width, 12, static_cast<uint64_t>(width));
        // Two bytes a pixel plus 8 spare. At width 17 that is 42 bytes, enough for the 36 that
        // nine whole pixel pairs take.
        const size_t stride = 2 * static_cast<size_t>(width) + 8;
        const std::vector<uint8_t> uyvy = test::PackYuv422(sky, true, stride, 140);
        const std::vector<uint8_t> yuyv = test::PackYuv422(sky, false, stride, 140);
        FrameBundle a(uyvy.data(), static_cast<int32_t>(stride), width, 12, ff::kUyvy);
        FrameBundle b(yuyv.data(), static_cast<int32_t>(stride), width, 12, ff::kYuyv);

        std::vector<uint8_t> expected(static_cast<size_t>(width) * 12);
        // One reference serves both byte orders, since both frames were packed from the same sky.
        UyvyToGray8(uyvy.data(), stride, static_cast<size_t>(width), 12, expected.data(), static_cast<size_t>(width));
        EXPECT_TRUE(SameRows(a.Gray8(), expected.data(), static_cast<size_t>(width))) << width;
        EXPECT_TRUE(SameRows(b.Gray8(), expected.data(), static_cast<size_t>(width))) << width;

        // The YUYV path splits into planes first; an odd width's last pixel
        // must keep its own luma there too.
        const Image& bgrA = a.BGR24();
        const Image& bgrB = b.BGR24();
        ASSERT_NE(bgrA.data, nullptr);
        ASSERT_NE(bgrB.data, nullptr);
        for (size_t y = 0; y < 12; ++y) {
            ASSERT_EQ(std::memcmp(bgrA.Row(y), bgrB.Row(y), bgrA.RowBytes()), 0) << "width " << width << " row " << y;
        }
    }
}

TEST(FrameBundleTest, GrayImageBundleWithAnotherCodeStillGivesBgr)
{
    const SkyFrame sky = test::GraySky(20, 10);
    // The image is gray although the code says kUyvy. BGR has to come from the gray image, as
    // there are no raw bytes to unpack; the null RawData at the end confirms that.
    FrameBundle bundle(test::ImageOf(sky), ff::kUyvy);
    const Image& bgr = bundle.BGR24();
    ASSERT_NE(bgr.data, nullptr);
    // Byte 3 * 7 + 2 = 23 is the third channel of pixel (7, 3), which repeats the gray value.
    EXPECT_EQ(bgr.Row(3)[3 * 7 + 2], sky.At(7, 3));
    EXPECT_EQ(bundle.RawData(), nullptr);
}

TEST(FrameBundleTest, BothImagesAreReadyWithoutConversion)
{
    const SkyFrame gray = test::GraySky(24, 8), bgr = test::BgrSky(24, 8);
    Image g = test::ImageOf(gray), c = test::ImageOf(bgr);
    const uint8_t* gp = g.data;
    const uint8_t* cp = c.data;
    // Saved before the moves, like the two addresses. With both images given and the code kBgr24,
    // RawStride reports the stride of the BGR image.
    const auto bgrStride = static_cast<int32_t>(c.stride);
    FrameBundle bundle(std::move(g), std::move(c), ff::kBgr24);
    EXPECT_EQ(bundle.RawStride(), bgrStride);
    EXPECT_EQ(bundle.Gray8().data, gp);
    EXPECT_EQ(bundle.BGR24().data, cp);
    const FrameBundle::MemoryStats stats = bundle.GetMemoryStats();
    // Both planes arrived finished, so neither may cost any cache bytes.
    EXPECT_EQ(stats.grayCacheBytes + stats.bgrCacheBytes, 0u);
    EXPECT_TRUE(stats.grayReady && stats.bgrReady);
}

TEST(FrameBundleTest, TakeGray8HandsOverTheGrayImageOnlyOfAGrayImageBundle)
{
    const SkyFrame gray = test::GraySky(24, 8), bgr = test::BgrSky(24, 8);
    Image g = test::ImageOf(gray);
    const uint8_t* gp = g.data;
    FrameBundle grayBundle(std::move(g), ff::kGray8);
    // Taking moves the image out: the address stays the same, and the bundle is left without a
    // gray plane. Later Gray8 and TakeGray8 calls then return empty images instead of making a new
    // one.
    const Image taken = grayBundle.TakeGray8();
    EXPECT_EQ(taken.data, gp);
    EXPECT_EQ(taken.width, 24u);
    EXPECT_EQ(grayBundle.Gray8().data, nullptr);
    EXPECT_EQ(grayBundle.GetMemoryStats().grayOwnedBytes, 0u);
    EXPECT_EQ(grayBundle.TakeGray8().data, nullptr);

    // A bundle of a delivered frame keeps its plane, which is made as usual.
    FrameBundle raw(bgr.bytes.data(), static_cast<int32_t>(bgr.stride), bgr.width, bgr.height, ff::kBgr24);
    // Here the refusal is an empty image and not an error, and Gray8 can still make the plane
    // afterwards.
    EXPECT_EQ(raw.TakeGray8().data, nullptr);
    EXPECT_NE(raw.Gray8().data, nullptr);
}

TEST(FrameBundleTest, EnsureFormatMakesOnlyThePlaneAskedFor)
{
    const SkyFrame sky = test::GraySky(32, 8);
    const std::vector<uint8_t> uyvy = test::PackYuv422(sky, true, 64);
    // Code 0 asks for gray and 1 for BGR, as the bundles below show; these three codes match
    // neither and must do nothing. Every code gets a fresh bundle, so no plane is left over from
    // an earlier one.
    for (int32_t code : {-1, 2, 7}) {
        FrameBundle bundle(uyvy.data(), 64, 32, 8, ff::kUyvy);
        bundle.EnsureFormat(code);
        const FrameBundle::MemoryStats stats = bundle.GetMemoryStats();
        EXPECT_FALSE(stats.grayReady) << code;
        EXPECT_FALSE(stats.bgrReady) << code;
        EXPECT_EQ(stats.grayCacheBytes + stats.bgrCacheBytes, 0u) << code;
    }
    FrameBundle gray(uyvy.data(), 64, 32, 8, ff::kUyvy);
    gray.EnsureFormat(0);
    EXPECT_TRUE(gray.GetMemoryStats().grayReady);
    EXPECT_FALSE(gray.GetMemoryStats().bgrReady);
    FrameBundle bgr(uyvy.data(), 64, 32, 8, ff::kUyvy);
    bgr.EnsureFormat(1);
    EXPECT_FALSE(bgr.GetMemoryStats().grayReady);
    EXPECT_TRUE(bgr.GetMemoryStats().bgrReady);
    // A row of 32 pixels is 96 bytes before alignment, and there are 8 rows.
    EXPECT_EQ(bgr.GetMemoryStats().bgrCacheBytes, Aligned(96) * 8);
}

TEST(FrameBundleTest, MjpegDecodesToBothPlanesAtTheAnnouncedSize)
{
    const SkyFrame sky = test::GraySky(64, 48);
    const std::vector<uint8_t> jpeg = test::EncodeJpeg(sky, 95);
    FrameBundle bundle(jpeg.data(), static_cast<int32_t>(jpeg.size()), 64, 48, ff::kMjpeg);
    // For a compressed frame the stride argument carries the byte count of the JPEG, and RawStride
    // gives it back.
    EXPECT_EQ(bundle.RawStride(), static_cast<int32_t>(jpeg.size()));
    EXPECT_EQ(bundle.GetMemoryStats().rawBytes, jpeg.size());
    const Image& gray = bundle.Gray8();
    ASSERT_NE(gray.data, nullptr);
    EXPECT_EQ(gray.width, 64u);
    EXPECT_EQ(gray.height, 48u);
    // JPEG is lossy, so the test bounds the largest difference of a single pixel instead of asking
    // for equality.
    int worst = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            worst = std::max(worst, std::abs(int(gray.At(x, y)) - int(sky.At(x, y))));
        }
    }
    EXPECT_LE(worst, 12);
    const Image& bgr = bundle.BGR24();
    ASSERT_NE(bgr.data, nullptr);
    EXPECT_EQ(bgr.width, 64u);
    EXPECT_EQ(bgr.height, 48u);
    // The source is gray, so byte 15, the first channel of pixel (5, 10), must equal the decoded
    // gray value exactly and not just within the tolerance.
    EXPECT_EQ(bgr.Row(10)[3 * 5], gray.At(5, 10));
}

// A frame never holds more than the camera announced: a JPEG of another
// size, larger or smaller, is refused like other unusable frames.
TEST(FrameBundleTest, MjpegOfAnotherSizeThanAnnouncedIsRefused)
{
    test::LogCapture log;
    const std::vector<uint8_t> jpeg = test::EncodeJpeg(test::GraySky(64, 48), 95);
    const auto size = static_cast<int32_t>(jpeg.size());
    // The picture is 64x48. The announced sizes are larger on both sides, one row too short, and
    // half as wide, so a mismatch in a single dimension has to be enough.
    for (auto [w, h] : {std::pair{100, 100}, std::pair{64, 47}, std::pair{32, 48}}) {
        const uint64_t before = FrameBundle::Refused();
        EXPECT_EQ(FrameBundle::FromRaw(jpeg.data(), size, w, h, ff::kMjpeg), nullptr) << w << "x" << h;
        EXPECT_THROW(FrameBundle(jpeg.data(), size, w, h, ff::kMjpeg), std::invalid_argument);
        // FromRaw returns null where the constructor throws, and both add one to the count, which
        // makes 2 for each size.
        EXPECT_EQ(FrameBundle::Refused(), before + 2);
    }
    // A refusal is logged only when the count reaches a power of two, so more are provoked until
    // it does: from 6, two more calls give 8. The loop ends because every refused call adds one.
    while (!std::has_single_bit(FrameBundle::Refused())) {
        FrameBundle::FromRaw(jpeg.data(), size, 100, 100, ff::kMjpeg);
    }
    EXPECT_TRUE(log.ContainsFragment("compressed image is 64x48, not the announced size"))
        << fmt::format("{}", fmt::join(log.Texts(), "\n"));
}

TEST(FrameBundleTest, ColourMjpegDecodesToBothPlanes)
{
    const SkyFrame sky = test::BgrSky(40, 24);
    const std::vector<uint8_t> jpeg = test::EncodeJpeg(sky, 95);
    FrameBundle bundle(jpeg.data(), static_cast<int32_t>(jpeg.size()), 40, 24, ff::kMjpeg);
    // BGR is asked for first here and gray second, the reverse of the gray JPEG test above.
    EXPECT_EQ(bundle.BGR24().width, 40u);
    EXPECT_EQ(bundle.Gray8().width, 40u);
    EXPECT_NE(bundle.Gray8().data, nullptr);
}

// The planes hold exactly what the image kit decodes from the frame, at an
// aligned stride, for gray and colour JPEGs whose rows need padding.
TEST(FrameBundleTest, MjpegPlanesAreTheDecoderOutput)
{
    // Rows are 37 and 111 bytes for the first sky, 45 and 135 for the second; none is a multiple
    // of 16.
    for (const SkyFrame& sky : {test::GraySky(37, 23), test::BgrSky(45, 19)}) {
        const std::vector<uint8_t> jpeg = test::EncodeJpeg(sky, 90);
        FrameBundle bundle(jpeg.data(), static_cast<int32_t>(jpeg.size()), sky.width, sky.height, ff::kMjpeg);
        for (SimdPixelFormatType wanted : {SimdPixelFormatGray8, SimdPixelFormatBgr24}) {
            size_t stride = 0, w = 0, h = 0;
            // The loader reads the wanted format from this variable and writes the delivered one
            // back, so it needs a copy of its own.
            SimdPixelFormatType format = wanted;
            // The library allocates the decoded pixels, so SimdFree has to release them. The
            // unique_ptr does that even when a failed ASSERT leaves the test early.
            std::unique_ptr<uint8_t, void (*)(void*)> decoded(
                SimdImageLoadFromMemory(jpeg.data(), jpeg.size(), &stride, &w, &h, &format), SimdFree);
            ASSERT_NE(decoded, nullptr);
            const Image& plane = wanted == SimdPixelFormatGray8 ? bundle.Gray8() : bundle.BGR24();
            ASSERT_NE(plane.data, nullptr);
            EXPECT_EQ(plane.format, static_cast<Image::Format>(wanted));
            EXPECT_EQ(plane.width, w);
            EXPECT_EQ(plane.height, h);
            // The plane has the bundle's aligned stride, while the decoder reports its own in
            // stride, so the two buffers can only be compared row by row.
            EXPECT_EQ(static_cast<size_t>(plane.stride), Aligned(plane.RowBytes()));
            EXPECT_TRUE(SameRows(plane, decoded.get(), stride)) << sky.channels << " channels, format " << wanted;
        }
        // Read after the loop has asked for both formats, so both caches are filled. For the first
        // sky that is 23 rows of the aligned 37 and 111 bytes.
        const FrameBundle::MemoryStats stats = bundle.GetMemoryStats();
        EXPECT_EQ(stats.grayCacheBytes, Aligned(static_cast<size_t>(sky.width)) * static_cast<size_t>(sky.height));
        EXPECT_EQ(stats.bgrCacheBytes, Aligned(3 * static_cast<size_t>(sky.width)) * static_cast<size_t>(sky.height));
    }
}

TEST(FrameBundleTest, CorruptMjpegGivesEmptyPlanesEveryTime)
{
    std::vector<uint8_t> jpeg = test::EncodeJpeg(test::GraySky(32, 32));
    jpeg.resize(jpeg.size() / 3);  // cut short
    jpeg[3] ^= 0xFF;               // and a damaged header
    // Construction must succeed here. Unlike a readable JPEG of another size, this damaged one is
    // accepted and fails only when a plane is asked for.
    FrameBundle bundle(jpeg.data(), static_cast<int32_t>(jpeg.size()), 32, 32, ff::kMjpeg);
    // The second pass shows that a failed decode is not mistaken for a finished plane on later
    // calls.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(bundle.Gray8().data, nullptr);
        EXPECT_EQ(bundle.Gray8().width, 0u);
        EXPECT_EQ(bundle.BGR24().data, nullptr);
        EXPECT_EQ(bundle.BGR24().height, 0u);
    }
    const FrameBundle::MemoryStats stats = bundle.GetMemoryStats();
    EXPECT_FALSE(stats.grayReady);
    EXPECT_FALSE(stats.bgrReady);

    // These bytes lack even the FF D8 marker that starts a JPEG.
    const std::vector<uint8_t> garbage(100, 0x42);
    FrameBundle other(garbage.data(), 100, 32, 32, ff::kMjpeg);
    EXPECT_EQ(other.Gray8().data, nullptr);
    EXPECT_EQ(other.BGR24().data, nullptr);
}

// One set of arguments that must be refused, and in what the reason the log has to give. With
// nullPixels set, a null pointer is passed instead of the test's buffer; the numbers are passed on
// unchanged.
struct BadFrame {
    const char* what;
    bool nullPixels;
    int32_t stride, width, height, format;
};

class FrameBundleRefusal : public testing::TestWithParam<BadFrame> {};

TEST_P(FrameBundleRefusal, UnusableSizesAreRefusedCountedAndLogged)
{
    const BadFrame c = GetParam();
    // The checks have to come before any copying: a stride of 29 over 10 rows claims 290 bytes,
    // and reading those would run past this buffer.
    const std::vector<uint8_t> bytes(64, 1);  // far fewer than any bad claim
    const uint8_t* pixels = c.nullPixels ? nullptr : bytes.data();
    test::LogCapture log;
    const uint64_t before = FrameBundle::Refused();
    EXPECT_EQ(FrameBundle::FromRaw(pixels, c.stride, c.width, c.height, c.format), nullptr);
    EXPECT_EQ(FrameBundle::Refused(), before + 1);
    EXPECT_THROW(FrameBundle(pixels, c.stride, c.width, c.height, c.format), std::invalid_argument);
    EXPECT_EQ(FrameBundle::Refused(), before + 2);
    // The log thins out to the counts that are powers of two.
    while (!std::has_single_bit(FrameBundle::Refused())) {
        FrameBundle::FromRaw(pixels, c.stride, c.width, c.height, c.format);
    }
    // The expected text contains the count at which the loop stopped, for example 8, so an entry
    // left by an earlier refusal does not match.
    EXPECT_TRUE(log.ContainsFragment(fmt::format("): {}; {} refused so far", c.what, FrameBundle::Refused())))
        << fmt::format("{}", fmt::join(log.Texts(), "\n"));
}

// Limits are tested closely where possible: 10 BGR pixels need 30 bytes and get 29, 10 packed
// pixels need 20 and get 19. Sides of 16000 pass the range check that 20000 fails, so that frame
// is refused for its total, 2000000000 * 16000 bytes. For MJPEG the stride is the compressed size,
// here 0 or -5.
INSTANTIATE_TEST_SUITE_P(Frames, FrameBundleRefusal,
                         testing::Values(BadFrame{"no pixels", true, 30, 10, 10, ff::kBgr24},
                                         BadFrame{"size out of range", false, 30, 0, 10, ff::kBgr24},
                                         BadFrame{"size out of range", false, 30, 10, -1, ff::kGray8},
                                         BadFrame{"size out of range", false, 100000, 20000, 1, ff::kGray8},
                                         BadFrame{"stride shorter than a row", false, 29, 10, 10, ff::kBgr24},
                                         BadFrame{"stride shorter than a row", false, 19, 10, 10, ff::kUyvy},
                                         BadFrame{"stride shorter than a row", false, 19, 10, 10, ff::kYuyv},
                                         BadFrame{"stride shorter than a row", false, -30, 10, 10, ff::kBgr24},
                                         BadFrame{"frame too large", false, 2000000000, 16000, 16000, ff::kGray8},
                                         BadFrame{"compressed size out of range", false, 0, 640, 480, ff::kMjpeg},
                                         BadFrame{"compressed size out of range", false, -5, 640, 480, ff::kMjpeg},
                                         BadFrame{"unknown format", false, 30, 10, 10, 5}),
                         [](const testing::TestParamInfo<BadFrame>& info) {
                             // Numbered names, because the reason texts repeat and contain spaces,
                             // and gtest wants unique names without them.
                             return "case" + std::to_string(info.index);
                         });

TEST(FrameBundleTest, ImagesOfTheWrongFormatAreRefused)
{
    // With no code given the image must be BGR, so a gray one throws, as does a BGR image declared
    // as gray.
    EXPECT_THROW(FrameBundle(test::ImageOf(test::GraySky(8, 8))), std::invalid_argument);
    EXPECT_THROW(FrameBundle(test::ImageOf(test::BgrSky(8, 8)), ff::kGray8), std::invalid_argument);
    // An empty image is no error: the bundle simply has no pixels.
    FrameBundle empty(Image{}, ff::kGray8);
    EXPECT_EQ(empty.Gray8().data, nullptr);
    EXPECT_EQ(empty.BGR24().data, nullptr);
}

}  // namespace
}  // namespace ov
