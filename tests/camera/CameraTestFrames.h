// Camera-format frames made from synthetic-sky frames, for the bundle tests.
#pragma once

#include <cstdint>
#include <vector>

#include "support/SyntheticSky.h"

namespace ov::test {

// A packed 4:2:2 frame whose luma bytes are the gray frame's values and whose
// chroma bytes are `chroma`; rows are `stride` bytes (at least 2 x width),
// the padding filled with 0xEE. `uyvy` chooses U Y V Y over Y U Y V order.
std::vector<uint8_t> PackYuv422(const SkyFrame& gray, bool uyvy, size_t stride, uint8_t chroma = 128);

// A JPEG of a gray (1 channel) or BGR (3 channel) frame.
std::vector<uint8_t> EncodeJpeg(const SkyFrame& frame, int quality = 90);

// A small gray sky frame of the given size with a few stars and noise.
SkyFrame GraySky(int width, int height, uint64_t seed = 1);
SkyFrame BgrSky(int width, int height, uint64_t seed = 1);

}  // namespace ov::test
