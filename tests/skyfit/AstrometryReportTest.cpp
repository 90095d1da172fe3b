// The astrometry report end to end into temporary directories: real PNG
// files, residuals from the test plate-solver plug-in, every refusal, and
// competing writers during publication.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ReportTestKit.h"
#include "catalog/SkyFitCatalog.h"
#include "plugin_host/PluginManager.h"
#include "simd/SimdLib.h"
#include "skyfit/AstrometryReport.h"
#include "skyfit/AstrometryReportDetail.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitSolverBackend.h"
#include "skyfit/SkyFitStarExtractor.h"
#include "support/PngWriter.h"
#include "support/StarField.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using report_detail::PublicationStage;
using test::GrayPng;
using test::HasTemporary;
using test::Names;
using test::PlateInput;
using test::WriteBytes;

// The plate size shared by the fixture and the case tables. It has to stay within the accepted
// sizes: the tables show width 127 refused and 128 x 64 accepted.
constexpr int kW = 160;
constexpr int kH = 120;

// The test plate solver, copied into a temporary directory and loaded from
// there, bound to a back-end.
class SolverPlugin {
public:
    // Copies the built plug-in into dir_, lets the manager load that directory, then binds and
    // configures the back-end. `options` is JSON handed to Configure; "{}" sets nothing, and
    // BrokenPluginResidualsAreRefused passes a fault through it. A constructor cannot hold fatal
    // gtest assertions, because they return from the function with a value, so failure is kept in
    // ok_ and the tests check Ok().
    explicit SolverPlugin(const std::string& options = "{}")
    {
        fs::copy_file(fs::path(OV_TEST_SFSOLVE_PLUGIN_DIR) / "default" / "sfsolve_test.so",
                      dir_.Path() / "sfsolve_test.so");
        manager_.LoadDir(dir_.Path().string());
        // Configure runs only when SetBackend succeeded, so ok_ stays false if either step fails.
        ok_ = backend_.SetBackend(*manager_.skyFitSolvers.Get("DEFAULT")) && backend_.Configure(options);
    }
    const SkyFitSolverBackend& Backend() const { return backend_; }
    bool Ok() const { return ok_; }

private:
    // The order of these members matters. Destruction runs backwards, so the back-end goes first,
    // then the manager that loaded the plug-in, and last the directory holding the library file.
    test::TempDir dir_;
    PluginManager manager_;
    SkyFitSolverBackend backend_;
    bool ok_ = false;
};

// A uniform PNG written by libpng, in forms the image kit never writes.
std::vector<uint8_t> LibPng(int depth, int colorType, int interlace, int w, int h)
{
    // The buffer needs row bytes times height, and the division by 8 comes before the
    // multiplication by `h`, so a row must fill whole bytes. For 160 x 120, 8-bit RGB gives 160 *
    // 3 * 8 / 8 * 120 = 57600 bytes, and 16-bit gray gives 160 * 16 / 8 * 120 = 38400.
    const size_t channels = colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    return test::WritePngWith(depth, colorType, interlace, w, h,
                              std::vector<uint8_t>(w * channels * depth / 8 * h, 40));
}

// The context the report derives from its input, for the plug-in's residuals.
ProjectionContext ReportContext(const AstrometryReportInput& input)
{
    // The residuals handed to the report are compared with its own projection to about 1e-7, so
    // each value here has to follow the report's derivation: station angles from degrees to
    // radians, the Julian date from the event time, and refraction on. A change on one side only
    // makes valid inputs fail as inconsistent.
    ProjectionContext context;
    context.lat_rad = static_cast<double>(input.station.latitude) * kPi / 180.0;
    context.lon_rad = static_cast<double>(input.station.longitude) * kPi / 180.0;
    context.jd = UnixToJD(input.event_time);
    context.refraction = true;
    return context;
}

// Residuals of the input's matches from the plug-in, attached to the matches
// as a fit would.
void AttachResiduals(AstrometryReportInput& input, const SkyFitSolverBackend& backend)
{
    // Cleared so that a second call on the same input, as in the "longitude 350" case, starts
    // afresh. The assertions below return from this helper only; a caller carries on after a
    // failure, though the test is already marked as failed.
    input.residuals.clear();
    // The image centre is passed as half the width and height, so 80, 60 for the 160 x 120 plate.
    ASSERT_TRUE(backend.ComputeResiduals(input.observations, input.catalog_stars, input.matches, input.solution,
                                         input.image_width * 0.5, input.image_height * 0.5, input.residuals,
                                         ReportContext(input)))
        << backend.LastError();
    ASSERT_EQ(input.residuals.size(), input.matches.size());
    // Residuals and matches are parallel lists: residual i belongs to match i. The count check
    // above keeps this loop within both of them.
    for (std::size_t i = 0; i < input.matches.size(); ++i) {
        input.matches[i].residual_px = input.residuals[i].radial_error_px;
        input.matches[i].residual_arcsec = input.residuals[i].angular_error_arcsec;
    }
}

// Each test gets its own directory and a valid input with residuals attached, which it then spoils
// or publishes. The plug-in is shared by a whole suite. PublicationRaceTest derives from this
// class but is a suite of its own, so gtest runs the suite set-up and tear-down again for it; that
// is why the pointer is reset after deletion.
class AstrometryReportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { plugin_ = new SolverPlugin(); }
    static void TearDownTestSuite()
    {
        delete plugin_;
        plugin_ = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so the bodies can use the
        // plug-in and index the first matches without checking again.
        ASSERT_TRUE(plugin_->Ok());
        input = PlateInput(dir.Path(), kW, kH);
        ASSERT_GE(input.matches.size(), 3u);
        AttachResiduals(input, plugin_->Backend());
    }
    bool Run(std::string& error) { return GenerateAstrometryReport(input, &error); }
    // Runs the report expecting failure and hands back its message. The expectation is not fatal,
    // so if the report succeeds against expectation the test fails here and goes on with whatever
    // text is in `error`.
    std::string Refusal()
    {
        std::string error;
        EXPECT_FALSE(GenerateAstrometryReport(input, &error));
        return error;
    }
    // With no output paths set, the names come from the event image: its stem plus
    // ".astrometry.png" or ".astrometry.json", in the same directory.
    fs::path ImagePath() const { return dir / "event.astrometry.png"; }
    fs::path DocumentPath() const { return dir / "event.astrometry.json"; }

    static SolverPlugin* plugin_;
    test::TempDir dir;
    AstrometryReportInput input;
};

