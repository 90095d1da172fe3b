#pragma once
// The FFmpeg camera plug-in's context and the steps its slots share:
// opening a source, releasing it, and the I/O deadline that bounds every
// blocking network call.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReadMarks.h"
#include "plugin_api/cam_plugin_api_v1.h"
#include "plugins/common/PluginRuntime.h"

// One camera instance. FFmpeg objects belong to the context and are freed by
// ReleaseSource. While the capture thread runs it alone touches them: open
// and close refuse or join first.
struct CamPluginCtx {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    SwsContext* scaler = nullptr;  // cached; rebuilt when size or format change
    // What the scaler was built for and the colour details last given to it.
    struct ScalerSetup {
        int width = 0, height = 0, format = -1;
        int coefficients = -1;
        bool fullRange = false;
        bool operator==(const ScalerSetup&) const = default;
    } scalerSetup;
    int32_t scalerThreads = 1;  // slice threads of the scaler; 0 picks one per CPU
    int32_t videoStream = -1;
    AVBufferRef* hwDevice = nullptr;  // null when decoding in software
    int32_t hwPixelFormat = -1;       // the decoder's hardware surface format, -1 in software
    // A FIFO or pipe source is read through a non-blocking descriptor of our
    // own ("pipe:N" to FFmpeg), so that no open or read waits beyond the
    // reach of a stop or a deadline; -1 for every other source.
    // It stays open across a lost stream, whose reader alone is made anew:
    // closing a FIFO's only reader would kill its writer with SIGPIPE.
    int pipeFd = -1;
    // The silence the source announces as normal, in microseconds: an HLS
    // playlist's target duration (segments come that far apart); 0 = none.
    int64_t announcedGap = 0;
    // Whether the log said that an HLS source's segment length cannot be
    // read (once from each open on, not at every reconnect).
    bool segmentLengthUnknownTold = false;
    // Whether the open resumes a stream that was lost. A live HLS playlist is
    // then read from FFmpeg's default few segments back: the frames the
    // station had are passed over, and the rest, whose stamps run on across
    // the break, are timed on from where the stream was. A first open reads
    // it from its newest segment.
    bool resuming = false;
    // An HLS master playlist's variants, chosen at each opening: the one
    // read (its address; empty when there was no choice to make) and the
    // others, whose playlists FFmpeg's reader is refused, so that none of
    // their segments is fetched.
    std::string hlsVariant;
    std::vector<std::string> hlsRefused;
    bool hlsVariantsRead = false;
    // FFmpeg's own opener of the addresses a demuxer reads beyond its source.
    int (*defaultIoOpen)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;

    std::thread captureThread;  // joinable from start until stop joins it
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};  // makes blocking FFmpeg input calls give up
    std::atomic<int64_t> ioDeadline{0};      // av_gettime_relative() microseconds; 0 = none
    // Whether a call made FFmpeg give up at ioDeadline since it was set.
    std::atomic<bool> deadlineHit{false};
    // How far the opening probe had read when (see ReadMarks).
    ReadMarks readMarks;
    // Set from the start of open until its result is recorded: a stop
    // meanwhile (from another thread) only makes the open give up.
    std::mutex openGate;
    bool opening = false;  // guarded by openGate

    CamFrameCallback onFrame = nullptr;
    // Set instead of onFrame by start_timed: frames go with their stamps,
    // and the source's end or loss is told through onEvent.
    CamTimedFrameCallback onTimedFrame = nullptr;
    // Set instead of both by start_arrived: frames go with their stamps and
    // how long their data has been here.
    CamArrivedFrameCallback onArrivedFrame = nullptr;
    CamStreamEventCallback onEvent = nullptr;
    void* frameUser = nullptr;

    std::string source;     // as given to open
    std::string logSource;  // the same with its secrets masked, for log lines
    int32_t requestedWidth = 0;
    int32_t requestedHeight = 0;
    int32_t requestedFps = 30;  // recorded only: the source decides
    std::string openFailure;    // why the last OpenSource failed

    orvanta::plugin::PluginErrorState errors;
};

namespace lumenflow {

// Sources named by a URL scheme ("rtsp://", "udp://", "srt://", ...: anything
// but a local file or device node) get deadlines and reconnection: any of
// them may wait for data that never comes.
bool IsNetworkSource(const std::string& source);

// A source that delivers at its own pace and may go quiet: a network
// stream, or a FIFO or pipe (once opened: ctx.pipeFd).
bool IsLiveStream(const CamPluginCtx& ctx);

// A FIFO or pipe source kept across a loss (ctx.pipeFd): waits for its
// writer's next bytes, however long; false when a stop came first.
bool AwaitPipeBytes(CamPluginCtx& ctx);

// Sets the deadline of the next blocking call `micros` from now (0: none).
void SetDeadline(CamPluginCtx& ctx, int64_t micros);

// Opens ctx.source: demuxer, best video stream, decoder (hardware when a
// device can be made). A FIFO or pipe descriptor kept from before is read
// on. On failure logs why, keeps it in ctx.openFailure, releases the reader
// and returns false.
bool OpenSource(CamPluginCtx& ctx);

// Frees scaler, decoder, demuxer and hardware device; each part may be null.
// A FIFO or pipe source's descriptor stays open (ReleaseSource closes it).
void ReleaseReader(CamPluginCtx& ctx);

// ReleaseReader, and closes a FIFO or pipe source's descriptor.
void ReleaseSource(CamPluginCtx& ctx);

// The stream's declared frame rate: its average rate, else its base rate;
// 0 when it declares neither.
double DeclaredFrameRate(const AVStream& stream);

// FFmpeg's text for an error code.
std::string AvErrorText(int code);

}  // namespace lumenflow
