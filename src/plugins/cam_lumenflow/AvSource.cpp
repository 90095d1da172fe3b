// Opening and releasing an FFmpeg source for the camera plug-in.

#include "plugins/cam_lumenflow/LumenflowContext.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "base/UrlRedaction.h"
#include "plugins/cam_lumenflow/HlsVariants.h"
#include "plugins/common/AvLog.h"

using orvanta::plugin::plog;

namespace lumenflow {
namespace {

constexpr int kLogDebug = 1;
constexpr int kLogInfo = 2;
constexpr int kLogWarn = 3;
constexpr int64_t kOpenDeadline = 8'000'000;
constexpr int64_t kStreamInfoDeadline = 5'000'000;
// How much of a stream of whole pictures the probe reads (microseconds of
// its stamps): its first picture shows everything, and the 3 s it reads of
// other streams would hold the first frame back by as much.
constexpr int64_t kWholePicturesAnalysis = 100'000;
// Seconds: a playlist claiming longer segments does not hold off the loss
// of its stream any longer.
constexpr double kLongestSegment = 60.0;

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool IsRtsp(const std::string& source)
{
    return StartsWith(source, "rtsp://") || StartsWith(source, "rtsps://");
}

// FFmpeg calls this inside blocking input calls: stop or a passed deadline
// make the call give up. It comes before each read, so it also notes how
// far the opening probe has read.
int IoInterrupt(void* opaque)
{
    auto* ctx = static_cast<CamPluginCtx*>(opaque);
    if (ctx == nullptr)
        return 0;
    ctx->readMarks.Note();
    if (ctx->stopRequested.load())
        return 1;
    const int64_t deadline = ctx->ioDeadline.load();
    if (deadline <= 0 || av_gettime_relative() < deadline)
        return 0;
    ctx->deadlineHit.store(true);
    return 1;
}

// The decoder's format callback once a hardware device is attached.
AVPixelFormat ChooseHwFormat(AVCodecContext* decoder, const AVPixelFormat* offered)
{
    if (offered[0] == AV_PIX_FMT_NONE)
        return AV_PIX_FMT_NONE;
    const auto* ctx = static_cast<const CamPluginCtx*>(decoder->opaque);
    for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
        if (ctx != nullptr && *f == ctx->hwPixelFormat)
            return *f;
    }
    return offered[0];
}

// Whether a device of each hardware type could be made, learnt once a
// process: a failed attempt costs about 100 ms of library loading (CUDA
// alone tries some twenty paths), which a scan of many short clips would
// pay on every file.
enum class HwDevice { kUnknown, kWorks, kAbsent };

// Makes a device of `type` unless `known` says there is none; the first
// attempt is quiet, and logged at debug when it fails.
bool CreateHwDevice(CamPluginCtx& ctx, AVHWDeviceType type, std::atomic<HwDevice>& known)
{
    if (known.load() == HwDevice::kAbsent)
        return false;
    if (known.load() == HwDevice::kWorks)
        return av_hwdevice_ctx_create(&ctx.hwDevice, type, nullptr, nullptr, 0) >= 0;
    int created = -1;
    {
        const orvanta::plugin::QuietAvLog quiet;
        created = av_hwdevice_ctx_create(&ctx.hwDevice, type, nullptr, nullptr, 0);
    }
    known.store(created >= 0 ? HwDevice::kWorks : HwDevice::kAbsent);
    plog(created >= 0 ? kLogInfo : kLogDebug, "[cam_lumenflow] hardware decoding with %s %s",
         av_hwdevice_get_type_name(type), created >= 0 ? "available" : "unavailable");
    return created >= 0;
}

// Tries VAAPI, CUDA, VDPAU in that order; software decoding when none works.
void TryHardwareDecoding(CamPluginCtx& ctx, const AVCodec* codec)
{
    static constexpr AVHWDeviceType kTypes[] = {AV_HWDEVICE_TYPE_VAAPI, AV_HWDEVICE_TYPE_CUDA, AV_HWDEVICE_TYPE_VDPAU};
    static std::atomic<HwDevice> known[std::size(kTypes)];
    for (std::size_t t = 0; t < std::size(kTypes); ++t) {
        const AVHWDeviceType type = kTypes[t];
        for (int i = 0;; ++i) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (config == nullptr)
                break;
            if (config->device_type != type || (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) == 0)
                continue;
            if (!CreateHwDevice(ctx, type, known[t]))
                continue;
            ctx.hwPixelFormat = config->pix_fmt;
            ctx.decoder->hw_device_ctx = av_buffer_ref(ctx.hwDevice);
            ctx.decoder->opaque = &ctx;
            ctx.decoder->get_format = ChooseHwFormat;
            return;
        }
    }
}

