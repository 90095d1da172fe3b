// PNG, JPEG, PGM and PPM encoding and decoding: round trips, requested
// formats, the PNG variants other programs write, and broken input.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimdTestUtil.h"
#include "simd/SimdLib.h"
#include "support/BadInput.h"
#include "support/PngWriter.h"
#include "support/TempDir.h"

namespace {

using ov::test::TestImage;

// A decoded image; frees the kit's buffer.
struct Decoded {
    // A Decoded must not be copied, as both copies would free the same buffer. Load therefore
    // returns it through a unique_ptr. The destructor also runs after a failed load, when data is
    // null.
    uint8_t* data = nullptr;
    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = SimdPixelFormatNone;
    ~Decoded() { SimdFree(data); }
    uint8_t At(size_t x, size_t y, size_t c = 0) const
    {
        // Rows start at multiples of stride, not of width. The pixel size follows from format, so
        // format has to be the one the decoder reported.
        return data[y * stride + x * SimdPixelFormatSize(format) + c];
    }
};

std::unique_ptr<Decoded> Load(const std::vector<uint8_t>& bytes, SimdPixelFormatType request)
{
    auto d = std::make_unique<Decoded>();
    // The format goes both ways: it carries the request in and the format of the decoded pixels
    // out. SimdPixelFormatNone asks for the form the file has.
    d->format = request;
    d->data = SimdImageLoadFromMemory(bytes.data(), bytes.size(), &d->stride, &d->width, &d->height, &d->format);
    return d;
}

std::vector<uint8_t> Save(const TestImage& img, SimdPixelFormatType format, SimdImageFileType file, int quality)
{
    size_t size = 0;
    uint8_t* bytes = SimdImageSaveToMemory(img.data(), img.stride, img.width, img.height, format, file, quality, &size);
    // The encoded bytes are copied so that the library's buffer can be freed at once. A null
    // result with size 0 becomes an empty vector, which callers test for before they use the
    // bytes.
    std::vector<uint8_t> out(bytes, bytes + size);
    SimdFree(bytes);
    return out;
}

// A smooth picture (JPEG-friendly) in `pixelSize` channels.
TestImage Gradient(size_t w, size_t h, size_t pixelSize)
{
    TestImage img(w, h, pixelSize);
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            for (size_t c = 0; c < pixelSize; ++c) {
                // The value rises by 1 per column, 2 per row and 40 per channel, and stops at 255.
                // The 67 by 45 colour picture peaks at 66 + 88 + 80 = 234, so it stays a pure
                // slope.
                img.At(x, y, c) = static_cast<uint8_t>(std::min<size_t>(x + 2 * y + 40 * c, 255));
            }
        }
    }
    return img;
}

TEST(SimdImageTest, PngRoundTripIsExactInEveryFormat)
{
    const SimdPixelFormatType formats[] = {SimdPixelFormatGray8, SimdPixelFormatBgr24, SimdPixelFormatRgb24,
                                           SimdPixelFormatBgra32, SimdPixelFormatRgba32};
    for (SimdPixelFormatType f : formats) {
        for (size_t w : {1u, 17u, 31u}) {
            TestImage img(w, 5, SimdPixelFormatSize(f));
            img.Randomize(static_cast<uint32_t>(w + f));
            const std::vector<uint8_t> png = Save(img, f, SimdImageFilePng, 7);
            ASSERT_FALSE(png.empty());
            auto d = Load(png, f);
            ASSERT_NE(d->data, nullptr) << f;
            EXPECT_EQ(d->format, f);
            EXPECT_EQ(d->width, w);
            EXPECT_EQ(d->height, 5u);
            // The decoder rounds each row up to the library's alignment: 17 BGR pixels take 51
            // bytes, which an alignment of 32 would turn into 64. The rows are therefore compared
            // one at a time and without their padding.
            EXPECT_EQ(d->stride, SimdAlign(w * SimdPixelFormatSize(f), SimdAlignment()));
            for (size_t y = 0; y < 5; ++y) {
                ASSERT_EQ(std::memcmp(d->data + y * d->stride, img.Row(y), w * img.pixelSize), 0) << f << " " << w;
            }
        }
    }
}

