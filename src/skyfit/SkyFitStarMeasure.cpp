/*
 * Measures one star near a given start position. The steps build on each other: find the brightest
 * 3 x 3 block, cut a window around it, take the background from a ring, estimate the star's width,
 * iterate a weighted centroid, then sum flux and second moment over a disc. Pixels are read
 * through a tone table, so every measurement is in tone-corrected units. Work after the peak
 * search is in window-local coordinates, shifted back to the image at the end. A step that can't
 * give a usable value returns false, and the output record is written just once all have
 * succeeded.
 */
#include "skyfit/SkyFitStarMeasure.h"

#include "frames/GuiImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace ov {
namespace {

using ToneTable = std::array<float, 256>;

// Maps each 8-bit value to its tone-corrected level, keeping 0 and 255 fixed. With gamma 2, a
// value of 64 becomes sqrt(64 / 255) * 255, about 127.7. Gammas of 0.01 or less, or within 0.01 of
// 1, leave values unchanged.
ToneTable MakeToneTable(float gamma)
{
    ToneTable table;
    // NaN fails both tests and gives the identity table.
    const bool curve = gamma > 0.01f && std::fabs(gamma - 1.0f) > 0.01f;
    for (int v = 0; v < 256; ++v) {
        table[static_cast<std::size_t>(v)] =
            curve ? std::pow(static_cast<float>(v) / 255.0f, 1.0f / gamma) * 255.0f : static_cast<float>(v);
    }
    return table;
}

// Tone-corrected pixels of one image, addressed in 64-bit coordinates.
class TonedImage {
public:
    // The power function runs 256 times here instead of once per pixel read. The pixel data is
    // borrowed, so the image must outlive this object.
    TonedImage(const GrayImage& image, float gamma)
        : data_(image.data),
          stride_(image.stride),
          width_(static_cast<int64_t>(image.width)),
          height_(static_cast<int64_t>(image.height)),
          table_(MakeToneTable(gamma))
    {
    }

    int64_t Width() const { return width_; }
    int64_t Height() const { return height_; }
    // No bounds check: callers clip their ranges to the image first.
    float At(int64_t x, int64_t y) const { return table_[data_[y * stride_ + x]]; }

