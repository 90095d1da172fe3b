// The plug-in camera with the shared test camera plug-in, loaded through
// the plug-in manager: open options, live frames, detect bundles, failures.
#include "CamTestKit.h"
#include "camera/CamPlugin.h"
#include "frames/FrameViews.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace ov::test {
namespace {

namespace ff = ov::frame_format;

// 2025-06-15 16:00 UTC: midnight at the default station.
constexpr int64_t kNightMs = int64_t{1749945600000} + 16 * 3600 * 1000;

class CamPluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager.LoadDir(OV_TEST_CAMERA_PLUGIN_DIR);
        manager.LoadDir(OV_DETECTOR_PLUGIN_DIR);
        ASSERT_TRUE(manager.Errors().empty());
        ASSERT_NE(manager.cameras.Get("TESTCAM"), nullptr);
    }

    CamCfg Config(const std::string& pluginOptions = "{}")
    {
        CamCfg cfg;
        cfg.id = 4;
        cfg.name = "east";
        cfg.device = "/dev/video9";
        cfg.camera_plugin_options = pluginOptions;
        return cfg;
    }

    std::unique_ptr<CamPlugin> Make(const CamCfg& cfg, const CameraRegistry::Entry* entry = nullptr)
    {
        auto cam = std::make_unique<CamPlugin>(
            cfg, &queue, StationCfg(), entry != nullptr ? *entry : *manager.cameras.Get("TESTCAM"), &manager.detectors);
        cam->SetClock([] { return kNightMs; });
        cam->SetMonotonicClock([] { return int64_t{0}; });
        return cam;
    }

    // The options document the plug-in logged at its last open.
    nlohmann::json OpenedOptions(const LogCapture& log)
    {
        nlohmann::json options;
        for (const auto& text : log.Texts()) {
            const auto at = text.find(" options=");
            if (text.rfind("TESTCAM open ", 0) == 0 && at != std::string::npos)
                options = nlohmann::json::parse(text.substr(at + 9));
        }
        return options;
    }

    LogCapture quiet;
    MeteorQueue queue{20};
    PluginManager manager;
};

TEST_F(CamPluginTest, OpenOptionsHoldTheEightCaptureKeys)
{
    LogCapture log;
    auto cam = Make(Config());
    cam->PrepareStart();
    ASSERT_TRUE(cam->Start());
    cam->Stop(true);
    const nlohmann::json expected = {{"format", ""},        {"exposure_auto", true},
                                     {"exposure_ms", 10.0}, {"gain_auto", true},
                                     {"gain", 0},           {"width", 0},
                                     {"height", 0},         {"fps", 30}};
    EXPECT_EQ(OpenedOptions(log), expected);
    EXPECT_TRUE(log.ContainsFragment("TESTCAM open device=/dev/video9 size=0x0 fps=30 "));
}

TEST_F(CamPluginTest, ConfiguredCaptureKeysWinOverPluginOptions)
{
    LogCapture log;
    auto cam = Make(Config("{\"gain\":5,\"extra\":\"kept\",\"test_frames\":0}"));
    cam->PrepareStart();
    ASSERT_TRUE(cam->Start());
    cam->Stop(true);
    const auto options = OpenedOptions(log);
    EXPECT_EQ(options.size(), 10u);
    EXPECT_EQ(options["gain"], 0);
    EXPECT_EQ(options["extra"], "kept");
}

TEST_F(CamPluginTest, InvalidPluginOptionsAreIgnoredWithAWarning)
{
    for (const std::string text : {"[1,2]", "not json", "\"text\""}) {
        SCOPED_TRACE(text);
        LogCapture log;
        auto cam = Make(Config(text));
        cam->PrepareStart();
        ASSERT_TRUE(cam->Start());
        cam->Stop(true);
        // The test's wall clock reads a date before this build, so a frame
        // detected before the stop adds the clock warning: count the rest.
        auto warnings = log.Texts(spdlog::level::warn);
        std::erase_if(warnings, [](const std::string& line) {
            return line.find("before this program was built") != std::string::npos;
        });
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("CamPlugin: ignoring invalid camera options for 'east' (type=TESTCAM): ", 0), 0u);
        EXPECT_EQ(OpenedOptions(log).size(), 8u);
    }
}

