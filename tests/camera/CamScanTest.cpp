// Scanning a real video file through the shared test camera plug-in, whose
// scan_file decodes it with the FFmpeg libraries, into a scripted back-end.
#include "CamTestKit.h"
#include "camera/CamPlugin.h"
#include "camera/FileScanRules.h"
#include "detector/BuiltinDetectorBackend.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"
#include "support/SkyVideo.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

namespace ov::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kClipFrames = 100;

class CamScan : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LogCapture quiet;
        dir_ = new TempDir();
        SkyOptions options;
        options.width = 64;
        options.height = 48;
        options.fps = 25;
        options.starCount = 5;
        SyntheticSky sky(options);
        WriteSkyVideo(sky, *dir_ / "clip.mp4", kClipFrames);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        manager_.LoadDir(OV_TEST_SCAN_CAMERA_PLUGIN_DIR);
        ASSERT_NE(manager_.cameras.Get("TESTSCAN"), nullptr);
        cfg_.id = 6;
        cfg_.name = "file";
        cfg_.fps = 25;
        cfg_.device = Clip("clip.mp4", "");
    }

    // The suite's clip under `name`, with `script` as its scan script when
    // not empty.
    static std::string Clip(const std::string& name, const std::string& script)
    {
        const fs::path path = *dir_ / name;
        if (!fs::exists(path))
            fs::copy_file(*dir_ / "clip.mp4", path);
        if (!script.empty())
            WriteFile(path.string() + ".scan.json", script);
        return path.string();
    }

    std::unique_ptr<CamPlugin> Make(const CameraRegistry::Entry* entry = nullptr)
    {
        return std::make_unique<CamPlugin>(cfg_, &queue_, StationCfg(),
                                           entry != nullptr ? *entry : *manager_.cameras.Get("TESTSCAN"),
                                           std::make_unique<ScriptedBackend>(script_));
    }

    std::vector<MeteorPtr> Scan(CamPlugin& cam, bool enqueue = true, const std::function<void(float)>& progress = {},
                                const std::atomic<bool>* cancel = nullptr, const int64_t* startTime = nullptr)
    {
        return cam.Detect(enqueue, progress, cancel, startTime);
    }

    static TempDir* dir_;
    PluginManager manager_;
    CamCfg cfg_;
    MeteorQueue queue_;
    std::shared_ptr<BackendScript> script_ = std::make_shared<BackendScript>();
};
TempDir* CamScan::dir_ = nullptr;

TEST_F(CamScan, EveryDecodedFrameReachesTheBackEndAtItsFileTime)
{
    auto cam = Make();
    const int64_t start = 1700000000;
    LogCapture log;
    EXPECT_TRUE(Scan(*cam, true, {}, nullptr, &start).empty());
    ASSERT_EQ(script_->times.size(), static_cast<size_t>(kClipFrames));
    EXPECT_DOUBLE_EQ(script_->times[0], 1700000000.0);
    EXPECT_DOUBLE_EQ(script_->times[25], 1700000001.0);  // the stream's 25 frames a second
    EXPECT_EQ(script_->finishCalls, 1);
    EXPECT_EQ(script_->clearCalls, 0);
    EXPECT_TRUE(log.Contains("CamPlugin file candidates source=" + cfg_.device + " raw=0 after_merge=0"));
}

TEST_F(CamScan, FrameTimesFollowTheReportedBirthTimeAndRate)
{
    const struct {
        const char* script;
        int64_t startTime;
        double frame99;
    } cases[] = {
        {R"({"fps":50,"birth_time":1600000000})", 1700000000, 1600000000 + 1.98},  // birth time wins
        {R"({"fps":50})", 0, 1.98},                                                // no base: from 0
        {R"({"fps":5000})", 1700000000, 1700000000 + 99 / 25.0},                   // beyond 1000: 25
        {R"({"fps":-3})", -5, 99 / 25.0},
    };
    int n = 0;
    for (const auto& c : cases) {
        cfg_.device = Clip("times" + std::to_string(n++) + ".mp4", c.script);
        script_ = std::make_shared<BackendScript>();
        auto cam = Make();
        Scan(*cam, false, {}, nullptr, &c.startTime);
        ASSERT_EQ(script_->times.size(), static_cast<size_t>(kClipFrames)) << c.script;
        EXPECT_NEAR(script_->times[99], c.frame99, 1e-6) << c.script;
    }
}