SolverPlugin* AstrometryReportTest::plugin_ = nullptr;

TEST_F(AstrometryReportTest, PublishesImageAndDocumentBesideTheEventImage)
{
    // Starts non-empty to show that a successful run clears the message instead of leaving old
    // text behind.
    std::string error = "stale";
    ASSERT_TRUE(Run(error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(Names(dir.Path()),
              (std::vector<std::string>{"event.astrometry.json", "event.astrometry.png", "event.png"}));

    size_t stride = 0, w = 0, h = 0;
    // The format is passed in as the wanted layout and comes back as the one delivered. Only the
    // dimensions matter here, so the pixels are released at once.
    SimdPixelFormatType format = SimdPixelFormatBgr24;
    uint8_t* pixels = SimdImageLoadFromFile(ImagePath().c_str(), &stride, &w, &h, &format);
    ASSERT_NE(pixels, nullptr);
    SimdFree(pixels);
    EXPECT_EQ(w, static_cast<size_t>(kW));
    EXPECT_EQ(h, static_cast<size_t>(kH));

    const nlohmann::json doc = nlohmann::json::parse(test::ReadFile(DocumentPath()));
    EXPECT_EQ(doc["match_count"], input.matches.size());
    EXPECT_EQ(doc["report_identity"], input.report_identity);
    EXPECT_EQ(doc["event_image_path"], fs::canonical(input.event_image_path).string());
    // The document holds two different errors. "solution_rms" repeats what the solution says about
    // its own fit, while "rms" is worked out from the residuals of this report as sqrt(sum of
    // squared radial errors / count).
    EXPECT_EQ(doc["solution_rms"]["px"], 0.25);
    double sum = 0.0;
    for (const ResidualSample& r : input.residuals)
        sum += r.radial_error_px * r.radial_error_px;
    EXPECT_NEAR(doc["rms"]["px"].get<double>(), std::sqrt(sum / input.residuals.size()), 1e-12);
    EXPECT_GT(doc["rms"]["px"].get<double>(), 1.0);  // the observations sit 1.7 px off
    ASSERT_EQ(doc["matches"].size(), input.matches.size());
    const nlohmann::json& first = doc["matches"][0];
    EXPECT_EQ(first["observation_id"], input.matches[0].obs_id);
    // Fixes the sign of dx: catalogue position minus observed position. A star projected at x =
    // 51.2 for an observation at 50.0 has dx = 1.2.
    EXPECT_NEAR(first["catalog_x"].get<double>() - input.observations[0].x, input.residuals[0].dx, 1e-9);
    // Compared exactly, not within a tolerance: the number must survive being written as text and
    // parsed again without losing a bit.
    EXPECT_EQ(doc["residuals"][0]["dx"], input.residuals[0].dx);
}

TEST_F(AstrometryReportTest, DocumentTextIsSortedIndentedAndEndsWithALineFeed)
{
    // A whole number, to show that it is still written as a floating-point value, "1000.0" and not
    // "1000". The emptied lists let the text checks below look for "[]" and for an rms of 0.0,
    // which must not become 0 / 0.
    input.event_time = 1000.0;
    input.observations.clear();
    input.catalog_stars.clear();
    input.matches.clear();
    input.residuals.clear();
    input.report_identity = "Sternwarte Süd";
    std::string error;
    ASSERT_TRUE(Run(error)) << error;
    const std::string text = test::ReadFile(DocumentPath());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.substr(0, 14), "{\n  \"center\": ");
    EXPECT_NE(text.find("\n  \"event_time\": 1000.0,\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"matches\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\n    \"dec_rad\": "), std::string::npos);
    EXPECT_NE(text.find("\"Sternwarte Süd\""), std::string::npos);
    EXPECT_NE(text.find("\"rms\": {\n    \"arcsec\": 0.0,\n    \"px\": 0.0\n  }"), std::string::npos);
    // The ordinary json type sorts its keys while parsing and would hide a wrong order in the
    // file. ordered_json keeps the order of the text.
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"center", "event_image_path", "event_time", "image_height", "image_width",
                                              "match_count", "matches", "report_identity", "residuals", "rms",
                                              "roll_rad", "solution_rms"}));
    EXPECT_EQ(ordered["match_count"], 0);
    EXPECT_EQ(ordered["solution_rms"]["arcsec"], 100.0);
}

TEST_F(AstrometryReportTest, ExplicitPathsAreUsedAsGiven)
{
    // The report does not create output directories; a missing one is refused, as the "missing
    // output directory" case shows. So it has to exist before the run.
    fs::create_directory(dir / "out");
    input.output_image_path = (dir / "out" / "a.png").string();
    input.output_json_path = (dir / "out" / "b.json").string();
    std::string error;
    ASSERT_TRUE(Run(error)) << error;
    EXPECT_EQ(Names(dir / "out"), (std::vector<std::string>{"a.png", "b.json"}));
}

