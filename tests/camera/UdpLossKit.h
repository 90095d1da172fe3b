#pragma once
// A sky of scripted meteors as a camera on a lossy network would send it:
// encoded from the synthetic sky into MPEG-TS, sent over UDP on loopback in
// 1316-byte datagrams at the pace it was recorded, with datagrams dropped
// at a seeded rate, received by the FFmpeg camera plug-in (loaded through
// the real plug-in manager) and detected by a real camera with the built-in
// detector. Shared by the camera tests and benchmarks. The same sky also
// comes through a FIFO whose writer comes and goes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/FrameSource.h"

namespace ov::test {

struct UdpLossScenario {
    double seconds = 24;  // length of the clip
    int width = 320;
    int height = 180;
    int gopSize = 25;     // frames from one key frame to the next
    double lossRate = 0;  // share of datagrams dropped
    uint32_t seed = 1;    // of the drops
    // A blinking aircraft low in the frame, crossing it in 16 s (one after
    // the other), as in the demo sky: a slow mover whose track outlives the
    // detector's time limit, so that it is never saved.
    bool aircraft = false;
    // Further libx264 settings (see VideoWriteOptions::x264Params).
    std::string x264Params;
    // Meteors from `firstMeteor` s on, one every `meteorSpacing` s, each
    // crossing `meteorSpeed` frame widths a second for 0.4 to 0.6 s in
    // turns, or with `meteorDuration` above 0, for 0.8 to 1.2 times that.
    double firstMeteor = 4.0;
    double meteorSpacing = 4.0;
    double meteorDuration = 0;
    double meteorSpeed = 0.75;
    // The sender waits for a camera that falls behind (a machine too busy
    // to detect in real time) rather than let its ring drop frames; false:
    // it keeps the pace, as a real camera does.
    bool waitForCamera = true;
    // When set, each camera writes the detector's debug tables into a
    // folder of its own name here (an aid to finding why a meteor split).
    std::string debugDir;
};

// A frame as a camera's frame clock timed it, on the camera's monotonic
// clock (seconds): the sky's moment its stamp tells as `captured`, its
// arrival, stamp and whether it came first after a loss; the time the
// clock handed it and whether it squeezed it in.
struct ClockedFrame {
    SourceFrame frame;
    double time = 0;
    bool squeezed = false;
};

struct UdpLossOutcome {
    int scripted = 0;    // meteors in the clip
    int found = 0;       // scripted meteors with at least one event
    int whole = 0;       // scripted meteors none of whose frames lost data
    int wholeFound = 0;  // of those, the ones with at least one event
    // Scripted meteors every picture of which the camera could see whole: the
    // pictures decoded from the datagrams that arrived are, within the
    // meteor's box, the clip's own (0 where not judged: HLS beside UDP).
    int wholePictures = 0;
    int wholePicturesFound = 0;  // of those, the ones with at least one event
    int strays = 0;      // events at no scripted meteor
    int repeats = 0;     // further events of a meteor already found
    // For each meteor found, its first event's start less the script's
    // (seconds) and its duration against the script's (a share: 0.1 is 10 %
    // too long).
    std::vector<double> timeErrors;
    std::vector<double> durationErrors;
    // For each scripted meteor: its start and duration in the script, its
    // events, and its first event's start in the stream and duration (NaN
    // when it has none), seconds.
    std::vector<double> scriptedStarts;
    std::vector<double> scriptedDurations;
    std::vector<int> events;
    std::vector<double> starts;
    std::vector<double> durations;
    // For each scripted meteor, each of its events: stream start, duration,
    // regions and box.
    std::vector<std::vector<std::string>> eventNotes;
    int64_t datagrams = 0;
    int64_t dropped = 0;
    int64_t queueDrops = 0;  // frames the camera's ring dropped
    double waited = 0;       // seconds the sender waited for a busy camera
    // The most a frame's data went out before the frame's moment (MostDataLead).
    double dataLead = 0;
    // The plug-in's log lines on pictures set aside, and the last count of
    // all it set aside (0 without such a line).
    std::vector<std::string> setAsideLines;
    int64_t setAside = 0;
    // Each stray event: its time in the stream and its box.
    std::vector<std::string> strayEvents;
    // Each whole meteor not found: its start in the script and its box, and
    // where judged, how many of its pictures the camera could not see whole.
    std::vector<std::string> missedWhole;
    std::vector<std::string> queueFullLines;  // the camera's "Frame queue full" warnings
    int losses = 0;                        // "stream lost" lines the plug-in logged for this source
    int reconnects = 0;                    // "reconnected" lines
    std::vector<std::string> sourceLines;  // every line of the plug-in's naming this source
    // RunHlsStart: every frame the camera's clock timed, in turn; the sky's
    // first moment on the camera's monotonic clock; and how late after its
    // capture the reader got a segment after the backlog (what the score
    // allows for).
    std::vector<ClockedFrame> clocked;
    double skyStart = 0;
    double fetchLag = 0;
    // Rows the station would store that show no meteor of their own.
    int FalseRows() const { return strays + repeats; }
};

// Writes the scenario's clip into `dir` (kept there for later runs of the
// same size, length and key-frame distance) and plays it through the LIBAV
// camera plug-in found in `pluginDir`. Throws std::runtime_error when the
// camera cannot be started.
UdpLossOutcome RunUdpLoss(const std::string& pluginDir, const std::filesystem::path& dir,
                          const UdpLossScenario& scenario);

// The same sky played at once by two cameras that share the machine: a live
// HLS camera (`segmentSeconds` segments cut by FFmpeg's HLS muxer, the
// playlist served on loopback with one more segment each segment length,
// as a live packager publishes them) and a UDP camera (the scenario's
// loss and pace). Each is scored in its own stream time; an HLS frame
// counts as captured when its segment's last frame was.
struct HlsBesideUdpOutcome {
    UdpLossOutcome hls;
    UdpLossOutcome udp;
};
HlsBesideUdpOutcome RunHlsBesideUdp(const std::string& pluginDir, const std::filesystem::path& dir,
                                    const UdpLossScenario& scenario, int segmentSeconds);

// How a live HLS camera meets its packager: `initial` segments are out
// when it connects, `phase` seconds into the capture of the next (less than
// a segment length), and each request for segment `lateIndex` of the list
// (-1: none) is answered `lateSeconds` late.
struct HlsStartPlan {
    int initial = 3;
    double phase = 0;
    int lateIndex = -1;
    double lateSeconds = 0;
};
// The HLS start's sky, `seconds` long at `rate` frames a second: a meteor
// every 4 s from 3 s on (none across the end of a 6 s segment) and the
// blinking aircraft, at 320x180 with a key frame a second.
UdpLossScenario HlsStartSky(double seconds, int rate);

// The scenario's sky as a live HLS camera started per plan (segments of
// `segmentSeconds` cut by FFmpeg's HLS muxer, each published on loopback
// once its last frame is captured), through the LIBAV plug-in in
// `pluginDir`, a camera and the built-in detector, scored in the sky's
// time, to its last segment; with every frame the camera's clock timed.
// Throws std::runtime_error when the camera cannot be started.
UdpLossOutcome RunHlsStart(const std::string& pluginDir, const std::filesystem::path& dir,
                           const UdpLossScenario& scenario, int segmentSeconds, const HlsStartPlan& plan);

// How a FIFO's writer comes and goes: it writes `onSeconds` of the sky's
// frames, closes the FIFO and stays away `offSeconds` (the sky's frames of
// that time are never written, as a camera restarting sends none), then
// opens it again, to the end of the sky. `offSeconds` 0: one writer for the
// whole sky.
struct FifoWriterPlan {
    double onSeconds = 8;
    double offSeconds = 0;
    // Whether the sky's moment `t` (seconds) was written.
    bool Written(double t) const;
    // The moment the writer last came back at or before `t` (0 for the first
    // stretch).
    double ReturnBefore(double t) const;
};

// The scenario's sky as raw MJPEG (a format without stamps: its frames are
// timed by their arrival) written into a FIFO at 25 frames a second by a
// child process per plan, each FIFO read by a LIBAV camera of the plug-in
// with the built-in detector; all of them at once, on the same machine.
// Each outcome is scored in the sky's time of the frames its writer wrote:
// a writer held up by a slow camera writes them late, and after each
// stretch stays away its whole break however late it is. Throws
// std::runtime_error when a camera cannot be started.
std::vector<UdpLossOutcome> RunFifoWriters(const std::string& pluginDir, const std::filesystem::path& dir,
                                           const UdpLossScenario& scenario, const std::vector<FifoWriterPlan>& plans);

// How an RTSP camera's server restarts: at each moment of `at` (sky
// seconds) it goes away for the matching `gapSeconds` (see LiveRtspCamera);
// none: it serves the whole sky.
struct RtspRestartPlan {
    std::vector<double> at;
    std::vector<double> gapSeconds;
    // The server keeps the last key frame's pictures and sends them to a
    // new client at once (see LiveRtspCamera).
    bool keepsLastKeyFrame = false;
};

// A camera of one plan: its outcome and the stretches of the sky each
// session of its server sent (from its first picture's moment, or the
// moment it began sending where that came later, to its last picture's;
// seconds).
struct RtspCameraRun {
    UdpLossOutcome outcome;
    std::vector<std::pair<double, double>> served;
    // Whether the sky's moments `from` to `to` were sent in one session that
    // began at least `settle` seconds before `from`.
    bool Served(double from, double to, double settle) const;
};

// The scenario's sky as MPEG-2 video from a live RTSP camera per plan
// (pictures sent at their real moments, interleaved over TCP), each read by
// a LIBAV camera of the plug-in with the built-in detector; all at once, on
// the same machine, scored in the sky's time. Throws std::runtime_error
// when a camera cannot be started.
std::vector<RtspCameraRun> RunRtspCameras(const std::string& pluginDir, const std::filesystem::path& dir,
                                          const UdpLossScenario& scenario, const std::vector<RtspRestartPlan>& plans);

}  // namespace ov::test
