/*
 * Encodes synthetic frames to H.264 files and decodes video files back through FFmpeg. The
 * writer's constructor opens encoder, container and file and writes the header; each Write
 * converts a frame to the encoder's pixel format and encodes it; Finish drains the encoder before
 * it writes the trailer. Decoding runs the other way: packets of one video stream go to the
 * decoder, and each picture that comes out is converted if wanted and handed to a callback. Both
 * directions keep their FFmpeg objects in a state struct whose destructor releases them, so a
 * failed call can simply throw.
 */
#include "support/SkyVideo.h"

#include <functional>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace ov::test {

namespace {

std::string ErrorText(int rc)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof(text));
    return text;
}

// Only negative codes are errors. Zero and positive results pass, which matters for calls that
// return a value, such as the stream index in DecodeVideoFrames.
void Check(int rc, const std::string& what)
{
    if (rc < 0) {
        throw std::runtime_error(what + ": " + ErrorText(rc));
    }
}

AVPixelFormat SkyPixelFormat(int channels)
{
    if (channels == 1) {
        return AV_PIX_FMT_GRAY8;
    }
    if (channels == 3) {
        return AV_PIX_FMT_BGR24;
    }
    throw std::invalid_argument("sky video: frames must have 1 or 3 channels");
}

}  // namespace

// Every pointer starts null so that a partly built state can be destroyed. When the SkyVideoWriter
// constructor throws, its own destructor does not run, but this struct's does, through the
// unique_ptr.
struct SkyVideoWriter::State {
    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    bool fileOpen = false;
    bool headerWritten = false;
    bool finished = false;
    int width = 0;
    int height = 0;
    int channels = 0;
    int64_t written = 0;

    ~State()
    {
        sws_freeContext(sws);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&encoder);
        if (format) {
            // The I/O context hangs off the format context and must be closed before that is
            // freed. Finish clears the flag once it has closed the file, so it is not closed
            // twice.
            if (fileOpen) {
                avio_closep(&format->pb);
            }
            avformat_free_context(format);
        }
    }

    // Sends one frame (null flushes) and writes every packet that comes out.
    void Encode(const AVFrame* input)
    {
        // One frame in does not mean one packet out: the encoder may hold frames back and release
        // several packets later. EAGAIN means that it wants more input, end of file that a flush
        // is complete.
        Check(avcodec_send_frame(encoder, input), "sending a frame to the encoder");
        for (;;) {
            const int rc = avcodec_receive_packet(encoder, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
                return;
            }
            Check(rc, "encoding");
            // The encoder counts time in frames, while the muxer may have chosen a finer unit when
            // the header was written. At 25 fps with a stream unit of 1/12800 s, timestamp 3
            // becomes 3 x 512 = 1536.
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // The call takes over the packet's data and leaves the packet blank, so the loop can
            // reuse it without an unref.
            Check(av_interleaved_write_frame(format, packet), "writing a packet");
        }
    }
};