TEST_F(CamPluginTest, LiveFramesOfEveryFormat)
{
    for (const char* format : {"GRAY8", "BGR24", "UYVY", "YUYV", "MJPEG"}) {
        SCOPED_TRACE(format);
        CamCfg cfg = Config(std::string("{\"test_interval_ms\":2,\"format\":\"") + format + "\"}");
        cfg.format = format;
        cfg.width = 96;
        cfg.height = 64;
        auto cam = Make(cfg);
        cam->PrepareStart();
        ASSERT_TRUE(cam->Start());
        std::shared_ptr<FrameBundle> frame;
        EXPECT_TRUE(WaitFor([&] { return (frame = cam->GetFrame()) != nullptr; }));
        cam->Stop(true);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width, 96);
        const auto& bgr = frame->BGR24();
        ASSERT_NE(bgr.data, nullptr);
        EXPECT_EQ(bgr.width, 96u);
        EXPECT_EQ(bgr.height, 64u);
        EXPECT_NEAR(bgr.At<uint8_t>(3 * 50, 30), 20, 6);  // the dark sky
    }
}

TEST_F(CamPluginTest, SkipPassesEveryThirdFrame)
{
    CamCfg cfg = Config("{\"test_frames\":8,\"test_interval_ms\":0}");
    cfg.skip = 2;
    cfg.detector_type = "CANNED";  // logs the first pixel of every frame it gets
    LogCapture log;
    auto cam = Make(cfg);
    cam->PrepareStart();
    ASSERT_TRUE(cam->Start());
    const auto framesSeen = [&] {
        int n = 0;
        for (const auto& text : log.Texts())
            n += text.rfind("CANNED frame ", 0) == 0;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return framesSeen() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cam->Stop(true);
    std::vector<std::string> firsts;
    for (const auto& text : log.Texts())
        if (text.rfind("CANNED frame ", 0) == 0)
            firsts.push_back(text.substr(text.find("first=")));
    // The clock stands still: frames of one moment are a millisecond apart.
    EXPECT_EQ(firsts, (std::vector<std::string>{"first=0 t=" + std::to_string(kNightMs / 1000) + ".000",
                                                "first=3 t=" + std::to_string(kNightMs / 1000) + ".001",
                                                "first=6 t=" + std::to_string(kNightMs / 1000) + ".002"}));
}

// Frames handed to OnFrame directly, on the test's thread.
class CamPluginFrames : public CamPluginTest {
protected:
    static std::vector<uint8_t> Gray(int width, int height, uint8_t marker)
    {
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height, 30);
        pixels[0] = marker;
        return pixels;
    }

    // Same size, format and pixels (row padding aside).
    static bool SamePixels(const FrameBundle::Image& a, const FrameBundle::Image& b)
    {
        if (a.width != b.width || a.height != b.height || a.format != b.format ||
            (a.data == nullptr) != (b.data == nullptr))
            return false;
        for (size_t y = 0; y < a.height; ++y)
            if (!std::equal(a.Row(y), a.Row(y) + a.RowBytes(), b.Row(y)))
                return false;
        return true;
    }

    // A camera whose back-end prefers `prefer` (the CANNED test back-end;
    // NOPREFER has no preference, "" is the built-in one).
    std::unique_ptr<CamPlugin> MakeDetecting(const std::string& detectorType, int prefer, bool color, float downscale)
    {
        CamCfg cfg = Config();
        cfg.detector_type = detectorType;
        cfg.detector_options = "{\"prefer\":" + std::to_string(prefer) + "}";
        cfg.color = color;
        cfg.downscale = downscale;
        return Make(cfg);
    }
};

TEST_F(CamPluginFrames, LatestFrameAndRingFill)
{
    auto cam = Make(Config());
    cam->running = true;  // no detect thread: nothing empties the ring
    const int frames = static_cast<int>(Cam::FRAME_QUEUE_CAPACITY) + 2;
    for (int i = 0; i < frames; ++i) {
        const auto pixels = Gray(16, 8, static_cast<uint8_t>(i));
        cam->OnFrame(pixels.data(), 16, 16, 8, ff::kGray8);
    }
    cam->running = false;
    EXPECT_EQ(cam->frameQueueCount.load(), static_cast<int64_t>(Cam::FRAME_QUEUE_CAPACITY));
    EXPECT_EQ(cam->frameQueueDrops.load(), 2u);
    const auto latest = cam->GetFrame();
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->Gray8().At(0, 0), frames - 1);
    // The built-in detector prefers gray: the ring holds gray copies.
    std::shared_ptr<FrameBundle> queued;
    ASSERT_TRUE(cam->frameQueue.try_dequeue(queued));
    EXPECT_NE(queued, latest);
    EXPECT_EQ(queued->rawFormat, ff::kGray8);
    EXPECT_EQ(queued->Gray8().At(0, 0), 0);
}

