// Deciphering of the station's enciphered classifier model files: a 16-byte
// initialisation vector, a 64-bit little-endian payload length, and the
// AES-128-CBC ciphertext of a zstd frame that records its content size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

using ModelKey = std::array<uint8_t, 16>;

// Environment variable whose bytes are the model key material; unset means
// the built-in key. Read once at start-up.
inline constexpr const char* kModelKeyVariable = "ORVANTA_MODEL_KEY";

// The key built from `material`: its bytes zero-padded to 16. False (and
// `error` set) when the material is longer than 16 bytes.
bool ModelKeyFromMaterial(std::string_view material, ModelKey& key, std::string& error);

// The key the station's model files are enciphered under when the
// environment names none.
ModelKey BuiltinModelKey();

// Sets the process's model key from the environment (start-up, before any
// model loads). False with `error` naming the variable when its value is too
// long; the key is then left as it was. The key is never logged.
bool LoadModelKeyFromEnvironment(std::string& error);

// The plain model bytes of the enciphered file at `path`, under the
// process's model key. Reads regular files only; the memory it takes grows
// with the content actually decoded, not with the size a frame claims.
// Throws std::runtime_error with a message naming the failure; file-system
// and allocation failures throw their own exceptions.
std::vector<uint8_t> DecryptModelFile(const std::string& path);

}  // namespace ov