SkyVideoWriter::SkyVideoWriter(const std::filesystem::path& path, int width, int height, int channels,
                               const VideoWriteOptions& options)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    if (width <= 0 || height <= 0 || options.fps <= 0) {
        throw std::invalid_argument("sky video: width, height and fps must be positive");
    }
    s.width = width;
    s.height = height;
    s.channels = channels;
    // An unsupported channel count throws here, before any file is created.
    const AVPixelFormat source = SkyPixelFormat(channels);
    const std::string file = path.string();

    Check(avformat_alloc_output_context2(&s.format, nullptr, nullptr, file.c_str()),
          "choosing a container for " + file);
    // libx264 comes first because the preset, crf and x264-params options below are its own; any
    // other H.264 encoder is the fallback.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    }
    if (!codec) {
        throw std::runtime_error("sky video: no H.264 encoder in this FFmpeg");
    }
    s.stream = avformat_new_stream(s.format, nullptr);
    s.encoder = avcodec_alloc_context3(codec);
    if (!s.stream || !s.encoder) {
        throw std::runtime_error("sky video: out of memory");
    }
    // The frame rate becomes a fraction and its inverse the time base, so that one timestamp step
    // is one frame: 25 fps gives 25/1 and steps of 1/25 s.
    const AVRational rate = av_d2q(options.fps, 100000);
    s.encoder->width = width;
    s.encoder->height = height;
    // 4:2:0 halves both chroma dimensions and so needs an even size.
    s.encoder->pix_fmt = (width % 2 == 0 && height % 2 == 0) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
    s.encoder->time_base = av_inv_q(rate);
    s.encoder->framerate = rate;
    s.encoder->gop_size = options.gopSize;
    // Containers such as MP4 keep the codec's parameter sets in their header instead of in the
    // stream. The encoder has to know this before it is opened.
    if (s.format->oformat->flags & AVFMT_GLOBALHEADER) {
        s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    // Only libx264 knows these; another encoder simply ignores them.
    av_opt_set(s.encoder->priv_data, "preset", options.preset.c_str(), 0);
    av_opt_set(s.encoder->priv_data, "crf", std::to_string(options.crf).c_str(), 0);
    // x264's closing statistics fill a failed test's output, and CI shows
    // only its end: x264 says only warnings and errors.
    std::string x264Params = "log=1";
    if (!options.x264Params.empty()) {
        x264Params += ":" + options.x264Params;
    }
    av_opt_set(s.encoder->priv_data, "x264-params", x264Params.c_str(), 0);
    Check(avcodec_open2(s.encoder, codec, nullptr), "opening the H.264 encoder");
    Check(avcodec_parameters_from_context(s.stream->codecpar, s.encoder), "describing the stream");
    // This is only a request to the muxer: avformat_write_header may replace the time base, which
    // is why Encode rescales every packet.
    s.stream->time_base = s.encoder->time_base;
    s.stream->avg_frame_rate = rate;
    s.stream->r_frame_rate = rate;

    // Formats with this flag do their own I/O and must not be given a file.
    if (!(s.format->oformat->flags & AVFMT_NOFILE)) {
        Check(avio_open(&s.format->pb, file.c_str(), AVIO_FLAG_WRITE), "creating " + file);
        s.fileOpen = true;
    }
    AVDictionary* muxerOptions = nullptr;
    if (!options.movflags.empty()) {
        av_dict_set(&muxerOptions, "movflags", options.movflags.c_str(), 0);
    }
    // The result is checked only after the dictionary is freed, so that a failing header does not
    // leak the options.
    const int header = avformat_write_header(s.format, &muxerOptions);
    av_dict_free(&muxerOptions);
    Check(header, "writing the header of " + file);
    s.headerWritten = true;

    s.frame = av_frame_alloc();
    s.packet = av_packet_alloc();
    if (!s.frame || !s.packet) {
        throw std::runtime_error("sky video: out of memory");
    }
    // av_frame_get_buffer works out the plane sizes from these three fields, so they have to be
    // set first.
    s.frame->format = s.encoder->pix_fmt;
    s.frame->width = width;
    s.frame->height = height;
    Check(av_frame_get_buffer(s.frame, 0), "allocating an encoder frame");
    // Both sides have the same size, so the scaler only converts the pixel format.
    s.sws =
        sws_getContext(width, height, source, width, height, s.encoder->pix_fmt, SWS_POINT, nullptr, nullptr, nullptr);
    if (!s.sws) {
        throw std::runtime_error("sky video: no pixel conversion to the encoder's format");
    }
}

SkyVideoWriter::~SkyVideoWriter()
{
    try {
        Finish();
    } catch (const std::exception&) {
        // A destructor cannot report; callers who care call Finish() themselves.
    }
}

void SkyVideoWriter::Write(const SkyFrame& frame)
{
    State& s = *state_;
    if (s.finished) {
        throw std::logic_error("sky video: write after Finish");
    }
    if (frame.width != s.width || frame.height != s.height || frame.channels != s.channels) {
        throw std::invalid_argument("sky video: every frame must have the size and channels of the video");
    }
    // The encoder may still hold a reference to the buffer of an earlier frame. This call then
    // provides a fresh one; without it, the conversion below would overwrite a picture still
    // waiting to be encoded.
    Check(av_frame_make_writable(s.frame), "making the encoder frame writable");
    const uint8_t* source[1] = {frame.bytes.data()};
    const int sourceStride[1] = {static_cast<int>(frame.stride)};
    sws_scale(s.sws, source, sourceStride, 0, s.height, s.frame->data, s.frame->linesize);
    // The timestamp is the frame's number in units of 1/fps: at 25 fps, frame 50 is shown at 2 s.
    s.frame->pts = s.written;
    s.Encode(s.frame);
    // Counted only once encoding has gone through, so a frame that threw is not included in
    // FramesWritten.
    ++s.written;
}

void SkyVideoWriter::Finish()
{
    State& s = *state_;
    if (s.finished) {
        return;
    }
    // Set before the flush, so that after a failure the destructor does not try again. The file is
    // then still marked open, and the state's destructor closes it.
    s.finished = true;
    // The packets the encoder still holds must reach the file before the trailer, which completes
    // it.
    s.Encode(nullptr);
    Check(av_write_trailer(s.format), "finishing the video file");
    if (s.fileOpen) {
        avio_closep(&s.format->pb);
        s.fileOpen = false;
    }
}

int64_t SkyVideoWriter::FramesWritten() const
{
    return state_->written;
}

void WriteSkyVideo(const SyntheticSky& sky, const std::filesystem::path& path, int64_t frameCount,
                   const VideoWriteOptions& options)
{
    SkyVideoWriter writer(path, sky.Width(), sky.Height(), sky.Channels(), options);
    SkyFrame frame;
    for (int64_t i = 0; i < frameCount; ++i) {
        sky.Render(i, frame);
        writer.Write(frame);
    }
    // Called explicitly so that a failing flush or trailer throws to the caller; the writer's
    // destructor would swallow the error.
    writer.Finish();
}

void WriteSkyVideo(const SyntheticSky& sky, const std::filesystem::path& path, int64_t frameCount)
{
    VideoWriteOptions options;
    options.fps = sky.Options().fps;
    WriteSkyVideo(sky, path, frameCount, options);
}