TEST_F(AstrometryReportTest, EveryRefusalHasItsMessage)
{
    // One refusal: `change` spoils a valid input, the files in its directory or both, and
    // `message` is the exact error expected. Where an input breaks several rules, the message also
    // pins which check comes first.
    struct Case {
        const char* name;
        std::function<void(AstrometryReportInput&, const fs::path&)> change;
        const char* message;
    };
    const auto png = [](const fs::path& dir, const std::vector<uint8_t>& bytes) {
        WriteBytes(dir / "event.png", bytes);
    };
    // A valid header with one byte changed (the chunk's check value is not
    // examined by the preflight).
    const auto patched = [&](const fs::path& dir, std::size_t at, uint8_t value) {
        // Offsets follow from the PNG layout: 8 signature bytes, 4 of length and 4 of chunk type
        // put the width at 16 and the height at 20, followed by bit depth at 24, colour type at 25
        // and interlace method at 28.
        std::vector<uint8_t> bytes = GrayPng(kW, kH);
        bytes[at] = value;
        png(dir, bytes);
    };
    const auto size = [&](const fs::path& dir, uint32_t w, uint32_t h) {
        std::vector<uint8_t> bytes = GrayPng(kW, kH);
        // PNG stores the dimensions with the high byte first. A width of 16385 is 0x4001, so bytes
        // 16 to 19 become 00 00 40 01.
        for (int i = 0; i < 4; ++i) {
            bytes[16 + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
            bytes[20 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
        }
        png(dir, bytes);
    };
    // A file name of 245 bytes fits the usual limit of 255, so the final path itself is legal. The
    // temporary's name adds ".tmp.", which makes 250, and a suffix that no longer fits. The last
    // two cases use it to make a write fail without touching permissions.
    const std::string tooLongName(245, 'n');
    const Case cases[] = {
        {"empty event path", [](auto& in, auto&) { in.event_image_path.clear(); }, "invalid event image path"},
        {"event path without stem", [](auto& in, auto& dir) { in.event_image_path = (dir / "sub" / "").string(); },
         "invalid event image path"},
        {"width 127", [](auto& in, auto&) { in.image_width = 127; }, "astrometry report resource limit exceeded"},
        {"8193 x 8192",
         [](auto& in, auto&) {
             // One column more than the next case. 8192 x 8192 passes the limits and is refused
             // only because the file is really 160 x 120, so the two cases together pin the upper
             // bound.
             in.image_width = 8193;
             in.image_height = 8192;
         },
         "astrometry report resource limit exceeded"},
        {"8192 x 8192 passes the limits", [](auto& in, auto&) { in.image_width = in.image_height = 8192; },
         "event image dimensions do not match"},
        {"100001 observations before any path",
         [](auto& in, auto&) {
             // Breaks two rules at once: too many observations, and only one explicit path. The
             // limit message must win, which shows that sizes are checked before paths are looked
             // at.
             in.observations.resize(100001);
             in.output_image_path = "x.png";
         },
         "astrometry report resource limit exceeded"},
        {"distortion list too long", [](auto& in, auto&) { in.solution.distortion.params_rev_y.resize(100001); },
         "astrometry report resource limit exceeded"},
        {"one explicit path", [](auto& in, auto& dir) { in.output_json_path = (dir / "r.json").string(); },
         "output image and JSON paths must both be set"},
        {"equal explicit paths",
         [](auto& in, auto& dir) {
             // The two texts differ, "r" against "./r", but name the same file. The comparison
             // therefore has to work on normalized paths, not on the strings given.
             in.output_image_path = (dir / "r").string();
             in.output_json_path = (dir / "." / "r").string();
         },
         "source and report paths must be distinct"},
        {"symbolic link to the event image",
         [](auto& in, auto& dir) {
             // Here the output resolves to the event image only once the link is followed, so
             // tidying the path text alone would miss it.
             fs::create_symlink(dir / "event.png", dir / "link.png");
             in.output_image_path = (dir / "link.png").string();
             in.output_json_path = (dir / "r.json").string();
         },
         "source and report paths must be distinct"},
        {"hard link to the event image",
         [](auto& in, auto& dir) {
             // A hard link has a path of its own that resolves to nothing else, so path comparison
             // cannot detect it. Only the identity of the file shows that writing here would hit
             // the event image.
             fs::create_hard_link(dir / "event.png", dir / "hard.png");
             in.output_image_path = (dir / "r.png").string();
             in.output_json_path = (dir / "hard.png").string();
         },
         "source and report paths must be distinct"},
        {"missing output directory",
         [](auto& in, auto& dir) {
             in.output_image_path = (dir / "none" / "r.png").string();
             in.output_json_path = (dir / "r.json").string();
         },
         "report output directory does not exist"},
        {"output directory is a file",
         [](auto& in, auto& dir) {
             // The parent of the document path exists but is a plain file. Mere existence of the
             // parent is therefore not enough; it must be a directory.
             in.output_image_path = (dir / "r.png").string();
             in.output_json_path = (dir / "event.png" / "r.json").string();
         },
         "report output directory does not exist"},
        {"dangling link at the document path",
         [](auto&, auto& dir) { fs::create_symlink(dir / "nowhere", dir / "event.astrometry.json"); },
         "report output already exists"},
        {"missing event image", [](auto&, auto& dir) { fs::remove(dir / "event.png"); }, "event image load failed"},
        {"event image is a directory",
         [](auto&, auto& dir) {
             // The path still exists after this, but no longer as something that can be read as an
             // image.
             fs::remove(dir / "event.png");
             fs::create_directory(dir / "event.png");
         },
         "event image load failed"},
        {"event image over 512 MiB", [](auto&, auto& dir) { fs::resize_file(dir / "event.png", 536870913); },
         "astrometry report resource limit exceeded"},
        {"32 bytes", [](auto&, auto& dir) { fs::resize_file(dir / "event.png", 32); }, "event image header invalid"},
        {"interlace method 2", [&](auto&, auto& dir) { patched(dir, 28, 2); }, "event image header invalid"},
        {"colour type 1", [&](auto&, auto& dir) { patched(dir, 25, 1); }, "event image header invalid"},
        {"colour type 2 at depth 4",
         [&](auto&, auto& dir) {
             // Each byte is legal alone: depth 4 occurs with gray or palette images, and colour
             // type 2 with depths 8 and 16. Only the pair is forbidden by PNG, so depth and colour
             // type have to be checked together.
             std::vector<uint8_t> bytes = GrayPng(kW, kH);
             bytes[24] = 4;
             bytes[25] = 2;
             png(dir, bytes);
         },
         "event image header invalid"},
        {"header of 16385 x 10", [&](auto&, auto& dir) { size(dir, 16385, 10); },
         "astrometry report resource limit exceeded"},
        {"header of 1920 x 1080 for 1920 x 1088",
         [&](auto& in, auto& dir) {
             // A difference of eight rows is enough for a refusal; the dimensions must agree
             // exactly, with no allowance for padded heights.
             in.image_width = 1920;
             in.image_height = 1088;
             size(dir, 1920, 1080);
         },
         "event image dimensions do not match"},
        {"body cut short",
         [&](auto&, auto& dir) {
             // Half the file still contains the complete header, so the preflight passes and the
             // fault appears only on decoding. That is why the message is "load failed" and not
             // "header invalid".
             std::vector<uint8_t> bytes = GrayPng(kW, kH);
             bytes.resize(bytes.size() / 2);
             png(dir, bytes);
         },
         "event image load failed"},
        {"event time 0", [](auto& in, auto&) { in.event_time = 0.0; }, "invalid astrometry report values"},
        {"latitude 90.5", [](auto& in, auto&) { in.station.latitude = 90.5f; }, "invalid astrometry report values"},
        {"altitude NaN", [](auto& in, auto&) { in.station.altitude = NAN; }, "invalid astrometry report values"},
        {"unconverged solution", [](auto& in, auto&) { in.solution.converged = false; },
         "invalid astrometry report values"},
        {"solution ra0 of exactly 2 pi", [](auto& in, auto&) { in.solution.pointing.ra0_rad = 6.283185307179586; },
         "invalid astrometry report values"},
        {"solution scale 0", [](auto& in, auto&) { in.solution.pointing.scale_x = 0.0; },
         "invalid astrometry report values"},
        {"solution reference time 0", [](auto& in, auto&) { in.solution.pointing.ref_time_unix = 0.0; },
         "invalid astrometry report values"},
        {"distortion type 6", [](auto& in, auto&) { in.solution.distortion.type = 6; },
         "invalid astrometry report values"},
        {"distortion type -1", [](auto& in, auto&) { in.solution.distortion.type = -1; },
         "invalid astrometry report values"},
        {"more inliers than matches in the fit", [](auto& in, auto&) { in.solution.inliers = in.solution.total + 1; },
         "invalid astrometry report values"},
        {"negative solution rms", [](auto& in, auto&) { in.solution.rms_px = -1.0; },
         "invalid astrometry report values"},
        {"more residuals than matches", [](auto& in, auto&) { in.residuals.emplace_back(); },
         "match and residual counts differ"},
        {"repeated observation id", [](auto& in, auto&) { in.observations[1].id = in.observations[0].id; },
         "invalid astrometry report values"},
        {"observation at x = width", [](auto& in, auto&) { in.observations[0].x = in.image_width; },
         "invalid astrometry report values"},
        {"repeated catalogue id", [](auto& in, auto&) { in.catalog_stars.push_back(in.catalog_stars[0]); },
         "invalid astrometry report values"},
        {"NaN residual", [](auto& in, auto&) { in.residuals[0].dy = NAN; }, "invalid astrometry report values"},
        {"unknown observation", [](auto& in, auto&) { in.matches[0].obs_id = 9999; }, "invalid match reference"},
        {"unknown catalogue star", [](auto& in, auto&) { in.matches[0].catalog_id = 99999; },
         "invalid match reference"},
        {"two matches share an observation", [](auto& in, auto&) { in.matches[1].obs_id = in.matches[0].obs_id; },
         "inconsistent astrometry residuals"},
        {"matched star behind the camera",
         [](auto& in, auto&) {
             // Builds the point of the sky opposite the centre of the plate: right ascension plus
             // pi, declination negated. fmod brings the angle back below 2 pi, so 5.0 becomes
             // 8.1416 and then 1.8584, and the star passes the range checks. It needs an unused id
             // because repeated catalogue ids are refused earlier.
             CatalogStar behind = in.catalog_stars[0];
             behind.id = 99999;
             behind.ra_rad = std::fmod(in.solution.pointing.ra0_rad + kPi, 2.0 * kPi);
             behind.dec_rad = -in.solution.pointing.dec0_rad;
             in.catalog_stars.push_back(behind);
             // The residual still belongs to the old star, so it would not fit either. The
             // expected message shows that a failed projection is reported before residuals are
             // compared.
             in.matches[0].catalog_id = behind.id;
         },
         "invalid projected coordinates"},
        {"dx off by 2e-7",
         [](auto& in, auto&) { in.residuals[0].dx += 2e-7 * std::max(std::fabs(in.residuals[0].dx), 1.0); },
         "inconsistent astrometry residuals"},
        {"invalid UTF-8 identity", [](auto& in, auto&) { in.report_identity = "cam\xC3\x28"; },
         "astrometry report failed"},
        {"no room for the image temporary's name",
         [&](auto& in, auto& dir) {
             in.output_image_path = (dir / tooLongName).string();
             in.output_json_path = (dir / "r.json").string();
         },
         "report image write failed"},
        {"no room for the document temporary's name",
         [&](auto& in, auto& dir) {
             // The image path is usable here and only the document fails, so whatever was already
             // written for the image has to be cleared away. The comparison of directory listings
             // below checks that.
             in.output_image_path = (dir / "r.png").string();
             in.output_json_path = (dir / tooLongName).string();
         },
         "report JSON write failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory and a complete valid input for each case, with residuals attached
        // before the change, so that the change is the only thing wrong.
        test::TempDir caseDir;
        AstrometryReportInput changed = PlateInput(caseDir.Path(), kW, kH);
        AttachResiduals(changed, plugin_->Backend());
        c.change(changed, caseDir.Path());
        // Listed after the change, because some cases add or remove files themselves. The
        // comparison then shows just what the refused run left behind, which must be nothing.
        const std::vector<std::string> before = Names(caseDir.Path());
        std::string error;
        EXPECT_FALSE(GenerateAstrometryReport(changed, &error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(Names(caseDir.Path()), before);
        // The message pointer is optional: the same refusal must work when there is nowhere to
        // write the text.
        EXPECT_FALSE(GenerateAstrometryReport(changed, nullptr));
    }
}

TEST_F(AstrometryReportTest, AcceptedEdgesOfTheChecks)
{
    struct Case {
        const char* name;
        std::function<void(AstrometryReportInput&, const fs::path&)> change;
    };
    // Counterparts to the refusals above, lying just inside the checks. The residual tolerance is
    // held from both sides: a shift of 0.5e-7 * max(|dx|, 1) passes here, while 2e-7 * max(|dx|,
    // 1) is refused there. For dx = 1.2 those shifts are 0.6e-7 and 2.4e-7.
    const Case cases[] = {
        {"longitude 350",
         [](auto& in, auto&) {
             // The longitude goes into the projection context, so the residuals attached earlier
             // no longer fit and are computed again. Without that the case would fail on the
             // residuals and say nothing about the range.
             in.station.longitude = 350.0f;
             AttachResiduals(in, plugin_->Backend());
         }},
        {"dx off by 0.5e-7",
         [](auto& in, auto&) { in.residuals[0].dx += 0.5e-7 * std::max(std::fabs(in.residuals[0].dx), 1.0); }},
        {"height 64",
         [](auto& in, auto& dir) {
             in = PlateInput(dir, 128, 64);
             in.observations.clear();
             in.matches.clear();
         }},
        {"interlaced RGB event image",
         [](auto&, auto& dir) {
             WriteBytes(dir / "event.png", LibPng(8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, kW, kH));
         }},
        {"16-bit gray event image",
         [](auto&, auto& dir) {
             WriteBytes(dir / "event.png", LibPng(16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, kW, kH));
         }},
        {"an unmatched star that does not project",
         [](auto& in, auto&) {
             // The same opposite star as in the refusal table, but no match refers to it. A
             // catalogue star that cannot be projected is a fault only when a match needs it.
             CatalogStar behind = in.catalog_stars[0];
             behind.id = 99999;
             behind.ra_rad = std::fmod(in.solution.pointing.ra0_rad + kPi, 2.0 * kPi);
             behind.dec_rad = -in.solution.pointing.dec0_rad;
             in.catalog_stars.push_back(behind);
         }},
        {"relative event image path",
         [](auto& in, auto& dir) { in.event_image_path = fs::relative(dir / "event.png").string(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir caseDir;
        AstrometryReportInput changed = PlateInput(caseDir.Path(), kW, kH);
        AttachResiduals(changed, plugin_->Backend());
        c.change(changed, caseDir.Path());
        // "height 64" replaces the whole input and then drops its matches, so its residuals may
        // not agree in number. The lists must have equal length or the report refuses them.
        if (changed.residuals.size() != changed.matches.size())
            changed.residuals.resize(changed.matches.size());
        std::string error;
        EXPECT_TRUE(GenerateAstrometryReport(changed, &error)) << error;
        EXPECT_FALSE(HasTemporary(caseDir.Path()));
    }
}

TEST_F(AstrometryReportTest, ASecondRunFindsTheReportAndCreatesNothing)
{
    std::string error;
    ASSERT_TRUE(Run(error)) << error;
    const std::string image = test::ReadFile(ImagePath());
    // Both the names and the image bytes are compared, so a second run that rewrote the image in
    // place would be noticed as well.
    const std::vector<std::string> before = Names(dir.Path());
    EXPECT_EQ(Refusal(), "report output already exists");
    EXPECT_EQ(Names(dir.Path()), before);
    EXPECT_EQ(test::ReadFile(ImagePath()), image);
}

TEST_F(AstrometryReportTest, BrokenPluginResidualsAreRefused)
{
    // A second plug-in, told to misbehave through its options. Its residuals still come back in
    // the right number, so AttachResiduals succeeds, and it is the report's own check of the
    // values that has to refuse them.
    SolverPlugin broken(R"({"fault":"bad_hypot"})");
    ASSERT_TRUE(broken.Ok());
    AttachResiduals(input, broken.Backend());
    EXPECT_EQ(Refusal(), "inconsistent astrometry residuals");
}

// A competing writer acting at one stage of the publication.
struct Intruder {
    PublicationStage stage;
    std::function<void()> act;
    // The seam takes a plain function and a context pointer, so this static function casts the
    // pointer back to the Intruder. It may be called for other stages too and acts only at the
    // chosen one.
    static void Call(PublicationStage stage, void* self)
    {
        auto* intruder = static_cast<Intruder*>(self);
        if (stage == intruder->stage)
            intruder->act();
    }
};

class PublicationRaceTest : public AstrometryReportTest {
protected:
    // The seam outlives the test and points at intruder_, a member of this fixture. Left in place,
    // it would make the next report call into a destroyed object.
    void TearDown() override { report_detail::SetPublicationSeam(nullptr, nullptr); }
    void Intrude(PublicationStage stage, std::function<void()> act)
    {
        // Filled before the seam is set, and kept in a member instead of a local, because the
        // report calls back through this address after Intrude has returned.
        intruder_ = {stage, std::move(act)};
        report_detail::SetPublicationSeam(&Intruder::Call, &intruder_);
    }
    // The temporary the report made for `final`.
    fs::path TemporaryOf(const fs::path& final) const
    {
        // rfind with start position 0 is a prefix test: it can match only at the beginning of the
        // name. For the image it accepts "event.astrometry.png.tmp." followed by anything, and not
        // the document's temporary. An empty path means that none was found.
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            if (entry.path().filename().string().rfind(final.filename().string() + ".tmp.", 0) == 0)
                return entry.path();
        return {};
    }
    Intruder intruder_{};
};

TEST_F(PublicationRaceTest, AWriterBetweenTheLinksKeepsItsFileAndOursIsRemoved)
{
    // At this stage the image has its final name and the document does not, so a file put at the
    // document path makes the second link fail. The report must then withdraw its image and leave
    // the other writer's document alone.
    Intrude(PublicationStage::ImageLinked, [&] {
        EXPECT_TRUE(fs::exists(ImagePath()));
        test::WriteFile(DocumentPath(), "theirs");
    });
    EXPECT_EQ(Refusal(), "report output already exists");
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"event.astrometry.json", "event.png"}));
    EXPECT_EQ(test::ReadFile(DocumentPath()), "theirs");
}

TEST_F(PublicationRaceTest, AFileRenamedOntoOurFinalImageSurvivesTheCleanUp)
{
    Intrude(PublicationStage::ImageLinked, [&] {
        test::WriteFile(dir / "staged", "their image");
        // The rename replaces the file behind the image path, so the name is the same but the file
        // is no longer the report's. A clean-up that deleted by name alone would destroy the other
        // writer's image. The document written next is what makes the publication fail.
        fs::rename(dir / "staged", ImagePath());
        test::WriteFile(DocumentPath(), "theirs");
    });
    EXPECT_EQ(Refusal(), "report output already exists");
    EXPECT_EQ(test::ReadFile(ImagePath()), "their image");
    EXPECT_EQ(test::ReadFile(DocumentPath()), "theirs");
    EXPECT_FALSE(HasTemporary(dir.Path()));
}

TEST_F(PublicationRaceTest, AReplacedTemporaryIsNeitherPublishedNorDeleted)
{
    // Declared outside the callback, because the random name can be found only while the report is
    // running and is needed again for the last check.
    fs::path temporary;
    Intrude(PublicationStage::TemporariesWritten, [&] {
        temporary = TemporaryOf(ImagePath());
        ASSERT_FALSE(temporary.empty());
        test::WriteFile(dir / "staged", "not a report");
        // Swaps a different file in under the temporary's name. The report must notice that it is
        // not the one it wrote: publishing it would put foreign content at the final path, and
        // deleting it would remove someone else's file.
        fs::rename(dir / "staged", temporary);
    });
    EXPECT_EQ(Refusal(), "report publish failed");
    EXPECT_FALSE(fs::exists(ImagePath()));
    EXPECT_FALSE(fs::exists(DocumentPath()));
    EXPECT_EQ(test::ReadFile(temporary), "not a report");
}

TEST_F(PublicationRaceTest, ATemporaryChangedBeforeItsReadBackIsRejected)
{
    // A trailing space leaves the JSON valid, so parsing alone would not reveal the change. The
    // stream is a temporary object and closes at the end of the statement, so the byte is in the
    // file before the report reads it back. Unlike a replaced temporary, this is still the
    // report's own file, and it is removed.
    Intrude(PublicationStage::TemporariesWritten,
            [&] { std::ofstream(TemporaryOf(DocumentPath()), std::ios::app) << " "; });
    EXPECT_EQ(Refusal(), "temporary report validation failed");
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"event.png"}));
}

TEST_F(AstrometryReportTest, EndToEndOnAGeneratedStarField)
{
    constexpr int w = 640, h = 480;
    test::TempDir fieldDir;
    ProjectionContext plateContext;
    AstrometryReportInput report;
    report.solution = test::ExamplePlate(120.0, w, h, plateContext);
    // The inverse of UnixToJD, with 2440587.5 as the Julian date of the Unix epoch: a date of
    // 2440588.5 gives 86400 seconds. ReportContext turns it back, so the report works at the
    // instant of the plate.
    report.event_time = (plateContext.jd - 2440587.5) * 86400.0;
    report.station.latitude = 50.0f;
    report.station.longitude = 10.0f;
    report.image_width = w;
    report.image_height = h;
    report.report_identity = "field";
    test::StarFieldOptions options;
    options.width = w;
    options.height = h;
    options.noiseSigma = 1.0;
    options.seed = 11;
    // Drawn with the context the report will derive, not with plateContext, so that the stars lie
    // where the report projects them. The event time and station must be set before this call.
    const test::StarField field = test::GenerateStarField(report.solution, ReportContext(report), options);
    report.event_image_path = (fieldDir / "night.png").string();
    WriteBytes(report.event_image_path,
               test::EncodeTestPng(field.image.data, field.image.stride, w, h, SimdPixelFormatGray8));

    const StarExtractionResult extracted = ExtractImageStars(field.image, StarExtractionOptions{});
    ASSERT_TRUE(extracted.error.empty()) << extracted.error;
    report.observations = extracted.stars;
    // The field's truth names stars by catalogue id only, so this index finds the full entries.
    // at() throws if an id is missing, which stops the test instead of adding an empty star.
    std::map<int32_t, CatalogStar> byId;
    const CatalogView all = GetBsc5Catalog();
    for (uint64_t i = 0; i < all.count; ++i)
        byId[all.stars[i].id] = all.stars[i];
    for (const test::FieldStar& s : field.truth)
        report.catalog_stars.push_back(byId.at(s.catalog_id));
    // Pairs each extracted star with the first true star closer than 1.5 px; detections with none
    // nearby stay unmatched. The break gives an observation at most one match, since two matches
    // sharing an observation are refused.
    for (const ImageStarObs& o : extracted.stars)
        for (const test::FieldStar& s : field.truth)
            if (std::hypot(o.x - s.x, o.y - s.y) < 1.5) {
                report.matches.push_back(MakeMatch(o.id, s.catalog_id, 1.0));
                break;
            }
    ASSERT_GE(report.matches.size(), 6u);
    // Both counts follow the matches just made, which keeps the rule that inliers may not exceed
    // the total.
    report.solution.inliers = report.solution.total = static_cast<int32_t>(report.matches.size());
    AttachResiduals(report, plugin_->Backend());

    std::string error;
    ASSERT_TRUE(GenerateAstrometryReport(report, &error)) << error;
    EXPECT_EQ(Names(fieldDir.Path()),
              (std::vector<std::string>{"night.astrometry.json", "night.astrometry.png", "night.png"}));
    size_t stride = 0, dw = 0, dh = 0;
    // With no format requested, the loader keeps the layout that suits the file, so the check
    // below tells whether the report was stored in colour. Asking for BGR would convert it and
    // hide that.
    SimdPixelFormatType format = SimdPixelFormatNone;
    uint8_t* pixels = SimdImageLoadFromFile((fieldDir / "night.astrometry.png").c_str(), &stride, &dw, &dh, &format);
    ASSERT_NE(pixels, nullptr);
    SimdFree(pixels);
    EXPECT_EQ(dw, static_cast<size_t>(w));
    EXPECT_EQ(dh, static_cast<size_t>(h));
    EXPECT_EQ(format, SimdPixelFormatRgb24);  // colour drawn on a gray event image
    const nlohmann::json doc = nlohmann::json::parse(test::ReadFile(fieldDir / "night.astrometry.json"));
    EXPECT_EQ(doc["match_count"], report.matches.size());
    EXPECT_LT(doc["rms"]["px"].get<double>(), 0.5);
}

TEST(AstrometryReportImageTest, AReportWithoutStarsShowsGridCrossNorthAndSummary)
{
    constexpr int w = 320, h = 240;
    test::TempDir dir;
    AstrometryReportInput input = PlateInput(dir.Path(), w, h);
    WriteBytes(input.event_image_path, GrayPng(w, h, true));
    input.observations.clear();
    input.catalog_stars.clear();
    input.matches.clear();
    std::string error;
    ASSERT_TRUE(GenerateAstrometryReport(input, &error)) << error;

    size_t stride = 0, dw = 0, dh = 0;
    SimdPixelFormatType format = SimdPixelFormatBgr24;
    uint8_t* pixels = SimdImageLoadFromFile((dir / "event.astrometry.png").c_str(), &stride, &dw, &dh, &format);
    ASSERT_NE(pixels, nullptr);
    // A view over the loaded pixels, through which the checks below read. The buffer is therefore
    // released only at the end of the test.
    const report_detail::ReportImage image(dw, dh, static_cast<ptrdiff_t>(stride), report_detail::ReportImage::Bgr24,
                                           pixels);
    const auto white = [&](int x, int y) {
        const uint8_t* p = image.data + y * image.stride + x * 3;
        return p[0] == 255 && p[1] == 255 && p[2] == 255;
    };
    // The cross has arms of at least 7 px: for 320 x 240, columns 153 to 167 on row 120 and rows
    // 113 to 127 on column 160.
    for (int k = -7; k <= 7; ++k) {
        EXPECT_TRUE(white(w / 2 + k, h / 2)) << k;
        EXPECT_TRUE(white(w / 2, h / 2 + k)) << k;
    }
    // The north marker: white pixels off the cross, 10 to 19 px from the centre.
    int north = 0, grid = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = image.data + y * image.stride + x * 3;
            const double d = std::hypot(x - w / 2.0, y - h / 2.0);
            // Leaving out the centre row and column removes the cross, so white pixels left in the
            // ring must come from the marker. Its direction is not tested.
            if (white(x, y) && x != w / 2 && y != h / 2 && d >= 10.0 && d <= 19.0)
                ++north;
            if (p[0] == p[1] && p[1] == p[2] && p[0] > 0 && p[0] < 100)
                ++grid;  // faint gray: a grid line blended on black
        }
    EXPECT_GT(north, 3);
    EXPECT_GT(grid, 100);
    // The summary lines as the font draws them alone, all white in the report.
    const auto summaryShows = [&](int top, const std::string& text) {
        report_detail::ReportImage reference(w, 16, report_detail::ReportImage::Bgr24);
        std::fill(reference.data, reference.data + reference.stride * 16, 0);
        report_detail::DrawText(reference, 2, 0, text, report_detail::Color{255, 255, 255});
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < w; ++x)
                if (reference.data[y * reference.stride + x * 3] == 255 && !white(x, top + y))
                    return false;
        return true;
    };
    EXPECT_TRUE(summaryShows(34, "MATCH 0"));
    EXPECT_TRUE(summaryShows(42, "RMS PX 0.000"));
    EXPECT_TRUE(summaryShows(50, "RMS AS 0.000"));
    // Guards the helper itself. These texts differ from the drawn ones in a single digit, and an 8
    // has pixels that a 0 lacks, so a helper that accepted anything would be caught here.
    EXPECT_FALSE(summaryShows(34, "MATCH 8"));
    EXPECT_FALSE(summaryShows(42, "RMS PX 0.800"));
    SimdFree(pixels);
}

