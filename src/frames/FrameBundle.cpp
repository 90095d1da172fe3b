#include "frames/FrameBundle.h"

#include <spdlog/spdlog.h>

#include <bit>
#include <stdexcept>
#include <string>

#include "frames/ToGray8.h"
#include "simd/SimdLib.h"

namespace ff = ov::frame_format;

namespace {

std::atomic<uint64_t> refusedFrames{0};

// Bytes a pixel takes in a row of an uncompressed format; 0 for MJPEG and
// unknown codes.
uint64_t PackedPixelBytes(int32_t format)
{
    switch (format) {
        case ff::kBgr24:
            return 3;
        case ff::kUyvy:
        case ff::kYuyv:
            return 2;
        case ff::kGray8:
            return 1;
        default:
            return 0;
    }
}

// A compressed frame whose header states another size than the camera
// announced is refused before anything is decoded: its planes could
// otherwise take any size the header claims. A header that cannot be read
// passes here; the frame then simply decodes to no image.
std::string CompressedSizeProblem(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height)
{
    size_t stated = 0, statedHeight = 0;
    if (!SimdImageSizeFromMemory(pixels, static_cast<size_t>(stride), &stated, &statedHeight)) {
        return {};
    }
    if (stated != static_cast<size_t>(width) || statedHeight != static_cast<size_t>(height)) {
        return "compressed image is " + std::to_string(stated) + "x" + std::to_string(statedHeight) +
               ", not the announced size";
    }
    return {};
}

// Why a delivered frame cannot be used, or empty when it can.
std::string RawFrameProblem(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height, int32_t format)
{
    if (pixels == nullptr) {
        return "no pixels";
    }
    if (width < 1 || height < 1 || width > FrameBundle::kMaxSide || height > FrameBundle::kMaxSide) {
        return "size out of range";
    }
    if (format == ff::kMjpeg) {
        if (stride < 1 || static_cast<uint64_t>(stride) > FrameBundle::kMaxRawBytes) {
            return "compressed size out of range";
        }
        return CompressedSizeProblem(pixels, stride, width, height);
    }
    const uint64_t pixelBytes = PackedPixelBytes(format);
    if (pixelBytes == 0) {
        return "unknown format";
    }
    if (stride < 0 || static_cast<uint64_t>(stride) < pixelBytes * static_cast<uint64_t>(width)) {
        return "stride shorter than a row";
    }
    if (static_cast<uint64_t>(stride) * static_cast<uint64_t>(height) > FrameBundle::kMaxRawBytes) {
        return "frame too large";
    }
    return {};
}

// Counts a refused frame and logs it; the log line thins out to powers of
// two so that a camera sending nothing but bad frames cannot flood the log.
void NoteRefused(const std::string& problem, int32_t stride, int32_t width, int32_t height, int32_t format)
{
    const uint64_t count = refusedFrames.fetch_add(1, std::memory_order_relaxed) + 1;
    if (std::has_single_bit(count)) {
        spdlog::warn("FrameBundle: refused a {}x{} frame (format={}, stride={}): {}; {} refused so far", width, height,
                     format, stride, problem, count);
    }
}

uint64_t RawCopySize(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height, int32_t format)
{
    const std::string problem = RawFrameProblem(pixels, stride, width, height, format);
    if (!problem.empty()) {
        NoteRefused(problem, stride, width, height, format);
        throw std::invalid_argument("FrameBundle: " + problem);
    }
    if (format == ff::kMjpeg) {
        return static_cast<uint64_t>(stride);
    }
    return static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
}

// Bytes an image's pixels take, as the memory report counts them.
uint64_t ImageBytes(const FrameBundle::Image& image)
{
    if (image.data == nullptr || image.height == 0) {
        return 0;
    }
    return static_cast<uint64_t>(image.height) * static_cast<uint64_t>(image.stride);
}

FrameBundle::Image ViewOf(const FrameBundle::Image& image)
{
    return FrameBundle::Image(image.width, image.height, image.stride, image.format, image.data);
}

void RequireFormat(const FrameBundle::Image& image, FrameBundle::Image::Format format)
{
    if (image.data != nullptr && image.format != format) {
        throw std::invalid_argument("FrameBundle: image of the wrong pixel format");
    }
}

// Decodes a compressed frame in the wanted pixel format; an empty image when
// it does not decode. A result of another size than announced is dropped
// (the constructor already refused such headers; this keeps the promise that
// a plane never exceeds the announced size). The plane takes over the
// decoder's buffer: the image kit allocates with Simd::AllocateBlock, which
// the planes' allocator frees.
FrameBundle::Image Decode(const std::vector<uint8_t>& bytes, SimdPixelFormatType wanted, int32_t width, int32_t height)
{
    size_t stride = 0, w = 0, h = 0;
    SimdPixelFormatType format = wanted;
    uint8_t* pixels = SimdImageLoadFromMemory(bytes.data(), bytes.size(), &stride, &w, &h, &format);
    FrameBundle::Image image = FrameBundle::Image::Adopt(w, h, static_cast<ptrdiff_t>(stride),
                                                         static_cast<FrameBundle::Image::Format>(format), pixels);
    if (w != static_cast<size_t>(width) || h != static_cast<size_t>(height) || format != wanted) {
        image.Clear();
    }
    return image;
}

}  // namespace