TEST_F(CamScan, SendsTheWholeFileOptionsBeforeScanning)
{
    const struct {
        float bufferTime;
        int32_t fps;
        const char* count;
    } cases[] = {{1.0f, 30, "30"}, {0.2f, 25, "10"}, {5.0f, 30, "60"}, {1.0f, 0, "25"}};
    for (const auto& c : cases) {
        cfg_.bufferTime = c.bufferTime;
        cfg_.fps = c.fps;
        script_ = std::make_shared<BackendScript>();
        auto cam = Make();
        const size_t construction = script_->options.size();
        Scan(*cam, false);
        const std::vector<std::pair<std::string, std::string>> sent(script_->options.begin() + construction,
                                                                    script_->options.end());
        EXPECT_EQ(sent, FileScanDetectorOptions(cfg_));
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"FrameBufferCount", c.count}));
        EXPECT_EQ(sent.back(), (std::pair<std::string, std::string>{"result_mode", "finish"}));
    }
}

TEST_F(CamScan, PiecesAreMergedNumberedAndQueued)
{
    // Three pieces of one meteor: two out of frames (the later first), one
    // left at the end.
    script_->frames.resize(40);
    script_->frames[10] = {MakeMeteor(11.6, 0.3, 300, 100, 400, 100)};
    script_->frames[20] = {MakeMeteor(10.0, 0.5, 100, 100, 200, 100)};
    script_->finish = {MakeMeteor(10.8, 0.5, 205, 100, 295, 100)};
    cfg_.device = Clip("pieces.mp4", R"({"fps":50})");
    auto cam = Make();
    LogCapture log;
    const auto found = Scan(*cam);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_DOUBLE_EQ(found[0]->eventTime, 10.0);
    EXPECT_EQ(found[0]->beginX, 100);
    EXPECT_EQ(found[0]->endX, 400);
    EXPECT_EQ(found[0]->camid, 6);
    EXPECT_EQ(found[0]->fps, 50.0f);
    EXPECT_TRUE(log.Contains("CamPlugin file candidates source=" + cfg_.device + " raw=3 after_merge=1"));
    const auto queued = Drain(queue_);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], found[0]);
}

TEST_F(CamScan, CandidatesOfDifferentCompactnessStayApart)
{
    auto a = MakeMeteor(10.0, 0.5, 100, 100, 200, 100);
    auto b = MakeMeteor(10.6, 0.5, 205, 100, 295, 100);
    b->bboxCompact = true;
    script_->finish = {b, a};
    auto cam = Make();
    const auto found = Scan(*cam);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], a);  // sorted by event time
    EXPECT_EQ(Drain(queue_).size(), 2u);
}

TEST_F(CamScan, WithoutEnqueueNothingIsQueued)
{
    script_->finish = {MakeMeteor(1.0, 0.5, 10, 10, 40, 10)};
    auto cam = Make();
    EXPECT_EQ(Scan(*cam, false).size(), 1u);
    EXPECT_TRUE(Drain(queue_).empty());
}

TEST_F(CamScan, CancelBeforeTheCallStopsAtOnce)
{
    script_->finish = {MakeMeteor(1.0, 0.5, 10, 10, 40, 10)};
    auto cam = Make();
    const std::atomic<bool> cancel{true};
    LogCapture log;
    EXPECT_TRUE(Scan(*cam, true, {}, &cancel).empty());
    EXPECT_TRUE(script_->times.empty());
    EXPECT_EQ(script_->clearCalls, 1);
    EXPECT_EQ(script_->finishCalls, 0);
    EXPECT_TRUE(Drain(queue_).empty());
    EXPECT_TRUE(log.Contains("CamPlugin: file scan cancelled for '" + cfg_.device + "' (type=TESTSCAN)"));
    EXPECT_TRUE(log.Contains("CamPlugin file candidates source=" + cfg_.device + " raw=0 after_merge=0"));
}

