// Whole-file reading for masks, images and event files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ov {

// The most bytes a whole-file read takes unless its caller names a limit:
// far above any file the station writes itself (event images and clips).
inline constexpr std::uintmax_t kMaxWholeFileBytes = std::uintmax_t{256} << 20;
// The most bytes of an image file read whole (a mask, a still image, an
// event picture): a few frames' worth even of an uncompressed 8K picture.
inline constexpr std::uintmax_t kMaxImageFileBytes = std::uintmax_t{64} << 20;

// Every byte of the regular file at `path`; empty when it cannot be opened,
// a read fails, it is not a regular file (a device, a pipe, a directory) or
// it holds more than `maxBytes` (callers treat an empty file the same way).
// The last two are refusals: their reason goes to `refusal` when given
// ("not a regular file", "N bytes, above the limit of M"), which is cleared
// otherwise. Never blocks on a pipe, never throws and logs nothing.
std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& path, std::uintmax_t maxBytes = kMaxWholeFileBytes,
                                    std::string* refusal = nullptr);

}  // namespace ov
