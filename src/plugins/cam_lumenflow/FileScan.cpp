// Scanning a whole video file for the station's file-scan mode.

#include "plugins/cam_lumenflow/FileScan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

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

constexpr int kRatePackets = 64;        // video packets read to measure a rate
constexpr double kRateTolerance = 0.01;  // rates closer than this agree

// The rate the stream's timestamps show: the median step between the
// sorted timestamps of its first packets. 0 when they show none.
double MeasuredFrameRate(CamPluginCtx& ctx)
{
    const AVStream& stream = *ctx.format->streams[ctx.videoStream];
    std::vector<int64_t> stamps;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr)
        return 0.0;
    while (stamps.size() < kRatePackets && av_read_frame(ctx.format, packet) >= 0) {
        if (packet->stream_index == ctx.videoStream) {
            const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (stamp != AV_NOPTS_VALUE)
                stamps.push_back(stamp);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    std::sort(stamps.begin(), stamps.end());
    std::vector<int64_t> steps;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        if (stamps[i] > stamps[i - 1])
            steps.push_back(stamps[i] - stamps[i - 1]);
    }
    if (steps.empty())
        return 0.0;
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
    const double step = static_cast<double>(steps[steps.size() / 2]) * av_q2d(stream.time_base);
    return step > 0 ? 1.0 / step : 0.0;
}

// The rate the host times the scan's pictures by (picture index / rate):
// the declared one, or, where the container's average and base rates
// disagree (a remuxed clip may declare twice its rate), the one its
// timestamps show, said once. Reads ahead to measure, then opens the file
// again to scan it from its start. False when it cannot be opened again.
bool ScanFrameRate(CamPluginCtx& ctx, double& rate)
{
    const AVStream& stream = *ctx.format->streams[ctx.videoStream];
    const double average = stream.avg_frame_rate.den > 0 ? av_q2d(stream.avg_frame_rate) : 0.0;
    const double base = stream.r_frame_rate.den > 0 ? av_q2d(stream.r_frame_rate) : 0.0;
    if (average <= 0 || base <= 0 || std::abs(average - base) <= kRateTolerance * std::max(average, base)) {
        const double declared = DeclaredFrameRate(stream);
        rate = declared > 0 ? declared : kDefaultFps;
        return true;
    }
    const double measured = MeasuredFrameRate(ctx);
    rate = measured > 0 ? measured : base;
    plog(kLogWarn,
         "[cam_lumenflow] %s: the container's frame rates disagree (average %.6g, base %.6g); frame times follow "
         "its timestamps, %.6g frames a second",
         ctx.logSource.c_str(), average, base, rate);
    ReleaseSource(ctx);
    return OpenSource(ctx);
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

    double rate = kDefaultFps;
    if (!ScanFrameRate(ctx, rate)) {
        failure = ctx.openFailure;
        return -1;
    }
    const AVStream& stream = *ctx.format->streams[ctx.videoStream];
    const int64_t declared = stream.nb_frames;
    if (fps != nullptr)
        *fps = rate;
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
