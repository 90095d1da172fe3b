// The FFmpeg camera plug-in on a lossy UDP MPEG-TS stream, through the real
// plug-in manager, a real camera and the built-in detector: pictures damaged
// by lost datagrams, and those that build on them, are not taken for sky.

#include <gtest/gtest.h>

#include "UdpLossKit.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

// Thirty seconds of a 640×360 sky with seven scripted meteors, a key frame
// every second, 0.6 % of the datagrams dropped. Delivered as decoded, the
// concealed pictures gave 2 to 9 false events in this clip (the same clip
// without loss gives none); set aside, they give none, and most meteors
// are still found in the pictures between the damaged stretches.
TEST(LumenflowUdpLoss, DamagedPicturesAreNotTakenForSky)
{
    TempDir dir;
    UdpLossScenario scenario;
    scenario.seconds = 30;
    scenario.width = 640;
    scenario.height = 360;
    scenario.gopSize = 25;
    scenario.lossRate = 0.006;
    scenario.seed = 7;
    const UdpLossOutcome outcome = RunUdpLoss(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario);
    ASSERT_EQ(outcome.scripted, 7);
    ASSERT_GT(outcome.dropped, 20) << "of " << outcome.datagrams << " datagrams";

    EXPECT_LE(outcome.FalseRows(), 1) << outcome.strays << " events at no meteor, " << outcome.repeats
                                      << " repeated";
    EXPECT_GE(outcome.found, 4) << "of " << outcome.scripted;
    // Counted and logged, at most once every 10 s (and once at the end).
    EXPECT_GT(outcome.setAside, 0);
    EXPECT_FALSE(outcome.setAsideLines.empty());
    EXPECT_LE(outcome.setAsideLines.size(), 5u);
    for (const std::string& line : outcome.setAsideLines)
        EXPECT_EQ(line.rfind("[cam_lumenflow] udp://127.0.0.1:", 0), 0u) << line;
}

// A sky sent whole: every meteor found once, dated by the packets' arrival
// rather than by the moment the decoder (frame threads and all) handed its
// picture on (0.46-0.49 s late before), within 0.15 s of the script, and
// as long as scripted, within 10 %.
TEST(LumenflowUdpLoss, AWholeStreamDatesEveryMeteorAsScripted)
{
    TempDir dir;
    UdpLossScenario scenario;
    scenario.seconds = 16;
    const UdpLossOutcome outcome = RunUdpLoss(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario);
    ASSERT_EQ(outcome.scripted, 3);
    EXPECT_EQ(outcome.found, outcome.scripted);
    EXPECT_EQ(outcome.FalseRows(), 0) << outcome.strays << " events at no meteor, " << outcome.repeats << " repeated";
    for (size_t i = 0; i < outcome.timeErrors.size(); ++i) {
        EXPECT_NEAR(outcome.timeErrors[i], 0.0, 0.15) << "meteor " << i;
        EXPECT_NEAR(outcome.durationErrors[i], 0.0, 0.1) << "meteor " << i;
    }
}

}  // namespace
}  // namespace ov::test
