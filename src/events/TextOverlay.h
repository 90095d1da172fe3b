// One line of text stamped into the bottom-left corner of an image with the
// font built into the program: white letters with a one-pixel black outline.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <stb_truetype.h>

namespace ov {

// An expanded overlay font. `info` points into `data`, so the record stays
// where it was made.
struct OverlayFont {
    OverlayFont() = default;
    OverlayFont(const OverlayFont&) = delete;
    OverlayFont& operator=(const OverlayFont&) = delete;

    std::vector<uint8_t> data;  // the font file; empty when expansion failed
    stbtt_fontinfo info{};      // stb_truetype's record over data
    bool ready = false;         // data holds a font stb_truetype accepted
};

// Expands an stb_compress stream holding a font file (font 0 of a
// collection is used) into an empty `font`. A stream that fails to expand, or
// a font stb_truetype rejects, leaves `data` empty and `ready` false.
void LoadOverlayFont(std::span<const uint8_t> stream, OverlayFont& font);

// The process-wide font, expanded from the embedded stream on the first
// call. Concurrent first calls expand it once; an initialiser interrupted by
// an exception is tried again by the next call, a completed one never is.
// Read-only afterwards.
const OverlayFont& GetOverlayFont();

// Sizes of the text band, from the image height alone.
struct OverlayMetrics {
    float fontSize = 0;      // pixel height of the font, 14 to 40
    int32_t margin = 0;      // gap to the left and bottom edges
    int32_t lineHeight = 0;  // fontSize x 1.6, rounded
    int32_t bandHeight = 0;  // the bottom rows the text may touch
};
OverlayMetrics OverlayMetricsForHeight(int32_t height);

// Writes `text` (UTF-8, zero-terminated) into the bottom band of the image in
// place. `format` is 1 for 8-bit gray or 3 for 24-bit BGR (the bytes per
// pixel). True when the arguments are usable, the font is ready and the text
// holds a character, whether or not a glyph fitted; false with the image
// untouched otherwise. Calls on different images may run in parallel.
bool OverlayTextBottomLeft(uint8_t* data, int32_t stride, int32_t width, int32_t height, int32_t format,
                           const char* text);

}  // namespace ov
