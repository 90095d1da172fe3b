/*
 * Checks AES-128 in CBC mode against published vectors and by encrypting and decrypting generated
 * data. Hex turns written digits into the bytes the cipher functions take. The key goes in through
 * aes_init alone and later calls receive only data, length and iv, so each test must call aes_init
 * before it encrypts or decrypts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "events/aes.h"

namespace {

std::vector<uint8_t> Hex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // Two digits make a byte, so "2b7e" gives 0x2b and 0x7e. A lone last digit is dropped, and
    // std::stoi throws on a pair that does not start as a number.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

struct Vector {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// FIPS-197 appendices B and C.1 (one block, zero iv) and the CBC-AES128
// vectors of NIST SP 800-38A F.2.1.
const Vector kVectors[] = {
    {"fips197_b", "2b7e151628aed2a6abf7158809cf4f3c", "00000000000000000000000000000000",
     "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"fips197_c1", "000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"sp800_38a_cbc", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
};

TEST(Aes, ReproducesPublishedVectorsBothWays)
{
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        const auto key = Hex(v.key);
        const auto iv = Hex(v.iv);
        const auto plain = Hex(v.plain);
        const auto cipher = Hex(v.cipher);
        ov::aes_init(key.data());
        std::vector<uint8_t> out(plain.size());
        // CBC xors the iv into the first block, so a zero iv lets the single-block FIPS-197
        // vectors run through the same call.
        ov::aes_encrypt(plain.data(), out.data(), static_cast<uint32_t>(plain.size()), iv.data());
        EXPECT_EQ(out, cipher);
        ov::aes_decrypt(cipher.data(), out.data(), static_cast<uint32_t>(cipher.size()), iv.data());
        EXPECT_EQ(out, plain);
        // In place, and the iv is left as it was.
        out = cipher;
        // CBC xors each decrypted block with the ciphertext block before it, which in-place work
        // overwrites, so that block has to be kept aside. The four-block vector exercises this.
        ov::aes_decrypt(out.data(), out.data(), static_cast<uint32_t>(out.size()), iv.data());
        EXPECT_EQ(out, plain);
        EXPECT_EQ(iv, Hex(v.iv));
    }
}

TEST(Aes, RoundTripsWholeBlocksAndLeavesATrailingPartialBlock)
{
    const auto key = Hex("000102030405060708090a0b0c0d0e0f");
    const auto iv = Hex("0f0e0d0c0b0a09080706050403020100");
    ov::aes_init(key.data());
    for (const uint32_t length : {48u, 20u, 5u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> data(length);
        for (uint32_t i = 0; i < length; ++i) {
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        const auto original = data;
        std::vector<uint8_t> cipher(length);
        ov::aes_encrypt(data.data(), cipher.data(), length, iv.data());
        // Rounds down to full blocks: 48 stays 48, 20 gives 16 and 5 gives 0.
        const uint32_t whole = length / 16 * 16;
        // At length 5 both ranges would be empty and therefore equal, and EXPECT_NE would fail.
        if (whole > 0) {
            EXPECT_NE(std::vector<uint8_t>(cipher.begin(), cipher.begin() + whole),
                      std::vector<uint8_t>(original.begin(), original.begin() + whole));
        }
        // Bytes after the last whole block are copied unchanged.
        EXPECT_EQ(std::vector<uint8_t>(cipher.begin() + whole, cipher.end()),
                  std::vector<uint8_t>(original.begin() + whole, original.end()));
        ov::aes_decrypt(cipher.data(), cipher.data(), length, iv.data());
        EXPECT_EQ(cipher, original);
    }
}

}  // namespace
