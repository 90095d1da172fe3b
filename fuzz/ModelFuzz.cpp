// Fuzz entry of the enciphered classifier model files.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/ModelDecrypt.h"
#include "events/aes.h"
#include "fuzz/FuzzTargets.h"

namespace ov::fuzz {

namespace {

constexpr size_t kHeaderSize = 24;  // initialisation vector, payload length

// Writes `bytes` as this process's model file and deciphers it; a refusal
// is a std::runtime_error with its reason, anything else escapes.
void Decipher(const std::vector<uint8_t>& bytes)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("ov_fuzz_" + std::to_string(::getpid()) + "_model.bin")).string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    try {
        DecryptModelFile(path);
    } catch (const std::runtime_error&) {
        // refused with a reason: what a damaged file should get
    }
    std::filesystem::remove(path);
}

}  // namespace

int ModelFile(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    Decipher(file);
    if (size > kHeaderSize) {
        // The same bytes with what follows the header enciphered under the
        // station's key under the file's own initialisation vector: the fuzzer
        // then shapes the compressed frame itself.
        const ModelKey key = BuiltinModelKey();
        aes_init(key.data());
        aes_encrypt(file.data() + kHeaderSize, file.data() + kHeaderSize, static_cast<uint32_t>(size - kHeaderSize),
                    file.data());
        Decipher(file);
    }
    return 0;
}

}  // namespace ov::fuzz
