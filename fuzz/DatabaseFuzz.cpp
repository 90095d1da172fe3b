// Fuzz entry of the event database's opening procedure.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/DataBase.h"
#include "fuzz/FuzzTargets.h"

namespace ov::fuzz {

namespace {

// A file of this process's own, in memory when the machine has a memory
// file system: opening a damaged database writes and syncs its journal,
// which on a disk costs as much again as the opening itself.
std::string ScratchPath(const char* name)
{
    std::error_code ec;
    const std::filesystem::path dir =
        std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
            ? std::filesystem::path("/dev/shm")
            : std::filesystem::temp_directory_path();
    return (dir / ("ov_fuzz_" + std::to_string(::getpid()) + "_" + name)).string();
}

// The bytes of a station database as a first start leaves it, made once.
const std::vector<uint8_t>& PristineDatabase()
{
    static const std::vector<uint8_t> bytes = [] {
        const std::string path = ScratchPath("pristine.db");
        std::filesystem::remove(path);
        {
            DataBase db(path);
        }
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::filesystem::remove(path);
        return file;
    }();
    return bytes;
}

}  // namespace

int DatabaseOpen(const uint8_t* data, size_t size)
{
    // A random file is almost never a database; damage to a real one reaches
    // much deeper into the opening and repair steps. Offsets have 24 bits:
    // the fresh database is larger than 64 KiB.
    std::vector<uint8_t> file = PristineDatabase();
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const size_t offset = (size_t(data[i]) << 16 | size_t(data[i + 1]) << 8 | data[i + 2]) % file.size();
        file[offset] = data[i + 3];
    }
    const std::string path = ScratchPath("damaged.db");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    try {
        DataBase db(path);
    } catch (const std::exception&) {
        // refused with a reason: what a damaged file should get
    }
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-journal");
    return 0;
}

}  // namespace ov::fuzz
