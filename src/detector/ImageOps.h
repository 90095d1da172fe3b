// Whole-image helpers of the detector over the kit's primitives.
#pragma once

#include <algorithm>

#include "simd/SimdGeometry.h"
#include "simd/SimdLib.h"
#include "simd/SimdView.h"

namespace Simd::Motion {

// Copies the pixels of `src` into `dst`; both must have the same size and
// format, and `dst` its pixels.
template <class A, class B>
void CopyPixels(const View<A>& src, View<B>& dst)
{
    SimdCopy(src.data, static_cast<size_t>(src.stride), src.width, src.height, src.PixelSize(), dst.data,
             static_cast<size_t>(dst.stride));
}

// Sets every pixel byte of `dst` to `value`; an image without pixels is left alone.
template <class A>
void FillPixels(View<A>& dst, uint8_t value)
{
    if (dst.data != nullptr)
        SimdFill(dst.data, static_cast<size_t>(dst.stride), dst.width, dst.height, dst.PixelSize(), value);
}

// Sets the pixel bytes of `dst` under `rect` (limited to the image) to
// `value`; an image without pixels is left alone.
template <class A, class T>
void FillPixels(View<A>& dst, uint8_t value, const Rectangle<T>& rect)
{
    const auto limit = [](T v, size_t extent) {
        return static_cast<size_t>(std::clamp<T>(v, 0, static_cast<T>(extent)));
    };
    const size_t left = limit(rect.left, dst.width), right = limit(rect.right, dst.width);
    const size_t top = limit(rect.top, dst.height), bottom = limit(rect.bottom, dst.height);
    if (dst.data == nullptr || right <= left || bottom <= top)
        return;
    SimdFill(dst.data + top * static_cast<size_t>(dst.stride) + left * dst.PixelSize(), static_cast<size_t>(dst.stride),
             right - left, bottom - top, dst.PixelSize(), value);
}

}  // namespace Simd::Motion