TEST_F(CamScan, CancelDuringTheScanHandsOnTheMeteorsAlreadyComplete)
{
    // Two complete meteors, far apart, out of time order; two pieces of a
    // third; one complete that the back-end still held at the stop; and one
    // still in flight, which the stop drops.
    script_->frames.resize(5);
    script_->frames[3] = {MakeMeteor(3.12, 0.04, 10, 10, 20, 10), MakeMeteor(0.04, 0.04, 500, 400, 510, 400)};
    script_->frames[4] = {MakeMeteor(1.0, 0.5, 100, 100, 200, 100), MakeMeteor(1.8, 0.5, 205, 100, 295, 100)};
    script_->stopped = {MakeMeteor(0.1, 0.1, 300, 300, 330, 300)};
    script_->finish = {MakeMeteor(5.0, 0.5, 10, 10, 40, 10)};
    cfg_.device = Clip("cancel.mp4", R"({"wait_cancel_after":10})");
    auto cam = Make();
    std::atomic<bool> cancel{false};
    int reports = 0;
    LogCapture log;
    const auto found = Scan(
        *cam, true,
        [&](float) {
            if (++reports == 10)
                cancel = true;
        },
        &cancel);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_DOUBLE_EQ(found[0]->eventTime, 0.04);  // sorted and merged as at the end of a file
    EXPECT_DOUBLE_EQ(found[1]->eventTime, 0.1);
    EXPECT_EQ(found[1]->camid, 6);
    EXPECT_EQ(found[1]->fps, 25.0f);
    EXPECT_DOUBLE_EQ(found[2]->eventTime, 1.0);
    EXPECT_EQ(found[2]->endX, 295);
    EXPECT_DOUBLE_EQ(found[3]->eventTime, 3.12);
    EXPECT_EQ(script_->times.size(), 10u);
    EXPECT_EQ(script_->stopCalls, 1);
    EXPECT_EQ(script_->clearCalls, 1);
    EXPECT_EQ(script_->finishCalls, 0);
    EXPECT_EQ(Drain(queue_), found);
    EXPECT_TRUE(log.Contains("CamPlugin: file scan cancelled for '" + cfg_.device + "' (type=TESTSCAN)"));
    EXPECT_TRUE(log.Contains("CamPlugin file candidates source=" + cfg_.device + " raw=5 after_merge=4"));
}

TEST_F(CamScan, FailedScanIsStillFinishedAndQueued)
{
    script_->finish = {MakeMeteor(1.0, 0.5, 10, 10, 40, 10)};
    cfg_.device = Clip("fail.mp4", R"({"fail_after":20})");
    auto cam = Make();
    LogCapture log;
    EXPECT_EQ(Scan(*cam).size(), 1u);
    EXPECT_EQ(script_->times.size(), 20u);
    EXPECT_EQ(script_->finishCalls, 1);
    EXPECT_EQ(Drain(queue_).size(), 1u);
    EXPECT_EQ(log.Texts(spdlog::level::err),
              std::vector<std::string>{"CamPlugin: file scan failed for '" + cfg_.device +
                                       "' (type=TESTSCAN, status=4, error=commanded failure)"});
}

TEST_F(CamScan, UnreadableFileIsAFailedScan)
{
    cfg_.device = (*dir_ / "missing.mp4").string();
    auto cam = Make();
    LogCapture log;
    EXPECT_TRUE(Scan(*cam).empty());
    EXPECT_EQ(script_->finishCalls, 1);
    const auto errors = log.Texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(
        errors[0].rfind(
            "CamPlugin: file scan failed for '" + cfg_.device + "' (type=TESTSCAN, status=4, error=cannot decode", 0),
        0u)
        << errors[0];
}