FrameBundle::FrameBundle(const uint8_t* pixels, int32_t stride, int32_t w, int32_t h, int32_t format)
    : width(w), height(h), rawStride(stride), rawFormat(format)
{
    const uint64_t size = RawCopySize(pixels, stride, w, h, format);
    rawBuffer_.assign(pixels, pixels + size);
    if (format == ff::kGray8) {
        grayCache_ = Image(static_cast<size_t>(w), static_cast<size_t>(h), stride, Image::Gray8, rawBuffer_.data());
        grayReady_.store(true, std::memory_order_release);
    }
}

FrameBundle::FrameBundle(Image&& bgr)
    : width(static_cast<int32_t>(bgr.width)),
      height(static_cast<int32_t>(bgr.height)),
      rawStride(static_cast<int32_t>(bgr.stride)),
      rawFormat(ff::kBgr24)
{
    RequireFormat(bgr, Image::Bgr24);
    bgrOwned_ = std::move(bgr);
    bgrCache_ = ViewOf(bgrOwned_);
    bgrReady_.store(true, std::memory_order_release);
}

FrameBundle::FrameBundle(Image&& gray, int32_t format)
    : width(static_cast<int32_t>(gray.width)),
      height(static_cast<int32_t>(gray.height)),
      rawStride(static_cast<int32_t>(gray.stride)),
      rawFormat(format)
{
    RequireFormat(gray, Image::Gray8);
    grayOwned_ = std::move(gray);
    grayCache_ = ViewOf(grayOwned_);
    grayReady_.store(true, std::memory_order_release);
}

FrameBundle::FrameBundle(Image&& gray, Image&& bgr, int32_t format)
    : width(static_cast<int32_t>(gray.width)),
      height(static_cast<int32_t>(gray.height)),
      rawStride(static_cast<int32_t>(format == ff::kBgr24 ? bgr.stride : gray.stride)),
      rawFormat(format)
{
    RequireFormat(gray, Image::Gray8);
    RequireFormat(bgr, Image::Bgr24);
    grayOwned_ = std::move(gray);
    bgrOwned_ = std::move(bgr);
    grayCache_ = ViewOf(grayOwned_);
    bgrCache_ = ViewOf(bgrOwned_);
    grayReady_.store(true, std::memory_order_release);
    bgrReady_.store(true, std::memory_order_release);
}

FrameBundle::~FrameBundle() = default;

