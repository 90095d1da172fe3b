// Picture-by-picture decoding of a video file into packed BGR.

#include "plugins/vreader_reelscan/ReelscanReader.h"

#include "plugins/common/AvLog.h"
#include "plugins/common/FullRangeFormats.h"

namespace reelscan {
namespace {

// Three times the width must fit a signed 32-bit stride.
constexpr int kMaxWidth = 715827882;
// The most bytes one converted picture may take: well above an 8192 x 8192
// picture (192 MiB), so that no size a damaged or hostile file decodes to
// makes the reader hold gigabytes.
constexpr uint64_t kMaxPictureBytes = uint64_t{256} << 20;

std::string AvErrorString(int code)
{
    char text[64] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

double ResolveFps(const AVStream* stream)
{
    if (stream == nullptr)
        return 25.0;
    double fps = stream->avg_frame_rate.den > 0 ? av_q2d(stream->avg_frame_rate) : 0.0;
    if (fps <= 0 && stream->r_frame_rate.den > 0)
        fps = av_q2d(stream->r_frame_rate);
    return fps > 0 ? fps : 25.0;
}

bool ValidSides(int width, int height)
{
    return height > 0 && width >= 1 && width <= kMaxWidth;
}

// Takes the picture size the stream's header gives; the buffer is sized
// by the first picture that decodes, never by a claim (ResizeRgbBuffer).
bool SetPictureSize(VReaderPluginCtx& ctx, int width, int height)
{
    if (!ValidSides(width, height))
        return false;
    ctx.width = width;
    ctx.height = height;
    ctx.stride = 3 * width;
    return true;
}

bool ResizeRgbBuffer(VReaderPluginCtx& ctx, int width, int height)
{
    if (!ValidSides(width, height) ||
        uint64_t{3} * static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxPictureBytes)
        return false;
    SetPictureSize(ctx, width, height);
    ctx.buffer.resize(static_cast<size_t>(ctx.stride) * static_cast<size_t>(height));
    return true;
}

bool IsNotFound(int code)
{
    return code == AVERROR_DEMUXER_NOT_FOUND || code == AVERROR_DECODER_NOT_FOUND;
}

// Fails with the context closed first, so a failed open leaves nothing open.
PluginStatus OpenFailure(VReaderPluginCtx& ctx, PluginStatus status, std::string text)
{
    CloseDecoder(ctx);
    return Failure(ctx, status, std::move(text));
}

double PictureTime(const VReaderPluginCtx& ctx)
{
    const int64_t pts = ctx.picture->best_effort_timestamp;
    if (ctx.demuxer != nullptr && ctx.videoStream >= 0 && pts != AV_NOPTS_VALUE) {
        const AVRational base = ctx.demuxer->streams[ctx.videoStream]->time_base;
        if (base.den > 0)
            return static_cast<double>(pts) * av_q2d(base);
    }
    return ctx.fps > 0 ? static_cast<double>(ctx.frameIndex) / ctx.fps : 0.0;
}

// Converts the decoded picture into the buffer and fills the frame record.
PluginStatus DeliverPicture(VReaderPluginCtx& ctx, VReaderFrame& frame)
{
    AVFrame* picture = ctx.picture;
    if (picture->width <= 0 || picture->height <= 0) {
        av_frame_unref(picture);
        return Failure(ctx, PluginStatus::Failed, "invalid decoded video frame");
    }
    if (picture->width != ctx.width || picture->height != ctx.height || ctx.buffer.empty()) {
        if (!ResizeRgbBuffer(ctx, picture->width, picture->height)) {
            av_frame_unref(picture);
            return Failure(ctx, PluginStatus::Failed, "invalid frame dimensions");
        }
    }
    ctx.scaler = sws_getCachedContext(ctx.scaler, picture->width, picture->height,
                                      ov::PlainYuvFormat(static_cast<AVPixelFormat>(picture->format)), picture->width,
                                      picture->height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (ctx.scaler == nullptr) {
        av_frame_unref(picture);
        return Failure(ctx, PluginStatus::Failed, "sws_getCachedContext failed");
    }
    uint8_t* const dst[4] = {ctx.buffer.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {ctx.stride, 0, 0, 0};
    if (sws_scale(ctx.scaler, picture->data, picture->linesize, 0, picture->height, dst, dstStride) <= 0) {
        av_frame_unref(picture);
        return Failure(ctx, PluginStatus::Failed, "sws_scale failed");
    }
    frame.data = ctx.buffer.data();
    frame.stride = ctx.stride;
    frame.width = picture->width;
    frame.height = picture->height;
    frame.timestamp = PictureTime(ctx);
    frame.format = FrameFormat::BGR24;
    ++ctx.frameIndex;
    av_frame_unref(picture);
    return PluginStatus::Ok;
}

// Feeds the decoder one more packet. Ok to ask the decoder again.
PluginStatus FeedDecoder(VReaderPluginCtx& ctx)
{
    const int read = av_read_frame(ctx.demuxer, ctx.packet);
    if (read == AVERROR_EOF) {
        if (!ctx.flushSent) {
            const int sent = avcodec_send_packet(ctx.decoder, nullptr);
            if (sent < 0 && sent != AVERROR_EOF)
                return Failure(ctx, PluginStatus::Failed, "avcodec flush failed: " + AvErrorString(sent));
            ctx.flushSent = true;
        }
        ctx.inputExhausted = true;
        return PluginStatus::Ok;
    }
    if (read < 0)
        return Failure(ctx, PluginStatus::Failed, "av_read_frame failed: " + AvErrorString(read));
    if (ctx.packet->stream_index == ctx.videoStream) {
        const int sent = avcodec_send_packet(ctx.decoder, ctx.packet);
        av_packet_unref(ctx.packet);
        if (sent < 0)
            return Failure(ctx, PluginStatus::Failed, "avcodec_send_packet failed: " + AvErrorString(sent));
    } else {
        av_packet_unref(ctx.packet);
    }
    return PluginStatus::Ok;
}

}  // namespace

PluginStatus Failure(VReaderPluginCtx& ctx, PluginStatus status, std::string text)
{
    ctx.errorText = std::move(text);
    ctx.errorStatus = static_cast<int32_t>(status);
    return status;
}

void CloseDecoder(VReaderPluginCtx& ctx)
{
    sws_freeContext(ctx.scaler);
    ctx.scaler = nullptr;
    avcodec_free_context(&ctx.decoder);
    avformat_close_input(&ctx.demuxer);
    av_packet_free(&ctx.packet);
    av_frame_free(&ctx.picture);
    ctx.videoStream = -1;
    ctx.width = ctx.height = ctx.stride = 0;
    ctx.fps = 25.0;
    ctx.inputExhausted = ctx.flushSent = false;
    ctx.frameIndex = 0;
    ctx.buffer.clear();
}

PluginStatus OpenFile(VReaderPluginCtx& ctx, const char* path)
{
    orvanta::plugin::ForwardAvLog("[vreader_reelscan]");
    CloseDecoder(ctx);
    ctx.errorText.clear();
    ctx.errorStatus = 0;

    ctx.packet = av_packet_alloc();
    ctx.picture = av_frame_alloc();
    if (ctx.packet == nullptr || ctx.picture == nullptr)
        return OpenFailure(ctx, PluginStatus::Exception, "failed to allocate decoder packet/frame");

    int result = avformat_open_input(&ctx.demuxer, path, nullptr, nullptr);
    if (result < 0)
        return OpenFailure(ctx, IsNotFound(result) ? PluginStatus::Unsupported : PluginStatus::Failed,
                           "avformat_open_input failed: " + AvErrorString(result));
    result = avformat_find_stream_info(ctx.demuxer, nullptr);
    if (result < 0)
        return OpenFailure(ctx, PluginStatus::Failed, "avformat_find_stream_info failed: " + AvErrorString(result));

    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(ctx.demuxer, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || codec == nullptr)
        return OpenFailure(ctx, PluginStatus::Unsupported, "no supported video stream found");
    ctx.videoStream = stream;

    ctx.decoder = avcodec_alloc_context3(codec);
    if (ctx.decoder == nullptr)
        return OpenFailure(ctx, PluginStatus::Exception, "avcodec_alloc_context3 failed");
    const AVCodecParameters* parameters = ctx.demuxer->streams[stream]->codecpar;
    result = avcodec_parameters_to_context(ctx.decoder, parameters);
    if (result < 0)
        return OpenFailure(ctx, PluginStatus::Failed, "avcodec_parameters_to_context failed: " + AvErrorString(result));
    ctx.decoder->thread_count = 0;
    result = avcodec_open2(ctx.decoder, codec, nullptr);
    if (result < 0)
        return OpenFailure(ctx, IsNotFound(result) ? PluginStatus::Unsupported : PluginStatus::Failed,
                           "avcodec_open2 failed: " + AvErrorString(result));

    ctx.fps = ResolveFps(ctx.demuxer->streams[stream]);
    const int width = ctx.decoder->width > 0 ? ctx.decoder->width : parameters->width;
    const int height = ctx.decoder->height > 0 ? ctx.decoder->height : parameters->height;
    if (!SetPictureSize(ctx, width, height))
        return OpenFailure(ctx, PluginStatus::Failed, "invalid video dimensions");
    ctx.inputExhausted = ctx.flushSent = false;
    return PluginStatus::Ok;
}

PluginStatus ReadFrame(VReaderPluginCtx& ctx, VReaderFrame& frame)
{
    if (ctx.demuxer == nullptr || ctx.decoder == nullptr || ctx.videoStream < 0)
        return Failure(ctx, PluginStatus::InvalidArgument, "reader is not open");
    while (true) {
        const int received = avcodec_receive_frame(ctx.decoder, ctx.picture);
        if (received >= 0)
            return DeliverPicture(ctx, frame);
        if (received == AVERROR(EAGAIN) && !ctx.inputExhausted) {
            const PluginStatus fed = FeedDecoder(ctx);
            if (fed != PluginStatus::Ok)
                return fed;
            continue;
        }
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            ctx.inputExhausted = true;
            ctx.errorText.clear();
            ctx.errorStatus = 0;
            return PluginStatus::EndOfStream;
        }
        return Failure(ctx, PluginStatus::Failed, "avcodec_receive_frame failed: " + AvErrorString(received));
    }
}

}  // namespace reelscan