TEST(SimdImageTest, UndefinedFileTypeWritesPngAndQualityIsClamped)
{
    TestImage img(9, 4, 1);
    img.Randomize(8);
    // The zlib levels behind PNG compression run from 0 to 9, so -5 and 100 lie outside at either
    // end and must still give a readable file.
    for (int quality : {-5, 0, 9, 100}) {
        const std::vector<uint8_t> bytes = Save(img, SimdPixelFormatGray8, SimdImageFileUndefined, quality);
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_EQ(std::memcmp(bytes.data(), "\x89PNG", 4), 0);
        EXPECT_NE(Load(bytes, SimdPixelFormatGray8)->data, nullptr);
    }
}

TEST(SimdImageTest, RequestedFormatsConvertAndNoneKeepsTheFilesForm)
{
    TestImage bgr(6, 3, 3);
    bgr.Randomize(4);
    const std::vector<uint8_t> png = Save(bgr, SimdPixelFormatBgr24, SimdImageFilePng, 6);

    auto own = Load(png, SimdPixelFormatNone);
    ASSERT_NE(own->data, nullptr);
    // PNG stores colour with red first. The BGR input was reordered when saved, so channel 0 of
    // the file's own form equals channel 2 of the source.
    EXPECT_EQ(own->format, SimdPixelFormatRgb24);
    EXPECT_EQ(own->At(2, 1, 0), bgr.At(2, 1, 2));  // red first

    auto gray = Load(png, SimdPixelFormatGray8);
    ASSERT_NE(gray->data, nullptr);
    EXPECT_EQ(gray->format, SimdPixelFormatGray8);
    TestImage expected(6, 3, 1);
    // The expected greys come from the library's own conversion, so decoding to grey has to agree
    // with it to the byte, not merely within rounding.
    SimdBgrToGray(bgr.data(), bgr.stride, 6, 3, expected.data(), expected.stride);
    for (size_t y = 0; y < 3; ++y) {
        for (size_t x = 0; x < 6; ++x) {
            ASSERT_EQ(gray->At(x, y), expected.At(x, y));
        }
    }

    auto bgra = Load(png, SimdPixelFormatBgra32);
    ASSERT_NE(bgra->data, nullptr);
    EXPECT_EQ(bgra->At(5, 2, 0), bgr.At(5, 2, 0));
    // The file has no alpha, so the decoder has to supply an opaque one.
    EXPECT_EQ(bgra->At(5, 2, 3), 255);

    TestImage g(4, 2, 1);
    g.Randomize(5);
    auto grayAsBgr = Load(Save(g, SimdPixelFormatGray8, SimdImageFilePng, 6), SimdPixelFormatBgr24);
    ASSERT_NE(grayAsBgr->data, nullptr);
    EXPECT_EQ(grayAsBgr->At(3, 1, 1), g.At(3, 1));
    auto grayOwn = Load(Save(g, SimdPixelFormatGray8, SimdImageFilePng, 6), SimdPixelFormatNone);
    EXPECT_EQ(grayOwn->format, SimdPixelFormatGray8);
}

TEST(SimdImageTest, Interlaced16BitPngDecodes)
{
    // Neither side is a multiple of 8, the block size of Adam7 interlacing, so the passes end in
    // partial blocks.
    const size_t w = 13, h = 11;
    std::vector<uint8_t> rows(w * h * 3 * 2);
    auto value8 = [](size_t x, size_t y, size_t c) { return uint8_t((x * 17 + y * 5 + c * 60) % 256); };
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            for (size_t c = 0; c < 3; ++c) {
                // v * 257 scales back to exactly v in 8 bits.
                const uint16_t v = uint16_t(value8(x, y, c) * 257);
                // PNG keeps 16-bit samples with the high byte first. The value 200 becomes 51400,
                // or 0xC8C8, and 51400 / 257 is 200 again.
                rows[((y * w + x) * 3 + c) * 2] = uint8_t(v >> 8);
                rows[((y * w + x) * 3 + c) * 2 + 1] = uint8_t(v & 0xFF);
            }
        }
    }
    const std::vector<uint8_t> png = ov::test::WritePngWith(16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, w, h, rows);
    ASSERT_FALSE(png.empty());
    auto d = Load(png, SimdPixelFormatBgr24);
    ASSERT_NE(d->data, nullptr);
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            // The file is written as RGB and read as BGR, so channels 0 and 2 trade places while
            // the middle one stays.
            ASSERT_EQ(d->At(x, y, 0), value8(x, y, 2));
            ASSERT_EQ(d->At(x, y, 2), value8(x, y, 0));
        }
    }
}