TEST_F(CamScan, ProgressIsPassedOn)
{
    auto cam = Make();
    std::vector<float> fractions;
    Scan(*cam, false, [&](float f) { fractions.push_back(f); });
    ASSERT_EQ(fractions.size(), static_cast<size_t>(kClipFrames));
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_FLOAT_EQ(fractions.back(), 1.0f);
}

TEST_F(CamScan, PluginWithoutScanningOrContextScansNothing)
{
    CameraRegistry::Entry noScan = *manager_.cameras.Get("TESTSCAN");
    noScan.api.scan_file = nullptr;
    {
        auto cam = Make(&noScan);
        const size_t construction = script_->options.size();
        LogCapture log;
        EXPECT_TRUE(Scan(*cam).empty());
        EXPECT_TRUE(cam->ScanFailed());
        EXPECT_EQ(log.Texts(spdlog::level::err),
                  std::vector<std::string>{"CamPlugin: plugin 'TESTSCAN' does not support file scanning; cannot scan '" +
                                           cfg_.device + "'"});
        EXPECT_EQ(script_->options.size(), construction);  // nothing sent
    }
    {
        CameraRegistry::Entry noCreate = *manager_.cameras.Get("TESTSCAN");
        noCreate.api.create = nullptr;
        LogCapture quiet;
        auto cam = Make(&noCreate);
        LogCapture log;
        EXPECT_TRUE(Scan(*cam).empty());
        EXPECT_TRUE(cam->ScanFailed());
        EXPECT_EQ(log.Texts(spdlog::level::err),
                  std::vector<std::string>{"CamPlugin: no context in Detect(); cannot scan '" + cfg_.device + "'"});
    }
    EXPECT_TRUE(script_->times.empty());
    EXPECT_EQ(script_->finishCalls, 0);
}

// The demo's synthetic night (960x540, 12 s, four meteors, an aircraft and a
// flash, made by the demo's own tool) and `copies` of it back to back,
// joined by FFmpeg's concat demuxer without re-encoding; made once per
// process.
std::string DemoNight(int copies)
{
    static TempDir* dir = nullptr;
    if (dir == nullptr) {
        dir = new TempDir();
        const std::string generate =
            std::string("'") + OV_DEMO_SKY_TOOL + "' generate '" + (*dir / "demo").string() + "' > /dev/null";
        if (std::system(generate.c_str()) != 0)
            throw std::runtime_error("cannot run " + generate);
    }
    const fs::path night = *dir / "demo/sky.mp4";
    if (copies == 1)
        return night.string();
    const fs::path joined = *dir / ("night" + std::to_string(copies) + ".mp4");
    if (!fs::exists(joined)) {
        std::string list;
        for (int i = 0; i < copies; ++i)
            list += "file '" + night.string() + "'\n";
        WriteFile(*dir / "list.txt", list);
        const std::string concat = "ffmpeg -v error -y -f concat -safe 0 -i '" + (*dir / "list.txt").string() +
                                   "' -c copy '" + joined.string() + "'";
        if (std::system(concat.c_str()) != 0)
            throw std::runtime_error("cannot run " + concat);
    }
    return joined.string();
}

constexpr size_t kDemoMeteors = 4;
constexpr double kDemoRate = 25.0;
// Seconds of video a candidate may wait after its end: the detector holds a
// meteor for the camera's "timeLimit" (5 s) in case its track goes on, and
// an object still tracked (the aircraft, itself at most "timeLimit" long)
// may start a meteor that reaches back that far. 7.2 s on the demo night.
constexpr double kHeldAtMost = 10.0;

// What the test compares of a candidate: its times and positions.
struct Placed {
    double eventTime, duration;
    int32_t beginX, beginY, endX, endY;
    int64_t left, top, right, bottom;
    bool operator==(const Placed&) const = default;
};