    // Sum of the 3 x 3 block centred on (x, y), which lies inside the image
    // with a one-pixel border.
    float Block3(int64_t x, int64_t y) const
    {
        float sum = 0.0f;
        for (int64_t j = y - 1; j <= y + 1; ++j)
            for (int64_t i = x - 1; i <= x + 1; ++i)
                sum += At(i, j);
        return sum;
    }

private:
    const uint8_t* data_;
    ptrdiff_t stride_;
    int64_t width_;
    int64_t height_;
    ToneTable table_;
};

// The measuring window around the peak; coordinates inside are window-local.
struct Window {
    // x0 and y0 are the window's top-left pixel in the image, nx and ny its size; adding x0 and y0
    // to a local position gives the image position.
    int64_t x0, y0, nx, ny;
};

struct Background {
    float level;
    float sigma;
};

// Integer conversion that the callers have range-checked.
int64_t RoundHalfAway(double v)
{
    return static_cast<int64_t>(std::round(v));
}

// Moves from the rounded start to the pixel whose 3 x 3 sum is highest, so that one hot pixel
// counts less than a real spot. The outermost rows and columns are left out because Block3 reads
// one pixel further on each side.
bool FindPeak(const TonedImage& image, int64_t cx, int64_t cy, int64_t p, int64_t& bx, int64_t& by)
{
    const int64_t x0 = std::max<int64_t>(cx - p, 1), x1 = std::min<int64_t>(cx + p, image.Width() - 2);
    const int64_t y0 = std::max<int64_t>(cy - p, 1), y1 = std::min<int64_t>(cy + p, image.Height() - 2);
    // Fewer than three columns or rows remain when the start is off the image or the image is
    // tiny.
    if (x1 - x0 < 2 || y1 - y0 < 2)
        return false;
    bx = cx;
    by = cy;
    // Block sums are never negative, so the first eligible pixel replaces this value. Between
    // equal sums the first in row order stays.
    float best = -1.0f;
    for (int64_t y = y0; y <= y1; ++y) {
        for (int64_t x = x0; x <= x1; ++x) {
            const int64_t dx = x - bx, dy = y - by;
            if (dx * dx + dy * dy > p * p)
                continue;
            const float score = image.Block3(x, y);
            if (score > best) {
                best = score;
                bx = x;
                by = y;
            }
        }
    }
    return true;
}

// Samples the ring farther than s and at most outer from the peak, clipped to the window. The
// caller's buffer is cleared first, so nothing carries over.
bool MeasureBackground(const TonedImage& image, const Window& w, int64_t lx, int64_t ly, int64_t s, int64_t outer,
                       std::vector<float>& samples, Background& out)
{
    samples.clear();
    for (int64_t j = 0; j < w.ny; ++j) {
        for (int64_t i = 0; i < w.nx; ++i) {
            const int64_t d2 = (i - lx) * (i - lx) + (j - ly) * (j - ly);
            if (d2 > s * s && d2 <= outer * outer)
                samples.push_back(image.At(w.x0 + i, w.y0 + j));
        }
    }
    // Near a corner much of the ring can be cut away; fewer than four samples are too few for a
    // level.
    if (samples.size() < 4)
        return false;
    const auto n = static_cast<float>(samples.size());
    float mean = 0.0f;
    for (float v : samples)
        mean += v;
    mean /= n;
    float variance = 0.0f;
    for (float v : samples)
        variance += (v - mean) * (v - mean);
    std::sort(samples.begin(), samples.end());
    // The median hardly moves when a neighbouring star lies in the ring, where the mean would
    // rise. For an even count it is the upper of the two middle values.
    out.level = samples[samples.size() / 2];
    // The floor of 0.5 keeps a perfectly flat sky from counting as free of noise in the SNR.
    out.sigma = std::max(std::sqrt(variance / n), 0.5f);
    return true;
}

// Radius of the profile: the last ring around the peak whose mean still
// reaches half maximum, at least 1, at most s.
int64_t ProfileRadius(const TonedImage& image, const Window& w, int64_t lx, int64_t ly, int64_t s, float background)
{
    float p3 = 0.0f;
    int count = 0;
    for (int64_t j = ly - 1; j <= ly + 1; ++j) {
        for (int64_t i = lx - 1; i <= lx + 1; ++i) {
            if (i >= 0 && j >= 0 && i < w.nx && j < w.ny) {
                p3 += image.At(w.x0 + i, w.y0 + j);
                ++count;
            }
        }
    }
    p3 = count > 0 ? p3 / static_cast<float>(count) : background;
    // Half maximum is taken above the background: a background of 20 and a core mean of 120 give
    // 70. The core is a 3 x 3 mean, which one noisy pixel sways less. If it lies below the
    // background, the threshold is the background itself.
    const float half = background + 0.5f * std::max(p3 - background, 0.0f);
    int64_t radius = 0;
    for (int64_t r = 1; r <= s; ++r) {
        float sum = 0.0f;
        int n = 0;
        const auto rf = static_cast<float>(r);
        for (int64_t j = std::max<int64_t>(ly - r - 1, 0); j <= std::min(ly + r + 1, w.ny - 1); ++j) {
            for (int64_t i = std::max<int64_t>(lx - r - 1, 0); i <= std::min(lx + r + 1, w.nx - 1); ++i) {
                const float d = std::sqrt(static_cast<float>((i - lx) * (i - lx) + (j - ly) * (j - ly)));
                // The half-open interval puts each pixel in exactly one ring. Ring 1 holds the
                // eight neighbours, at distances 1 and about 1.41.
                if (d >= rf - 0.5f && d < rf + 0.5f) {
                    sum += image.At(w.x0 + i, w.y0 + j);
                    ++n;
                }
            }
        }
        // The first ring below half maximum, or wholly outside the window, ends the search, so a
        // second star farther out can't widen the profile.
        if (n == 0 || sum / static_cast<float>(n) < half)
            break;
        radius = r;
    }
    return std::max<int64_t>(radius, 1);
}

struct Point2f {
    float x, y;
};

// Repeats a background-subtracted centre of mass, each pass re-centring the aperture on the last
// result. After ten passes the latest position is accepted even if it is still moving.
bool IterateCentroid(const TonedImage& image, const Window& w, int64_t lx, int64_t ly, int64_t aperture, int64_t limit,
                     float background, Point2f& c)
{
    c = {static_cast<float>(lx), static_cast<float>(ly)};
    const auto a2 = static_cast<float>(aperture * aperture);
    const auto l = static_cast<float>(limit);
    for (int pass = 0; pass < 10; ++pass) {
        // The truncated centre only sets the box to scan; the exact distance test inside decides
        // which pixels belong to the aperture.
        const auto ix = static_cast<int64_t>(c.x), iy = static_cast<int64_t>(c.y);
        const int64_t x0 = std::max<int64_t>(ix - aperture, 0), x1 = std::min(ix + aperture, w.nx - 1);
        const int64_t y0 = std::max<int64_t>(iy - aperture, 0), y1 = std::min(iy + aperture, w.ny - 1);
        if (x1 < x0 || y1 < y0)
            return false;
        float sw = 0.0f, swx = 0.0f, swy = 0.0f;
        for (int64_t j = y0; j <= y1; ++j) {
            for (int64_t i = x0; i <= x1; ++i) {
                const float dx = static_cast<float>(i) - c.x, dy = static_cast<float>(j) - c.y;
                if (dx * dx + dy * dy > a2)
                    continue;
                // Pixels below the background get zero weight; negative weights could push the
                // centroid away from the star.
                const float weight = std::max(image.At(w.x0 + i, w.y0 + j) - background, 0.0f);
                sw += weight;
                swx += weight * static_cast<float>(i);
                swy += weight * static_cast<float>(j);
            }
        }
        // Too little light above the background; this also prevents a division by zero below.
        if (sw < 1.0f)
            return false;
        Point2f n{swx / sw, swy / sw};
        // The shift is limited around the peak, never around the last step.
        const float px = n.x - static_cast<float>(lx), py = n.y - static_cast<float>(ly);
        const float d2 = px * px + py * py;
        if (d2 > l * l) {
            // Shortens the shift but keeps its direction. With a limit of 3, a shift of (3, 4) has
            // length 5 and is scaled by 0.6 to (1.8, 2.4).
            const float scale = l / std::sqrt(d2);
            n = {static_cast<float>(lx) + px * scale, static_cast<float>(ly) + py * scale};
        }
        const float mx = n.x - c.x, my = n.y - c.y;
        c = n;
        // Stops once a pass moves the centre by less than 0.03 pixels, 0.0009 being the square of
        // that.
        if (mx * mx + my * my < 0.0009f)
            break;
    }
    return true;
}

}  // namespace