TEST(AstrometryReportChecksTest, DistortionStorageMustBeConsistent)
{
    using report_detail::ValidDistortionStorage;
    const auto model = [](int32_t type, std::vector<double> params, std::vector<double> revX = {},
                          std::vector<double> revY = {}, std::vector<double> fwdX = {}) {
        DistortionModel m;
        m.type = type;
        m.params = std::move(params);
        m.params_rev_x = std::move(revX);
        m.params_rev_y = std::move(revY);
        m.params_fwd_x = std::move(fwdX);
        return m;
    };
    const std::vector<double> three{0.1, 0.2, 0.3};
    const std::vector<double> twelve(12, 0.01);
    // Both axes in one list, 12 coefficients for x followed by 12 for y. The cubic model accepts
    // this list of 24 in `params`, while 12 alone are refused.
    std::vector<double> both = twelve;
    both.insert(both.end(), twelve.begin(), twelve.end());
    EXPECT_TRUE(ValidDistortionStorage(model(kDistortionPointingOnly, {1.0, 2.0})));
    EXPECT_TRUE(ValidDistortionStorage(model(kDistortionRadial3, {0.1})));
    EXPECT_TRUE(ValidDistortionStorage(model(kDistortionRadial3, three)));
    EXPECT_TRUE(ValidDistortionStorage(model(kDistortionRadial3, three, three, {}, three)));
    EXPECT_TRUE(ValidDistortionStorage(model(kDistortionRadial3, {}, three)));
    // The radial model takes one or three coefficients, or none when the reverse list supplies
    // them; two match no form. The next two lines refuse a y list, which this model does not use,
    // and a `params` list that disagrees with the reverse list (0.4 against 0.3).
    EXPECT_FALSE(ValidDistortionStorage(model(kDistortionRadial3, {0.1, 0.2})));
    EXPECT_FALSE(ValidDistortionStorage(model(kDistortionRadial3, three, three, {0.0})));
    EXPECT_FALSE(ValidDistortionStorage(model(kDistortionRadial3, {0.1, 0.2, 0.4}, three)));
    EXPECT_TRUE(ValidDistortionStorage(model(kDistortionPoly3Radial, both)));
    EXPECT_TRUE(ValidDistortionStorage(model(kDistortionPoly3Radial, both, twelve, twelve)));
    EXPECT_FALSE(ValidDistortionStorage(model(kDistortionPoly3Radial, twelve, twelve, twelve)));
    // The reverse lists are complete, but the forward x list comes without its y partner. Lists
    // for the two axes have to be given together.
    EXPECT_FALSE(ValidDistortionStorage(model(kDistortionPoly3Radial, {}, twelve, twelve, twelve)));
    EXPECT_FALSE(ValidDistortionStorage(model(kDistortionPoly3Radial, twelve)));
}

