// The kit's PNG encoder: files that libpng and the kit's own decoder read
// back exactly, one well-formed zlib stream however many bands of rows were
// compressed apart, and files about as small as libpng's own encoder makes.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "SimdTestUtil.h"
#include "simd/SimdImageInternal.h"
#include "simd/SimdLib.h"
#include "support/PngWriter.h"
#include "support/SyntheticSky.h"

namespace {

using ov::test::TestImage;

// Covers one-, three- and four-byte pixels, the colour ones in both channel orders, so an encoder
// that swapped red and blue would fail the row comparison. A format added here also needs a case
// in LibpngFormat.
constexpr SimdPixelFormatType kFormats[] = {SimdPixelFormatGray8, SimdPixelFormatBgr24, SimdPixelFormatRgb24,
                                            SimdPixelFormatBgra32, SimdPixelFormatRgba32};

// The format libpng's simplified reader delivers for each of ours.
png_uint_32 LibpngFormat(SimdPixelFormatType f)
{
    // Gray8 takes the default, and so would a format without a case. libpng would then deliver one
    // byte a pixel, and ExpectDecodesTo, which compares width * pixelSize bytes a row, would read
    // past its buffer.
    switch (f) {
        case SimdPixelFormatBgr24:
            return PNG_FORMAT_BGR;
        case SimdPixelFormatRgb24:
            return PNG_FORMAT_RGB;
        case SimdPixelFormatBgra32:
            return PNG_FORMAT_BGRA;
        case SimdPixelFormatRgba32:
            return PNG_FORMAT_RGBA;
        default:
            return PNG_FORMAT_GRAY;
    }
}

// Calls the internal entry point so that a test can choose the number of bands, even for images of
// a few rows. A refusal is recorded but does not stop the test, so the caller still gets whatever
// is in the vector.
std::vector<uint8_t> Encode(const TestImage& img, SimdPixelFormatType f, int level, size_t strips)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(Simd::Image::SavePngInStrips(img.data(), img.stride, img.width, img.height, f, level, strips, out));
    return out;
}

// Goes through the public call, which takes no band count, so the encoder itself decides how to
// split the rows.
std::vector<uint8_t> EncodeThroughApi(const TestImage& img, SimdPixelFormatType f, int level)
{
    size_t size = 0;
    uint8_t* bytes =
        SimdImageSaveToMemory(img.data(), img.stride, img.width, img.height, f, SimdImageFilePng, level, &size);
    // The size starts at 0, so a null result that leaves it alone gives an empty vector, which the
    // callers test for. The copy is made before SimdFree because the block belongs to the kit's
    // allocator, not to the vector.
    std::vector<uint8_t> out(bytes, bytes + size);
    SimdFree(bytes);
    return out;
}

// Checks that libpng (checksums included) and the kit's decoder both read
// `png` back as exactly the pixels of `img`.
void ExpectDecodesTo(const std::vector<uint8_t>& png, const TestImage& img, SimdPixelFormatType f,
                     const std::string& what)
{
    const size_t rowBytes = img.width * img.pixelSize;
    // libpng's simplified reader needs the struct zeroed and its version set before the first
    // call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << what << image.message;
    // The format has to be set between the two calls: the first fills in the file's own format,
    // and both PNG_IMAGE_SIZE and the second call go by this field. For 17x2 BGRA the buffer is 17
    // * 4 * 2 = 136 bytes.
    image.format = LibpngFormat(f);
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for tightly packed rows, which is why row y is looked up at y *
    // rowBytes below, while the source image is read through its padded stride.
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << what << image.message;
    ASSERT_EQ(image.width, img.width) << what;
    ASSERT_EQ(image.height, img.height) << what;
    for (size_t y = 0; y < img.height; ++y) {
        ASSERT_EQ(std::memcmp(pixels.data() + y * rowBytes, img.Row(y), rowBytes), 0) << what << " libpng row " << y;
    }

    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = f;
    uint8_t* own = SimdImageLoadFromMemory(png.data(), png.size(), &stride, &width, &height, &format);
    ASSERT_NE(own, nullptr) << what;
    EXPECT_EQ(width, img.width) << what;
    EXPECT_EQ(height, img.height) << what;
    // The width is only an EXPECT above, so a wrong one gets this far. Comparing rowBytes bytes in
    // rows that came back narrower could then run off the block, so the loop is skipped.
    for (size_t y = 0; y < img.height && width == img.width; ++y) {
        EXPECT_EQ(std::memcmp(own + y * stride, img.Row(y), rowBytes), 0) << what << " own row " << y;
    }
    SimdFree(own);
}

// The chunks of a PNG in order, and its IDAT data joined.
struct Chunks {
    // One entry for each chunk, so image data spread over several chunks appears as several IDAT
    // entries.
    std::vector<std::string> types;
    std::vector<uint8_t> idat;
};

