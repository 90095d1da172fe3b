// Difference estimation: the current frame against the previous one becomes
// the binary hit map (0 or 255) that segmentation groups into regions.
#include "detector/Detector.h"
#include "detector/ImageOps.h"

#include <algorithm>
#include <cmath>

namespace Simd::Motion {

namespace {

using Image = Detector::Image;

size_t Stride(const Image& image)
{
    return static_cast<size_t>(image.stride);
}

// A threshold block clipped to the image.
struct Block {
    size_t left, top, right, bottom;
};

// Clamps every edge into the image, then lifts right and bottom to at least left and top, so the
// unsigned subtractions made for width and height cannot wrap. On an image 640 pixels wide, left
// 600 and right 700 become 600 and 640; an inverted left 50, right 20 becomes the empty span 50 to
// 50.
Block ClipBlock(const Detector::ThresholdBlock& block, const Image& image)
{
    const auto clip = [](int64_t value, size_t limit) {
        return static_cast<size_t>(std::clamp<int64_t>(value, 0, static_cast<int64_t>(limit)));
    };
    Block b{clip(block.left, image.width), clip(block.top, image.height), clip(block.right, image.width),
            clip(block.bottom, image.height)};
    b.right = std::max(b.right, b.left);
    b.bottom = std::max(b.bottom, b.top);
    return b;
}

// Rows per band of the banded pass: about 64 KiB of each image, so that the
// band's rows of every image the step touches stay in the second-level cache.
size_t BandRows(const Image& image)
{
    // A stride of 1920 gives 65536 / 1920 = 34 rows. A stride of 640 would give 102 and is cut to
    // 64, and one of 32768 is raised from 2 to 4. The inner max keeps a zero stride from dividing
    // by zero.
    constexpr size_t kBandBytes = 64 * 1024;
    return std::clamp<size_t>(kBandBytes / std::max<size_t>(Stride(image), 1), 4, 64);
}

}  // namespace

// Leaves its result in scene.diff. It needs lastFrame to still hold the previous picture, so
// UpdateReference may run only after it; otherwise a frame would be compared with itself. Both
// early exits leave the accumulation, threshold and hit-decay counters untouched.
void Detector::EstimateDifference()
{
    const Image* gray = scene.frame ? &scene.frame->gray : nullptr;
    // Without a valid reference, as after Clear or RestartReference, this frame's pixels (if it
    // has them) become the reference and the map is all zero, so nothing is compared across the
    // break.
    if (!scene.lastFrameValid) {
        if (gray != nullptr && gray->format != Image::None && gray->data != nullptr) {
            if (scene.lastFrame.data == nullptr)
                scene.lastFrame.Recreate(gray->width, gray->height, Image::Gray8);
            CopyPixels(*gray, scene.lastFrame);
        }
        scene.lastFrameValid = true;
        FillPixels(scene.diff, 0);
        return;
    }
    if (gray == nullptr || gray->data == nullptr || scene.diff.data == nullptr || scene.lastFrame.data == nullptr) {
        FillPixels(scene.diff, 0);
        return;
    }

    Image& diff = scene.diff;
    const bool adaptive = options.AdaptiveThreshK > 0.0f && !scene.model.thresholdBlocks.empty();
    // The block statistics are taken from the whole masked difference before
    // anything else happens to it, so a frame that refreshes them computes
    // that difference in full first; every other frame runs band by band.
    const bool refresh = adaptive && scene.thresholdUpdateCount >= 9;
    if (refresh && (scene.medianWork.data == nullptr || !EqualSize(scene.medianWork, diff)))
        scene.medianWork.Recreate(diff.width, diff.height, Image::Gray8);
    if (refresh)
        MaskedDifference(0, diff.height, diff.data, Stride(diff));
    if (adaptive)
        UpdateBlockThresholds();
    // The median reads neighbouring rows, so it cannot write over its own source; the swap frees
    // diff for the output. It has to follow UpdateBlockThresholds, which reads the masked
    // difference from diff.
    if (refresh)
        diff.Swap(scene.medianWork);  // medianWork now holds the masked difference
    FilterDifferenceBands(refresh);
}

// Every frame-size image the step touches is streamed through once, a band of
// rows at a time: each stage reads the band's rows while the stage before has
// just left them in cache, instead of each stage reading and writing whole
// frames from memory.
void Detector::FilterDifferenceBands(bool refreshed)
{
    Image& diff = scene.diff;
    Image& accum = scene.accum;
    const size_t width = diff.width, height = diff.height;
    const size_t band = BandRows(diff);
    // The masked difference of a band and the rows around it, where no
    // image holds it.
    if (scene.bandWork.data == nullptr || scene.bandWork.width != width || scene.bandWork.height != band + 2)
        scene.bandWork.Recreate(width, band + 2, Image::Gray8);
    Image& work = scene.bandWork;

    const bool accumulate = options.AccumFrames >= 2 && accum.data != nullptr && EqualSize(accum, diff);
    const bool accumBefore = accumulate && options.AccumBeforeBinarize;
    const bool accumAfter = accumulate && !options.AccumBeforeBinarize;
    // Taken before the loop, since accumCount moves on only after the last band and all bands of a
    // frame must agree on whether it opens the window.
    const bool windowStart = scene.accumCount == 0;

    // Called once per frame rather than per band, because each call advances the decay counter.
    const HitSuppression hits = PrepareHitSuppression();

    // The median's source: rows of accum, of the refreshed full difference,
    // or of the band's own rows in bandWork; `first` is the image row held at
    // `data`.
    struct Source {
        const uint8_t* data;
        size_t stride;
        size_t first;
        const uint8_t* Row(size_t y) const { return data + (y - first) * stride; }
    };

    size_t ready = 0;  // rows [0, ready) of accum are accumulated
    for (size_t y0 = 0; y0 < height; y0 += band) {
        const size_t y1 = std::min(y0 + band, height);
        const size_t needed = std::min(y1 + 1, height);  // the band's last row reads the row below
        Source source{};
        if (accumBefore) {
            // Accumulation runs one row ahead of the output, so a band starts at `ready`, not y0,
            // and no row is merged twice. With 69 rows and bands of 34, the first two bands
            // accumulate up to 35 and 69, and the one-row third band has nothing left to do.
            if (ready < needed) {
                uint8_t* acc = accum.Row(ready);
                const uint8_t* masked = work.data;
                size_t maskedStride = Stride(work);
                if (refreshed) {
                    masked = scene.medianWork.Row(ready);
                    maskedStride = Stride(scene.medianWork);
                } else if (windowStart) {
                    // A window's first frame is the masked difference itself.
                    MaskedDifference(ready, needed, acc, Stride(accum));
                    masked = acc;
                } else {
                    MaskedDifference(ready, needed, work.data, Stride(work));
                }
                // Equal pointers mean the difference was written straight into accum. The copy is
                // therefore reached only when a refresh falls on a window's first frame; later
                // frames of the window keep the larger value per pixel.
                if (masked != acc && windowStart)
                    SimdCopy(masked, maskedStride, width, needed - ready, 1, acc, Stride(accum));
                else if (masked != acc)
                    SimdOperationBinary8u(masked, maskedStride, acc, Stride(accum), width, needed - ready, 1, acc,
                                          Stride(accum), SimdOperationBinary8uMaximum);
            }
            ready = needed;
            source = {accum.data, Stride(accum), 0};
        } else if (refreshed) {
            source = {scene.medianWork.data, Stride(scene.medianWork), 0};
        } else {
            // One extra row on either side gives at most band + 2 rows, which is the height of
            // bandWork. The previous band's last row is computed again because bandWork is
            // overwritten for each band.
            const size_t from = y0 > 0 ? y0 - 1 : 0;
            MaskedDifference(from, needed, work.data, Stride(work));
            source = {work.data, Stride(work), from};
        }

        // At the top and bottom of the image the edge row stands in for its missing neighbour.
        const uint8_t* above = source.Row(y0 > 0 ? y0 - 1 : y0);
        const uint8_t* below = source.Row(y1 < height ? y1 : y1 - 1);
        uint8_t* out = diff.Row(y0);
        const size_t rows = y1 - y0;
        SimdMedianFilterRhomb3x3Band(above, source.Row(y0), below, source.stride, width, rows, 1, out, Stride(diff));
        // Thresholding the band in place is harmless to the next one, whose median reads its upper
        // neighbour from the source and not from diff.
        BinarizeBand(y0, y1);
        if (accumAfter) {
            if (!windowStart)
                SimdOperationBinary8u(out, Stride(diff), accum.Row(y0), Stride(accum), width, rows, 1, out,
                                      Stride(diff), SimdOperationBinary8uMaximum);
            // Saved before hit suppression, so pixels suppressed in this frame's map still count
            // in the rest of the window.
            SimdCopy(out, Stride(diff), width, rows, 1, accum.Row(y0), Stride(accum));
        }
        if (hits.enabled)
            SuppressFrequentHits(hits, y0, y1);
    }
    // With AccumFrames at 3 the counter runs 0, 1, 2, 0, so every third accumulated frame opens a
    // new window.
    if (accumulate)
        scene.accumCount = scene.accumCount + 1 < options.AccumFrames ? scene.accumCount + 1 : 0;
}

// Writes image row y0 to the first row of dst, so a caller filling a whole image must pass a
// pointer already moved to that row. The width comes from diff; the frame and the reference must
// be at least that large.
void Detector::MaskedDifference(size_t y0, size_t y1, uint8_t* dst, size_t dstStride)
{
    const Image& gray = scene.frame->gray;
    const Image& last = scene.lastFrame;
    const auto& roiMask = scene.model.roiMask;
    const bool masked = options.DifferenceRoiMaskEnable && !roiMask.empty() && roiMask[0].data != nullptr;
    SimdAbsDifferenceMasked(gray.Row(y0), Stride(gray), last.Row(y0), Stride(last),
                            masked ? roiMask[0].Row(y0) : nullptr, masked ? Stride(roiMask[0]) : 0, scene.diff.width,
                            y1 - y0, dst, dstStride);
}

void Detector::BinarizeBand(size_t y0, size_t y1)
{
    Image& diff = scene.diff;
    const bool adaptive = options.AdaptiveThreshK > 0.0f && !scene.model.thresholdBlocks.empty();
    // A pixel must exceed the threshold to become 255; one equal to it becomes 0.
    if (!adaptive || scene.blockThresholds.empty()) {
        SimdBinarization(diff.Row(y0), Stride(diff), diff.width, y1 - y0,
                         static_cast<uint8_t>(options.brightThreshold & 0xFF), 255, 0, diff.Row(y0), Stride(diff),
                         SimdCompareGreater);
        return;
    }
    const auto& blocks = scene.model.thresholdBlocks;
    for (size_t i = 0; i < blocks.size() && i < scene.blockThresholds.size(); ++i) {
        Block b = ClipBlock(blocks[i], diff);
        // A block taller than a band is handled in slices, each with the same threshold; a block
        // with no rows in this band is skipped.
        b.top = std::max(b.top, y0);
        b.bottom = std::min(b.bottom, y1);
        if (b.top >= b.bottom)
            continue;
        uint8_t* at = diff.Row(b.top) + b.left;
        SimdBinarization(at, Stride(diff), b.right - b.left, b.bottom - b.top,
                         static_cast<uint8_t>(scene.blockThresholds[i] & 0xFF), 255, 0, at, Stride(diff),
                         SimdCompareGreater);
    }
}

void Detector::UpdateBlockThresholds()
{
    const auto& blocks = scene.model.thresholdBlocks;
    auto& thresholds = scene.blockThresholds;
    // Until the first refresh, and again whenever the number of blocks changes, every block uses
    // the plain brightness threshold.
    if (thresholds.size() != blocks.size())
        thresholds.assign(blocks.size(), options.brightThreshold);
    const int32_t n = scene.thresholdUpdateCount;
    scene.thresholdUpdateCount = n + 1;
    if (n < 9)
        return;
    scene.thresholdUpdateCount = 0;

    const Image& diff = scene.diff;
    const double k = static_cast<double>(options.AdaptiveThreshK);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const int32_t count = blocks[i].count;
        if (count == 0) {
            // No 8-bit value is greater than 255, so such a block yields no hits, and the
            // divisions by count below are never reached with zero.
            thresholds[i] = 255;
            continue;
        }
        const Block b = ClipBlock(blocks[i], diff);
        uint64_t sum = 0, squares = 0;
        SimdValueSquareSum(diff.data + b.top * Stride(diff) + b.left, Stride(diff), b.right - b.left, b.bottom - b.top,
                           &sum, &squares);
        // The threshold is the mean plus k standard deviations, with count rather than the block's
        // area as divisor. For count 100, sum 1000 and squares 10900, the mean is 10 and the
        // variance 109 - 100 = 9; k = 2 gives 16, which a brightThreshold of 20 raises to 20.
        const double mean = static_cast<double>(sum) / count;
        const double variance = static_cast<double>(squares) / count - mean * mean;
        // Rounding can leave the variance of a flat block slightly below zero, and its square root
        // would not be a number.
        long threshold = std::lround(k * std::sqrt(std::max(variance, 0.0)) + mean);
        threshold = std::min(threshold, 255L);
        threshold = std::max(threshold, static_cast<long>(options.brightThreshold));
        thresholds[i] = static_cast<int32_t>(threshold);
    }
}