TEST_F(CamPluginFrames, HugeSkipLetsTheFirstFramePassWithoutDividingByZero)
{
    CamCfg cfg = Config();
    cfg.skip = 4294967295u;
    auto cam = Make(cfg);
    cam->running = true;
    const auto pixels = Gray(8, 8, 1);
    cam->OnFrame(pixels.data(), 8, 8, 8, ff::kGray8);
    EXPECT_NE(cam->GetFrame(), nullptr);
    for (int i = 0; i < 5; ++i)
        cam->OnFrame(pixels.data(), 8, 8, 8, ff::kGray8);
    EXPECT_EQ(cam->GetFrame(), nullptr);
    cam->running = false;
}

TEST_F(CamPluginFrames, PreviewDownscale)
{
    struct Case {
        float downscale;
        size_t width, height;
    };
    const auto pixels = Gray(1920, 1080, 0);
    for (const Case& c : {Case{2.5f, 768, 432}, Case{1.0f, 1920, 1080}, Case{0.0f, 1920, 1080}, Case{1e6f, 1, 1}}) {
        SCOPED_TRACE(c.downscale);
        CamCfg cfg = Config();
        cfg.downscale = c.downscale;
        auto cam = Make(cfg);
        cam->running = true;
        cam->OnFrame(pixels.data(), 1920, 1920, 1080, ff::kGray8);
        cam->running = false;
        const auto preview = cam->GetFrame();
        ASSERT_NE(preview, nullptr);
        EXPECT_EQ(preview->BGR24().width, c.width);
        EXPECT_EQ(preview->BGR24().height, c.height);
    }
}

// With colour on and a downscale, the detector's colour plane is the
// downscaled preview itself, and its gray plane the downscaled gray.
TEST_F(CamPluginFrames, DownscaledColourFrameFeedsPreviewAndDetector)
{
    constexpr int kWidth = 64, kHeight = 32;
    std::vector<uint8_t> uyvy(static_cast<size_t>(2 * kWidth * kHeight));
    for (size_t i = 0; i < uyvy.size(); ++i)
        uyvy[i] = static_cast<uint8_t>(i * 37 + i / 128 * 11);
    CamCfg cfg = Config();
    cfg.color = true;
    cfg.downscale = 2.0f;
    auto cam = Make(cfg);
    cam->running = true;
    cam->OnFrame(uyvy.data(), 2 * kWidth, kWidth, kHeight, ff::kUyvy);
    cam->running = false;

    const auto reference = ov::MakePreviewBundle(uyvy.data(), 2 * kWidth, kWidth, kHeight, ff::kUyvy);
    ASSERT_NE(reference, nullptr);
    using Image = FrameBundle::Image;
    const Image bgr = ov::DownscaleView(reference->BGR24(), 2.0f);
    const Image gray = ov::DownscaleView(reference->Gray8(), 2.0f);
    const auto preview = cam->GetFrame();
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(SamePixels(preview->BGR24(), bgr));
    std::shared_ptr<FrameBundle> queued;
    ASSERT_TRUE(cam->frameQueue.try_dequeue(queued));
    EXPECT_TRUE(SamePixels(queued->BGR24(), bgr));
    EXPECT_TRUE(SamePixels(queued->Gray8(), gray));
    EXPECT_NE(queued->BGR24().data, preview->BGR24().data);  // a copy of its own
}

