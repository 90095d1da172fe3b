// The plug-in detector back-end and the camera's choice of back-end, driven
// through real detector plug-ins loaded by the plug-in manager.
#include "detector/PluginDetectorBackend.h"

#include "detector/BuiltinDetectorBackend.h"
#include "frames/FrameBundle.h"
#include "plugin_host/PluginManager.h"
#include "plugin_host/PluginTables.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

using Image = Simd::View<Simd::MiAllocator>;
using ov::test::LogCapture;

// Lines at one level and above, in order.
std::vector<std::string> LinesFrom(const LogCapture& log, spdlog::level::level_enum level)
{
    std::vector<std::string> texts;
    for (const auto& line : log.Lines()) {
        if (line.level >= level)
            texts.push_back(line.text);
    }
    return texts;
}

// The text after `prefix` of the last line that starts with it, or "".
std::string After(const LogCapture& log, const std::string& prefix)
{
    std::string found;
    for (const auto& text : log.Texts()) {
        if (text.rfind(prefix, 0) == 0)
            found = text.substr(prefix.size());
    }
    return found;
}

std::shared_ptr<FrameBundle> GrayBundle(int width, int height, uint8_t first)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width * height), 9);
    // Only the first pixel differs from the fill of 9. The plug-in logs it as `first=`, so a test
    // can tell that its own frame arrived.
    pixels[0] = first;
    return std::make_shared<FrameBundle>(pixels.data(), width, width, height, ov::frame_format::kGray8);
}

std::shared_ptr<FrameBundle> BgrBundle(int width, int height)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(3 * width * height), 40);
    return std::make_shared<FrameBundle>(pixels.data(), 3 * width, width, height, ov::frame_format::kBgr24);
}

// googletest builds a new fixture object for each test, so the plug-ins are loaded anew each time.
// Member order matters: `quiet` is built before `manager` and destroyed after it, so lines logged
// while the plug-ins are loaded or released stay off the console.
class PluginBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager.LoadDir(OV_DETECTOR_PLUGIN_DIR);
        // A fatal failure in SetUp keeps googletest from running the test body, so an incomplete
        // plug-in directory stops here and not at the unchecked dereference in Entry.
        ASSERT_TRUE(manager.Errors().empty());
        ASSERT_EQ(manager.detectors.size(), 4u);
    }

    const ov::DetectorRegistry::Entry& Entry(const std::string& type) const { return *manager.detectors.Get(type); }

    // A configured back-end of the canned plug-in answering with `scenario`.
    std::unique_ptr<PluginDetectorBackend> Canned(const std::string& scenario, const std::string& options = "{}")
    {
        // The scenario is set after Configure. A test that wants the configure line opens its
        // LogCapture before calling this; tests that compare the log of later calls open it
        // afterwards, so that it starts without set-up lines.
        auto backend = std::make_unique<PluginDetectorBackend>(Entry("CANNED"), options);
        backend->Configure(Simd::Motion::Options(), Image());
        backend->SetOption("scenario", scenario);
        return backend;
    }

    // Keeps loading and set-up lines off the console; a test's own capture
    // takes over while it lives.
    LogCapture quiet;
    // Outlives every back-end of a test, which are locals of the test body.
    ov::PluginManager manager;
};

