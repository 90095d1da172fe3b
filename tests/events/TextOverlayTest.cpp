// The text overlay: band geometry, argument checks, text decoding and the
// exact blend of letters and outline.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "events/TextOverlay.h"
#include "simd/SimdLib.h"

namespace ov {
namespace {

// A packed test image with a stride wider than its rows, filled with one
// value (the padding with another, to catch writes beyond a row).
struct Image {
    // The order of these members matters: the constructor sizes `bytes` with `stride`, and members
    // are initialised in the order of their declaration.
    int32_t width, height, channels, stride;
    std::vector<uint8_t> bytes;

    Image(int32_t w, int32_t h, int32_t c, uint8_t fill)
        : width(w), height(h), channels(c), stride(w * c + 5), bytes(static_cast<std::size_t>(stride) * h, 0xA5)
    {
        // Fills w * c bytes of each row and leaves its 5 padding bytes at 0xA5.
        for (int32_t y = 0; y < h; ++y)
            std::fill_n(Row(y), w * c, fill);
    }
    uint8_t* Row(int32_t y) { return bytes.data() + static_cast<std::size_t>(y) * stride; }
    uint8_t At(int32_t x, int32_t y, int32_t c = 0) const
    {
        return bytes[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels + c];
    }
    // Passes the padded stride, so an overlay that assumed packed rows would draw in the wrong
    // place.
    bool Draw(const char* text) { return OverlayTextBottomLeft(bytes.data(), stride, width, height, channels, text); }
    // Rightmost column any channel of which differs from `other`; -1 if none.
    int32_t LastChangedColumn(const Image& other) const
    {
        // -1 lets a caller tell an unchanged image from a change in column 0.
        int32_t last = -1;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                for (int32_t c = 0; c < channels; ++c)
                    if (At(x, y, c) != other.At(x, y, c))
                        last = std::max(last, x);
        return last;
    }
};

TEST(TextOverlay, BandSizesFollowTheImageHeight)
{
    // In the table the font size stays between 14 and 40 and the margin does not go below 4. The
    // band is line height plus margin plus 4, but no higher than the image: 48 + 18 + 4 = 70 at
    // height 1080, and 22 + 4 + 4 = 30 is cut to 10 at height 10.
    const struct {
        int32_t height;
        float fontSize;
        int32_t margin, lineHeight, bandHeight;
    } cases[] = {
        {1080, 30.0f, 18, 48, 70}, {480, 14.0f, 8, 22, 34}, {2160, 40.0f, 36, 64, 104},
        {50, 14.0f, 4, 22, 30},    {10, 14.0f, 4, 22, 10},
    };
    for (const auto& c : cases) {
        const OverlayMetrics m = OverlayMetricsForHeight(c.height);
        EXPECT_FLOAT_EQ(m.fontSize, c.fontSize) << c.height;
        EXPECT_EQ(m.margin, c.margin) << c.height;
        EXPECT_EQ(m.lineHeight, c.lineHeight) << c.height;
        EXPECT_EQ(m.bandHeight, c.bandHeight) << c.height;
    }
}

// The text mixes tall and descending characters, so that both the upper and the lower edge of the
// band are put to the test.
TEST(TextOverlay, DrawsOnlyInsideTheBand)
{
    for (const auto& [w, h] : {std::pair{1920, 1080}, {640, 480}, {3840, 2160}, {100, 50}}) {
        Image image(w, h, 3, 60);
        const Image before = image;
        ASSERT_TRUE(image.Draw("Mg|Wy 2025-08-12"));
        const int32_t band = OverlayMetricsForHeight(h).bandHeight;
        // The starting values fit an image without changes: the last row stays -1 and fails the
        // check that something is drawn.
        int32_t firstChangedRow = h, lastChangedRow = -1;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w * 3; ++x)
                if (image.Row(y)[x] != before.bytes[static_cast<std::size_t>(y) * image.stride + x]) {
                    firstChangedRow = std::min(firstChangedRow, y);
                    lastChangedRow = std::max(lastChangedRow, y);
                }
        EXPECT_GE(firstChangedRow, h - band) << w << "x" << h;
        EXPECT_LT(lastChangedRow, h) << w << "x" << h;
        EXPECT_GT(lastChangedRow, h - band) << w << "x" << h << ": something is drawn";
        // The padding behind each row is never written.
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = w * 3; x < image.stride; ++x)
                ASSERT_EQ(image.Row(y)[x], 0xA5);
    }
}