// Downscaled 4:2:2 frames: whatever way OnFrame takes, the latest frame and
// the detect bundle hold exactly what the preview bundle, DownscaleView and
// BuildDetectBundle make of the frame, for each detector preference, with
// and without colour, at sizes that halve exactly and sizes that do not.
TEST_F(CamPluginFrames, DownscaledPackedFramesMatchThePreviewPath)
{
    struct Case {
        int32_t format;
        int width, height, pad;
        float downscale;
    };
    const Case cases[] = {
        {ff::kUyvy, 96, 34, 0, 2.0f}, {ff::kYuyv, 96, 34, 10, 2.0f}, {ff::kUyvy, 66, 20, 6, 2.01f},
        {ff::kYuyv, 63, 31, 2, 2.0f}, {ff::kUyvy, 64, 32, 0, 2.5f},  {ff::kYuyv, 2, 2, 0, 2.0f},
    };
    struct Detector {
        std::string type;
        int prefer;
    };
    const Detector detectors[] = {{"", 0}, {"CANNED", 1}, {"CANNED", 2}, {"NOPREFER", 0}};
    for (const Case& c : cases) {
        const int stride = 2 * c.width + c.pad;
        std::vector<uint8_t> frame(static_cast<size_t>(stride) * c.height);
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<uint8_t>(i * 37 + i / 128 * 11 + (i * i) % 7);
        for (const Detector& d : detectors) {
            for (bool color : {false, true}) {
                SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                             " /" + std::to_string(c.downscale) + " " + d.type + std::to_string(d.prefer) +
                             (color ? " colour" : " gray"));
                CamCfg cfg = Config();
                cfg.detector_type = d.type;
                cfg.detector_options = "{\"prefer\":" + std::to_string(d.prefer) + "}";
                cfg.color = color;
                cfg.downscale = c.downscale;
                auto cam = Make(cfg);
                cam->running = true;
                cam->OnFrame(frame.data(), stride, c.width, c.height, c.format);
                cam->running = false;

                const auto preview = ov::MakePreviewBundle(frame.data(), stride, c.width, c.height, c.format);
                ASSERT_NE(preview, nullptr);
                const auto expected = cam->BuildDetectBundle(preview);
                ASSERT_NE(expected, nullptr);
                const auto latest = cam->GetFrame();
                ASSERT_NE(latest, nullptr);
                EXPECT_TRUE(SamePixels(latest->BGR24(), ov::DownscaleView(preview->BGR24(), c.downscale)));
                EXPECT_EQ(latest->GetMemoryStats().grayOwnedBytes, 0u);
                std::shared_ptr<FrameBundle> queued;
                ASSERT_TRUE(cam->frameQueue.try_dequeue(queued));
                EXPECT_EQ(queued->rawFormat, expected->rawFormat);
                const auto stats = queued->GetMemoryStats(), expectedStats = expected->GetMemoryStats();
                EXPECT_EQ(stats.grayOwnedBytes, expectedStats.grayOwnedBytes);
                EXPECT_EQ(stats.bgrOwnedBytes, expectedStats.bgrOwnedBytes);
                EXPECT_EQ(stats.rawBytes, 0u);
                EXPECT_TRUE(SamePixels(queued->Gray8(), expected->Gray8()));
                EXPECT_TRUE(SamePixels(queued->BGR24(), expected->BGR24()));
            }
        }
    }
}

TEST_F(CamPluginFrames, NoFrameIsTakenWhileTheCameraIsNotRunning)
{
    auto cam = Make(Config());
    const auto pixels = Gray(8, 8, 1);
    cam->OnFrame(pixels.data(), 8, 8, 8, ff::kGray8);
    EXPECT_EQ(cam->GetFrame(), nullptr);
    EXPECT_EQ(cam->frameQueueCount.load(), 0);
}

TEST_F(CamPluginFrames, BadBgrFramesAreRefusedAndCounted)
{
    auto cam = Make(Config());
    cam->running = true;
    const std::vector<uint8_t> pixels(3 * 16 * 4, 50);
    struct Case {
        const uint8_t* data;
        int32_t stride, width, height;
    };
    const Case cases[] = {
        {pixels.data(), 47, 16, 4},  // a row is 48 bytes
        {pixels.data(), -48, 16, 4},
        {nullptr, 48, 16, 4},
        {pixels.data(), 48, 0, 4},
        {pixels.data(), 48, 16, -1},
        {pixels.data(), 2147483647, 16, 2147483647},
    };
    for (const auto& c : cases) {
        const uint64_t before = FrameBundle::Refused();
        cam->OnFrame(c.data, c.stride, c.width, c.height, ff::kBgr24);
        EXPECT_EQ(FrameBundle::Refused(), before + 1) << c.stride << " " << c.width << "x" << c.height;
        EXPECT_EQ(cam->GetFrame(), nullptr);
    }
    cam->OnFrame(pixels.data(), 48, 16, 4, ff::kBgr24);
    EXPECT_NE(cam->GetFrame(), nullptr);
    cam->running = false;
}

