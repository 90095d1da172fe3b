// Multipart MJPEG cameras over loopback HTTP that lower their rate or
// hiccup, or whose link holds frames, through the shipped FFmpeg plug-in,
// the real plug-in manager, a camera and the built-in detector. Their
// frames carry no stamps and are timed as they arrive, so each case runs
// alone; a capture thread held up on a loaded machine is a link that holds
// a frame, and the frames that come together after it are timed back from
// the frame after them.

#include "HttpClockCases.h"

#include <cmath>

namespace ov::test::http_clock {
namespace {

// An MJPEG camera capturing at `moments`, with meteors at `starts`. The
// sky runs at 100 frames a second, so that any rate's moments are frames
// of it.
HttpCameraStream Mjpeg(const std::vector<double>& moments, const std::vector<double>& starts)
{
    SyntheticSky sky(Night(100));
    auto meteors = AddScriptedMeteors(sky, starts, kMeteorSeconds);
    return MjpegCamera(sky, moments, std::move(meteors));
}

// `stream` over a link that holds the frame due first from each of `at`
// 80-150 ms, the frames behind it waiting for it.
HttpCameraStream HeldNow(HttpCameraStream stream, const std::vector<double>& at)
{
    for (const double from : at)
        stream.holds.push_back({from, 0.08 + 0.07 * std::fmod(from * 7.3, 1.0)});
    return stream;
}

class CamMjpegClock : public ::testing::TestWithParam<CameraCase> {};

TEST_P(CamMjpegClock, EveryMeteorIsSavedOnceAtItsTimeAndLength)
{
    ExpectEveryMeteorOnceAtItsTimeAndLength(GetParam());
}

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
    // The sender holds the stream back 0.6 s, as it does for a camera that
    // falls behind: the camera captures nothing meanwhile, and goes on.
    {"ASenderThatStalls",
     [](const Dir&) {
         HttpCameraStream stream = Mjpeg(CaptureMoments(16, 25, {}), {3.5, 9.5, 13});
         stream.stall = {6, 0.6};
         return stream;
     },
     0.5},
    // A link that holds one frame 80-150 ms about every 3 s, the frames
    // behind it waiting for it, one hold inside each meteor.
    {"AFrameHeldEvery3Seconds",
     [](const Dir&) {
         return HeldNow(Mjpeg(CaptureMoments(22, 25, {}), {3.5, 9.5, 13, 16.5}),
                        {1.7, 3.8, 6.9, 9.9, 13.5, 16.8, 19.4});
     },
     0.5},
    // The same where the held frame is a meteor's first or last, or the
    // frame before or after it: the frames of the meteor's edge wait.
    {"AFrameHeldAtAMeteorsEdge",
     [](const Dir&) {
         return HeldNow(Mjpeg(CaptureMoments(22, 25, {}), {3.5, 9.5, 13, 16.5}),
                        {1.7, 3.5, 6.9, 10.4, 12.96, 16.5 + kMeteorSeconds, 19.4});
     },
     0.5},
    // A link that holds every frame 20-200 ms, at random: each waits for
    // its hold and for the frame before it.
    {"EveryFrameHeld20To200Ms",
     [](const Dir&) {
         const std::vector<double> moments = CaptureMoments(22, 25, {});
         HttpCameraStream stream = Mjpeg(moments, {3.5, 9.5, 13, 16.5});
         for (const double at : moments)
             stream.holds.push_back({at - 0.001, 0.02 + 0.18 * std::fmod(at * 7.31, 1.0)});
         return stream;
     },
     0.5},
};
INSTANTIATE_TEST_SUITE_P(Mjpeg, CamMjpegClock, ::testing::ValuesIn(kMjpegCases), CaseName);

}  // namespace
}  // namespace ov::test::http_clock