Placed Place(const Meteor& m)
{
    return {m.eventTime, m.duration, m.beginX, m.beginY, m.endX, m.endY, m.bbox.left, m.bbox.top, m.bbox.right,
            m.bbox.bottom};
}

void PrintTo(const Placed& p, std::ostream* os)
{
    *os << p.eventTime << "+" << p.duration << "s (" << p.beginX << "," << p.beginY << ")->(" << p.endX << ","
        << p.endY << ")";
}

// What the back-end handed out during one scan.
struct Recording {
    MeteorList raw;  // copies as they came out, each keeping its first frame only
    int64_t frames = 0;
    double firstTime = 0.0;
    double horizon = -std::numeric_limits<double>::infinity();  // the latest given so far
    int startsBeforeHorizon = 0;
};

// The built-in back-end, recording every candidate it hands out and
// checking that none starts before a horizon it gave earlier.
class RecordingBackend : public BuiltinDetectorBackend {
public:
    explicit RecordingBackend(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}

    MeteorList NextFrame(std::shared_ptr<FrameBundle> bundle, double t) override
    {
        if (recording_->frames++ == 0)
            recording_->firstTime = t;
        return Record(BuiltinDetectorBackend::NextFrame(std::move(bundle), t));
    }
    MeteorList Finish() override { return Record(BuiltinDetectorBackend::Finish()); }
    double EarliestOpenEventTime() override
    {
        const double horizon = BuiltinDetectorBackend::EarliestOpenEventTime();
        recording_->horizon = std::max(recording_->horizon, horizon);
        return horizon;
    }

private:
    MeteorList Record(MeteorList found)
    {
        for (const auto& meteor : found) {
            if (meteor->eventTime < recording_->horizon)
                ++recording_->startsBeforeHorizon;
            auto copy = std::make_shared<Meteor>(*meteor);
            copy->frames.resize(std::min<size_t>(copy->frames.size(), 1));  // the shape test's scale
            recording_->raw.push_back(std::move(copy));
        }
        return found;
    }

    std::shared_ptr<Recording> recording_;
};

// Scans of synthetic nights with the built-in detector.
class CamScanDemo : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager_.LoadDir(OV_TEST_SCAN_CAMERA_PLUGIN_DIR);
        ASSERT_NE(manager_.cameras.Get("TESTSCAN"), nullptr);
        cfg_.id = 1;
        cfg_.name = "demo";
        cfg_.fps = 25;
    }

    PluginManager manager_;
    CamCfg cfg_;
    LogCapture quiet_;
};

TEST_F(CamScanDemo, HandsOnAsItScansWhatTheWholeFileMergeGives)
{
    for (const int copies : {1, 2}) {
        SCOPED_TRACE(copies);
        cfg_.device = DemoNight(copies);
        auto recording = std::make_shared<Recording>();
        CamPlugin cam(cfg_, nullptr, StationCfg(), *manager_.cameras.Get("TESTSCAN"),
                      std::make_unique<RecordingBackend>(recording));
        std::vector<Placed> handed;
        std::vector<int64_t> framesRead;  // when each was handed on
        const size_t count = cam.ScanFile(
            [&](MeteorPtr meteor) {
                handed.push_back(Place(*meteor));
                framesRead.push_back(recording->frames);
            },
            {}, nullptr, nullptr);
        EXPECT_EQ(count, handed.size());

        MeteorList whole = recording->raw;
        MergeAndFilterFileCandidates(whole, cfg_.maxDeviationRatio);
        std::vector<Placed> expected;
        for (const auto& meteor : whole)
            expected.push_back(Place(*meteor));
        EXPECT_EQ(handed, expected);
        EXPECT_EQ(handed.size(), copies * kDemoMeteors);
        EXPECT_EQ(recording->startsBeforeHorizon, 0);

        // Each candidate was held only a few seconds of video after its end,
        // unless the file ended first.
        for (size_t i = 0; i < handed.size(); ++i) {
            const double end = handed[i].eventTime + handed[i].duration - recording->firstTime;
            const double heldFor = static_cast<double>(framesRead[i]) / kDemoRate - end;
            if (end + kHeldAtMost < static_cast<double>(recording->frames) / kDemoRate) {
                EXPECT_LT(heldFor, kHeldAtMost) << i;
            }
        }
    }
}

