#pragma once

// The baseline of the file-scan benchmarks: a 1080p synthetic-sky clip and
// a hand-written FFmpeg decode-only loop over it. Link the test kit's video
// writer and the FFmpeg libraries.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <stdexcept>
#include <string>

#include "support/SkyVideo.h"
#include "support/TempDir.h"

namespace ov::bench {

// A 3 s, 25 fps, 1080p test-kit clip, written once per process.
inline const std::string& Sky1080Clip()
{
    static ov::test::TempDir dir;
    static const std::string path = [] {
        ov::test::SkyOptions options;
        options.width = 1920;
        options.height = 1080;
        options.starCount = 200;
        ov::test::SyntheticSky sky(options);
        const auto file = dir / "sky1080.mp4";
        ov::test::WriteSkyVideo(sky, file, 75);
        return file.string();
    }();
    return path;
}

// Decodes every picture of the file and reads one byte of each; the count.
inline int64_t DecodeOnly(const std::string& path)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        throw std::runtime_error("cannot open " + path);
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar);
    decoder->thread_count = 0;
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t pictures = 0;
    auto take = [&] {
        while (avcodec_receive_frame(decoder, frame) >= 0) {
            benchmark::DoNotOptimize(frame->data[0][0]);
            ++pictures;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream) {
            avcodec_send_packet(decoder, packet);
            take();
        }
        av_packet_unref(packet);
    }
    avcodec_send_packet(decoder, nullptr);
    take();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return pictures;
}

}  // namespace ov::bench