namespace {

// Owns the decoding contexts of DecodeVideoFile.
struct DecodeState {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;

    ~DecodeState()
    {
        sws_freeContext(sws);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }
};

}  // namespace

DecodedVideo DecodeVideoFrames(const std::filesystem::path& path, int channels,
                               const std::function<void(const SkyFrame&)>& take, bool tolerant)
{
    const std::string file = path.string();
    DecodeState s;
    DecodedVideo video;
    // With 0 channels no target format is set and the conversion is skipped. Any count other than
    // 0, 1 or 3 throws before the file is opened.
    const AVPixelFormat target = channels == 0 ? AV_PIX_FMT_NONE : SkyPixelFormat(channels);

    Check(avformat_open_input(&s.format, file.c_str(), nullptr, nullptr), "opening " + file);
    Check(avformat_find_stream_info(s.format, nullptr), "reading the streams of " + file);
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    Check(index, "finding a video stream in " + file);
    AVStream* stream = s.format->streams[index];
    s.decoder = avcodec_alloc_context3(codec);
    s.frame = av_frame_alloc();
    s.packet = av_packet_alloc();
    if (!s.decoder || !s.frame || !s.packet) {
        throw std::runtime_error("decoding: out of memory");
    }
    Check(avcodec_parameters_to_context(s.decoder, stream->codecpar), "setting up the decoder");
    Check(avcodec_open2(s.decoder, codec, nullptr), "opening the decoder");
    video.width = s.decoder->width;
    video.height = s.decoder->height;
    video.codec = codec->name;
    // The average rate is used when the stream has one, otherwise the base rate. A zero
    // denominator means the rate is unknown and gives 0 fps.
    const AVRational rate = stream->avg_frame_rate.num ? stream->avg_frame_rate : stream->r_frame_rate;
    video.fps = rate.den ? av_q2d(rate) : 0.0;

    SkyFrame out;
    auto takeFrames = [&]() {
        for (;;) {
            const int rc = avcodec_receive_frame(s.decoder, s.frame);
            // The first two codes are the normal end of a drain. In tolerant mode any other
            // decoding error also just ends it, and reading goes on with the next packet.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF || (tolerant && rc < 0)) {
                return;
            }
            Check(rc, "decoding " + file);
            out.index = video.frameCount;
            const int64_t pts = s.frame->best_effort_timestamp;
            // Timestamps count in the stream's time base: 1536 at 1/12800 s is 0.12 s. A picture
            // without a timestamp gets time 0.
            out.time = pts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(pts) * av_q2d(stream->time_base);
            if (target != AV_PIX_FMT_NONE) {
                // The context is reused while size and format stay the same and replaced when the
                // stream changes them midway. The old one may be freed by the call, so the result
                // must be stored back.
                s.sws = sws_getCachedContext(s.sws, s.frame->width, s.frame->height,
                                             static_cast<AVPixelFormat>(s.frame->format), s.frame->width,
                                             s.frame->height, target, SWS_POINT, nullptr, nullptr, nullptr);
                if (!s.sws) {
                    throw std::runtime_error("decoding: no pixel conversion from the stream's format");
                }
                out.Resize(s.frame->width, s.frame->height, channels);
                uint8_t* dst[1] = {out.bytes.data()};
                const int dstStride[1] = {static_cast<int>(out.stride)};
                sws_scale(s.sws, s.frame->data, s.frame->linesize, 0, s.frame->height, dst, dstStride);
            }
            // The same frame object is refilled for each picture, so a callback that wants to keep
            // one has to copy it.
            take(out);
            ++video.frameCount;
            av_frame_unref(s.frame);
        }
    };

    for (;;) {
        const int rc = av_read_frame(s.format, s.packet);
        if (rc == AVERROR_EOF) {
            break;
        }
        Check(rc, "reading " + file);
        if (s.packet->stream_index == index) {
            const int sent = avcodec_send_packet(s.decoder, s.packet);
            // The decoder keeps its own reference to the data, so the packet can be released at
            // once, before a failed check may throw.
            av_packet_unref(s.packet);
            // A stream that lost data on the way has packets the decoder
            // refuses; a camera skips them and decodes on.
            if (!tolerant || sent != AVERROR_INVALIDDATA)
                Check(sent, "decoding " + file);
            takeFrames();
        } else {
            av_packet_unref(s.packet);
        }
    }
    // Decoders hold pictures back to put them in display order. A null packet tells this one that
    // no more input comes, and the last takeFrames collects what is left.
    Check(avcodec_send_packet(s.decoder, nullptr), "flushing the decoder");
    takeFrames();
    return video;
}

DecodedVideo DecodeVideoFile(const std::filesystem::path& path, int channels)
{
    std::vector<SkyFrame> frames;
    DecodedVideo video = DecodeVideoFrames(path, channels, [&](const SkyFrame& frame) {
        // With 0 channels the frames carry no converted pixels, so they are only counted.
        if (channels != 0)
            frames.push_back(frame);
    });
    video.frames = std::move(frames);
    return video;
}

}  // namespace ov::test