// Seconds after a meteor's last frame by which the detector has seen its
// track end: its removal time (0.3 s) and some frames to spare.
constexpr double kEndedAfter = 1.0;

// A 12 s night of four meteors and nothing else that moves, made once per
// process.
std::string FourMeteorNight()
{
    static TempDir* dir = nullptr;
    if (dir == nullptr) {
        dir = new TempDir();
        SkyOptions options;
        options.width = 640;
        options.height = 360;
        options.fps = kDemoRate;
        options.seed = 15;
        options.starCount = 40;
        SyntheticSky sky(options);
        const struct {
            SkyPoint start, direction;
            double startTime;
        } meteors[] = {{{80, 60}, {1, 0.5}, 1.0},
                       {{560, 90}, {-0.8, 1}, 3.6},
                       {{100, 250}, {1, -0.4}, 6.2},
                       {{400, 60}, {0.3, 1}, 8.8}};
        for (const auto& m : meteors) {
            MeteorScript script;
            script.start = m.start;
            script.direction = m.direction;
            script.speed = 500;
            script.startTime = m.startTime;
            sky.AddMeteor(script);
        }
        WriteSkyVideo(sky, *dir / "night.mp4", static_cast<int64_t>(12 * kDemoRate));
    }
    return (*dir / "night.mp4").string();
}

// What one scan handed on, with the number of frames read by then and the
// time of the first frame.
struct StoppedScan {
    std::vector<Placed> handed;
    std::vector<int64_t> framesRead;
    int64_t frames = 0;
    double firstTime = 0.0;
};

TEST_F(CamScanDemo, AStopHandsOnEveryMeteorThatEndedBeforeIt)
{
    TempDir dir;
    const std::string night = FourMeteorNight();
    // Stops after `stopAt` frames when given, else scans to the end.
    const auto scan = [&](int64_t stopAt) {
        cfg_.device = night;
        if (stopAt > 0) {
            cfg_.device = (dir / ("stop" + std::to_string(stopAt) + ".mp4")).string();
            fs::create_symlink(night, cfg_.device);
            WriteFile(cfg_.device + ".scan.json", "{\"wait_cancel_after\":" + std::to_string(stopAt) + "}");
        }
        auto recording = std::make_shared<Recording>();
        CamPlugin cam(cfg_, nullptr, StationCfg(), *manager_.cameras.Get("TESTSCAN"),
                      std::make_unique<RecordingBackend>(recording));
        std::atomic<bool> cancel{false};
        StoppedScan result;
        const auto progress = [&](float) {
            if (recording->frames == stopAt)
                cancel = true;
        };
        LogCapture log;
        cam.ScanFile(
            [&](MeteorPtr meteor) {
                result.handed.push_back(Place(*meteor));
                result.framesRead.push_back(recording->frames);
            },
            progress, &cancel, nullptr);
        EXPECT_EQ(log.Contains("CamPlugin: file scan cancelled for '" + cfg_.device + "' (type=TESTSCAN)"), stopAt > 0);
        result.frames = recording->frames;
        result.firstTime = recording->firstTime;
        return result;
    };
    const StoppedScan whole = scan(0);
    ASSERT_EQ(whole.handed.size(), 4u);
    const auto seconds = [&](double time) { return time - whole.firstTime; };

    // Stop points: a while after each meteor ends, and halfway through the
    // first one, which is still in flight then.
    std::vector<int64_t> stops;
    for (const Placed& meteor : whole.handed)
        stops.push_back(static_cast<int64_t>((seconds(meteor.eventTime + meteor.duration) + 1.5) * kDemoRate));
    const Placed& first = whole.handed.front();
    stops.push_back(static_cast<int64_t>(seconds(first.eventTime + first.duration / 2) * kDemoRate));

    int heldAtTheStop = 0;  // meteors the detector still held when a scan stopped
    for (const int64_t stopAt : stops) {
        SCOPED_TRACE(stopAt);
        if (stopAt >= whole.frames - 1)
            continue;
        const double stopTime = static_cast<double>(stopAt) / kDemoRate;
        std::vector<Placed> ended;  // ended before the stop, by the whole scan
        for (size_t i = 0; i < whole.handed.size(); ++i) {
            const Placed& meteor = whole.handed[i];
            const double end = seconds(meteor.eventTime + meteor.duration);
            if (end + kEndedAfter < stopTime) {
                ended.push_back(meteor);
                heldAtTheStop += whole.framesRead[i] > stopAt;
            } else {
                ASSERT_GE(end, stopTime) << "a stop point too close to a meteor's end";
            }
        }
        const StoppedScan stopped = scan(stopAt);
        EXPECT_EQ(stopped.frames, stopAt);
        EXPECT_EQ(stopped.handed, ended);
    }
    EXPECT_GT(heldAtTheStop, 0) << "no stop point falls while a complete meteor is held";
}

}  // namespace
}  // namespace ov::test

