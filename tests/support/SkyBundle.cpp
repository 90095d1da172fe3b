/*
 * Turns synthetic frames into image views, gray copies, packed 4:2:2 bytes, JPEGs and frame
 * bundles. BundleOf sits on top: it picks the conversion for the requested format and passes the
 * resulting bytes, stride and size to the FrameBundle constructor. GrayOf is the common step
 * behind the gray and 4:2:2 paths, so both start from the same gray values. One channel means gray
 * throughout, and the image and JPEG helpers take any other count as BGR.
 */
#include "support/SkyBundle.h"

#include <stdexcept>

namespace ov::test {

SkyImage ViewOf(SkyFrame& frame)
{
    return SkyImage(static_cast<size_t>(frame.width), static_cast<size_t>(frame.height),
                    static_cast<ptrdiff_t>(frame.stride), frame.channels == 1 ? SkyImage::Gray8 : SkyImage::Bgr24,
                    frame.bytes.data());
}

SkyImage ImageOf(const SkyFrame& frame)
{
    SkyImage image(static_cast<size_t>(frame.width), static_cast<size_t>(frame.height),
                   frame.channels == 1 ? SkyImage::Gray8 : SkyImage::Bgr24);
    // The frame and the new image can have different strides, so the copy is given both and must
    // not be replaced by one block copy.
    SimdCopy(frame.bytes.data(), frame.stride, image.width, image.height, static_cast<size_t>(frame.channels),
             image.data, static_cast<size_t>(image.stride));
    return image;
}

SkyFrame GrayOf(const SkyFrame& frame)
{
    if (frame.channels == 1) {
        return frame;
    }
    SkyFrame gray;
    gray.Resize(frame.width, frame.height, 1);
    // Resize sets up only the pixel layout here; index and time are carried over by hand so that
    // the gray frame still stands for the same moment.
    gray.index = frame.index;
    gray.time = frame.time;
    SimdBgrToGray(frame.bytes.data(), frame.stride, static_cast<size_t>(frame.width), static_cast<size_t>(frame.height),
                  gray.bytes.data(), gray.stride);
    return gray;
}

std::vector<uint8_t> PackYuv422(const SkyFrame& frame, bool uyvy, size_t stride, uint8_t chroma)
{
    const SkyFrame gray = GrayOf(frame);
    if (stride == 0) {
        stride = 2 * static_cast<size_t>(gray.width);
    }
    // Each pixel takes two bytes. With a shorter stride, rows would overlap and the last one would
    // run past the end of the buffer.
    if (stride < 2 * static_cast<size_t>(gray.width)) {
        throw std::invalid_argument("PackYuv422: stride shorter than a packed row");
    }
    std::vector<uint8_t> bytes(stride * static_cast<size_t>(gray.height), 0xEE);
    for (int y = 0; y < gray.height; ++y) {
        uint8_t* row = bytes.data() + stride * static_cast<size_t>(y);
        for (int x = 0; x < gray.width; ++x) {
            // Adding 127 before the division rounds to the nearest value: gray 0 gives 4207 / 255
            // = 16, 128 gives 32239 / 255 = 126 and 255 gives 60052 / 255 = 235. Luma sits on the
            // odd bytes for UYVY and on the even ones for YUYV.
            row[2 * x + (uyvy ? 1 : 0)] = static_cast<uint8_t>((16 * 255 + gray.At(x, y) * 219 + 127) / 255);
            row[2 * x + (uyvy ? 0 : 1)] = chroma;
        }
    }
    return bytes;
}

std::vector<uint8_t> EncodeJpeg(const SkyFrame& frame, int quality)
{
    size_t size = 0;
    uint8_t* jpeg = SimdImageSaveToMemory(
        frame.bytes.data(), frame.stride, static_cast<size_t>(frame.width), static_cast<size_t>(frame.height),
        frame.channels == 1 ? SimdPixelFormatGray8 : SimdPixelFormatBgr24, SimdImageFileJpeg, quality, &size);
    if (jpeg == nullptr) {
        throw std::runtime_error("EncodeJpeg: encoding failed");
    }
    // The encoder's buffer has to go back through SimdFree, so the bytes move into a vector that
    // callers can own without knowing that.
    std::vector<uint8_t> bytes(jpeg, jpeg + size);
    SimdFree(jpeg);
    return bytes;
}

std::shared_ptr<FrameBundle> BundleOf(const SkyFrame& frame, int32_t format)
{
    namespace ff = frame_format;
    const auto w = frame.width, h = frame.height;
    switch (format) {
        case ff::kGray8: {
            if (frame.channels == 1) {
                return std::make_shared<FrameBundle>(frame.bytes.data(), static_cast<int32_t>(frame.stride), w, h,
                                                     format);
            }
            const SkyFrame gray = GrayOf(frame);
            return std::make_shared<FrameBundle>(gray.bytes.data(), static_cast<int32_t>(gray.stride), w, h, format);
        }
        case ff::kBgr24: {
            if (frame.channels == 3) {
                return std::make_shared<FrameBundle>(frame.bytes.data(), static_cast<int32_t>(frame.stride), w, h,
                                                     format);
            }
            std::vector<uint8_t> bgr(3 * static_cast<size_t>(w) * static_cast<size_t>(h));
            SimdGrayToBgr(frame.bytes.data(), frame.stride, static_cast<size_t>(w), static_cast<size_t>(h), bgr.data(),
                          3 * static_cast<size_t>(w));
            return std::make_shared<FrameBundle>(bgr.data(), 3 * w, w, h, format);
        }
        case ff::kUyvy:
        case ff::kYuyv: {
            // No stride is passed, so the rows come out exactly 2 x w bytes long, which is the
            // stride given to the bundle below.
            const std::vector<uint8_t> packed = PackYuv422(frame, format == ff::kUyvy);
            return std::make_shared<FrameBundle>(packed.data(), 2 * w, w, h, format);
        }
        case ff::kMjpeg: {
            const std::vector<uint8_t> jpeg = EncodeJpeg(frame, 95);
            // A JPEG has no row stride; for this format the stride argument carries the byte count
            // of the compressed data.
            return std::make_shared<FrameBundle>(jpeg.data(), static_cast<int32_t>(jpeg.size()), w, h, format);
        }
        default:
            throw std::invalid_argument("BundleOf: unknown frame format");
    }
}

}  // namespace ov::test
