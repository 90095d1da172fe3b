// The stb_compress stream: the build-time encoder against the program's
// decoder, and damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/ReadBinaryFile.h"
#include "events/StbStream.h"
#include "events/TextOverlay.h"
#include "stbcompress/StbCompressor.h"

// The array is declared without a bound, so its length has to come from the separate size symbol.
extern "C" const uint8_t wqy_compressed_data[];
extern "C" const uint64_t wqy_compressed_size;

namespace ov {
namespace {

// A fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps the
// low 8 bits of each number.
std::vector<uint8_t> RandomBytes(std::size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

// The output starts with three bytes in it, so an Expand that appended instead of replacing would
// fail the comparison.
std::vector<uint8_t> RoundTrip(const std::vector<uint8_t>& input)
{
    const std::vector<uint8_t> stream = tools::StbCompress(input);
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_TRUE(stbstream::Expand(stream, out));
    return out;
}

// Nothing to encode means no tokens: the stream is just header and trailer, and expanding it must
// empty a vector that held a byte.
TEST(StbStream, RoundTripsEmptyInput)
{
    const std::vector<uint8_t> stream = tools::StbCompress({});
    EXPECT_EQ(stream.size(), stbstream::kHeaderSize + stbstream::kTrailerSize);
    std::vector<uint8_t> out{7};
    EXPECT_TRUE(stbstream::Expand(stream, out));
    EXPECT_TRUE(out.empty());
}

TEST(StbStream, RoundTripsRandomBytes)
{
    // Random bytes hardly ever repeat, so they go out as literals. 33, 2049 and 70000 lie beyond
    // the longest runs of the three literal token forms, 32, 2048 and 65536 bytes.
    for (const std::size_t n : {1u, 2u, 3u, 33u, 2049u, 70000u}) {
        const std::vector<uint8_t> input = RandomBytes(n, static_cast<uint32_t>(n));
        EXPECT_EQ(RoundTrip(input), input) << n << " bytes";
    }
}

TEST(StbStream, RoundTripsLongRunsAndFarRepeatsSmallerThanTheInput)
{
    // A run longer than one token carries, short repeats at every distance
    // class, and a 1 MiB random block repeated beyond the 3-byte distances.
    std::vector<uint8_t> input(200000, 'a');
    const std::vector<uint8_t> noise = RandomBytes(1 << 20, 7);
    for (const std::size_t distance : {5u, 300u, 20000u, 600000u}) {
        // The first bytes of the noise, then its start again, put a repeat exactly `distance`
        // bytes back.
        input.insert(input.end(), noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(distance));
        input.insert(input.end(), noise.begin(), noise.begin() + 300);
    }
    input.insert(input.end(), noise.begin(), noise.end());
    input.insert(input.end(), noise.begin(), noise.end());

    const std::vector<uint8_t> stream = tools::StbCompress(input);
    // The input has 2918657 bytes, so the limit is 1459328. About 2.7 million of them are noise,
    // which does not shrink by itself, so the limit is met only if the encoder finds the far
    // repeats.
    EXPECT_LT(stream.size(), input.size() / 2);
    std::vector<uint8_t> out;
    ASSERT_TRUE(stbstream::Expand(stream, out));
    EXPECT_EQ(out, input);
}

// The build compressed the font file with the encoder; the decoder must give
// back the file byte for byte, from a stream smaller than it.
TEST(StbStream, EmbeddedStreamExpandsToTheFontFile)
{
    const std::vector<uint8_t> font = ReadBinaryFile(OV_OVERLAY_FONT_PATH);
    ASSERT_FALSE(font.empty());
    const std::span<const uint8_t> stream(wqy_compressed_data, static_cast<std::size_t>(wqy_compressed_size));
    EXPECT_LT(stream.size(), font.size());
    std::vector<uint8_t> out;
    ASSERT_TRUE(stbstream::Expand(stream, out));
    EXPECT_TRUE(out == font);
    EXPECT_TRUE(GetOverlayFont().ready);
}

// A valid stream of `payload` with the header, tokens and trailer spelled
// out, so that single parts can be broken.
std::vector<uint8_t> Stream(uint32_t length, const std::vector<uint8_t>& tokens, uint32_t adler)
{
    // The magic and the high half of the length, which is zero for these short streams. Byte 7 is
    // the lowest byte of that half.
    std::vector<uint8_t> s{0x57, 0xBC, 0, 0, 0, 0, 0, 0};
    // The low half of the length, highest byte first: 3 becomes 0, 0, 0, 3.
    for (int i = 3; i >= 0; --i)
        s.push_back(static_cast<uint8_t>(length >> (8 * i)));
    // Four more bytes complete the 16-byte header, and the tokens follow directly.
    s.insert(s.end(), {0, 4, 0, 0});
    s.insert(s.end(), tokens.begin(), tokens.end());
    // The end marker, followed by the checksum with its highest byte first.
    s.insert(s.end(), {0x05, 0xFA});
    for (int i = 3; i >= 0; --i)
        s.push_back(static_cast<uint8_t>(adler >> (8 * i)));
    return s;
}

// Starts from a stream known to expand and breaks one thing at a time, so that a refusal can be
// put down to that one part.
TEST(StbStream, DamagedStreamsFailCleanly)
{
    const std::vector<uint8_t> abc{'a', 'b', 'c'};
    const uint32_t adler = stbstream::Adler32(abc);
    // Token 0x22 announces 0x22 - 0x20 + 1 = 3 literal bytes.
    const std::vector<uint8_t> good = Stream(3, {0x22, 'a', 'b', 'c'}, adler);
    std::vector<uint8_t> out;
    ASSERT_TRUE(stbstream::Expand(good, out));
    ASSERT_EQ(out, abc);

    // Cuts the two marker bytes and the four checksum bytes.
    std::vector<uint8_t> noEndMarker(good.begin(), good.end() - 6);
    std::vector<uint8_t> cutChecksum(good.begin(), good.end() - 1);
    std::vector<uint8_t> badChecksum = good;
    badChecksum.back() ^= 1;
    std::vector<uint8_t> badMagic = good;
    badMagic[1] = 0xBD;
    std::vector<uint8_t> highLength = good;
    // Declares a length of 2^32 + 3.
    highLength[7] = 1;
    // A match token 0x80 + n with a byte d copies n + 1 bytes from d + 1 back. After one literal,
    // 0x81 0x01 reaches 2 back, before the start, and 0x83 0x00 copies 4 bytes, making 5 where 3
    // are declared.
    const struct {
        const char* what;
        std::vector<uint8_t> stream;
    } cases[] = {
        {"shorter than the header", {0x57, 0xBC, 0, 0}},
        {"wrong magic", badMagic},
        {"high length half set", highLength},
        {"no end marker", noEndMarker},
        {"checksum cut off", cutChecksum},
        {"wrong checksum", badChecksum},
        {"literals past the end", Stream(2, {0x22, 'a', 'b', 'c'}, adler)},
        {"literal run cut by the stream's end", {0x57, 0xBC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0x22, 'a'}},
        {"match before the start", Stream(3, {0x20, 'a', 0x81, 0x01}, adler)},
        {"match past the end", Stream(3, {0x20, 'a', 0x83, 0x00}, adler)},
        {"long match token cut off", {0x57, 0xBC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0x20, 'a', 0x04, 0}},
        {"unknown token", Stream(3, {0x22, 'a', 'b', 'c', 0x00}, adler)},
        {"0x05 without 0xFA", Stream(3, {0x22, 'a', 'b', 'c', 0x05, 0x00}, adler)},
        {"short result", Stream(4, {0x22, 'a', 'b', 'c'}, adler)},
    };
    for (const auto& c : cases) {
        // A failed expansion must also clear what the caller had in the vector, so no partial
        // output is left to be used.
        out = {9};
        EXPECT_FALSE(stbstream::Expand(c.stream, out)) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
        // The font loader gets the same streams and must end up not ready and without data.
        OverlayFont font;
        LoadOverlayFont(c.stream, font);
        EXPECT_FALSE(font.ready) << c.what;
        EXPECT_TRUE(font.data.empty()) << c.what;
    }
}

// The match copies 5 bytes from 2 back, though just 2 exist when it starts. The copy must go
// forward byte by byte and read what it has just written; a block copy would read bytes not yet
// produced.
TEST(StbStream, OverlappingMatchRepeatsTheBytesItWrites)
{
    const std::vector<uint8_t> expected{'a', 'b', 'a', 'b', 'a', 'b', 'a'};
    const std::vector<uint8_t> stream = Stream(7, {0x21, 'a', 'b', 0x84, 0x01}, stbstream::Adler32(expected));
    std::vector<uint8_t> out;
    ASSERT_TRUE(stbstream::Expand(stream, out));
    EXPECT_EQ(out, expected);
}

// Both streams expand without error, so the refusal has to come from the check of the contents.
// The second one expands to no bytes at all.
TEST(StbStream, FontLoaderRefusesStreamsThatAreNoFont)
{
    OverlayFont font;
    LoadOverlayFont(tools::StbCompress(RandomBytes(4096, 3)), font);
    EXPECT_FALSE(font.ready);
    EXPECT_TRUE(font.data.empty());
    LoadOverlayFont(tools::StbCompress({}), font);
    EXPECT_FALSE(font.ready);
}

}  // namespace
}  // namespace ov
