/*
 * Judges whether one event's grey frame stack is good enough to calibrate from, and delivers its
 * stars numbered and counted per grid cell. The work runs in two passes: the first masks the
 * meteor with a fixed margin and measures star widths, the second masks it again with a margin
 * derived from those widths and yields the reported stars. In each pass a mask is built,
 * background figures are taken from it and gated, and only then are stars extracted from a copy
 * whose excluded pixels are filled in. Two masks travel together: the region mask keeps saturated
 * pixels so they can be counted, the star mask drops them.
 */
#include "recalibration/EventRecalibrationQuality.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include "recalibration/EventRecalibrationCandidate.h"
#include "skyfit/SkyFitStarExtractor.h"

namespace ov {
namespace quality_detail {
namespace {

constexpr int kBorderPx = 10;
constexpr int kBottomBandRows = 48;
constexpr uint8_t kMaskUsable = 128;
// Serves three rules that should move together: pixels at or above it leave the star mask, count
// as saturated in the statistics, and rule out a star whose peak reaches it.
constexpr uint8_t kSaturated = 250;
constexpr int kFirstMargin = 12;
constexpr double kMarginPerFwhm = 3.0;
constexpr double kBrightestBackground = 220.0;
constexpr double kUnsteadiestBackground = 35.0;
constexpr double kMostSaturated = 0.02;
// 1.4826 turns a median absolute deviation into a standard deviation for normally distributed
// values, so the shape limits stand at about three sigma.
constexpr double kShapeMads = 4.4478;  // three times 1.4826
// Keeps rounding from dropping a star that lies exactly on its limit.
constexpr double kShapeSlack = 1e-12;

// First histogram bin at which the running count exceeds `rank`.
int BinOfRank(const uint64_t* histogram, int bins, uint64_t rank)
{
    // `rank` counts from zero, so an empty bin can't be chosen: it leaves the running count
    // unchanged.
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
    // The two ranks coincide for an odd count and straddle the middle for an even one: n = 5 asks
    // for rank 2 twice, n = 4 for ranks 1 and 2. Middle bins 10 and 13 give 11.5, so the result is
    // a whole or a half number, which the deviation histogram relies on.
    const int lo = BinOfRank(histogram, bins, (n - 1) / 2);
    const int hi = BinOfRank(histogram, bins, n / 2);
    return (lo + hi) / 2.0;
}

// [value - margin, value + margin + extra) clamped to [0, limit], exact for
// any 64-bit value.
std::size_t ClampedLow(int64_t value, int64_t margin, std::size_t limit)
{
    // Comparing before subtracting avoids overflow for a hugely negative value. With margin 12, a
    // value of 5 gives 0 and 100 gives 88.
    if (value <= margin)
        return 0;
    return static_cast<std::size_t>(std::min<int64_t>(value - margin, static_cast<int64_t>(limit)));
}

std::size_t ClampedHigh(int64_t value, int64_t margin, std::size_t limit)
{
    // The margin is taken from the limit rather than added to the value, which could overflow.
    // With limit 640 and margin 12, 630 gives 640 and 600 gives 612.
    if (value >= static_cast<int64_t>(limit) - margin)
        return limit;
    if (value <= -margin)
        return 0;
    return static_cast<std::size_t>(value + margin);
}

void ClearBox(std::vector<uint8_t>& mask, std::size_t w, std::size_t h, const Simd::Rectangle<int64_t>& box, int64_t m)
{
    // An empty or inverted box clears nothing, not even its margin. Otherwise right and bottom are
    // exclusive: columns 100 to 200 with margin 12 clear pixels 88 to 211.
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
            // Whole-number test on squared distances. For m = 12 the offset (12, 0) is cleared,
            // while (9, 8) stays because 145 exceeds 144.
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
    // Rows may be padded, but a negative stride, meaning rows stored bottom-up, is refused. The
    // positive stride is also what makes the division below valid.
    if (v.stride <= 0 || static_cast<std::size_t>(v.stride) < v.width)
        return false;
    const std::size_t limit = 2147483647;
    if (v.width > limit || v.height > limit)
        return false;
    // The offset of the last row must fit a signed 64-bit number; dividing the maximum by the
    // stride tests this without a product that could itself overflow.
    return static_cast<uint64_t>(v.height - 1) <=
           static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / static_cast<uint64_t>(v.stride);
}

MaskData BuildMask(const GrayView& stack, const GrayView* maskImage, const EventMaskGeometry& geometry, int margin)
{
    const std::size_t w = stack.width, h = stack.height;
    MaskData d;
    // Everything starts excluded, the inner area is opened next, and each later step only clears.
    // Opening must therefore come first, while the order of the clearing steps is free. Values
    // stay strictly 0 or 1 because the statistics add them up.
    d.region_mask.assign(w * h, 0);
    // Fixed exclusions: a border at the left, right and top, a band at the bottom.
    if (h > static_cast<std::size_t>(kBottomBandRows) && w > 2 * static_cast<std::size_t>(kBorderPx)) {
        // A 640 x 480 stack opens columns 10 to 629 and rows 10 to 431. The size test above keeps
        // the unsigned subtractions from wrapping; a stack too small for it stays fully excluded.
        for (std::size_t y = kBorderPx; y < h - kBottomBandRows; ++y)
            std::fill_n(d.region_mask.begin() + static_cast<std::ptrdiff_t>(y * w + kBorderPx), w - 2 * kBorderPx, 1);
    }
    if (maskImage) {
        // Reads the mask image with the stack's width and height but its own stride, so both must
        // have equal size; EvaluateEventStackQuality checks that beforehand.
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

    // Copied only after all geometric exclusions, so the star mask is the region mask less its
    // saturated pixels. Clearing those in the region mask instead would make the saturated
    // fraction always 0.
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
        // The mask value serves as a weight of 0 or 1, so excluded pixels add nothing and no
        // branch is needed.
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
    // With no usable pixel the masked fraction is already 1; leaving here also avoids dividing by
    // zero below.
    if (n == 0)
        return s;
    s.background_median = HistogramMedian(histogram, 256, n);
    // |v - median| doubled is a whole number below 511.
    const int r = static_cast<int>(2.0 * s.background_median);
    // Doubling keeps half-number medians exact. For a median of 20.5, r is 41 and the value 20
    // falls into bin 1, which the final halving turns back into 0.5.
    uint64_t deviations[511] = {};
    for (int v = 0; v < 256; ++v)
        deviations[std::abs(2 * v - r)] += histogram[v];
    s.background_mad = HistogramMedian(deviations, 511, n) / 2.0;
    s.saturated_fraction = static_cast<double>(saturated) / static_cast<double>(n);
    return s;
}

// Maps a position to one of nine cells, numbered column + 3 x row. In a 640 x 480 frame (500, 200)
// gives column 2 and row 1, hence cell 5. Positions outside the frame go to the nearest edge cell,
// so the result is always a valid index from 0 to 8.
int GridCell(double x, double y, std::size_t width, std::size_t height)
{
    auto index = [](double v, std::size_t size) {
        const double s = static_cast<double>(size);
        if (!(v > 0.0))
            return 0;  // NaN too
        if (v >= s)
            return 2;
        // The cap guards against a quotient that rounds up to 3 for a value just below the size.
        return std::min(static_cast<int>(std::floor(3.0 * v / s)), 2);
    };
    return index(x, width) + 3 * index(y, height);
}

// Reduces the star counts to the set of occupied cells and leaves the verdict to DistributedCells,
// which also wants two rows and two columns: cells 0, 1 and 2 fail even for a minimum of 3. A
// negative minimum is raised to 0, since the unsigned cast would make it enormous.
bool HasSufficientGridCoverage(const std::array<int32_t, 9>& cells, int32_t minGridCells)
{
    std::set<int32_t> covered;
    for (int32_t i = 0; i < 9; ++i) {
        if (cells[i] > 0)
            covered.insert(i);
    }
    return candidate_detail::DistributedCells(covered, static_cast<std::size_t>(std::max(minGridCells, 0)));
}

// Replaces each excluded pixel by the median of the usable pixels in its grid cell, because the
// extractor is given an image and no mask. Filling per cell follows a sky brighter on one side,
// where one overall value would leave steps at the mask's edges.
std::vector<uint8_t> FilledExtractionImage(const GrayView& stack, const std::vector<uint8_t>& starMask)
{
    const std::size_t w = stack.width, h = stack.height;
    // Cell bounds along each axis, by the grid rule applied to whole pixels.
    std::vector<uint8_t> columnCell(w), rowCell(h);
    // Cells are looked up once per column and once per row, sparing a GridCell call per pixel. At
    // x = 0 GridCell returns 3 x row, hence the division by 3.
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
        // A cell without usable pixels borrows the overall median, which is 0 if the whole stack
        // is excluded.
        const double median = counts[c] ? HistogramMedian(cellHistograms[c].data(), 256, counts[c]) : overall;
        fill[c] = static_cast<uint8_t>(std::clamp(std::round(median), 0.0, 255.0));
    }

    // Packed without row padding; the caller must view it with a stride equal to the width.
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

// The plain median absolute deviation, not scaled to sigma; kShapeMads does that in
// FilterStarShapes. Values 2, 3 and 7 about 3 deviate by 1, 0 and 4, giving 1.
double MadValues(const std::vector<double>& values, double centre)
{
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (double v : values)
        deviations.push_back(std::fabs(v - centre));
    return candidate_detail::Median(std::move(deviations));
}

// Keeps stars that pass fixed limits first and then agree with the rest in width, brightness and
// signal-to-noise. The order matters: medians are taken over plausible stars only, so gross
// outliers can't shift them. A star must agree in all three figures, and input order is preserved.
std::vector<ImageStarObs> FilterStarShapes(const std::vector<ImageStarObs>& stars)
{
    std::vector<ImageStarObs> plausible;
    for (const ImageStarObs& s : stars) {
        const bool finite = std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.flux) &&
                            std::isfinite(s.peak) && std::isfinite(s.fwhm) && std::isfinite(s.snr);
        // A positive flux is also what the logarithm below needs.
        if (finite && s.flux > 0.0 && s.peak < kSaturated && s.fwhm >= 0.8 && s.fwhm <= 12.0 && s.snr >= 5.0)
            plausible.push_back(s);
    }
    if (plausible.empty())
        return plausible;
    std::vector<double> fwhm, logFlux, snr;
    for (const ImageStarObs& s : plausible) {
        fwhm.push_back(s.fwhm);
        // In logarithms the limit becomes a flux ratio, equally strict for brighter and fainter
        // stars. At the least deviation of 0.08 it is about 0.356, a factor of roughly 1.43 either
        // way.
        logFlux.push_back(std::log(s.flux));
        snr.push_back(s.snr);
    }
    // Largest distance from the median that still agrees, per figure.
    auto limit = [](const std::vector<double>& values, double leastMad, double& median) {
        median = candidate_detail::Median(values);
        // The least deviation keeps near-identical stars from shrinking the limit to almost
        // nothing. Widths with median 3.0 and deviation 0.1 use 0.2, so the limit is about 0.89:
        // 3.8 stays and 4.0 goes.
        return std::max(MadValues(values, median), leastMad) * kShapeMads + kShapeSlack;
    };
    double fwhmMedian = 0.0, fluxMedian = 0.0, snrMedian = 0.0;
    const double fwhmLimit = limit(fwhm, 0.2, fwhmMedian);
    const double fluxLimit = limit(logFlux, 0.08, fluxMedian);
    const double snrLimit = limit(snr, 1.0, snrMedian);
    std::vector<ImageStarObs> kept;
    for (std::size_t i = 0; i < plausible.size(); ++i) {
        if (std::fabs(fwhm[i] - fwhmMedian) <= fwhmLimit && std::fabs(logFlux[i] - fluxMedian) <= fluxLimit &&
            std::fabs(snr[i] - snrMedian) <= snrLimit)
            kept.push_back(plausible[i]);
    }
    return kept;
}

// Numbers the stars from 1 in order of row, then column, with the other figures breaking ties, so
// the ids don't depend on the order the extractor found them in. The figures must not be NaN,
// which would break the sort's ordering; FilterStarShapes sees to that.
void SortAndAssignObservationIds(std::vector<ImageStarObs>& stars)
{
    std::sort(stars.begin(), stars.end(), [](const ImageStarObs& a, const ImageStarObs& b) {
        return std::tie(a.y, a.x, a.snr, a.flux, a.fwhm, a.peak) < std::tie(b.y, b.x, b.snr, b.flux, b.fwhm, b.peak);
    });
    for (std::size_t i = 0; i < stars.size(); ++i) {
        stars[i].id = static_cast<int32_t>(i + 1);
        stars[i].manual = false;
    }
}

void PopulateStarCells(std::size_t width, std::size_t height, const std::vector<ImageStarObs>& stars,
                       std::array<int32_t, 9>& cells)
{
    cells.fill(0);
    for (const ImageStarObs& s : stars)
        ++cells[GridCell(s.x, s.y, width, height)];
}

// Reports the first limit exceeded, in a fixed order, so a stack failing several gets one reason.
// A figure exactly at its limit passes.
CandidateRejectReason BackgroundGate(const ImageStatistics& s, double maxMaskedFraction)
{
    if (s.masked_fraction > maxMaskedFraction)
        return CandidateRejectReason::masked_fraction;
    if (s.background_median > kBrightestBackground)
        return CandidateRejectReason::background_too_bright;
    if (s.background_mad > kUnsteadiestBackground)
        return CandidateRejectReason::background_unstable;
    if (s.saturated_fraction > kMostSaturated)
        return CandidateRejectReason::saturated;
    return CandidateRejectReason::none;
}

// Widens the exclusion around the meteor to three median star widths, rounded up, but never below
// the first margin. A median of 5.2 px gives 16, one of 3.0 px gives 12. Without stars the median
// is 0 and the first margin stays; since the shape filter caps widths at 12 px, filtered stars
// give at most 36.
int SecondMargin(const std::vector<ImageStarObs>& stars)
{
    std::vector<double> fwhm;
    for (const ImageStarObs& s : stars)
        fwhm.push_back(s.fwhm);
    const double median = candidate_detail::Median(std::move(fwhm));
    // Converting a non-finite number to int is undefined, so it must be caught before the cast.
    if (!std::isfinite(median))
        return kFirstMargin;
    const int m = static_cast<int>(std::ceil(kMarginPerFwhm * median));
    return m >= kFirstMargin + 1 ? m : kFirstMargin;
}

bool StarInsideMask(const ImageStarObs& star, const std::vector<uint8_t>& starMask, std::size_t width,
                    std::size_t height)
{
    // The upper bound is the centre of the last pixel, so the rounding below can't index past the
    // mask: at width 640, 639.0 is accepted and 639.4 is not.
    if (!(std::isfinite(star.x) && std::isfinite(star.y) && star.x >= 0.0 && star.y >= 0.0 &&
          star.x <= static_cast<double>(width) - 1.0 && star.y <= static_cast<double>(height) - 1.0))
        return false;
    const std::size_t x = static_cast<std::size_t>(std::round(star.x));
    const std::size_t y = static_cast<std::size_t>(std::round(star.y));
    return starMask[y * width + x] != 0;
}

}  // namespace quality_detail

namespace {

using namespace quality_detail;

// The stars of the stack, its excluded pixels filled with their cell's
// background first.
StarExtractionResult ExtractFromScratch(const GrayView& stack, const MaskData& masks)
{
    // The view below is given this buffer's pointer, so the buffer has to live until extraction is
    // done.
    std::vector<uint8_t> filled = FilledExtractionImage(stack, masks.star_mask);
    const GrayView image(stack.width, stack.height, static_cast<std::ptrdiff_t>(stack.width), GrayView::Gray8,
                         filled.data());
    StarExtractionOptions options;
    options.max_candidates = 600;
    options.max_stars = 400;
    // Looser than the 5.0 the shape filter demands. The fainter stars still count in the
    // unfiltered total, which decides between too few stars and poor shapes.
    options.min_snr = 2.5;
    options.edge_margin_px = 10;
    options.centroid_radius = 40;
    return ExtractImageStars(image, options);
}

// Needed even though the extraction image was filled: the extractor knows nothing of the mask, so
// a centroid may still land on an excluded pixel.
std::vector<ImageStarObs> StarsInsideMask(std::vector<ImageStarObs> stars, const std::vector<uint8_t>& starMask,
                                          std::size_t width, std::size_t height)
{
    stars.erase(std::remove_if(stars.begin(), stars.end(),
                               [&](const ImageStarObs& s) { return !StarInsideMask(s, starMask, width, height); }),
                stars.end());
    return stars;
}

// Builds one pass's masks into `result` and applies the background gates.
CandidateRejectReason MaskPass(const GrayView& stack, const GrayView* maskImage, const EventMaskGeometry& geometry,
                               int margin, double maxMaskedFraction, ImageQualityResult& result, MaskData& masks)
{
    masks = BuildMask(stack, maskImage, geometry, margin);
    // The result is overwritten in each pass, so a rejected stack carries the mask and figures of
    // the pass that failed it.
    result.mask = masks.star_mask;
    const ImageStatistics s = ComputeImageStatistics(stack, masks.region_mask);
    result.masked_fraction = s.masked_fraction;
    result.background_median = s.background_median;
    result.background_mad = s.background_mad;
    result.saturated_fraction = s.saturated_fraction;
    return BackgroundGate(s, maxMaskedFraction);
}

}  // namespace

ImageQualityResult EvaluateEventStackQuality(const GrayView& stack, const GrayView* maskImage,
                                             const EventMaskGeometry& geometry, const EventRecalibrationConfig& config)
{
    ImageQualityResult result;
    if (!UsableGrayView(stack))
        return result;
    const std::size_t w = stack.width, h = stack.height;
    // A mask image that can't be applied counts as masking everything, rather than being ignored
    // and letting excluded areas through.
    if (maskImage && (!UsableGrayView(*maskImage) || maskImage->width != w || maskImage->height != h)) {
        result.mask.assign(w * h, 0);
        result.masked_fraction = 1.0;
        result.reason = CandidateRejectReason::masked_fraction;
        return result;
    }
    const EventRecalibrationConfig settings = NormalizeEventRecalibrationConfig(config);

    MaskData masks;
    result.reason = MaskPass(stack, maskImage, geometry, kFirstMargin, settings.max_masked_fraction, result, masks);
    if (result.reason != CandidateRejectReason::none)
        return result;
    // These stars only set the second margin and are not reported.
    const std::vector<ImageStarObs> first =
        FilterStarShapes(StarsInsideMask(ExtractFromScratch(stack, masks).stars, masks.star_mask, w, h));

    // The masks are rebuilt from the stack, and the gates run again because a wider margin raises
    // the masked fraction and changes the background figures.
    result.reason =
        MaskPass(stack, maskImage, geometry, SecondMargin(first), settings.max_masked_fraction, result, masks);
    if (result.reason != CandidateRejectReason::none)
        return result;
    // Extraction is repeated because the new mask also changes the fill. The unfiltered list is
    // kept for its count.
    const std::vector<ImageStarObs> inside =
        StarsInsideMask(ExtractFromScratch(stack, masks).stars, masks.star_mask, w, h);
    result.stars = FilterStarShapes(inside);
    // Ids are given after filtering, so they run from 1 without gaps.
    SortAndAssignObservationIds(result.stars);
    PopulateStarCells(w, h, result.stars, result.star_cells);

    // Comparing counts before and after the shape filter tells the causes apart: with a minimum of
    // 10, 8 stars inside the mask are too few, while 14 of which 8 survive mean poor shapes. The
    // stars and cell counts stay in the result either way.
    if (inside.size() < static_cast<std::size_t>(settings.min_stars))
        result.reason = CandidateRejectReason::too_few_stars;
    else if (result.stars.size() < static_cast<std::size_t>(settings.min_stars))
        result.reason = CandidateRejectReason::poor_star_shape;
    else if (!HasSufficientGridCoverage(result.star_cells, settings.min_grid_cells))
        result.reason = CandidateRejectReason::poor_grid_coverage;
    else
        result.accepted = true;
    return result;
}

}  // namespace ov
