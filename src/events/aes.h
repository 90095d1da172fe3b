// AES-128 with CBC chaining, for the enciphered classifier model files.
// One process-wide key schedule: calls with different keys must not overlap.
#pragma once

#include <cstdint>

namespace ov {

// Expands `key` (16 bytes) into the process-wide schedule, replacing it.
void aes_init(const uint8_t* key);
// CBC encryption of the whole 16-byte blocks of `in` into `out` (which may be
// `in`); trailing bytes of a partial block are copied unchanged.
void aes_encrypt(const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t* iv);
// CBC decryption; the same rules as aes_encrypt, and in place is allowed.
void aes_decrypt(const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t* iv);

}  // namespace ov
