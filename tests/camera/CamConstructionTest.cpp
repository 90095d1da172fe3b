// Camera construction: the mask, the detector options and the back-end.
#include "CamTestKit.h"
#include "detector/BuiltinDetectorBackend.h"
#include "detector/PluginDetectorBackend.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace ov::test {
namespace {

using Image = Cam::Image;

// A gray PNG whose pixel (x, y) is (x + y) % 256.
std::string WriteGradientPng(const TempDir& dir, size_t width, size_t height)
{
    Image image(width, height, Image::Gray8);
    // Each row is the one above shifted by one, so two rows already give both a value and its
    // neighbour: (127, 0) and (126, 1) hold 127, while (128, 0) and (127, 1) hold 128.
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x)
            image.At(x, y) = static_cast<uint8_t>((x + y) % 256);
    // The name is fixed: a second call with the same directory overwrites the first mask.
    const std::string path = (dir / "mask.png").string();
    // A failed save is reported but does not end the test, since a fatal assertion needs a
    // function that returns void. The path is returned either way.
    EXPECT_TRUE(SimdImageSaveToFile(image.data, static_cast<size_t>(image.stride), width, height, SimdPixelFormatGray8,
                                    SimdImageFilePng, 6, path.c_str()));
    return path;
}

// Each test gets its own queue and directory. The cameras are locals of the test bodies, so they
// are gone before the fixture's members are destroyed.
class CamConstruction : public ::testing::Test {
protected:
    std::unique_ptr<TestCam> Make(const CamCfg& cfg, const DetectorRegistry* registry = nullptr)
    {
        // The camera is given the address of the fixture's queue, so it must not outlive the
        // fixture. A null registry offers no plug-ins to choose from.
        return std::make_unique<TestCam>(cfg, &queue, StationCfg(), registry);
    }

    MeteorQueue queue{20};
    TempDir dir;
};

TEST_F(CamConstruction, NoMaskKeyMeansNoMaskAndNoLog)
{
    // The capture has to exist before the camera is made, because the lines under test are logged
    // by the constructor.
    LogCapture log;
    CamCfg cfg;
    auto cam = Make(cfg);
    EXPECT_EQ(cam->mask.data, nullptr);
    EXPECT_EQ(cam->mask.width, 0u);
    EXPECT_TRUE(log.Texts().empty());
    EXPECT_NE(dynamic_cast<BuiltinDetectorBackend*>(cam->backend.get()), nullptr);
}

// A mask that cannot serve leaves the camera unmasked, which lets false
// events come from the areas meant to be masked: one warning names the file
// and the reason.
TEST_F(CamConstruction, UnusableMaskFilesGiveNoMaskAndOneWarning)
{
    WriteFile(dir / "garbage.png", "not an image");
    WriteFile(dir / "empty.png", "");
    // The first file is never written, the second has bytes that are no image, and the third
    // exists with length zero. Each must give its own reason.
    const std::pair<const char*, const char*> cases[] = {
        {"missing.png", "does not exist"},
        {"garbage.png", "does not decode as an image"},
        {"empty.png", "is empty or cannot be read"},
    };
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        // A fresh capture for each case keeps the warnings of earlier cases out of the comparison
        // below.
        LogCapture log;
        CamCfg cfg;
        cfg.name = "roof";
        cfg.mask = (dir / name).string();
        EXPECT_EQ(Make(cfg)->mask.data, nullptr);
        const auto warnings = log.Texts(spdlog::level::warn);
        // Comparing the whole list checks the count as well as the text: a second warning or none
        // fails too.
        EXPECT_EQ(warnings, std::vector<std::string>{"Camera 'roof' mask file '" + cfg.mask + "' refused (" + reason +
                                                     "); running without a mask"});
    }
}

// A camera without a name is named by its id, as its event folders are.
TEST_F(CamConstruction, AnUnnamedCameraIsNamedByItsId)
{
    LogCapture log;
    CamCfg cfg;
    cfg.id = 7;
    cfg.mask = (dir / "missing.png").string();
    EXPECT_EQ(Make(cfg)->mask.data, nullptr);
    EXPECT_EQ(log.Texts(spdlog::level::warn),
              std::vector<std::string>{"Camera 'cam7' mask file '" + cfg.mask +
                                       "' refused (does not exist); running without a mask"});
}