TEST(SimdImageTest, PaletteAndOneBitPngsDecode)
{
    // 1-bit gray: 8 pixels 10110000 -> 255 0 255 255 0 0 0 0.
    const std::vector<uint8_t> bits{0xB0};
    auto gray =
        Load(ov::test::WritePngWith(1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, 8, 1, bits), SimdPixelFormatGray8);
    ASSERT_NE(gray->data, nullptr);
    const uint8_t expected[8] = {255, 0, 255, 255, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(gray->data, expected, 8), 0);

    // 8-bit palette indices 0 1 1 0.
    const std::vector<uint8_t> indices{0, 1, 1, 0};
    auto bgr = Load(ov::test::WritePngWith(8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, 4, 1, indices),
                    SimdPixelFormatBgr24);
    ASSERT_NE(bgr->data, nullptr);
    // The palette is supplied by WritePngWith. These checks rely on its entry 1 having blue 50 and
    // red 200, and its entry 0 having green 20.
    EXPECT_EQ(bgr->At(1, 0, 0), 50);
    EXPECT_EQ(bgr->At(1, 0, 2), 200);
    EXPECT_EQ(bgr->At(3, 0, 1), 20);
}

TEST(SimdImageTest, JpegRoundTripIsClose)
{
    for (SimdPixelFormatType f : {SimdPixelFormatGray8, SimdPixelFormatBgr24}) {
        // Neither 67 nor 45 is a multiple of 8, so the picture ends in partly filled JPEG blocks
        // at the right and the bottom.
        const TestImage img = Gradient(67, 45, SimdPixelFormatSize(f));
        const std::vector<uint8_t> jpeg = Save(img, f, SimdImageFileJpeg, 95);
        ASSERT_GE(jpeg.size(), 3u);
        // FF D8 is the marker that starts a JPEG stream.
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        auto d = Load(jpeg, f);
        ASSERT_NE(d->data, nullptr);
        EXPECT_EQ(d->width, 67u);
        EXPECT_EQ(d->height, 45u);
        double total = 0;
        int worst = 0;
        for (size_t y = 0; y < 45; ++y) {
            for (size_t x = 0; x < 67; ++x) {
                for (size_t c = 0; c < img.pixelSize; ++c) {
                    const int e = std::abs(d->At(x, y, c) - img.At(x, y, c));
                    total += e;
                    worst = std::max(worst, e);
                }
            }
        }
        // JPEG is lossy, so two bounds apply: the mean error shows a general shift, such as
        // swapped channels, and the worst one a single bad spot that the mean would hide.
        EXPECT_LT(total / (67.0 * 45 * img.pixelSize), 3.0) << f;
        EXPECT_LT(worst, 40) << f;
        EXPECT_EQ(Load(jpeg, SimdPixelFormatNone)->format,
                  f == SimdPixelFormatGray8 ? SimdPixelFormatGray8 : SimdPixelFormatRgb24);
    }
}

TEST(SimdImageTest, PgmAndPpmRoundTripsAreExact)
{
    TestImage bgr(17, 3, 3);
    bgr.Randomize(9);
    const std::vector<uint8_t> ppm = Save(bgr, SimdPixelFormatBgr24, SimdImageFilePpmBin, 0);
    ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + 2), "P6");
    auto back = Load(ppm, SimdPixelFormatBgr24);
    ASSERT_NE(back->data, nullptr);
    for (size_t y = 0; y < 3; ++y) {
        ASSERT_EQ(std::memcmp(back->data + y * back->stride, bgr.Row(y), 17 * 3), 0);
    }

    TestImage gray(31, 2, 1);
    gray.Randomize(10);
    const std::vector<uint8_t> pgm = Save(gray, SimdPixelFormatGray8, SimdImageFilePgmBin, 0);
    const std::string header = "P5\n31 2\n255\n";
    ASSERT_EQ(std::string(pgm.begin(), pgm.begin() + long(header.size())), header);
    // The body is 31 * 2 = 62 bytes: the padding that img rows have in memory must not reach the
    // file.
    EXPECT_EQ(pgm.size(), header.size() + 62);
    auto g = Load(pgm, SimdPixelFormatNone);
    ASSERT_NE(g->data, nullptr);
    EXPECT_EQ(g->format, SimdPixelFormatGray8);
    EXPECT_EQ(g->At(30, 1), gray.At(30, 1));
}