TEST_F(CamPluginFrames, ThirtiethFrameOfAWindowStoresTheRate)
{
    auto cam = Make(Config());
    // Measured on the monotonic clock: the wall clock's steps do not count.
    auto ms = std::make_shared<std::atomic<int64_t>>(5000);
    auto wall = std::make_shared<std::atomic<int64_t>>(kNightMs);
    cam->SetMonotonicClock([ms] { return ms->load(); });
    cam->SetClock([wall] { return wall->load(); });
    cam->running = true;
    const auto pixels = Gray(8, 8, 1);
    for (int i = 0; i < 30; ++i) {
        ms->store(5000 + i * 1500 / 29);
        wall->store(i == 10 ? kNightMs - 86400000 : kNightMs);
        if (i == 29)
            ms->store(5000 + 1500);
        cam->OnFrame(pixels.data(), 8, 8, 8, ff::kGray8);
        if (i < 29) {
            EXPECT_EQ(cam->measuredFps.load(), 0.0f);
        }
    }
    EXPECT_FLOAT_EQ(cam->measuredFps.load(), 20.0f);
    cam->running = false;
}

// Which bundle the detector gets, row by row of the choice table.
TEST_F(CamPluginFrames, DetectBundleChoice)
{
    struct Case {
        const char* name;
        std::string detectorType;  // CANNED with "prefer", NOPREFER, or built-in
        int prefer;
        bool color;
        float downscale;
        int32_t frameFormat;
        // Expected: same bundle as the preview, else the new bundle's format
        // code, width and which planes it was made with.
        bool shared;
        int32_t format;
        size_t width;
        bool hasGray, hasBgr;
    };
    const Case cases[] = {
        {"no preference, no downscale", "NOPREFER", 0, false, 0.0f, ff::kUyvy, true, 0, 0, false, false},
        {"no preference, colour", "NOPREFER", 0, true, 0.0f, ff::kUyvy, true, 0, 0, false, false},
        {"colour, BGR preferred", "CANNED", 1, true, 0.0f, ff::kUyvy, false, ff::kBgr24, 64, true, true},
        {"colour, gray preferred", "", 0, true, 0.0f, ff::kBgr24, false, ff::kGray8, 64, true, true},
        {"colour, native preferred", "CANNED", 2, true, 2.0f, ff::kBgr24, false, ff::kGray8, 32, true, true},
        {"colour, no preference, BGR frame", "NOPREFER", 0, true, 2.0f, ff::kBgr24, false, ff::kBgr24, 32, true, true},
        {"colour, no preference, UYVY frame", "NOPREFER", 0, true, 2.0f, ff::kUyvy, false, ff::kGray8, 32, true, true},
        {"BGR preferred", "CANNED", 1, false, 0.0f, ff::kGray8, false, ff::kBgr24, 64, false, true},
        {"gray preferred", "", 0, false, 2.0f, ff::kBgr24, false, ff::kGray8, 32, true, false},
        {"native, downscaled BGR frame", "CANNED", 2, false, 2.0f, ff::kBgr24, false, ff::kBgr24, 32, false, true},
        {"native, downscaled UYVY frame", "CANNED", 2, false, 2.0f, ff::kUyvy, false, ff::kGray8, 32, true, false},
        {"native, full size", "CANNED", 2, false, 0.0f, ff::kUyvy, true, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cam = MakeDetecting(c.detectorType, c.prefer, c.color, c.downscale);
        const int expectedPf = c.detectorType == "NOPREFER" ? -1 : c.prefer;
        ASSERT_EQ(cam->PreferredFormat(), expectedPf);
        EXPECT_EQ(cam->BuildDetectBundle(nullptr), nullptr);

        const int pixelBytes = c.frameFormat == ff::kBgr24 ? 3 : c.frameFormat == ff::kGray8 ? 1 : 2;
        const std::vector<uint8_t> pixels(static_cast<size_t>(64 * 48 * pixelBytes), 100);
        auto preview = ov::MakePreviewBundle(pixels.data(), 64 * pixelBytes, 64, 48, c.frameFormat);
        ASSERT_NE(preview, nullptr);
        auto detect = cam->BuildDetectBundle(preview);
        ASSERT_NE(detect, nullptr);
        if (c.shared) {
            EXPECT_EQ(detect, preview);
            continue;
        }
        EXPECT_NE(detect, preview);
        EXPECT_EQ(detect->rawFormat, c.format);
        const auto stats = detect->GetMemoryStats();
        EXPECT_EQ(stats.grayOwnedBytes != 0, c.hasGray);
        EXPECT_EQ(stats.bgrOwnedBytes != 0, c.hasBgr);
        EXPECT_EQ(static_cast<size_t>(detect->width), c.width);
        EXPECT_EQ(stats.rawBytes, 0u);
    }
}

// A scanned BGR frame's detect bundle, made straight from the plug-in's
// pixels, equals the one made through a preview, row by row of the table.
TEST_F(CamPluginFrames, ScanBundleEqualsTheDetectBundleOfItsPreview)
{
    struct Case {
        const char* name;
        std::string detectorType;
        int prefer;
        bool color;
        float downscale;
    };
    const Case cases[] = {
        {"gray preferred", "", 0, false, 0.0f},
        {"gray preferred, downscaled", "", 0, false, 1.5f},
        {"colour, gray preferred", "", 0, true, 0.0f},
        {"colour, gray preferred, downscaled", "", 0, true, 2.0f},
        {"BGR preferred", "CANNED", 1, false, 0.0f},
        {"colour, native preferred, downscaled", "CANNED", 2, true, 2.0f},
        {"native, downscaled", "CANNED", 2, false, 2.0f},
        {"no preference", "NOPREFER", 0, false, 0.0f},
    };
    // Rows longer than the pixels, and no two rows alike.
    constexpr int kWidth = 66, kHeight = 40, kStride = kWidth * 3 + 10;
    std::vector<uint8_t> pixels(static_cast<size_t>(kStride * kHeight));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 37 + i / 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cam = MakeDetecting(c.detectorType, c.prefer, c.color, c.downscale);
        auto expected =
            cam->BuildDetectBundle(ov::MakePreviewBundle(pixels.data(), kStride, kWidth, kHeight, ff::kBgr24));
        // Twice: the second frame reuses what the first one left.
        for (int frame = 0; frame < 2; ++frame) {
            auto scanned = cam->BuildScanBundle(pixels.data(), kStride, kWidth, kHeight, ff::kBgr24);
            ASSERT_NE(expected, nullptr);
            ASSERT_NE(scanned, nullptr);
            EXPECT_EQ(scanned->rawFormat, expected->rawFormat);
            EXPECT_EQ(scanned->width, expected->width);
            EXPECT_EQ(scanned->height, expected->height);
            const auto e = expected->GetMemoryStats(), s = scanned->GetMemoryStats();
            EXPECT_EQ(s.grayOwnedBytes != 0, e.grayOwnedBytes != 0);
            EXPECT_EQ(s.bgrOwnedBytes != 0, e.bgrOwnedBytes != 0);
            EXPECT_TRUE(SamePixels(scanned->Gray8(), expected->Gray8()));
            EXPECT_TRUE(SamePixels(scanned->BGR24(), expected->BGR24()));
        }
    }
}