TEST_F(PluginBackend, CameraFallsBackToBuiltinWhenThePluginIsUnusable)
{
    struct Case {
        std::string type;
        bool withRegistry;
        bool plugin;
        std::vector<std::string> lines;
    };
    // An empty type selects the builtin without logging a line. CREATEFAIL and CREATENULL differ
    // in how creation goes wrong: one returns status 4 with an error text, the other status 0 but
    // no context. Both have to end in the builtin, with the back-end's own line logged before the
    // fallback line.
    const std::vector<Case> cases = {
        {"", true, false, {}},
        {"CANNED",
         false,
         false,
         {"Detector plugin 'CANNED' requested for camera 'east' but detector registry is unavailable, falling back to "
          "builtin"}},
        {"MISSING", true, false, {"Detector plugin 'MISSING' not found, falling back to builtin"}},
        {"CREATEFAIL",
         true,
         false,
         {"PluginDetectorBackend: failed to create detector plugin 'CREATEFAIL' (status=4, error=no such device)",
          "Detector plugin 'CREATEFAIL' could not create a context, falling back to builtin"}},
        {"CREATENULL",
         true,
         false,
         {"PluginDetectorBackend: failed to create detector plugin 'CREATENULL' (status=0)",
          "Detector plugin 'CREATENULL' could not create a context, falling back to builtin"}},
        {"CANNED", true, true, {"Using detector plugin 'CANNED' for camera 'east'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + (c.withRegistry ? "" : " without registry"));
        LogCapture log;
        auto backend = CreateDetectorBackend(c.type, "{}", "east", c.withRegistry ? &manager.detectors : nullptr);
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(LinesFrom(log, spdlog::level::info), c.lines);
        const auto memory = backend->DescribeMemory();
        if (c.plugin) {
            EXPECT_NE(dynamic_cast<PluginDetectorBackend*>(backend.get()), nullptr);
            EXPECT_EQ(memory, std::vector<std::string>{"detector plugin type=CANNED memory_stats=unavailable"});
        } else {
            // The built-in detector, colour saving on, runs frames.
            ASSERT_NE(dynamic_cast<BuiltinDetectorBackend*>(backend.get()), nullptr);
            EXPECT_EQ(memory[0].rfind("detector builtin cfg save_color=1 ", 0), 0u) << memory[0];
            EXPECT_TRUE(backend->NextFrame(GrayBundle(64, 48, 0), 1.0).empty());
        }
    }
}

TEST_F(PluginBackend, WithoutCreateSlotNoContextAndEveryCallIsHarmless)
{
    ov::DetectorRegistry::Entry entry = Entry("CANNED");
    entry.api.create = nullptr;
    LogCapture log;
    PluginDetectorBackend backend(entry, "{}");
    EXPECT_FALSE(backend.HasContext());
    EXPECT_TRUE(log.Contains("PluginDetectorBackend: detector plugin 'CANNED' has no create function"));
    backend.Configure(Simd::Motion::Options(), Image());
    backend.SetOption("scenario", "canned");
    EXPECT_EQ(backend.PreferredFormat(), -1);
    EXPECT_TRUE(backend.NextFrame(GrayBundle(8, 4, 1), 1.0).empty());
    EXPECT_TRUE(backend.Finish().empty());
    backend.Clear();
    EXPECT_EQ(backend.TrackingObjectCount(), 0);
    EXPECT_EQ(backend.MovingRegionCount(), 0);
    // The one line is the constructor's. Without a context the later calls return empty results, 0
    // or -1, and log nothing.
    EXPECT_EQ(log.Texts().size(), 1u);
}

TEST_F(PluginBackend, ConfigureSendsEveryTuningOptionOverlaidByTheCameraOptions)
{
    const std::string prefix = "CANNED configure mask=0x0 stride=0 first=-1 options=";
    {
        // The capture opens before Canned so that it sees the configure line. The returned
        // back-end is dropped at the end of the statement, and the checks work on the logged text
        // alone.
        LogCapture log;
        Canned("none");
        const std::string text = After(log, prefix);
        const auto sent = nlohmann::json::parse(text);
        EXPECT_EQ(sent.size(), 42u);
        EXPECT_EQ(text, sent.dump());  // compact, keys in byte order
        // These values are checked in the text because parsed numbers compare by value: 30 and
        // 30.0 would look the same. 0.15000000596046448 is the float 0.15 widened to double.
        EXPECT_NE(text.find("\"LinkAngleThreshold\":30.0,"), std::string::npos);
        EXPECT_NE(text.find("\"MaxDeviationRatio\":0.15000000596046448,"), std::string::npos);
        EXPECT_NE(text.find("\"DifferencePropagateForward\":true,"), std::string::npos);
        EXPECT_EQ(sent["objectsLimit"], 32);
        EXPECT_FALSE(sent.contains("builtinDebugDir"));
        EXPECT_FALSE(sent.contains("linkAngleCos2"));
        EXPECT_EQ(text, PluginDetectorBackend::OptionsJson(Simd::Motion::Options()));
    }
    {
        LogCapture log;
        Canned("none", R"({"objectsLimit":8,"model":"x"})");
        const auto sent = nlohmann::json::parse(After(log, prefix));
        // `objectsLimit` replaces the tuning value of 32 and adds no key, while `model` is new, so
        // 42 keys become 43. `brightThreshold`, which the camera does not name, keeps its 15.
        EXPECT_EQ(sent.size(), 43u);
        EXPECT_EQ(sent["objectsLimit"], 8);
        EXPECT_EQ(sent["model"], "x");
        EXPECT_EQ(sent["brightThreshold"], 15);
    }
    {
        LogCapture log;
        // Options that do not parse are dropped as a whole with a log line, and the plug-in is
        // still configured, with the tuning options alone.
        Canned("none", "not json");
        EXPECT_TRUE(
            log.Contains("PluginDetectorBackend: ignoring invalid options for 'CANNED': plugin options must "
                         "be a top-level JSON object"));
        EXPECT_EQ(After(log, prefix), PluginDetectorBackend::OptionsJson(Simd::Motion::Options()));
    }
    {
        LogCapture log;
        // A key that is no tuning option still reaches the plug-in, which here answers it by
        // failing its configure call. The back-end logs the failure and stays usable for the
        // SetOption call that follows in Canned.
        Canned("none", R"({"fail_configure":true})");
        EXPECT_TRUE(
            log.Contains("PluginDetectorBackend: configure failed for 'CANNED' (status=4, error=bad configuration)"));
    }
}

TEST_F(PluginBackend, ConfigurePassesOnlyANonEmptyGrayMask)
{
    PluginDetectorBackend backend(Entry("CANNED"), "{}");
    Image gray(5, 3, Image::Gray8);
    gray.data[0] = 255;
    Image bgr(5, 3, Image::Bgr24);
    LogCapture log;
    backend.Configure(Simd::Motion::Options(), gray);
    // The stride is taken from the image because a Simd view may pad its rows: a mask 5 px wide
    // need not have a stride of 5.
    EXPECT_EQ(After(log, "CANNED configure mask=").substr(0, 20).rfind("5x3 stride=" + std::to_string(gray.stride), 0),
              0u);
    EXPECT_NE(After(log, "CANNED configure mask=").find(" first=255 "), std::string::npos);
    backend.Configure(Simd::Motion::Options(), bgr);
    // After returns the last matching line, which is now the second Configure's. The BGR image is
    // not empty, yet it is reported as no mask: size 0x0, stride 0 and first -1.
    EXPECT_EQ(After(log, "CANNED configure mask=").rfind("0x0 stride=0 first=-1 ", 0), 0u);
}

TEST_F(PluginBackend, FramesArriveInTheFormatThePluginPrefers)
{
    struct Case {
        const char* type;
        const char* prefer;  // set_option value, null for none
        std::shared_ptr<FrameBundle> bundle;
        // The expected log line, given the bundle after the call.
        std::function<std::string(FrameBundle&)> expected;
    };
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
    const auto line = [](int format, const Image& image, int first) {
        return "format=" + std::to_string(format) + " size=" + std::to_string(image.width) + "x" +
               std::to_string(image.height) + " stride=" + std::to_string(image.stride) +
               " first=" + std::to_string(first) + " t=5.000";
    };
    // The `prefer` numbers are not the `format` numbers in the log: preferring 0 delivers gray,
    // logged as format 4, and preferring 1 delivers BGR, logged as format 0. With -1 the frame
    // keeps its own format. For NOPREFER the JPEG also passes through unconverted: its stride is
    // the byte count, 7, and its first byte 0xFF is logged as 255.
    const std::vector<Case> cases = {
        {"CANNED", "0", BgrBundle(8, 4), [&](FrameBundle& b) { return line(4, b.Gray8(), b.Gray8().data[0]); }},
        {"CANNED", "1", GrayBundle(8, 4, 77), [&](FrameBundle& b) { return line(0, b.BGR24(), 77); }},
        {"CANNED", "-1", GrayBundle(8, 4, 77), [&](FrameBundle& b) { return line(4, b.Gray8(), 77); }},
        {"CANNED", "-1", BgrBundle(6, 2),
         [](FrameBundle&) { return std::string("format=0 size=6x2 stride=18 first=40 t=5.000"); }},
        {"NOPREFER", nullptr,
         std::make_shared<FrameBundle>(jpeg.data(), static_cast<int32_t>(jpeg.size()), 640, 480,
                                       ov::frame_format::kMjpeg),
         [](FrameBundle&) { return std::string("format=2 size=640x480 stride=7 first=255 t=5.000"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " prefer " + (c.prefer ? c.prefer : "none"));
        PluginDetectorBackend backend(Entry(c.type), "{}");
        if (c.prefer != nullptr)
            backend.SetOption("prefer", c.prefer);
        LogCapture log;
        EXPECT_TRUE(backend.NextFrame(c.bundle, 5.0).empty());
        EXPECT_EQ(After(log, std::string(c.type) + " frame "), c.expected(*c.bundle));
    }
}

// The pattern makes misplaced pixels visible. Gray at (x, y) is x + 20y + 1 + 50j, so j sets the
// frames apart; the largest value used, for j = 2, is 19 + 20 + 1 + 100 = 140, still within a
// byte. Colour does not depend on j. Rows are read through the stride because they may be padded.
// A failed ASSERT leaves only this helper, and the calling test goes on.
void ExpectCannedPixels(const Simd::Motion::ovFrame& frame, int j, bool colour)
{
    ASSERT_EQ(frame.gray.width, 20u);
    ASSERT_EQ(frame.gray.height, 2u);
    EXPECT_EQ(frame.source, nullptr);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(frame.gray.data[y * frame.gray.stride + x], x + 20 * y + 1 + 50 * j) << x << "," << y;
    }
    ASSERT_EQ(frame.color != nullptr, colour);
    if (!colour)
        return;
    const Image& bgr = *frame.color;
    ASSERT_EQ(bgr.format, Image::Bgr24);
    ASSERT_EQ(bgr.width, 20u);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 60; ++x)
            ASSERT_EQ(bgr.data[y * bgr.stride + x], 100 + x + 20 * y) << x << "," << y;
    }
}

TEST_F(PluginBackend, CannedResultIsCopiedIntoMeteorRecords)
{
    auto backend = Canned("canned");
    LogCapture log;
    const auto meteors = backend->NextFrame(GrayBundle(8, 4, 1), 1000.75);
    ASSERT_EQ(meteors.size(), 1u);
    // An invalid frame costs the result only that frame: the warning names index 1 and the meteor
    // survives. Frame 2, which loses just its colour, gives no warning.
    EXPECT_EQ(log.Texts(spdlog::level::warn),
              std::vector<std::string>{"PluginDetectorBackend: ignoring invalid frame 1 in result from 'CANNED'"});

    const auto& m = *meteors[0];
    EXPECT_EQ(m.id, -1);
    EXPECT_EQ(m.showerState, -1);
    EXPECT_EQ(m.showerIauNo, -1);
    EXPECT_EQ(m.magnitude, 99.0);
    EXPECT_EQ(m.camid, 0);
    EXPECT_EQ(std::vector<int>({m.beginX, m.beginY, m.endX, m.endY}), std::vector<int>({10, 20, 110, 70}));
    EXPECT_EQ(m.eventTime, 1000.25);
    EXPECT_EQ(m.duration, 0.5);
    // Speed is length over duration: 111.75 / 0.5 = 223.5. pixelSpeed is 223.25, close but
    // different, so swapped fields would fail the test.
    EXPECT_EQ(m.speed, 223.5);
    EXPECT_EQ(m.length, 111.75);
    EXPECT_EQ(m.pixelSpeed, 223.25);
    EXPECT_FALSE(m.monotonic);
    EXPECT_TRUE(m.bboxCompact);
    EXPECT_EQ(m.fps, static_cast<float>(29.97));
    EXPECT_EQ(m.bbox, Simd::Motion::Detector::Rect(5, 15, 115, 75));

    ASSERT_EQ(m.track.size(), 2u);
    EXPECT_EQ(m.track[0].index, 0);
    EXPECT_EQ(m.track[0].rect, Simd::Motion::Detector::Rect(8, 18, 12, 22));
    EXPECT_EQ(m.track[0].point, Simd::Motion::Detector::Point(10, 20));
    EXPECT_EQ(m.track[0].time, 1000.25);
    EXPECT_EQ(std::vector<int>({m.track[1].bmax, m.track[1].bavg, m.track[1].bsum, m.track[1].bcnt}),
              std::vector<int>({180, 120, 480, 4}));

    // Frames 0 and 2 survive; frame 2's colour stride is one byte short.
    ASSERT_EQ(m.frames.size(), 2u);
    ExpectCannedPixels(*m.frames[0], 0, true);
    // Index 1 holds the plug-in's frame 2, hence j = 2. The list closes up after a dropped frame,
    // so an index here is not the plug-in's frame number.
    ExpectCannedPixels(*m.frames[1], 2, false);

    // The plug-in overwrites and frees its buffers at its next call: the
    // meteor holds copies.
    backend->SetOption("scenario", "none");
    EXPECT_TRUE(backend->NextFrame(GrayBundle(8, 4, 1), 1000.79).empty());
    ExpectCannedPixels(*m.frames[0], 0, true);
    ExpectCannedPixels(*m.frames[1], 2, false);

    // Finish converts the same way.
    backend->SetOption("scenario", "canned");
    const auto finished = backend->Finish();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]->frames.size(), 2u);
}