TEST(SimdImageTest, PnmHeadersWithCommentsAndWideSamples)
{
    // A maximum above 255 means two bytes per sample, high byte first. 0xFFFF maps to 255, and
    // 0x8000 to 32768 * 255 / 65535 = 127.5, expected as 128. The samples are appended as single
    // characters, because a zero byte inside a literal would end the string.
    const std::string text =
        std::string("P5 # a comment\n2 1\n# another\n65535\n") + char(0xFF) + char(0xFF) + char(0x80) + char(0x00);
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    auto d = Load(bytes, SimdPixelFormatGray8);
    ASSERT_NE(d->data, nullptr);
    EXPECT_EQ(d->At(0, 0), 255);
    EXPECT_EQ(d->At(1, 0), 128);
}

// A literal passed here is cut at its first zero byte, so the headers and samples given to it must
// not contain one.
std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A PNG whose header states another size, with the header's checksum fixed
// so that only the size is wrong.
std::vector<uint8_t> WithPngSize(std::vector<uint8_t> png, uint32_t width, uint32_t height)
{
    // The signature takes 8 bytes and the chunk's length and type 4 each, so the width starts at
    // byte 16 and the height at 20. Both are big-endian: 32768 is written as 00 00 80 00.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = uint8_t(width >> (24 - 8 * i));
        png[20 + i] = uint8_t(height >> (24 - 8 * i));
    }
    // The checksum covers the 4 type bytes and 13 data bytes from offset 12 and is stored right
    // behind them, at 12 + 17 = 29.
    const uint32_t crc = uint32_t(crc32(0, png.data() + 12, 17));  // chunk type and data
    for (int i = 0; i < 4; ++i) {
        png[29 + i] = uint8_t(crc >> (24 - 8 * i));
    }
    return png;
}

// A JPEG whose frame header states another size.
std::vector<uint8_t> WithJpegSize(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height)
{
    for (size_t i = 2; i + 8 < jpeg.size(); ++i) {
        // C0 marks a baseline and C2 a progressive frame header. After the marker come two length
        // bytes and one for the precision, so the height is at i + 5 and the width at i + 7. A
        // stream with neither marker comes back unchanged.
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = uint8_t(height >> 8);
            jpeg[i + 6] = uint8_t(height);
            jpeg[i + 7] = uint8_t(width >> 8);
            jpeg[i + 8] = uint8_t(width);
            break;
        }
    }
    return jpeg;
}

