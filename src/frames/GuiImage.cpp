// GuiImage and its helpers.
#include "frames/GuiImage.h"

#include "base/ReadBinaryFile.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <fstream>

namespace {

using Image = GuiImage::Base;
using PixelFormat = GuiImage::PixelFormat;

// Loads, saves, converts, resizes and paints images of 8-bit gray or 24-bit BGR or RGB pixels.
// Functions that fill an output image build the result in a local first and move it over once it
// is complete, so a failed call leaves the output as it was; loading alone empties it at the
// start. The forms returning bool set the optional error text, while those returning an image drop
// it and give an empty image on failure, except the mask overlay, which falls back to the untinted
// reference. No state is kept between calls.
bool SupportedFormat(PixelFormat format)
{
    return format == Image::Gray8 || format == Image::Bgr24 || format == Image::Rgb24;
}

void SetError(std::string* error, const char* text)
{
    if (error != nullptr)
        *error = text;
}

// Returns false so that a failed check can set the message and leave in one statement. The text is
// copied into the string, so it need not outlive the call.
bool Fail(std::string* error, const char* text)
{
    SetError(error, text);
    return false;
}

bool Succeed(std::string* error)
{
    // Clears what an earlier failed call may have left, so a string reused over several calls is
    // empty after a success.
    if (error != nullptr)
        error->clear();
    return true;
}

// True when the three describe a usable image of that format, in 64 bits.
bool ValidateDimensions(uint64_t stride, uint64_t width, uint64_t height, PixelFormat format)
{
    if (!SupportedFormat(format) || width == 0 || height == 0)
        return false;
    const uint64_t pixel = Image::PixelSize(format);
    // Dividing first keeps the product in the return below from wrapping round to a small number
    // that any stride would satisfy. For a Bgr24 image 640 pixels wide, that product is 1920, so a
    // stride of 1919 is refused.
    if (width > UINT64_MAX / pixel)
        return false;
    return stride >= width * pixel;
}

// An owning image of that size and format; empty when it cannot be allocated.
GuiImage Allocate(size_t width, size_t height, PixelFormat format)
{
    GuiImage image(Image(width, height, format));
    // Callers need only test Empty(): an image that got no pixels is replaced by a default one.
    if (image.data == nullptr)
        return GuiImage();
    return image;
}

// Picks the file type from the text after the last dot, ignoring case, so "scan.JPG" is a JPEG. In
// "shots.v2/scan" that text is "v2/scan", whose slash shows that the file itself has no extension.
int FileTypeFromPath(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return SimdImageFileUndefined;
    std::string ext = path.substr(dot + 1);
    // A dot in a directory name is no extension.
    if (ext.find('/') != std::string::npos)
        return SimdImageFileUndefined;
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 127 would be where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "png")
        return SimdImageFilePng;
    if (ext == "jpg" || ext == "jpeg")
        return SimdImageFileJpeg;
    if (ext == "pgm")
        return SimdImageFilePgmBin;
    if (ext == "ppm")
        return SimdImageFilePpmBin;
    return SimdImageFileUndefined;
}

}  // namespace

// Starts from an empty base and clones the pixels, so that the two images do not share a buffer.
// An empty source, or one in an unsupported format, gives an empty image.
GuiImage::GuiImage(const GuiImage& other) : Base()
{
    if (!other.Empty() && SupportedFormat(other.format))
        Base::operator=(other.Clone());
}

// The copy is made before this image changes; after the swap the local holds the old contents and
// releases them at the end of the block. Assigning an image of an unsupported format leaves this
// one empty, as the copy constructor does.
GuiImage& GuiImage::operator=(const GuiImage& other)
{
    if (this != &other) {
        GuiImage copy(other);
        Swap(copy);
    }
    return *this;
}

bool GuiImage::Empty() const
{
    return data == nullptr || width == 0 || height == 0 || format == Image::None;
}

GuiImage CloneGuiImage(const GuiImage& image)
{
    return GuiImage(image);
}

// Copies the caller's rows into a new image, so the source buffer may be released once this
// returns. It must hold `height` rows, `stride` bytes apart.
GuiImage WrapCopiedGuiImage(const uint8_t* pixels, int64_t stride, int32_t width, int32_t height,
                            GuiImage::PixelFormat format)
{
    // Signs are tested before the casts to unsigned below: a stride of -1 would turn into a huge
    // number and pass the width check. Bottom-up images with a negative stride are therefore
    // refused.
    if (pixels == nullptr || stride <= 0 || width <= 0 || height <= 0 || !SupportedFormat(format))
        return GuiImage();
    if (!ValidateDimensions(static_cast<uint64_t>(stride), static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                            format))
        return GuiImage();
    GuiImage image = Allocate(static_cast<size_t>(width), static_cast<size_t>(height), format);
    // Source and target each go by their own stride, so the padding at the end of the source rows
    // does not matter.
    if (!image.Empty())
        SimdCopy(pixels, static_cast<size_t>(stride), image.width, image.height, image.PixelSize(), image.data,
                 static_cast<size_t>(image.stride));
    return image;
}