TEST(NormalizedAbsolutePathTest, DotsLinksAndMissingDirectories)
{
    test::TempDir dir;
    fs::create_directories(dir / "a" / "b");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The temporary directory may itself be reached through a link. Expected paths are built on
    // its resolved form, since that is what the function returns.
    const fs::path base = fs::canonical(dir.Path());
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back right after the one
    // check that needs it.
    fs::current_path(dir.Path());
    EXPECT_EQ(report_detail::NormalizedAbsolutePath("a/./b/../c.png"), base / "a" / "c.png");
    fs::current_path(cwd);
    // The file does not exist but its directory does, through a link, so the existing part is
    // resolved and the rest is appended. In the next check the missing part cannot be looked up,
    // and its ".." is removed from the text alone.
    EXPECT_EQ(report_detail::NormalizedAbsolutePath(dir / "link" / "x.png"), base / "real" / "x.png");
    EXPECT_EQ(report_detail::NormalizedAbsolutePath(dir / "missing" / "deeper" / ".." / "y.png"),
              base / "missing" / "y.png");
}

// Runs the enclosing scope in another working directory.
class WorkingDirectory {
public:
    // The initializer reads the current directory before the body changes it. Copies are forbidden
    // because each would restore the directory once more, possibly in the middle of another scope.
    explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(previous_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path previous_;
};

TEST(NormalizedAbsolutePathTest, RelativePathsComeOutAbsoluteWhetherOrNotTheyExist)
{
    test::TempDir dir;
    fs::create_directories(dir / "a" / "b");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // This file makes "link/x.png" an existing path, so the table can compare it with missing
    // files in the same directory.
    test::WriteFile(dir / "real" / "x.png", "x");
    const fs::path base = fs::canonical(dir.Path());
    // Climbs out of the temporary directory and re-enters it by name: for a base of "/tmp/t1" the
    // prefix is "../t1/", and the result must again lie inside the base.
    const std::string up = "../" + base.filename().string() + "/";
    struct Case {
        const char* workingDirectory;  // inside the temporary directory
        std::string path;
        fs::path expected;  // inside `base`
    };
    // The order of resolving shows in "link/missing/../y.png": the link is followed first and the
    // ".." then cancels "missing", giving "real/y.png". From inside the link, "../a/c.png" starts
    // at "real", so it climbs to the base and ends at "a/c.png".
    const Case cases[] = {
        {".", "missing.png", "missing.png"},
        {".", "./missing.png", "missing.png"},
        {".", "missing/deeper/../y.png", "missing/y.png"},
        {".", "missing/./y.png", "missing/y.png"},
        {".", up + "missing.png", "missing.png"},
        {".", "a/./b/../c.png", "a/c.png"},
        {".", "link/x.png", "real/x.png"},
        {".", "link/missing/../y.png", "real/y.png"},
        // Entered through the link, the working directory is resolved too,
        // for missing files as for existing ones.
        {"link", "missing.png", "real/missing.png"},
        {"link", "x.png", "real/x.png"},
        {"link", "../a/c.png", "a/c.png"},
    };
    for (const Case& c : cases) {
        // Built anew in each round, so the old directory is restored before the next case and
        // before the temporary directory is removed.
        const WorkingDirectory cwd(dir.Path() / c.workingDirectory);
        EXPECT_EQ(report_detail::NormalizedAbsolutePath(c.path), base / c.expected)
            << c.path << " from " << c.workingDirectory;
    }
}

}  // namespace
}  // namespace ov
