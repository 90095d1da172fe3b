// Live capture of the FFmpeg camera plug-in: open with a first-frame probe,
// the capture thread with its reconnection, stop and close.

#include "plugins/cam_lumenflow/Capture.h"

extern "C" {
#include <libavutil/time.h>
}

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/UrlRedaction.h"
#include "plugins/cam_lumenflow/BgrConversion.h"
#include "plugins/cam_lumenflow/DamageGuard.h"
#include "plugins/cam_lumenflow/LiveStream.h"
#include "plugins/common/AvLog.h"
#include "base/ReconnectionBackoff.h"

using orvanta::plugin::plog;

namespace lumenflow {
namespace {

constexpr int kLogInfo = 2;
constexpr int kLogWarn = 3;
constexpr int64_t kProbeDeadline = 5'000'000;
// Timestamps that step back, or forward by more than this (seconds), start
// a recorded file's pacing afresh rather than stall it.
constexpr double kPacingJumpLimit = 5.0;
constexpr auto kPacingSlice = std::chrono::milliseconds(50);
// A file gives up after this many read errors in a row (the next one ends it).
constexpr int kMaxConsecutiveErrors = 30;
constexpr auto kErrorPause = std::chrono::milliseconds(100);
// Packet arrivals remembered by place in decode order: far more than any
// decoder holds back before it hands out a picture.
constexpr std::size_t kArrivalsRemembered = 512;

// av_read_frame, telling the read marks whether it read for the packet.
int ReadPacket(CamPluginCtx& ctx, AVPacket* packet)
{
    const uint64_t calls = ReadMarks::CallsOnThisThread();
    const int read = av_read_frame(ctx.format, packet);
    ctx.readMarks.NoteHandOver(ReadMarks::CallsOnThisThread() != calls);
    return read;
}

// Decodes until the first picture comes out; that picture is not delivered.
bool ProbeFirstPicture(CamPluginCtx& ctx)
{
    DecodeScratch s;
    const int64_t deadline = IsLiveStream(ctx) ? kProbeDeadline : 0;
    SetDeadline(ctx, deadline);
    bool found = false;
    while (!found) {
        if (const int read = ReadPacket(ctx, s.packet); read < 0) {
            // The deadline bounds the whole probe, not one silence.
            if (read == AVERROR_EXIT && deadline > 0 && !ctx.stopRequested.load()) {
                ctx.openFailure = "no picture within " + std::to_string(deadline / 1'000'000) + " s";
                plog(kLogInfo, "[cam_lumenflow] %s from %s", ctx.openFailure.c_str(), ctx.logSource.c_str());
            }
            // A file shorter than the decoder's delay still has its pictures
            // inside the decoder.
            DecodePacket(ctx, nullptr, s, [&] { return !(found = true); });
            break;
        }
        // Its pictures may come out of the decoder once capture runs: no
        // place in the capture's decode order (DamageGuard) is theirs.
        ctx.readMarks.TagProbed(*s.packet, av_gettime_relative());
        if (s.packet->stream_index == ctx.videoStream)
            DecodePacket(ctx, s.packet, s, [&] { return !(found = true); });
        av_packet_unref(s.packet);
        if (!found && ctx.stopRequested.load())
            break;
    }
    SetDeadline(ctx, 0);
    return found;
}

// A seekable source starts capture from its beginning again. One whose
// demuxer cannot seek (a live HLS stream, whose playlist came over a
// seekable connection) reads on: even a seek that fails drops the packets
// the demuxer holds, and flushing its decoder the pictures and the
// references the next ones are predicted from.
void Rewind(CamPluginCtx& ctx)
{
    if (ctx.format->pb == nullptr || ctx.format->pb->seekable == 0 ||
        (ctx.format->ctx_flags & AVFMTCTX_UNSEEKABLE) != 0)
        return;
    if (av_seek_frame(ctx.format, ctx.videoStream, 0, AVSEEK_FLAG_BACKWARD) >= 0)
        avcodec_flush_buffers(ctx.decoder);
}

bool KeepCapturing(const CamPluginCtx& ctx)
{
    return ctx.running.load() && !ctx.stopRequested.load();
}

// Hands a recorded file's pictures over at the pace they were recorded, as
// a camera would deliver them: each one at its own time (best-effort
// timestamp × time base) after the first. A stream without timestamps is
// paced by its declared rate (25 a second when it declares none).
class FilePacer {
public:
    explicit FilePacer(const AVStream& stream) : timeBase_(av_q2d(stream.time_base))
    {
        const double rate = DeclaredFrameRate(stream);
        period_ = 1.0 / (rate > 0 ? rate : 25.0);
    }

