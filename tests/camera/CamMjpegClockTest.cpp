// Multipart MJPEG cameras over loopback HTTP that lower their rate or
// hiccup, through the shipped FFmpeg plug-in, the real plug-in manager, a
// camera and the built-in detector. Their frames carry no stamps and are
// timed as they arrive, so these run alone on a quiet machine (`make
// test-realtime`): a capture thread held up a few hundredths of a second on
// a loaded one puts a meteor's frames off their spacing, and the detector
// then loses the meteor.

#include "HttpClockCases.h"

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
};
INSTANTIATE_TEST_SUITE_P(Mjpeg, CamMjpegClock, ::testing::ValuesIn(kMjpegCases), CaseName);


}  // namespace
}  // namespace ov::test::http_clock
