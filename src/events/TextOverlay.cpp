// Text overlay: layout with stb_truetype's metrics and rasteriser, then a
// white-on-black-outline blend of the bottom band.
#include "events/TextOverlay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "events/StbStream.h"

// The compressed font, linked in from OverlayFontData.S.
extern "C" const uint8_t wqy_compressed_data[];
extern "C" const uint64_t wqy_compressed_size;

namespace ov {

namespace {

constexpr float kFlatness = 0.35f;  // pixels, as stb_truetype's own bitmap maker

// Code points of a UTF-8 text. Stray continuation bytes and bytes F8..FF are
// skipped; a sequence cut short by a byte that is not a continuation byte is
// dropped and decoding resumes at that byte. Overlong forms and surrogates
// pass.
std::vector<uint32_t> DecodeUtf8(std::string_view text)
{
    std::vector<uint32_t> points;
    points.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const uint8_t lead = static_cast<uint8_t>(text[i]);
        int follow = 0;
        uint32_t cp = 0;
        if (lead < 0x80) {
            points.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            follow = 1;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            follow = 2;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            follow = 3;
            cp = lead & 0x07;
        } else {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        for (; follow > 0 && j < text.size(); --follow, ++j) {
            const uint8_t c = static_cast<uint8_t>(text[j]);
            if ((c & 0xC0) != 0x80)
                break;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (follow == 0)
            points.push_back(cp);
        i = j;
    }
    return points;
}

// The bottom band's coverage mask, W x bandHeight bytes, with the columns
// and rows glyphs touched. The mask's storage is the caller's, reused from
// call to call.
struct Band {
    int32_t width = 0, height = 0;
    std::vector<uint8_t>& mask;
    int32_t minX = 0, maxX = -1;  // touched columns, maxX < minX when none
    int32_t minY = 0, maxY = -1;  // touched rows, likewise

    Band(int32_t w, int32_t h, std::vector<uint8_t>& storage) : width(w), height(h), mask(storage), minX(w), minY(h)
    {
        mask.assign(static_cast<std::size_t>(w) * h, 0);
    }
    uint8_t* Row(int32_t r) { return mask.data() + static_cast<std::size_t>(r) * width; }
};

// One character rasterised at one scale: its advance and its coverage
// bitmap with the box's offset from the pen and baseline.
struct Glyph {
    int advance = 0;
    int32_t x0 = 0, y0 = 0, w = 0, h = 0;
    std::vector<uint8_t> bitmap;  // w x h, empty when the glyph has no pixels
};

// The glyphs one thread has rasterised, by scale and code point. A watermark
// repeats the same few characters on every frame of a clip; rasterising them
// once makes stamping a frame mostly a blend.
class GlyphCache {
public:
    const Glyph& Get(const stbtt_fontinfo& info, float scale, uint32_t cp)
    {
        uint32_t scaleBits = 0;
        std::memcpy(&scaleBits, &scale, sizeof scaleBits);
        const uint64_t key = (static_cast<uint64_t>(scaleBits) << 32) | cp;
        if (const auto it = glyphs_.find(key); it != glyphs_.end())
            return it->second;
        if (glyphs_.size() >= kMaxGlyphs)
            glyphs_.clear();  // texts of ever new characters: start over rather than grow
        Glyph& glyph = glyphs_[key];
        Rasterise(info, scale, cp, glyph);
        return glyph;
    }

private:
    static constexpr std::size_t kMaxGlyphs = 2048;

    static void Rasterise(const stbtt_fontinfo& info, float scale, uint32_t cp, Glyph& glyph)
    {
        const int index = stbtt_FindGlyphIndex(&info, static_cast<int>(cp));
        int lsb = 0;
        stbtt_GetGlyphHMetrics(&info, index, &glyph.advance, &lsb);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetGlyphBitmapBoxSubpixel(&info, index, scale, scale, 0, 0, &x0, &y0, &x1, &y1);
        if (x1 <= x0 || y1 <= y0)
            return;
        glyph.x0 = x0;
        glyph.y0 = y0;
        glyph.w = x1 - x0;
        glyph.h = y1 - y0;
        glyph.bitmap.assign(static_cast<std::size_t>(glyph.w) * glyph.h, 0);
        stbtt_vertex* vertices = nullptr;
        const int count = stbtt_GetGlyphShape(&info, index, &vertices);
        stbtt__bitmap bitmap{glyph.w, glyph.h, glyph.w, glyph.bitmap.data()};
        stbtt_Rasterize(&bitmap, kFlatness, vertices, count, scale, scale, 0, 0, x0, y0, 1, info.userdata);
        stbtt_FreeShape(&info, vertices);
    }

    std::unordered_map<uint64_t, Glyph> glyphs_;
};

// Buffers of one thread's overlay calls, kept between calls.
struct OverlayScratch {
    GlyphCache glyphs;
    std::vector<uint8_t> mask;
    std::vector<uint8_t> across;
};

// Merges a rasterised glyph into the band (maximum of coverages) with its
// box's top-left corner at (x, y); pixels off the band are dropped.
void DrawGlyph(const Glyph& glyph, int32_t x, int32_t y, Band& band)
{
    const int32_t c0 = std::max(0, -x), c1 = std::min(glyph.w, band.width - x);
    const int32_t r0 = std::max(0, -y), r1 = std::min(glyph.h, band.height - y);
    if (c0 >= c1 || r0 >= r1)
        return;
    for (int32_t r = r0; r < r1; ++r) {
        const uint8_t* src = glyph.bitmap.data() + static_cast<std::size_t>(r) * glyph.w;
        uint8_t* dst = band.Row(y + r) + x;
        for (int32_t c = c0; c < c1; ++c)
            dst[c] = std::max(dst[c], src[c]);
    }
    band.minX = std::min(band.minX, x + c0);
    band.maxX = std::max(band.maxX, x + c1 - 1);
    band.minY = std::min(band.minY, y + r0);
    band.maxY = std::max(band.maxY, y + r1 - 1);
}

// Lays the code points out on one line from the left margin; stops at the
// first glyph whose advance would pass W - margin.
void LayOut(const stbtt_fontinfo& info, const std::vector<uint32_t>& points, const OverlayMetrics& metrics,
            GlyphCache& glyphs, Band& band)
{
    const float scale = stbtt_ScaleForPixelHeight(&info, metrics.fontSize);
    int ascent = 0, descent = 0, lineGap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &lineGap);
    const int32_t baseline =
        band.height - metrics.margin + static_cast<int32_t>(std::lround(static_cast<float>(descent) * scale));
    const float limit = static_cast<float>(band.width - metrics.margin);
    float pen = static_cast<float>(metrics.margin);
    for (const uint32_t cp : points) {
        const Glyph& glyph = glyphs.Get(info, scale, cp);
        const float next = pen + static_cast<float>(glyph.advance) * scale;
        if (next > limit)
            break;
        if (!glyph.bitmap.empty())
            DrawGlyph(glyph, static_cast<int32_t>(std::lround(pen)) + glyph.x0, baseline + glyph.y0, band);
        pen = next;
    }
}

// Blends the band into the image: each pixel is darkened by the outline (the
// 3 x 3 maximum of the coverage) and then covered with white by its own
// coverage. Columns and rows no glyph reached have no outline and stay as
// they are.
void Composite(Band& band, std::vector<uint8_t>& across, uint8_t* data, int32_t stride, int32_t imageHeight,
               int32_t channels)
{
    if (band.maxX < band.minX)
        return;
    const int32_t x0 = std::max(0, band.minX - 1), x1 = std::min(band.width - 1, band.maxX + 1);
    const int32_t y0 = std::max(0, band.minY - 1), y1 = std::min(band.height - 1, band.maxY + 1);
    const int32_t span = x1 - x0 + 1;
    // Horizontal maximum of three first, then the vertical one per row.
    across.resize(static_cast<std::size_t>(span) * band.height);
    for (int32_t r = y0; r <= y1; ++r) {
        const uint8_t* m = band.Row(r);
        uint8_t* h = across.data() + static_cast<std::size_t>(r) * span;
        for (int32_t x = x0; x <= x1; ++x) {
            uint8_t v = m[x];
            if (x > 0)
                v = std::max(v, m[x - 1]);
            if (x + 1 < band.width)
                v = std::max(v, m[x + 1]);
            h[x - x0] = v;
        }
    }
    for (int32_t r = y0; r <= y1; ++r) {
        const uint8_t* m = band.Row(r) + x0;
        const uint8_t* mid = across.data() + static_cast<std::size_t>(r) * span;
        // Rows beyond the touched ones hold no coverage: their maximum is 0.
        const uint8_t* up = r > y0 ? mid - span : mid;
        const uint8_t* down = r < y1 ? mid + span : mid;
        uint8_t* pixel = data + static_cast<std::ptrdiff_t>(imageHeight - band.height + r) * stride +
                         static_cast<std::ptrdiff_t>(x0) * channels;
        for (int32_t i = 0; i < span; ++i, pixel += channels) {
            const uint32_t a = m[i];
            const uint32_t o = a == 255 ? 255u : std::max({up[i], mid[i], down[i]});
            if (o == 0)
                continue;
            for (int32_t c = 0; c < channels; ++c) {
                const uint32_t v = pixel[c];
                pixel[c] = static_cast<uint8_t>((255 * a + (v * (255 - o) / 255) * (255 - a)) / 255);
            }
        }
    }
}

// Holds the process's font; a static of GetOverlayFont.
struct EmbeddedFont {
    OverlayFont font;
    EmbeddedFont() { LoadOverlayFont({wqy_compressed_data, static_cast<std::size_t>(wqy_compressed_size)}, font); }
};

}  // namespace

void LoadOverlayFont(std::span<const uint8_t> stream, OverlayFont& font)
{
    font.ready = false;
    font.data.clear();
    if (stbstream::ExpandedLength(stream) == 0)
        return;
    if (stbstream::Expand(stream, font.data)) {
        const int offset = stbtt_GetFontOffsetForIndex(font.data.data(), 0);
        font.ready = offset >= 0 && stbtt_InitFont(&font.info, font.data.data(), offset) != 0;
    }
    if (!font.ready)
        font.data.clear();
}

const OverlayFont& GetOverlayFont()
{
    static const EmbeddedFont embedded;
    return embedded.font;
}

OverlayMetrics OverlayMetricsForHeight(int32_t height)
{
    OverlayMetrics m;
    m.fontSize = std::clamp(static_cast<float>(height) / 36.0f, 14.0f, 40.0f);
    m.margin = height / 60;
    if (m.margin < 5)
        m.margin = 4;
    m.lineHeight = static_cast<int32_t>(std::lround(m.fontSize * 1.6f));
    m.bandHeight = std::min(m.lineHeight + m.margin + 4, height);
    return m;
}

bool OverlayTextBottomLeft(uint8_t* data, int32_t stride, int32_t width, int32_t height, int32_t format,
                           const char* text)
{
    if (data == nullptr || text == nullptr || (format != 1 && format != 3) || width <= 0 || height <= 0 ||
        stride <= 0 || text[0] == '\0')
        return false;
    // Rows shorter than the pixels they hold would make the band run past
    // the image.
    if (static_cast<int64_t>(stride) < static_cast<int64_t>(width) * format)
        return false;
    const OverlayFont& font = GetOverlayFont();
    if (!font.ready)
        return false;
    const std::vector<uint32_t> points = DecodeUtf8(text);
    if (points.empty())
        return false;

    thread_local OverlayScratch scratch;
    const OverlayMetrics metrics = OverlayMetricsForHeight(height);
    Band band(width, metrics.bandHeight, scratch.mask);
    LayOut(font.info, points, metrics, scratch.glyphs, band);
    Composite(band, scratch.across, data, stride, height, format);
    return true;
}

}  // namespace ov