TEST_F(CamPluginFrames, ScanBundleOfAnUnusableFrameIsNull)
{
    auto cam = Make(Config());
    const std::vector<uint8_t> pixels(64 * 3 * 4, 9);
    const uint64_t refused = FrameBundle::Refused();
    EXPECT_EQ(cam->BuildScanBundle(pixels.data(), 10, 64, 4, ff::kBgr24), nullptr);
    EXPECT_EQ(FrameBundle::Refused(), refused + 1);
    // Another format goes through a preview.
    EXPECT_NE(cam->BuildScanBundle(pixels.data(), 64, 64, 4, ff::kGray8), nullptr);
}

TEST_F(CamPluginTest, TableWithoutStopIsRefused)
{
    CameraRegistry::Entry entry = *manager.cameras.Get("TESTCAM");
    entry.api.stop = nullptr;
    LogCapture log;
    auto cam = Make(Config(), &entry);
    cam->PrepareStart();
    EXPECT_FALSE(cam->Start());
    EXPECT_EQ(log.Texts(spdlog::level::err),
              std::vector<std::string>{"CamPlugin: plugin 'TESTCAM' has an incomplete v1 camera table"});
    EXPECT_FALSE(log.ContainsFragment("TESTCAM open"));
}

TEST_F(CamPluginTest, FailedOpenNeitherStopsNorCloses)
{
    CamCfg cfg = Config("{\"test_fail\":\"open\"}");
    cfg.device = "rtsp://admin:s3cret@cam.local:554/stream?token=abc";
    LogCapture log;
    auto cam = Make(cfg);
    cam->PrepareStart();
    EXPECT_FALSE(cam->Start());
    EXPECT_FALSE(cam->IsOpened());
    cam->Stop(true);
    EXPECT_EQ(log.Texts(spdlog::level::err),
              std::vector<std::string>{"CamPlugin: failed to open 'rtsp://admin:***@cam.local:554/stream?token=***' "
                                       "(type=TESTCAM, "
                                       "status=4, error=commanded failure)"});
    EXPECT_FALSE(log.ContainsFragment("TESTCAM stop"));
    EXPECT_FALSE(log.ContainsFragment("TESTCAM close"));
    // Only the test plug-in's own trace of its arguments shows the login.
    for (const auto& line : log.Lines()) {
        if (line.level >= spdlog::level::warn) {
            EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
        }
    }
}