    // Waits until the picture stamped `timestamp` is due; false when capture
    // was stopped meanwhile.
    bool WaitFor(const CamPluginCtx& ctx, int64_t timestamp)
    {
        const double time = timestamp != AV_NOPTS_VALUE ? static_cast<double>(timestamp) * timeBase_
                                                        : (started_ ? last_ + period_ : 0.0);
        const auto now = std::chrono::steady_clock::now();
        if (!started_ || time < last_ || time > last_ + kPacingJumpLimit) {
            started_ = true;
            origin_ = time;
            start_ = now;
        }
        last_ = time;
        const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(time - origin_));
        while (std::chrono::steady_clock::now() < due) {
            if (!KeepCapturing(ctx))
                return false;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                kPacingSlice, due - std::chrono::steady_clock::now()));
        }
        return KeepCapturing(ctx);
    }

private:
    double timeBase_;
    double period_;
    bool started_ = false;
    double origin_ = 0.0;  // stream seconds of the picture that started the pacing
    double last_ = 0.0;    // stream seconds of the last picture
    std::chrono::steady_clock::time_point start_;
};

// A local file that can be read faster than it was recorded; a device node
// or pipe delivers at its own pace.
bool IsRecordedFile(const CamPluginCtx& ctx, bool network)
{
    return !network && ctx.format->pb != nullptr && (ctx.format->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
}

// A source whose frames come only as they are read: an HLS stream (its
// segments are downloaded whole, when asked for) or a seekable file or
// resource. A FIFO, a pipe, a device and a stream sent over UDP, RTP or
// RTSP push their frames whether read or not.
bool IsPulledSource(const CamPluginCtx& ctx)
{
    if (ctx.pipeFd >= 0)
        return false;
    if (std::strcmp(ctx.format->iformat->name, "hls") == 0)
        return true;
    return ctx.format->pb != nullptr && (ctx.format->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
}

// Tells the host, before the first frame, that the source's frames may wait
// for it rather than be dropped.
void NotePulled(CamPluginCtx& ctx)
{
    if (ctx.onEvent != nullptr && IsPulledSource(ctx))
        ctx.onEvent(ctx.frameUser, CamStreamEvent_Pulled);
}

// Tells the host that the source stopped delivering (a host that started
// capture without start_timed is not told).
void NoteLost(CamPluginCtx& ctx)
{
    if (ctx.onEvent != nullptr)
        ctx.onEvent(ctx.frameUser, CamStreamEvent_Lost);
}

// Microseconds as seconds for a log line: "2", "12", "13.5".
std::string Seconds(int64_t micros)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::round(static_cast<double>(micros) / 1e5) / 10.0);
    return text;
}

// The live capture's decoding filter: every picture is converted, the damage
// guard judging it first; a damaged one is covered or set aside once
// converted (DamageGuard::Cover).
struct JudgeDamage {
    DamageGuard& guard;
    bool Keep(const AVFrame& picture)
    {
        guard.Keep(picture);
        return true;
    }
    void NoteRefused() { guard.NoteRefused(); }
};

// Whether the source is an HLS stream.
bool IsHls(const CamPluginCtx& ctx)
{
    return std::strcmp(ctx.format->iformat->name, "hls") == 0;
}

// Tells the host that `segments` HLS segments left the playlist before
// they were read: their frames (the segment length at the stream's rate)
// count as dropped, and the frames after them follow a loss.
void NoteSkippedSegments(CamPluginCtx& ctx, int segments)
{
    const double declared = DeclaredFrameRate(*ctx.format->streams[ctx.videoStream]);
    const double rate = declared > 0 ? declared : ctx.requestedFps;
    const auto frames =
        static_cast<int64_t>(std::llround(segments * static_cast<double>(ctx.announcedGap) / 1e6 * rate));
    plog(kLogWarn,
         "[cam_lumenflow] %s: %d segments left the playlist before they were read (the station reads the stream "
         "too slowly); their %lld frames are lost",
         ctx.logSource.c_str(), segments, static_cast<long long>(frames));
    for (int64_t i = 0; i < frames && ctx.onEvent != nullptr; ++i)
        ctx.onEvent(ctx.frameUser, CamStreamEvent_FrameSkipped);
    NoteLost(ctx);
}

// Tells the host of damage before the next picture: pictures set aside
// (CamStreamEvent_Gap), or parts of it held still (CamStreamEvent_PartsHeld).
void NoteEvent(CamPluginCtx& ctx, int32_t event)
{
    if (ctx.onEvent != nullptr)
        ctx.onEvent(ctx.frameUser, event);
}

