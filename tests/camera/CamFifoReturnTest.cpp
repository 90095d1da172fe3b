// A FIFO whose writer comes and goes, through the shipped FFmpeg camera
// plug-in, a real camera and the built-in detector: each return is a break
// in the stream, after which the sky's slow movers go on where their motion
// puts them and are no new meteors.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "UdpLossKit.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

// What a run came to, for a failure's message.
std::string Describe(const char* name, const UdpLossOutcome& outcome)
{
    std::ostringstream text;
    text << name << ": " << outcome.found << " of " << outcome.scripted << " meteors found, " << outcome.strays
         << " events at no meteor, " << outcome.repeats << " repeated, " << outcome.losses << " losses, "
         << outcome.reconnects << " returns, " << outcome.queueDrops << " frames dropped by a full ring";
    for (const std::string& stray : outcome.strayEvents)
        text << "\n  event at no meteor: " << stray;
    for (std::size_t i = 0; i < outcome.events.size(); ++i)
        for (const std::string& note : outcome.eventNotes[i])
            text << "\n  meteor " << i << " at " << outcome.scriptedStarts[i] << " s: " << note;
    return text.str();
}

// 48 s of a 640×360 sky with a blinking aircraft low in the frame (a slow
// mover whose track outlives the detector's time limit, never saved by an
// unbroken stream) and a meteor every 5 s. One writer stays all along; one
// writes 8 s, goes away for 2 s and comes back, four times; one writes
// 2.5 s and goes away for 2 s, ten times. Each loss ended the stream in the
// detector, which handed on what the aircraft's track held back since the
// last return (its track had not outlived the time limit yet): 6 false rows
// where the unbroken stream had none, in each of two runs, each beginning
// where the aircraft was first seen after a return (or entered). Now its
// track goes on across the breaks: at most one false row more than the
// unbroken stream (none in the runs so far; an aircraft that entered just
// before a loss, or whose first blink after a return did not join its
// track, would come out as a row), and every
// meteor the unbroken stream finds while the writer is there (from a second
// after its return) is found.
TEST(LumenflowFifoReturns, AWritersReturnsTurnNoSlowMoverIntoMeteors)
{
    // After a return the plug-in opens the stream again (a tenth of a
    // second of probing), and the detector counts the second after the
    // break as unseen; its probe once read 3 s of the stream, handed on
    // at once.
    constexpr double kSettle = 1.0;
    TempDir dir;
    UdpLossScenario scenario;
    scenario.seconds = 48;
    scenario.width = 640;
    scenario.height = 360;
    scenario.aircraft = true;
    scenario.firstMeteor = 6;
    scenario.meteorSpacing = 5;
    const FifoWriterPlan unbroken{8, 0};
    const FifoWriterPlan returning[] = {{8, 2}, {2.5, 2}};
    const std::vector<UdpLossOutcome> outcomes = RunFifoWriters(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario,
                                                                {unbroken, returning[0], returning[1]});
    ASSERT_EQ(outcomes.size(), 3u);
    const UdpLossOutcome& whole = outcomes[0];
    std::string counts = Describe("unbroken", whole);
    for (std::size_t k = 1; k < outcomes.size(); ++k)
        counts += "\n" + Describe(k == 1 ? "returning four times" : "returning ten times", outcomes[k]);
    std::cout << counts << "\n";
    ASSERT_EQ(whole.scripted, 9);
    // Each writer's end is a loss too.
    EXPECT_EQ(whole.losses, 1) << counts;
    EXPECT_EQ(outcomes[1].losses, 5) << counts;
    EXPECT_EQ(outcomes[2].losses, 11) << counts;

    for (std::size_t k = 1; k < outcomes.size(); ++k) {
        const UdpLossOutcome& broken = outcomes[k];
        const FifoWriterPlan& plan = returning[k - 1];
        EXPECT_LE(broken.FalseRows(), whole.FalseRows() + 1) << counts;
        for (std::size_t i = 0; i < whole.events.size(); ++i) {
            const double start = whole.scriptedStarts[i], end = start + whole.scriptedDurations[i];
            const bool seen =
                plan.Written(start) && plan.Written(end) && start >= plan.ReturnBefore(start) + kSettle;
            if (seen && whole.events[i] > 0) {
                EXPECT_GT(broken.events[i], 0) << "meteor " << i << " at " << start << " s, writer " << k << "\n"
                                               << counts;
            }
        }
    }
}

}  // namespace
}  // namespace ov::test
