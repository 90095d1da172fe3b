// The FFmpeg camera plug-in on a lossy UDP MPEG-TS stream, through the real
// plug-in manager, a real camera and the built-in detector: pictures damaged
// by lost datagrams, and those that build on them, are not taken for sky.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TsPacing.h"
#include "UdpLossKit.h"
#include "plugins/PluginTestKit.h"
#include "support/FreeUdpPort.h"
#include "support/Polling.h"
#include "support/SkyVideo.h"
#include "support/SyntheticSky.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

// What a run came to, for a failure's message.
std::string Describe(const UdpLossOutcome& outcome)
{
    std::ostringstream text;
    text << outcome.found << " of " << outcome.scripted << " meteors found, " << outcome.wholeFound << " of the "
         << outcome.whole << " whose frames arrived whole, " << outcome.wholePicturesFound << " of the "
         << outcome.wholePictures << " whose pictures did; " << outcome.strays << " events at no meteor, "
         << outcome.repeats << " repeated; " << outcome.dropped << " of " << outcome.datagrams << " datagrams dropped, "
         << outcome.setAside << " damaged pictures, " << outcome.queueDrops
         << " frames dropped by a full ring, the sender waited " << outcome.waited << " s for the camera";
    for (const std::string& stray : outcome.strayEvents)
        text << "\n  event at no meteor: " << stray;
    for (const std::string& missed : outcome.missedWhole)
        text << "\n  whole meteor missed: " << missed;
    for (std::size_t i = 0; i < outcome.eventNotes.size(); ++i) {
        if (outcome.eventNotes[i].size() < 2)
            continue;
        text << "\n  meteor at " << outcome.scriptedStarts[i] << " s saved " << outcome.eventNotes[i].size()
             << " times:";
        for (const std::string& note : outcome.eventNotes[i])
            text << "\n    " << note;
    }
    return text.str();
}

// Thirty seconds of a 640×360 sky with seven scripted meteors, the drops
// seeded alike.
UdpLossScenario ThirtySeconds(int gopSize, double lossRate)
{
    UdpLossScenario scenario;
    scenario.seconds = 30;
    scenario.width = 640;
    scenario.height = 360;
    scenario.gopSize = gopSize;
    scenario.lossRate = lossRate;
    scenario.seed = 7;
    return scenario;
}

