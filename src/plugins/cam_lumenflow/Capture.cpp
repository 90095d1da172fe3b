// Live capture of the FFmpeg camera plug-in: open with a first-frame probe,
// the capture thread with its reconnection, stop and close.

#include "plugins/cam_lumenflow/Capture.h"

#include <chrono>

#include "base/UrlRedaction.h"
#include "plugins/cam_lumenflow/BgrConversion.h"
#include "base/ReconnectionBackoff.h"

using orvanta::plugin::plog;

namespace lumenflow {
namespace {

constexpr int kLogInfo = 2;
constexpr int64_t kProbeDeadline = 5'000'000;
constexpr int64_t kReadDeadline = 2'000'000;
// A file gives up after this many read errors in a row (the next one ends it).
constexpr int kMaxConsecutiveErrors = 30;
constexpr auto kErrorPause = std::chrono::milliseconds(100);

// Decodes until the first picture comes out; that picture is not delivered.
bool ProbeFirstPicture(CamPluginCtx& ctx)
{
    DecodeScratch s;
    SetDeadline(ctx, IsNetworkSource(ctx.source) ? kProbeDeadline : 0);
    bool found = false;
    while (!found) {
        if (av_read_frame(ctx.format, s.packet) < 0) {
            // A file shorter than the decoder's delay still has its pictures
            // inside the decoder.
            DecodePacket(ctx, nullptr, s, [&] { return !(found = true); });
            break;
        }
        if (s.packet->stream_index == ctx.videoStream)
            DecodePacket(ctx, s.packet, s, [&] { return !(found = true); });
        av_packet_unref(s.packet);
        if (!found && ctx.stopRequested.load())
            break;
    }
    SetDeadline(ctx, 0);
    return found;
}

// A seekable source starts capture from its beginning again.
void Rewind(CamPluginCtx& ctx)
{
    if (ctx.format->pb == nullptr || ctx.format->pb->seekable == 0)
        return;
    av_seek_frame(ctx.format, ctx.videoStream, 0, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(ctx.decoder);
}

bool KeepCapturing(const CamPluginCtx& ctx)
{
    return ctx.running.load() && !ctx.stopRequested.load();
}

// Reopens a lost network source, waiting the back-off delays between
// attempts. False when capture was stopped first.
bool Reconnect(CamPluginCtx& ctx)
{
    ov::ReconnectionBackoff backoff;
    while (true) {
        if (!KeepCapturing(ctx))
            return false;
        const int32_t delay = backoff.NextDelay();
        plog(kLogInfo, "[cam_lumenflow] stream lost for %s; reconnecting in %llds", ctx.logSource.c_str(),
             static_cast<long long>(delay));
        if (!ov::WaitBackoff(
                delay, [&] { return KeepCapturing(ctx); }, [](auto slice) { std::this_thread::sleep_for(slice); }))
            return false;
        if (OpenSource(ctx)) {
            plog(kLogInfo, "[cam_lumenflow] reconnected %s", ctx.logSource.c_str());
            return true;
        }
    }
}

void CaptureLoop(CamPluginCtx& ctx)
{
    DecodeScratch s;
    const bool network = IsNetworkSource(ctx.source);
    auto deliver = [&] {
        ctx.onFrame(ctx.frameUser, s.bgr, s.stride, s.width, s.height, FrameFormat::BGR24);
        return true;
    };
    int consecutiveErrors = 0;
    while (ctx.running.load()) {
        SetDeadline(ctx, network ? kReadDeadline : 0);
        const int read = av_read_frame(ctx.format, s.packet);
        SetDeadline(ctx, 0);
        if (read >= 0) {
            if (s.packet->stream_index == ctx.videoStream) {
                DecodePacket(ctx, s.packet, s, deliver);
                consecutiveErrors = 0;
            }
            av_packet_unref(s.packet);
            continue;
        }
        if (ctx.stopRequested.load())
            break;
        if (network) {
            plog(kLogInfo, "[cam_lumenflow] read failed for %s: %s", ctx.logSource.c_str(), AvErrorText(read).c_str());
            ReleaseSource(ctx);
            if (!Reconnect(ctx))
                break;
            consecutiveErrors = 0;
            continue;
        }
        if (read == AVERROR_EOF || consecutiveErrors >= kMaxConsecutiveErrors) {
            // The decoder still holds the last pictures of the file.
            DecodePacket(ctx, nullptr, s, deliver);
            break;
        }
        ++consecutiveErrors;
        std::this_thread::sleep_for(kErrorPause);
    }
}

void CaptureThread(CamPluginCtx* ctx)
{
    try {
        CaptureLoop(*ctx);
    } catch (const std::exception& e) {
        plog(kLogInfo, "[cam_lumenflow] capture ended: %s", e.what());
    }
    ctx->ioDeadline.store(0);
    ctx->running.store(false);
}

}  // namespace

bool IsBusy(const CamPluginCtx& ctx)
{
    return ctx.running.load() || ctx.captureThread.joinable();
}

bool cam_plugin_open(CamPluginCtx& ctx, const char* source, int32_t width, int32_t height, int32_t fps)
{
    ctx.stopRequested.store(false);
    ctx.source = source;
    ctx.logSource = ov::RedactSourceSecrets(ctx.source);
    ctx.requestedWidth = width;
    ctx.requestedHeight = height;
    ctx.requestedFps = fps < 1 ? 30 : fps;
    ReleaseSource(ctx);
    if (!OpenSource(ctx))
        return false;
    if (!ProbeFirstPicture(ctx)) {
        ReleaseSource(ctx);
        return false;
    }
    Rewind(ctx);
    return true;
}

bool cam_plugin_start(CamPluginCtx& ctx, CamFrameCallback onFrame, void* user)
{
    if (ctx.decoder == nullptr)
        return false;
    ctx.onFrame = onFrame;
    ctx.frameUser = user;
    ctx.running.store(true);
    ctx.stopRequested.store(false);
    ctx.captureThread = std::thread(CaptureThread, &ctx);
    return true;
}

void cam_plugin_stop(CamPluginCtx& ctx)
{
    ctx.stopRequested.exchange(true);
    ctx.running.exchange(false);
    if (ctx.captureThread.joinable())
        ctx.captureThread.join();
}

void cam_plugin_close(CamPluginCtx& ctx)
{
    cam_plugin_stop(ctx);
    ctx.stopRequested.store(true);
    ReleaseSource(ctx);
}

}  // namespace lumenflow