// Whether the source format carries stamps of its own: raw and multipart
// MJPEG do not, nor do pictures written one after another into a pipe
// (FFmpeg's image pipe readers, "jpeg_pipe" and the like, which take MJPEG
// of larger pictures), and FFmpeg makes theirs up from a nominal rate.
bool CarriesStamps(const CamPluginCtx& ctx)
{
    const std::string_view name = ctx.format->iformat->name;
    const bool imagePipe = name == "image2pipe" || name.ends_with("_pipe");
    return (ctx.format->iformat->flags & AVFMT_NOTIMESTAMPS) == 0 && !imagePipe;
}

// The moments (av_gettime_relative) the packets of the decoder's pictures
// arrived, by the place in decode order that DamageGuard tags them with:
// a decoder with frame threads hands a picture on frames after its packet.
class PacketArrivals {
public:
    void Note(const AVPacket& packet, int64_t arrived)
    {
        if (packet.pos >= 0)
            arrivals_[static_cast<std::size_t>(packet.pos) % kArrivalsRemembered] = {packet.pos, arrived};
    }
    // How long ago the packet of the picture at `place` arrived (a packet
    // of the first-picture probe: as `marks` tell); where that packet is not
    // remembered, as long as the last picture's was held: the decoder's
    // delay.
    int64_t HeldSince(int64_t place, int64_t now, const ReadMarks& marks)
    {
        const Arrival& a = arrivals_[static_cast<std::size_t>(std::max<int64_t>(place, 0)) % kArrivalsRemembered];
        if (place >= 0 && a.place == place)
            lastHeld_ = std::max<int64_t>(0, now - a.at);
        else if (const int64_t probed = marks.ProbedArrival(place); probed >= 0)
            lastHeld_ = std::max<int64_t>(0, now - probed);
        return lastHeld_;
    }

private:
    int64_t lastHeld_ = 0;
    struct Arrival {
        int64_t place = -1;
        int64_t at = 0;
    };
    std::array<Arrival, kArrivalsRemembered> arrivals_{};
};

// The picture's stamp in microseconds, or CAM_NO_TIMESTAMP.
int64_t StampMicros(const AVStream& stream, int64_t timestamp)
{
    if (timestamp == AV_NOPTS_VALUE)
        return CAM_NO_TIMESTAMP;
    return av_rescale_q(timestamp, stream.time_base, AV_TIME_BASE_Q);
}

// True when a reconnected source hands over a frame it delivered before
// (the frame is then not handed on again); the others are noted as
// delivered.
bool IsRepeat(const CamPluginCtx& ctx, ReplayFilter& replays, int64_t stamp, const DecodeScratch& s)
{
    const uint64_t fingerprint = PictureFingerprint(s.bgr, s.stride, s.height);
    if (replays.IsReplay(stamp, fingerprint))
        return true;
    if (const int64_t held = replays.TakeHeldBack(); held > 0)
        plog(kLogInfo, "[cam_lumenflow] %s sent %lld frames again after reconnecting; they were not handed on twice",
             ctx.logSource.c_str(), static_cast<long long>(held));
    replays.Delivered(stamp, fingerprint);
    return false;
}

// Reads a lost FIFO or pipe on as soon as its writer writes again: its
// writer blocks once the pipe is full, so no back-off delay keeps it
// unread. False when capture was stopped first.
bool ResumeFifo(CamPluginCtx& ctx)
{
    plog(kLogWarn, "[cam_lumenflow] stream lost for %s; reading on as soon as it is written again",
         ctx.logSource.c_str());
    // Quiet however long the writer stays away; an attempt that fails
    // (its bytes did not start a stream) has read them, and the next waits
    // for more.
    while (KeepCapturing(ctx) && AwaitPipeBytes(ctx)) {
        if (OpenSource(ctx)) {
            plog(kLogWarn, "[cam_lumenflow] reconnected %s", ctx.logSource.c_str());
            return true;
        }
    }
    return false;
}

// Reopens a lost network source, waiting the back-off delays between
// attempts. False when capture was stopped first.
bool Reconnect(CamPluginCtx& ctx)
{
    if (ctx.pipeFd >= 0)
        return ResumeFifo(ctx);
    ctx.resuming = true;
    ov::ReconnectionBackoff backoff;
    while (true) {
        if (!KeepCapturing(ctx))
            return false;
        const int32_t delay = backoff.NextDelay();
        plog(kLogWarn, "[cam_lumenflow] stream lost for %s; reconnecting in %llds", ctx.logSource.c_str(),
             static_cast<long long>(delay));
        if (!ov::WaitBackoff(
                delay, [&] { return KeepCapturing(ctx); }, [](auto slice) { std::this_thread::sleep_for(slice); }))
            return false;
        if (OpenSource(ctx)) {
            plog(kLogWarn, "[cam_lumenflow] reconnected %s", ctx.logSource.c_str());
            return true;
        }
    }
}