// Thirty seconds of a 640×360 sky with seven scripted meteors, a key frame
// every second, 0.6 % of the datagrams dropped. Delivered as decoded, the
// concealed pictures gave 2 to 9 false events in this clip (the same clip
// without loss gives none); kept from the detector as decoded (set aside,
// or passed on with the damaged blocks held still) they give none, and most
// meteors are still found.
TEST(LumenflowUdpLoss, DamagedPicturesAreNotTakenForSky)
{
    TempDir dir;
    const UdpLossOutcome outcome = RunUdpLoss(OV_SHIPPED_PLUGIN_DIR, dir.Path(), ThirtySeconds(25, 0.006));
    ASSERT_EQ(outcome.scripted, 7);
    ASSERT_GT(outcome.dropped, 20) << "of " << outcome.datagrams << " datagrams";

    const std::string counts = Describe(outcome);
    EXPECT_LE(outcome.FalseRows(), 1) << counts;
    EXPECT_GE(outcome.found, 4) << counts;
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
// as long as scripted, within 10 %. The sender paces the muxed stream by
// its clock references, so a B-frame anchor's data goes out before the
// frame's moment, and it pauses for a camera that falls behind while the
// stamps run on: a station that times frames by their stamps and their
// least delay may date the stream early by both (a loaded machine's waits
// gave -0.17 s against a data lead of 0.16 s).
TEST(LumenflowUdpLoss, AWholeStreamDatesEveryMeteorAsScripted)
{
    TempDir dir;
    UdpLossScenario scenario;
    scenario.seconds = 16;
    const UdpLossOutcome outcome = RunUdpLoss(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario);
    ASSERT_EQ(outcome.scripted, 3);
    EXPECT_EQ(outcome.found, outcome.scripted);
    EXPECT_EQ(outcome.FalseRows(), 0) << outcome.strays << " events at no meteor, " << outcome.repeats << " repeated";
    constexpr double kTolerance = 0.15;
    const double early = std::max(kTolerance, outcome.dataLead) + outcome.waited;
    for (size_t i = 0; i < outcome.timeErrors.size(); ++i) {
        const std::string said = "meteor " + std::to_string(i) + ": data lead " + std::to_string(outcome.dataLead) +
                                 " s, the sender waited " + std::to_string(outcome.waited) + " s";
        EXPECT_GE(outcome.timeErrors[i], -early) << said;
        EXPECT_LE(outcome.timeErrors[i], kTolerance) << said;
        EXPECT_NEAR(outcome.durationErrors[i], 0.0, 0.1) << said;
    }
}

// A stream at 0.3 % loss with a blinking aircraft crossing low in the frame
// (a slow mover whose track outlives the detector's time limit, so that the
// lossless stream never saves it), for key frames every second, every two
// seconds, and an x264 intra refresh (no key frame after the first; its
// recovery points are marked as key packets). Setting aside every picture
// up to the next key packet gave 8 to 9 false rows in these 30 s, nearly
// all on the aircraft's path, where the lossless stream gives none; with
// two-second key frames 2 of the 5 meteors whose frames all arrived were
// lost. Now at most three false rows, at least half of the meteors (the
// lossless stream finds all seven), and every meteor whose frames arrived
// whole but one, as every meteor whose pictures did (an earlier loss can
// garble a meteor's pictures though its own frames lost no data). With the
// intra refresh, where a loss comes every third of a second or so, nearly
// every picture is damaged (700 of 738): a whole meteor at 20 s was lost
// in every run while each loss put off the mending of the blocks held for
// the ones before, until a quarter of the sky was held still.
struct AircraftLossCase {
    const char* name;
    int gopSize;
    const char* x264Params;
};

void PrintTo(const AircraftLossCase& c, std::ostream* out)
{
    *out << c.name;
}

class LumenflowUdpLossAircraft : public ::testing::TestWithParam<AircraftLossCase> {};

TEST_P(LumenflowUdpLossAircraft, LossNeitherTurnsASlowMoverIntoMeteorsNorHidesWholeMeteors)
{
    TempDir dir;
    UdpLossScenario scenario = ThirtySeconds(GetParam().gopSize, 0.003);
    scenario.x264Params = GetParam().x264Params;
    scenario.aircraft = true;
    const UdpLossOutcome outcome = RunUdpLoss(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario);
    ASSERT_EQ(outcome.scripted, 7);
    ASSERT_GT(outcome.dropped, 10) << "of " << outcome.datagrams << " datagrams";

    const std::string counts = Describe(outcome);
    std::cout << counts << "\n";
    EXPECT_LE(outcome.FalseRows(), 3) << counts;
    EXPECT_GE(2 * outcome.found, outcome.scripted) << counts;
    EXPECT_GE(outcome.wholeFound, outcome.whole - 1) << counts;
    EXPECT_GE(outcome.wholePicturesFound, outcome.wholePictures - 1) << counts;
    EXPECT_GT(outcome.setAside, 0);
}

// A lossy stream is decoded without frame threads, whose error flags
// landed on one damaged picture or the next from run to run: these gave 0
// to 4 false rows and now and then missed a whole meteor, about one run in
// four. What a loss does to the detector's pictures is now alike in every
// run; the frame clock's timing of the stream's first second still varies
// with the machine's load (an aircraft row at 0.3 s in some runs; with
// the intra refresh, one at 1.2 s in most).
// bench_cam_udp_loss plays the same rows.
INSTANTIATE_TEST_SUITE_P(Streams, LumenflowUdpLossAircraft,
                         ::testing::Values(AircraftLossCase{"KeyFrameEverySecond", 25, ""},
                                           AircraftLossCase{"KeyFrameEveryTwoSeconds", 50, ""},
                                           AircraftLossCase{"IntraRefresh", 25, "intra-refresh=1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A poor link: 1 % or 3 % of the datagrams lost, key frames every second and
// every two seconds, the blinking aircraft crossing low. Loss may cost the
// meteors whose pictures did not arrive whole, but it invents none and
// splits none: no more false rows than the lossless stream (none) plus
// three, no meteor saved twice, and every meteor whose pictures arrived
// whole found but one. Before, a blotch of damage began a track that the
// next meteor continued, and the meteor was rejected for the bend; a frame
// the clock timed a millisecond after the one before rejected another for
// uneven speed. At 3 % loss most pictures are damaged and most meteors
// lost, and the aircraft's blinks that damage did not hide came out one by
// one as slow meteors (3 and 4 false rows): nothing tied them to its path.
// A slow piece with unseen time around it is no meteor now.
struct HeavyLossCase {
    const char* name;
    int gopSize;
    double lossRate;
};

void PrintTo(const HeavyLossCase& c, std::ostream* out)
{
    *out << c.name;
}

class LumenflowUdpHeavyLoss : public ::testing::TestWithParam<HeavyLossCase> {};

TEST_P(LumenflowUdpHeavyLoss, LossInventsAndSplitsNoMeteor)
{
    TempDir dir;
    UdpLossScenario scenario = ThirtySeconds(GetParam().gopSize, GetParam().lossRate);
    scenario.aircraft = true;
    const UdpLossOutcome outcome = RunUdpLoss(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario);
    ASSERT_EQ(outcome.scripted, 7);
    const std::string counts = Describe(outcome);
    std::cout << counts << "\n";
    EXPECT_LE(outcome.strays, 3) << counts;
    EXPECT_EQ(outcome.repeats, 0) << counts;
    EXPECT_GE(outcome.wholePicturesFound, outcome.wholePictures - 1) << counts;
    EXPECT_GT(outcome.setAside, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, LumenflowUdpHeavyLoss,
                         ::testing::Values(HeavyLossCase{"OnePercentKeyFrameEverySecond", 25, 0.01},
                                           HeavyLossCase{"OnePercentKeyFrameEveryTwoSeconds", 50, 0.01},
                                           HeavyLossCase{"ThreePercentKeyFrameEverySecond", 25, 0.03},
                                           HeavyLossCase{"ThreePercentKeyFrameEveryTwoSeconds", 50, 0.03}),
                         [](const auto& info) { return std::string(info.param.name); });


// Sends a TS stream to a loopback port at the pace of its clock references,
// from a thread of its own, once a socket listens there.
class PacedSender {
public:
    PacedSender(std::vector<uint8_t> ts, int port) : ts_(std::move(ts)), datagrams_(CutIntoDatagrams(ts_, 25))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_.sin_port = htons(static_cast<uint16_t>(port));
        thread_ = std::thread([this, port] {
            while (!stop_ && !UdpPortBound(port))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto start = std::chrono::steady_clock::now();
            for (const TsDatagram& d : datagrams_) {
                if (stop_)
                    return;
                std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(d.due)));
                sendto(fd_, &ts_[d.offset], d.size, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
            }
        });
    }
    ~PacedSender()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    PacedSender(const PacedSender&) = delete;
    PacedSender& operator=(const PacedSender&) = delete;

private:
    std::vector<uint8_t> ts_;
    std::vector<TsDatagram> datagrams_;
    int fd_ = -1;
    sockaddr_in to_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A live UDP stream's first second is read by the opening probes (the
// format's and the first picture's) before any picture is handed on, and
// the demuxer then hands its packets on at once. Each of their frames
// arrived when its data did, as the sender sent them: about as far apart as
// their stamps (a busy machine may read some of them together; the
// decoder's reordering moves each by up to 0.2 s). Timed by their
// hand-over, the first second's frames came within 0.16 s, up to a second
// late, and the frame clock put most of them a millisecond apart.
TEST(LumenflowUdpArrivals, TheOpeningProbesFramesArriveWhenTheirDataDid)
{
    TempDir dir;
    SkyOptions options;
    options.width = 320;
    options.height = 180;
    options.fps = 25;
    options.seed = 5;
    const SyntheticSky sky(options);
    VideoWriteOptions video;
    video.fps = 25;
    video.gopSize = 25;
    const auto clip = dir / "sky.ts";
    WriteSkyVideo(sky, clip, 10 * 25, video);
    std::ifstream in(clip, std::ios::binary);
    std::vector<uint8_t> ts{std::istreambuf_iterator<char>(in), {}};

    struct Frame {
        double stamp;
        double arrival;
    };
    struct Frames {
        std::mutex mutex;
        std::vector<Frame> frames;
    } seen;
    const auto onFrame = [](void* user, const uint8_t*, int32_t, int32_t, int32_t, FrameFormat, int64_t stamp,
                            int64_t held) {
        auto& s = *static_cast<Frames*>(user);
        const double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        const std::lock_guard lock(s.mutex);
        s.frames.push_back({static_cast<double>(stamp) / 1e6, now - static_cast<double>(held) / 1e6});
    };
    ShippedPlugins plugins;
    const CamPluginApiV1& cam = plugins.Camera("LIBAV");
    const int port = FreeUdpPort();
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    PacedSender sender(std::move(ts), port);
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(cam.create(&ctx), PluginStatus::Ok);
    ASSERT_EQ(cam.open(ctx, url.c_str(), 0, 0, 0, "{}"), PluginStatus::Ok) << cam.get_last_error(ctx);
    ASSERT_EQ(cam.start_arrived(ctx, onFrame, [](void*, int32_t) {}, &seen), PluginStatus::Ok);
    const auto count = [&] {
        const std::lock_guard lock(seen.mutex);
        return seen.frames.size();
    };
    EXPECT_TRUE(WaitFor([&] { return count() >= 6 * 25; }, 60, std::chrono::milliseconds(20))) << count();
    cam.stop(ctx);
    cam.destroy(ctx);

    const std::lock_guard lock(seen.mutex);
    ASSERT_GE(seen.frames.size(), 6u * 25);
    // The frames of the first second of stamps: handed on together, they
    // arrived as they were sent, about as far apart as their stamps.
    const double first = seen.frames.front().stamp;
    double stampFrom = 1e18, stampTo = -1e18, arrivalFrom = 1e18, arrivalTo = -1e18;
    for (const Frame& f : seen.frames) {
        if (f.stamp >= first + 1.0)
            continue;
        stampFrom = std::min(stampFrom, f.stamp);
        stampTo = std::max(stampTo, f.stamp);
        arrivalFrom = std::min(arrivalFrom, f.arrival);
        arrivalTo = std::max(arrivalTo, f.arrival);
    }
    ASSERT_GT(stampTo - stampFrom, 0.5);
    EXPECT_GT(arrivalTo - arrivalFrom, 0.5 * (stampTo - stampFrom))
        << "the frames of " << stampTo - stampFrom << " s of stamps arrived within " << arrivalTo - arrivalFrom
        << " s";
}

}  // namespace
}  // namespace ov::test
