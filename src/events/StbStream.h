// The stb_compress stream format, shared by the build-time encoder in tools/
// and the program's decoder. All multi-byte numbers are big-endian.
//
//   offset 0   4 bytes  magic 57 BC 00 00
//   offset 4   4 bytes  high half of the expanded length, always 0
//   offset 8   4 bytes  expanded length
//   offset 12  4 bytes  compressor window (not read)
//   offset 16  tokens, then the end marker 05 FA and the Adler-32 of the
//              expanded bytes (4 bytes)
//
// Tokens, by first byte b0 (distances count back from the write position; a
// match copies byte by byte, so it may overlap the bytes it writes):
//   80..FF  match    distance b1 + 1                length b0 - 0x80 + 1
//   40..7F  match    distance in2(b0) - 0x4000 + 1  length b2 + 1
//   20..3F  literals                                length b0 - 0x20 + 1
//   18..1F  match    distance in3(b0) - 0x180000 + 1  length b3 + 1
//   10..17  match    distance in3(b0) - 0x100000 + 1  length in2(b3) + 1
//   08..0F  literals                                length in2(b0) - 0x0800 + 1
//   07      literals                                length in2(b1) + 1
//   06      match    distance in3(b1) + 1           length b4 + 1
//   04      match    distance in3(b1) + 1           length in2(b4) + 1
// where inN(bk) is the N-byte big-endian number starting at byte k.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ov::stbstream {

inline constexpr uint8_t kMagic[4] = {0x57, 0xBC, 0x00, 0x00};
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr uint8_t kEndMarker[2] = {0x05, 0xFA};
inline constexpr std::size_t kTrailerSize = 2 + 4;  // end marker + checksum

// Longest run one token can carry, for literals and for matches.
inline constexpr std::size_t kMaxTokenLength = 65536;
// Farthest distance back a match can reach.
inline constexpr std::size_t kMaxDistance = std::size_t{1} << 24;

// Adler-32 (RFC 1950) of `bytes`, continuing from `adler` (start with 1).
inline uint32_t Adler32(std::span<const uint8_t> bytes, uint32_t adler = 1)
{
    constexpr uint32_t kBase = 65521;
    // 5552 bytes is the longest run whose sums cannot overflow 32 bits.
    constexpr std::size_t kBlock = 5552;
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t end = i + std::min(kBlock, bytes.size() - i);
        for (; i < end; ++i) {
            a += bytes[i];
            b += a;
        }
        a %= kBase;
        b %= kBase;
    }
    return (b << 16) | a;
}

inline uint32_t ReadBigEndian(const uint8_t* p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The expanded length a stream's header announces; 0 for a stream shorter
// than its header.
uint32_t ExpandedLength(std::span<const uint8_t> stream);

// Expands `stream` into `out`. Reads nothing beyond the stream and writes
// nothing beyond the announced length. Fails (false, `out` emptied) on a bad
// header, an unknown token, a token cut off by the stream's end, a stream
// without its end marker, a token that would write past the announced length
// or copy from before the start, a short result, or a wrong checksum.
bool Expand(std::span<const uint8_t> stream, std::vector<uint8_t>& out);

}  // namespace ov::stbstream