TEST_F(PluginBackend, AStopHandsOnTheHeldMeteorsThatHadEnded)
{
    // The plug-in holds both meteors to the end: one ended at 1000.75, the
    // other is still seen 0.1 s before the last frame.
    const auto feed = [](PluginDetectorBackend& backend) {
        for (const double t : {1000.0, 1000.5, 1001.0, 1001.5, 1002.0})
            EXPECT_TRUE(backend.NextFrame(GrayBundle(8, 4, 1), t).empty());
    };
    auto finished = Canned("held");
    feed(*finished);
    EXPECT_EQ(finished->Finish().size(), 2u);

    auto stopped = Canned("held");
    feed(*stopped);
    const auto complete = stopped->FinishStopped();
    // Measured from the last frame at 1002.0, one meteor ended 1.25 s earlier and the other was
    // seen 0.1 s earlier. Under the default removal time only the first counts as ended, so
    // FinishStopped leaves out the other, while Finish returns both.
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]->eventTime, 1000.25);

    // A track unseen for longer than the configured removal time has ended.
    Simd::Motion::Options options;
    options.TrackingRemoveTime = 0.05;
    auto patient = Canned("held");
    // This second Configure replaces the default options given by Canned, and the "held" scenario
    // stays in force. The gap of 0.1 s now exceeds 0.05 s, so both meteors count as ended.
    patient->Configure(options, Image());
    feed(*patient);
    EXPECT_EQ(patient->FinishStopped().size(), 2u);
}

