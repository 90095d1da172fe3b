// FrameBundle: one captured camera frame on its way through the station,
// kept as it arrived, with its 8-bit gray and 24-bit BGR planes made on
// first request.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin_api/plugin_api_v1.h"
#include "simd/SimdView.h"

// The plug-in interface's FrameFormat values as the 32-bit codes that
// bundles carry.
namespace ov::frame_format {
constexpr int32_t kBgr24 = static_cast<int32_t>(FrameFormat::BGR24);
constexpr int32_t kUyvy = static_cast<int32_t>(FrameFormat::UYVY);
constexpr int32_t kMjpeg = static_cast<int32_t>(FrameFormat::MJPEG);
constexpr int32_t kYuyv = static_cast<int32_t>(FrameFormat::YUYV);
constexpr int32_t kGray8 = static_cast<int32_t>(FrameFormat::GRAY8);
}  // namespace ov::frame_format

// Bundles are always held by shared pointer and never copied.
//
// Thread safety: any number of threads may call every member at once. Each
// plane is made exactly once, by whichever thread asks first, while other
// askers of that plane wait (one std::once_flag per plane); a made plane
// never changes again. GetMemoryStats may run during a conversion and then
// reports the plane as not yet made.
class FrameBundle {
public:
    using Image = Simd::View<Simd::MiAllocator>;

    // Bytes a bundle holds, for the camera's queue figures and memory report.
    struct MemoryStats {
        uint64_t rawBytes = 0;        // raw copy (compressed size for MJPEG)
        uint64_t grayOwnedBytes = 0;  // gray image handed to a constructor
        uint64_t bgrOwnedBytes = 0;   // BGR image handed to a constructor
        uint64_t grayCacheBytes = 0;  // gray plane, unless it is the owned gray image
        uint64_t bgrCacheBytes = 0;   // BGR plane, unless it is the owned BGR image
        bool grayReady = false;       // gray plane made and holding pixels
        bool bgrReady = false;        // BGR plane made and holding pixels

        // Every byte the bundle holds.
        uint64_t HeldBytes() const
        {
            return rawBytes + grayOwnedBytes + bgrOwnedBytes + grayCacheBytes + bgrCacheBytes;
        }
    };

    // Limits on what a camera plug-in may claim about a frame. A frame
    // outside them is refused before a byte of it is read.
    static constexpr int32_t kMaxSide = 16384;
    static constexpr uint64_t kMaxRawBytes = uint64_t{512} << 20;

    // Copies a frame delivered by a camera plug-in: stride × height bytes, or
    // for MJPEG `stride` bytes of compressed data. A GRAY8 frame's gray plane
    // is its copy. Throws std::invalid_argument for a frame whose stated
    // sizes do not fit its format, or an MJPEG frame whose header states
    // another size than width × height (counted and logged, see Refused()),
    // and std::bad_alloc when the copy cannot be allocated.
    FrameBundle(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height, int32_t format);
    // Takes over a BGR image; its BGR plane is the image.
    explicit FrameBundle(Image&& bgr);
    // Takes over a gray image; its gray plane is the image. `format` is the
    // code reported as the bundle's format (the station passes GRAY8).
    FrameBundle(Image&& gray, int32_t format);
    // Takes over both planes at once.
    FrameBundle(Image&& gray, Image&& bgr, int32_t format);
    ~FrameBundle();
    FrameBundle(const FrameBundle&) = delete;
    FrameBundle& operator=(const FrameBundle&) = delete;

    // The raw-frame constructor for callers that must not throw (a plug-in's
    // frame callback): null for a refused frame or when memory runs out.
    static std::shared_ptr<FrameBundle> FromRaw(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height,
                                                int32_t format) noexcept;
    // How many raw frames this process has refused for unusable sizes.
    static uint64_t Refused();
    // True when a delivered frame's stated sizes fit its format, as the
    // raw-frame constructor checks them; otherwise the frame is counted as
    // refused and logged like one the constructor refuses. For callers that
    // copy a frame themselves.
    static bool AcceptRaw(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height,
                          int32_t format) noexcept;

    // The frame's pixels in its delivered form: the gray plane for GRAY8,
    // else the owned BGR image's pixels if any, else the raw copy (null when
    // there is none).
    const uint8_t* RawData() const;
    // Bytes per row as delivered (for MJPEG the compressed size).
    int32_t RawStride() const { return rawStride; }
    MemoryStats GetMemoryStats() const;

    // The gray / BGR plane, made on first call; valid as long as the bundle.
    // An empty image (no pixels) when the frame cannot give one (an MJPEG
    // frame that does not decode, memory exhausted).
    const Image& Gray8();
    const Image& BGR24();
    void EnsureGray8();
    void EnsureBGR24();
    // A detector back-end's preferred format: 0 makes the gray plane, 1 the
    // BGR plane, anything else nothing.
    void EnsureFormat(int32_t preferredFormat);
    // The gray image the bundle was built from, handed over: the bundle's
    // gray plane is empty afterwards. Only for the bundle's sole holder, since
    // no one else may be reading the plane. Empty for a bundle not built from
    // a gray image.
    Image TakeGray8();

    // Frame size in pixels and format code as delivered; an MJPEG frame's
    // planes have this size or none.
    const int32_t width;
    const int32_t height;
    const int32_t rawStride;
    const int32_t rawFormat;
    // When the frame was captured, in seconds on its camera's monotonic
    // clock; NaN until the camera stamps it on its way into the frame ring.
    // Written by the capture thread before the bundle is queued; the detect
    // thread puts it at the time the camera's frame clock settles for it
    // as it takes it out, and reads it from then on.
    double captureTime = std::numeric_limits<double>::quiet_NaN();
    // Frames were left out right before this one (set aside by the source as
    // damaged): it does not follow the frame before it. Written and read as
    // captureTime is.
    bool followsGap = false;
    // The frame was damaged and comes with parts held at an earlier
    // picture's pixels (CamStreamEvent_PartsHeld): what moves in it may go
    // unseen. Written and read as captureTime is.
    bool partsHeld = false;

private:
    // Pixels the bundle reads a BGR24 frame from: the owned image, else the
    // raw copy.
    const uint8_t* BgrSource() const;
    void MakeGray8();
    void MakeBGR24();
    void MakeGrayFromMjpeg();
    void MakeBgrFromMjpeg();
    // Re-creates a plane at the given size; false (plane left empty, logged)
    // when its pixels cannot be allocated. A zero size is no failure.
    static bool Allocate(Image& plane, size_t w, size_t h, Image::Format format);

    std::vector<uint8_t> rawBuffer_;
    Image grayOwned_;
    Image bgrOwned_;
    Image grayCache_;
    Image bgrCache_;
    std::once_flag grayOnce_;
    std::once_flag bgrOnce_;
    // Set (release) once a plane is final; read (acquire) by GetMemoryStats
    // and by the gray conversion of a BGR24 frame.
    std::atomic<bool> grayReady_{false};
    std::atomic<bool> bgrReady_{false};
};
