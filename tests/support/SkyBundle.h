#pragma once

// Synthetic-sky frames in the forms the station's own code takes: image
// views, the byte layouts camera plug-ins deliver, and frame bundles.

#include <cstdint>
#include <memory>
#include <vector>

#include "frames/FrameBundle.h"
#include "simd/SimdView.h"
#include "support/SyntheticSky.h"

namespace ov::test {

using SkyImage = Simd::View<Simd::MiAllocator>;

// A non-owning Gray8 or Bgr24 view of the frame's pixels, valid while the
// frame lives and is not resized.
SkyImage ViewOf(SkyFrame& frame);
// An owning copy with the image layer's aligned stride.
SkyImage ImageOf(const SkyFrame& frame);
// The frame's gray values (BGR frames converted with BT.601 weights).
SkyFrame GrayOf(const SkyFrame& frame);

// A packed 4:2:2 frame as a camera sends it: luma is the frame's gray value
// g put into the video range (16 + g x 219 / 255, rounded), so the station's
// gray conversion gives g back within 1; chroma bytes are all `chroma`. UYVY
// (U Y V Y) or else YUYV (Y U Y V) byte order. Rows are `stride` bytes (0:
// exactly 2 x width), padding 0xEE.
std::vector<uint8_t> PackYuv422(const SkyFrame& frame, bool uyvy, size_t stride = 0, uint8_t chroma = 128);
// A baseline JPEG of a gray or BGR frame (what an MJPEG camera sends).
std::vector<uint8_t> EncodeJpeg(const SkyFrame& frame, int quality = 90);

// The frame as a camera plug-in would deliver it in `format` (a FrameFormat
// code), wrapped in a bundle through the raw-bytes constructor: GRAY8 and
// BGR24 convert the frame's channels as needed, UYVY and YUYV carry its gray
// values with neutral chroma, MJPEG is a JPEG of the frame at quality 95.
std::shared_ptr<FrameBundle> BundleOf(const SkyFrame& frame, int32_t format);

}  // namespace ov::test
