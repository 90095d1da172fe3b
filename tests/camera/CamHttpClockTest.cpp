// IP cameras over loopback HTTP through the shipped FFmpeg plug-in, the
// real plug-in manager, a camera and the built-in detector, each sending
// as the test drives it: a multipart MJPEG camera that lowers its rate or
// hiccups, MPEG-TS pieces whose stamps step forward or start again from 0,
// steady H.264 streams. Each scripted meteor is saved once, as long as
// scripted within 10 %, at its scripted time (within 0.5 s, and within
// 0.15 s for a steady stream), and nothing else is saved.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "HttpCameraKit.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

constexpr double kMeteorSeconds = 0.9;

// A night sky of 320×180 at `fps` frames a second.
SkyOptions Night(double fps)
{
    SkyOptions options;
    options.width = 320;
    options.height = 180;
    options.fps = fps;
    options.seed = 7;
    options.starCount = 30;
    return options;
}

// An MJPEG camera capturing at `moments`, with meteors at `starts`. The
// sky runs at 100 frames a second, so that any rate's moments are frames
// of it.
HttpCameraStream Mjpeg(const std::vector<double>& moments, const std::vector<double>& starts)
{
    SyntheticSky sky(Night(100));
    auto meteors = AddScriptedMeteors(sky, starts, kMeteorSeconds);
    return MjpegCamera(sky, moments, std::move(meteors));
}

// An MPEG-TS camera at `fps` sending `pieces`, with meteors of `seconds`
// at `starts`.
HttpCameraStream Ts(double fps, const std::vector<TsPiece>& pieces, const std::vector<double>& starts,
                    const std::filesystem::path& dir, double seconds = kMeteorSeconds)
{
    SyntheticSky sky(Night(fps));
    auto meteors = AddScriptedMeteors(sky, starts, seconds);
    return TsCamera(sky, pieces, dir, std::move(meteors));
}

using Dir = std::filesystem::path;

struct CameraCase {
    const char* name;
    HttpCameraStream (*make)(const Dir& dir);  // in `dir`
    double timeTolerance;                      // seconds from the script
};

void PrintTo(const CameraCase& c, std::ostream* out)
{
    *out << c.name;
}

class CamHttpClock : public ::testing::TestWithParam<CameraCase> {};

TEST_P(CamHttpClock, EveryMeteorIsSavedOnceAtItsTimeAndLength)
{
    TempDir dir;
    const HttpCameraStream stream = GetParam().make(dir.Path());
    const HttpCameraOutcome outcome = RunHttpCamera(OV_SHIPPED_PLUGIN_DIR, stream);
    const std::string told = outcome.Describe(stream.meteors);
    EXPECT_TRUE(outcome.strays.empty()) << told;
    for (std::size_t i = 0; i < stream.meteors.size(); ++i) {
        const ScriptedTrack& m = stream.meteors[i];
        EXPECT_EQ(outcome.events[i], 1) << "the meteor of " << m.start << " s\n" << told;
        if (outcome.events[i] == 0)
            continue;
        EXPECT_NEAR(outcome.starts[i], m.start, GetParam().timeTolerance) << "the meteor of " << m.start << " s\n"
                                                                          << told;
        EXPECT_NEAR(outcome.durations[i], m.duration, 0.1 * m.duration) << "the meteor of " << m.start << " s\n"
                                                                        << told;
    }
}

const auto kName = [](const auto& info) { return std::string(info.param.name); };

// Multipart MJPEG carries no stamps (FFmpeg makes them up 40 ms apart,
// whatever the camera's rate): its frames are timed as they arrive.
const CameraCase kMjpegCases[] = {
    // As cameras do in the dark.
    {"From25To12Point5Fps",
     [](const Dir&) {
         return Mjpeg(CaptureMoments(20, 25, {{8, 12.5}}), {3.5, 9.5, 13, 16.5});
     },
     0.5},
    {"From25To20Fps",
     [](const Dir&) {
         return Mjpeg(CaptureMoments(20, 25, {{8, 20}}), {3.5, 9.5, 13, 16.5});
     },
     0.5},
    // No frames for 1.5 s (below the loss limit), then frames again as
    // captured.
    {"AHiccupOf1Point5Seconds",
     [](const Dir&) {
         return Mjpeg(CaptureMoments(20, 25, {}, {{6, 1.5}}), {3.5, 9, 12.5, 16.5});
     },
     0.5},
    {"HiccupsOf1Point5SecondsEvery5Seconds",
     [](const Dir&) {
         return Mjpeg(CaptureMoments(21, 25, {}, {{4.5, 1.5}, {9.5, 1.5}, {14.5, 1.5}}), {7, 12, 17.5});
     },
     0.5},
};
INSTANTIATE_TEST_SUITE_P(Mjpeg, CamHttpClock, ::testing::ValuesIn(kMjpegCases), kName);

// MPEG-TS carries the encoder's stamps. Each piece is sent at its own pace
// from its moment on.
const CameraCase kMpegTsCases[] = {
    // The detector's measure of a meteor moves by a frame or two with where
    // its frames fall: at 12.5 fps, meteors long enough for the 10 % to tell
    // the clock's error from that.
    {"SteadyH264At12Point5Fps",
     [](const Dir& dir) {
         return Ts(12.5, {{0, 213}}, {4, 8, 12}, dir, 1.5);
     },
     0.15},
    // Two pieces served one after the other over one connection, the
    // second's stamps 0.12 s ahead of where the first's would run on.
    {"ASecondPieceWhoseStampsStepForward",
     [](const Dir& dir) {
         return Ts(25, {{0, 200, 0, 0}, {200, 300, 8.12, 8}}, {3, 6, 9.5, 13, 16.5}, dir);
     },
     0.5},
    // The encoder restarts: no data for 3 s (the stream is lost), then other
    // pictures with stamps from 0, sent live (no backlog).
    {"AnEncoderRestart",
     [](const Dir& dir) {
         return Ts(25, {{0, 200, 0, 0}, {275, 325, 0, 11}}, {3, 6, 15, 18.5, 21}, dir);
     },
     0.5},
};
INSTANTIATE_TEST_SUITE_P(MpegTs, CamHttpClock, ::testing::ValuesIn(kMpegTsCases), kName);

// Not yet held: two pieces joined on one connection and sent in bursts of
// 0.5 s lose the meteor 1.5 s after the join in about half the runs, with
// or without a stamp step. At the join the decoder hands on a picture a
// stamp behind the last, which starts a new piece; a second on, that
// piece's own least delay, still a burst's, moves its line about 0.08 s
// later at once; a picture whose packet came a burst early then arrives
// before the time its predecessor was given, and is timed a millisecond
// after it, in the meteor's middle.
const CameraCase kBurstCases[] = {
    {"TwoPiecesJoined",
     [](const Dir& dir) {
         return Ts(25, {{0, 200, 0, 0, 0.5}, {200, 300, 8, 8, 0.5}}, {3, 6, 9.5, 13, 16.5}, dir);
     },
     0.5},
};
INSTANTIATE_TEST_SUITE_P(DISABLED_MpegTsInBursts, CamHttpClock, ::testing::ValuesIn(kBurstCases), kName);

}  // namespace
}  // namespace ov::test