TEST_F(PluginBackend, UntrustedResultsAreCheckedBeforeCopying)
{
    struct Case {
        const char* scenario;
        size_t meteors;
        size_t frames;  // of the first meteor
        std::vector<std::string> warnings;
    };
    // Bad data is dropped at the smallest level that contains it: "hugeframe" loses the frame but
    // keeps the meteor, and "many" is cut from 260 meteors to 256. "nullmeteors" gives an empty
    // result without a warning.
    const std::vector<Case> cases = {
        {"none", 0, 0, {}},
        {"nullmeteors", 0, 0, {}},
        {"nocolour", 1, 1, {}},
        {"hugeframe", 1, 0, {"PluginDetectorBackend: ignoring invalid frame 0 in result from 'CANNED'"}},
        {"many", 256, 0, {"PluginDetectorBackend: result from 'CANNED' lists 260 meteors; keeping the first 256"}},
        {"hugefps", 2, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        auto backend = Canned(c.scenario);
        LogCapture log;
        const auto meteors = backend->NextFrame(GrayBundle(8, 4, 1), 1.0);
        ASSERT_EQ(meteors.size(), c.meteors);
        EXPECT_EQ(log.Texts(spdlog::level::warn), c.warnings);
        if (c.meteors > 0) {
            EXPECT_EQ(meteors[0]->frames.size(), c.frames);
        }
        if (std::string(c.scenario) == "nocolour") {
            EXPECT_EQ(meteors[0]->frames[0]->color, nullptr);
            ExpectCannedPixels(*meteors[0]->frames[0], 0, false);
            EXPECT_TRUE(meteors[0]->track.empty());  // negative point count
        }
        if (std::string(c.scenario) == "many") {
            // Counted from 0, the last of 256 meteors is number 255, so the list is cut at its end
            // and keeps its order.
            EXPECT_EQ(meteors.back()->beginX, 255);
        }
        if (std::string(c.scenario) == "hugefps") {
            // Beyond a float's range: "not set" rather than an undefined narrowing.
            EXPECT_EQ(meteors[0]->fps, 0.0f);
            EXPECT_EQ(meteors[1]->fps, 0.0f);
        }
    }
}

TEST_F(PluginBackend, FailedCallsAreLoggedAndYieldNothing)
{
    auto backend = Canned("fail");
    LogCapture log;
    EXPECT_TRUE(backend->NextFrame(GrayBundle(8, 4, 1), 1.0).empty());
    EXPECT_TRUE(backend->Finish().empty());
    // The two options fail in different ways. One the plug-in does not know is logged at debug
    // level as unsupported; one it fails to apply is logged as an error with its status.
    backend->SetOption("fps_hint", "30");
    backend->SetOption("explode", "1");
    backend->Clear();
    // The order follows the calls: the plug-in's own frame line comes before the failure the
    // back-end logs for it, and Clear still reaches the plug-in after four failed calls.
    const std::vector<std::string> expected = {
        "CANNED frame format=4 size=8x4 stride=8 first=1 t=1.000",
        "PluginDetectorBackend: next_frame failed for 'CANNED' (status=4, error=decoder exploded)",
        "PluginDetectorBackend: finish failed for 'CANNED' (status=4, error=decoder exploded)",
        "PluginDetectorBackend: option 'fps_hint' unsupported by 'CANNED', error=unknown option fps_hint",
        "PluginDetectorBackend: option 'explode' failed for 'CANNED' (status=4, error=option exploded)",
        "CANNED clear",
    };
    EXPECT_EQ(log.Texts(), expected);
    EXPECT_EQ(log.Lines()[3].level, spdlog::level::debug);
    EXPECT_EQ(log.Lines()[4].level, spdlog::level::err);
}

TEST_F(PluginBackend, AnUnterminatedErrorTextIsCutNotOverread)
{
    // The plug-in's error text is 5000 bytes with no terminator after them.
    auto backend = Canned("longerror");
    LogCapture log;
    EXPECT_TRUE(backend->NextFrame(GrayBundle(8, 4, 1), 1.0).empty());
    // The text before and the bracket after fix the length: exactly kPluginErrorTextLimit x's must
    // appear, so reading one byte more or less would break the match.
    EXPECT_TRUE(log.Contains("PluginDetectorBackend: next_frame failed for 'CANNED' (status=4, error=" +
                             std::string(ov::kPluginErrorTextLimit, 'x') + ")"));
}

}  // namespace