bool Failed(CamPluginCtx& ctx, const std::string& message)
{
    plog(kLogInfo, "[cam_lumenflow] %s", message.c_str());
    ctx.openFailure = message;
    ReleaseReader(ctx);
    return false;
}

// The descriptor a "pipe:" source names, as FFmpeg reads it ("pipe:",
// "pipe" and a number it cannot read mean standard input); -1 for any
// other source.
int PipeSourceFd(const std::string& source)
{
    if (source == "pipe")
        return 0;
    if (!StartsWith(source, "pipe:"))
        return -1;
    const char* number = source.c_str() + 5;
    char* end = nullptr;
    const long fd = std::strtol(number, &end, 10);
    return end == number || *end != '\0' || fd < 0 || fd > INT_MAX ? 0 : static_cast<int>(fd);
}

// The path through which a FIFO or pipe source can be opened afresh (a
// pipe through /proc, so that our descriptor and its flags are our own);
// empty for every other source.
std::string FifoPath(const std::string& source, bool network)
{
    std::string path;
    if (const int fd = PipeSourceFd(source); fd >= 0)
        path = "/proc/self/fd/" + std::to_string(fd);
    else if (!network)
        path = StartsWith(source, "file:") ? source.substr(5) : source;
    else
        return {};
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) ? path : std::string();
}

// Waits in short slices for the FIFO's next bytes until a stop or, when
// `timeout` is above 0, that many microseconds. Empty, or why it failed.
std::string AwaitFifoBytes(CamPluginCtx& ctx, int64_t timeout)
{
    const int64_t deadline = timeout > 0 ? av_gettime_relative() + timeout : INT64_MAX;
    while (!ctx.stopRequested.load()) {
        pollfd ready{ctx.pipeFd, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            if ((ready.revents & POLLIN) != 0)
                return {};
            // No writer now (it went): the FIFO reads as ended at once
            // until the next one comes, so poll would not wait.
            usleep(20'000);
        }
        if (av_gettime_relative() >= deadline)
            return "nothing written to the FIFO within " + std::to_string(kOpenDeadline / 1'000'000) + " s";
    }
    return "open of the FIFO stopped";
}

// Opens a FIFO without waiting for a writer (a plain open blocks until one
// comes, out of reach of a stop), then awaits its first bytes. The
// descriptor stays non-blocking: on an empty pipe FFmpeg's reads retry and
// ask IoInterrupt between tries. Empty, or why it failed.
std::string OpenFifo(CamPluginCtx& ctx, const std::string& path)
{
    ctx.pipeFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (ctx.pipeFd < 0)
        return "cannot open FIFO: " + std::string(std::strerror(errno));
    return AwaitFifoBytes(ctx, kOpenDeadline);
}

// The value of the first "#TAG:value" line of a playlist; 0 without one.
double PlaylistNumber(const std::string& playlist, const std::string& tag)
{
    for (std::size_t at = playlist.find(tag); at != std::string::npos; at = playlist.find(tag, at + 1)) {
        if (at == 0 || playlist[at - 1] == '\n')
            return std::atof(playlist.c_str() + at + tag.size());
    }
    return 0.0;
}

// Protocols a playlist is fetched over: those FFmpeg's HLS reader follows
// from a remote playlist (http and https, and what https runs on). A
// playlist naming "file:" or any other address is never opened.
constexpr const char* kPlaylistProtocols = "http,https,tls,tcp";
// Where FFmpeg's HLS reader starts in a live playlist: its newest segment
// (FFmpeg's own default is three segments behind the live edge).
constexpr const char* kLiveStart = "-1";
// Variants of a master playlist tried for a segment length.
constexpr std::size_t kVariantsTried = 4;
// Seconds: what an HLS source whose segment length cannot be read is
// assumed to announce (the longest segments live packagers commonly cut).
constexpr double kUnknownSegment = 10.0;

bool IsHttpUrl(const std::string& url)
{
    return StartsWith(url, "http://") || StartsWith(url, "https://");
}

// The address `io` ended at after redirects; `fallback` when it tells none.
std::string FinalLocation(AVIOContext* io, const std::string& fallback)
{
    uint8_t* location = nullptr;
    if (io == nullptr || av_opt_get(io, "location", AV_OPT_SEARCH_CHILDREN, &location) < 0 || location == nullptr)
        return fallback;
    std::string url(reinterpret_cast<const char*>(location));
    av_free(location);
    return url.empty() ? fallback : url;
}

// A small text fetched over http(s) and the address it came from after
// redirects.
struct Fetched {
    std::string text;
    std::string location;
};

// The cookies the server gave the reader of `io` (its Set-Cookie lines, as
// FFmpeg's HTTP reader keeps them); empty when it gave none.
std::string CookiesOf(AVIOContext* io)
{
    uint8_t* cookies = nullptr;
    if (io == nullptr || av_opt_get(io, "cookies", AV_OPT_SEARCH_CHILDREN, &cookies) < 0 || cookies == nullptr)
        return {};
    std::string text(reinterpret_cast<const char*>(cookies));
    av_free(cookies);
    return text;
}

// Reads up to 1 MiB of a playlist at `url` over http(s) only, within the
// deadline the caller set, sending the cookies the server gave `reader`
// (FFmpeg's own reader of the stream, which sends them with every request
// after); an empty text when it cannot be read.
Fetched ReadPlaylist(CamPluginCtx& ctx, const std::string& url, AVIOContext* reader)
{
    Fetched fetched{{}, url};
    if (!IsHttpUrl(url))
        return fetched;
    AVIOInterruptCB interrupt{IoInterrupt, &ctx};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", kPlaylistProtocols, 0);
    if (const std::string cookies = CookiesOf(reader); !cookies.empty())
        av_dict_set(&options, "cookies", cookies.c_str(), 0);
    AVIOContext* io = nullptr;
    const int opened = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, &interrupt, &options);
    av_dict_free(&options);
    if (opened < 0)
        return fetched;
    unsigned char buffer[4096];
    int n = 0;
    while (fetched.text.size() < (1u << 20) && (n = avio_read(io, buffer, sizeof buffer)) > 0)
        fetched.text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    fetched.location = FinalLocation(io, url);
    avio_closep(&io);
    return fetched;
}

