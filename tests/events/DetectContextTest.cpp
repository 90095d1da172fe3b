/*
 * Checks the image helpers for copying a view, preparing a gray target and encoding to PNG. The
 * tests run them on patterned images and compare pixels or layout. They also pass empty images or
 * sizes, which have to give a null image, false or an empty buffer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "events/DetectContext.h"

namespace {

using ov::EventImage;

// Values differ between neighbouring bytes and rows, so a shifted row or swapped channel shows up.
// The cast keeps the low eight bits once the sum passes 255.
EventImage Pattern(size_t width, size_t height, EventImage::Format format)
{
    EventImage image(width, height, format);
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < image.RowBytes(); ++x) {
            image.Row(y)[x] = static_cast<uint8_t>(x * 3 + y * 11);
        }
    }
    return image;
}

bool SamePixels(const EventImage& a, const EventImage& b)
{
    // Images of different size or format stop here, so memcmp below compares rows of equal length.
    // Stride padding is left out.
    if (!Simd::Compatible(a, b)) {
        return false;
    }
    for (size_t y = 0; y < a.height; ++y) {
        if (std::memcmp(a.Row(y), b.Row(y), a.RowBytes()) != 0) {
            return false;
        }
    }
    return true;
}

TEST(EventImages, CloneViewCopiesRowsIntoAnAlignedStride)
{
    const EventImage frame = Pattern(37, 9, EventImage::Bgr24);
    // A region looks at the frame with the frame's stride; the copy is packed.
    const EventImage region = frame.Region(3, 2, 20, 7);
    const EventImage copy = ov::CloneView(region);
    ASSERT_NE(copy.data, nullptr);
    EXPECT_TRUE(copy.Owner());
    EXPECT_EQ(copy.width, 17u);
    EXPECT_EQ(copy.height, 5u);
    EXPECT_EQ(static_cast<size_t>(copy.stride), SimdAlign(17 * 3, SimdAlignment()));
    EXPECT_TRUE(SamePixels(copy, region));
    EXPECT_NE(copy.data, region.data);

    EXPECT_EQ(ov::CloneView(EventImage()).data, nullptr);
    // Left and right are both 3, which makes a view of zero width.
    EXPECT_EQ(ov::CloneView(frame.Region(3, 2, 3, 7)).data, nullptr);
}

TEST(EventImages, AllocateRecalibrationGrayGivesAFreshGrayImageOrRefuses)
{
    ov::DetectContext ctx;
    // Starts with another size and format to show that the old image is replaced.
    EventImage target = Pattern(8, 8, EventImage::Bgr24);
    ASSERT_TRUE(ov::AllocateRecalibrationGray(ctx, 41, 7, target));
    EXPECT_EQ(target.format, EventImage::Gray8);
    EXPECT_EQ(target.width, 41u);
    EXPECT_EQ(target.height, 7u);
    EXPECT_EQ(static_cast<size_t>(target.stride), SimdAlign(41, SimdAlignment()));
    EXPECT_TRUE(target.Owner());

    for (const auto& [w, h] : {std::pair{0, 5}, {5, 0}, {-3, 5}, {5, -1}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        EXPECT_FALSE(ov::AllocateRecalibrationGray(ctx, w, h, target));
        // A refusal must also drop the image left by the successful call above.
        EXPECT_EQ(target.data, nullptr);
    }
}

TEST(EventImages, EncodeImageGivesAPngThatDecodesToTheSamePixels)
{
    for (const auto format : {EventImage::Gray8, EventImage::Bgr24}) {
        SCOPED_TRACE(format);
        const EventImage image = Pattern(23, 11, format);
        const std::vector<uint8_t> png = ov::EncodeImage(image, SimdImageFilePng, 7);
        ASSERT_GT(png.size(), 8u);
        // A PNG signature carries the letters PNG from its second byte on.
        EXPECT_EQ(png[1], 'P');
        size_t stride = 0, width = 0, height = 0;
        SimdPixelFormatType decodedFormat = static_cast<SimdPixelFormatType>(image.format);
        uint8_t* pixels = SimdImageLoadFromMemory(png.data(), png.size(), &stride, &width, &height, &decodedFormat);
        ASSERT_NE(pixels, nullptr);
        // Borrows the decoder's buffer, which therefore has to be freed after the comparison.
        const EventImage decoded(width, height, static_cast<ptrdiff_t>(stride),
                                 static_cast<EventImage::Format>(decodedFormat), pixels);
        EXPECT_TRUE(SamePixels(decoded, image));
        SimdFree(pixels);
    }
    EXPECT_TRUE(ov::EncodeImage(EventImage(), SimdImageFilePng, 7).empty());
    EXPECT_TRUE(ov::EncodeImage(Pattern(4, 4, EventImage::Gray8).Region(0, 0, 0, 4), SimdImageFilePng, 7).empty());
}

}  // namespace