// Merges the whole of diff into accum by maximum and copies the result back. It advances the same
// accumCount as FilterDifferenceBands, so running both on one frame would count that frame twice.
void Detector::Accumulate()
{
    Image& diff = scene.diff;
    Image& accum = scene.accum;
    if (accum.data == nullptr || !EqualSize(accum, diff))
        return;
    if (scene.accumCount == 0)
        CopyPixels(diff, accum);
    else
        SimdOperationBinary8u(diff.data, Stride(diff), accum.data, Stride(accum), diff.width, diff.height, 1,
                              accum.data, Stride(accum), SimdOperationBinary8uMaximum);
    scene.accumCount = scene.accumCount + 1 < options.AccumFrames ? scene.accumCount + 1 : 0;
    CopyPixels(accum, diff);
}

Detector::HitSuppression Detector::PrepareHitSuppression()
{
    HitSuppression hits;
    if (options.hitAccumIncrement <= 0 || scene.hitAccum.data == nullptr || !EqualSize(scene.hitAccum, scene.diff))
        return hits;
    hits.enabled = true;
    // Capped before the cast: 300 becomes 255, where a bare cast would wrap it to 44.
    hits.increment = static_cast<uint8_t>(std::min(options.hitAccumIncrement, 255));
    scene.hitDecayCount = scene.hitDecayCount + 1;
    // With an interval of 3 the counter reaches 3 on every third call, resets, and only that frame
    // carries the configured decay.
    if (scene.hitDecayCount >= options.hitAccumDecayInterval) {
        scene.hitDecayCount = 0;
        hits.decay = static_cast<uint8_t>(std::min(options.hitAccumDecay, 255));
    }
    hits.limit = static_cast<uint8_t>(std::clamp(options.hitSuppressThreshold, 1, 255));
    return hits;
}

// Works in place on the same rows of diff and hitAccum. The bands do not overlap, so each row's
// counters are updated once per frame.
void Detector::SuppressFrequentHits(const HitSuppression& hits, size_t y0, size_t y1)
{
    Image& diff = scene.diff;
    Image& counts = scene.hitAccum;
    SimdSuppressFrequentHits(diff.Row(y0), Stride(diff), diff.width, y1 - y0, counts.Row(y0), Stride(counts),
                             hits.increment, hits.decay, hits.limit);
}

void Detector::UpdateReference()
{
    if (scene.frame && scene.frame->gray.data != nullptr) {
        const Image& gray = scene.frame->gray;
        if (scene.lastFrame.data == nullptr)
            scene.lastFrame.Recreate(gray.width, gray.height, Image::Gray8);
        // A frame of another size leaves the old reference pixels in place.
        if (EqualSize(gray, scene.lastFrame))
            CopyPixels(gray, scene.lastFrame);
    }
    scene.lastFrameValid = true;
}

}  // namespace Simd::Motion
