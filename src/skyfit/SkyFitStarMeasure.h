#pragma once

// One star measured on an image, and the refinement that measures it from an
// approximate position: peak search, local background and noise, radius from
// the radial profile, an iterated weighted centroid, flux, FWHM and SNR.

#include <cstdint>

#include "simd/SimdView.h"

struct GuiImage;

namespace ov {

// A star measured on an image. Pixel (i, j) has its centre at x = i, y = j.
struct ImageStarObs {
    int32_t id = -1;  // observation id; -1 = not assigned
    double x = 0.0;   // refined centroid
    double y = 0.0;
    double raw_x = 0.0;  // position the refinement started from
    double raw_y = 0.0;
    double flux = 0.0;  // background-subtracted, tone-corrected sum
    double peak = 0.0;  // largest tone-corrected value in the measuring disc
    double fwhm = 0.0;  // pixels: 2.3548 sqrt(second moment / flux), sqrt(2) x 2.3548 sigma for a Gaussian
    double snr = 0.0;
    bool manual = true;  // placed by hand; star extraction clears it
    bool locked = false;
    float quality = 0.0f;     // in [0, 1]
    double magnitude = 99.0;  // 99 = none
};

using GrayImage = Simd::View<Simd::MiAllocator>;

// Measures the star nearest (x, y) on an 8-bit gray image. `radius` sets the
// sizes of the search, the background annulus and the aperture; `gamma` the
// tone curve the pixel values go through (within 0.01 of 1, or not above
// 0.01: none). On success writes every measured field of `out`, sets
// `manual` and keeps `id`, `locked` and `magnitude`; on failure returns
// false and leaves `out` untouched. Pure and reentrant.
bool RefineStarCentroid(const GrayImage& image, double x, double y, int radius, ImageStarObs& out, float gamma);
// The same on the camera pipeline's owning image; false for an empty one.
bool RefineStarCentroid(const GuiImage& image, double x, double y, int radius, ImageStarObs& out, float gamma);

}  // namespace ov