// The media playlist FFmpeg's reader reads (where it ended up after
// redirects, or the first variant of it that reads) and its target
// duration in microseconds: the longest a segment lasts, and so how long
// the stream is normally silent while the next one is made. Target 0 when
// it cannot be had.
struct MediaPlaylist {
    std::string text;
    int64_t target = 0;
};

MediaPlaylist ReadMediaPlaylist(CamPluginCtx& ctx)
{
    SetDeadline(ctx, kStreamInfoDeadline);
    // The variant read, when the plug-in chose one.
    std::vector<std::string> urls{ctx.hlsVariant.empty() ? FinalLocation(ctx.format->pb, ctx.source)
                                                         : ctx.hlsVariant};
    MediaPlaylist media;
    for (int level = 0; level < 2 && media.target == 0; ++level) {
        std::vector<std::string> variants;
        for (const std::string& url : urls) {
            Fetched playlist = ReadPlaylist(ctx, url, ctx.format->pb);
            if (const double seconds = PlaylistNumber(playlist.text, "#EXT-X-TARGETDURATION:"); seconds > 0) {
                media.target = static_cast<int64_t>(std::min(seconds, kLongestSegment) * 1e6);
                media.text = std::move(playlist.text);
                break;
            }
            if (variants.empty()) {
                for (const HlsVariant& v : ParseVariants(playlist.text, playlist.location)) {
                    if (variants.size() < kVariantsTried)
                        variants.push_back(v.url);
                }
            }
        }
        urls = std::move(variants);
    }
    SetDeadline(ctx, 0);
    return media;
}

// The silence an HLS source announces; when its segment length cannot be
// had, an assumed one, said once a camera: never the 2 s of a source that
// streams without pause, which would lose the stream at every segment gap.
int64_t HlsAnnouncedGap(CamPluginCtx& ctx, const MediaPlaylist& media)
{
    if (media.target > 0)
        return media.target;
    if (!std::exchange(ctx.segmentLengthUnknownTold, true))
        plog(kLogWarn, "[cam_lumenflow] the segment length of %s cannot be read from its playlist; it counts as %g s",
             ctx.logSource.c_str(), kUnknownSegment);
    return static_cast<int64_t>(kUnknownSegment * 1e6);
}

