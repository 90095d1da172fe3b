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
// a restarting server sent whole, from a second after the session began
// sending (a backlog sent at once has no moments the camera could see), is
// saved once, starting within two frames of where the unbroken stream has
// it and as long as scripted within 10 % and a frame; no meteor is saved as
// two rows; and there is at most one false row more than the unbroken
// stream has. (The unbroken stream itself misses meteors 5 and 6 in some
// runs, as the unbroken FIFO writer does on this sky.)
//
// Run by `make test-realtime`, not by the test command: it needs a quiet
// machine. There it passes; a meteor 10 s after a return that it used to
// miss every time was the detector's (an aircraft entering where the
// meteor's path pointed took over its chain). On a machine loaded far
// beyond its cores (load 12-34 on 8) it fails: the station falls behind its
// three streams by seconds, reading each stream's frames ever later. In a
// stream's first piece, which has shown no rate yet, such a fall passes for
// stamps running slow, so that the streams compared disagree from the first
// meteors on; a piece after a return that follows one the station read
// seconds late is placed by that lateness (0.6 s early, or at load 16 with
// the reconnects a second early 2.5 s late); and an aircraft's first strobe
// seen after a return, like its first strobe on entering the unbroken
// stream, may come out as a row of its own (2 and 4 false rows against 1).
TEST(LumenflowRtspRestarts, EveryMeteorAfterAServerRestartIsSavedOnceAndNoSlowMoverBecomesOne)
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