// Each call spoils one argument of a call that would otherwise draw, and the final comparison
// covers the padding as well as the pixels.
TEST(TextOverlay, RefusesUnusableArgumentsAndLeavesTheImage)
{
    Image image(64, 64, 3, 77);
    const std::vector<uint8_t> before = image.bytes;
    const char* text = "M";
    EXPECT_FALSE(OverlayTextBottomLeft(image.bytes.data(), image.stride, 64, 64, 0, text));
    EXPECT_FALSE(OverlayTextBottomLeft(image.bytes.data(), image.stride, 64, 64, 4, text));
    EXPECT_FALSE(OverlayTextBottomLeft(nullptr, image.stride, 64, 64, 3, text));
    EXPECT_FALSE(OverlayTextBottomLeft(image.bytes.data(), image.stride, 64, 64, 3, nullptr));
    EXPECT_FALSE(OverlayTextBottomLeft(image.bytes.data(), image.stride, 64, 64, 3, ""));
    EXPECT_FALSE(OverlayTextBottomLeft(image.bytes.data(), 0, 64, 64, 3, text));
    EXPECT_FALSE(OverlayTextBottomLeft(image.bytes.data(), image.stride, 0, 64, 3, text));
    EXPECT_FALSE(OverlayTextBottomLeft(image.bytes.data(), image.stride, 64, -1, 3, text));
    // One byte less than a packed row of 192.
    EXPECT_FALSE(OverlayTextBottomLeft(image.bytes.data(), 64 * 3 - 1, 64, 64, 3, text));
    // None of these bytes can occur in UTF-8, so no character is left, which counts as having no
    // text.
    EXPECT_FALSE(image.Draw("\xFF\xFF\xFF"));
    EXPECT_EQ(image.bytes, before);
}

// At height 10 the margin is 4, so a glyph has to end by column 6, too early for an M of 14
// pixels. Running out of room is not an error, unlike unusable arguments.
TEST(TextOverlay, LetterThatDoesNotFitDrawsNothingButSucceeds)
{
    Image image(10, 10, 1, 90);
    const std::vector<uint8_t> before = image.bytes;
    EXPECT_TRUE(image.Draw("M"));
    EXPECT_EQ(image.bytes, before);
}

// 0xC3 opens a two-byte sequence, but 0x41 is no continuation byte. Only the lead byte may be
// dropped: the 0x41 has to be read again as an A, so both images come out the same.
TEST(TextOverlay, BrokenUtf8SequenceDropsItsLeadByte)
{
    Image broken(200, 60, 1, 40), plain(200, 60, 1, 40);
    ASSERT_TRUE(broken.Draw("\xC3\x41"));
    ASSERT_TRUE(plain.Draw("A"));
    EXPECT_EQ(broken.bytes, plain.bytes);
}

TEST(TextOverlay, MissingGlyphAdvancesThePen)
{
    // U+0378 is unassigned, so the font has no glyph for it.
    ASSERT_EQ(stbtt_FindGlyphIndex(&GetOverlayFont().info, 0x378), 0);
    Image untouched(400, 60, 1, 40), withGap(400, 60, 1, 40), without(400, 60, 1, 40);
    // 0xCD 0xB8 encodes 0x0D * 64 + 0x38 = 0x378. The literal is split because the A after \xB8
    // would otherwise be read as another hex digit.
    ASSERT_TRUE(
        withGap.Draw("A\xCD\xB8"
                     "A"));
    ASSERT_TRUE(without.Draw("AA"));
    // Had the missing glyph been skipped without an advance, both texts would end in the same
    // column. The 3 columns ask for a visible gap.
    EXPECT_GT(withGap.LastChangedColumn(untouched), without.LastChangedColumn(untouched) + 3);
}

// Twenty letters cannot fit into 120 columns. Some must still be drawn, and the drawing has to
// stop before the right margin.
TEST(TextOverlay, TextWiderThanTheImageStopsAtTheMargin)
{
    Image image(120, 60, 1, 40);
    const Image before = image;
    ASSERT_TRUE(image.Draw("MMMMMMMMMMMMMMMMMMMM"));
    const int32_t margin = OverlayMetricsForHeight(60).margin;
    EXPECT_GE(image.LastChangedColumn(before), 0);
    // The last glyph ends by W - m; its outline may reach one column beyond.
    EXPECT_LE(image.LastChangedColumn(before), 120 - margin + 1);
}

