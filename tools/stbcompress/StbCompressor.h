// Build-time encoder of the stb_compress stream format (src/events/StbStream.h):
// greedy LZ77 over hash chains, so that repeated byte runs become
// back-references and the stream is smaller than its input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ov::tools {

// The whole stream for `input`: header, tokens, end marker and checksum.
// Inputs of 4 GiB or more do not fit the format's length field and throw
// std::length_error.
std::vector<uint8_t> StbCompress(std::span<const uint8_t> input);

}  // namespace ov::tools
