// Inputs and file helpers shared by the astrometry report's tests.
#include "ReportTestKit.h"

#include <algorithm>

#include "catalog/SkyFitCatalog.h"
#include "support/StarField.h"
#include "support/TempDir.h"

namespace ov::test {

namespace fs = std::filesystem;

// Builds small gray PNGs, lists what a report run left in a directory, and assembles a complete
// report input. PlateInput joins these: it writes the event image, projects catalogue stars
// through the example plate and gives each accepted star an observation and a match. The tests
// then pass that input to the report and inspect the directory through Names or HasTemporary.
std::vector<uint8_t> EncodeTestPng(const uint8_t* pixels, size_t stride, int w, int h, SimdPixelFormatType format)
{
    size_t size = 0;
    uint8_t* data = SimdImageSaveToMemory(pixels, stride, w, h, format, SimdImageFilePng, 6, &size);
    std::vector<uint8_t> out(data, data + size);
    SimdFree(data);
    return out;
}

std::vector<uint8_t> GrayPng(int w, int h, bool black)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h, 0);
    // The ramp repeats every 20 steps along x + y and stays between 10 and 29, so no pixel is
    // black.
    if (!black)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(10 + (x + y) % 20);
    return EncodeTestPng(pixels.data(), w, w, h, SimdPixelFormatGray8);
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<std::string> Names(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so tests can compare whole lists only after sorting.
    std::sort(names.begin(), names.end());
    return names;
}

bool HasTemporary(const fs::path& dir)
{
    for (const std::string& name : Names(dir))
        if (name.find(".tmp.") != std::string::npos)
            return true;
    return false;
}

AstrometryReportInput PlateInput(const fs::path& dir, int w, int h)
{
    AstrometryReportInput input;
    ProjectionContext plateContext;
    input.solution = ExamplePlate(400.0, w, h, plateContext);
    input.solution.rms_px = 0.25;
    input.solution.rms_arcsec = 100.0;
    // Turns the plate's Julian date into Unix seconds, so it must follow the ExamplePlate call
    // that takes the context.
    input.event_time = (plateContext.jd - 2440587.5) * 86400.0;
    input.station.latitude = 50.0f;
    input.station.longitude = 10.0f;
    input.station.altitude = 200.0f;
    input.image_width = w;
    input.image_height = h;
    input.event_image_path = (dir / "event.png").string();
    input.report_identity = "camera 3, night 2026-12-13";
    // The directory must already exist, since the image is written here.
    WriteBytes(input.event_image_path, GrayPng(w, h));

    const CatalogView all = GetBsc5Catalog();
    int32_t id = 10;
    // Stops at twelve matches, in catalogue order and not by brightness. A small image may yield
    // fewer.
    for (uint64_t i = 0; i < all.count && input.matches.size() < 12; ++i) {
        const CatalogStar& star = all.stars[i];
        double x = 0.0, y = 0.0;
        if (star.vmag > 4.5 || !ProjectStar(input.solution, plateContext, w, h, star.ra_rad, star.dec_rad, x, y))
            continue;
        // The margin of 5 pixels keeps the shifted observations on the image too: x reaches at
        // most w - 3.5 and y is at least 4.25.
        if (x < 5.0 || y < 5.0 || x > w - 5.0 || y > h - 5.0)
            continue;
        input.catalog_stars.push_back(star);
        ImageStarObs o;
        o.id = id++;
        o.x = o.raw_x = x + 1.5;
        o.y = o.raw_y = y - 0.75;
        o.fwhm = 3.0;
        o.flux = 1000.0;
        o.snr = 30.0;
        input.observations.push_back(o);
        input.matches.push_back(MakeMatch(o.id, star.id, 1.0));
    }
    // Set after the loop, when the number of accepted stars is known.
    input.solution.inliers = input.solution.total = static_cast<int32_t>(input.matches.size());
    return input;
}

}  // namespace ov::test
