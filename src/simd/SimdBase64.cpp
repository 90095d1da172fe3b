// Base64 encoding (RFC 4648, standard alphabet, "=" padding).
#include "simd/SimdLib.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Rounds up to whole three-byte groups of four characters: 4 bytes give 6 / 3 * 4 = 8, 0 give 0.
size_t SimdBase64EncodedSize(size_t size)
{
    return (size + 2) / 3 * 4;
}

// The caller provides SimdBase64EncodedSize(size) bytes at dst; no terminator is written.
void SimdBase64Encode(const uint8_t* src, size_t size, uint8_t* dst)
{
    if (src == nullptr || dst == nullptr) {
        return;
    }
    size_t i = 0;
    // Comparing i + 3 avoids size - 3, which would wrap for sizes below 3.
    for (; i + 3 <= size; i += 3, dst += 4) {
        const uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
        // v has only 24 bits, so the top index needs no mask.
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = kAlphabet[(v >> 6) & 63];
        dst[3] = kAlphabet[v & 63];
    }
    const size_t rest = size - i;
    if (rest != 0) {
        // Absent bytes count as zero bits, and src[i + 1] is read only if it exists: the single
        // byte 0x4D becomes "TQ==".
        const uint32_t v = uint32_t(src[i]) << 16 | (rest == 2 ? uint32_t(src[i + 1]) << 8 : 0);
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        dst[3] = '=';
    }
}