Chunks ReadChunks(const std::vector<uint8_t>& png)
{
    Chunks c;
    // Starts behind the 8-byte signature. A chunk is 12 bytes plus its data: length, type and
    // checksum of 4 bytes each. With the 13 data bytes of IHDR the next chunk starts at 8 + 12 +
    // 13 = 33.
    for (size_t at = 8; at + 12 <= png.size();) {
        // Lengths are big-endian, so 00 00 01 02 is 258. The casts come before the shifts because
        // a byte promoted to int could reach the sign bit when shifted by 24.
        const size_t length =
            size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
        const std::string type(png.begin() + long(at + 4), png.begin() + long(at + 8));
        c.types.push_back(type);
        if (type == "IDAT") {
            // The pieces are joined before inflating because a chunk border may fall anywhere
            // inside the zlib stream.
            c.idat.insert(c.idat.end(), png.begin() + long(at + 8), png.begin() + long(at + 8 + length));
        }
        at += 12 + length;
    }
    return c;
}

// The image data inflated as one zlib stream (its adler32 checked by zlib);
// empty when the stream is broken, incomplete or followed by more bytes.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& stream)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        return {};
    }
    std::vector<uint8_t> out(1 << 16);
    zs.next_in = const_cast<Bytef*>(stream.data());
    zs.avail_in = uInt(stream.size());
    int rc = Z_OK;
    size_t used = 0;
    // Runs until zlib reports something other than Z_OK. A stream that is cut short ends in
    // Z_BUF_ERROR once no progress is possible, so the loop cannot spin on missing input.
    while (rc == Z_OK) {
        // The buffer doubles whenever it is full. The 6,221,880 bytes of a full-HD BGR frame take
        // seven doublings, from 65,536 to 8,388,608.
        if (used == out.size()) {
            out.resize(out.size() * 2);
        }
        // Set again on each pass, since the resize may have moved the buffer.
        zs.next_out = out.data() + used;
        zs.avail_out = uInt(out.size() - used);
        rc = inflate(&zs, Z_NO_FLUSH);
        used = out.size() - zs.avail_out;
    }
    // Z_STREAM_END alone would also accept a second stream behind the first, as bands wrongly
    // closed one by one would leave; the leftover input count rules that out.
    const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    out.resize(whole ? used : 0);
    return out;
}

struct Size {
    size_t width, height;
};

// Sizes of one row or column, odd widths, and fewer rows than bands.
const Size kSizes[] = {{1, 1}, {1, 9}, {9, 1}, {17, 2}, {31, 3}, {33, 13}, {1921, 3}};

TEST(PngEncodeTest, EveryFormatSizeAndBandCountDecodesExactly)
{
    for (SimdPixelFormatType f : kFormats) {
        for (const Size& s : kSizes) {
            for (size_t strips : {1u, 3u, 4u}) {
                TestImage img(s.width, s.height, SimdPixelFormatSize(f));
                // The seed leaves out the band count, so the same pixels are encoded in one, three
                // and four bands.
                img.Randomize(uint32_t(f * 1000 + s.width + s.height));
                const std::string what = "format " + std::to_string(f) + " " + std::to_string(s.width) + "x" +
                                         std::to_string(s.height) + " in " + std::to_string(strips) + " ";
                ExpectDecodesTo(Encode(img, f, 6, strips), img, f, what);
            }
        }
    }
}

TEST(PngEncodeTest, ImageDataIsOneZlibStreamOfFilteredRows)
{
    for (SimdPixelFormatType f : {SimdPixelFormatGray8, SimdPixelFormatBgr24, SimdPixelFormatRgba32}) {
        for (size_t strips : {1u, 2u, 4u, 8u}) {
            TestImage img(45, 37, SimdPixelFormatSize(f));
            img.Randomize(uint32_t(f + strips));
            // A flat half, so that the filters other than None win rows.
            for (size_t y = 0; y < 18; ++y) {
                // Each of the first 18 rows holds a single value, 3 above the row before.
                // Differences to a neighbour are then tiny or zero, while the random rows below
                // gain nothing from filtering.
                std::fill(img.Row(y), img.Row(y) + img.width * img.pixelSize, uint8_t(y * 3));
            }
            const std::vector<uint8_t> png = Encode(img, f, 6, strips);
            const Chunks chunks = ReadChunks(png);
            ASSERT_GE(chunks.types.size(), 3u);
            EXPECT_EQ(chunks.types.front(), "IHDR");
            EXPECT_EQ(chunks.types.back(), "IEND");
            const std::vector<uint8_t> rows = Inflate(chunks.idat);
            const size_t rowBytes = img.width * img.pixelSize;
            // Each row carries one filter byte in front of its pixels, so BGR gives 37 * (1 + 45 *
            // 3) = 5032 bytes. A band lost or written twice changes this total.
            ASSERT_EQ(rows.size(), img.height * (1 + rowBytes)) << f << " in " << strips;
            bool filtered = false;
            for (size_t y = 0; y < img.height; ++y) {
                const uint8_t filter = rows[y * (1 + rowBytes)];
                // PNG defines filter types 0 to 4 only.
                EXPECT_LE(filter, 4) << "row " << y;
                filtered = filtered || filter != 0;
            }
            EXPECT_TRUE(filtered);
        }
    }
}

