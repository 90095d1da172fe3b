// An HLS camera through the shipped FFmpeg plug-in, the real plug-in
// manager and a camera: a source the station fetches at its own pace waits
// for the detector rather than drop frames, and its frames are dated after
// their capture.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/CamPlugin.h"
#include "CamTestKit.h"
#include "plugins/HlsServer.h"
#include "plugins/PluginTestKit.h"
#include "support/LogCapture.h"
#include "support/Polling.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

constexpr int kSegmentSeconds = 6;
constexpr int kFps = 10;
constexpr int kFramesPerSegment = kSegmentSeconds * kFps;


// An HLS camera's segments (60 frames each) come downloaded at once, far
// more than the station's ring of frames holds, and a detector slower than
// the decoder: every frame is detected and none dropped, as the plug-in's
// capture waits for the detector.
TEST(CamHls, EveryFrameOfAnHlsSegmentBurstIsDetected)
{
    LogCapture log;
    TempDir dir;
    HlsServer server(SkySegments(dir.Path(), "sky", 1, 9, kSegmentSeconds, kFps), kSegmentSeconds);
    ShippedPlugins plugins;
    const auto* entry = plugins.manager.cameras.Get("LIBAV");
    ASSERT_NE(entry, nullptr);
    const CamCfg cfg = HlsCamera(server.Url(), kFps);
    auto script = std::make_shared<BackendScript>();
    script->duringFrame = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    CamPlugin cam(cfg, nullptr, StationCfg(), *entry, std::make_unique<ScriptedBackend>(script));
    cam.PrepareStart();
    ASSERT_TRUE(cam.Start()) << cam.LastStartFailure();
    // Three segments' frames (after the first segment's, which come before
    // any shows the link's delay and are left out).
    const bool all = WaitFor([&] { return script->FramesSeen() >= 3 * kFramesPerSegment - 1; }, 60);
    cam.Stop(true);
    EXPECT_TRUE(all) << script->FramesSeen() << " frames detected";
    EXPECT_EQ(cam.frameQueueDrops.load(), 0u) << script->FramesSeen() << " frames detected";
    EXPECT_FALSE(log.ContainsFragment("Frame queue full")) << ::testing::PrintToString(log.Texts());
}

// A station too slow for its HLS stream: the server publishes eight
// segments at once, and the segments the camera would read next left the
// playlist before it read them. Each of their frames counts as dropped,
// the log tells the count at warning level, and the detector goes on with
// the frames after them.
TEST(CamHls, FramesOfSegmentsReadTooLateCountAsDropped)
{
    // Segments go on being published after the jump: a station that reads
    // fast has its frames after the skip before the test counts them.
    constexpr int kSeconds = 2, kCount = 24, kPerSegment = kSeconds * kFps;
    LogCapture log;
    TempDir dir;
    HlsServer server(SkySegments(dir.Path(), "skip", 3, kCount, kSeconds, kFps), kSeconds);
    ShippedPlugins plugins;
    const auto* entry = plugins.manager.cameras.Get("LIBAV");
    ASSERT_NE(entry, nullptr);
    auto script = std::make_shared<BackendScript>();
    CamPlugin cam(HlsCamera(server.Url(), kFps), nullptr, StationCfg(), *entry,
                  std::make_unique<ScriptedBackend>(script));
    cam.PrepareStart();
    ASSERT_TRUE(cam.Start()) << cam.LastStartFailure();
    const bool early = WaitFor([&] { return script->FramesSeen() >= 4 * kPerSegment - 1; }, 30);
    server.Jump(8);
    // Then a segment's frames after the skip.
    const bool skips = early && WaitFor([&] { return cam.frameQueueDrops.load() > 0; }, 30);
    const int seen = script->FramesSeen();
    const bool later = skips && WaitFor([&] { return script->FramesSeen() >= seen + kPerSegment; }, 30);
    cam.Stop(true);
    ASSERT_TRUE(early && later) << script->FramesSeen() << " frames; " << ::testing::PrintToString(log.Texts());
    std::vector<int> fetched = server.Fetched();
    std::sort(fetched.begin(), fetched.end());
    fetched.erase(std::unique(fetched.begin(), fetched.end()), fetched.end());
    const int skipped = fetched.back() - fetched.front() + 1 - static_cast<int>(fetched.size());
    ASSERT_GT(skipped, 0) << "the server's jump skipped nothing";
    EXPECT_EQ(cam.frameQueueDrops.load(), static_cast<uint64_t>(skipped * kPerSegment));
    EXPECT_TRUE(log.ContainsFragment("Source of cam id=5 name='hls' went on without " +
                                     std::to_string(skipped * kPerSegment) +
                                     " frames the station read too late: dropped"))
        << ::testing::PrintToString(log.Texts(spdlog::level::warn));
    EXPECT_TRUE(log.ContainsFragment("stream lost; handing on the meteors the detector holds"))
        << ::testing::PrintToString(log.Texts());
}

