#pragma once
// The cases of IP cameras over loopback HTTP through the shipped FFmpeg
// plug-in, the real plug-in manager, a camera and the built-in detector,
// each sending as the test drives it. Each scripted meteor is saved once,
// as long as scripted within 10 %, at its scripted time (within the case's
// tolerance), and nothing else is saved.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "HttpCameraKit.h"
#include "support/TempDir.h"

namespace ov::test::http_clock {

constexpr double kMeteorSeconds = 0.9;

// A night sky of 320×180 at `fps` frames a second.
inline SkyOptions Night(double fps)
{
    SkyOptions options;
    options.width = 320;
    options.height = 180;
    options.fps = fps;
    options.seed = 7;
    options.starCount = 30;
    return options;
}

using Dir = std::filesystem::path;

struct CameraCase {
    const char* name;
    HttpCameraStream (*make)(const Dir& dir);  // in `dir`
    double timeTolerance;                      // seconds from the script
};

inline void PrintTo(const CameraCase& c, std::ostream* out)
{
    *out << c.name;
}

inline std::string CaseName(const ::testing::TestParamInfo<CameraCase>& info)
{
    return info.param.name;
}

// Plays the case's camera and checks every scripted meteor against the
// script.
inline void ExpectEveryMeteorOnceAtItsTimeAndLength(const CameraCase& c)
{
    TempDir dir;
    const HttpCameraStream stream = c.make(dir.Path());
    const HttpCameraOutcome outcome = RunHttpCamera(OV_SHIPPED_PLUGIN_DIR, stream);
    const std::string told = outcome.Describe(stream.meteors);
    EXPECT_TRUE(outcome.strays.empty()) << told;
    for (std::size_t i = 0; i < stream.meteors.size(); ++i) {
        const ScriptedTrack& m = stream.meteors[i];
        EXPECT_EQ(outcome.events[i], 1) << "the meteor of " << m.start << " s\n" << told;
        if (outcome.events[i] == 0)
            continue;
        // The timeline may lie early by as much as the sender sent a frame's
        // data before the frame's moment (B-frame anchors of a muxed stream).
        const double early = std::max(c.timeTolerance, stream.dataLead);
        EXPECT_GE(outcome.starts[i], m.start - early) << "the meteor of " << m.start << " s\n" << told;
        EXPECT_LE(outcome.starts[i], m.start + c.timeTolerance) << "the meteor of " << m.start << " s\n" << told;
        EXPECT_NEAR(outcome.durations[i], m.duration, 0.1 * m.duration) << "the meteor of " << m.start << " s\n"
                                                                        << told;
    }
}

}  // namespace ov::test::http_clock
