// Segmentation: groups the hit map's pixels into the frame's moving regions.
#include "detector/Detector.h"
#include "detector/ImageOps.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

namespace Simd::Motion {

namespace {

using Image = Detector::Image;

constexpr size_t kRegionLimit = 253;  // labels 3..255
constexpr uint8_t kSeed = 1;
constexpr uint8_t kBorder = 2;
constexpr uint8_t kFirstLabel = 3;

// The eight neighbours, in the order growth visits them.
constexpr int kNeighbours[8][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}, {-1, 1}, {1, 1}, {-1, -1}, {1, -1}};

// A copy of the hit map under `rect`, limited to the image.
std::shared_ptr<Image> CropHits(const Image& diff, const DetectorRecords::Rect& rect)
{
    auto crop = std::make_shared<Image>();
    if (diff.data == nullptr)
        return crop;
    const auto clampTo = [](int64_t value, size_t limit) {
        return static_cast<size_t>(std::clamp<int64_t>(value, 0, static_cast<int64_t>(limit)));
    };
    const size_t left = clampTo(rect.left, diff.width), right = clampTo(rect.right, diff.width);
    const size_t top = clampTo(rect.top, diff.height), bottom = clampTo(rect.bottom, diff.height);
    if (right <= left || bottom <= top)
        return crop;
    crop->Recreate(right - left, bottom - top, Image::Gray8);
    if (crop->data != nullptr)
        CopyPixels(diff.Region(static_cast<ptrdiff_t>(left), static_cast<ptrdiff_t>(top), static_cast<ptrdiff_t>(right),
                               static_cast<ptrdiff_t>(bottom)),
                   *crop);
    return crop;
}

void ExtendRect(DetectorRecords::Rect& rect, int64_t x, int64_t y)
{
    if (rect.left == rect.right || rect.top == rect.bottom) {
        rect = DetectorRecords::Rect(x, y, x + 1, y + 1);
        return;
    }
    rect.left = std::min(rect.left, x);
    rect.top = std::min(rect.top, y);
    rect.right = std::max(rect.right, x + 1);
    rect.bottom = std::max(rect.bottom, y + 1);
}

}  // namespace

void Detector::PerformSegmentation()
{
    scene.movingRegions.clear();
    for (auto& level : scene.segMask)
        FillPixels(level, 0);
    for (const auto& area : scene.model.searchRegion) {
        const auto level = static_cast<size_t>(area.level);
        if (level >= scene.segMask.size() || scene.segMask[level].data == nullptr)
            continue;
        Image& mask = scene.segMask[level];
        SimdFillFrame(mask.data, static_cast<size_t>(mask.stride), mask.width, mask.height, 1, 1, 1,
                      mask.width > 1 ? mask.width - 1 : 0, mask.height > 1 ? mask.height - 1 : 0, kBorder);
    }
    if (scene.diff.data == nullptr)
        return;

    for (const auto& area : scene.model.searchRegion) {
        if (!SegmentSearchArea(area))
            return;  // region cap reached: the rest of the frame is not segmented
    }
    if (spdlog::get_level() == spdlog::level::trace)
        TraceSegmentationSummary();
}

bool Detector::SegmentSearchArea(const SearchArea& area)
{
    const auto level = static_cast<size_t>(area.level);
    if (level >= scene.segMask.size() || scene.segMask[level].data == nullptr)
        return true;
    Image& mask = scene.segMask[level];
    const uint8_t* diff = scene.diff.data;
    uint8_t* labels = mask.data;
    const auto create = static_cast<int>(scene.segmentationThresholds.create);

    // Written without branches so the compiler vectorises the hot loop.
    for (const auto& [begin, end] : area.scanlines) {
        const uint8_t* __restrict d = diff + begin;
        uint8_t* __restrict l = labels + begin;
        const int64_t count = end - begin;
        for (int64_t i = 0; i < count; ++i) {
            const bool seed = (d[i] > create) & (l[i] == 0);
            l[i] = seed ? kSeed : l[i];
        }
    }

    ptrdiff_t left = area.rect.left, top = area.rect.top, right = area.rect.right, bottom = area.rect.bottom;
    SimdSegmentationShrinkRegion(labels, static_cast<size_t>(mask.stride), mask.width, mask.height, kSeed, &left, &top,
                                 &right, &bottom);
    if (right <= left || bottom <= top)
        return true;

    Rect box(left - 1, top - 1, right + 1, bottom + 1);
    const Rect& limit = area.rect;
    if (limit.left >= limit.right || limit.top >= limit.bottom) {
        box = limit;
    } else {
        if (box.left < limit.left)
            box.left = std::min(box.right, limit.left);
        if (box.top < limit.top)
            box.top = std::min(box.bottom, limit.top);
        if (box.right > limit.right)
            box.right = std::max(box.left, limit.right);
        if (box.bottom > limit.bottom)
            box.bottom = std::max(box.top, limit.bottom);
    }

    const int64_t stride = mask.stride;
    for (int64_t y = box.top; y < box.bottom; ++y) {
        for (int64_t x = box.left; x < box.right; ++x) {
            if (labels[y * stride + x] != kSeed)
                continue;
            if (!GrowRegion(mask, area.level, x, y))
                return false;
        }
    }
    return true;
}