std::shared_ptr<FrameBundle> FrameBundle::FromRaw(const uint8_t* pixels, int32_t stride, int32_t w, int32_t h,
                                                  int32_t format) noexcept
{
    try {
        return std::make_shared<FrameBundle>(pixels, stride, w, h, format);
    } catch (const std::invalid_argument&) {
        return nullptr;  // counted and logged by the constructor
    } catch (const std::exception& e) {
        spdlog::error("FrameBundle: cannot keep a {}x{} frame: {}", w, h, e.what());
        return nullptr;
    }
}

uint64_t FrameBundle::Refused()
{
    return refusedFrames.load(std::memory_order_relaxed);
}

bool FrameBundle::AcceptRaw(const uint8_t* pixels, int32_t stride, int32_t w, int32_t h, int32_t format) noexcept
{
    try {
        RawCopySize(pixels, stride, w, h, format);
        return true;
    } catch (const std::exception&) {
        return false;  // counted and logged
    }
}

const uint8_t* FrameBundle::RawData() const
{
    if (rawFormat == ff::kGray8) {
        // Ready from construction for every GRAY8 bundle, so never written
        // while this reads it.
        return grayCache_.data;
    }
    return BgrSource();
}

const uint8_t* FrameBundle::BgrSource() const
{
    if (bgrOwned_.data != nullptr) {
        return bgrOwned_.data;
    }
    return rawBuffer_.empty() ? nullptr : rawBuffer_.data();
}

FrameBundle::MemoryStats FrameBundle::GetMemoryStats() const
{
    MemoryStats stats;
    stats.rawBytes = rawBuffer_.size();
    stats.grayOwnedBytes = ImageBytes(grayOwned_);
    stats.bgrOwnedBytes = ImageBytes(bgrOwned_);
    if (grayReady_.load(std::memory_order_acquire) && grayCache_.data != nullptr) {
        stats.grayReady = true;
        if (grayCache_.data != grayOwned_.data) {
            stats.grayCacheBytes = ImageBytes(grayCache_);
        }
    }
    if (bgrReady_.load(std::memory_order_acquire) && bgrCache_.data != nullptr) {
        stats.bgrReady = true;
        if (bgrCache_.data != bgrOwned_.data) {
            stats.bgrCacheBytes = ImageBytes(bgrCache_);
        }
    }
    return stats;
}

const FrameBundle::Image& FrameBundle::Gray8()
{
    EnsureGray8();
    return grayCache_;
}

const FrameBundle::Image& FrameBundle::BGR24()
{
    EnsureBGR24();
    return bgrCache_;
}

FrameBundle::Image FrameBundle::TakeGray8()
{
    Image taken;
    if (grayOwned_.data == nullptr)
        return taken;
    taken.Swap(grayOwned_);
    grayCache_ = Image();
    return taken;
}

void FrameBundle::EnsureGray8()
{
    if (grayReady_.load(std::memory_order_acquire)) {
        return;
    }
    std::call_once(grayOnce_, [this] {
        MakeGray8();
        grayReady_.store(true, std::memory_order_release);
    });
}

void FrameBundle::EnsureBGR24()
{
    if (bgrReady_.load(std::memory_order_acquire)) {
        return;
    }
    std::call_once(bgrOnce_, [this] {
        MakeBGR24();
        bgrReady_.store(true, std::memory_order_release);
    });
}

void FrameBundle::EnsureFormat(int32_t preferredFormat)
{
    if (preferredFormat == 1) {
        EnsureBGR24();
    } else if (preferredFormat == 0) {
        EnsureGray8();
    }
}

bool FrameBundle::Allocate(Image& plane, size_t w, size_t h, Image::Format format)
{
    plane.Recreate(w, h, format);
    if (plane.data == nullptr && w != 0 && h != 0) {
        spdlog::error("FrameBundle: no memory for a {}x{} plane", w, h);
        plane.Clear();
        return false;
    }
    return true;
}

