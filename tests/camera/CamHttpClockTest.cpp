// MPEG-TS cameras over loopback HTTP whose stamps step forward or start
// again from 0, and steady H.264 streams, through the shipped FFmpeg
// plug-in, the real plug-in manager, a camera and the built-in detector.

#include "HttpClockCases.h"

namespace ov::test::http_clock {
namespace {

// An MPEG-TS camera at `fps` sending `pieces`, with meteors of `seconds`
// at `starts`.
HttpCameraStream Ts(double fps, const std::vector<TsPiece>& pieces, const std::vector<double>& starts,
                    const std::filesystem::path& dir, double seconds = kMeteorSeconds)
{
    SyntheticSky sky(Night(fps));
    auto meteors = AddScriptedMeteors(sky, starts, seconds);
    return TsCamera(sky, pieces, dir, std::move(meteors));
}

class CamHttpClock : public ::testing::TestWithParam<CameraCase> {};

TEST_P(CamHttpClock, EveryMeteorIsSavedOnceAtItsTimeAndLength)
{
    ExpectEveryMeteorOnceAtItsTimeAndLength(GetParam());
}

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
    // The sender holds the stream back 0.6 s, as it does for a camera that
    // falls behind, then sends what fell due meanwhile: the stamps ran on.
    {"ASenderThatStalls",
     [](const Dir& dir) {
         HttpCameraStream stream = Ts(12.5, {{0, 213}}, {4, 8, 12}, dir, 1.5);
         stream.stall = {6, 0.6};
         return stream;
     },
     0.15},
    // Two pieces served one after the other over one connection, the
    // second's stamps 0.12 s ahead of where the first's would run on.
    {"ASecondPieceWhoseStampsStepForward",
     [](const Dir& dir) {
         return Ts(25, {{0, 200, 0, 0}, {200, 300, 8.12, 8}}, {3, 6, 9.5, 13, 16.5}, dir);
     },
     0.5},
    // The same, the second's stamps 0.18 s back of where the first's would
    // run on.
    {"ASecondPieceWhoseStampsStepBack",
     [](const Dir& dir) {
         return Ts(25, {{0, 200, 0, 0}, {200, 300, 7.82, 8}}, {3, 6, 9.5, 13, 16.5}, dir);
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
INSTANTIATE_TEST_SUITE_P(MpegTs, CamHttpClock, ::testing::ValuesIn(kMpegTsCases), CaseName);

// Two pieces joined on one connection and sent in bursts of 0.5 s. At the
// join the decoder hands on a picture a stamp behind the last, which starts
// a new piece; its first bursts show a burst's delay rather than the link's
// least (shown only by a picture whose packet came a burst early), so the
// piece keeps its place after the last frame until it has shown that: the
// meteor 1.5 s after the join keeps its frames apart. Once it failed now
// and then where the whole test shared one core of a loaded machine
// (taskset -c 0): the server waits for the busy camera, so every burst
// after the first few comes later than the link's least delay, and a
// meteor came out 0.1 s short or long. On the clock as it is now it
// passed 11 of 11 runs beside 6 to 14 busy threads, 8 of them pinned to a
// core shared with one (in one run looked at, durations within 0.06 s of
// the script's 0.9 s, the limit being 0.09 s).
const CameraCase kBurstCases[] = {
    {"TwoPiecesJoined",
     [](const Dir& dir) {
         return Ts(25, {{0, 200, 0, 0, 0.5}, {200, 300, 8, 8, 0.5}}, {3, 6, 9.5, 13, 16.5}, dir);
     },
     0.5},
};
INSTANTIATE_TEST_SUITE_P(MpegTsInBursts, CamHttpClock, ::testing::ValuesIn(kBurstCases), CaseName);

}  // namespace
}  // namespace ov::test::http_clock
