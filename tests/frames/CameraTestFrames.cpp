/*
 * Renders frame 0 of a synthetic sky in one or three channels; the options depend only on size,
 * channels and seed.
 */
#include "CameraTestFrames.h"

#include <algorithm>

namespace ov::test {

namespace {

SkyFrame Sky(int width, int height, int channels, uint64_t seed)
{
    SkyOptions o;
    o.width = width;
    o.height = height;
    o.channels = channels;
    o.seed = seed;
    // One star per 2000 pixels, but at least one, so 37x21 (777 pixels) still gets a star.
    o.starCount = std::max(1, width * height / 2000);
    SyntheticSky sky(o);
    return sky.Frame(0);
}

}  // namespace

SkyFrame GraySky(int width, int height, uint64_t seed)
{
    return Sky(width, height, 1, seed);
}
SkyFrame BgrSky(int width, int height, uint64_t seed)
{
    return Sky(width, height, 3, seed);
}

}  // namespace ov::test
