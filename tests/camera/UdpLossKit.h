#pragma once
// A sky of scripted meteors as a camera on a lossy network would send it:
// encoded from the synthetic sky into MPEG-TS, sent over UDP on loopback in
// 1316-byte datagrams at the pace it was recorded, with datagrams dropped
// at a seeded rate, received by the FFmpeg camera plug-in (loaded through
// the real plug-in manager) and detected by a real camera with the built-in
// detector. Shared by the camera tests and benchmarks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ov::test {

struct UdpLossScenario {
    double seconds = 24;  // length of the clip; meteors every 4 s from 4 s on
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
};

struct UdpLossOutcome {
    int scripted = 0;    // meteors in the clip
    int found = 0;       // scripted meteors with at least one event
    int whole = 0;       // scripted meteors none of whose frames lost data
    int wholeFound = 0;  // of those, the ones with at least one event
    int strays = 0;      // events at no scripted meteor
    int repeats = 0;     // further events of a meteor already found
    // For each meteor found, its first event's start less the script's
    // (seconds) and its duration against the script's (a share: 0.1 is 10 %
    // too long).
    std::vector<double> timeErrors;
    std::vector<double> durationErrors;
    int64_t datagrams = 0;
    int64_t dropped = 0;
    int64_t queueDrops = 0;  // frames the camera's ring dropped
    double waited = 0;       // seconds the sender waited for a busy camera
    // The plug-in's log lines on pictures set aside, and the last count of
    // all it set aside (0 without such a line).
    std::vector<std::string> setAsideLines;
    int64_t setAside = 0;
    // Each stray event: its time in the stream and its box.
    std::vector<std::string> strayEvents;
    // Rows the station would store that show no meteor of their own.
    int FalseRows() const { return strays + repeats; }
};

// Writes the scenario's clip into `dir` (kept there for later runs of the
// same size, length and key-frame distance) and plays it through the LIBAV
// camera plug-in found in `pluginDir`. Throws std::runtime_error when the
// camera cannot be started.
UdpLossOutcome RunUdpLoss(const std::string& pluginDir, const std::filesystem::path& dir,
                          const UdpLossScenario& scenario);

}  // namespace ov::test
