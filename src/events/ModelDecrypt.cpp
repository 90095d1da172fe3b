#include "events/ModelDecrypt.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "events/aes.h"

namespace ov {
namespace {

constexpr size_t kHeaderSize = 24;
constexpr size_t kIvSize = 16;
// Largest model the station accepts; a larger content size in a frame header
// is taken for damage, not allocated.
constexpr unsigned long long kMaxModelSize = 1ull << 30;
// Largest model file read: the largest model compressed, with room for the
// block headers of content that does not compress.
constexpr unsigned long long kMaxModelFileBytes = kMaxModelSize + (1ull << 20);
// The decoder may keep a window as large as the largest model: every frame
// of an acceptable model decodes, whatever settings compressed it.
constexpr int kMaxWindowLog = 30;
// First output room; it doubles as decoded bytes fill it.
constexpr size_t kFirstOutputBytes = size_t{1} << 16;

// Built-in key material; the rest of the 16 bytes are zero.
constexpr std::string_view kBuiltinKeyMaterial = "OrvantaMeteorNet";

// The key schedule is process-wide: one deciphering at a time.
std::mutex g_cipherMutex;

ModelKey& CurrentKey()
{
    static ModelKey key = BuiltinModelKey();
    return key;
}

uint64_t ReadLittleEndian64(const uint8_t* bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Deciphers in place in pieces the 32-bit cipher length can take; the pieces
// run last first, so each piece's chaining block is still ciphertext.
void DecipherInPlace(std::vector<uint8_t>& data, const uint8_t* iv)
{
    constexpr size_t kPiece = size_t{1} << 30;  // a multiple of the block size
    const size_t whole = data.size() - data.size() % 16;
    size_t end = data.size();
    size_t start = whole == 0 ? 0 : ((whole - 1) / kPiece) * kPiece;
    while (true) {
        const uint8_t* chain = start == 0 ? iv : data.data() + start - 16;
        aes_decrypt(data.data() + start, data.data() + start, static_cast<uint32_t>(end - start), chain);
        if (start == 0) {
            break;
        }
        end = start;
        start -= kPiece;
    }
}

[[noreturn]] void ThrowZstdError(const char* name)
{
    throw std::runtime_error(std::string("ZSTD decompress failed: ") + name);
}

struct FreeDecoder {
    void operator()(ZSTD_DCtx* decoder) const { ZSTD_freeDCtx(decoder); }
};

// The content of `frame` (and of any frames after it, as one-shot
// decompression takes them), at most `contentSize` bytes. Memory grows only
// as decoded bytes arrive, so a header that claims more than its blocks
// hold costs nothing: the claim is never allocated up front.
std::vector<uint8_t> DecompressFrames(const std::vector<uint8_t>& frame, unsigned long long contentSize)
{
    const std::unique_ptr<ZSTD_DCtx, FreeDecoder> decoder(ZSTD_createDCtx());
    if (!decoder)
        throw std::bad_alloc();
    ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
    // One byte of room beyond the claim shows content that overruns it.
    const auto room = static_cast<size_t>(contentSize) + 1;
    std::vector<uint8_t> model(std::min(room, kFirstOutputBytes));
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    ZSTD_outBuffer out{model.data(), model.size(), 0};
    while (true) {
        const size_t left = ZSTD_decompressStream(decoder.get(), &out, &in);
        if (ZSTD_isError(left))
            ThrowZstdError(ZSTD_getErrorName(left));
        if (out.pos == room)
            ThrowZstdError(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
        if (left == 0 && in.pos == in.size)
            break;  // every frame decoded and flushed
        if (out.pos == out.size) {
            model.resize(std::min(room, 2 * model.size()));
            out.dst = model.data();
            out.size = model.size();
        } else if (in.pos == in.size) {
            // The decoder waits for bytes the payload does not have.
            ThrowZstdError(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
        }
    }
    model.resize(out.pos);
    return model;
}

}  // namespace

bool ModelKeyFromMaterial(std::string_view material, ModelKey& key, std::string& error)
{
    if (material.size() > key.size()) {
        error = "the model key holds more than 16 bytes";
        return false;
    }
    key.fill(0);
    std::copy(material.begin(), material.end(), key.begin());
    return true;
}

ModelKey BuiltinModelKey()
{
    ModelKey key{};
    std::copy(kBuiltinKeyMaterial.begin(), kBuiltinKeyMaterial.end(), key.begin());
    return key;
}

bool LoadModelKeyFromEnvironment(std::string& error)
{
    const char* material = std::getenv(kModelKeyVariable);
    if (material == nullptr) {
        std::lock_guard lock(g_cipherMutex);
        CurrentKey() = BuiltinModelKey();
        return true;
    }
    ModelKey key{};
    if (!ModelKeyFromMaterial(material, key, error)) {
        error = std::string(kModelKeyVariable) + ": " + error;
        return false;
    }
    std::lock_guard lock(g_cipherMutex);
    CurrentKey() = key;
    return true;
}

std::vector<uint8_t> DecryptModelFile(const std::string& path)
{
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error("Model binary file does not exist: " + path);
    }
    // A device or a pipe would be read without end (or block the open), and
    // a file larger than any model is not read into memory.
    if (!std::filesystem::is_regular_file(path)) {
        throw std::runtime_error("Model binary file is not a regular file: " + path);
    }
    if (std::filesystem::file_size(path) > kMaxModelFileBytes) {
        throw std::runtime_error("Model binary file is too large: " + path);
    }
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open()) {
        throw std::runtime_error("Cannot open model binary file: " + path);
    }
    const std::streamoff size = file.tellg();
    if (size <= 0) {
        throw std::runtime_error("Model binary file is empty: " + path);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw std::runtime_error("Failed to read model binary file: " + path);
    }
    if (bytes.size() < kHeaderSize) {
        throw std::runtime_error("Model binary data too short");
    }
    const uint64_t payload = ReadLittleEndian64(bytes.data() + kIvSize);
    // A length beyond the ciphertext cannot be a frame the file holds; refuse
    // it before a hostile length makes us allocate.
    if (payload > bytes.size() - kHeaderSize) {
        throw std::runtime_error("Model binary data too short");
    }
    std::vector<uint8_t> frame(bytes.begin() + kHeaderSize, bytes.end());
    {
        std::lock_guard lock(g_cipherMutex);
        aes_init(CurrentKey().data());
        DecipherInPlace(frame, bytes.data());
    }
    frame.resize(static_cast<size_t>(payload));

    const unsigned long long contentSize = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (contentSize == ZSTD_CONTENTSIZE_UNKNOWN || contentSize == ZSTD_CONTENTSIZE_ERROR ||
        contentSize > kMaxModelSize) {
        throw std::runtime_error("Invalid ZSTD data in model binary");
    }
    return DecompressFrames(frame, contentSize);
}

}  // namespace ov
