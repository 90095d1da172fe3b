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

std::string ScratchPath(const char* name)
{
    return (std::filesystem::temp_directory_path() / ("ov_fuzz_" + std::to_string(::getpid()) + "_" + name)).string();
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
    // much deeper into the opening and repair steps.
    std::vector<uint8_t> file = PristineDatabase();
    for (size_t i = 0; i + 3 <= size; i += 3) {
        const size_t offset = (size_t(data[i]) << 8 | data[i + 1]) % file.size();
        file[offset] = data[i + 2];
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
