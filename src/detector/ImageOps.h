// Whole-image helpers of the detector over the kit's primitives.
#pragma once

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

}  // namespace Simd::Motion