// Says where the reader of a live playlist starts: at its newest segment
// (kLiveStart). The older segments it lists were published before the
// station connected; fetched at once, their frames would all arrive
// together, long after capture, with nothing to tell when each was
// captured. A playlist that ends (a recording) is read from its start.
void TellLiveStart(const CamPluginCtx& ctx, const std::string& playlist)
{
    if (playlist.empty() || playlist.find("#EXT-X-ENDLIST") != std::string::npos)
        return;
    int listed = 0;
    double older = 0.0, last = 0.0;
    for (std::size_t at = playlist.find("#EXTINF:"); at != std::string::npos; at = playlist.find("#EXTINF:", at + 1)) {
        older += last;
        last = std::atof(playlist.c_str() + at + 8);
        ++listed;
    }
    if (listed == 0)
        return;
    const auto newest = static_cast<long long>(PlaylistNumber(playlist, "#EXT-X-MEDIA-SEQUENCE:")) + listed - 1;
    plog(kLogInfo,
         "[cam_lumenflow] %s is live: reading from its newest segment (%lld) on; the %d older segments it lists "
         "(%.1f s) are left out, as the times their frames were captured cannot be known",
         ctx.logSource.c_str(), newest, listed - 1, older);
}

// Chooses the variant of an HLS master playlist to read (the reader of
// `format` has just read the master) and notes the others as refused.
void ChooseHlsVariant(CamPluginCtx& ctx, AVFormatContext* format)
{
    ctx.hlsVariantsRead = true;
    const Fetched master = ReadPlaylist(ctx, FinalLocation(format->pb, ctx.source), format->pb);
    std::vector<HlsVariant> variants = ParseVariants(master.text, master.location);
    // FFmpeg's reader follows no other address from a remote playlist.
    std::erase_if(variants, [](const HlsVariant& v) { return !IsHttpUrl(v.url); });
    if (variants.size() < 2)
        return;
    // FFmpeg's reader would ask for the variant playlists after the one
    // read over that one's connection, past this opener, so it keeps none
    // while it reads them (OpenReader restores it).
    av_opt_set_int(format, "http_persistent", 0, AV_OPT_SEARCH_CHILDREN);
    const int chosen = ChooseVariant(variants, ctx.requestedWidth, ctx.requestedHeight);
    const HlsVariant& read = variants[static_cast<std::size_t>(chosen)];
    ctx.hlsVariant = read.url;
    std::string sizes;
    const auto size = [](const HlsVariant& v) {
        return v.width > 0 ? std::to_string(v.width) + "x" + std::to_string(v.height) : std::string("unsized");
    };
    for (const HlsVariant& v : variants) {
        sizes += (sizes.empty() ? "" : ", ") + size(v);
        if (v.url != read.url)
            ctx.hlsRefused.push_back(v.url);
    }
    const bool configured = ctx.requestedWidth > 0 && ctx.requestedHeight > 0;
    const std::string unmatched =
        configured && (read.width != ctx.requestedWidth || read.height != ctx.requestedHeight)
            ? " (none is " + std::to_string(ctx.requestedWidth) + "x" + std::to_string(ctx.requestedHeight) + ")"
            : "";
    plog(kLogInfo, "[cam_lumenflow] %s lists %zu variants (%s); reading %s only%s", ctx.logSource.c_str(),
         variants.size(), sizes.c_str(), size(read).c_str(), unmatched.c_str());
}

// Opens what a demuxer reads beyond its source (an HLS reader's variant
// playlists and segments) through FFmpeg's own opener; the playlists of
// HLS variants not chosen are refused, and FFmpeg's reader then leaves
// them out.
int OpenNested(AVFormatContext* format, AVIOContext** io, const char* url, int flags, AVDictionary** options)
{
    auto& ctx = *static_cast<CamPluginCtx*>(format->opaque);
    // The source itself is open once format->pb is.
    if (format->pb != nullptr && !ctx.hlsVariantsRead && format->iformat != nullptr &&
        std::strcmp(format->iformat->name, "hls") == 0)
        ChooseHlsVariant(ctx, format);
    if (url != nullptr && std::find(ctx.hlsRefused.begin(), ctx.hlsRefused.end(), url) != ctx.hlsRefused.end())
        return AVERROR(EPERM);
    return ctx.defaultIoOpen(format, io, url, flags, options);
}

}  // namespace

