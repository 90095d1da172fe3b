// Simd::View: the program's image type, a rectangle of pixels with a row
// stride, either owning its pixels (allocated by A) or looking at someone
// else's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "simd/SimdAllocator.h"
#include "simd/SimdGeometry.h"
#include "simd/SimdLib.h"

namespace Simd {

// A is the allocator: static Allocate(size, align), Free(ptr),
// Align(size, align) and Alignment(). Simd::MiAllocator is the program's.
//
// Ownership: a view made from a size and a format allocates and owns its
// pixels and frees them when destroyed; a view made over a pointer does not.
// Copying a view (construction or assignment) gives a non-owning view of the
// same pixels, valid only while the source's pixels live; Clone() makes a
// deep copy. Moving hands ownership over.
//
// A failed allocation (memory exhausted, or a size whose byte count does not
// fit in memory) leaves width, height, stride and format set and data null:
// callers test `data` before use.
template <class A>
struct View {
    // Pixel formats; the values are the kit's format codes.
    enum Format {
        None = SimdPixelFormatNone,
        Gray8 = SimdPixelFormatGray8,
        Bgr24 = SimdPixelFormatBgr24,
        Bgra32 = SimdPixelFormatBgra32,
        Rgb24 = SimdPixelFormatRgb24,
        Rgba32 = SimdPixelFormatRgba32,
    };

    size_t width = 0;      // pixels per row
    size_t height = 0;     // rows
    ptrdiff_t stride = 0;  // bytes from one row to the next
    Format format = None;
    uint8_t* data = nullptr;

    View() = default;

    // Owning view; stride = width x pixel size rounded up to `align`.
    View(size_t w, size_t h, Format f, size_t align = A::Alignment()) { Recreate(w, h, f, align); }
    View(const Point<ptrdiff_t>& size, Format f) { Recreate(size, f); }

    // Non-owning view over foreign pixels.
    View(size_t w, size_t h, ptrdiff_t s, Format f, void* pixels)
        : width(w), height(h), stride(s), format(f), data(static_cast<uint8_t*>(pixels))
    {
    }

    // Owning view over pixels that A allocated (A::Free frees them); with
    // MiAllocator also the kit's decoded images, which SimdFree frees alike.
    static View Adopt(size_t w, size_t h, ptrdiff_t s, Format f, void* pixels)
    {
        View v(w, h, s, f, pixels);
        v.owner_ = pixels != nullptr;
        return v;
    }

    View(const View& v) : width(v.width), height(v.height), stride(v.stride), format(v.format), data(v.data) {}
    View(View&& v) noexcept { Swap(v); }

    View& operator=(const View& v)
    {
        if (this != &v) {
            Release();
            width = v.width;
            height = v.height;
            stride = v.stride;
            format = v.format;
            data = v.data;
        }
        return *this;
    }
    View& operator=(View&& v) noexcept
    {
        if (this != &v) {
            Release();
            Swap(v);
        }
        return *this;
    }

    ~View() { Release(); }

    // Frees owned pixels and gives an owning view of the new size and format
    // (no pixels when width or height is 0 or the format is None).
    void Recreate(size_t w, size_t h, Format f, size_t align = A::Alignment())
    {
        Release();
        width = w;
        height = h;
        format = f;
        const size_t pixel = PixelSize(f);
        if (w > std::numeric_limits<size_t>::max() / (pixel ? pixel : 1)) {
            return;  // row size does not fit: no pixels
        }
        const size_t row = A::Align(w * pixel, align);
        if (row > static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max())) {
            return;
        }
        stride = static_cast<ptrdiff_t>(row);
        if (row == 0 || h == 0) {
            return;
        }
        if (h > std::numeric_limits<size_t>::max() / row) {
            return;
        }
        data = static_cast<uint8_t*>(A::Allocate(row * h, align));
        owner_ = data != nullptr;
    }
    void Recreate(const Point<ptrdiff_t>& size, Format f)
    {
        Recreate(static_cast<size_t>(size.x), static_cast<size_t>(size.y), f);
    }

    // Releases owned pixels and leaves an empty view.
    void Clear()
    {
        Release();
        width = height = 0;
        stride = 0;
        format = None;
    }

    // Deep copy into a new owning view with an aligned stride; an empty view
    // when this one has no pixels or the allocation fails.
    View Clone() const
    {
        if (data == nullptr || width == 0 || height == 0 || format == None) {
            return View();
        }
        View copy(width, height, format);
        if (copy.data == nullptr) {
            return View();
        }
        SimdCopy(data, static_cast<size_t>(stride), width, height, PixelSize(), copy.data,
                 static_cast<size_t>(copy.stride));
        return copy;
    }

    // Non-owning view of the part of this image inside `r`, clipped to it.
    View Region(const Rectangle<ptrdiff_t>& r) const
    {
        const Rectangle<ptrdiff_t> c = r & Rectangle<ptrdiff_t>(Size());
        return View(static_cast<size_t>(c.Width()), static_cast<size_t>(c.Height()), stride, format,
                    data ? data + c.top * stride + c.left * static_cast<ptrdiff_t>(PixelSize()) : nullptr);
    }
    View Region(ptrdiff_t left, ptrdiff_t top, ptrdiff_t right, ptrdiff_t bottom) const
    {
        return Region(Rectangle<ptrdiff_t>(left, top, right, bottom));
    }

    void Swap(View& v) noexcept
    {
        std::swap(width, v.width);
        std::swap(height, v.height);
        std::swap(stride, v.stride);
        std::swap(format, v.format);
        std::swap(data, v.data);
        std::swap(owner_, v.owner_);
    }

    bool Owner() const { return owner_; }
    Point<ptrdiff_t> Size() const { return Point<ptrdiff_t>(ptrdiff_t(width), ptrdiff_t(height)); }
    size_t Area() const { return width * height; }
    size_t PixelSize() const { return PixelSize(format); }
    size_t ChannelCount() const { return PixelSize(format); }  // all formats here have 8-bit channels
    // Bytes of pixel data in one row (without the stride's padding).
    size_t RowBytes() const { return width * PixelSize(); }

    template <class T = uint8_t>
    T* Row(size_t y)
    {
        return reinterpret_cast<T*>(data + static_cast<ptrdiff_t>(y) * stride);
    }
    template <class T = uint8_t>
    const T* Row(size_t y) const
    {
        return reinterpret_cast<const T*>(data + static_cast<ptrdiff_t>(y) * stride);
    }
    template <class T = uint8_t>
    T& At(size_t x, size_t y)
    {
        return Row<T>(y)[x];
    }
    template <class T = uint8_t>
    const T& At(size_t x, size_t y) const
    {
        return Row<T>(y)[x];
    }

    // Bytes per pixel of a format; 0 for None or an unknown code.
    static size_t PixelSize(Format f) { return SimdPixelFormatSize(static_cast<SimdPixelFormatType>(f)); }

private:
    void Release()
    {
        if (owner_ && data != nullptr) {
            A::Free(data);
        }
        data = nullptr;
        owner_ = false;
    }

    bool owner_ = false;  // the view frees `data` when destroyed
};

template <class A>
bool EqualSize(const View<A>& a, const View<A>& b)
{
    return a.width == b.width && a.height == b.height;
}

template <class A>
bool Compatible(const View<A>& a, const View<A>& b)
{
    return EqualSize(a, b) && a.format == b.format;
}

}  // namespace Simd
