// Video for the file benchmarks: one 1080p test-kit clip, and a plain FFmpeg
// decode loop that a benchmark's baseline builds on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

namespace ov::bench {

// A 3 s, 25 fps, 1080p synthetic-sky clip with 200 stars and one meteor
// from 1 s to 1.6 s, written once per process into a temporary directory.
const std::string& SkyClip1080();

// Decodes every picture of the file's best video stream with the decoder's
// own threads and hands each to `picture`; the number of pictures. Throws
// std::runtime_error when the file cannot be opened.
int64_t DecodeEachPicture(const std::string& path, const std::function<void(const AVFrame&)>& picture);

}  // namespace ov::bench
