// Calibration: the scene model (ROI, threshold blocks, search region) and the
// per-resolution scene images, rebuilt whenever the frame size changes.
#include "detector/Detector.h"
#include "detector/ImageOps.h"

#include <algorithm>
#include <cmath>

namespace Simd::Motion {

namespace {

using Image = Detector::Image;
using Pyramid = Detector::Pyramid;

// Sizes a pyramid to `levels` grey images at `size`; reallocates (leaving the
// pixels uninitialised) only when it is empty or its level-0 size differs.
void SizePyramid(Pyramid& pyramid, const Detector::Size& size, long levels)
{
    const bool fits = !pyramid.empty() && static_cast<long>(pyramid[0].width) == size.x &&
                      static_cast<long>(pyramid[0].height) == size.y;
    if (fits)
        return;
    pyramid.resize(static_cast<size_t>(std::max(levels, 0L)));
    for (auto& level : pyramid)
        level.Recreate(static_cast<size_t>(size.x), static_cast<size_t>(size.y), Image::Gray8);
}

// Rounds half away from zero to a 32-bit integer, then clamps to 0..limit-1.
long RoiCoordinate(double value, long extent)
{
    const long rounded = static_cast<int32_t>(std::lround(value));
    return std::clamp(rounded, 0L, std::max(extent - 1, 0L));
}

int32_t CountNonZero(const Image& mask, int64_t left, int64_t top, int64_t right, int64_t bottom)
{
    int32_t count = 0;
    for (int64_t y = top; y < bottom; ++y) {
        const uint8_t* row = mask.data + y * static_cast<int64_t>(mask.stride);
        for (int64_t x = left; x < right; ++x)
            count += row[x] != 0;
    }
    return count;
}

// Scan-converts a polygon into `mask` (already zero): even-odd fill between
// sorted edge crossings, the row at the polygon's largest y excluded.
void FillPolygon(Image& mask, const std::vector<Simd::Point<long>>& polygon)
{
    const int64_t width = static_cast<int64_t>(mask.width);
    const int64_t height = static_cast<int64_t>(mask.height);
    if (polygon.empty())
        return;
    int64_t minY = polygon[0].y, maxY = polygon[0].y;
    for (const auto& p : polygon) {
        minY = std::min<int64_t>(minY, p.y);
        maxY = std::max<int64_t>(maxY, p.y);
    }
    const size_t n = polygon.size();
    std::vector<int64_t> crossings;
    crossings.reserve(n);
    for (int64_t y = std::max<int64_t>(minY, 0); y < std::min<int64_t>(maxY, height); ++y) {
        crossings.clear();
        for (size_t i = 0; i < n; ++i) {
            // Edges: last -> first, then i-1 -> i.
            const auto& a = polygon[i == 0 ? n - 1 : i - 1];
            const auto& b = polygon[i];
            if ((y < a.y) != (y < b.y)) {
                const int64_t dx = static_cast<int64_t>(b.x) - a.x;
                const int64_t dy = static_cast<int64_t>(b.y) - a.y;
                crossings.push_back(a.x + (y - a.y) * dx / dy);
            }
        }
        std::sort(crossings.begin(), crossings.end());
        uint8_t* row = mask.data + y * static_cast<int64_t>(mask.stride);
        for (size_t k = 0; k + 1 < crossings.size(); k += 2) {
            const int64_t from = std::max<int64_t>(crossings[k], 0);
            const int64_t to = std::min<int64_t>(crossings[k + 1], width);
            if (from < to)
                std::fill(row + from, row + to, uint8_t(255));
        }
    }
}

// Resizes a grey mask of another size into `dst` with the kit's bilinear
// resizer, so edge pixels may take values between 0 and 255. A resizer that
// cannot be made leaves `dst` as it is.
void ResizeMask(const Image& src, Image& dst)
{
    if (src.data == nullptr || dst.data == nullptr)
        return;
    void* resizer = SimdResizerInit(src.width, src.height, dst.width, dst.height, 1, SimdResizeChannelByte,
                                    SimdResizeMethodBilinear);
    if (resizer == nullptr)
        return;
    SimdResizerRun(resizer, src.data, static_cast<size_t>(src.stride), dst.data, static_cast<size_t>(dst.stride));
    SimdRelease(resizer);
}

}  // namespace

bool Detector::Calibrate(const Size& size)
{
    auto& m = scene.model;
    if (size.x == m.inputFrameSize.x && size.y == m.inputFrameSize.y)
        return true;
    m.inputFrameSize = size;
    // The detector always works at full resolution: scale level 0 whatever
    // CalibrationScaleLevelMax says (the level rule's base of 3 gives 0).
    const long level =
        std::min<long>(std::max(options.CalibrationScaleLevelMax, 0), std::max(1 - options.levelBase, 0));
    m.scaleLevel = level;
    m.levelCount = 1 - m.scaleLevel;
    m.scale = 1;
    m.frameSize = size;

    SetScreenRoi(m);
    GenerateSearchRegion(m);
    GenerateSearchRegionScanlines(m);
    scene.Create(options);
    return true;
}

void Detector::SetScreenRoi(Model& m)
{
    const long w = m.frameSize.x;
    const long h = m.frameSize.y;
    m.screenRoi.clear();
    if (model.roi.size() < 3) {
        m.screenRoi = {{0, 0}, {w, 0}, {w, h}, {0, h}};
        return;
    }
    for (const auto& p : model.roi) {
        m.screenRoi.push_back({RoiCoordinate((p.x + 1.0) * static_cast<double>(w) * 0.5, w),
                               RoiCoordinate((1.0 - p.y) * static_cast<double>(h) * 0.5, h)});
    }
}

void Detector::GenerateSearchRegion(Model& m)
{
    m.searchRegion.clear();
    SearchArea area;
    area.rect = Rect(1, 1, m.frameSize.x - 1, m.frameSize.y - 1);
    area.level = static_cast<int32_t>(m.levelCount - 1);
    m.searchRegion.push_back(std::move(area));
}

void Detector::GenerateSearchRegionScanlines(Model& m)
{
    SizePyramid(m.roiMask, m.frameSize, m.levelCount);
    Image& level0 = m.roiMask[0];
    const Image& mask = model.mask;
    if (mask.format == Image::Gray8 && mask.data != nullptr) {
        if (mask.width == level0.width && mask.height == level0.height)
            CopyPixels(mask, level0);
        else
            ResizeMask(mask, level0);
    } else {
        for (auto& level : m.roiMask)
            FillPixels(level, 0);
        FillPolygon(level0, m.screenRoi);
    }

    GenerateAdaptiveThresholdBlocks(m);

    const int64_t stride = static_cast<int64_t>(level0.stride);
    for (auto& area : m.searchRegion) {
        area.scanlines.clear();
        const Image& image = m.roiMask[static_cast<size_t>(area.level)];
        for (int64_t y = area.rect.top; y < area.rect.bottom; ++y) {
            const uint8_t* row = image.data + y * stride;
            int64_t x = area.rect.left;
            while (x < area.rect.right) {
                if (row[x] == 0) {
                    ++x;
                    continue;
                }
                const int64_t begin = x;
                while (x < area.rect.right && row[x] != 0)
                    ++x;
                area.scanlines.emplace_back(y * stride + begin, y * stride + x);
            }
        }
    }
}

void Detector::GenerateAdaptiveThresholdBlocks(Model& m)
{
    m.thresholdBlocks.clear();
    if (m.roiMask.empty())
        return;
    const Image& mask = m.roiMask[0];
    const int64_t w = static_cast<int64_t>(mask.width);
    const int64_t h = static_cast<int64_t>(mask.height);
    if (mask.data == nullptr || w == 0 || h == 0)
        return;
    const int64_t shorter = std::min(w, h);
    const int64_t side = shorter >= 640 ? 160 : std::max<int64_t>(shorter / 4, 96);
    for (int64_t top = 0; top < h; top += side) {
        for (int64_t left = 0; left < w; left += side) {
            ThresholdBlock block{left, top, std::min(left + side, w), std::min(top + side, h), 0};
            block.count = CountNonZero(mask, block.left, block.top, block.right, block.bottom);
            if (block.count == 0)
                block.count = static_cast<int32_t>((block.right - block.left) * (block.bottom - block.top));
            m.thresholdBlocks.push_back(block);
        }
    }
}

void Detector::Scene::Create(const Options& options)
{
    const Size size = model.frameSize;
    const auto w = static_cast<size_t>(size.x);
    const auto h = static_cast<size_t>(size.y);
    // The scaled copy, work buffer, difference pyramid and texture images
    // are read by no stage; they are left unallocated to save eight frames
    // of memory per camera, and the memory report shows 0 for them.
    texture.Create(options);

    diff.Recreate(w, h, Image::Gray8);
    medianWork.Recreate(w, h, Image::Gray8);
    lastFrame.Recreate(w, h, Image::Gray8);
    lastFrameValid = false;
    accum.Recreate(w, h, Image::Gray8);
    FillPixels(accum, 0);
    accumCount = 0;

    blockThresholds.assign(model.thresholdBlocks.size(), options.brightThreshold);
    thresholdUpdateCount = 0;

    // The hit suppression runs as one fused pass over diff and hitAccum, so
    // the scratch and constant-decay images are not needed.
    if (options.hitAccumIncrement > 0) {
        hitAccum.Recreate(w, h, Image::Gray8);
        FillPixels(hitAccum, 0);
    }
    hitDecayCount = 0;
    frameInterval = 0.04;
    frameSteps = {};

    SizePyramid(segMask, size, model.levelCount);
    segMaskDirty = Rect(0, 0, size.x, size.y);

    segmentationThresholds.create = static_cast<int32_t>(255.0 * options.SegmentationCreateThreshold);
    segmentationThresholds.expand =
        static_cast<int32_t>(255.0 * options.SegmentationCreateThreshold * options.SegmentationExpandCoefficient);

    const double w2 = static_cast<double>(size.x) * static_cast<double>(size.x);
    const double h2 = static_cast<double>(size.y) * static_cast<double>(size.y);
    const double shiftMin = options.ClassificationShiftMin;
    minShiftSquared = static_cast<int64_t>((w2 + h2) * shiftMin * shiftMin);
}

void Detector::Texture::Feature::Create(int optionWeight)
{
    weight = static_cast<uint16_t>((optionWeight & 0xFF) * 256);
}

void Detector::Texture::Create(const Options& options)
{
    gray.Create(options.DifferenceGrayFeatureWeight);
    const bool gradients = options.DifferenceDxFeatureWeight != 0 || options.DifferenceDyFeatureWeight != 0;
    if (gradients) {
        dx.Create(options.DifferenceDxFeatureWeight);
        dy.Create(options.DifferenceDyFeatureWeight);
    }
    features.clear();
    if (options.DifferenceGrayFeatureWeight != 0)
        features.push_back(&gray);
    if (options.DifferenceDxFeatureWeight != 0)
        features.push_back(&dx);
    if (options.DifferenceDyFeatureWeight != 0)
        features.push_back(&dy);
}

}  // namespace Simd::Motion