// The three values are written in the format's byte order: c0 is blue for Bgr24 and red for Rgb24.
// A Gray8 image uses c0 alone.
GuiImage MakeSolidGuiImage(int32_t width, int32_t height, GuiImage::PixelFormat format, uint8_t c0, uint8_t c1,
                           uint8_t c2)
{
    if (width <= 0 || height <= 0 || !SupportedFormat(format))
        return GuiImage();
    GuiImage image = Allocate(static_cast<size_t>(width), static_cast<size_t>(height), format);
    if (image.Empty())
        return image;
    const uint8_t values[3] = {c0, c1, c2};
    const size_t pixel = image.PixelSize();
    for (size_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.Row(y);
        for (size_t x = 0; x < image.width; ++x)
            std::copy(values, values + pixel, row + x * pixel);
    }
    return image;
}

bool LoadGuiImage(const std::string& path, GuiImage::PixelFormat format, GuiImage& out, std::string* error)
{
    // Emptied before the first check, so that no failure leaves the previous image looking like
    // the loaded one.
    out = GuiImage();
    if (path.empty())
        return Fail(error, "empty image path");
    if (format != Image::None && !SupportedFormat(format))
        return Fail(error, "unsupported requested image format");
    std::string refusal;
    const std::vector<uint8_t> bytes = ov::ReadBinaryFile(path, ov::kMaxImageFileBytes, &refusal);
    // A refused file comes with a reason, which goes into the message; a read that merely gave no
    // bytes is caught by the next check.
    if (!refusal.empty())
        return Fail(error, ("image file refused: " + refusal).c_str());
    if (bytes.empty())
        return Fail(error, "image load failed");
    size_t stride = 0, width = 0, height = 0;
    // Goes in as the wanted format and comes back as the format of the decoded pixels, which is
    // why the checks below look at this value and not at `format`. Image::None is let through as a
    // request without a fixed format.
    auto decoded = static_cast<SimdPixelFormatType>(format);
    uint8_t* pixels = SimdImageLoadFromMemory(bytes.data(), bytes.size(), &stride, &width, &height, &decoded);
    if (pixels == nullptr)
        return Fail(error, "image load failed");
    const auto loadedFormat = static_cast<PixelFormat>(decoded);
    // A problem is noted here instead of returned at once, because the decoder's buffer has to be
    // freed first. The INT32_MAX limits make the narrowing casts in the copy call lossless.
    const char* problem = nullptr;
    if (!SupportedFormat(loadedFormat))
        problem = "unsupported loaded image format";
    else if (stride > INT32_MAX || width > INT32_MAX || height > INT32_MAX ||
             !ValidateDimensions(stride, width, height, loadedFormat))
        problem = "invalid loaded image dimensions";
    GuiImage copy;
    if (problem == nullptr)
        copy = WrapCopiedGuiImage(pixels, static_cast<int64_t>(stride), static_cast<int32_t>(width),
                                  static_cast<int32_t>(height), loadedFormat);
    // Must come after the copy, which reads from this buffer, and before the returns below, which
    // would otherwise leak it.
    SimdFree(pixels);
    if (problem != nullptr)
        return Fail(error, problem);
    if (copy.Empty())
        return Fail(error, "image copy failed");
    out = std::move(copy);
    return Succeed(error);
}

GuiImage LoadGuiImage(const std::string& path, GuiImage::PixelFormat format)
{
    GuiImage image;
    LoadGuiImage(path, format, image);
    return image;
}

bool SaveGuiImage(const std::string& path, const GuiImage& image, int fileType, int32_t quality, std::string* error)
{
    if (path.empty())
        return Fail(error, "empty image path");
    if (image.Empty())
        return Fail(error, "empty image");
    if (!SupportedFormat(image.format))
        return Fail(error, "unsupported image format");
    // Zero asks for the type that the path's extension names; a nonzero type wins over the
    // extension.
    if (fileType == 0)
        fileType = FileTypeFromPath(path);
    size_t size = 0;
    uint8_t* encoded = SimdImageSaveToMemory(image.data, static_cast<size_t>(image.stride), image.width, image.height,
                                             static_cast<SimdPixelFormatType>(image.format),
                                             static_cast<SimdImageFileType>(fileType), quality, &size);
    // The buffer is released here too, since a size of zero counts as a failure even when a buffer
    // came back.
    if (encoded == nullptr || size == 0) {
        SimdFree(encoded);
        return Fail(error, "image save failed");
    }
    // Opening truncates the file, so it waits until the encoding has succeeded: an image that
    // cannot be encoded leaves an existing file untouched.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file.write(reinterpret_cast<const char*>(encoded), static_cast<std::streamsize>(size));
    SimdFree(encoded);
    if (!file)
        return Fail(error, "image save failed");
    return Succeed(error);
}

