/*
 * Builds enciphered model files for tests, in memory or on disk. Text becomes bytes, the bytes a
 * zstd frame, and the frame is padded, enciphered and put behind a 24-byte header of IV and
 * payload length. The options bend single parts, such as the length field or the tail, while the
 * other steps run as usual. WriteModelFile chains the steps.
 */
#include "ModelFileKit.h"

#include <zstd.h>

#include <fstream>
#include <stdexcept>

#include "events/aes.h"

namespace ov::test {

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> ZstdFrame(const std::vector<uint8_t>& plain, bool contentSize)
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // With the flag at 0 the frame header omits the content size.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
    // The bound covers the worst case, so one call can finish the frame in either branch.
    std::vector<uint8_t> frame(ZSTD_compressBound(plain.size()));
    size_t written = 0;
    if (contentSize) {
        written = ZSTD_compress2(cctx, frame.data(), frame.size(), plain.data(), plain.size());
    } else {
        // Streaming without a pledged size leaves the content size out.
        ZSTD_inBuffer in{plain.data(), plain.size(), 0};
        ZSTD_outBuffer out{frame.data(), frame.size(), 0};
        written = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
        // The streaming call returns the bytes still to flush, not the size written, so the size
        // comes from out.pos. An error code is kept for the check below.
        written = ZSTD_isError(written) ? written : out.pos;
    }
    // Freed before the check, so that the throw does not leak the context.
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(written)) {
        throw std::runtime_error(ZSTD_getErrorName(written));
    }
    frame.resize(written);
    return frame;
}

std::vector<uint8_t> EncipherModel(const std::vector<uint8_t>& frame, const ModelFileOptions& options)
{
    std::vector<uint8_t> cipher = frame;
    // Rounds up to whole 16-byte blocks: 20 bytes become 32 with 12 filler bytes, and 16 stay 16.
    cipher.resize((frame.size() + 15) / 16 * 16, 0xA5);
    const uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 22, 33, 44, 55, 66};
    // aes_encrypt takes no key, so the key must be set first.
    aes_init(options.key.data());
    aes_encrypt(cipher.data(), cipher.data(), static_cast<uint32_t>(cipher.size()), iv);
    // Added after the enciphering, so these bytes stay plain, and the payload length does not
    // count them.
    cipher.insert(cipher.end(), options.extraBytes, 0x5A);

    std::vector<uint8_t> file(iv, iv + 16);
    // The sum is signed so that a negative delta works: a frame of 20 bytes with delta -1 records
    // 19. A sum below zero wraps to a huge length.
    const uint64_t payload = static_cast<uint64_t>(static_cast<int64_t>(frame.size()) + options.payloadDelta);
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first: a length of 300 is stored as 2C 01 and six zeros.
        file.push_back(static_cast<uint8_t>(payload >> (8 * i)));
    }
    file.insert(file.end(), cipher.begin(), cipher.end());
    return file;
}

void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteModelFile(const std::filesystem::path& path, const std::string& plain, const ModelFileOptions& options)
{
    WriteBytes(path, EncipherModel(ZstdFrame(Bytes(plain), options.contentSize), options));
}

}  // namespace ov::test
