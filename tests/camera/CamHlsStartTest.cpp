// A live HLS camera started at any phase of its packager's period, through
// the shipped FFmpeg plug-in, the real plug-in manager and a camera: the
// packager publishes each 6 s segment once its last frame is captured, and
// has three out when the camera connects. The frames handed to detection
// are dated after their capture and no later than a segment and a playlist
// reload after it, for the whole run; the meteors of the backlog are found
// at their length or left out with a log line, and none of it makes a
// false row.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CamTestKit.h"
#include "UdpLossKit.h"
#include "camera/CamPlugin.h"
#include "plugins/HlsServer.h"
#include "plugins/PluginTestKit.h"
#include "support/LogCapture.h"
#include "support/Polling.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

constexpr int kSegmentSeconds = 6;
constexpr int kRate = 25;
constexpr int kInitial = 3;  // segments out when the camera connects

// Unix seconds, as the camera dates its frames.
double WallNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Where in the packager's period the camera connects, and how late the
// packager answers the newest segment out then (the one a reader that
// starts at the live edge reads first, and the last of a three-segment
// backlog).
struct StartCase {
    double phase;
    double late;
};

std::string CaseName(const ::testing::TestParamInfo<StartCase>& info)
{
    char name[64];
    std::snprintf(name, sizeof name, "phase%dms_late%dms", static_cast<int>(info.param.phase * 1000),
                  static_cast<int>(info.param.late * 1000));
    return name;
}

class HlsStartDating : public ::testing::TestWithParam<StartCase> {};