bool SaveGuiImage(const GuiImage& image, const std::string& path, int fileType, int32_t quality, std::string* error)
{
    return SaveGuiImage(path, image, fileType, quality, error);
}

bool ConvertGuiImage(const GuiImage& image, GuiImage::PixelFormat format, GuiImage& out, std::string* error)
{
    if (image.Empty())
        return Fail(error, "empty image");
    if (!SupportedFormat(image.format) || !SupportedFormat(format))
        return Fail(error, "unsupported image format conversion");
    // With equal formats there is nothing to convert, but the caller still gets pixels of its own.
    if (image.format == format) {
        GuiImage copy = CloneGuiImage(image);
        if (copy.Empty())
            return Fail(error, "image conversion failed");
        out = std::move(copy);
        return Succeed(error);
    }
    GuiImage result = Allocate(image.width, image.height, format);
    if (result.Empty())
        return Fail(error, "image conversion failed");
    const auto src = static_cast<size_t>(image.stride);
    const auto dst = static_cast<size_t>(result.stride);
    // The formats differ from here on, so a gray source means a three-channel target. Gray gives
    // three equal channels, so one routine serves both Bgr24 and Rgb24.
    if (image.format == Image::Gray8)
        SimdGrayToBgr(image.data, src, image.width, image.height, result.data, dst);
    else if (format == Image::Gray8 && image.format == Image::Bgr24)
        SimdBgrToGray(image.data, src, image.width, image.height, result.data, dst);
    else if (format == Image::Gray8)
        SimdRgbToGray(image.data, src, image.width, image.height, result.data, dst);
    else
        SimdBgrToRgb(image.data, src, image.width, image.height, result.data, dst);  // the same swap both ways
    out = std::move(result);
    return Succeed(error);
}

GuiImage ConvertGuiImage(const GuiImage& image, GuiImage::PixelFormat format)
{
    GuiImage converted;
    ConvertGuiImage(image, format, converted);
    return converted;
}

bool ResizeGuiImageNearest(const GuiImage& image, int32_t width, int32_t height, GuiImage& out, std::string* error)
{
    if (image.Empty())
        return Fail(error, "empty image");
    if (width <= 0 || height <= 0)
        return Fail(error, "invalid resize dimensions");
    if (!SupportedFormat(image.format))
        return Fail(error, "unsupported image format");
    GuiImage target = Allocate(static_cast<size_t>(width), static_cast<size_t>(height), image.format);
    if (target.Empty())
        return Fail(error, "image resize failed");
    // At an unchanged size the rows are copied directly, without setting up a resizer.
    if (target.width == image.width && target.height == image.height) {
        SimdCopy(image.data, static_cast<size_t>(image.stride), image.width, image.height, image.PixelSize(),
                 target.data, static_cast<size_t>(target.stride));
    } else {
        void* resizer = SimdResizerInit(image.width, image.height, target.width, target.height, image.PixelSize(),
                                        SimdResizeChannelByte, SimdResizeMethodNearest);
        // Without a resizer the pixels would stay unset: report it.
        if (resizer == nullptr)
            return Fail(error, "image resize failed");
        SimdResizerRun(resizer, image.data, static_cast<size_t>(image.stride), target.data,
                       static_cast<size_t>(target.stride));
        SimdRelease(resizer);
    }
    out = std::move(target);
    return Succeed(error);
}

GuiImage ResizeGuiImageNearest(const GuiImage& image, int32_t width, int32_t height)
{
    GuiImage resized;
    ResizeGuiImageNearest(image, width, height, resized);
    return resized;
}

// Works in place, so 0 becomes 255 and 200 becomes 55. Inverting twice restores the image.
bool InvertGrayGuiImage(GuiImage& image)
{
    if (image.Empty() || image.format != Image::Gray8)
        return false;
    for (size_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.Row(y);
        for (size_t x = 0; x < image.width; ++x)
            row[x] = static_cast<uint8_t>(255 - row[x]);
    }
    return true;
}