// Unix seconds, as the camera dates its frames.
double WallNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each frame the detector was given, from the second segment on (the first
// comes at once, before any frame shows the link's delay), dated no earlier
// than its capture and no later than a segment and a playlist reload after
// it. Frame k was captured k frame intervals after the first, whose segment
// of `seconds` ended at `firstEnds`; the picture the open's probe took may
// be missing, which dates each a frame late. The first segment's frames
// after its first came at once: they are left out of detection, as the log
// tells.
void ExpectDatedAfterCapture(const LogCapture& log, const BackendScript& script, double firstEnds, int seconds,
                             int rate)
{
    const int leftOut = FramesLeftOut(log.Texts());
    const int lastRestart = script.restartsBefore.empty() ? 0 : script.restartsBefore.back();
    for (int k = 0; k < static_cast<int>(script.times.size()); ++k) {
        const StreamFrameSpan span = StreamFrameOf(k, leftOut, lastRestart);
        if (span.earliest < seconds * rate)
            continue;
        const double time = script.times[static_cast<std::size_t>(k)];
        EXPECT_GE(time - (firstEnds - seconds + static_cast<double>(span.earliest) / rate), -0.02) << "frame " << k;
        EXPECT_LE(time - (firstEnds - seconds + static_cast<double>(span.latest) / rate), 2.0 * seconds + 0.5)
            << "frame " << k;
    }
}

// Plays the stream `server` serves through the shipped plug-in and a camera
// of `rate` frames a second with a scripted back-end until it was given
// `frames` frames, and checks each was dated after its capture (see
// ExpectDatedAfterCapture).
void PlayHlsCamera(const HlsServer& server, int rate, int frames, const LogCapture& log, double firstEnds,
                   int seconds)
{
    ShippedPlugins plugins;
    const auto* entry = plugins.manager.cameras.Get("LIBAV");
    ASSERT_NE(entry, nullptr);
    auto script = std::make_shared<BackendScript>();
    CamPlugin cam(HlsCamera(server.Url(), rate), nullptr, StationCfg(), *entry,
                  std::make_unique<ScriptedBackend>(script));
    cam.PrepareStart();
    ASSERT_TRUE(cam.Start()) << cam.LastStartFailure();
    const bool all = WaitFor([&] { return script->FramesSeen() >= frames; }, 90);
    cam.Stop(true);
    ASSERT_TRUE(all) << script->FramesSeen() << " frames detected; " << ::testing::PrintToString(log.Texts());
    const std::lock_guard lock(script->mutex);
    ExpectDatedAfterCapture(log, *script, firstEnds, seconds, rate);
}

// A live HLS camera of 6 s segments at 25 fps, each published once its
// last frame is captured: every frame after the first segment (whose
// frames come at once, before any shows the link's delay) is dated no
// earlier than its capture and no later than a segment and a playlist
// reload after it. Segments cut at x264's scene cuts ran up to 2.8 s past
// the pace they were published at, so a segment was out before its last
// frame was captured, and 294 of these 300 frames were dated up to 1.1 s
// before their capture.
TEST(CamHls, AnHlsCameraDatesEachFrameAfterItsCapture)
{
    constexpr int kSeconds = 6, kRate = 25, kCount = 6;
    LogCapture log;
    TempDir dir;
    std::vector<std::string> segments = SkySegments(dir.Path(), "sky", 1, kCount, kSeconds, kRate);
    // The first segment, out at once, ends now.
    const double firstEnds = WallNow();
    HlsServer server(std::move(segments), kSeconds, 1);
    // The decoder holds the last pictures of a stream until more comes, and
    // the first segment's may be left out.
    PlayHlsCamera(server, kRate, (kCount - 4) * kSeconds * kRate, log, firstEnds, kSeconds);
}

// A live HLS camera whose packager answers its first four segments a second
// and a half late and the later ones at once: the fourth comes sooner after its
// publication than any before, after the stream's first 20 s. Every frame
// handed to detection from the second segment on is dated no earlier than
// half a second before its capture and no later than a segment, a reload
// and the late answer after it, and frames follow each other at their
// stamps' step (a frame left out leaves a longer step, never a shorter
// one). The clock had dated the last 1.5 s of the fourth segment at their
// arrivals, a few milliseconds apart, and handed them to detection so.
TEST(CamHls, ASegmentFetchedSoonerThanAnyBeforeKeepsItsFramesApart)
{
    constexpr int kSeconds = 6, kRate = 25, kCount = 7;
    constexpr double kLate = 1.5;
    LogCapture log;
    TempDir dir;
    std::vector<std::string> segments = SkySegments(dir.Path(), "sooner", 4, kCount, kSeconds, kRate);
    // The first segment, out at once, ends now.
    const double firstEnds = WallNow();
    HlsServer server(std::move(segments), kSeconds, 1);
    for (int index = 0; index <= 3; ++index)
        server.AnswerLate(index, kLate);
    ShippedPlugins plugins;
    const auto* entry = plugins.manager.cameras.Get("LIBAV");
    ASSERT_NE(entry, nullptr);
    auto script = std::make_shared<BackendScript>();
    CamPlugin cam(HlsCamera(server.Url(), kRate), nullptr, StationCfg(), *entry,
                  std::make_unique<ScriptedBackend>(script));
    cam.PrepareStart();
    ASSERT_TRUE(cam.Start()) << cam.LastStartFailure();
    // Up to the last segment, read within a reload of its publication.
    const double end = firstEnds + (kCount - 1) * kSeconds + kSeconds + 2.0;
    while (WallNow() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cam.Stop(true);
    for (int index = 1; index < kCount; ++index)
        std::printf("segment %d fetched %.3f s after its publication\n", index, server.FetchLag(index));
    ASSERT_LT(server.FetchLag(4), server.FetchLag(3) - 0.5) << "the fourth segment came no sooner";
    const int leftOut = FramesLeftOut(log.Texts());
    const std::lock_guard lock(script->mutex);
    const int seen = static_cast<int>(script->times.size());
    ASSERT_GE(seen + leftOut, (kCount - 2) * kSeconds * kRate) << ::testing::PrintToString(log.Texts());
    const double origin = firstEnds - kSeconds;
    int early = 0, lateFrames = 0, squeezed = 0;
    double earliest = 1e9, latest = -1e9, shortest = 1e9;
    for (int k = 0; k < seen; ++k) {
        // Frame k is stream frame k at the earliest and k and every frame
        // left out (and the probe's picture) at the latest.
        const double time = script->times[static_cast<std::size_t>(k)];
        const double ahead = time - (origin + static_cast<double>(k) / kRate);
        const double behind = time - (origin + static_cast<double>(k + leftOut + 1) / kRate);
        if (k + leftOut + 1 < kSeconds * kRate)
            continue;  // the first segment's
        earliest = std::min(earliest, ahead);
        latest = std::max(latest, behind);
        early += ahead < -0.5 ? 1 : 0;
        lateFrames += behind > kSeconds + kLate + 0.5 ? 1 : 0;
        if (k > 0) {
            const double step = time - script->times[static_cast<std::size_t>(k - 1)];
            shortest = std::min(shortest, step);
            squeezed += step < 0.5 / kRate ? 1 : 0;
        }
    }
    EXPECT_EQ(early, 0) << "of " << seen << " frames; earliest " << earliest << " s";
    EXPECT_EQ(lateFrames, 0) << "of " << seen << " frames; latest " << latest << " s";
    EXPECT_EQ(squeezed, 0) << "of " << seen << " frames; shortest step " << shortest << " s";
    std::printf("%d frames seen, %d left out; dated %+.3f .. %+.3f s off capture; shortest step %.3f s\n", seen,
                leftOut, earliest, latest, shortest);
}

// A live HLS camera whose encoder starts a new piece every 12 s (stamps
// from 0, marked as a discontinuity), as some packagers do: each piece's
// frames are dated after their capture and within a segment and a reload
// of it, as they are without the breaks, and no lossless join is told as
// damage.
TEST(CamHls, AnHlsCameraKeepsItsTimesAcrossDiscontinuities)
{
    constexpr int kSeconds = 6, kRate = 25, kPieces = 3, kPerPiece = 2;
    LogCapture log;
    TempDir dir;
    std::vector<std::string> segments;
    for (int piece = 0; piece < kPieces; ++piece) {
        auto cut = SkySegments(dir.Path(), "piece" + std::to_string(piece), 10 + piece, kPerPiece, kSeconds, kRate);
        segments.insert(segments.end(), cut.begin(), cut.end());
    }
    const double firstEnds = WallNow();
    HlsServer server(std::move(segments), kSeconds, 1);
    server.SetDiscontinuities({2, 4});
    // The decoder holds the last pictures of a stream until more comes, and
    // the first segment's may be left out.
    PlayHlsCamera(server, kRate, (kPieces * kPerPiece - 2) * kSeconds * kRate, log, firstEnds, kSeconds);
    EXPECT_FALSE(log.ContainsFragment("damaged pictures")) << ::testing::PrintToString(log.Texts());
}

}  // namespace
}  // namespace ov::test
