// PNG files written with libpng directly, for decoder tests and as the
// baseline of the kit's own encoder.
#include "support/PngWriter.h"

#include <png.h>
#include <zlib.h>

namespace ov::test {

namespace {

// WritePngWith sets only the first three fields, so its images keep RGB order and libpng's own
// filter and compression choices; WritePngWithLibpng sets all five.
struct Settings {
    int bitDepth = 8;
    int colorType = PNG_COLOR_TYPE_GRAY;
    int interlace = PNG_INTERLACE_NONE;
    bool bgr = false;
    int level = -1;  // libpng's defaults when below 0
};

std::vector<uint8_t> Write(const Settings& s, size_t w, size_t h, std::vector<png_bytep>& rows)
{
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // No error handlers were passed when the struct was created, so libpng reports a failure by
    // jumping back here; the caller then gets an empty vector, not a partial file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            v->insert(v->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), s.bitDepth, s.colorType, s.interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
        // The palette must be set before png_write_info, which writes it out. Only pixel indices 0
        // and 1 have a colour.
        png_color palette[2] = {{10, 20, 30}, {200, 100, 50}};
        png_set_PLTE(png, info, palette, 2);
    }
    if (s.level >= 0) {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
        png_set_compression_level(png, s.level);
        png_set_compression_strategy(png, Z_RLE);
    }
    png_write_info(png, info);
    // The file holds RGB either way: libpng swaps the first and third colour byte of each pixel as
    // it takes the rows.
    if (s.bgr) {
        png_set_bgr(png);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The pointers lead into `src` without copying, so it must outlive them. The cast only satisfies
// libpng's non-const row type.
std::vector<png_bytep> RowPointers(const uint8_t* src, size_t stride, size_t h)
{
    std::vector<png_bytep> rows(h);
    for (size_t y = 0; y < h; ++y) {
        rows[y] = const_cast<png_bytep>(src + y * stride);
    }
    return rows;
}

}  // namespace

std::vector<uint8_t> WritePngWith(int bitDepth, int colorType, int interlace, size_t w, size_t h,
                                  const std::vector<uint8_t>& packedRows)
{
    // The stride follows from the total size, so `h` must not be 0. Ten 1-bit pixels pack into 2
    // bytes; 4 such rows are 8 bytes, and 8 / 4 gives 2 again.
    std::vector<png_bytep> rows = RowPointers(packedRows.data(), packedRows.size() / h, h);
    return Write(Settings{bitDepth, colorType, interlace}, w, h, rows);
}

std::vector<uint8_t> WritePngWithLibpng(const uint8_t* src, size_t stride, size_t w, size_t h, int channels, bool bgr,
                                        int level)
{
    const int colorType = channels == 1   ? PNG_COLOR_TYPE_GRAY
                          : channels == 3 ? PNG_COLOR_TYPE_RGB
                                          : PNG_COLOR_TYPE_RGB_ALPHA;
    std::vector<png_bytep> rows = RowPointers(src, stride, h);
    return Write(Settings{8, colorType, PNG_INTERLACE_NONE, bgr, level}, w, h, rows);
}

}  // namespace ov::test