void CaptureLoop(CamPluginCtx& ctx)
{
    DecodeScratch s;
    const bool network = IsLiveStream(ctx);
    std::optional<FilePacer> pacer;
    if (IsRecordedFile(ctx, network))
        pacer.emplace(*ctx.format->streams[ctx.videoStream]);
    SilenceLimit silence;
    ReplayFilter replays;
    int64_t delivered = 0;
    // An HLS stream's segments come whole over HTTP: a break in the
    // transport stream where two meet (a discontinuity, an encoder that
    // cuts each segment as a stream of its own, segments skipped) lost no
    // data.
    DamageGuard damage(ctx.logSource, ctx.decoder->codec_id, !IsHls(ctx));
    SegmentSkips skips;
    std::optional<orvanta::plugin::WatchAvLog> watchSkips;
    if (IsHls(ctx))
        watchSkips.emplace(&SegmentSkips::OnAvLine, &skips);
    JudgeDamage judge{damage};
    PacketArrivals arrivals;
    auto deliver = [&] {
        if (pacer && !pacer->WaitFor(ctx, s.timestamp))
            return false;
        if (!damage.Cover(s.bgr, s.stride, s.width, s.height))
            return true;
        const int64_t stamp = StampMicros(*ctx.format->streams[ctx.videoStream], s.timestamp);
        if (network && IsRepeat(ctx, replays, stamp, s))
            return true;
        if (const int skipped = skips.SkippedBefore(stamp, ctx.announcedGap); skipped > 0)
            NoteSkippedSegments(ctx, skipped);
        skips.Delivered(stamp);
        if (damage.TakeGap())
            NoteEvent(ctx, CamStreamEvent_Gap);
        if (damage.PartsHeld())
            NoteEvent(ctx, CamStreamEvent_PartsHeld);
        const int64_t handed = CarriesStamps(ctx) ? stamp : CAM_NO_TIMESTAMP;
        if (ctx.onArrivedFrame != nullptr)
            // A recorded file's picture arrives when its pace says.
            ctx.onArrivedFrame(ctx.frameUser, s.bgr, s.stride, s.width, s.height, FrameFormat::BGR24, handed,
                               pacer ? 0 : arrivals.HeldSince(s.place, av_gettime_relative(), ctx.readMarks));
        else if (ctx.onTimedFrame != nullptr)
            ctx.onTimedFrame(ctx.frameUser, s.bgr, s.stride, s.width, s.height, FrameFormat::BGR24, handed);
        else
            ctx.onFrame(ctx.frameUser, s.bgr, s.stride, s.width, s.height, FrameFormat::BGR24);
        ++delivered;
        return true;
    };
    NotePulled(ctx);
    int consecutiveErrors = 0;
    while (ctx.running.load()) {
        const int64_t limit = silence.Limit(ctx.announcedGap);
        SetDeadline(ctx, network ? limit : 0);
        const int64_t began = av_gettime_relative();
        const int read = ReadPacket(ctx, s.packet);
        const int64_t waited = av_gettime_relative() - began;
        const bool cutOff = ctx.deadlineHit.load();
        SetDeadline(ctx, 0);
        // A read cut short by the deadline may still hand over what the
        // demuxer's parser held back (an RTSP stream's last picture), and
        // the next read would wait a whole limit again: the source was
        // silent all the same. A read that got its data in time but whose
        // thread then waited for a core to measure it was not: taking it
        // for silence would reopen the stream in the middle of its data.
        const bool silent = network && (cutOff || (read < 0 && waited >= limit));
        if (read >= 0) {
            if (s.packet->stream_index == ctx.videoStream) {
                // Before DamageGuard tags the packet with its place.
                const int64_t arrived = ctx.readMarks.DataArrival(*s.packet, began + waited);
                damage.NotePacket(*s.packet);
                arrivals.Note(*s.packet, arrived);
                DecodePacket(ctx, s.packet, s, deliver, judge);
                consecutiveErrors = 0;
            }
            av_packet_unref(s.packet);
            if (!silent) {
                if (network)
                    silence.NoteGap(waited, began + waited);
                continue;
            }
        }
        if (ctx.stopRequested.load())
            break;
        if (network) {
            // A read the deadline interrupted fails as "Immediate exit
            // requested" or even "End of file": the wait tells silence.
            const std::string why = silent ? "no data for " + Seconds(limit) + " s" : AvErrorText(read);
            plog(kLogWarn, "[cam_lumenflow] read failed for %s: %s", ctx.logSource.c_str(), why.c_str());
            // A FIFO's pictures still in the decoder were written whole
            // before its writer paused: they are handed on, not dropped.
            if (ctx.pipeFd >= 0)
                DecodePacket(ctx, nullptr, s, deliver, judge);
            NoteLost(ctx);
            skips.Lost();
            // A FIFO keeps its descriptor, so its writer is never cut off.
            ReleaseReader(ctx);
            if (!Reconnect(ctx))
                break;
            replays.Reconnected();
            damage.Restart();
            consecutiveErrors = 0;
            continue;
        }
        if (read == AVERROR_EOF || consecutiveErrors >= kMaxConsecutiveErrors) {
            // The decoder still holds the last pictures of the file.
            DecodePacket(ctx, nullptr, s, deliver, judge);
            if (read == AVERROR_EOF)
                plog(kLogInfo, "[cam_lumenflow] end of %s after %lld frames; capture ends", ctx.logSource.c_str(),
                     static_cast<long long>(delivered));
            else
                plog(kLogWarn, "[cam_lumenflow] capture of %s ends after %d read errors in a row: %s",
                     ctx.logSource.c_str(), consecutiveErrors + 1, AvErrorText(read).c_str());
            NoteLost(ctx);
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

// The host's callbacks: one of the three frame callbacks, and the event
// callback with the timed ones.
struct HostCallbacks {
    CamFrameCallback onFrame = nullptr;
    CamTimedFrameCallback onTimedFrame = nullptr;
    CamArrivedFrameCallback onArrivedFrame = nullptr;
    CamStreamEventCallback onEvent = nullptr;
};

// Starts the capture thread with the host's callbacks. False without an
// open decoder.
bool LaunchCapture(CamPluginCtx& ctx, const HostCallbacks& host, void* user)
{
    if (ctx.decoder == nullptr)
        return false;
    ctx.onFrame = host.onFrame;
    ctx.onTimedFrame = host.onTimedFrame;
    ctx.onArrivedFrame = host.onArrivedFrame;
    ctx.onEvent = host.onEvent;
    ctx.frameUser = user;
    ctx.running.store(true);
    ctx.stopRequested.store(false);
    ctx.captureThread = std::thread(CaptureThread, &ctx);
    return true;
}

}  // namespace

bool IsBusy(const CamPluginCtx& ctx)
{
    return ctx.running.load() || ctx.captureThread.joinable();
}

bool cam_plugin_open(CamPluginCtx& ctx, const char* source, int32_t width, int32_t height, int32_t fps)
{
    {
        // Cleared together: a stop from here on reaches this open.
        const std::lock_guard gate(ctx.openGate);
        ctx.opening = true;
        ctx.stopRequested.store(false);
    }
    ctx.source = source;
    ctx.logSource = ov::RedactSourceSecrets(ctx.source);
    ctx.requestedWidth = width;
    ctx.requestedHeight = height;
    ctx.requestedFps = fps < 1 ? 30 : fps;
    ctx.segmentLengthUnknownTold = false;
    ctx.resuming = false;
    ReleaseSource(ctx);
    if (!OpenSource(ctx)) {
        ReleaseSource(ctx);
        return false;
    }
    if (!ProbeFirstPicture(ctx)) {
        ReleaseSource(ctx);
        return false;
    }
    Rewind(ctx);
    return true;
}

bool cam_plugin_start(CamPluginCtx& ctx, CamFrameCallback onFrame, void* user)
{
    return LaunchCapture(ctx, {.onFrame = onFrame}, user);
}

bool cam_plugin_start_timed(CamPluginCtx& ctx, CamTimedFrameCallback onFrame, CamStreamEventCallback onEvent,
                            void* user)
{
    return LaunchCapture(ctx, {.onTimedFrame = onFrame, .onEvent = onEvent}, user);
}

bool cam_plugin_start_arrived(CamPluginCtx& ctx, CamArrivedFrameCallback onFrame, CamStreamEventCallback onEvent,
                              void* user)
{
    return LaunchCapture(ctx, {.onArrivedFrame = onFrame, .onEvent = onEvent}, user);
}

void EndOpening(CamPluginCtx& ctx)
{
    const std::lock_guard gate(ctx.openGate);
    ctx.opening = false;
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
