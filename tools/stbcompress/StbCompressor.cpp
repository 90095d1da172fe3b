// Greedy LZ77 encoder for the stb_compress stream format.
#include "stbcompress/StbCompressor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "events/StbStream.h"

namespace ov::tools {

namespace {

using stbstream::kMaxDistance;
using stbstream::kMaxTokenLength;

constexpr int kHashBits = 20;
// Hash3 reads exactly this many bytes, so Insert and Find both skip positions with fewer bytes
// left.
constexpr std::size_t kMinMatch = 3;
// Candidates tried per position: enough to find most repeats in font
// tables while keeping the build step to a few seconds.
constexpr int kMaxChain = 32;
// Positions are never negative, so -1 can end a chain or mark an empty hash slot.
constexpr int32_t kNone = -1;

uint32_t Hash3(const uint8_t* p)
{
    const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    // Keeps the top 20 bits of the 32-bit product as an index into head_. Different triples can
    // share a slot, so Find has to compare the actual bytes.
    return (v * 2654435761u) >> (32 - kHashBits);
}

void PutBigEndian(std::vector<uint8_t>& out, uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Bytes of the smallest token that carries this match.
std::size_t MatchTokenSize(std::size_t distance, std::size_t length)
{
    // Distances start at 1 and are stored less one. Distance 300 with length 10 gives d = 299, too
    // far for two bytes, so the token takes three.
    const std::size_t d = distance - 1;
    if (d < 0x100 && length <= 0x80)
        return 2;
    if (d < 0x4000 && length <= 0x100)
        return 3;
    if (d < 0x80000)
        return length <= 0x100 ? 4 : 5;
    return length <= 0x100 ? 5 : 6;
}

void PutMatch(std::vector<uint8_t>& out, std::size_t distance, std::size_t length)
{
    const uint32_t d = static_cast<uint32_t>(distance - 1);
    const uint32_t n = static_cast<uint32_t>(length - 1);
    // The size picks the layout, so these cases must stay in step with MatchTokenSize. The offsets
    // added to d or n keep the first bytes of the forms apart; distance 300, length 10 is written
    // as 41 2B 09.
    switch (MatchTokenSize(distance, length)) {
        case 2:
            out.push_back(static_cast<uint8_t>(0x80 + n));
            out.push_back(static_cast<uint8_t>(d));
            break;
        case 3:
            PutBigEndian(out, 0x4000 + d, 2);
            out.push_back(static_cast<uint8_t>(n));
            break;
        case 4:
            PutBigEndian(out, 0x180000 + d, 3);
            out.push_back(static_cast<uint8_t>(n));
            break;
        case 5:
            // Two layouts are five bytes long. A near distance gets here only with a length above
            // 0x100, a far one only with a length up to 0x100, so d alone tells them apart.
            if (d < 0x80000) {
                PutBigEndian(out, 0x100000 + d, 3);
                PutBigEndian(out, n, 2);
            } else {
                out.push_back(0x06);
                PutBigEndian(out, d, 3);
                out.push_back(static_cast<uint8_t>(n));
            }
            break;
        default:
            out.push_back(0x04);
            PutBigEndian(out, d, 3);
            PutBigEndian(out, n, 2);
            break;
    }
}

void PutLiterals(std::vector<uint8_t>& out, const uint8_t* bytes, std::size_t count)
{
    // Long runs are split into several tokens, and a count of zero writes nothing. A run of 40
    // bytes has v = 39 and gets the prefix 08 27.
    while (count > 0) {
        const std::size_t n = std::min(count, kMaxTokenLength);
        const uint32_t v = static_cast<uint32_t>(n - 1);
        if (n <= 0x20) {
            out.push_back(static_cast<uint8_t>(0x20 + v));
        } else if (n <= 0x800) {
            PutBigEndian(out, 0x0800 + v, 2);
        } else {
            out.push_back(0x07);
            PutBigEndian(out, v, 2);
        }
        out.insert(out.end(), bytes, bytes + n);
        bytes += n;
        count -= n;
    }
}

// Hash chains over every position: head_ holds the newest position of each
// hash, prev_ links each position to the previous one with the same hash.
class MatchFinder {
public:
    explicit MatchFinder(std::span<const uint8_t> input)
        : in_(input), head_(std::size_t{1} << kHashBits, kNone), prev_(input.size(), kNone)
    {
    }

    void Insert(std::size_t pos)
    {
        if (pos + kMinMatch > in_.size())
            return;
        const uint32_t h = Hash3(in_.data() + pos);
        // Linking before replacing the head keeps each chain ordered from newest to oldest,
        // provided positions are inserted in ascending order.
        prev_[pos] = head_[h];
        head_[h] = static_cast<int32_t>(pos);
    }

    // Longest earlier match for `pos` (length 0 when none), among the
    // kMaxChain nearest candidates within reach.
    void Find(std::size_t pos, std::size_t& bestDistance, std::size_t& bestLength) const
    {
        bestDistance = 0;
        bestLength = 0;
        if (pos + kMinMatch > in_.size())
            return;
        const std::size_t limit = std::min(in_.size() - pos, kMaxTokenLength);
        const uint8_t* cur = in_.data() + pos;
        int32_t cand = head_[Hash3(cur)];
        for (int i = 0; i < kMaxChain && cand != kNone; ++i, cand = prev_[cand]) {
            const std::size_t distance = pos - static_cast<std::size_t>(cand);
            // Later candidates in the chain are older still, so none of them can be within reach.
            if (distance > kMaxDistance)
                break;
            const uint8_t* old = in_.data() + cand;
            // A candidate that differs here cannot beat the current best. The index stays in
            // bounds because the loop ends once bestLength reaches limit.
            if (old[bestLength] != cur[bestLength])
                continue;
            std::size_t n = 0;
            // The match may run past pos into the bytes being encoded: in six equal bytes,
            // position 1 matches position 0 at distance 1 for length 5.
            while (n < limit && old[n] == cur[n])
                ++n;
            // On equal lengths the nearer candidate stays, and its token is never larger.
            if (n > bestLength) {
                bestLength = n;
                bestDistance = distance;
                if (n == limit)
                    break;
            }
        }
    }

private:
    // A view only, so the input must outlive the finder.
    std::span<const uint8_t> in_;
    std::vector<int32_t> head_;
    std::vector<int32_t> prev_;
};

}  // namespace

std::vector<uint8_t> StbCompress(std::span<const uint8_t> input)
{
    // MatchFinder stores positions as int32_t, which sets the tighter limit.
    if (input.size() > std::numeric_limits<uint32_t>::max() ||
        input.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("input too large for the stb_compress format");

    std::vector<uint8_t> out(stbstream::kMagic, stbstream::kMagic + 4);
    PutBigEndian(out, 0, 4);
    PutBigEndian(out, static_cast<uint32_t>(input.size()), 4);
    PutBigEndian(out, static_cast<uint32_t>(kMaxDistance), 4);

    MatchFinder finder(input);
    std::size_t literalStart = 0;
    std::size_t pos = 0;
    while (pos < input.size()) {
        std::size_t distance = 0, length = 0;
        finder.Find(pos, distance, length);
        // A match pays off only when its token is shorter than its bytes.
        if (length >= kMinMatch && length > MatchTokenSize(distance, length)) {
            PutLiterals(out, input.data() + literalStart, pos - literalStart);
            PutMatch(out, distance, length);
            // Positions inside the match are indexed too, so later data can refer to them.
            // Inserting only after Find keeps a position from matching itself.
            for (std::size_t end = pos + length; pos < end; ++pos)
                finder.Insert(pos);
            literalStart = pos;
        } else {
            finder.Insert(pos);
            ++pos;
        }
    }
    // Flushes the literals after the last match; empty input adds none.
    PutLiterals(out, input.data() + literalStart, pos - literalStart);

    out.insert(out.end(), stbstream::kEndMarker, stbstream::kEndMarker + 2);
    // The checksum covers the uncompressed input, not the tokens.
    PutBigEndian(out, stbstream::Adler32(input), 4);
    return out;
}

}  // namespace ov::tools
