// A camera plug-in for tests, shared by every suite that runs a camera. It
// delivers synthetic frames from a capture thread of its own and logs every
// call it receives (at info level, through the host's log callback), so that
// tests see exactly what crossed the table.
//
// Built as:
//   CT_TYPE          descriptor type (bare word)
//   CT_CREATE_FAIL   create fails with status 4 and "no camera here"
//   CT_SCAN          the table has scan_file (links the FFmpeg libraries)
//
// Keys of the open options it reads besides the host's capture keys:
//   "format"              "GRAY8" (default), "BGR24", "UYVY", "YUYV", "MJPEG"
//   "test_fail"           "open" or "start": that call fails with status 4
//                         and the error "commanded failure"
//   "test_fail_opens"     the context's first this many opens fail with
//                         status 4 and the error "stream not up yet"
//   "test_frames"         frames to deliver, then idle (default: until stop)
//   "test_interval_ms"    pause between frames (default 1000 / fps)
//   "test_burst_frames"   frames go in bursts of this many, back to back,
//                         each burst followed by the pauses of all its frames
//                         (default 1: every frame on its own)
//   "test_open_delay_ms"  open sleeps this long first
//   "test_stride_pad"     bytes added to every row of uncompressed frames
//   "test_bad_stride"     true: the stated stride is one byte short of a row
//   "test_meteor"         [first, last, x0, y0, x1, y1]: a bright 5 px spot
//                         moving from (x0, y0) to (x1, y1) over frames
//                         first..last
//   "test_pace_log"       a file that gets one line per synthetic frame
//                         delivered, "<frame number> <microseconds>": the
//                         moment the camera's pace meant the frame to be
//                         captured, on the steady clock (a capture thread
//                         held up past a frame's pauses starts the pace
//                         anew, which shows as a longer step)
//   "test_lose_after"     after this many frames the stream is lost: logs
//                         "<type> stream lost", tells the host when started
//                         through start_timed, and delivers nothing more
// Frame i is a dark sky of level 20 with a faint fixed pattern; in GRAY8 its
// first pixel holds i % 256, so tests can tell which frames arrived. The
// width and height come from open (0 gives 64 x 48).
//
// With CT_SCAN the table also has start_timed, which stamps frame i with
// i × 1/fps seconds (the fps given to open, 30 for 0), and two more open
// options play a real video file live:
//   "test_clip"           the file: its frames are decoded and delivered as
//                         GRAY8 at the capture pace ("test_interval_ms"), then
//                         its last frame again and again until stop
//   "test_counter"        a file rewritten (atomically) after every clip
//                         frame with the number delivered so far
//
// With CT_SCAN, scan_file decodes a real video file through the FFmpeg libraries and
// delivers its frames as GRAY8 (BGR24 when the file's script says so),
// polling the cancel flag before every frame and reporting progress after
// each. It reports the stream's frame rate and a birth time of 0. An
// optional script "<file>.scan.json" beside the file changes what it does:
//   "color"              true: deliver BGR24 frames
//   "fps"                frame rate to report instead of the stream's
//   "birth_time"         birth time to report (seconds)
//   "fail_after"         after this many frames fail with status 4 and the
//                        error "commanded failure"
//   "wait_cancel_after"  after this many frames log that it waits, and wait
//                        (at most 10 s) for the cancel flag
#include "base/UrlRedaction.h"
#include "plugin_api/plugin_api.h"
#include "plugins/common/PluginRuntime.h"

#include <turbojpeg.h>
#include <nlohmann/json.hpp>

#if defined(CT_SCAN)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#define CT_STR2(x) #x
#define CT_STR(x) CT_STR2(x)
#define CT_NAME CT_STR(CT_TYPE)

struct CamPluginCtx {
    std::string error;
    bool opened = false;
    int32_t width = 64, height = 48;
    int32_t format = 4;
    int64_t frames = -1;
    int64_t intervalMs = 33;
    int64_t burstFrames = 1;
    int64_t periodMicros = 33'333;  // the stamps' spacing
    std::chrono::steady_clock::time_point paceDue{};  // of the next burst (capture thread)
    int64_t stampSlipMicros = 0;                      // how long the pace was held up in all (capture thread)
    int64_t loseAfter = -1;
    int32_t stridePad = 0;
    bool badStride = false;
    bool failStart = false;
    int64_t opensFailed = 0;
    std::vector<double> meteor;
    std::string clip;
    std::string counter;
    std::string paceLog;
    std::thread capture;
    std::atomic<bool> stopping{false};
};

