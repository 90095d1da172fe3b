// GuiImage: an image with value semantics (it always owns its pixels and a
// copy copies them), limited to Gray8, Bgr24 and Rgb24, with helpers to
// create, load, save, convert, resize and draw. Every helper reports failure
// by its result and an optional error text (cleared on success); nothing
// logs, and nothing throws but allocation failures of containers.
#pragma once

#include "simd/SimdView.h"

#include <cstdint>
#include <string>

struct GuiImage : Simd::View<Simd::MiAllocator> {
    using Base = Simd::View<Simd::MiAllocator>;
    // Named apart from Format(), which would hide the base's type name.
    using PixelFormat = Base::Format;

    GuiImage() = default;
    // Takes over an owning image.
    explicit GuiImage(Base&& image) noexcept : Base(std::move(image)) {}
    GuiImage(const GuiImage& other);
    GuiImage& operator=(const GuiImage& other);
    GuiImage(GuiImage&& other) noexcept = default;
    GuiImage& operator=(GuiImage&& other) noexcept = default;

    bool Empty() const;
    PixelFormat Format() const { return format; }
    int32_t Width() const { return static_cast<int32_t>(width); }
    int32_t Height() const { return static_cast<int32_t>(height); }
};

GuiImage CloneGuiImage(const GuiImage& image);
// A copy of the caller's pixels; empty for a null pointer, a size or stride
// not above 0, another format, or a row longer than the stride.
GuiImage WrapCopiedGuiImage(const uint8_t* pixels, int64_t stride, int32_t width, int32_t height,
                            GuiImage::PixelFormat format);
// One value (Gray8) or one pixel's three bytes in memory order (Bgr24,
// Rgb24) everywhere; empty for a size not above 0 or another format.
GuiImage MakeSolidGuiImage(int32_t width, int32_t height, GuiImage::PixelFormat format, uint8_t c0, uint8_t c1,
                           uint8_t c2);

// `format` None keeps the file's own form. The output is emptied first.
bool LoadGuiImage(const std::string& path, GuiImage::PixelFormat format, GuiImage& out, std::string* error = nullptr);
GuiImage LoadGuiImage(const std::string& path, GuiImage::PixelFormat format);

// `fileType` is a SimdImageFileType; 0 chooses by the path's extension
// ("png", "jpg"/"jpeg", "pgm", "ppm", any case), else the kit decides.
bool SaveGuiImage(const std::string& path, const GuiImage& image, int fileType, int32_t quality,
                  std::string* error = nullptr);
bool SaveGuiImage(const GuiImage& image, const std::string& path, int fileType, int32_t quality,
                  std::string* error = nullptr);

bool ConvertGuiImage(const GuiImage& image, GuiImage::PixelFormat format, GuiImage& out, std::string* error = nullptr);
GuiImage ConvertGuiImage(const GuiImage& image, GuiImage::PixelFormat format);

bool ResizeGuiImageNearest(const GuiImage& image, int32_t width, int32_t height, GuiImage& out,
                           std::string* error = nullptr);
GuiImage ResizeGuiImageNearest(const GuiImage& image, int32_t width, int32_t height);

// 255 - v for every pixel of a Gray8 image; false for anything else.
bool InvertGrayGuiImage(GuiImage& image);
// A filled circle of `value`, clipped to the image; false (nothing drawn)
// for an empty or non-gray image or a negative radius.
bool DrawFilledCircleGray(GuiImage& image, int32_t cx, int32_t cy, int32_t radius, uint8_t value);

// `reference` (Rgb24) with the pixels where `mask` (Gray8, same size) is 0
// blended towards pure red by `strength` (clamped to 0..1).
bool BuildMaskOverlayRgb(const GuiImage& reference, const GuiImage& mask, float strength, GuiImage& out,
                         std::string* error = nullptr);
// As above after converting the reference to Rgb24 and the mask to Gray8
// (resized to the reference when needed); falls back to the converted
// reference, or an empty image when even that fails.
GuiImage BuildMaskOverlayRgb(const GuiImage& reference, const GuiImage& mask, float strength);