bool IsNetworkSource(const std::string& source)
{
    // FFmpeg's own test for a protocol prefix: scheme characters up to a
    // colon. "file:" names a local file; one letter would be a drive name.
    const std::size_t scheme = source.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    if (scheme == std::string::npos || scheme < 2 || source[scheme] != ':')
        return false;
    std::string name = source.substr(0, scheme);
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name != "file";
}

bool AwaitPipeBytes(CamPluginCtx& ctx)
{
    return AwaitFifoBytes(ctx, 0).empty();
}

void SetDeadline(CamPluginCtx& ctx, int64_t micros)
{
    ctx.deadlineHit.store(false);
    ctx.ioDeadline.store(micros > 0 ? av_gettime_relative() + micros : 0);
}

double DeclaredFrameRate(const AVStream& stream)
{
    const double average = stream.avg_frame_rate.den > 0 ? av_q2d(stream.avg_frame_rate) : 0.0;
    if (average > 0)
        return average;
    const double base = stream.r_frame_rate.den > 0 ? av_q2d(stream.r_frame_rate) : 0.0;
    return base > 0 ? base : 0.0;
}

std::string AvErrorText(int code)
{
    char text[128] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

namespace {

// FFmpeg's text for the failure `code` of a call bounded by a deadline of
// `micros` (0: none). A call the deadline cut off fails as "Immediate exit
// requested", which reads like a stop someone asked for: it is said as the
// silence it was.
std::string BoundedCallError(const CamPluginCtx& ctx, int code, int64_t micros)
{
    if (code == AVERROR_EXIT && micros > 0 && !ctx.stopRequested.load())
        return "the source sent nothing within " + std::to_string(micros / 1'000'000) + " s";
    return AvErrorText(code);
}

// Whether every stream the source opened with is video whose every picture
// stands on its own (MJPEG written into a pipe): no picture waits for
// another to be decoded.
bool OnlyWholePictures(const AVFormatContext* format)
{
    if (format->nb_streams == 0)
        return false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* codec = format->streams[i]->codecpar;
        const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->codec_id);
        if (codec->codec_type != AVMEDIA_TYPE_VIDEO || descriptor == nullptr ||
            (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) == 0)
            return false;
    }
    return true;
}

// Whether the source's data may be lost on its way, so that the damage
// guard watches for it: a network stream other than HLS (UDP, RTP, RTSP,
// SRT...), whose segments come whole over HTTP.
bool MayLoseData(const CamPluginCtx& ctx, const AVFormatContext& format)
{
    return IsNetworkSource(ctx.source) && std::strcmp(format.iformat->name, "hls") != 0;
}

}  // namespace

bool IsLiveStream(const CamPluginCtx& ctx)
{
    return ctx.pipeFd >= 0 || IsNetworkSource(ctx.source);
}

namespace {

bool OpenReader(CamPluginCtx& ctx);

}  // namespace

bool OpenSource(CamPluginCtx& ctx)
{
    const bool opened = OpenReader(ctx);
    // The format context the marks read may be gone.
    ctx.readMarks.Stop();
    return opened;
}

namespace {

bool OpenReader(CamPluginCtx& ctx)
{
    orvanta::plugin::ForwardAvLog("[cam_lumenflow]");
    std::string url = ctx.source;
    ctx.announcedGap = 0;
    if (ctx.pipeFd >= 0) {
        // Read on from the descriptor kept across the loss.
        if (const std::string failure = AwaitFifoBytes(ctx, kOpenDeadline); !failure.empty())
            return Failed(ctx, failure);
        url = "pipe:" + std::to_string(ctx.pipeFd);
    } else if (const std::string fifo = FifoPath(ctx.source, IsNetworkSource(ctx.source)); !fifo.empty()) {
        if (const std::string failure = OpenFifo(ctx, fifo); !failure.empty())
            return Failed(ctx, failure);
        url = "pipe:" + std::to_string(ctx.pipeFd);
    }
    // Every source that may go quiet gets the deadlines.
    const bool network = IsLiveStream(ctx);
    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr)
        return Failed(ctx, "avformat_alloc_context failed");
    format->interrupt_callback.callback = IoInterrupt;
    format->interrupt_callback.opaque = &ctx;
    ctx.hlsVariant.clear();
    ctx.hlsRefused.clear();
    ctx.hlsVariantsRead = false;
    ctx.defaultIoOpen = format->io_open;
    format->opaque = &ctx;
    format->io_open = OpenNested;