// On a black image the result is the coverage itself (255 a / 255); from it
// the outline is the 3 x 3 maximum, and every pixel of any other image must
// follow the blend exactly.
TEST(TextOverlay, BlendsLettersAndOutlineExactly)
{
    const int32_t w = 400, h = 1080;
    const char* text = "Mg 12:34";
    for (const int32_t channels : {1, 3}) {
        // The black image yields the coverage at each pixel, and the gray one is checked against
        // the blend computed from it. Both must have the same size and text for their pixels to
        // correspond.
        Image coverage(w, h, channels, 0), image(w, h, channels, 100);
        ASSERT_TRUE(coverage.Draw(text));
        ASSERT_TRUE(image.Draw(text));
        bool sawFull = false, sawOutlineOnly = false, sawPartial = false;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const uint32_t a = coverage.At(x, y);
                uint32_t o = 0;
                for (int32_t dy = -1; dy <= 1; ++dy) {
                    for (int32_t dx = -1; dx <= 1; ++dx) {
                        // Neighbours beyond the image's edge count as no coverage.
                        if (x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h)
                            o = std::max<uint32_t>(o, coverage.At(x + dx, y + dy));
                    }
                }
                if (a == 255)
                    o = 255;
                // The outline first darkens the gray, then the letter mixes in white, and both
                // divisions round down. With o = 128 and a = 64, 100 * 127 / 255 gives 49, and
                // (255 * 64 + 49 * 191) / 255 gives 100. The overlay must round in the same two
                // steps to match exactly.
                const uint32_t expected = o == 0 ? 100 : (255 * a + (100 * (255 - o) / 255) * (255 - a)) / 255;
                for (int32_t c = 0; c < channels; ++c)
                    ASSERT_EQ(image.At(x, y, c), expected) << x << "," << y << " channel " << c;
                // Under a full outline a gray 100 becomes the coverage: 255 under
                // a letter, 0 on its outline, 128 at coverage 128.
                if (o == 255) {
                    ASSERT_EQ(image.At(x, y), a);
                }
                // These flags make sure that full letters, bare outline and partial coverage all
                // occurred. Without them the loop would also pass on an image with no text.
                sawFull |= a == 255;
                sawOutlineOnly |= a == 0 && o == 255;
                sawPartial |= a > 0 && a < 255 && o == 255;
            }
        }
        EXPECT_TRUE(sawFull);
        EXPECT_TRUE(sawOutlineOnly);
        EXPECT_TRUE(sawPartial);
    }
}

// A watermark as the event saving stamps it, kept for a person to look at.
TEST(TextOverlay, RendersAWatermarkArtefact)
{
    Image image(1920, 1080, 3, 0);
    // Diagonal steps 8 pixels wide, with the channels 40 apart, put the text on light and dark
    // ground alike: x = 16, y = 8, channel 1 gives 2 + 1 + 40 = 43.
    for (int32_t y = 0; y < 1080; ++y)
        for (int32_t x = 0; x < 1920; ++x)
            for (int32_t c = 0; c < 3; ++c)
                image.Row(y)[x * 3 + c] = static_cast<uint8_t>((x / 8 + y / 8 + c * 40) % 256);
    // The text goes beyond ASCII, so characters of two and three bytes are decoded as well.
    ASSERT_TRUE(image.Draw("MySite cam3 2025-08-12 03:04:05.123 流星 Ωµ ÄÖÜ"));
    const std::filesystem::path path = std::filesystem::current_path() / "overlay_watermark_1920x1080.png";
    // The stride has to be passed on, since the rows carry 5 bytes of padding.
    ASSERT_TRUE(SimdImageSaveToFile(image.bytes.data(), static_cast<size_t>(image.stride), 1920, 1080,
                                    SimdPixelFormatBgr24, SimdImageFilePng, 7, path.c_str()));
    EXPECT_GT(std::filesystem::file_size(path), 0u);
    std::printf("watermark artefact: %s\n", path.c_str());
}

}  // namespace
}  // namespace ov
