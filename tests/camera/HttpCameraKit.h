#pragma once
// An IP camera over loopback HTTP with scripted meteors, played through the
// FFmpeg camera plug-in (loaded through the real plug-in manager) into a
// real camera with the built-in detector. The test drives the camera's
// clock, rate and arrivals: what it sends is a list of pieces of bytes
// (the parts of a multipart MJPEG stream, the datagram-sized pieces of an
// MPEG-TS stream), each written when its moment comes, and each meteor's
// events are scored against the moments the sky showed it. Shared by the
// camera tests and benchmarks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/SyntheticSky.h"

namespace ov::test {

// Bytes the camera writes at `due`, seconds after its stream began.
struct TimedChunk {
    std::string bytes;
    double due = 0;
};

// Where and when one scripted meteor is in the sky (seconds of the sky,
// which are the stream's; its box around the track in frame pixels).
struct ScriptedTrack {
    double start = 0;
    double duration = 0;
    double left = 0, top = 0, right = 0, bottom = 0;
};

// A stall of the sender: what falls due from `at` (seconds of the stream)
// on is held back `seconds`, as the sender holds it for a camera that
// falls behind.
struct SenderStall {
    double at = 0;
    double seconds = 0;  // 0: none
};

struct HttpCameraStream {
    std::string contentType;
    // Whether the frames carry the moments they were captured at (an
    // MPEG-TS stream's stamps): those run on while the sender waits, which
    // only delays what it sends. A camera without stamps captures each
    // frame as it sends it: a wait moves every later capture.
    bool stamped = false;
    std::vector<TimedChunk> chunks;  // in the order of their moments
    std::vector<ScriptedTrack> meteors;
    SenderStall stall;
    double dataLead = 0;  // the most a frame's data goes out before its moment (MostDataLead)
    // A link that now and then holds one frame (TCP over Wi-Fi): the chunk
    // due first from each `at` waits `seconds` more, and those falling due
    // meanwhile wait behind it; the camera captures on, unaware.
    std::vector<SenderStall> holds;
};

// Adds meteors of `duration` seconds at `starts` (seconds of the sky),
// taking turns at four places of the frame, each crossing about half of it.
std::vector<ScriptedTrack> AddScriptedMeteors(SyntheticSky& sky, const std::vector<double>& starts, double duration);

// The moments a camera captures at from 0 to `seconds`: `fps` frames a
// second, then each `rates` entry's from its moment on (first: seconds,
// second: frames a second); none within a hiccup (first: from, second:
// how long).
std::vector<double> CaptureMoments(double seconds, double fps, const std::vector<std::pair<double, double>>& rates,
                                   const std::vector<std::pair<double, double>>& hiccups = {});

// A multipart MJPEG camera (multipart/x-mixed-replace, each part with its
// Content-Length, as IP cameras serve it): a JPEG of the sky at each
// capture moment, written 5 ms after it. The sky's frame rate must put
// every moment on one of its frames.
HttpCameraStream MjpegCamera(const SyntheticSky& sky, const std::vector<double>& captures,
                             std::vector<ScriptedTrack> meteors);

// One piece of an MPEG-TS stream: the sky's frames `first` .. `first` +
// `count` - 1 encoded at the sky's rate (a key frame a second), their
// stamps from `stampOrigin` seconds; sent from `sentFrom` seconds of the
// stream on at its own pace, or in bursts of `burst` seconds (0: none).
struct TsPiece {
    int64_t first = 0;
    int64_t count = 0;
    double stampOrigin = 0;
    double sentFrom = 0;
    double burst = 0;
};

// An MPEG-TS camera of the pieces one after the other (clips written into
// `dir`): an encoder serving them over one connection, or one that
// restarted where a piece's stamps start from 0 again.
HttpCameraStream TsCamera(const SyntheticSky& sky, const std::vector<TsPiece>& pieces, const std::filesystem::path& dir,
                          std::vector<ScriptedTrack> meteors);

struct HttpCameraOutcome {
    // For each scripted meteor: its events, and its first event's start and
    // duration in seconds of the stream (0 without one).
    std::vector<int> events;
    std::vector<double> starts;
    std::vector<double> durations;
    std::vector<std::string> strays;    // events at no scripted meteor: time and box
    int connections = 0;                // HTTP connections the camera was served on
    int64_t queueDrops = 0;             // frames the camera's ring dropped
    double waited = 0;                  // seconds the camera server waited for a busy camera
    std::vector<std::string> logLines;  // the camera's and plug-in's lines at info and above
    // What the run came to, for a failure's message.
    std::string Describe(const std::vector<ScriptedTrack>& meteors) const;
};

// Serves `stream` on loopback, plays it through the LIBAV camera plug-in
// found in `pluginDir` until its end has been detected, and scores the
// events. Throws std::runtime_error when the camera cannot be started.
HttpCameraOutcome RunHttpCamera(const std::string& pluginDir, const HttpCameraStream& stream);

}  // namespace ov::test
