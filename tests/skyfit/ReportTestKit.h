#pragma once

// Inputs and file helpers shared by the astrometry report's tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "simd/SimdLib.h"
#include "skyfit/AstrometryReport.h"

namespace ov::test {

// The image kit's PNG of the given pixels.
std::vector<uint8_t> EncodeTestPng(const uint8_t* pixels, size_t stride, int w, int h, SimdPixelFormatType format);
// A dark gray PNG with a gentle ramp, or all black.
std::vector<uint8_t> GrayPng(int w, int h, bool black = false);
void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// The names in a directory, sorted.
std::vector<std::string> Names(const std::filesystem::path& dir);
// A file named like a report temporary is present.
bool HasTemporary(const std::filesystem::path& dir);

// A report of the example plate (400"/px) with its event image written as
// dir/event.png: the stars brighter than 4.5 that fall on the image, each
// observed 1.5 px right of and 0.75 px above its predicted place, and
// matched. Residuals are left empty.
AstrometryReportInput PlateInput(const std::filesystem::path& dir, int w, int h);

}  // namespace ov::test
