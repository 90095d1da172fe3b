// Whole-file reading for masks, images and event files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace ov {

// Every byte of the file; empty when it cannot be opened or a read fails
// (callers treat an empty file the same way). Never throws for a missing or
// unreadable file and logs nothing.
std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& path);

}  // namespace ov