TEST(SimdImageTest, BrokenInputFailsCleanlyAndLeavesOutputsAlone)
{
    TestImage img = Gradient(64, 48, 3);
    const std::vector<uint8_t> png = Save(img, SimdPixelFormatBgr24, SimdImageFilePng, 6);
    const std::vector<uint8_t> jpeg = Save(img, SimdPixelFormatBgr24, SimdImageFileJpeg, 90);
    ASSERT_FALSE(png.empty());
    ASSERT_FALSE(jpeg.empty());

    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    cases.emplace_back("empty", std::vector<uint8_t>{});
    cases.emplace_back("png signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8));
    cases.emplace_back("truncated png", std::vector<uint8_t>(png.begin(), png.begin() + long(png.size() / 2)));
    cases.emplace_back("truncated jpeg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2)));
    cases.emplace_back("jpeg header only", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 20));
    std::vector<uint8_t> flipped = png;
    flipped[flipped.size() / 2] ^= 0x55;  // breaks the IDAT checksum
    cases.emplace_back("corrupt png", flipped);
    std::vector<uint8_t> huge = png;
    // The width 64 turns into 0x7F000040. The checksum isn't recomputed here, unlike in
    // WithPngSize, so this header is wrong in two ways.
    huge[16] = 0x7F;  // IHDR width becomes about 2^31
    cases.emplace_back("huge png", huge);
    std::vector<uint8_t> hugeJpeg = jpeg;
    for (size_t i = 2; i + 8 < hugeJpeg.size(); ++i) {
        if (hugeJpeg[i] == 0xFF && (hugeJpeg[i + 1] == 0xC0 || hugeJpeg[i + 1] == 0xC2)) {
            hugeJpeg[i + 5] = hugeJpeg[i + 6] = hugeJpeg[i + 7] = hugeJpeg[i + 8] = 0xFF;  // 65535 x 65535
            break;
        }
    }
    cases.emplace_back("huge jpeg", hugeJpeg);
    // The header promises 10^10 pixels and two bytes follow, so a refusal must not depend on first
    // obtaining that much memory.
    cases.emplace_back("huge pgm", Bytes("P5\n100000 100000\n255\n\x01\x02"));
    cases.emplace_back("truncated pgm", Bytes("P5\n4 4\n255\n\x01\x02\x03"));
    cases.emplace_back("pgm without maxval", Bytes("P5\n4 4\n"));
    cases.emplace_back("pgm zero maxval", Bytes("P5\n1 1\n0\n\x01"));
    cases.emplace_back("unknown bytes", Bytes("GIF89a and more"));
    cases.emplace_back("zero-width pgm", Bytes("P5\n0 4\n255\n"));
    cases.emplace_back("zero-height ppm", Bytes("P6\n4 0\n255\n"));
    cases.emplace_back("zero-width png", WithPngSize(png, 0, 48));
    // 32768 * 32768 is 2^30 pixels. Since the checksum is right, only the size can be the reason
    // for the refusal.
    cases.emplace_back("png over the pixel limit", WithPngSize(png, 32768, 32768));
    cases.emplace_back("zero-height jpeg", WithJpegSize(jpeg, 64, 0));

    for (const auto& [name, bytes] : cases) {
        // The odd starting values are markers: after a failure they must still be there, so a
        // caller may keep what it had. A decoder that stored the size before finding the damage
        // would be caught here.
        size_t stride = 11, width = 12, height = 13;
        SimdPixelFormatType format = SimdPixelFormatGray8;
        uint8_t* data = SimdImageLoadFromMemory(bytes.data(), bytes.size(), &stride, &width, &height, &format);
        EXPECT_EQ(data, nullptr) << name;
        SimdFree(data);
        EXPECT_EQ(stride, 11u) << name;
        EXPECT_EQ(width, 12u) << name;
        EXPECT_EQ(height, 13u) << name;
        EXPECT_EQ(format, SimdPixelFormatGray8) << name;
    }

    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType bad = static_cast<SimdPixelFormatType>(2);
    // The file itself is valid, so the refusal has to come from the format that was asked for.
    EXPECT_EQ(SimdImageLoadFromMemory(png.data(), png.size(), &stride, &width, &height, &bad), nullptr);
    EXPECT_EQ(SimdImageLoadFromMemory(png.data(), png.size(), nullptr, &width, &height, &bad), nullptr);
}

// Every truncation and a spread of byte flips of small files: a decode may
// fail or succeed, but must stay inside its buffers (the sanitizer builds
// catch a stray read or write) and a success must describe a whole image.
TEST(SimdImageTest, DamagedFilesNeverDecodeOutOfBounds)
{
    // The picture is kept small because each cut and flip below costs two decodes.
    const TestImage img = Gradient(17, 9, 3);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> files{
        {"png", Save(img, SimdPixelFormatBgr24, SimdImageFilePng, 6)},
        {"jpeg", Save(img, SimdPixelFormatBgr24, SimdImageFileJpeg, 90)},
        {"ppm", Save(img, SimdPixelFormatBgr24, SimdImageFilePpmBin, 0)},
    };
    auto check = [](const std::vector<uint8_t>& bytes, const std::string& what) {
        for (SimdPixelFormatType request : {SimdPixelFormatGray8, SimdPixelFormatBgra32}) {
            auto d = Load(bytes, request);
            if (d->data != nullptr) {
                EXPECT_EQ(d->format, request) << what;
                // The stride must hold a whole row, or the loop below would run from one row into
                // the next and past the buffer in the last.
                EXPECT_GE(d->stride, d->width * SimdPixelFormatSize(request)) << what;
                // Touch every pixel, so a short buffer shows up.
                unsigned sum = 0;
                for (size_t y = 0; y < d->height; ++y) {
                    for (size_t x = 0; x < d->width * SimdPixelFormatSize(request); ++x) {
                        sum += d->data[y * d->stride + x];
                    }
                }
                // This is true of any unsigned number; it makes use of sum, so that the reads
                // above have a purpose.
                EXPECT_GE(sum, 0u);
            }
        }
    };
    for (const auto& [name, file] : files) {
        ASSERT_FALSE(file.empty()) << name;
        // Cuts run from one byte to one short of the whole file; the empty input has its own case
        // in the test above.
        for (size_t n = 1; n < file.size(); ++n) {
            check(std::vector<uint8_t>(file.begin(), file.begin() + long(n)), name + " cut at " + std::to_string(n));
        }
        for (size_t at = 0; at < file.size(); at += 3) {
            // The third value flips a single bit. Where the byte already is 00 or FF the file
            // stays intact and simply decodes, which check allows.
            for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(file[at] ^ 0x10)}) {
                std::vector<uint8_t> flipped = file;
                flipped[at] = value;
                check(flipped, name + " byte " + std::to_string(at) + " set to " + std::to_string(value));
            }
        }
    }
}