// Every frame handed to detection, over four live segments after the start,
// is dated no earlier than half a second before its capture and no later
// than a segment, a playlist reload and the late answer after it. Starting
// three segments behind the live edge, the backlog came as one burst: its
// frames were dated up to 18 s after capture a millisecond apart, and where
// its last segment came a second late the whole run was dated seconds
// before capture.
TEST_P(HlsStartDating, EveryFrameIsDatedAfterItsCapture)
{
    const StartCase c = GetParam();
    constexpr int kCount = kInitial + 4;
    LogCapture log;
    TempDir dir;
    std::vector<std::string> segments = SkySegments(dir.Path(), "start", 2, kCount, kSegmentSeconds, kRate);
    const double origin = WallNow() - c.phase - kInitial * kSegmentSeconds;
    HlsServer server(std::move(segments), kSegmentSeconds, kInitial);
    server.StartAtPhase(c.phase);
    server.AnswerLate(kInitial - 1, c.late);
    ShippedPlugins plugins;
    const auto* entry = plugins.manager.cameras.Get("LIBAV");
    ASSERT_NE(entry, nullptr);
    const CamCfg cfg = HlsCamera(server.Url(), kRate);
    auto script = std::make_shared<BackendScript>();
    CamPlugin cam(cfg, nullptr, StationCfg(), *entry, std::make_unique<ScriptedBackend>(script));
    cam.PrepareStart();
    ASSERT_TRUE(cam.Start()) << cam.LastStartFailure();
    // Up to the last segment, read within a reload of its publication.
    const double end = origin + kCount * kSegmentSeconds + kSegmentSeconds + c.late + 2.0;
    while (WallNow() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cam.Stop(true);
    std::vector<int> fetched = server.Fetched();
    ASSERT_FALSE(fetched.empty());
    std::sort(fetched.begin(), fetched.end());
    fetched.erase(std::unique(fetched.begin(), fetched.end()), fetched.end());
    ASSERT_EQ(fetched.back() - fetched.front() + 1, static_cast<int>(fetched.size())) << "segments skipped";
    // Frames of the first segment fetched on, but for those left out of
    // detection (the picture the open's probe took may be missing too,
    // which dates each frame one late).
    const int first = fetched.front() * kSegmentSeconds * kRate;
    const int leftOut = FramesLeftOut(log.Texts());
    const std::lock_guard lock(script->mutex);
    const int seen = static_cast<int>(script->times.size());
    ASSERT_GE(seen + leftOut, (kCount - kInitial) * kSegmentSeconds * kRate) << ::testing::PrintToString(log.Texts());
    const int lastRestart = script->restartsBefore.empty() ? 0 : script->restartsBefore.back();
    int early = 0, lateFrames = 0;
    double earliest = 1e9, latest = -1e9;
    for (int k = 0; k < seen; ++k) {
        const StreamFrameSpan span = StreamFrameOf(k, leftOut, lastRestart);
        const double time = script->times[static_cast<std::size_t>(k)];
        // Where a frame's place is not certain, each bound is held to the
        // place that bends it least.
        const double ahead = time - (origin + static_cast<double>(first + span.earliest) / kRate);
        const double behind = time - (origin + static_cast<double>(first + span.latest) / kRate);
        earliest = std::min(earliest, ahead);
        latest = std::max(latest, behind);
        early += ahead < -0.5 ? 1 : 0;
        lateFrames += behind > 2.0 * kSegmentSeconds + c.late + 0.5 ? 1 : 0;
    }
    EXPECT_EQ(early, 0) << "of " << seen << " frames; earliest " << earliest << " s";
    EXPECT_EQ(lateFrames, 0) << "of " << seen << " frames; latest " << latest << " s";
    std::printf("first segment %d, %d frames seen, %d left out; dated %+.3f .. %+.3f s off capture\n",
                fetched.front(), seen, leftOut, earliest, latest);
}

// Each phase answered at once in one of the two suites and late in the
// other (a start plays half a minute alone).
const StartCase kStarts[] = {{0.0, 1.0}, {1.5, 0.0}, {3.0, 1.0}, {4.5, 0.0}};
INSTANTIATE_TEST_SUITE_P(CamHls, HlsStartDating, ::testing::ValuesIn(kStarts), CaseName);

class HlsStartMeteors : public ::testing::TestWithParam<StartCase> {};

// The same starts with the built-in detector over a sky of meteors every
// 4 s (none across a segment's end) and a blinking aircraft: each meteor
// of the backlog is found once at its length (within 10 % and a frame) or
// left out with a log line, those captured after the connect are found at
// their length, none is split, and no row shows no meteor of its own.
// Starting three segments behind the live edge, the backlog's meteors were
// saved short or twice or not at all, and the aircraft as false rows.
TEST_P(HlsStartMeteors, BacklogMeteorsAreWholeOrLeftOut)
{
    const StartCase c = GetParam();
    const UdpLossScenario scenario = HlsStartSky(5 * kSegmentSeconds + 2, kRate);
    TempDir dir;
    const UdpLossOutcome outcome = RunHlsStart(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario, kSegmentSeconds,
                                               {kInitial, c.phase, kInitial - 1, c.late});
    std::string lines;
    for (const std::string& line : outcome.sourceLines)
        lines += line + "\n";
    const bool toldLeftOut = lines.find("left out") != std::string::npos;
    // The backlog, and after a first segment that came late the next one's
    // last moments, which the clock dates before the link shows its delay
    // again: their meteors are whole or, with a log line, left out in whole
    // or in part.
    const double settled = kInitial * kSegmentSeconds + (c.late > 0 ? kSegmentSeconds : 0);
    int lostAfter = 0;
    for (std::size_t i = 0; i < outcome.scriptedStarts.size(); ++i) {
        const double start = outcome.scriptedStarts[i];
        const double scripted = outcome.scriptedDurations[i];
        const double tolerance = 0.1 * scripted + 1.0 / kRate;
        EXPECT_LE(outcome.events[i], 1) << "meteor at " << start << " s";
        if (start < settled) {
            const bool whole = outcome.events[i] > 0 && std::abs(outcome.durations[i] - scripted) <= tolerance;
            const bool leftOut = outcome.events[i] == 0 ? toldLeftOut : outcome.durations[i] < scripted && toldLeftOut;
            EXPECT_TRUE(whole || leftOut)
                << "meteor at " << start << " s: " << outcome.events[i] << " events, " << outcome.durations[i]
                << " s long\n"
                << lines;
            continue;
        }
        lostAfter += outcome.events[i] == 0 ? 1 : 0;
        if (outcome.events[i] > 0)
            EXPECT_NEAR(outcome.durations[i], scripted, tolerance)
                << "meteor at " << start << " s, dated " << outcome.starts[i] << " s";
    }
    // This sky's last meteor ends beside the blinking aircraft's path, which
    // once took it for a piece of the aircraft's track at every phase.
    EXPECT_EQ(lostAfter, 0);
    EXPECT_EQ(outcome.strays, 0) << ::testing::PrintToString(outcome.strayEvents);
    std::printf("%d of %d meteors found; %d strays\n%s", outcome.found, outcome.scripted, outcome.strays,
                lines.c_str());
}

const StartCase kMeteorStarts[] = {{0.0, 0.0}, {3.0, 0.0}, {1.5, 1.0}, {4.5, 1.0}};
INSTANTIATE_TEST_SUITE_P(CamHls, HlsStartMeteors, ::testing::ValuesIn(kMeteorStarts), CaseName);

}  // namespace
}  // namespace ov::test