// Fills one horizontal span per row, clipped to the image. With radius 5, the row 3 below the
// centre has a half width of sqrt(25 - 9) = 4 and gets 9 pixels; radius 0 paints the centre alone.
// A circle wholly outside the image paints nothing and still returns true.
bool DrawFilledCircleGray(GuiImage& image, int32_t cx, int32_t cy, int32_t radius, uint8_t value)
{
    if (image.Empty() || image.format != Image::Gray8 || radius < 0 || image.Width() <= 0 || image.Height() <= 0)
        return false;
    // In 64 bits: centre and radius may be anywhere in 32 bits.
    const int64_t x0 = cx, y0 = cy, r = radius;
    // Clipping the rows first bounds the loop by the image height, however large the radius. The
    // rows also stay within r of the centre, so the square root below never gets a negative
    // number.
    const int64_t last = std::min<int64_t>(y0 + r, image.Height() - 1);
    for (int64_t y = std::max<int64_t>(y0 - r, 0); y <= last; ++y) {
        const long double dy = static_cast<long double>(y - y0);
        const auto h = static_cast<int64_t>(std::sqrt(static_cast<long double>(r) * r - dy * dy));
        // A span wholly beside the image ends up with left greater than right, and the test below
        // skips it; std::fill would otherwise get a reversed range.
        const int64_t left = std::max<int64_t>(x0 - h, 0);
        const int64_t right = std::min<int64_t>(x0 + h, image.Width() - 1);
        if (left <= right)
            std::fill(image.Row(static_cast<size_t>(y)) + left, image.Row(static_cast<size_t>(y)) + right + 1, value);
    }
    return true;
}

// The strict form: formats and sizes must already match. Pixels whose mask value is zero are
// tinted red, and any other mask value leaves the reference pixel as it is.
bool BuildMaskOverlayRgb(const GuiImage& reference, const GuiImage& mask, float strength, GuiImage& out,
                         std::string* error)
{
    if (reference.Empty())
        return Fail(error, "empty reference image");
    if (mask.Empty())
        return Fail(error, "empty mask image");
    if (reference.format != Image::Rgb24 || mask.format != Image::Gray8)
        return Fail(error, "mask overlay expects Rgb24 reference and Gray8 mask");
    if (reference.width != mask.width || reference.height != mask.height)
        return Fail(error, "mask size does not match reference size");
    GuiImage overlay = CloneGuiImage(reference);
    if (overlay.Empty())
        return Fail(error, "mask overlay output allocation failed");
    // NaN is replaced before the clamp, which would pass it through, and converting it to a byte
    // in the blend is undefined.
    const float a = std::clamp(std::isnan(strength) ? 0.0f : strength, 0.0f, 1.0f);
    // Moves a channel towards its target by the share `a` and rounds by adding a half before
    // truncating. At strength 0.5 a red value of 100 becomes 177.5 and is stored as 178, while a
    // green value of 100 drops to 50.
    const auto blend = [a](uint8_t v, float target) {
        const float result = std::clamp(static_cast<float>(v) * (1.0f - a) + target * a, 0.0f, 255.0f);
        return static_cast<uint8_t>(result + 0.5f);
    };
    for (size_t y = 0; y < overlay.height; ++y) {
        uint8_t* row = overlay.Row(y);
        const uint8_t* m = mask.Row(y);
        for (size_t x = 0; x < overlay.width; ++x) {
            if (m[x] != 0)
                continue;
            uint8_t* p = row + 3 * x;
            p[0] = blend(p[0], 255.0f);
            p[1] = blend(p[1], 0.0f);
            p[2] = blend(p[2], 0.0f);
        }
    }
    out = std::move(overlay);
    return Succeed(error);
}

// The lenient form: converts both images and fits the mask to the reference before calling the
// strict one. Only a reference that cannot be converted gives an empty image; trouble with the
// mask or the blending gives the reference without a tint.
GuiImage BuildMaskOverlayRgb(const GuiImage& reference, const GuiImage& mask, float strength)
{
    GuiImage rgb;
    if (!ConvertGuiImage(reference, Image::Rgb24, rgb))
        return GuiImage();
    GuiImage gray;
    if (!ConvertGuiImage(mask, Image::Gray8, gray))
        return rgb;
    // Nearest sampling takes over existing mask values. Averaging would turn zeros at an edge into
    // small nonzero values, and those pixels would lose their tint.
    if (gray.width != rgb.width || gray.height != rgb.height) {
        GuiImage resized;
        if (!ResizeGuiImageNearest(gray, rgb.Width(), rgb.Height(), resized))
            return rgb;
        gray = std::move(resized);
    }
    GuiImage overlay;
    if (!BuildMaskOverlayRgb(rgb, gray, strength, overlay))
        return rgb;
    return overlay;
}