TEST_F(CamPluginTest, FailedStartClosesAndJoins)
{
    LogCapture log;
    auto cam = Make(Config("{\"test_fail\":\"start\"}"));
    cam->PrepareStart();
    EXPECT_FALSE(cam->Start());
    EXPECT_FALSE(cam->running.load());
    EXPECT_FALSE(cam->IsOpened());
    EXPECT_EQ(cam->detectThread, nullptr);
    EXPECT_EQ(log.Texts(spdlog::level::err),
              std::vector<std::string>{
                  "CamPlugin: failed to start capture (type=TESTCAM, status=4, error=commanded failure)"});
    EXPECT_TRUE(log.Contains("TESTCAM close"));
}

TEST_F(CamPluginTest, ContextFailuresAreLogged)
{
    LogCapture log;
    auto failing =
        std::make_unique<CamPlugin>(Config(), &queue, StationCfg(), *manager.cameras.Get("TESTFAIL"), nullptr);
    EXPECT_FALSE(failing->HasContext());
    failing->PrepareStart();
    EXPECT_FALSE(failing->Start());
    CameraRegistry::Entry noCreate = *manager.cameras.Get("TESTCAM");
    noCreate.api.create = nullptr;
    auto bare = Make(Config(), &noCreate);
    EXPECT_FALSE(bare->HasContext());
    EXPECT_EQ(log.Texts(spdlog::level::err),
              (std::vector<std::string>{"CamPlugin: failed to create context (type=TESTFAIL, status=4, "
                                        "error=no camera here)",
                                        "CamPlugin: no plugin context for type 'TESTFAIL'",
                                        "CamPlugin: plugin 'TESTCAM' has no v1 create function"}));
}

TEST_F(CamPluginTest, StopRequestedBeforeStartKeepsTheDeviceClosed)
{
    LogCapture log;
    auto cam = Make(Config());
    cam->PrepareStart();
    cam->RequestStop();
    EXPECT_FALSE(cam->Start());
    EXPECT_FALSE(log.ContainsFragment("TESTCAM open"));
    cam->PrepareStart();
    EXPECT_TRUE(cam->Start());
    cam->Stop(true);
    cam->Stop(true);
    EXPECT_FALSE(cam->IsOpened());
}

// Loading and unloading the plug-in directories many times in one process
// keeps working, and each load's failing create still names its error.
TEST(CamPluginReload, FiftyFreshManagersLoadEveryPlugin)
{
    LogCapture quiet;
    for (int round = 0; round < 50; ++round) {
        PluginManager manager;
        manager.LoadDir(OV_TEST_CAMERA_PLUGIN_DIR);
        manager.LoadDir(OV_DETECTOR_PLUGIN_DIR);
        ASSERT_TRUE(manager.Errors().empty()) << "round " << round << ": " << manager.Errors().front();
        ASSERT_NE(manager.cameras.Get("TESTCAM"), nullptr) << "round " << round;
        const auto* failing = manager.detectors.Get("CREATEFAIL");
        ASSERT_NE(failing, nullptr) << "round " << round;
        DetPluginCtx* ctx = nullptr;
        ASSERT_EQ(failing->api.create(&ctx), PluginStatus::Failed);
        EXPECT_STREQ(failing->api.get_last_error(nullptr), "no such device");
    }
}

}  // namespace
}  // namespace ov::test
