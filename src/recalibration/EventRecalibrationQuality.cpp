#include "recalibration/EventRecalibrationQuality.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "recalibration/EventRecalibrationCandidate.h"

namespace ov {
namespace quality_detail {
namespace {

constexpr int kBorderPx = 10;
constexpr int kBottomBandRows = 48;
constexpr uint8_t kMaskUsable = 128;
constexpr uint8_t kSaturated = 250;

// First histogram bin at which the running count exceeds `rank`.
int BinOfRank(const uint64_t* histogram, int bins, uint64_t rank)
{
    uint64_t running = 0;
    for (int b = 0; b < bins; ++b) {
        running += histogram[b];
        if (running > rank)
            return b;
    }
    return bins - 1;
}

// Median of the n values counted in a histogram: the middle bin, or the
// mean of the two middle bins.
double HistogramMedian(const uint64_t* histogram, int bins, uint64_t n)
{
    if (n == 0)
        return 0.0;
    const int lo = BinOfRank(histogram, bins, (n - 1) / 2);
    const int hi = BinOfRank(histogram, bins, n / 2);
    return (lo + hi) / 2.0;
}

// [value - margin, value + margin + extra) clamped to [0, limit], exact for
// any 64-bit value.
std::size_t ClampedLow(int64_t value, int64_t margin, std::size_t limit)
{
    if (value <= margin)
        return 0;
    return static_cast<std::size_t>(std::min<int64_t>(value - margin, static_cast<int64_t>(limit)));
}

std::size_t ClampedHigh(int64_t value, int64_t margin, std::size_t limit)
{
    if (value >= static_cast<int64_t>(limit) - margin)
        return limit;
    if (value <= -margin)
        return 0;
    return static_cast<std::size_t>(value + margin);
}

void ClearBox(std::vector<uint8_t>& mask, std::size_t w, std::size_t h, const Simd::Rectangle<int64_t>& box, int64_t m)
{
    if (!(box.right > box.left) || !(box.bottom > box.top))
        return;
    const std::size_t x0 = ClampedLow(box.left, m, w), x1 = ClampedHigh(box.right, m, w);
    const std::size_t y0 = ClampedLow(box.top, m, h), y1 = ClampedHigh(box.bottom, m, h);
    for (std::size_t y = y0; y < y1; ++y) {
        if (x1 > x0)
            std::fill(mask.begin() + static_cast<std::ptrdiff_t>(y * w + x0),
                      mask.begin() + static_cast<std::ptrdiff_t>(y * w + x1), 0);
    }
}

// A filled disc of radius m, its edge included.
void ClearDisc(std::vector<uint8_t>& mask, std::size_t w, std::size_t h, const Simd::Point<int64_t>& p, int64_t m)
{
    const int64_t wi = static_cast<int64_t>(w), hi = static_cast<int64_t>(h);
    if (p.x < -m || p.y < -m || p.x > wi - 1 + m || p.y > hi - 1 + m)
        return;  // the disc misses the image; p is now small enough for plain arithmetic
    const int64_t x0 = std::max<int64_t>(p.x - m, 0), x1 = std::min<int64_t>(p.x + m, wi - 1);
    const int64_t y0 = std::max<int64_t>(p.y - m, 0), y1 = std::min<int64_t>(p.y + m, hi - 1);
    for (int64_t y = y0; y <= y1; ++y) {
        const int64_t dy2 = (y - p.y) * (y - p.y);
        for (int64_t x = x0; x <= x1; ++x) {
            if ((x - p.x) * (x - p.x) + dy2 <= m * m)
                mask[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = 0;
        }
    }
}

}  // namespace

bool UsableGrayView(const GrayView& v)
{
    if (!v.data || v.format != GrayView::Gray8 || v.width == 0 || v.height == 0)
        return false;
    if (v.stride <= 0 || static_cast<std::size_t>(v.stride) < v.width)
        return false;
    const std::size_t limit = 2147483647;
    if (v.width > limit || v.height > limit)
        return false;
    return static_cast<uint64_t>(v.height - 1) <=
           static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / static_cast<uint64_t>(v.stride);
}

MaskData BuildMask(const GrayView& stack, const GrayView* maskImage, const EventMaskGeometry& geometry, int margin)
{
    const std::size_t w = stack.width, h = stack.height;
    MaskData d;
    d.region_mask.assign(w * h, 0);
    // Fixed exclusions: a border at the left, right and top, a band at the bottom.
    if (h > static_cast<std::size_t>(kBottomBandRows) && w > 2 * static_cast<std::size_t>(kBorderPx)) {
        for (std::size_t y = kBorderPx; y < h - kBottomBandRows; ++y)
            std::fill_n(d.region_mask.begin() + static_cast<std::ptrdiff_t>(y * w + kBorderPx), w - 2 * kBorderPx, 1);
    }
    if (maskImage) {
        for (std::size_t y = 0; y < h; ++y) {
            const uint8_t* row = maskImage->data + static_cast<std::ptrdiff_t>(y) * maskImage->stride;
            uint8_t* out = &d.region_mask[y * w];
            for (std::size_t x = 0; x < w; ++x) {
                if (row[x] < kMaskUsable)
                    out[x] = 0;
            }
        }
    }
    ClearBox(d.region_mask, w, h, geometry.bounding_box, margin);
    for (const auto& p : geometry.track_points)
        ClearDisc(d.region_mask, w, h, p, margin);

    d.star_mask = d.region_mask;
    for (std::size_t y = 0; y < h; ++y) {
        const uint8_t* row = stack.data + static_cast<std::ptrdiff_t>(y) * stack.stride;
        uint8_t* out = &d.star_mask[y * w];
        for (std::size_t x = 0; x < w; ++x) {
            if (row[x] >= kSaturated)
                out[x] = 0;
        }
    }
    return d;
}

ImageStatistics ComputeImageStatistics(const GrayView& stack, const std::vector<uint8_t>& regionMask)
{
    const std::size_t w = stack.width, h = stack.height;
    uint64_t histogram[256] = {};
    for (std::size_t y = 0; y < h; ++y) {
        const uint8_t* row = stack.data + static_cast<std::ptrdiff_t>(y) * stack.stride;
        const uint8_t* mask = &regionMask[y * w];
        for (std::size_t x = 0; x < w; ++x)
            histogram[row[x]] += mask[x];
    }
    uint64_t n = 0, saturated = 0;
    for (int v = 0; v < 256; ++v) {
        n += histogram[v];
        if (v >= kSaturated)
            saturated += histogram[v];
    }
    ImageStatistics s;
    const double area = static_cast<double>(w) * static_cast<double>(h);
    s.masked_fraction = area > 0.0 ? 1.0 - static_cast<double>(n) / area : 1.0;
    if (n == 0)
        return s;
    s.background_median = HistogramMedian(histogram, 256, n);
    // |v - median| doubled is a whole number below 511.
    const int r = static_cast<int>(2.0 * s.background_median);
    uint64_t deviations[511] = {};
    for (int v = 0; v < 256; ++v)
        deviations[std::abs(2 * v - r)] += histogram[v];
    s.background_mad = HistogramMedian(deviations, 511, n) / 2.0;
    s.saturated_fraction = static_cast<double>(saturated) / static_cast<double>(n);
    return s;
}

int GridCell(double x, double y, std::size_t width, std::size_t height)
{
    auto index = [](double v, std::size_t size) {
        const double s = static_cast<double>(size);
        if (!(v > 0.0))
            return 0;  // NaN too
        if (v >= s)
            return 2;
        return std::min(static_cast<int>(std::floor(3.0 * v / s)), 2);
    };
    return index(x, width) + 3 * index(y, height);
}

bool HasSufficientGridCoverage(const std::array<int32_t, 9>& cells, int32_t minGridCells)
{
    std::set<int32_t> covered;
    for (int32_t i = 0; i < 9; ++i) {
        if (cells[i] > 0)
            covered.insert(i);
    }
    return candidate_detail::DistributedCells(covered, static_cast<std::size_t>(std::max(minGridCells, 0)));
}

std::vector<uint8_t> FilledExtractionImage(const GrayView& stack, const std::vector<uint8_t>& starMask)
{
    const std::size_t w = stack.width, h = stack.height;
    // Cell bounds along each axis, by the grid rule applied to whole pixels.
    std::vector<uint8_t> columnCell(w), rowCell(h);
    for (std::size_t x = 0; x < w; ++x)
        columnCell[x] = static_cast<uint8_t>(GridCell(static_cast<double>(x), 0.0, w, h));
    for (std::size_t y = 0; y < h; ++y)
        rowCell[y] = static_cast<uint8_t>(GridCell(0.0, static_cast<double>(y), w, h) / 3);

    std::vector<std::array<uint64_t, 256>> cellHistograms(9);
    for (auto& c : cellHistograms)
        c.fill(0);
    for (std::size_t y = 0; y < h; ++y) {
        const uint8_t* row = stack.data + static_cast<std::ptrdiff_t>(y) * stack.stride;
        const uint8_t* mask = &starMask[y * w];
        const std::size_t rowBase = 3u * rowCell[y];
        for (std::size_t x = 0; x < w; ++x) {
            if (mask[x])
                ++cellHistograms[rowBase + columnCell[x]][row[x]];
        }
    }
    std::array<uint64_t, 256> all{};
    uint64_t allCount = 0;
    std::array<uint64_t, 9> counts{};
    for (int c = 0; c < 9; ++c) {
        for (int v = 0; v < 256; ++v) {
            all[v] += cellHistograms[c][v];
            counts[c] += cellHistograms[c][v];
        }
        allCount += counts[c];
    }
    const double overall = HistogramMedian(all.data(), 256, allCount);
    uint8_t fill[9];
    for (int c = 0; c < 9; ++c) {
        const double median = counts[c] ? HistogramMedian(cellHistograms[c].data(), 256, counts[c]) : overall;
        fill[c] = static_cast<uint8_t>(std::clamp(std::round(median), 0.0, 255.0));
    }

    std::vector<uint8_t> image(w * h);
    for (std::size_t y = 0; y < h; ++y) {
        const uint8_t* row = stack.data + static_cast<std::ptrdiff_t>(y) * stack.stride;
        const uint8_t* mask = &starMask[y * w];
        uint8_t* out = &image[y * w];
        const std::size_t rowBase = 3u * rowCell[y];
        for (std::size_t x = 0; x < w; ++x)
            out[x] = mask[x] ? row[x] : fill[rowBase + columnCell[x]];
    }
    return image;
}

double MadValues(const std::vector<double>& values, double centre)
{
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (double v : values)
        deviations.push_back(std::fabs(v - centre));
    return candidate_detail::Median(std::move(deviations));
}

}  // namespace quality_detail
}  // namespace ov