TEST(SimdImageTest, EncoderRefusesUnusableImages)
{
    TestImage img(4, 4, 1);
    // The 99 has to be replaced by 0 on refusal, so a caller that looks only at the size sees
    // nothing to write.
    size_t size = 99;
    EXPECT_EQ(SimdImageSaveToMemory(img.data(), img.stride, 0, 4, SimdPixelFormatGray8, SimdImageFilePng, 6, &size),
              nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(SimdImageSaveToMemory(img.data(), img.stride, 4, 4, SimdPixelFormatNone, SimdImageFilePng, 6, &size),
              nullptr);
    // A stride of 2 can't hold a row of 4 grey pixels, so reading on would overlap the rows.
    EXPECT_EQ(SimdImageSaveToMemory(img.data(), 2, 4, 4, SimdPixelFormatGray8, SimdImageFilePng, 6, &size), nullptr);
    EXPECT_EQ(SimdImageSaveToMemory(nullptr, 4, 4, 4, SimdPixelFormatGray8, SimdImageFilePng, 6, &size), nullptr);
    EXPECT_EQ(SimdImageSaveToMemory(img.data(), img.stride, 4, 4, SimdPixelFormatGray8,
                                    static_cast<SimdImageFileType>(3), 6, &size),
              nullptr);
}

TEST(SimdImageTest, FilesSaveAndLoad)
{
    ov::test::TempDir dir;
    TestImage img(21, 7, 3);
    img.Randomize(12);
    const std::string path = (dir / "frame.png").string();
    ASSERT_TRUE(
        SimdImageSaveToFile(img.data(), img.stride, 21, 7, SimdPixelFormatBgr24, SimdImageFilePng, 7, path.c_str()));
    // This one lives on the stack, and its destructor frees the buffer when the test ends or an
    // ASSERT leaves early.
    Decoded d;
    d.format = SimdPixelFormatBgr24;
    d.data = SimdImageLoadFromFile(path.c_str(), &d.stride, &d.width, &d.height, &d.format);
    ASSERT_NE(d.data, nullptr);
    EXPECT_EQ(d.At(20, 6, 2), img.At(20, 6, 2));

    // The parent directories don't exist, and saving is expected to fail rather than create them.
    const std::string missingDir = (dir / "no/such/dir/frame.png").string();
    EXPECT_FALSE(SimdImageSaveToFile(img.data(), img.stride, 21, 7, SimdPixelFormatBgr24, SimdImageFilePng, 7,
                                     missingDir.c_str()));
    // These stay uninitialised because the two loads below have to fail and nothing reads them
    // afterwards.
    size_t s, w, h;
    SimdPixelFormatType f = SimdPixelFormatNone;
    EXPECT_EQ(SimdImageLoadFromFile((dir / "absent.png").string().c_str(), &s, &w, &h, &f), nullptr);
    ov::test::WriteFile(dir / "empty.png", "");
    EXPECT_EQ(SimdImageLoadFromFile((dir / "empty.png").string().c_str(), &s, &w, &h, &f), nullptr);
}

// A PNG with one more chunk right after its header, checksum included.
std::vector<uint8_t> WithChunk(const std::vector<uint8_t>& png, const std::string& type, const std::string& data)
{
    std::vector<uint8_t> chunk;
    for (int i = 0; i < 4; ++i) {
        // The length is big-endian and counts the data alone, without type or checksum.
        chunk.push_back(uint8_t(data.size() >> (24 - 8 * i)));
    }
    chunk.insert(chunk.end(), type.begin(), type.end());
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The checksum starts behind the length field, at the type, and so covers 4 bytes more than
    // the data.
    const uint32_t crc = uint32_t(crc32(0, chunk.data() + 4, uInt(4 + data.size())));
    for (int i = 0; i < 4; ++i) {
        chunk.push_back(uint8_t(crc >> (24 - 8 * i)));
    }
    // The 33 bytes are the 8 of the signature plus the header chunk: 4 for its length, 4 for its
    // type, 13 of data and 4 of checksum. png must therefore be at least that long.
    std::vector<uint8_t> out(png.begin(), png.begin() + 33);  // signature and header
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

// The hostile files: each is decoded or refused at the cost of a few MiB,
// where some once took gigabytes. The time each took is recorded.
TEST(SimdImageTest, HostileFilesCostAFewMiB)
{
    const auto files = ov::test::BadInputFiles();
    // Guards against a shrunken collection, with which the loop below would pass while testing
    // little.
    ASSERT_GE(files.size(), 17u);
    // The measure itself sees a buffer of 32 MiB being filled.
    const int64_t filled = ov::test::PeakResidentGrowth([] {
        std::vector<uint8_t> big(size_t{32} << 20, 1);
        EXPECT_EQ(big[12345], 1);
    });
    // A negative result means that the growth could not be measured. The limits below would then
    // hold for any decoder, so the test is skipped instead of passed.
    if (filled < 0) {
        GTEST_SKIP() << "the kernel does not let the peak resident size be reset";
    }
    EXPECT_GE(filled, int64_t{32} << 20);
    for (const auto& file : files) {
        for (SimdPixelFormatType request : {SimdPixelFormatGray8, SimdPixelFormatBgr24}) {
            const auto start = std::chrono::steady_clock::now();
            // The decoded image is a temporary and is freed before the lambda returns. Its memory
            // still counts, since the peak is measured and not what remains.
            const int64_t growth = ov::test::PeakResidentGrowth([&] { Load(file.bytes, request); });
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            // The limit of 16 MiB is half of what the trial buffer above showed to be visible, so
            // a breach can't slip below the measure.
            EXPECT_LT(growth, int64_t{16} << 20) << file.name << " request " << request;
            // The request is part of the name because each file is recorded twice and the second
            // entry must not replace the first.
            RecordProperty(file.name + "_" + std::to_string(request) + "_us", std::to_string(us.count()));
        }
    }
}

// A damaged stream costs exactly that stream: on the thread that decoded
// it, the next valid file decodes exactly as on a thread that never saw a
// bad one.
TEST(SimdImageTest, HostileJpegLeavesNoTraceOnTheNextDecode)
{
    // 64 BGR pixels fill 192 bytes, a multiple of 64, so with an alignment of up to 64 the rows
    // have no padding. That matters because whole buffers are compared below; another width may
    // call for a comparison row by row.
    const std::vector<uint8_t> good = Save(Gradient(64, 40, 3), SimdPixelFormatBgr24, SimdImageFileJpeg, 90);
    std::vector<uint8_t> reference;
    std::thread fresh([&] {
        auto d = Load(good, SimdPixelFormatBgr24);
        // ASSERT returns only from this lambda, so the test would run on with an empty reference.
        // The check after the join catches that.
        ASSERT_NE(d->data, nullptr);
        reference.assign(d->data, d->data + d->stride * d->height);
    });
    // The join has to come before reference is read, as the thread writes it without a lock.
    fresh.join();
    ASSERT_FALSE(reference.empty());
    for (const auto& bad : ov::test::BadInputFiles("jpeg-")) {
        // In the second round the bad file follows a good one on the same thread, so the decoder
        // is met both ways round.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(Load(bad.bytes, SimdPixelFormatBgr24)->data, nullptr) << bad.name;
            auto d = Load(good, SimdPixelFormatBgr24);
            ASSERT_NE(d->data, nullptr) << "after " << bad.name;
            EXPECT_EQ(std::vector<uint8_t>(d->data, d->data + d->stride * d->height), reference) << bad.name;
        }
    }
}

// A JPEG that ends before its scan does is refused, not padded with gray;
// one that lacks only its end marker is a whole picture.
TEST(SimdImageTest, JpegEndingInsideItsScanIsRefused)
{
    for (SimdPixelFormatType f : {SimdPixelFormatGray8, SimdPixelFormatBgr24}) {
        const std::vector<uint8_t> jpeg = Save(Gradient(48, 32, SimdPixelFormatSize(f)), f, SimdImageFileJpeg, 90);
        size_t scan = 0;
        for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
            if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
                // FF DA starts the scan header, whose two-byte length counts itself but not the
                // marker. With a length of 12 the data begins at i + 14.
                scan = i + 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);  // first byte of the scan's data
                break;
            }
        }
        ASSERT_GT(scan, 0u);
        // The bound stops short of size - 2, the cut that removes just the two-byte end marker and
        // has to decode. Every cut tried here loses at least one byte of the scan.
        for (size_t cut = scan; cut + 2 < jpeg.size(); cut += 7) {
            EXPECT_EQ(Load(std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + long(cut)), f)->data, nullptr)
                << "cut at " << cut << " of " << jpeg.size();
        }
        auto whole = Load(std::vector<uint8_t>(jpeg.begin(), jpeg.end() - 2), f);
        EXPECT_NE(whole->data, nullptr) << "without its end marker";
    }
}