namespace {

PluginLogCallback logCallback = nullptr;
void* logUser = nullptr;

void Log(const std::string& text)
{
    if (logCallback != nullptr)
        logCallback(logUser, 2, text.c_str());
}

PluginStatus Fail(CamPluginCtx* c, const char* text)
{
    c->error = text;
    return static_cast<PluginStatus>(4);
}

int32_t FormatCode(const std::string& name)
{
    if (name == "BGR24")
        return 0;
    if (name == "UYVY")
        return 1;
    if (name == "MJPEG")
        return 2;
    if (name == "YUYV")
        return 3;
    return 4;
}

void SetLog(PluginLogCallback callback, void* user)
{
    logCallback = callback;
    logUser = user;
}

PluginStatus Create(CamPluginCtx** ctx)
{
#if defined(CT_CREATE_FAIL)
    (void)ctx;
    return static_cast<PluginStatus>(orvanta::plugin::PluginErrorState::FailCreate(4, "no camera here"));
#else
    if (ctx == nullptr)
        return static_cast<PluginStatus>(1);
    *ctx = new CamPluginCtx;
    orvanta::plugin::PluginErrorState::ClearCreate();
    return static_cast<PluginStatus>(0);
#endif
}

void StopCapture(CamPluginCtx* c)
{
    c->stopping = true;
    if (c->capture.joinable())
        c->capture.join();
}

void Destroy(CamPluginCtx* c)
{
    if (c == nullptr)
        return;
    StopCapture(c);
    Log(CT_NAME " destroy");
    delete c;
}

const char* LastError(CamPluginCtx* c)
{
    return c == nullptr ? orvanta::plugin::PluginErrorState::CreateText() : c->error.c_str();
}

PluginStatus Open(CamPluginCtx* c, const char* device, int32_t width, int32_t height, int32_t fps, const char* options)
{
    if (c == nullptr || device == nullptr || options == nullptr)
        return static_cast<PluginStatus>(1);
    // Like the shipped plug-ins, no log line shows a source's secrets.
    Log(std::string(CT_NAME " open device=") + ov::RedactSourceSecrets(device) + " size=" + std::to_string(width) + "x" +
        std::to_string(height) + " fps=" + std::to_string(fps) + " options=" + options);
    const auto doc = nlohmann::json::parse(options, nullptr, false);
    if (!doc.is_object())
        return Fail(c, "options are not an object");
    if (const int64_t delay = doc.value("test_open_delay_ms", int64_t{0}); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (doc.value("test_fail", std::string()) == "open")
        return Fail(c, "commanded failure");
    if (c->opensFailed < doc.value("test_fail_opens", int64_t{0})) {
        ++c->opensFailed;
        return Fail(c, "stream not up yet");
    }
    c->failStart = doc.value("test_fail", std::string()) == "start";
    c->width = width > 0 ? width : 64;
    c->height = height > 0 ? height : 48;
    c->format = FormatCode(doc.value("format", std::string()));
    c->frames = doc.value("test_frames", int64_t{-1});
    c->intervalMs = doc.value("test_interval_ms", int64_t{1000 / (fps > 0 ? fps : 30)});
    c->burstFrames = std::max(int64_t{1}, doc.value("test_burst_frames", int64_t{1}));
    c->periodMicros = 1'000'000 / (fps > 0 ? fps : 30);
    c->loseAfter = doc.value("test_lose_after", int64_t{-1});
    c->stridePad = std::max(0, doc.value("test_stride_pad", 0));
    c->badStride = doc.value("test_bad_stride", false);
    c->meteor = doc.value("test_meteor", std::vector<double>());
    c->clip = doc.value("test_clip", std::string());
    c->counter = doc.value("test_counter", std::string());
    c->paceLog = doc.value("test_pace_log", std::string());
    c->opened = true;
    c->error.clear();
    return static_cast<PluginStatus>(0);
}

void Close(CamPluginCtx* c)
{
    if (c == nullptr)
        return;
    StopCapture(c);
    c->opened = false;
    Log(CT_NAME " close");
}

// Gray levels of frame i.
std::vector<uint8_t> RenderGray(const CamPluginCtx& c, int64_t i)
{
    std::vector<uint8_t> gray(static_cast<size_t>(c.width) * c.height);
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x)
            gray[static_cast<size_t>(y) * c.width + x] = static_cast<uint8_t>(20 + (x * 7 + y * 13) % 5);
    if (c.meteor.size() == 6 && i >= c.meteor[0] && i <= c.meteor[1]) {
        const double f = c.meteor[1] > c.meteor[0] ? (i - c.meteor[0]) / (c.meteor[1] - c.meteor[0]) : 0.0;
        const double cx = c.meteor[2] + f * (c.meteor[4] - c.meteor[2]);
        const double cy = c.meteor[3] + f * (c.meteor[5] - c.meteor[3]);
        for (int32_t y = std::max(0, int32_t(cy) - 2); y <= std::min(c.height - 1, int32_t(cy) + 2); ++y)
            for (int32_t x = std::max(0, int32_t(cx) - 2); x <= std::min(c.width - 1, int32_t(cx) + 2); ++x)
                gray[static_cast<size_t>(y) * c.width + x] = 230;
    }
    gray[0] = static_cast<uint8_t>(i % 256);
    return gray;
}

// Frame i in the context's format; sets the stride (or compressed size).
std::vector<uint8_t> RenderFrame(const CamPluginCtx& c, int64_t i, int32_t& stride)
{
    const std::vector<uint8_t> gray = RenderGray(c, i);
    const size_t w = static_cast<size_t>(c.width), h = static_cast<size_t>(c.height);
    if (c.format == 2) {
        tjhandle jpeg = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(jpeg, gray.data(), c.width, c.width, c.height, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 90, 0);
        std::vector<uint8_t> bytes(out, out + size);
        tjFree(out);
        tjDestroy(jpeg);
        stride = static_cast<int32_t>(bytes.size());
        return bytes;
    }
    const size_t pixel = c.format == 0 ? 3 : (c.format == 4 ? 1 : 2);
    const size_t row = w * pixel + static_cast<size_t>(c.stridePad);
    std::vector<uint8_t> bytes(row * h, 0xEE);
    for (size_t y = 0; y < h; ++y) {
        uint8_t* out = bytes.data() + y * row;
        for (size_t x = 0; x < w; ++x) {
            const uint8_t g = gray[y * w + x];
            const auto luma = static_cast<uint8_t>(16 + (g * 219 + 127) / 255);
            switch (c.format) {
                case 0:
                    out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = g;
                    break;
                case 1:  // U Y V Y
                    out[2 * x] = 128;
                    out[2 * x + 1] = luma;
                    break;
                case 3:  // Y U Y V
                    out[2 * x] = luma;
                    out[2 * x + 1] = 128;
                    break;
                default:
                    out[x] = g;
            }
        }
    }
    stride = c.badStride ? static_cast<int32_t>(w * pixel) - 1 : static_cast<int32_t>(row);
    return bytes;
}

// The capture pace after the `delivered`th frame: the pause of a frame, or
// at the end of a burst the pauses of all its frames (capture thread). The
// pauses run from one burst's due moment to the next, as a camera's clock
// does: time spent handing a burst on is not added to the pace. A capture
// thread held up longer than a burst's pauses (a loaded machine) captures
// late: the pace starts anew and the stamps after it run on by the time it
// was held, so that they still tell when each frame was captured.
void Pace(CamPluginCtx* c, int64_t delivered)
{
    if (delivered % c->burstFrames != 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto period = std::chrono::milliseconds(c->intervalMs * c->burstFrames);
    if (c->paceDue.time_since_epoch().count() == 0) {
        c->paceDue = now;
    } else if (now - c->paceDue > period) {
        c->stampSlipMicros += std::chrono::duration_cast<std::chrono::microseconds>(now - c->paceDue).count();
        c->paceDue = now;
    }
    c->paceDue += period;
    while (!c->stopping && std::chrono::steady_clock::now() < c->paceDue)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Where the capture thread hands its frames: start's plain callback, or
// start_timed's stamped one with its event callback.
struct Sink {
    CamFrameCallback frame = nullptr;
    CamTimedFrameCallback timed = nullptr;
    CamStreamEventCallback event = nullptr;
    void* user = nullptr;

    // Frame `index` of the stream; false once "test_lose_after" frames went
    // (the stream is then lost and this waits for stop).
    bool Deliver(CamPluginCtx* c, int64_t index, const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                 FrameFormat format) const
    {
        if (c->loseAfter >= 0 && index >= c->loseAfter) {
            Log(CT_NAME " stream lost");
            if (event != nullptr)
                event(user, CamStreamEvent_Lost);
            while (!c->stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        }
        if (timed != nullptr)
            timed(user, data, stride, width, height, format, index * c->periodMicros + c->stampSlipMicros);
        else
            frame(user, data, stride, width, height, format);
        return true;
    }
};

#if defined(CT_SCAN)
// The capture thread's work with "test_clip".
void PlayClip(CamPluginCtx* c, const Sink& sink);
#endif

// Appends the moment the pace meant frame `index` to be captured to the
// "test_pace_log" file, if any (capture thread).
void NotePace(const CamPluginCtx* c, FILE* log, int64_t index)
{
    if (log == nullptr)
        return;
    const auto due = c->paceDue.time_since_epoch().count() != 0 ? c->paceDue : std::chrono::steady_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(due.time_since_epoch()).count();
    std::fprintf(log, "%lld %lld\n", static_cast<long long>(index), static_cast<long long>(micros));
    std::fflush(log);
}

// Synthetic frames until stop or "test_frames" (capture thread).
void PlaySynthetic(CamPluginCtx* c, const Sink& sink)
{
    std::unique_ptr<FILE, int (*)(FILE*)> paceLog(c->paceLog.empty() ? nullptr : std::fopen(c->paceLog.c_str(), "w"),
                                                  [](FILE* f) { return f != nullptr ? std::fclose(f) : 0; });
    for (int64_t i = 0; !c->stopping && (c->frames < 0 || i < c->frames); ++i) {
        int32_t stride = 0;
        const std::vector<uint8_t> frame = RenderFrame(*c, i, stride);
        NotePace(c, paceLog.get(), i);
        if (!sink.Deliver(c, i, frame.data(), stride, c->width, c->height, static_cast<FrameFormat>(c->format)))
            return;
        Pace(c, i + 1);
    }
}

PluginStatus StartSink(CamPluginCtx* c, const Sink& sink)
{
    if (c == nullptr || (sink.frame == nullptr && sink.timed == nullptr))
        return static_cast<PluginStatus>(1);
    if (!c->opened)
        return Fail(c, "not open");
    if (c->capture.joinable())
        return static_cast<PluginStatus>(3);
    Log(CT_NAME " start");
    if (c->failStart)
        return Fail(c, "commanded failure");
    c->stopping = false;
    c->paceDue = {};
    c->stampSlipMicros = 0;
    c->capture = std::thread([c, sink] {
#if defined(CT_SCAN)
        if (!c->clip.empty()) {
            PlayClip(c, sink);
            return;
        }
#endif
        PlaySynthetic(c, sink);
    });
    return static_cast<PluginStatus>(0);
}

PluginStatus Start(CamPluginCtx* c, CamFrameCallback onFrame, void* user)
{
    Sink sink;
    sink.frame = onFrame;
    sink.user = user;
    return StartSink(c, sink);
}

#if defined(CT_SCAN)
PluginStatus StartTimed(CamPluginCtx* c, CamTimedFrameCallback onFrame, CamStreamEventCallback onEvent, void* user)
{
    Sink sink;
    sink.timed = onFrame;
    sink.event = onEvent;
    sink.user = user;
    return StartSink(c, sink);
}
#endif

void Stop(CamPluginCtx* c)
{
    if (c == nullptr)
        return;
    StopCapture(c);
    Log(CT_NAME " stop");
}

#if defined(CT_SCAN)
// The decoder of one scan; releases everything however the scan ends.
struct ScanDecoder {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    int stream = -1;
    std::vector<uint8_t> pixels;

    ~ScanDecoder()
    {
        sws_freeContext(sws);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }
};

std::string AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The scan script beside the video, or an empty object.
nlohmann::json ScanScript(const char* path)
{
    std::ifstream in(std::string(path) + ".scan.json");
    if (!in)
        return nlohmann::json::object();
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    return doc.is_object() ? doc : nlohmann::json::object();
}

bool OpenScan(CamPluginCtx* c, const char* path, ScanDecoder& d)
{
    int rc = avformat_open_input(&d.format, path, nullptr, nullptr);
    if (rc >= 0)
        rc = avformat_find_stream_info(d.format, nullptr);
    const AVCodec* codec = nullptr;
    if (rc >= 0)
        rc = d.stream = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (rc >= 0) {
        d.decoder = avcodec_alloc_context3(codec);
        d.frame = av_frame_alloc();
        d.packet = av_packet_alloc();
        rc = d.decoder && d.frame && d.packet ? 0 : AVERROR(ENOMEM);
    }
    if (rc >= 0)
        rc = avcodec_parameters_to_context(d.decoder, d.format->streams[d.stream]->codecpar);
    if (rc >= 0)
        rc = avcodec_open2(d.decoder, codec, nullptr);
    if (rc < 0)
        c->error = "cannot decode " + std::string(path) + ": " + AvError(rc);
    return rc >= 0;
}

// Decodes every frame of the open video in turn, converts it to GRAY8 (BGR24
// with `color`) and hands it to `use(pixels, stride, width, height)`, which
// answers 0 to go on or the status to end with. Answers that status, 4 on a
// decoding failure (with the error set), 0 at the end of the file.
template <class Use>
int DecodeEach(CamPluginCtx* c, ScanDecoder& d, bool color, Use&& use)
{
    auto convert = [&]() -> int {
        const int width = d.frame->width, height = d.frame->height;
        const int channels = color ? 3 : 1;
        d.sws = sws_getCachedContext(d.sws, width, height, static_cast<AVPixelFormat>(d.frame->format), width, height,
                                     color ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr);
        if (d.sws == nullptr) {
            c->error = "no pixel conversion";
            return 4;
        }
        const int stride = width * channels;
        d.pixels.resize(static_cast<size_t>(stride) * height);
        uint8_t* dst[1] = {d.pixels.data()};
        const int dstStride[1] = {stride};
        sws_scale(d.sws, d.frame->data, d.frame->linesize, 0, height, dst, dstStride);
        return use(d.pixels.data(), stride, width, height);
    };
    auto drain = [&]() -> int {
        for (;;) {
            const int rc = avcodec_receive_frame(d.decoder, d.frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return 0;
            if (rc < 0) {
                c->error = "decoding failed: " + AvError(rc);
                return 4;
            }
            const int status = convert();
            av_frame_unref(d.frame);
            if (status != 0)
                return status;
        }
    };
    int status = 0;
    while (status == 0) {
        const int rc = av_read_frame(d.format, d.packet);
        if (rc == AVERROR_EOF)
            break;
        if (rc < 0) {
            c->error = "reading failed: " + AvError(rc);
            return 4;
        }
        if (d.packet->stream_index == d.stream && avcodec_send_packet(d.decoder, d.packet) >= 0)
            status = drain();
        av_packet_unref(d.packet);
    }
    if (status == 0 && avcodec_send_packet(d.decoder, nullptr) >= 0)
        status = drain();
    return status;
}

PluginStatus ScanFile(CamPluginCtx* c, const char* path, CamFrameCallback onFrame, void* frameUser,
                      CamProgressCallback onProgress, void* progressUser, const volatile int32_t* cancel, double* fps,
                      int64_t* frameCount, int64_t* birthTime)
{
    if (c == nullptr || path == nullptr || onFrame == nullptr)
        return static_cast<PluginStatus>(1);
    Log(std::string(CT_NAME " scan_file ") + ov::RedactSourceSecrets(path));
    const nlohmann::json script = ScanScript(path);
    ScanDecoder d;
    if (!OpenScan(c, path, d))
        return static_cast<PluginStatus>(4);
    const AVStream& stream = *d.format->streams[d.stream];
    const double streamFps = stream.avg_frame_rate.den > 0 ? av_q2d(stream.avg_frame_rate) : 0.0;
    if (fps != nullptr)
        *fps = script.value("fps", streamFps);
    if (frameCount != nullptr)
        *frameCount = stream.nb_frames;
    if (birthTime != nullptr)
        *birthTime = script.value("birth_time", int64_t{0});

    const bool color = script.value("color", false);
    const int64_t failAfter = script.value("fail_after", int64_t{-1});
    const int64_t waitCancelAfter = script.value("wait_cancel_after", int64_t{-1});
    const int64_t declared = std::max<int64_t>(stream.nb_frames, 1);
    int64_t delivered = 0;
    const int status = DecodeEach(c, d, color, [&](const uint8_t* pixels, int stride, int width, int height) {
        if (delivered == waitCancelAfter) {
            Log(std::string(CT_NAME " scan_file waits for cancel after ") + std::to_string(delivered) + " frames");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!PluginCancelRequested(cancel) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (PluginCancelRequested(cancel))
            return 5;
        if (delivered == failAfter) {
            c->error = "commanded failure";
            return 4;
        }
        onFrame(frameUser, pixels, stride, width, height, static_cast<FrameFormat>(color ? 0 : 4));
        ++delivered;
        if (onProgress != nullptr)
            onProgress(progressUser, std::min(1.0f, static_cast<float>(delivered) / static_cast<float>(declared)));
        return 0;
    });
    Log(std::string(CT_NAME " scan_file delivered ") + std::to_string(delivered));
    return static_cast<PluginStatus>(status);
}

// Replaces the counter file's content by `count`, in one rename.
void WriteCounter(const std::string& path, int64_t count)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << count << "\n";
    }
    std::rename(temporary.c_str(), path.c_str());
}

void PlayClip(CamPluginCtx* c, const Sink& sink)
{
    ScanDecoder d;
    if (!OpenScan(c, c->clip.c_str(), d)) {
        Log(CT_NAME " clip failed: " + c->error);
        return;
    }
    // The whole clip is decoded before its first frame goes out: decoded one
    // by one between deliveries, a loaded machine would hold up the camera's
    // pace with the decoder's. A burst's frames go out back to back, as a
    // link delivers them (Pace pauses only at a burst's end).
    std::vector<std::vector<uint8_t>> frames;
    int stride = 0, width = 0, height = 0;
    const int status = DecodeEach(c, d, false, [&](const uint8_t* pixels, int s, int w, int h) {
        if (c->stopping)
            return 5;
        frames.emplace_back(pixels, pixels + static_cast<size_t>(s) * h);
        stride = s;
        width = w;
        height = h;
        return 0;
    });
    if (status == 4)
        Log(CT_NAME " clip failed: " + c->error);
    int64_t delivered = 0;
    auto deliver = [&](const std::vector<uint8_t>& frame) {
        if (c->stopping ||
            !sink.Deliver(c, delivered, frame.data(), stride, width, height, static_cast<FrameFormat>(4)))
            return false;
        ++delivered;
        if (!c->counter.empty())
            WriteCounter(c->counter, delivered);
        Pace(c, delivered);
        return true;
    };
    bool going = true;
    for (std::size_t i = 0; going && i < frames.size(); ++i)
        going = deliver(frames[i]);
    Log(CT_NAME " clip delivered " + std::to_string(delivered));
    // A camera goes on seeing the sky: the last frame until stop.
    while (going && !frames.empty() && deliver(frames.back())) {
    }
}
#endif

CamPluginApiV1 MakeTable()
{
    CamPluginApiV1 t{};
#if defined(CT_SCAN)
    t.struct_size = sizeof t;
#else
    // The table of a plug-in built before start_timed: started through start.
    t.struct_size = offsetof(CamPluginApiV1, start_timed);
#endif
    t.api_minor = 2;
    t.set_log = SetLog;
    t.create = Create;
    t.destroy = Destroy;
    t.get_last_error = LastError;
    t.open = Open;
    t.close = Close;
    t.start = Start;
    t.stop = Stop;
#if defined(CT_SCAN)
    t.scan_file = ScanFile;
    t.start_timed = StartTimed;
#endif
    return t;
}

}  // namespace

extern "C" OV_PLUGIN_EXPORT const char* plugin_info(void)
{
    return "{\"category\":\"camera\",\"type\":\"" CT_NAME "\",\"name\":\"Test camera " CT_NAME
           "\",\"plugin_version\":\"0.1\",\"api_major\":1,\"api_minor\":2,\"min_host_minor\":0}";
}

extern "C" OV_PLUGIN_EXPORT PluginStatus cam_plugin_get_api_v1(uint32_t, CamPluginApiV1* api)
{
    if (api == nullptr || api->struct_size < sizeof(PluginApiHeader))
        return static_cast<PluginStatus>(1);
    static const CamPluginApiV1 table = MakeTable();
    const size_t n = std::min<size_t>(api->struct_size, table.struct_size);
    std::memcpy(api, &table, n);
    api->struct_size = table.struct_size;
    return static_cast<PluginStatus>(0);
}
