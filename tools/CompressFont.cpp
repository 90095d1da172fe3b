// Build step: compresses a font file into an stb_compress stream.
// Usage: ov_compress_font <input file> <output file>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "stbcompress/StbCompressor.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <input> <output>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    // The iterators copy every byte, whitespace included. The extra parentheses keep this from
    // declaring a function.
    const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> stream = ov::tools::StbCompress(input);
    // Only a warning: the stream is still written. An empty input also lands here if its stream is
    // empty.
    if (stream.size() >= input.size())
        std::fprintf(stderr, "warning: %s does not compress\n", argv[1]);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    // Closing before the check brings a failed final flush into the stream's state.
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        // A partial file must not pass for a finished build product.
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