TEST(SimdImageTest, AncillaryPngChunksAreSkipped)
{
    const TestImage img = Gradient(20, 10, 3);
    const std::vector<uint8_t> png = Save(img, SimdPixelFormatRgb24, SimdImageFilePng, 6);
    for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "iCCP", "prVt"}) {
        // The explicit length of 32 is needed because of the zero byte after the 7 letters of the
        // keyword; without it the string would end there. The same plain text goes into all six
        // chunk types, so zTXt and iCCP hold no valid compressed data, and the picture must decode
        // regardless.
        auto d = Load(WithChunk(png, type, std::string("Comment\0whatever the chunk holds", 32)), SimdPixelFormatRgb24);
        ASSERT_NE(d->data, nullptr) << type;
        EXPECT_EQ(d->At(19, 9, 1), img.At(19, 9, 1)) << type;
    }
}

TEST(SimdImageTest, StatedSizeIsReadWithoutDecoding)
{
    const TestImage img = Gradient(30, 20, 3);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> files{
        {"png", Save(img, SimdPixelFormatBgr24, SimdImageFilePng, 6)},
        {"jpeg", Save(img, SimdPixelFormatBgr24, SimdImageFileJpeg, 90)},
        {"ppm", Save(img, SimdPixelFormatBgr24, SimdImageFilePpmBin, 0)},
    };
    for (const auto& [name, bytes] : files) {
        size_t width = 0, height = 0;
        EXPECT_TRUE(SimdImageSizeFromMemory(bytes.data(), bytes.size(), &width, &height)) << name;
        EXPECT_EQ(width, 30u) << name;
        EXPECT_EQ(height, 20u) << name;
    }
    // The header alone is enough, even when no pixel follows.
    const auto patched = ov::test::BadInputFiles("jpeg-header-32768x4096-gray");
    // Exactly one match is required because the checks below read entry 0.
    ASSERT_EQ(patched.size(), 1u);
    size_t width = 0, height = 0;
    EXPECT_TRUE(SimdImageSizeFromMemory(patched[0].bytes.data(), patched[0].bytes.size(), &width, &height));
    EXPECT_EQ(width, 32768u);
    EXPECT_EQ(height, 4096u);

    // The formats differ in what they need: the JPEG above passes on its header alone, while this
    // PPM is refused for having 1 of its 4 * 4 * 3 = 48 bytes. files[0] is the PNG, so the order
    // of that list matters here.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> refused{
        {"bad header checksum", ov::test::BadInputFiles("png-header-32768x4096-badcrc")[0].bytes},
        {"png over the pixel limit", WithPngSize(files[0].second, 32768, 32768)},
        {"truncated ppm", Bytes("P6\n4 4\n255\n\x01")},
        {"unknown", Bytes("GIF89a and more")},
        {"jpeg without a frame header", ov::test::BadInputFiles("jpeg-sos-before-sof")[0].bytes},
    };
    for (const auto& [name, bytes] : refused) {
        // Set again for each file, so that a value left by one case can't pass for an untouched
        // one in the next.
        width = 7, height = 8;
        EXPECT_FALSE(SimdImageSizeFromMemory(bytes.data(), bytes.size(), &width, &height)) << name;
        EXPECT_EQ(width, 7u) << name;
        EXPECT_EQ(height, 8u) << name;
    }
    EXPECT_FALSE(SimdImageSizeFromMemory(nullptr, 10, &width, &height));
}

}  // namespace
