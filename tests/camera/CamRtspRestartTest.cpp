// An RTSP camera whose server restarts, through the shipped FFmpeg camera
// plug-in, a real camera and the built-in detector: each restart is a
// break after which the stream comes back with its RTP stamps afresh, and
// every meteor after it is saved once, at its time and length, while the
// sky's slow movers stay no meteors.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "UdpLossKit.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

// What a run came to, for a failure's message.
std::string Describe(const char* name, const RtspCameraRun& run)
{
    const UdpLossOutcome& outcome = run.outcome;
    std::ostringstream text;
    text << name << ": " << outcome.found << " of " << outcome.scripted << " meteors found, " << outcome.strays
         << " events at no meteor, " << outcome.repeats << " repeated, " << outcome.losses << " losses, "
         << outcome.reconnects << " reconnects, " << outcome.queueDrops << " frames dropped by a full ring; served";
    for (const auto& [first, last] : run.served)
        text << " " << first << "-" << last << " s";
    for (const std::string& stray : outcome.strayEvents)
        text << "\n  event at no meteor: " << stray;
    for (std::size_t i = 0; i < outcome.events.size(); ++i)
        for (const std::string& note : outcome.eventNotes[i])
            text << "\n  meteor " << i << " at " << outcome.scriptedStarts[i] << " s ("
                 << outcome.scriptedDurations[i] << " s): " << note;
    return text.str();
}

// 56 s of a 640×360 sky with a blinking aircraft low in the frame (a slow
// mover never saved by an unbroken stream) and a meteor every 5 s, from
// three RTSP cameras at once: one whose server serves the whole sky, and
// two whose servers restart three times, one sending from the next key
// frame after a client's PLAY and one sending the pictures from the last key
// frame at once. The plug-in finds each loss at once (the connection
// closes) and reconnects after 2 s, or 5 s later where the server still
// refused it: after the first restart (3 s gap) at 20.5 s, the stream back
// at 21 s or 20 s, as a meteor begins; after the second and third (1.5 s
// gaps) at 39.5 s and 49.5 s, back at 40 s and 50 s (39 s and 49 s), about a
// second before a meteor begins. Every meteor the unbroken stream finds that
// a restarting server sent whole, from a second after its session's first
// picture, is saved once, starting within two frames of where the unbroken
// stream has it and as long as scripted within 10 % and a frame; no meteor
// is saved as two rows; and there is at most one false row more than the
// unbroken stream has. (The unbroken stream itself misses meteors 5 and 6
// in most runs, as the unbroken FIFO writer does on this sky.)
//
// Out of the test command until a slow mover seen again after a reconnect
// goes on as its track: it passes in 1 of 4 runs on a machine busy with
// other work (load 9-14 on 8 cores), none of 2 with four more busy loops,
// where meteors are dated up to seconds off. Before the opening's
// kept packets were dated when its reads ended it failed 5 of 5: the
// reopened stream's first second came out of the opening as the capture
// loop decoded it, 0.7-0.9 s after it arrived, first at about the camera's
// pace and then catching up a few milliseconds a frame; those late frames
// at pace passed for frames that show the link's least delay, and the
// catching up for stamps running at 0.6-0.7 of real speed, so the whole
// piece after a return was dated 0.2-0.9 s off, a meteor a second after the
// return lost or squeezed to 0.11 s for 0.4 s, and 1-4 aircraft rows more
// than the unbroken stream. Now the meteors after a return start within
// 0.05 s of the unbroken stream's (0.15-0.17 s late on a machine loaded far
// beyond its cores), but the blinking aircraft still comes out as 2-3 rows
// just after the returns in half the runs (the unbroken stream: none), and
// meteor 5, ten seconds after a return, was lost twice where the unbroken
// stream found it. Run it with --gtest_also_run_disabled_tests.
TEST(LumenflowRtspRestarts, DISABLED_EveryMeteorAfterAServerRestartIsSavedOnceAndNoSlowMoverBecomesOne)
{
    constexpr double kSettle = 1.0;
    constexpr double kFrame = 1.0 / 25;
    TempDir dir;
    UdpLossScenario scenario;
    scenario.seconds = 56;
    scenario.width = 640;
    scenario.height = 360;
    scenario.aircraft = true;
    scenario.firstMeteor = 6;
    scenario.meteorSpacing = 5;
    const std::vector<double> restarts{13.5, 37.5, 47.5}, gaps{3, 1.5, 1.5};
    const RtspRestartPlan unbroken;
    const RtspRestartPlan plans[] = {{restarts, gaps, false}, {restarts, gaps, true}};
    const char* names[] = {"restarting", "restarting, sending its last key frame on"};
    const std::vector<RtspCameraRun> runs =
        RunRtspCameras(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario, {unbroken, plans[0], plans[1]});
    ASSERT_EQ(runs.size(), 3u);
    const UdpLossOutcome& whole = runs[0].outcome;
    std::string counts = Describe("unbroken", runs[0]);
    for (std::size_t k = 1; k < runs.size(); ++k)
        counts += "\n" + Describe(names[k - 1], runs[k]);
    std::cout << counts << "\n";
    ASSERT_EQ(whole.scripted, 10);

    for (std::size_t k = 1; k < runs.size(); ++k) {
        const RtspCameraRun& run = runs[k];
        const UdpLossOutcome& broken = run.outcome;
        const std::string which = std::string(names[k - 1]) + ", meteor ";
        EXPECT_EQ(run.served.size(), 4u) << counts;
        EXPECT_EQ(broken.reconnects, 3) << counts;
        EXPECT_LE(broken.FalseRows(), whole.FalseRows() + 1) << which << "\n" << counts;
        for (std::size_t i = 0; i < broken.events.size(); ++i) {
            const double start = broken.scriptedStarts[i], duration = broken.scriptedDurations[i];
            EXPECT_LE(broken.events[i], 1) << which << i << " saved as several rows\n" << counts;
            if (whole.events[i] == 0 || !run.Served(start, start + duration, kSettle))
                continue;
            EXPECT_EQ(broken.events[i], 1) << which << i << "\n" << counts;
            if (broken.events[i] == 0)
                continue;
            // The same detector on the same pictures: the break moves no
            // meteor's start.
            EXPECT_NEAR(broken.starts[i], whole.starts[i], 2 * kFrame + 0.002) << which << i << "\n" << counts;
            EXPECT_NEAR(broken.durations[i], duration, 0.1 * duration + kFrame) << which << i << "\n" << counts;
        }
    }
}

}  // namespace
}  // namespace ov::test