// A mask that is a device, or a file far larger than any mask, is refused
// with a warning that names it; the camera runs without a mask.
TEST_F(CamConstruction, MaskThatIsNoRegularFileOrTooLargeIsRefused)
{
    const std::string huge = (dir / "huge.png").string();
    WriteFile(huge, "");
    // The file must exist before it can be resized. Growing it this way sets the length without
    // writing 100 GB; where the file system supports sparse files it takes hardly any disk space.
    std::filesystem::resize_file(huge, 100'000'000'000ull);
    // Reading /dev/zero never reaches an end, so a loader that simply read until the end of the
    // file would hang here instead of failing.
    for (const std::string& path : {std::string("/dev/zero"), huge}) {
        SCOPED_TRACE(path);
        LogCapture log;
        CamCfg cfg;
        cfg.name = "roof";
        cfg.mask = path;
        auto cam = Make(cfg);
        EXPECT_EQ(cam->mask.data, nullptr);
        EXPECT_EQ(cam->mask.width, 0u);
        const auto warnings = log.Texts(spdlog::level::warn);
        // This must be fatal, since the next check indexes the first warning.
        ASSERT_EQ(warnings.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The reason after the bracket is left open because the two paths need not share
        // one.
        EXPECT_EQ(warnings[0].rfind("Camera 'roof' mask file '" + path + "' refused (", 0), 0u) << warnings[0];
        EXPECT_NE(dynamic_cast<BuiltinDetectorBackend*>(cam->backend.get()), nullptr);
    }
}

TEST_F(CamConstruction, MaskIsBinarisedAt127)
{
    CamCfg cfg;
    cfg.mask = WriteGradientPng(dir, 300, 2);
    auto cam = Make(cfg);
    ASSERT_NE(cam->mask.data, nullptr);
    EXPECT_EQ(cam->mask.width, 300u);
    EXPECT_EQ(cam->mask.format, Image::Gray8);
    // Rows are padded to the SIMD alignment: with 32 bytes, for instance, a 300-byte row needs a
    // stride of at least 320. Code that walks the mask must step by stride, not by width.
    EXPECT_EQ(static_cast<size_t>(cam->mask.stride) % SimdAlignment(), 0u);
    EXPECT_EQ(cam->mask.At(0, 0), 0);
    EXPECT_EQ(cam->mask.At(127, 0), 0);
    EXPECT_EQ(cam->mask.At(128, 0), 255);
    EXPECT_EQ(cam->mask.At(126, 1), 0);  // 127
    EXPECT_EQ(cam->mask.At(127, 1), 255);
    EXPECT_EQ(cam->mask.At(255, 0), 255);
    EXPECT_EQ(cam->mask.At(256, 0), 0);  // wraps to 0
}

TEST_F(CamConstruction, NativeTypeKeepsGrayLevels)
{
    CamCfg cfg;
    cfg.mask = WriteGradientPng(dir, 300, 2);
    // Only this type name differs from the configuration of the test above, and no registry is
    // passed, so the name is enough to keep the mask from being binarised.
    cfg.detector_type = "TAV_NATIVE";
    LogCapture log;
    auto cam = Make(cfg);
    ASSERT_NE(cam->mask.data, nullptr);
    EXPECT_EQ(cam->mask.At(127, 0), 127);
    EXPECT_EQ(cam->mask.At(128, 0), 128);
    EXPECT_EQ(cam->mask.At(40, 1), 41);
}

TEST_F(CamConstruction, DownscaleShrinksTheMask)
{
    struct Case {
        float downscale;
        size_t width, height;
    };
    const std::string path = WriteGradientPng(dir, 1920, 1080);
    // A factor of 1 or 0 leaves the size alone. With 1e9 both quotients are far below one pixel,
    // and each side is held at 1 so that the mask never becomes empty.
    for (const Case& c : {Case{2.0f, 960, 540}, Case{1.0f, 1920, 1080}, Case{0.0f, 1920, 1080}, Case{3.0f, 640, 360},
                          Case{1e9f, 1, 1}}) {
        SCOPED_TRACE(c.downscale);
        CamCfg cfg;
        cfg.mask = path;
        cfg.downscale = c.downscale;
        auto cam = Make(cfg);
        ASSERT_NE(cam->mask.data, nullptr);
        EXPECT_EQ(cam->mask.width, c.width);
        EXPECT_EQ(cam->mask.height, c.height);
        // Still binary after the area resize.
        const uint8_t v = cam->mask.At(c.width / 2, c.height / 2);
        // At full size the centre pixel is (960 + 540) % 256 = 220, so a mask that had kept its
        // gray levels would fail here.
        EXPECT_TRUE(v == 0 || v == 255);
    }
}

TEST_F(CamConstruction, OptionsFollowTheConfiguration)
{
    CamCfg cfg;
    // Where the next test pins a default, the value set here differs from it, such as 4.5 against
    // 5.0 or 400 against 0. An option that is not carried over therefore fails.
    cfg.timeLimit = 4.5f;
    cfg.speedLimit = 12.0f;
    cfg.minLength = 7.0f;
    cfg.denoise = 2;
    cfg.maxDetSize = 400;
    cfg.brightThreshold = 22;
    cfg.regionWidthThresh = 6;
    cfg.objectsLimit = 16;
    cfg.linkAngleThresh = 40.0f;
    cfg.strictConnectivity = false;
    cfg.minAspectRatio = 1.5f;
    cfg.accumFrames = 3;
    cfg.adaptiveThreshK = 2.5f;
    cfg.allowTooShortRescue = true;
    cfg.maxDeviationRatio = 0.2f;
    cfg.accumBeforeBinarize = false;
    cfg.bboxDominance = 1.25f;
    cfg.bboxMinRatio = 0.5f;
    cfg.monotonicMaxBacktrack = 0.125f;
    cfg.speedCVMax = 0.75f;
    cfg.persistenceAngleTol = 20.0f;
    cfg.hitAccumIncrement = 9;
    cfg.hitAccumDecay = 3;
    cfg.hitAccumDecayInterval = 30;
    cfg.hitSuppressThreshold = 100;
    cfg.motionChainLimit = 64;
    cfg.motionChainHeadingTol = 15.0f;
    cfg.builtinDebug = true;
    cfg.builtinDebugDir = "/tmp/dbg";
    cfg.device = "/dev/video3";
    // The options are copied because the camera is a temporary that dies at the end of this
    // statement; a reference into it would dangle.
    const auto o = Make(cfg)->options;
    EXPECT_DOUBLE_EQ(o.DurationLimit, 4.5);
    EXPECT_DOUBLE_EQ(o.PixelSpeedLimit, 12.0);
    EXPECT_DOUBLE_EQ(o.MinLength, 7.0);
    EXPECT_EQ(o.DenoiseLevel, 2);
    EXPECT_EQ(o.MaxDetectSize, 400);
    EXPECT_EQ(o.brightThreshold, 22);
    EXPECT_EQ(o.regionWidthThresh, 6);
    EXPECT_EQ(o.objectsLimit, 16);
    EXPECT_EQ(o.LinkAngleThreshold, 40.0f);
    EXPECT_FALSE(o.StrictConnectivity);
    EXPECT_EQ(o.MinAspectRatio, 1.5f);
    EXPECT_EQ(o.AccumFrames, 3);
    EXPECT_EQ(o.AdaptiveThreshK, 2.5f);
    EXPECT_TRUE(o.allowTooShortRescue);
    EXPECT_EQ(o.MaxDeviationRatio, 0.2f);
    EXPECT_FALSE(o.AccumBeforeBinarize);
    EXPECT_EQ(o.BboxDominance, 1.25f);
    EXPECT_EQ(o.BboxMinRatio, 0.5f);
    EXPECT_EQ(o.monotonicMaxBacktrack, 0.125f);
    EXPECT_EQ(o.speedCVMax, 0.75f);
    EXPECT_EQ(o.persistenceAngleTol, 20.0f);
    EXPECT_EQ(o.hitAccumIncrement, 9);
    EXPECT_EQ(o.hitAccumDecay, 3);
    EXPECT_EQ(o.hitAccumDecayInterval, 30);
    EXPECT_EQ(o.hitSuppressThreshold, 100);
    EXPECT_EQ(o.MotionChainLimit, 64);
    EXPECT_EQ(o.MotionChainHeadingTol, 15.0f);
    EXPECT_TRUE(o.builtinDebug);
    EXPECT_EQ(o.builtinDebugDir, "/tmp/dbg");
    EXPECT_EQ(o.sourceName, "/dev/video3");
    // Fields the camera leaves alone.
    EXPECT_EQ(o.CalibrationScaleLevelMax, 3);
    EXPECT_EQ(o.PersistenceSearchRadius, 60);
}

TEST_F(CamConstruction, DefaultsGiveTheCameraDefaults)
{
    const auto o = Make(CamCfg())->options;
    EXPECT_DOUBLE_EQ(o.DurationLimit, 5.0);
    EXPECT_DOUBLE_EQ(o.PixelSpeedLimit, 15.0);
    EXPECT_EQ(o.MaxDetectSize, 0);
    EXPECT_EQ(o.LinkAngleThreshold, 45.0f);
    EXPECT_TRUE(o.StrictConnectivity);
    EXPECT_EQ(o.FrameBufferCount, 30);
    EXPECT_EQ(o.TrackingTrajectoryMax, 90);
}

TEST_F(CamConstruction, BufferSizesFollowFrameRateAndBufferTime)
{
    struct Case {
        int32_t fps;
        float bufferTime;
        int frameBuffer, trajectoryMax;
    };
    // The rows fit frames = fps * bufferTime held within 3 to 60, and a trajectory of three times
    // that but at least 60. A rate of 0 or less counts as 30: 30 * 0.5 gives 15, and 45 is raised
    // to 60. A negative, NaN or absurdly large time gives the minimum of 3, not the maximum. The
    // float 0.7 lies just below 0.7, so cutting off a double-precision product would give 20
    // instead of 21.
    const Case cases[] = {
        {30, 1.0f, 30, 90}, {0, 1.0f, 30, 90},    {-5, 1.0f, 30, 90}, {30, 0.5f, 15, 60},
        {30, 0.05f, 3, 60}, {30, 10.0f, 60, 180}, {25, 0.8f, 20, 60}, {30, 0.7f, 21, 63},
        {30, -1.0f, 3, 60}, {30, 1e30f, 3, 60},   {30, NAN, 3, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps, " << c.bufferTime << " s");
        CamCfg cfg;
        cfg.fps = c.fps;
        cfg.bufferTime = c.bufferTime;
        const auto o = Make(cfg)->options;
        EXPECT_EQ(o.FrameBufferCount, c.frameBuffer);
        EXPECT_EQ(o.TrackingTrajectoryMax, c.trajectoryMax);
    }
}

TEST_F(CamConstruction, DecayIntervalBelowOneBecomesOne)
{
    // 0 and -3 are raised to 1, the smallest interval kept as it is.
    for (int32_t interval : {0, -3, 1}) {
        CamCfg cfg;
        cfg.hitAccumDecayInterval = interval;
        EXPECT_EQ(Make(cfg)->options.hitAccumDecayInterval, 1) << interval;
    }
}

TEST_F(CamConstruction, BaseCameraIgnoresGainExposureAndScans)
{
    auto cam = Make(CamCfg());
    cam->SetGain(5);
    cam->SetExposure(100);
    // The scan result is empty even with the first argument true; the two setters only have to
    // return.
    EXPECT_TRUE(cam->Detect(true, {}, nullptr, nullptr).empty());
}

class CamWithPlugin : public CamConstruction {
protected:
    void SetUp() override
    {
        manager.LoadDir(OV_DETECTOR_PLUGIN_DIR);
        // A fatal failure in SetUp skips the test body, so no test runs against a registry that
        // failed to load.
        ASSERT_TRUE(manager.Errors().empty());
    }

    // Lines the canned plug-in logged for its options.
    static std::vector<std::string> OptionLines(const LogCapture& log)
    {
        std::vector<std::string> lines;
        // The prefix is 18 characters long, so what remains is the bare "key=value" text.
        for (const auto& text : log.Texts())
            if (text.rfind("CANNED set_option ", 0) == 0)
                lines.push_back(text.substr(18));
        return lines;
    }

    // Declared before the manager, the capture is built first and destroyed last, so it is there
    // while plug-ins load and while the manager goes away.
    LogCapture quiet;
    PluginManager manager;
};

TEST_F(CamWithPlugin, OptionsReachThePluginInOrder)
{
    struct Case {
        bool color;
        int32_t fps;
        double fovH, fovV;
        std::vector<std::string> expected;
    };
    const std::string config = "{\"log_options\":true}";
    // The order of the expected lines counts, as whole lists are compared. Empty dark and flat
    // paths are still sent, an fps of 0 arrives as a hint of 30, and angles carry six decimals:
    // 34.1234567 becomes 34.123457.
    const Case cases[] = {
        {false,
         30,
         90.0,
         0.0,
         {"SaveColor=0", "plugin_config=" + config, "dark_path=", "flat_path=", "fps_hint=30",
          "fov_horiz_deg=90.000000", "fov_vert_deg=0.000000", "result_mode=block"}},
        {true,
         0,
         62.25,
         34.1234567,
         {"SaveColor=1", "plugin_config=" + config, "dark_path=/d/dark.png", "flat_path=/d/flat.png", "fps_hint=30",
          "fov_horiz_deg=62.250000", "fov_vert_deg=34.123457", "result_mode=block"}},
    };
    for (const auto& c : cases) {
        CamCfg cfg;
        cfg.name = "east";
        cfg.detector_type = "CANNED";
        cfg.detector_options = config;
        cfg.color = c.color;
        cfg.fps = c.fps;
        cfg.fovHorizDeg = c.fovH;
        cfg.fovVertDeg = c.fovV;
        if (c.color) {
            cfg.dark = "/d/dark.png";
            cfg.flat = "/d/flat.png";
        }
        // Made inside the loop, so that the second case does not see the option lines of the
        // first.
        LogCapture log;
        auto cam = Make(cfg, &manager.detectors);
        EXPECT_NE(dynamic_cast<PluginDetectorBackend*>(cam->backend.get()), nullptr);
        EXPECT_EQ(OptionLines(log), c.expected);
        EXPECT_TRUE(log.Contains("Using detector plugin 'CANNED' for camera 'east'"));
    }
}

TEST_F(CamWithPlugin, MissingTypeFallsBackWithOneWarning)
{
    CamCfg cfg;
    cfg.name = "east";
    cfg.detector_type = "NOPE";
    LogCapture log;
    // The registry passed here does hold plug-ins, so the fallback comes from the unknown name and
    // not from a missing registry.
    auto cam = Make(cfg, &manager.detectors);
    EXPECT_NE(dynamic_cast<BuiltinDetectorBackend*>(cam->backend.get()), nullptr);
    EXPECT_EQ(log.Texts(spdlog::level::warn),
              std::vector<std::string>{"Detector plugin 'NOPE' not found, falling back to builtin"});
}

TEST_F(CamWithPlugin, PluginReceivesTheMask)
{
    CamCfg cfg;
    cfg.detector_type = "CANNED";
    cfg.mask = WriteGradientPng(dir, 300, 2);
    LogCapture log;
    auto cam = Make(cfg, &manager.detectors);
    // The stride is read from the camera's own mask because its padding depends on the machine's
    // SIMD alignment. The first pixel of the gradient is 0, with or without binarising.
    EXPECT_TRUE(
        log.ContainsFragment("CANNED configure mask=300x2 stride=" + std::to_string(cam->mask.stride) + " first=0"));
}

}  // namespace
}  // namespace ov::test
