// Video for the file benchmarks.
#include "VideoClipKit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <stdexcept>

#include "support/SkyVideo.h"
#include "support/TempDir.h"

namespace ov::bench {

// Supplies the video that file benchmarks scan and the decode loop they measure against. The clip
// is rendered and encoded on the first call; later calls return the same string. Decoding sends
// the chosen stream's packets one at a time, takes whatever pictures are ready after each, then
// flushes the decoder for the rest.
const std::string& SkyClip1080()
{
    static ov::test::TempDir dir;
    static const std::string path = [] {
        ov::test::SkyOptions options;
        options.width = 1920;
        options.height = 1080;
        options.starCount = 200;
        ov::test::SyntheticSky sky(options);
        ov::test::MeteorScript meteor;
        meteor.start = {600, 300};
        meteor.direction = {1, 0.4};
        meteor.duration = 0.6;
        meteor.startTime = 1.0;
        meteor.brightness = 200;
        sky.AddMeteor(meteor);
        const auto file = dir / "sky1080.mp4";
        // 75 frames at 25 a second make the 3 s; the file-scan mode benchmark computes its fps
        // from the same 75, so change both together.
        ov::test::WriteSkyVideo(sky, file, 75);
        return file.string();
    }();
    return path;
}

int64_t DecodeEachPicture(const std::string& path, const std::function<void(const AVFrame&)>& picture)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        throw std::runtime_error("cannot open " + path);
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar);
    // Zero lets FFmpeg choose the thread count, which it reads when the codec is opened, so this
    // must come first.
    decoder->thread_count = 0;
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t pictures = 0;
    auto take = [&] {
        while (avcodec_receive_frame(decoder, frame) >= 0) {
            // The picture is valid only during the call, since its buffers are released right
            // after.
            picture(*frame);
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
    // A null packet starts draining: pictures held back for reordering or by decoder threads come
    // out now, and would otherwise be missing from the count.
    avcodec_send_packet(decoder, nullptr);
    take();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return pictures;
}

}  // namespace ov::bench