    AVDictionary* options = nullptr;
    if (IsRtsp(ctx.source)) {
        av_dict_set(&options, "rtsp_transport", "tcp", 0);
        // Socket I/O time-out in microseconds ("stimeout" in old FFmpeg).
        av_dict_set(&options, "timeout", "5000000", 0);
    }
    // A live HLS playlist is read from its newest segment (see TellLiveStart)
    // but where a lost stream resumes; other demuxers leave the option unused.
    if (network && !ctx.resuming)
        av_dict_set(&options, "live_start_index", kLiveStart, 0);
    av_dict_set(&options, "analyzeduration", "3000000", 0);
    av_dict_set(&options, "probesize", "5000000", 0);

    SetDeadline(ctx, network ? kOpenDeadline : 0);
    ctx.readMarks.Start(format);
    const int opened = avformat_open_input(&format, url.c_str(), nullptr, &options);
    SetDeadline(ctx, 0);
    av_dict_free(&options);
    if (opened < 0) {
        // avformat_open_input has freed the demuxer context.
        const std::string why = BoundedCallError(ctx, opened, network ? kOpenDeadline : 0);
        plog(kLogInfo, "[cam_lumenflow] open_input(%s): %s", ctx.logSource.c_str(), why.c_str());
        ctx.openFailure = why;
        ReleaseReader(ctx);
        return false;
    }
    ctx.format = format;
    // The segments of the variant read go over one connection again.
    if (!ctx.hlsVariant.empty())
        av_opt_set_int(format, "http_persistent", 1, AV_OPT_SEARCH_CHILDREN);

    if (OnlyWholePictures(format))
        format->max_analyze_duration = kWholePicturesAnalysis;
    SetDeadline(ctx, network ? kStreamInfoDeadline : 0);
    const int info = avformat_find_stream_info(format, nullptr);
    SetDeadline(ctx, 0);
    // An HLS reader's packets lie in its segments, not in the playlist it
    // opened with.
    if (std::strcmp(format->iformat->name, "hls") == 0)
        ctx.readMarks.Forget();
    if (info == AVERROR_EXIT && network && !ctx.stopRequested.load())
        return Failed(ctx, "find_stream_info failed: no stream found in what the source sent within " +
                               std::to_string(kStreamInfoDeadline / 1'000'000) + " s");
    if (info < 0)
        return Failed(ctx, "find_stream_info failed");
    if (network && std::strcmp(format->iformat->name, "hls") == 0) {
        const MediaPlaylist media = ReadMediaPlaylist(ctx);
        ctx.announcedGap = HlsAnnouncedGap(ctx, media);
        if (!ctx.resuming)
            TellLiveStart(ctx, media.text);
    }

    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || codec == nullptr)
        return Failed(ctx, "no video stream found");
    ctx.videoStream = stream;

    ctx.decoder = avcodec_alloc_context3(codec);
    if (ctx.decoder == nullptr)
        return Failed(ctx, "avcodec_alloc_context3 failed");
    if (avcodec_parameters_to_context(ctx.decoder, format->streams[stream]->codecpar) < 0)
        return Failed(ctx, "avcodec_parameters_to_context failed");
    ctx.decoder->thread_count = 0;
    // A stream that may lose data on the way is decoded without frame
    // threads: with them the decoder sets its error flags, which the damage
    // guard takes for fresh damage, on one damaged picture or the next from
    // run to run, and what the detector sees of a loss would hang on the
    // threads' timing.
    if (MayLoseData(ctx, *format))
        ctx.decoder->thread_type = FF_THREAD_SLICE;
    TryHardwareDecoding(ctx, codec);
    if (avcodec_open2(ctx.decoder, codec, nullptr) < 0)
        return Failed(ctx, "avcodec_open2 failed");
    return true;
}

}  // namespace

void ReleaseReader(CamPluginCtx& ctx)
{
    sws_freeContext(ctx.scaler);
    ctx.scaler = nullptr;
    ctx.scalerSetup = {};
    avcodec_free_context(&ctx.decoder);
    avformat_close_input(&ctx.format);
    av_buffer_unref(&ctx.hwDevice);
    ctx.hwPixelFormat = -1;
    ctx.videoStream = -1;
    ctx.ioDeadline.store(0);
}

void ReleaseSource(CamPluginCtx& ctx)
{
    ReleaseReader(ctx);
    if (ctx.pipeFd >= 0)
        close(ctx.pipeFd);  // FFmpeg's pipe protocol leaves its descriptor open
    ctx.pipeFd = -1;
}

}  // namespace lumenflow
