#include "camera/ReadBinaryFile.h"

#include <array>
#include <fstream>

namespace ov {

std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::vector<uint8_t> bytes;
    try {
        // The size is only a hint: the file may change while it is read, and
        // files such as pipes have none.
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) {
            const auto size = std::filesystem::file_size(path, ec);
            if (!ec) {
                bytes.reserve(static_cast<std::size_t>(size));
            }
        }
        std::array<char, 1 << 16> chunk;
        while (in) {
            in.read(chunk.data(), chunk.size());
            const auto got = static_cast<std::size_t>(in.gcount());
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(chunk.data()),
                         reinterpret_cast<const uint8_t*>(chunk.data()) + got);
        }
    } catch (const std::exception&) {
        return {};  // no memory for a huge file
    }
    if (in.bad()) {
        return {};
    }
    return bytes;
}

}  // namespace ov
