// The program's own decoder of the stb_compress stream format.
#include "events/StbStream.h"

#include <cstring>

namespace ov::stbstream {

namespace {

// One decoding pass over the tokens. Every read is checked against the
// stream's end and every write against the output's end.
class Decoder {
public:
    Decoder(std::span<const uint8_t> tokens, std::span<uint8_t> out) : in_(tokens), out_(out) {}

    // True when the tokens end with the end marker, fill the output exactly
    // and carry the right checksum.
    bool Run()
    {
        // Each pass decodes one token at `pos_`; Match and Literals advance both positions, so a
        // pass that succeeds leaves them at the next token and the next free output byte.
        while (true) {
            if (!Has(1))
                return false;
            const uint8_t* t = in_.data() + pos_;
            const uint8_t b0 = t[0];
            // Stays false for a first byte that no branch takes, such as 00 or a 05 without FA
            // after it, which ends the decoding.
            bool ok = false;
            if (b0 >= 0x80) {
                // Has must stand before the operands are read. Bytes 83 04 give distance 4 + 1 = 5
                // and length 3 + 1 = 4.
                ok = Has(2) && Match(t[1] + 1u, b0 - 0x80u + 1, 2);
            } else if (b0 >= 0x40) {
                ok = Has(3) && Match(ReadBigEndian(t, 2) - 0x4000u + 1, t[2] + 1u, 3);
            } else if (b0 >= 0x20) {
                ok = Literals(b0 - 0x20u + 1, 1);
            } else if (b0 >= 0x18) {
                ok = Has(4) && Match(ReadBigEndian(t, 3) - 0x180000u + 1, t[3] + 1u, 4);
            } else if (b0 >= 0x10) {
                // Bytes 10 00 04 01 00 give distance 4 + 1 = 5 and length 0x0100 + 1 = 257.
                ok = Has(5) && Match(ReadBigEndian(t, 3) - 0x100000u + 1, ReadBigEndian(t + 3, 2) + 1, 5);
            } else if (b0 >= 0x08) {
                ok = Has(2) && Literals(ReadBigEndian(t, 2) - 0x0800u + 1, 2);
            } else if (b0 == 0x07) {
                ok = Has(3) && Literals(ReadBigEndian(t + 1, 2) + 1, 3);
            } else if (b0 == 0x06) {
                ok = Has(5) && Match(ReadBigEndian(t + 1, 3) + 1, t[4] + 1u, 5);
            } else if (b0 == 0x04) {
                ok = Has(6) && Match(ReadBigEndian(t + 1, 3) + 1, ReadBigEndian(t + 4, 2) + 1, 6);
            } else if (b0 == kEndMarker[0] && Has(2) && t[1] == kEndMarker[1]) {
                return Finish();
            }
            if (!ok)
                return false;
        }
    }

private:
    // `pos_` moves only past bytes already checked here, so the subtraction cannot wrap.
    bool Has(std::size_t bytes) const { return in_.size() - pos_ >= bytes; }

    bool Literals(std::size_t length, std::size_t headerSize)
    {
        if (!Has(headerSize + length) || out_.size() - written_ < length)
            return false;
        std::memcpy(out_.data() + written_, in_.data() + pos_ + headerSize, length);
        written_ += length;
        pos_ += headerSize + length;
        return true;
    }

    bool Match(std::size_t distance, std::size_t length, std::size_t tokenSize)
    {
        // Callers add 1 to the coded distance, so it is at least 1; the first token cannot be a
        // match, as nothing is written yet.
        if (distance > written_ || out_.size() - written_ < length)
            return false;
        uint8_t* dst = out_.data() + written_;
        const uint8_t* src = dst - distance;
        // memcpy is allowed only when source and destination do not overlap. With distance 1 and
        // length 4 the loop repeats the last byte four times.
        if (distance >= length) {
            std::memcpy(dst, src, length);
        } else {
            // Overlapping copy: each byte may be one this match just wrote.
            for (std::size_t i = 0; i < length; ++i)
                dst[i] = src[i];
        }
        written_ += length;
        pos_ += tokenSize;
        return true;
    }

    bool Finish() const
    {
        if (!Has(kTrailerSize) || written_ != out_.size())
            return false;
        // `pos_` still stands on the end marker, so the checksum starts two bytes on.
        const uint32_t stored = ReadBigEndian(in_.data() + pos_ + 2, 4);
        return stored == Adler32(out_);
    }

    std::span<const uint8_t> in_;
    std::span<uint8_t> out_;
    std::size_t pos_ = 0;
    std::size_t written_ = 0;
};

}  // namespace

uint32_t ExpandedLength(std::span<const uint8_t> stream)
{
    return stream.size() < kHeaderSize ? 0 : ReadBigEndian(stream.data() + 8, 4);
}

bool Expand(std::span<const uint8_t> stream, std::vector<uint8_t>& out)
{
    out.clear();
    // The size test comes first because the magic and length reads need the full header.
    if (stream.size() < kHeaderSize || std::memcmp(stream.data(), kMagic, sizeof kMagic) != 0 ||
        ReadBigEndian(stream.data() + 4, 4) != 0)
        return false;
    out.resize(ExpandedLength(stream));
    // The decoder holds a span over `out`, which must not be resized until Run returns.
    Decoder decoder(stream.subspan(kHeaderSize), out);
    if (!decoder.Run()) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace ov::stbstream
