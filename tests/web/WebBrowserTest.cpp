// The shipped page in a real browser (headless Chromium) on a running
// server: the camera's live preview and the stored events with their
// thumbnails show on the rendered page, and its delete button removes an
// event with the station's token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "WebTestKit.h"
#include "camera/CamPlugin.h"
#include "plugin_host/PluginManager.h"
#include "simd/SimdLib.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

// The browser program on PATH; empty when there is none.
std::string FindChromium()
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const fs::path candidate = fs::path(dir) / name;
            if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
    }
    return {};
}

// A PNG of one colour (BGR order), as stored thumbnails are.
std::vector<uint8_t> SolidPng(int width, int height, uint8_t b, uint8_t g, uint8_t r)
{
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < bgr.size(); i += 3) {
        bgr[i] = b;
        bgr[i + 1] = g;
        bgr[i + 2] = r;
    }
    size_t size = 0;
    uint8_t* png = SimdImageSaveToMemory(bgr.data(), static_cast<size_t>(width) * 3, width, height,
                                         SimdPixelFormatBgr24, SimdImageFilePng, 80, &size);
    std::vector<uint8_t> bytes(png, png + size);
    SimdFree(png);
    return bytes;
}

std::string ReadAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class WebBrowserTest : public WebFixture, public ::testing::Test {
protected:
    void SetUp() override
    {
        chromium = FindChromium();
        if (chromium.empty())
            GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it): the page is not rendered";
        // The page as it is installed beside the program.
        fs::copy(OV_WEB_FRONTEND_DIR, webRoot, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        ASSERT_NE(camera.cam, nullptr);
        cameras.push_back(camera.cam);
        StartServer();
        ASSERT_GT(port, 0);
    }

    void TearDown() override
    {
        server.reset();
        cameras.clear();
        camera.cam.reset();
    }

    // One pure red preview frame for the page's first live request.
    void FeedRedFrame()
    {
        constexpr int kW = 320, kH = 240;
        std::vector<uint8_t> bgr(static_cast<size_t>(kW) * kH * 3);
        for (size_t i = 0; i < bgr.size(); i += 3)
            bgr[i + 2] = 255;
        camera.Feed(bgr, kW, kH);
    }

    void SeedEvents()
    {
        const double now = static_cast<double>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        for (int i = 0; i < 2; ++i) {
            MeteorRecord m;
            m.eventTime = now - 3600.0 * (i + 1);
            m.camid = 1;
            m.duration = 1.5;
            m.showerCode = i == 0 ? "PER" : "GEM";
            m.thumbnail = SolidPng(48, 48, 0, 255, 0);
            db.Storage().Insert(m);
        }
    }

    // Runs the browser on `page` with `action` (a screenshot or the DOM
    // dump); the output of the browser goes to `log`. The page gets a few
    // seconds of its own time to fetch everything it shows.
    int RunChromium(const std::string& action, const fs::path& log, const std::string& page = "/index.html")
    {
        std::string command = "timeout 120 " + chromium +
                              " --headless --disable-gpu --no-first-run --disable-background-networking"
                              " --disable-component-update --disable-sync --hide-scrollbars"
                              " --window-size=1000,800 --virtual-time-budget=4000"
                              " --user-data-dir=" +
                              (dir / "profile").string();
        // Chromium refuses to start as root without this, and CI runs as root.
        if (::geteuid() == 0)
            command += " --no-sandbox";
        command += " " + action + " http://127.0.0.1:" + std::to_string(port) + page + " > " + log.string() + " 2>&1";
        return std::system(command.c_str());
    }

    LogCapture quiet;
    std::string chromium;
    FedCamera camera;
};

