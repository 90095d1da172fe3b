// Base64 against the RFC 4648 test vectors and a bit-by-bit reference.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "simd/SimdBase64.h"

namespace {

TEST(SimdBase64Test, Rfc4648Vectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Simd::Base64Encode(plain), encoded) << plain;
    }
}

// Six bits at a time, straight from the definition.
std::string Reference(const std::vector<uint8_t>& bytes)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t bits = bytes.size() * 8;
    // Two characters come from one byte: "f" is 01100110, so position 0 reads 011001 (25, Z) and
    // position 6 reads 100000 (32, g).
    for (size_t pos = 0; pos < bits; pos += 6) {
        int v = 0;
        for (size_t b = pos; b < pos + 6; ++b) {
            // Bits are numbered from the top bit of byte 0. Positions past the last byte read as
            // 0, which fills up the final group of six.
            const int bit = b < bits ? (bytes[b / 8] >> (7 - b % 8)) & 1 : 0;
            v = v * 2 + bit;
        }
        out += alphabet[size_t(v)];
    }
    // One leftover byte has made two characters and gets two signs; two leftover bytes have made
    // three and get one. Empty input has length 0 and gets none.
    while (out.size() % 4 != 0) {
        out += '=';
    }
    return out;
}

TEST(SimdBase64Test, AllByteValuesAndLengths)
{
    std::mt19937 rng(5);
    // Lengths 0 to 69 take in every remainder modulo 3.
    for (size_t n = 0; n < 70; ++n) {
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(rng());
        }
        EXPECT_EQ(Simd::Base64Encode(bytes), Reference(bytes)) << n;
        EXPECT_EQ(SimdBase64EncodedSize(n), Reference(bytes).size());
    }
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < 256; ++i) {
        all[i] = uint8_t(i);
    }
    EXPECT_EQ(Simd::Base64Encode(all), Reference(all));
}

}  // namespace