bool RefineStarCentroid(const GrayImage& image, double x, double y, int radius, ImageStarObs& out, float gamma)
{
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.format != GrayImage::Gray8)
        return false;
    // A start that is no number or beyond the int range names no pixel.
    constexpr double kIntLimit = static_cast<double>(std::numeric_limits<int>::max());
    // The range test also keeps the rounding to integers below defined.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > kIntLimit || std::fabs(y) > kIntLimit)
        return false;
    const TonedImage toned(image, gamma);

    const int64_t r = radius;
    // All sizes derive from the radius: 40 gives s = 10, p = 5 and half = 20, while 8 gives 3, 3
    // and 6. The minimum of 2 * s for half leaves the background ring at least s wide before
    // clipping, and a tiny or negative radius falls back to the smallest sizes.
    const int64_t s = std::max<int64_t>(r / 4, 3);
    const int64_t p = std::min<int64_t>(s, 5);
    const int64_t half = std::max<int64_t>(r / 2, 2 * s);

    int64_t bx = 0, by = 0;
    if (!FindPeak(toned, RoundHalfAway(x), RoundHalfAway(y), p, bx, by))
        return false;

    const int64_t wx0 = std::max<int64_t>(bx - half, 0), wx1 = std::min(bx + half, toned.Width() - 1);
    const int64_t wy0 = std::max<int64_t>(by - half, 0), wy1 = std::min(by + half, toned.Height() - 1);
    // Clipping at the border must leave at least six pixels each way.
    if (wx1 - wx0 < 5 || wy1 - wy0 < 5)
        return false;
    const Window w{wx0, wy0, wx1 - wx0 + 1, wy1 - wy0 + 1};
    const int64_t lx = bx - wx0, ly = by - wy0;

    std::vector<float> samples;
    samples.reserve(256);
    Background bg{};
    if (!MeasureBackground(toned, w, lx, ly, s, half, samples, bg))
        return false;

    const int64_t profile = ProfileRadius(toned, w, lx, ly, s, bg.level);
    // The aperture follows the star's width so that a small star gathers less sky: a profile of 4
    // gives 4 + 2 + 2 = 8. It is raised to at least 5, then capped at s, and the cap wins when s
    // is smaller than 5.
    const int64_t aperture = std::min(std::max<int64_t>(profile + profile / 2 + 2, 5), s);
    // The centroid may drift from the peak by the profile radius, or by 3 pixels for narrow stars.
    const int64_t limit = std::max<int64_t>(profile, 3);
    Point2f c{};
    if (!IterateCentroid(toned, w, lx, ly, aperture, limit, bg.level, c))
        return false;

    // Moments over the measuring disc of radius s around the centroid.
    const auto ix = static_cast<int64_t>(c.x), iy = static_cast<int64_t>(c.y);
    const int64_t x0 = std::max<int64_t>(ix - s, 0), x1 = std::min(ix + s, w.nx - 1);
    const int64_t y0 = std::max<int64_t>(iy - s, 0), y1 = std::min(iy + s, w.ny - 1);
    if (x1 < x0 || y1 < y0)
        return false;
    const auto s2 = static_cast<double>(s * s);
    double peak = 0.0, flux = 0.0, m2 = 0.0;
    int64_t count = 0;
    for (int64_t j = y0; j <= y1; ++j) {
        for (int64_t i = x0; i <= x1; ++i) {
            const auto dx = static_cast<double>(static_cast<float>(i) - c.x);
            const auto dy = static_cast<double>(static_cast<float>(j) - c.y);
            const double d2 = dx * dx + dy * dy;
            if (d2 > s2)
                continue;
            const double value = toned.At(w.x0 + i, w.y0 + j);
            // The peak keeps the background in it, while flux below has it subtracted.
            peak = std::max(peak, value);
            const double excess = value - bg.level;
            if (excess > 0.0) {
                flux += excess;
                m2 += d2 * excess;
                // Counts the pixels that added flux, so the noise term below covers the same
                // pixels as the signal.
                ++count;
            }
        }
    }
    if (flux < 1.0)
        return false;
    const double sigma = bg.sigma;
    // Signal over the root of the signal plus the per-pixel noise. A flux of 1000 over 50 pixels
    // with sigma 2 and level 46 gives 1000 / sqrt(1000 + 50 * 50), about 16.9.
    const double snr = flux / std::sqrt(flux + static_cast<double>(count) * (sigma * sigma + bg.level));
    if (snr < 2.0)
        return false;
    // m2 / flux is the mean squared radius, 2 sigma^2 for a Gaussian spot, so
    // the width of such a spot comes out sqrt(2) times 2.3548 sigma. The
    // shape limits and margins that read it are set on this scale.
    const double fwhm = 2.3548 * std::sqrt(m2 / flux);

    out.x = static_cast<double>(c.x + static_cast<float>(wx0));
    out.y = static_cast<double>(c.y + static_cast<float>(wy0));
    out.raw_x = x;
    out.raw_y = y;
    out.flux = flux;
    out.peak = peak;
    out.fwhm = fwhm;
    out.snr = snr;
    // Marks the star as manual by default; the automatic extractor clears the flag itself.
    out.manual = true;
    // Quality grows with SNR and levels off at 1: an SNR of 25 gives 0.5, and 50 or more gives 1.
    // A star outside the limits gets 0 but is still returned as measured.
    out.quality = snr > 3.0 && fwhm > 0.5 && fwhm < static_cast<double>(radius)
                      ? static_cast<float>(std::min(snr / 50.0, 1.0))
                      : 0.0f;
    return true;
}

bool RefineStarCentroid(const GuiImage& image, double x, double y, int radius, ImageStarObs& out, float gamma)
{
    if (image.Empty())
        return false;
    // The cast selects the GrayImage overload; without it this function would call itself
    // endlessly.
    return RefineStarCentroid(static_cast<const GrayImage&>(image), x, y, radius, out, gamma);
}

}  // namespace ov
