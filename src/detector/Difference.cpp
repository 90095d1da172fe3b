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

}  // namespace

void Detector::EstimateDifference()
{
    const Image* gray = scene.frame ? &scene.frame->gray : nullptr;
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
    SimdAbsDifference(gray->data, Stride(*gray), scene.lastFrame.data, Stride(scene.lastFrame), diff.width, diff.height,
                      diff.data, Stride(diff));

    const auto& roiMask = scene.model.roiMask;
    if (options.DifferenceRoiMaskEnable && !roiMask.empty() && roiMask[0].data != nullptr) {
        SimdOperationBinary8u(diff.data, Stride(diff), roiMask[0].data, Stride(roiMask[0]), diff.width, diff.height, 1,
                              diff.data, Stride(diff), SimdOperationBinary8uAnd);
    }

    const bool adaptive = options.AdaptiveThreshK > 0.0f && !scene.model.thresholdBlocks.empty();
    if (adaptive)
        UpdateBlockThresholds();

    const bool accumulate = options.AccumFrames >= 2;
    const Image* filterSource = &diff;
    if (accumulate && options.AccumBeforeBinarize && AccumulateBeforeMedian())
        filterSource = &scene.accum;

    // The rhomb median always reads the unfiltered image and writes a
    // separate one, which then trades places with diff (no copy).
    if (scene.medianWork.data == nullptr || !EqualSize(scene.medianWork, diff))
        scene.medianWork.Recreate(diff.width, diff.height, Image::Gray8);
    SimdMedianFilterRhomb3x3(filterSource->data, Stride(*filterSource), diff.width, diff.height, 1,
                             scene.medianWork.data, Stride(scene.medianWork));
    diff.Swap(scene.medianWork);

    if (adaptive && !scene.blockThresholds.empty()) {
        const auto& blocks = scene.model.thresholdBlocks;
        for (size_t i = 0; i < blocks.size() && i < scene.blockThresholds.size(); ++i) {
            const Block b = ClipBlock(blocks[i], diff);
            uint8_t* at = diff.data + b.top * Stride(diff) + b.left;
            SimdBinarization(at, Stride(diff), b.right - b.left, b.bottom - b.top,
                             static_cast<uint8_t>(scene.blockThresholds[i] & 0xFF), 255, 0, at, Stride(diff),
                             SimdCompareGreater);
        }
    } else {
        SimdBinarization(diff.data, Stride(diff), diff.width, diff.height,
                         static_cast<uint8_t>(options.brightThreshold & 0xFF), 255, 0, diff.data, Stride(diff),
                         SimdCompareGreater);
    }

    if (accumulate && !options.AccumBeforeBinarize)
        Accumulate();

    if (options.hitAccumIncrement > 0 && scene.hitAccum.data != nullptr)
        SuppressFrequentHits();
}

void Detector::UpdateBlockThresholds()
{
    const auto& blocks = scene.model.thresholdBlocks;
    auto& thresholds = scene.blockThresholds;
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
            thresholds[i] = 255;
            continue;
        }
        const Block b = ClipBlock(blocks[i], diff);
        uint64_t sum = 0, squares = 0;
        SimdValueSquareSum(diff.data + b.top * Stride(diff) + b.left, Stride(diff), b.right - b.left, b.bottom - b.top,
                           &sum, &squares);
        const double mean = static_cast<double>(sum) / count;
        const double variance = static_cast<double>(squares) / count - mean * mean;
        long threshold = std::lround(k * std::sqrt(std::max(variance, 0.0)) + mean);
        threshold = std::min(threshold, 255L);
        threshold = std::max(threshold, static_cast<long>(options.brightThreshold));
        thresholds[i] = static_cast<int32_t>(threshold);
    }
}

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

bool Detector::AccumulateBeforeMedian()
{
    // As Accumulate, but the median reads the running maximum straight from
    // accum, so diff need not receive a copy of it; a window's first frame
    // trades buffers with accum instead of being copied into it.
    Image& diff = scene.diff;
    Image& accum = scene.accum;
    if (accum.data == nullptr || !EqualSize(accum, diff))
        return false;
    if (scene.accumCount == 0)
        diff.Swap(accum);
    else
        SimdOperationBinary8u(diff.data, Stride(diff), accum.data, Stride(accum), diff.width, diff.height, 1,
                              accum.data, Stride(accum), SimdOperationBinary8uMaximum);
    scene.accumCount = scene.accumCount + 1 < options.AccumFrames ? scene.accumCount + 1 : 0;
    return true;
}

void Detector::SuppressFrequentHits()
{
    Image& diff = scene.diff;
    Image& hits = scene.hitAccum;
    if (!EqualSize(hits, diff))
        return;
    const auto increment = static_cast<uint8_t>(std::min(options.hitAccumIncrement, 255));
    scene.hitDecayCount = scene.hitDecayCount + 1;
    const bool decayStep = scene.hitDecayCount >= options.hitAccumDecayInterval;
    if (decayStep)
        scene.hitDecayCount = 0;
    const auto decay = static_cast<uint8_t>(decayStep ? std::min(options.hitAccumDecay, 255) : 0);
    const auto limit = static_cast<uint8_t>(std::clamp(options.hitSuppressThreshold, 1, 255));

    // One pass per row instead of five whole-image operations: count the
    // hit (saturating), decay on the interval, then drop the pixels whose
    // count has reached the limit, this frame's hit included.
    const size_t width = diff.width;
    const size_t height = diff.height;
    for (size_t y = 0; y < height; ++y) {
        uint8_t* __restrict d = diff.Row(y);
        uint8_t* __restrict h = hits.Row(y);
        // Byte arithmetic in the saturating idioms the compiler vectorises.
        for (size_t x = 0; x < width; ++x) {
            const uint8_t hit = d[x] != 0 ? increment : uint8_t(0);
            uint8_t count = static_cast<uint8_t>(h[x] + hit);
            count = count < hit ? uint8_t(255) : count;
            count = count > decay ? static_cast<uint8_t>(count - decay) : uint8_t(0);
            h[x] = count;
            d[x] = count >= limit ? uint8_t(0) : d[x];
        }
    }
}

void Detector::UpdateReference()
{
    if (scene.frame && scene.frame->gray.data != nullptr) {
        const Image& gray = scene.frame->gray;
        if (scene.lastFrame.data == nullptr)
            scene.lastFrame.Recreate(gray.width, gray.height, Image::Gray8);
        if (EqualSize(gray, scene.lastFrame))
            CopyPixels(gray, scene.lastFrame);
    }
    scene.lastFrameValid = true;
}

}  // namespace Simd::Motion