TEST(PngEncodeTest, FullHdFrameTakesTheBandsAndEveryLevelWorks)
{
    TestImage img(1920, 1080, 3, 0);
    img.Randomize(77);
    // Sky-like rows, where the filters matter, above pure noise.
    for (size_t y = 0; y < 540; ++y) {
        for (size_t i = 0; i < img.width * 3; ++i) {
            // Keeps the low three bits of the noise on a base of 20, so these rows hold values
            // from 20 to 27.
            img.Row(y)[i] = uint8_t(20 + (img.Row(y)[i] & 7));
        }
    }
    // The two ends of zlib's scale; the other tests encode at level 6.
    for (int level : {0, 9}) {
        const std::vector<uint8_t> png = EncodeThroughApi(img, SimdPixelFormatBgr24, level);
        ASSERT_FALSE(png.empty()) << level;
        ExpectDecodesTo(png, img, SimdPixelFormatBgr24, "level " + std::to_string(level) + " ");
        EXPECT_EQ(Inflate(ReadChunks(png).idat).size(), 1080u * (1 + 1920 * 3));
    }
}

TEST(PngEncodeTest, RefusesWhatAPngCannotHold)
{
    TestImage img(4, 4, 1);
    std::vector<uint8_t> out;
    using Simd::Image::SavePngInStrips;
    // Each call breaks one condition: null pixels, zero width, zero height, no format, a stride of
    // 3 under rows of 4 bytes, then a width and a height of 2^31, one more than PNG allows.
    EXPECT_FALSE(SavePngInStrips(nullptr, 4, 4, 4, SimdPixelFormatGray8, 6, 1, out));
    EXPECT_FALSE(SavePngInStrips(img.data(), img.stride, 0, 4, SimdPixelFormatGray8, 6, 2, out));
    EXPECT_FALSE(SavePngInStrips(img.data(), img.stride, 4, 0, SimdPixelFormatGray8, 6, 2, out));
    EXPECT_FALSE(SavePngInStrips(img.data(), img.stride, 4, 4, SimdPixelFormatNone, 6, 2, out));
    EXPECT_FALSE(SavePngInStrips(img.data(), 3, 4, 4, SimdPixelFormatGray8, 6, 2, out));
    // The stride is 2^32 so that it is wide enough for the row and the width alone is at fault.
    // The buffer holds just 4x4 pixels, so the refusal must come before any pixel is read.
    EXPECT_FALSE(SavePngInStrips(img.data(), size_t{1} << 32, size_t{1} << 31, 1, SimdPixelFormatGray8, 6, 1, out));
    EXPECT_FALSE(SavePngInStrips(img.data(), img.stride, 1, size_t{1} << 31, SimdPixelFormatGray8, 6, 1, out));
    EXPECT_TRUE(out.empty());
}

// A 20-frame maximum of a noisy colour sky with a meteor, as an event's
// composite: the bands cost at most 3 % over libpng's one-stream file.
TEST(PngEncodeTest, SkyCompositeIsAboutAsSmallAsLibpngMakesIt)
{
    ov::test::SkyOptions options;
    options.width = 1920;
    options.height = 1080;
    options.channels = 3;
    options.starCount = 300;
    ov::test::SyntheticSky sky(options);
    ov::test::MeteorScript meteor;
    meteor.start = {300, 200};
    meteor.direction = {1, 0.6};
    meteor.duration = 0.7;
    sky.AddMeteor(meteor);
    TestImage composite(1920, 1080, 3, 0);
    // TestImage fills its bytes with the guard value 165, which would win over darker sky in a
    // maximum, so the composite has to start from 0.
    std::fill(composite.bytes.begin(), composite.bytes.end(), uint8_t(0));
    ov::test::SkyFrame frame;
    for (int64_t i = 0; i < 20; ++i) {
        sky.Render(i, frame);
        // The composite is both second source and destination, so after each pass it holds the
        // brightest value seen so far in every byte.
        SimdOperationBinary8u(frame.Row(0), frame.stride, composite.data(), composite.stride, 1920, 1080, 3,
                              composite.data(), composite.stride, SimdOperationBinary8uMaximum);
    }
    const std::vector<uint8_t> ours = EncodeThroughApi(composite, SimdPixelFormatBgr24, 6);
    const std::vector<uint8_t> libpng =
        ov::test::WritePngWithLibpng(composite.data(), composite.stride, 1920, 1080, 3, true, 6);
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(libpng.empty());
    ExpectDecodesTo(ours, composite, SimdPixelFormatBgr24, "composite ");
    // Both sizes go into the test report, so the ratio can be followed while the limit still
    // holds.
    RecordProperty("ours_bytes", std::to_string(ours.size()));
    RecordProperty("libpng_bytes", std::to_string(libpng.size()));
    EXPECT_LE(double(ours.size()), 1.03 * double(libpng.size()));
}

}  // namespace
