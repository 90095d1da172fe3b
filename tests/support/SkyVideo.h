#pragma once

// Real encoded video for tests: synthetic-sky frames written to an H.264
// file through the FFmpeg libraries, and a decoder that reads any video file
// back, so file-scan and export tests run on what a camera would record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/SyntheticSky.h"

namespace ov::test {

struct VideoWriteOptions {
    double fps = 25;
    int crf = 20;                     // x264 quality, lower is better
    std::string preset = "veryfast";  // x264 speed preset
    int gopSize = 50;                 // frames between key frames
    // The MP4 muxer's "movflags" (e.g. "frag_keyframe": the header then
    // declares only the frames before the second key frame); empty: none.
    std::string movflags;
    // Further libx264 settings as "key=value:key=value" (e.g.
    // "intra-refresh=1": no key frames after the first, a column of intra
    // blocks sweeping the picture instead); empty: none.
    std::string x264Params;
};

// Encodes frames of one size into an H.264 video; the container follows the
// file extension (".mp4", ".mkv", ...). Frames are gray or BGR SkyFrames;
// the stream is YUV 4:2:0 (4:4:4 for an odd width or height, which 4:2:0
// cannot carry). Owns the FFmpeg contexts; Finish() (or the destructor)
// flushes the encoder and closes the file. Errors throw std::runtime_error
// with FFmpeg's text.
class SkyVideoWriter {
public:
    SkyVideoWriter(const std::filesystem::path& path, int width, int height, int channels,
                   const VideoWriteOptions& options = {});
    ~SkyVideoWriter();
    SkyVideoWriter(const SkyVideoWriter&) = delete;
    SkyVideoWriter& operator=(const SkyVideoWriter&) = delete;

    // Appends one frame; its time is ignored, frames are spaced 1/fps apart.
    void Write(const SkyFrame& frame);
    void Finish();
    int64_t FramesWritten() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Renders frames 0 .. frameCount-1 of `sky` into a video at options.fps.
void WriteSkyVideo(const SyntheticSky& sky, const std::filesystem::path& path, int64_t frameCount,
                   const VideoWriteOptions& options);
// The same at the sky's own frame rate with default encoder settings.
void WriteSkyVideo(const SyntheticSky& sky, const std::filesystem::path& path, int64_t frameCount);

// What a video file decodes to.
struct DecodedVideo {
    int width = 0;
    int height = 0;
    double fps = 0;                // the stream's average frame rate
    int64_t frameCount = 0;        // frames actually decoded
    std::string codec;             // decoder name, e.g. "h264"
    std::vector<SkyFrame> frames;  // kept only when asked for; time = pts in seconds
};

// Decodes every frame of the file's best video stream. With `channels` 1 or
// 3 the frames are kept as gray or BGR; with 0 they are only counted.
// Throws std::runtime_error when the file cannot be opened or decoded.
DecodedVideo DecodeVideoFile(const std::filesystem::path& path, int channels = 0);

// The same, picture by picture: each is handed to `take` (as gray or BGR with
// `channels` 1 or 3; with 0 only its index and time) and not kept; `frames`
// stays empty. With `tolerant`, packets the decoder refuses are skipped, as a
// camera skips them, instead of throwing: a stream that lost data on the way.
DecodedVideo DecodeVideoFrames(const std::filesystem::path& path, int channels,
                               const std::function<void(const SkyFrame&)>& take, bool tolerant = false);

}  // namespace ov::test
