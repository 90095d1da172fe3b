// Writes enciphered model files the way the station's model tool does, for
// the deciphering and classifier tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "events/ModelDecrypt.h"

namespace ov::test {

struct ModelFileOptions {
    bool contentSize = true;   // the zstd frame records its content size
    int64_t payloadDelta = 0;  // added to the true frame length in the header
    size_t extraBytes = 0;     // bytes appended after the whole blocks
    ModelKey key = BuiltinModelKey();
};

std::vector<uint8_t> Bytes(const std::string& text);
// A zstd frame of `plain`.
std::vector<uint8_t> ZstdFrame(const std::vector<uint8_t>& plain, bool contentSize);
// IV, payload length and ciphertext of `frame`, filler up to whole blocks.
std::vector<uint8_t> EncipherModel(const std::vector<uint8_t>& frame, const ModelFileOptions& options = {});
void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// Writes the enciphered model of `plain` to `path`.
void WriteModelFile(const std::filesystem::path& path, const std::string& plain, const ModelFileOptions& options = {});

}  // namespace ov::test