bool Detector::GrowRegion(Image& mask, int32_t level, int64_t seedX, int64_t seedY)
{
    auto& regions = scene.movingRegions;
    const size_t n = regions.size();
    if (n >= kRegionLimit) {
        ++scene.regionCapHits;
        if (scene.regionCapHits < 11 || scene.regionCapHits % 50 == 0)
            spdlog::warn("[SEG] moving region cap reached: regions={} limit={} hit_count={}", n, kRegionLimit - 1,
                         scene.regionCapHits);
        return false;
    }

    const auto index = static_cast<uint8_t>(n + kFirstLabel);
    const Image& diff = scene.diff;
    const Image& gray = scene.frame->gray;
    const bool hasGray = gray.data != nullptr && EqualSize(gray, diff);
    const int64_t width = static_cast<int64_t>(mask.width);
    const int64_t height = static_cast<int64_t>(mask.height);
    const int64_t stride = mask.stride;
    uint8_t* labels = mask.data;

    Rect rect;
    int32_t bmax = 0;
    uint64_t bsum = 0;
    int64_t bcnt = 0;

    // A pixel is labelled when it is pushed, so each pixel is taken (and
    // counted) once and the stack never holds more than the region's pixels.
    auto& stack = scene.segmentationStack;
    stack.clear();
    labels[seedY * stride + seedX] = index;
    stack.push_back({seedX, seedY});
    while (!stack.empty()) {
        const auto [px, py] = stack.back();
        stack.pop_back();
        ExtendRect(rect, px, py);
        const int32_t value = hasGray ? gray.data[py * gray.stride + px] : 0;
        bmax = std::max(bmax, value);
        bsum += static_cast<uint64_t>(value);
        ++bcnt;
        for (const auto& [dx, dy] : kNeighbours) {
            const int64_t nx = px + dx, ny = py + dy;
            if (nx < 0 || ny < 0 || nx >= width || ny >= height)
                continue;
            uint8_t& label = labels[ny * stride + nx];
            if (diff.data[ny * diff.stride + nx] != 0 && (label == 0 || label == kSeed)) {
                label = index;
                stack.push_back({nx, ny});
            }
        }
    }

    auto region = std::make_shared<MovingRegion>();
    region->index = index;
    region->rect = rect;
    region->level = level;
    region->time = scene.time;
    region->bmax = bmax;
    region->bcnt = static_cast<int32_t>(std::min<int64_t>(bcnt, std::numeric_limits<int32_t>::max()));
    // The sum is kept in 64 bits and saturated: a full-frame flash at 4K
    // overflows 32 bits.
    region->bsum = static_cast<int32_t>(std::min<uint64_t>(bsum, std::numeric_limits<int32_t>::max()));
    region->bavg = bcnt > 0 ? static_cast<int32_t>(bsum / static_cast<uint64_t>(bcnt)) : 0;

    const int64_t w = rect.Width(), h = rect.Height();
    if (w <= options.regionWidthThresh && h <= options.regionWidthThresh) {
        DebugSegmentation("too_small", *region);
        return true;
    }
    if (options.MinAspectRatio > 0.0f) {
        const int64_t longSide = std::max(w, h), shortSide = std::min(w, h);
        const float aspect = static_cast<float>(longSide) / static_cast<float>(shortSide);
        if (longSide > 20 && shortSide > 0 && options.MinAspectRatio > aspect) {
            spdlog::trace("[SEG] t={:.3f} rejected circular blob aspect={:.2f} size={}x{}", scene.time, aspect, w, h);
            return true;
        }
    }
    if (options.MaxDetectSize > 0 && (w >= options.MaxDetectSize || h >= options.MaxDetectSize)) {
        DebugSegmentation("max_detect_size", *region);
        return true;
    }
    if (w == 0 || h == 0)
        return true;

    region->point = RectCenter(rect);
    region->hitCrop = CropHits(diff, rect);

    const int64_t border = options.SegmentationMergeBorder;
    const Rect grown = rect.AddBorder(border);
    for (auto& existing : regions) {
        if (!existing->rect.Overlaps(grown))
            continue;
        existing->rect |= rect;
        existing->point = RectCenter(existing->rect);
        existing->hitCrop = CropHits(diff, existing->rect);
        spdlog::trace("[SEG] t={:.3f} merged blob into existing region", scene.time);
        return true;
    }
    regions.push_back(region);
    DebugSegmentation("accepted", *region);
    return true;
}

void Detector::TraceSegmentationSummary() const
{
    const auto& regions = scene.movingRegions;
    spdlog::trace("[SEG] t={:.3f} total_regions={}", scene.time, regions.size());
    for (size_t i = 0; i < regions.size(); ++i) {
        const Rect& r = regions[i]->rect;
        const Point centre = RectCenter(r);
        spdlog::trace("  [SEG] R{}: center=({},{}) size={}x{} rect=[{},{},{},{}] bmax={}", i, centre.x, centre.y,
                      r.Width(), r.Height(), r.left, r.top, r.right, r.bottom, regions[i]->bmax);
    }
}

}  // namespace Simd::Motion
