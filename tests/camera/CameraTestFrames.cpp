/*
 * Builds small synthetic sky pictures and repacks them into the bytes a camera would deliver.
 * GraySky and BgrSky both go through Sky, which renders frame 0 with one or three channels; the
 * result can then be handed to PackYuv422 (gray only) or EncodeJpeg.
 */
#include "CameraTestFrames.h"

#include <turbojpeg.h>

#include <stdexcept>

namespace ov::test {

std::vector<uint8_t> PackYuv422(const SkyFrame& gray, bool uyvy, size_t stride, uint8_t chroma)
{
    std::vector<uint8_t> bytes(stride * static_cast<size_t>(gray.height), 0xEE);
    for (int y = 0; y < gray.height; ++y) {
        uint8_t* row = bytes.data() + stride * static_cast<size_t>(y);
        for (int x = 0; x < gray.width; ++x) {
            row[2 * x + (uyvy ? 1 : 0)] = gray.At(x, y);
            row[2 * x + (uyvy ? 0 : 1)] = chroma;
        }
    }
    return bytes;
}

std::vector<uint8_t> EncodeJpeg(const SkyFrame& frame, int quality)
{
    tjhandle handle = tjInitCompress();
    // With a null pointer and no TJFLAG_NOREALLOC, TurboJPEG allocates the output itself, so the
    // buffer must go back through tjFree on the failing path too.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle, frame.bytes.data(), frame.width, static_cast<int>(frame.stride), frame.height,
                               frame.channels == 1 ? TJPF_GRAY : TJPF_BGR, &jpeg, &size,
                               frame.channels == 1 ? TJSAMP_GRAY : TJSAMP_420, quality, 0);
    tjDestroy(handle);
    if (rc != 0) {
        tjFree(jpeg);
        throw std::runtime_error("test JPEG encoding failed");
    }
    std::vector<uint8_t> bytes(jpeg, jpeg + size);
    tjFree(jpeg);
    return bytes;
}

namespace {

SkyFrame Sky(int width, int height, int channels, uint64_t seed)
{
    SkyOptions o;
    o.width = width;
    o.height = height;
    o.channels = channels;
    o.seed = seed;
    // One star per 2000 pixels, but at least one: 64 x 48 is 3072 pixels and gives 1, as does any
    // smaller frame.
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