TEST_F(WebBrowserTest, PageShowsTheLivePreviewAndTheStoredEvents)
{
    SeedEvents();
    FeedRedFrame();
    const fs::path shot = dir / "page.png";
    ASSERT_EQ(RunChromium("--screenshot=" + shot.string(), dir / "shot.log"), 0) << ReadAll(dir / "shot.log");
    ASSERT_TRUE(fs::exists(shot)) << ReadAll(dir / "shot.log");

    const std::string bytes = ReadAll(shot);
    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = SimdPixelFormatBgr24;
    uint8_t* pixels = SimdImageLoadFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &stride,
                                              &width, &height, &format);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 1000u);
    EXPECT_EQ(height, 800u);
    // The preview's pure red and the thumbnails' pure green are colours the
    // page itself never draws.
    size_t red = 0, green = 0;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = pixels + y * stride;
        for (size_t x = 0; x < width; ++x) {
            const uint8_t b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2];
            red += r > 200 && g < 60 && b < 60;
            green += g > 200 && r < 60 && b < 60;
        }
    }
    SimdFree(pixels);
    EXPECT_GT(red, 5000u) << "the live preview is not on the page";
    EXPECT_GT(green, 2 * 1000u) << "the event thumbnails are not on the page";

    // The page's text: counts and both events.
    ASSERT_EQ(RunChromium("--dump-dom", dir / "dom.html"), 0) << ReadAll(dir / "dom.html");
    const std::string dom = ReadAll(dir / "dom.html");
    EXPECT_NE(dom.find("last day: 2"), std::string::npos) << dom;
    EXPECT_NE(dom.find("2 events"), std::string::npos) << dom;
    EXPECT_NE(dom.find("PER"), std::string::npos);
    EXPECT_NE(dom.find("GEM"), std::string::npos);
    EXPECT_NE(dom.find("data:image/png;base64,"), std::string::npos);
}

// The page inside a frame of a second page, which answers the browser's
// dialogs (yes, and the token), clicks the first event's delete button and
// writes what the page then shows into its own text.
constexpr const char* kDeleteClicker = R"(<!DOCTYPE html>
<html><body><pre id="out">no click</pre><iframe id="page" src="/index.html" width="1000" height="700"></iframe>
<script>
const frame = document.getElementById("page");
const when = (test, then) => { const t = setInterval(() => { if (test()) { clearInterval(t); then(); } }, 50); };
frame.onload = () => {
  const w = frame.contentWindow;
  w.confirm = () => true;
  w.prompt = () => "s3cret";
  const buttons = () => w.document.querySelectorAll("#events button");
  when(() => buttons().length === 2, () => {
    buttons()[0].click();
    when(() => buttons().length === 1, () => {
      document.getElementById("out").textContent = "after delete: " + w.document.getElementById("events").textContent +
        " / " + w.document.getElementById("total").textContent;
    });
  });
};
</script></body></html>)";

TEST_F(WebBrowserTest, DeleteButtonAsksForTheTokenAndRemovesTheEvent)
{
    // A station with a token: the page's first try is refused, it asks for
    // the token and tries again.
    server.reset();
    cfg.webtoken = "s3cret";
    StartServer();
    ASSERT_GT(port, 0);
    SeedEvents();
    WriteFile(fs::path(webRoot) / "click.html", kDeleteClicker);

    ASSERT_EQ(RunChromium("--dump-dom", dir / "dom.html", "/click.html"), 0) << ReadAll(dir / "dom.html");
    const std::string dom = ReadAll(dir / "dom.html");
    // The earlier event (GEM) is the first row; the later one stays.
    EXPECT_NE(dom.find("after delete: "), std::string::npos) << dom;
    EXPECT_NE(dom.find("PER"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("GEM"), std::string::npos) << dom;
    EXPECT_NE(dom.find("/ 1 events"), std::string::npos) << dom;
    EXPECT_TRUE(quiet.ContainsFragment("delete refused")) << "the first try was not refused";
    const auto rows = db.Storage().GetAll<MeteorRecord>();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().showerCode, "PER");
}

}  // namespace
}  // namespace ov::test
