// GuiImage and its helpers.
#include "frames/GuiImage.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace ov::test {
namespace {

using Image = GuiImage::Base;

// A smooth gradient of the given format (smooth, so that JPEG keeps it
// closely): channel c of pixel (x, y) is 40 + 2x + 3y + 10c.
GuiImage Gradient(int32_t width, int32_t height, GuiImage::PixelFormat format)
{
    // The solid image only provides the memory. The loop below overwrites every pixel byte, with x
    // counting bytes: x / channels is the pixel and x % channels its channel. Byte 7 of row 2 in
    // Bgr24 is pixel 2, channel 1, so it becomes 40 + 4 + 6 + 10 = 60.
    GuiImage image = MakeSolidGuiImage(width, height, format, 0, 0, 0);
    const size_t channels = image.PixelSize();
    for (size_t y = 0; y < image.height; ++y)
        for (size_t x = 0; x < image.width * channels; ++x)
            image.Row(y)[x] = static_cast<uint8_t>(40 + 2 * (x / channels) + 3 * y + 10 * (x % channels));
    // The largest gradient here, 33x17 in colour, peaks at 40 + 64 + 48 + 20 = 172, so no value
    // wraps in a byte. A larger size could wrap and put a sharp edge into the picture, which JPEG
    // would keep less closely.
    return image;
}

TEST(GuiImage, CopiesOwnTheirPixels)
{
    GuiImage a = Gradient(5, 3, Image::Bgr24);
    GuiImage b = a;
    ASSERT_FALSE(b.Empty());
    // Different addresses together with an equal byte show a deep copy.
    EXPECT_NE(b.data, a.data);
    EXPECT_EQ(b.Row(2)[7], a.Row(2)[7]);
    // Self-assignment must keep the pixels; an operator that freed its target before copying would
    // lose them.
    b = b;
    EXPECT_FALSE(b.Empty());
    GuiImage c;
    // Assigning to an empty image has to bring size and format along with the pixels.
    c = a;
    EXPECT_EQ(c.Width(), 5);
    EXPECT_EQ(c.Height(), 3);
    EXPECT_EQ(c.Format(), Image::Bgr24);

    EXPECT_TRUE(GuiImage(GuiImage()).Empty());
    // A Bgra32 image can be built through the base class, but copying or cloning it gives an empty
    // image.
    GuiImage rgba(Image(4, 4, Image::Bgra32));
    EXPECT_TRUE(GuiImage(rgba).Empty());
    EXPECT_TRUE(CloneGuiImage(rgba).Empty());
}

TEST(GuiImage, WrapCopiedChecksItsArguments)
{
    // Two tight rows of 10 Bgr24 pixels, 30 bytes each. A stride of 29 is one byte short and is
    // refused.
    std::vector<uint8_t> pixels(30 * 2, 7);
    EXPECT_TRUE(WrapCopiedGuiImage(pixels.data(), 29, 10, 2, Image::Bgr24).Empty());
    GuiImage copy = WrapCopiedGuiImage(pixels.data(), 30, 10, 2, Image::Bgr24);
    ASSERT_FALSE(copy.Empty());
    EXPECT_EQ(copy.Row(1)[29], 7);
    EXPECT_TRUE(WrapCopiedGuiImage(nullptr, 30, 10, 2, Image::Bgr24).Empty());
    EXPECT_TRUE(WrapCopiedGuiImage(pixels.data(), 30, 0, 2, Image::Bgr24).Empty());
    EXPECT_TRUE(WrapCopiedGuiImage(pixels.data(), -30, 10, 2, Image::Bgr24).Empty());
    // The stride of 40 is right for 10 four-byte pixels and the buffer is long enough, so it is
    // the format that gets this refused.
    EXPECT_TRUE(WrapCopiedGuiImage(pixels.data(), 40, 10, 1, Image::Bgra32).Empty());
    // Hostile sizes: a row of INT32_MAX RGB pixels needs more than a 32-bit stride.
    EXPECT_TRUE(WrapCopiedGuiImage(pixels.data(), INT32_MAX, INT32_MAX, INT32_MAX, Image::Rgb24).Empty());
}

TEST(GuiImage, SolidImages)
{
    EXPECT_TRUE(MakeSolidGuiImage(0, 2, Image::Gray8, 1, 2, 3).Empty());
    EXPECT_TRUE(MakeSolidGuiImage(2, 2, Image::Bgra32, 1, 2, 3).Empty());
    // The three values are stored in the order given, as the first, second and third byte of a
    // pixel.
    GuiImage rgb = MakeSolidGuiImage(2, 2, Image::Rgb24, 10, 20, 30);
    ASSERT_FALSE(rgb.Empty());
    for (size_t y = 0; y < 2; ++y)
        EXPECT_EQ(std::vector<uint8_t>(rgb.Row(y), rgb.Row(y) + 6), (std::vector<uint8_t>{10, 20, 30, 10, 20, 30}));
    // Gray8 uses the first value only; the two zeros have no effect.
    EXPECT_EQ(MakeSolidGuiImage(3, 1, Image::Gray8, 9, 0, 0).Row(0)[2], 9);
}

TEST(GuiImage, LoadErrors)
{
    TempDir dir;
    WriteFile(dir / "empty.png", "");
    WriteFile(dir / "junk.png", "this is no image");
    struct Case {
        std::string path;
        GuiImage::PixelFormat format;
        const char* error;
    };
    // Path and format are checked before the file is opened: x.png does not exist, yet the error
    // is about the format. Format None is not refused in this way and gets as far as loading.
    const Case cases[] = {
        {"", Image::Gray8, "empty image path"},
        {(dir / "x.png").string(), Image::Bgra32, "unsupported requested image format"},
        {(dir / "missing.png").string(), Image::Gray8, "image load failed"},
        {(dir / "empty.png").string(), Image::Gray8, "image load failed"},
        {(dir / "junk.png").string(), Image::None, "image load failed"},
    };
    for (const auto& c : cases) {
        // The output starts filled and the error starts stale, which shows that a failed load
        // replaces both and leaves the caller an empty image.
        GuiImage out = MakeSolidGuiImage(2, 2, Image::Gray8, 1, 1, 1);
        std::string error = "stale";
        EXPECT_FALSE(LoadGuiImage(c.path, c.format, out, &error)) << c.path;
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(out.Empty());
    }
}

TEST(GuiImage, RoundTripsThroughFiles)
{
    TempDir dir;
    struct Case {
        const char* name;
        GuiImage::PixelFormat format;
        // Largest difference allowed for one byte: 0 for the lossless types, some for JPEG, and
        // more for JPEG in colour.
        int tolerance;
    };
    const Case cases[] = {
        {"a.png", Image::Gray8, 0}, {"b.png", Image::Rgb24, 0}, {"c.pgm", Image::Gray8, 0},
        {"d.ppm", Image::Bgr24, 0}, {"e.jpg", Image::Gray8, 6}, {"f.JPEG", Image::Bgr24, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GuiImage original = Gradient(33, 17, c.format);
        std::string error = "stale";
        const std::string path = (dir / c.name).string();
        ASSERT_TRUE(SaveGuiImage(path, original, 0, 95, &error)) << error;
        // The text was set to stale before the call, so a successful save has to clear it.
        EXPECT_EQ(error, "");
        GuiImage loaded;
        // Loading asks for the original format, so the channels return in the order they were
        // saved from and the bytes can be compared one to one.
        ASSERT_TRUE(LoadGuiImage(path, c.format, loaded, &error)) << error;
        ASSERT_EQ(loaded.Width(), 33);
        ASSERT_EQ(loaded.Format(), c.format);
        int worst = 0;
        for (size_t y = 0; y < 17; ++y)
            for (size_t x = 0; x < 33 * original.PixelSize(); ++x)
                worst = std::max(worst, std::abs(int(loaded.Row(y)[x]) - int(original.Row(y)[x])));
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(GuiImage, SaveChoosesTheFileTypeByExtension)
{
    TempDir dir;
    const GuiImage image = Gradient(8, 8, Image::Gray8);
    // Saves the image under the name and returns the first two bytes of the file, which identify
    // its type: FF D8 for JPEG, P5 and P6 for binary PGM and PPM, 89 and the letter P for PNG.
    const auto magic = [&](const std::string& name) {
        const std::string path = (dir / name).string();
        EXPECT_TRUE(SaveGuiImage(image, path, 0, 90));
        return ReadFile(path).substr(0, 2);
    };
    EXPECT_EQ(magic("a.JPEG"), "\xFF\xD8");
    EXPECT_EQ(magic("b.Pgm"), "P5");
    // The image is gray, yet .ppm gives a colour P6 file: the extension decides, not the pixel
    // format.
    EXPECT_EQ(magic("c.ppm"), "P6");
    // No extension, an unknown one, or a dot only in a directory name: the kit's choice (PNG).
    EXPECT_EQ(magic("noext"), "\x89P");
    EXPECT_EQ(magic("d.tif"), "\x89P");
    // The directory must be made first, since saving into a missing one fails, as the last case of
    // this test shows.
    std::filesystem::create_directories(dir / "dir.jpg");
    EXPECT_EQ(magic("dir.jpg/plain"), "\x89P");

    std::string error;
    EXPECT_FALSE(SaveGuiImage("", image, 0, 90, &error));
    EXPECT_EQ(error, "empty image path");
    EXPECT_FALSE(SaveGuiImage((dir / "x.png").string(), GuiImage(), 0, 90, &error));
    EXPECT_EQ(error, "empty image");
    EXPECT_FALSE(SaveGuiImage((dir / "no/such/dir/x.png").string(), image, 0, 90, &error));
    EXPECT_EQ(error, "image save failed");
}

TEST(GuiImage, Conversions)
{
    GuiImage bgr = MakeSolidGuiImage(2, 1, Image::Bgr24, 1, 2, 3);
    GuiImage rgb = ConvertGuiImage(bgr, Image::Rgb24);
    ASSERT_FALSE(rgb.Empty());
    // The first and third bytes trade places, so 1, 2, 3 becomes 3, 2, 1.
    EXPECT_EQ(std::vector<uint8_t>(rgb.Row(0), rgb.Row(0) + 3), (std::vector<uint8_t>{3, 2, 1}));
    EXPECT_EQ(ConvertGuiImage(rgb, Image::Bgr24).Row(0)[0], 1);
    GuiImage gray = ConvertGuiImage(MakeSolidGuiImage(1, 1, Image::Gray8, 77, 0, 0), Image::Rgb24);
    EXPECT_EQ(std::vector<uint8_t>(gray.Row(0), gray.Row(0) + 3), (std::vector<uint8_t>{77, 77, 77}));
    GuiImage white = MakeSolidGuiImage(1, 1, Image::Rgb24, 255, 255, 255);
    // White has to stay at full range; luma weights that round down would give 254.
    EXPECT_EQ(ConvertGuiImage(white, Image::Gray8).Row(0)[0], 255);
    // Converting to the format an image already has succeeds and keeps its bytes.
    EXPECT_EQ(ConvertGuiImage(bgr, Image::Bgr24).Row(0)[2], 3);

    std::string error;
    GuiImage out;
    EXPECT_FALSE(ConvertGuiImage(bgr, Image::Bgra32, out, &error));
    EXPECT_EQ(error, "unsupported image format conversion");
    EXPECT_FALSE(ConvertGuiImage(GuiImage(), Image::Gray8, out, &error));
    EXPECT_EQ(error, "empty image");
}

TEST(GuiImage, NearestResize)
{
    const GuiImage image = Gradient(6, 4, Image::Rgb24);
    GuiImage same = ResizeGuiImageNearest(image, 6, 4);
    ASSERT_FALSE(same.Empty());
    // Eighteen bytes are the 6 RGB pixels of a row, so padding stays out of the comparison.
    for (size_t y = 0; y < 4; ++y)
        EXPECT_EQ(std::memcmp(same.Row(y), image.Row(y), 18), 0);
    GuiImage half = ResizeGuiImageNearest(image, 3, 2);
    EXPECT_EQ(half.Width(), 3);
    EXPECT_EQ(half.Height(), 2);
    std::string error;
    // The output starts as a filled copy, and a refused resize leaves it as it was, whereas a
    // failed LoadGuiImage empties its output.
    GuiImage out = same;
    EXPECT_FALSE(ResizeGuiImageNearest(image, 0, 2, out, &error));
    EXPECT_EQ(error, "invalid resize dimensions");
    EXPECT_FALSE(out.Empty());
    EXPECT_FALSE(ResizeGuiImageNearest(GuiImage(), 2, 2, out, &error));
    EXPECT_EQ(error, "empty image");
}

TEST(GuiImage, InvertOnlyGray)
{
    GuiImage bgr = MakeSolidGuiImage(2, 2, Image::Bgr24, 1, 2, 3);
    EXPECT_FALSE(InvertGrayGuiImage(bgr));
    // A refused inversion must not have touched the pixels.
    EXPECT_EQ(bgr.Row(0)[0], 1);
    GuiImage gray = MakeSolidGuiImage(2, 1, Image::Gray8, 0, 0, 0);
    gray.Row(0)[1] = 200;
    EXPECT_TRUE(InvertGrayGuiImage(gray));
    // Inversion is 255 minus the value: 0 becomes 255 and 200 becomes 55.
    EXPECT_EQ(gray.Row(0)[0], 255);
    EXPECT_EQ(gray.Row(0)[1], 55);
}

// Draws an image as text, one string a row, with # for a nonzero byte of whatever strength. It
// reads one byte per pixel, so it fits Gray8 images only.
std::vector<std::string> Rows(const GuiImage& image)
{
    std::vector<std::string> rows;
    for (size_t y = 0; y < image.height; ++y) {
        std::string row;
        for (size_t x = 0; x < image.width; ++x)
            row += image.Row(y)[x] ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

TEST(GuiImage, FilledCircles)
{
    GuiImage image = MakeSolidGuiImage(6, 6, Image::Gray8, 0, 0, 0);
    // A pixel is filled when dx * dx + dy * dy is at most 4. One row from the centre dx = 1 gives
    // 2 and is filled, while dx = 2 gives 5 and is not; two rows away only dx = 0 remains.
    ASSERT_TRUE(DrawFilledCircleGray(image, 2, 2, 2, 255));
    EXPECT_EQ(Rows(image), (std::vector<std::string>{"..#...", ".###..", "#####.", ".###..", "..#...", "......"}));

    GuiImage dot = MakeSolidGuiImage(3, 3, Image::Gray8, 0, 0, 0);
    ASSERT_TRUE(DrawFilledCircleGray(dot, 1, 1, 0, 9));
    EXPECT_EQ(Rows(dot), (std::vector<std::string>{"...", ".#.", "..."}));

    GuiImage edge = MakeSolidGuiImage(4, 4, Image::Gray8, 0, 0, 0);
    // The centre lies outside the image. Pixel (0, 0) is at 1 + 1 = 2, within 4, but its neighbour
    // is at 4 + 1 = 5, so a single pixel is drawn.
    ASSERT_TRUE(DrawFilledCircleGray(edge, -1, -1, 2, 9));
    EXPECT_EQ(Rows(edge), (std::vector<std::string>{"#...", "....", "....", "...."}));

    // Hostile arguments: clipped or refused, never out of bounds.
    GuiImage big = MakeSolidGuiImage(4, 4, Image::Gray8, 0, 0, 0);
    // Sums and squares of these values do not fit in 32 bits. The first two circles miss the
    // image, which still counts as success; the third covers it whole, hence the four full rows.
    EXPECT_TRUE(DrawFilledCircleGray(big, INT32_MAX, INT32_MIN, INT32_MAX, 9));
    EXPECT_TRUE(DrawFilledCircleGray(big, INT32_MIN, INT32_MIN, 5, 9));
    EXPECT_TRUE(DrawFilledCircleGray(big, 2, 2, INT32_MAX, 9));
    EXPECT_EQ(Rows(big), (std::vector<std::string>(4, "####")));
    // A negative radius is refused, whereas radius 0 above draws one pixel.
    EXPECT_FALSE(DrawFilledCircleGray(big, 2, 2, -1, 9));
    GuiImage rgb = MakeSolidGuiImage(4, 4, Image::Rgb24, 0, 0, 0);
    EXPECT_FALSE(DrawFilledCircleGray(rgb, 2, 2, 1, 9));
}

TEST(GuiImage, MaskOverlay)
{
    GuiImage reference = MakeSolidGuiImage(2, 1, Image::Rgb24, 100, 100, 100);
    GuiImage mask = MakeSolidGuiImage(2, 1, Image::Gray8, 0, 0, 0);
    mask.Row(0)[1] = 255;
    struct Case {
        float strength;
        uint8_t r, g, b;
    };
    // Where the mask is 0 the reference is blended towards red (255, 0, 0); where it is 255 the
    // pixel stays. At 0.5 red becomes 50 + 127.5 = 177.5, stored as 178, and the others 50.
    // Strength is limited to 0 to 1, so 2.0 acts like 1.0 and -1.0 like 0.0.
    for (const Case& c : {Case{0.5f, 178, 50, 50}, Case{0.0f, 100, 100, 100}, Case{1.0f, 255, 0, 0},
                          Case{2.0f, 255, 0, 0}, Case{-1.0f, 100, 100, 100}}) {
        SCOPED_TRACE(c.strength);
        GuiImage overlay;
        std::string error = "stale";
        ASSERT_TRUE(BuildMaskOverlayRgb(reference, mask, c.strength, overlay, &error));
        EXPECT_EQ(error, "");
        EXPECT_EQ(std::vector<uint8_t>(overlay.Row(0), overlay.Row(0) + 6),
                  (std::vector<uint8_t>{c.r, c.g, c.b, 100, 100, 100}));
    }
    struct Refusal {
        GuiImage reference, mask;
        const char* error;
    };
    // Every entry spoils one image of a valid pair, so each message is tied to a single cause.
    const Refusal refusals[] = {
        {GuiImage(), mask, "empty reference image"},
        {reference, GuiImage(), "empty mask image"},
        {MakeSolidGuiImage(2, 1, Image::Bgr24, 1, 1, 1), mask, "mask overlay expects Rgb24 reference and Gray8 mask"},
        {reference, MakeSolidGuiImage(3, 1, Image::Gray8, 0, 0, 0), "mask size does not match reference size"},
    };
    for (const auto& r : refusals) {
        GuiImage out;
        std::string error;
        EXPECT_FALSE(BuildMaskOverlayRgb(r.reference, r.mask, 0.5f, out, &error));
        EXPECT_EQ(error, r.error);
    }
    // The converting form: a BGR reference and a mask of another size.
    GuiImage bgr = MakeSolidGuiImage(4, 2, Image::Bgr24, 100, 100, 100);
    GuiImage small = MakeSolidGuiImage(2, 1, Image::Gray8, 0, 0, 0);
    GuiImage overlay = BuildMaskOverlayRgb(bgr, small, 0.5f);
    ASSERT_EQ(overlay.Width(), 4);
    EXPECT_EQ(overlay.Format(), Image::Rgb24);
    // Byte 9 is the red of pixel 3, the last in its row. The mask is 0 everywhere, so after
    // fitting it to 4x2 this pixel is tinted too, to the same 178.
    EXPECT_EQ(overlay.Row(1)[9], 178);
    EXPECT_TRUE(BuildMaskOverlayRgb(GuiImage(), small, 0.5f).Empty());
    // In this form an empty mask is no error: the reference comes back without a tint, although
    // the form with an error text refuses it.
    EXPECT_EQ(BuildMaskOverlayRgb(bgr, GuiImage(), 0.5f).Row(0)[0], 100);
}

}  // namespace
}  // namespace ov::test
