// Scanning a whole video file for the station's file-scan mode.

#include "plugins/cam_lumenflow/FileScan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

extern "C" {
#include <libavutil/cpu.h>
}

#include "base/UrlRedaction.h"
#include "plugins/cam_lumenflow/BgrConversion.h"

using orvanta::plugin::plog;

namespace lumenflow {
namespace {

constexpr int kLogWarn = 3;
constexpr double kDefaultFps = 25.0;
constexpr int64_t kProgressReports = 200;

double StreamFps(const AVStream& stream)
{
    double fps = stream.avg_frame_rate.den > 0 ? av_q2d(stream.avg_frame_rate) : 0.0;
    if (fps <= 0 && stream.r_frame_rate.den > 0)
        fps = av_q2d(stream.r_frame_rate);
    return fps > 0 ? fps : kDefaultFps;
}

// The file's birth time in Unix seconds; 0 when the file system keeps none.
int64_t BirthTime(const char* path)
{
    struct statx info = {};
    if (statx(AT_FDCWD, path, 0, STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_BTIME) == 0)
        return 0;
    return info.stx_btime.tv_sec;
}

// Releases the scan's own context however the scan ends.
struct ScanSource {
    CamPluginCtx ctx;
    ~ScanSource() { ReleaseSource(ctx); }
};

}  // namespace

int cam_plugin_scan_file(const char* path, CamFrameCallback onFrame, void* frameUser, CamProgressCallback onProgress,
                         void* progressUser, const volatile int32_t* cancel, double* fps, int64_t* frameCount,
                         int64_t* birthTime, std::string& failure)
{
    ScanSource scan;
    CamPluginCtx& ctx = scan.ctx;
    ctx.source = path;
    ctx.logSource = ov::RedactSourceSecrets(ctx.source);
    // The caller waits for the whole file: convert each picture on several
    // threads rather than one. Half the CPUs, because the decoder's frame
    // threads keep working meanwhile: with a slice thread per CPU every
    // picture waited for its slowest slice (8 CPUs: 1.10-1.17 × decoding
    // time, against 1.06-1.09 with 4 slices).
    ctx.scalerThreads = std::max(1, av_cpu_count() / 2);
    if (!OpenSource(ctx)) {
        failure = ctx.openFailure;
        return -1;
    }

    const AVStream& stream = *ctx.format->streams[ctx.videoStream];
    const int64_t declared = stream.nb_frames;
    if (fps != nullptr)
        *fps = StreamFps(stream);
    if (frameCount != nullptr)
        *frameCount = declared;
    if (birthTime != nullptr)
        *birthTime = BirthTime(path);

    const int64_t step = std::max<int64_t>(declared / kProgressReports, 1);
    const bool reportSteps = onProgress != nullptr && declared > 0;
    if (onProgress != nullptr)
        onProgress(progressUser, 0.0f);

    DecodeScratch s;
    int64_t pictures = 0;
    auto deliver = [&] {
        onFrame(frameUser, s.bgr, s.stride, s.width, s.height, FrameFormat::BGR24);
        ++pictures;
        if (reportSteps && pictures % step == 0)
            onProgress(progressUser, std::min(1.0f, static_cast<float>(pictures) / static_cast<float>(declared)));
        return true;
    };
    bool cancelled = false;
    while (!cancelled) {
        const int read = av_read_frame(ctx.format, s.packet);
        if (read < 0) {
            // A damaged tail ends the scan like the end of the file, so the
            // host keeps what was found; the log says why.
            if (read != AVERROR_EOF)
                plog(kLogWarn, "[cam_lumenflow] read failed for %s: %s", ctx.logSource.c_str(),
                     AvErrorText(read).c_str());
            break;
        }
        cancelled = PluginCancelRequested(cancel);
        const bool video = s.packet->stream_index == ctx.videoStream;
        if (!cancelled && video) {
            DecodePacket(ctx, s.packet, s, deliver);
            cancelled = PluginCancelRequested(cancel);
        }
        av_packet_unref(s.packet);
    }
    if (!cancelled) {
        // The pictures the decoder still holds come last, without progress.
        DecodePacket(ctx, nullptr, s, [&] {
            if (PluginCancelRequested(cancel))
                return false;
            onFrame(frameUser, s.bgr, s.stride, s.width, s.height, FrameFormat::BGR24);
            return true;
        });
    }
    if (onProgress != nullptr)
        onProgress(progressUser, 1.0f);
    return 0;
}

}  // namespace lumenflow