void FrameBundle::MakeGray8()
{
    const auto w = static_cast<size_t>(width);
    const auto h = static_cast<size_t>(height);
    switch (rawFormat) {
        case ff::kBgr24: {
            // The BGR plane of a BGR24 frame is only ever a view of these same
            // pixels, so reading them here needs no coordination with it.
            const uint8_t* bgr = BgrSource();
            const size_t stride =
                bgrOwned_.data ? static_cast<size_t>(bgrOwned_.stride) : static_cast<size_t>(rawStride);
            if (bgr && Allocate(grayCache_, w, h, Image::Gray8)) {
                SimdBgrToGray(bgr, stride, w, h, grayCache_.data, static_cast<size_t>(grayCache_.stride));
            }
            return;
        }
        case ff::kUyvy:
            if (!rawBuffer_.empty() && Allocate(grayCache_, w, h, Image::Gray8)) {
                ov::UyvyToGray8(rawBuffer_.data(), static_cast<size_t>(rawStride), w, h, grayCache_.data,
                                static_cast<size_t>(grayCache_.stride));
            }
            return;
        case ff::kYuyv:
            if (!rawBuffer_.empty() && Allocate(grayCache_, w, h, Image::Gray8)) {
                ov::YuyvToGray8(rawBuffer_.data(), static_cast<size_t>(rawStride), w, h, grayCache_.data,
                                static_cast<size_t>(grayCache_.stride));
            }
            return;
        case ff::kMjpeg:
            MakeGrayFromMjpeg();
            return;
        default:
            return;  // a GRAY8 bundle's plane is ready from construction
    }
}

void FrameBundle::MakeBGR24()
{
    const auto w = static_cast<size_t>(width);
    const auto h = static_cast<size_t>(height);
    if (rawBuffer_.empty() && bgrOwned_.data == nullptr) {
        // Built from a gray image alone: its gray plane is all there is.
        if (grayCache_.data && Allocate(bgrCache_, grayCache_.width, grayCache_.height, Image::Bgr24)) {
            SimdGrayToBgr(grayCache_.data, static_cast<size_t>(grayCache_.stride), grayCache_.width, grayCache_.height,
                          bgrCache_.data, static_cast<size_t>(bgrCache_.stride));
        }
        return;
    }
    switch (rawFormat) {
        case ff::kBgr24:
            if (bgrOwned_.data) {
                bgrCache_ = ViewOf(bgrOwned_);
            } else {
                bgrCache_ = Image(w, h, rawStride, Image::Bgr24, rawBuffer_.data());
            }
            return;
        case ff::kUyvy:
            if (Allocate(bgrCache_, w, h, Image::Bgr24)) {
                SimdUyvy422ToBgr(rawBuffer_.data(), static_cast<size_t>(rawStride), w, h, bgrCache_.data,
                                 static_cast<size_t>(bgrCache_.stride), SimdYuvBt601);
            }
            return;
        case ff::kYuyv:
            if (Allocate(bgrCache_, w, h, Image::Bgr24)) {
                SimdYuyv422ToBgr(rawBuffer_.data(), static_cast<size_t>(rawStride), w, h, bgrCache_.data,
                                 static_cast<size_t>(bgrCache_.stride), SimdYuvBt601);
            }
            return;
        case ff::kMjpeg:
            MakeBgrFromMjpeg();
            return;
        case ff::kGray8:
            if (grayCache_.data && Allocate(bgrCache_, w, h, Image::Bgr24)) {
                SimdGrayToBgr(grayCache_.data, static_cast<size_t>(grayCache_.stride), w, h, bgrCache_.data,
                              static_cast<size_t>(bgrCache_.stride));
            }
            return;
        default:
            return;
    }
}

// An undecodable frame leaves the plane empty, and it is not tried again.
void FrameBundle::MakeGrayFromMjpeg()
{
    grayCache_ = Decode(rawBuffer_, SimdPixelFormatGray8, width, height);
}

void FrameBundle::MakeBgrFromMjpeg()
{
    bgrCache_ = Decode(rawBuffer_, SimdPixelFormatBgr24, width, height);
}