namespace ov::test {
namespace {

// A live camera through the test plug-in's start_timed: its clip of one
// meteor is handed on at the rate it was recorded but in bursts of 12
// frames (0.48 s), and the stream is lost after frame 35. The frames keep
// the stamps' spacing, so the meteor keeps its duration; the loss hands the
// meteor on while the camera still runs, without waiting for the stream's
// return or a stop.
TEST(CamLiveClip, StampedFramesKeepTheMeteorsDurationAndALossHandsItOn)
{
    LogCapture log;
    TempDir dir;
    constexpr double kDuration = 0.5;
    {
        SkyOptions options;
        options.width = 320;
        options.height = 180;
        options.seed = 21;
        options.starCount = 20;
        options.fps = 25;
        SyntheticSky sky(options);
        MeteorScript m;
        m.start = {60, 45};
        m.direction = {1, 0.6};
        m.speed = 250;
        m.length = 15;
        m.brightness = 200;
        m.duration = kDuration;
        m.startTime = 0.6;
        sky.AddMeteor(m);
        WriteSkyVideo(sky, dir / "meteor.mp4", 40);
    }
    PluginManager manager;
    manager.LoadDir(OV_TEST_SCAN_CAMERA_PLUGIN_DIR);
    const auto* entry = manager.cameras.Get("TESTSCAN");
    ASSERT_NE(entry, nullptr);
    CamCfg cfg;
    cfg.id = 2;
    cfg.name = "roof";
    cfg.device = "clip-roof";
    cfg.fps = 25;
    cfg.daytimeDetect = true;
    cfg.timeLimit = 1.0;
    cfg.camera_plugin_options = nlohmann::json({{"test_clip", (dir / "meteor.mp4").string()},
                                                {"test_interval_ms", 40},
                                                {"test_burst_frames", 12},
                                                {"test_lose_after", 35}})
                                    .dump();
    MeteorQueue queue;
    CamPlugin cam(cfg, &queue, StationCfg(), *entry, static_cast<const DetectorRegistry*>(nullptr));
    cam.PrepareStart();
    ASSERT_TRUE(cam.Start()) << cam.LastStartFailure();
    ASSERT_TRUE(WaitFor([&] { return log.Contains("TESTSCAN stream lost"); }, 60.0));
    EXPECT_TRUE(WaitFor([&] { return queue.size_approx() == 1; }, 30.0)) << "handed on at the loss";
    EXPECT_TRUE(cam.running.load());
    cam.Stop(true);
    const auto out = Drain(queue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0]->duration, kDuration, 0.1 * kDuration);
}

}  // namespace
}  // namespace ov::test
