// Segmentation: groups the hit map's pixels into the frame's moving regions.
#include "detector/Detector.h"
#include "detector/ImageOps.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace Simd::Motion {

namespace {

using Image = Detector::Image;

constexpr size_t kRegionLimit = 253;  // labels 3..255
constexpr uint8_t kSeed = 1;
constexpr uint8_t kBorder = 2;
constexpr uint8_t kFirstLabel = 3;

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

// Growth's test of a block of neighbouring pixels at once: a byte is 0xFF
// where the hit map is not 0 and the mask is 0 or a seed (1), that is where
// growth may enter, else 0. GCC's vector types: the compiler picks the
// instructions.
constexpr int64_t kBlock = 16;  // one SSE2 register
using Bytes = uint8_t __attribute__((vector_size(kBlock)));
using Words = uint64_t __attribute__((vector_size(kBlock)));

inline Words OpenBlock(const uint8_t* hits, const uint8_t* mask)
{
    Bytes h, m;
    std::memcpy(&h, hits, sizeof h);
    std::memcpy(&m, mask, sizeof m);
    return reinterpret_cast<Words>((h != 0) & ((m & 0xFE) == 0));
}

inline bool AllOpen(Words w)
{
    return (w[0] & w[1]) == ~uint64_t{0};
}

inline bool NoneOpen(Words w)
{
    return (w[0] | w[1]) == 0;
}

// The bounding rectangle and brightness figures of a region's pixels.
struct RegionFigures {
    DetectorRecords::Rect rect;
    int32_t bmax = 0;
    uint64_t bsum = 0;  // 64 bits: a full-frame flash at 4K overflows 32
    int64_t bcnt = 0;

    // Adds the pixels first..last of row y; `gray` is that row of the frame,
    // or null when there is no frame to take brightness from.
    void Add(const uint8_t* gray, int64_t first, int64_t last, int64_t y)
    {
        if (bcnt == 0) {
            rect = DetectorRecords::Rect(first, y, last + 1, y + 1);
        } else {
            rect.left = std::min(rect.left, first);
            rect.top = std::min(rect.top, y);
            rect.right = std::max(rect.right, last + 1);
            rect.bottom = std::max(rect.bottom, y + 1);
        }
        bcnt += last - first + 1;
        if (gray == nullptr)
            return;
        uint32_t sum = 0;  // a row of up to 2^24 pixels fits
        uint8_t brightest = 0;
        for (int64_t x = first; x <= last; ++x) {
            sum += gray[x];
            brightest = std::max(brightest, gray[x]);
        }
        bsum += sum;
        bmax = std::max<int32_t>(bmax, brightest);
    }
};

}  // namespace

void Detector::PerformSegmentation()
{
    scene.movingRegions.clear();
    // Seeds and labels lie only where the last frame's boxes and regions
    // were, so only that part of the mask needs clearing.
    for (auto& level : scene.segMask)
        FillPixels(level, 0, scene.segMaskDirty);
    scene.segMaskDirty = Rect();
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
    const int32_t create = scene.segmentationThresholds.create;
    const auto markSeeds = [&](int64_t begin, int64_t end) {
        if (create >= 0)
            return SimdSegmentationMarkSeeds(diff + begin, 0, static_cast<size_t>(end - begin), 1,
                                             static_cast<uint8_t>(std::min(create, 255)), labels + begin, 0, kSeed);
        // Every hit value exceeds a negative threshold: each free pixel is a seed.
        bool marked = false;
        for (int64_t o = begin; o < end; ++o) {
            marked |= labels[o] == 0;
            labels[o] = labels[o] == 0 ? kSeed : labels[o];
        }
        return marked;
    };

    // Seeds can lie only on the rows of scanlines that received one, so the
    // box search starts from those rows rather than the whole area.
    const int64_t stride = mask.stride;
    int64_t firstRow = std::numeric_limits<int64_t>::max(), lastRow = -1;
    for (const auto& [begin, end] : area.scanlines) {
        if (end <= begin)
            continue;
        if (!markSeeds(begin, end))
            continue;
        firstRow = std::min(firstRow, begin / stride);
        lastRow = std::max(lastRow, begin / stride);
    }
    if (lastRow < 0)
        return true;

    ptrdiff_t left = area.rect.left, top = std::max<int64_t>(area.rect.top, firstRow);
    ptrdiff_t right = area.rect.right, bottom = std::min<int64_t>(area.rect.bottom, lastRow + 1);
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

    // Seeds that the region cap leaves behind stay in the mask.
    scene.segMaskDirty |= Rect(left, top, right, bottom);
    for (int64_t y = box.top; y < box.bottom; ++y) {
        uint8_t* row = labels + y * stride;
        int64_t x = box.left;
        while (x < box.right) {
            // Growth turns seeds into labels as it goes, so the next seed is
            // searched for in the row as it is now.
            const auto* seed = static_cast<uint8_t*>(std::memchr(row + x, kSeed, static_cast<size_t>(box.right - x)));
            if (seed == nullptr)
                break;
            x = seed - row;
            if (!GrowRegion(mask, area.level, x, y))
                return false;
            ++x;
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

    // The region is the 8-connected patch of non-zero hit pixels around the
    // seed that no other region has taken; its figures do not depend on the
    // order its pixels are visited in, so it is filled run by run. A run is
    // labelled when it is found, so each pixel is taken (and counted) once
    // and the stack never holds more runs than the region has.
    RegionFigures figures;
    const auto open = [&](int64_t x, int64_t y) {
        const uint8_t label = labels[y * stride + x];
        return diff.data[y * diff.stride + x] != 0 && (label == 0 || label == kSeed);
    };
    // A block of pixels at a time: a flash covers the frame in runs thousands
    // of pixels long, and the rows around a run are mostly taken already.
    const auto openBlock = [&](int64_t x, int64_t y) {
        return OpenBlock(diff.data + y * diff.stride + x, labels + y * stride + x);
    };
    auto& stack = scene.segmentationStack;
    stack.clear();
    const auto takeRun = [&](int64_t x, int64_t y) {
        int64_t first = x, last = x;
        while (first >= kBlock && AllOpen(openBlock(first - kBlock, y)))
            first -= kBlock;
        while (first > 0 && open(first - 1, y))
            --first;
        while (last + kBlock < width && AllOpen(openBlock(last + 1, y)))
            last += kBlock;
        while (last + 1 < width && open(last + 1, y))
            ++last;
        std::memset(labels + y * stride + first, index, static_cast<size_t>(last - first + 1));
        figures.Add(hasGray ? gray.data + y * gray.stride : nullptr, first, last, y);
        stack.push_back({first, last, y});
        return last;
    };
    takeRun(seedX, seedY);
    while (!stack.empty()) {
        const Scene::Run run = stack.back();
        stack.pop_back();
        // Pixels of the rows above and below that touch the run, corners included.
        const int64_t from = std::max<int64_t>(run.first - 1, 0);
        const int64_t to = std::min<int64_t>(run.last + 1, width - 1);
        for (const int64_t y : {run.y - 1, run.y + 1}) {
            if (y < 0 || y >= height)
                continue;
            int64_t x = from;
            while (x <= to) {
                if (x + kBlock <= to + 1 && NoneOpen(openBlock(x, y))) {
                    x += kBlock;
                    continue;
                }
                x = open(x, y) ? takeRun(x, y) + 2 : x + 1;
            }
        }
    }
    const Rect& rect = figures.rect;
    const int32_t bmax = figures.bmax;
    const uint64_t bsum = figures.bsum;
    const int64_t bcnt = figures.bcnt;

    scene.segMaskDirty |= rect;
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
