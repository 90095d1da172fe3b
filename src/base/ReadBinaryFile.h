// Whole-file reading for masks, images and event files.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// A regular file open for reading, with its size when it was opened; owns
// the descriptor from construction to destruction. Read through it, the
// file stays the one opened even when its name is removed or replaced.
class RegularFile {
public:
    // Opens `path` when it names a regular file of at most `maxBytes`;
    // otherwise the object is not IsOpen, and a refusal's reason goes to
    // `refusal` as ReadBinaryFile says. Never blocks on a pipe.
    RegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes, std::string* refusal = nullptr);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // Its size when it was opened.
    std::uintmax_t Size() const { return size_; }
    // Reads `size` bytes from `offset` into `out`; false when the file
    // cannot give all of them (it has become shorter, or a read fails).
    bool ReadAt(std::uintmax_t offset, std::size_t size, void* out) const;

private:
    int fd_ = -1;
    std::uintmax_t size_ = 0;
};

// Every byte of the regular file at `path`; empty when it cannot be opened,
// a read fails, it is not a regular file (a device, a pipe, a directory) or
// it holds more than `maxBytes` (callers treat an empty file the same way).
// The last two are refusals: their reason goes to `refusal` when given
// ("not a regular file", "N bytes, above the limit of M"), which is cleared
// otherwise. Never blocks on a pipe, never throws and logs nothing.
std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& path, std::uintmax_t maxBytes = kMaxWholeFileBytes,
                                    std::string* refusal = nullptr);

}  // namespace ov
