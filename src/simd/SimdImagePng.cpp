// PNG decoding over libpng, and the kit's own PNG encoder over zlib.
//
// libpng reports errors by longjmp to the setjmp in the calling function. So
// that no C++ destructor is skipped, the functions that call setjmp hold no
// objects with destructors of their own; what must be freed on an error is
// owned by the caller's objects, declared before the setjmp frame.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "simd/SimdImageInternal.h"

namespace Simd::Image {

namespace {

// Reading from memory: libpng asks for bytes in order.
struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t offset;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length)
{
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (length > reader->size - reader->offset) {
        png_error(png, "truncated PNG data");
    }
    std::memcpy(out, reader->data + reader->offset, length);
    reader->offset += length;
}

// Errors end the decode (longjmp); warnings are not worth a log line.
void OnPngError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Owns libpng's read state.
struct ReadState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Everything the decode needs that must survive a longjmp.
struct DecodeJob {
    ReadState state;
    MemoryReader reader{};
    std::vector<png_bytep> rows;  // one pointer per row of the image
    Buffer scratch;               // RGB rows when gray is made from colour
};

// Ancillary chunks cannot be larger than this; the station reads none of
// them, so this only guards against chunks libpng still buffers.
constexpr png_alloc_size_t kMaxChunkBytes = png_alloc_size_t{4} << 20;

bool SizeRows(std::vector<png_bytep>& rows, size_t height) noexcept
{
    try {
        rows.resize(height);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// How the file's pixels are read and what the caller gets.
struct Plan {
    SimdPixelFormatType readAs;  // the form libpng delivers
    SimdPixelFormatType result;  // the form handed out
};

// Decides the transforms after the header was read. Runs inside the setjmp
// frame (libpng calls may fail).
Plan SetTransforms(png_structp png, png_infop info, SimdPixelFormatType request)
{
    const int colorType = png_get_color_type(png, info);
    const bool hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS);
    const bool isGray = (colorType & PNG_COLOR_MASK_COLOR) == 0;

    png_set_expand(png);  // palette to RGB, low bit depths to 8, tRNS to alpha
    png_set_scale_16(png);
    png_set_interlace_handling(png);

    SimdPixelFormatType result = request;
    if (result == SimdPixelFormatNone) {
        result = hasAlpha ? SimdPixelFormatRgba32 : (isGray ? SimdPixelFormatGray8 : SimdPixelFormatRgb24);
    }
    const size_t channels = SimdPixelFormatSize(result);
    if (channels != 4 && hasAlpha) {
        png_set_strip_alpha(png);
    }
    if (result == SimdPixelFormatGray8) {
        // Colour to gray is the kit's own BT.601 conversion, after reading RGB.
        return Plan{isGray ? SimdPixelFormatGray8 : SimdPixelFormatRgb24, result};
    }
    if (isGray) {
        png_set_gray_to_rgb(png);
    }
    if (channels == 4 && !hasAlpha) {
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    }
    if (result == SimdPixelFormatBgr24 || result == SimdPixelFormatBgra32) {
        png_set_bgr(png);
    }
    return Plan{result, result};
}

// The setjmp frame of the decode: no objects with destructors in here. With
// a null `out` only the header chunks are read and the size checked.
bool RunDecode(DecodeJob& job, SimdPixelFormatType request, Buffer* out, size_t& width, size_t& height)
{
    png_structp png = job.state.png;
    png_infop info = job.state.info;
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_read_fn(png, &job.reader, ReadFromMemory);
    png_set_user_limits(png, kSimdImageMaxSide, kSimdImageMaxSide);
    // Text, palette suggestions, profiles and the like are skipped unread
    // (tRNS, which can change the pixels, is kept): a chunk whose length
    // field claims gigabytes must not make libpng allocate them.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    // Checks the signature, the header's checksum and its size limits.
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    if (!SizeAccepted(width, height)) {
        return false;
    }
    if (out == nullptr) {
        return true;
    }
    const Plan plan = SetTransforms(png, info, request);
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    if (rowBytes != width * SimdPixelFormatSize(plan.readAs)) {
        return false;  // a transform combination this code does not expect
    }
    // Sized from the validated header; pages are touched only as rows are
    // decoded, and a short stream ends the decode early.
    if (!out->Allocate(width, height, plan.result) || !SizeRows(job.rows, height)) {
        return false;
    }
    Buffer* target = out;
    if (plan.readAs != plan.result) {
        if (!job.scratch.Allocate(width, height, plan.readAs)) {
            return false;
        }
        target = &job.scratch;
    }
    for (size_t y = 0; y < height; ++y) {
        job.rows[y] = target->data() + y * target->stride();
    }
    png_read_image(png, job.rows.data());
    png_read_end(png, nullptr);
    return true;
}

// Sets up libpng's read state over the bytes; false when it cannot.
bool StartJob(DecodeJob& job, const uint8_t* data, size_t size)
{
    job.reader = MemoryReader{data, size, 0};
    job.state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    if (job.state.png == nullptr) {
        return false;
    }
    job.state.info = png_create_info_struct(job.state.png);
    return job.state.info != nullptr;
}

}  // namespace

bool LoadPng(const uint8_t* data, size_t size, SimdPixelFormatType request, Buffer& out)
{
    DecodeJob job;
    size_t width = 0, height = 0;
    if (!StartJob(job, data, size) || !RunDecode(job, request, &out, width, height)) {
        return false;
    }
    if (job.scratch.data() != nullptr) {
        ConvertPixels(job.scratch.data(), job.scratch.stride(), job.scratch.format(), width, height, out.data(),
                      out.stride(), out.format());
    }
    return true;
}

bool ReadPngSize(const uint8_t* data, size_t size, size_t& width, size_t& height)
{
    DecodeJob job;
    return StartJob(job, data, size) && RunDecode(job, SimdPixelFormatNone, nullptr, width, height);
}

namespace {

// Images of at least this many bytes of pixels are split into bands over
// threads; below it thread start-up costs more than it saves.
constexpr uint64_t kParallelPixelBytes = uint64_t{512} << 10;
constexpr size_t kMostThreads = 4;
constexpr size_t kMostStrips = 8;

// IDAT chunks are cut at this size; any size is valid, this keeps a chunk's
// checksum pass within the cache.
constexpr size_t kIdatChunkBytes = size_t{256} << 10;

// The zlib header of a 32 KiB window stream; level bits 0 as zlib itself
// marks Z_RLE streams, check bits making the pair a multiple of 31.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};

enum Filter : uint8_t { kNone, kSub, kUp, kAverage, kPaeth, kFilterCount };

// How a row's pixels are laid out in the file.
struct RowLayout {
    size_t pixelBytes = 0;  // 1, 3 or 4
    size_t rowBytes = 0;    // width × pixelBytes
    bool swapRedBlue = false;
};

// One band of rows, filtered and compressed on its own.
struct Strip {
    size_t firstRow = 0;
    size_t rows = 0;
    bool last = false;
    std::vector<uint8_t> deflated;  // raw deflate, ending byte-aligned
    uLong adler = 1;                // adler32 of the strip's filtered rows
    bool ok = false;
};

// The Paeth predictor of a (left), b (above) and c (above left), written
// without branches so that the row loop vectorises.
inline int PaethPredictor(int a, int b, int c)
{
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int bOrC = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : bOrC;
}

// The Sub, Up, Average and Paeth filterings of a row past its first pixel
// (`bpp` bytes). Separate buffers, hence restrict: the compiler vectorises
// the loop only when it knows they do not overlap.
void FilterRowBody(const uint8_t* __restrict raw, const uint8_t* __restrict prior, size_t bpp, size_t rowBytes,
                   uint8_t* __restrict sub, uint8_t* __restrict up, uint8_t* __restrict average,
                   uint8_t* __restrict paeth)
{
    for (size_t i = bpp; i < rowBytes; ++i) {
        const int a = raw[i - bpp], b = prior[i], c = prior[i - bpp];
        sub[i] = static_cast<uint8_t>(raw[i] - a);
        up[i] = static_cast<uint8_t>(raw[i] - b);
        average[i] = static_cast<uint8_t>(raw[i] - ((a + b) >> 1));
        paeth[i] = static_cast<uint8_t>(raw[i] - PaethPredictor(a, b, c));
    }
}

// Sum of the bytes read as signed values, in magnitude: the usual measure
// of how well a filtered row will compress.
uint64_t SignedMagnitude(const uint8_t* row, size_t size)
{
    // 32-bit partial sums vectorise twice as wide; 2^24 bytes of at most
    // 128 each cannot overflow one.
    constexpr size_t kBlock = size_t{1} << 24;
    uint64_t sum = 0;
    for (size_t at = 0; at < size; at += kBlock) {
        const size_t end = std::min(size, at + kBlock);
        uint32_t part = 0;
        for (size_t i = at; i < end; ++i) {
            part += static_cast<uint32_t>(std::abs(static_cast<int>(static_cast<int8_t>(row[i]))));
        }
        sum += part;
    }
    return sum;
}

// Writes the five filterings of `raw` (against `prior`, the row above,
// all zero for the first row) and returns the one to store: the smallest
// signed magnitude, the earlier filter on a tie. Each candidate is
// 1 + rowBytes bytes, its filter type first.
const uint8_t* ChooseFilter(const uint8_t* raw, const uint8_t* prior, size_t rowBytes, size_t bpp,
                            std::array<std::vector<uint8_t>, kFilterCount>& candidates)
{
    uint8_t* none = candidates[kNone].data() + 1;
    uint8_t* sub = candidates[kSub].data() + 1;
    uint8_t* up = candidates[kUp].data() + 1;
    uint8_t* average = candidates[kAverage].data() + 1;
    uint8_t* paeth = candidates[kPaeth].data() + 1;
    std::memcpy(none, raw, rowBytes);
    // The first pixel has nothing to its left (rows are whole pixels).
    for (size_t i = 0; i < bpp; ++i) {
        sub[i] = raw[i];
        up[i] = static_cast<uint8_t>(raw[i] - prior[i]);
        average[i] = static_cast<uint8_t>(raw[i] - (prior[i] >> 1));
        paeth[i] = static_cast<uint8_t>(raw[i] - prior[i]);  // Paeth of (0, b, 0) is b
    }
    FilterRowBody(raw, prior, bpp, rowBytes, sub, up, average, paeth);
    size_t best = kNone;
    uint64_t bestSum = SignedMagnitude(none, rowBytes);
    for (size_t f = kSub; f < kFilterCount; ++f) {
        const uint64_t sum = SignedMagnitude(candidates[f].data() + 1, rowBytes);
        if (sum < bestSum) {
            best = f;
            bestSum = sum;
        }
    }
    return candidates[best].data();
}

// Owns a raw deflate stream.
class Deflater {
public:
    explicit Deflater(int level)
    {
        // Sky frames are mostly sensor noise, where deflate's string search
        // finds little: run-length matching after the row filters gives
        // files as small as the default search does, about ten times faster.
        started_ = deflateInit2(&zs_, std::clamp(level, 0, 9), Z_DEFLATED, -15, 8, Z_RLE) == Z_OK;
    }
    ~Deflater()
    {
        if (started_) {
            deflateEnd(&zs_);
        }
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    bool Started() const { return started_; }

    // Sizes `out` for `inputBytes` of input with some room to spare.
    void Reserve(std::vector<uint8_t>& out, uint64_t inputBytes)
    {
        out.resize(static_cast<size_t>(deflateBound(&zs_, static_cast<uLong>(inputBytes))) + 64);
        zs_.next_out = out.data();
        zs_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
    }

    // Compresses `size` bytes (at most UINT_MAX) into `out`, growing it as
    // needed; after Z_FULL_FLUSH or Z_FINISH all the output is written and
    // ends on a byte boundary.
    bool Feed(const uint8_t* data, size_t size, int flush, std::vector<uint8_t>& out)
    {
        zs_.next_in = const_cast<Bytef*>(data);
        zs_.avail_in = static_cast<uInt>(size);
        for (;;) {
            if (zs_.avail_out == 0) {
                Grow(out);
            }
            const int rc = deflate(&zs_, flush);
            if (rc == Z_STREAM_END) {
                return true;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return false;
            }
            // zlib is done with a call once it took all the input and still
            // had room left (only Z_STREAM_END ends a finish).
            if (flush != Z_FINISH && zs_.avail_in == 0 && zs_.avail_out != 0) {
                return true;
            }
        }
    }

    // Cuts `out` to what zlib wrote.
    void Trim(std::vector<uint8_t>& out) const { out.resize(static_cast<size_t>(zs_.next_out - out.data())); }

private:
    void Grow(std::vector<uint8_t>& out)
    {
        const size_t used = static_cast<size_t>(zs_.next_out - out.data());
        out.resize(out.size() + std::max<size_t>(out.size() / 2, size_t{64} << 10));
        zs_.next_out = out.data() + used;
        zs_.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, UINT_MAX));
    }

    z_stream zs_{};
    bool started_ = false;
};

// Filters and compresses one strip of rows. Never throws.
void EncodeStrip(const uint8_t* src, size_t stride, const RowLayout& layout, int level, Strip& strip) noexcept
{
    try {
        Deflater deflater(level);
        if (!deflater.Started()) {
            return;
        }
        const size_t rowBytes = layout.rowBytes;
        std::array<std::vector<uint8_t>, kFilterCount> candidates;
        for (size_t f = 0; f < kFilterCount; ++f) {
            candidates[f].assign(rowBytes + 1, static_cast<uint8_t>(f));
        }
        // File-order copies of this row and the one above, for BGR input,
        // and the zero row above the image's first row.
        std::vector<uint8_t> current(rowBytes), above(rowBytes);
        const std::vector<uint8_t> zeros(strip.firstRow == 0 ? rowBytes : 0);
        auto fileRow = [&](size_t y, std::vector<uint8_t>& copy) -> const uint8_t* {
            const uint8_t* row = src + y * stride;
            if (!layout.swapRedBlue) {
                return row;
            }
            for (size_t i = 0; i < rowBytes; i += layout.pixelBytes) {
                copy[i] = row[i + 2];
                copy[i + 1] = row[i + 1];
                copy[i + 2] = row[i];
                if (layout.pixelBytes == 4) {
                    copy[i + 3] = row[i + 3];
                }
            }
            return copy.data();
        };
        const uint8_t* prior = strip.firstRow == 0 ? zeros.data() : fileRow(strip.firstRow - 1, above);
        deflater.Reserve(strip.deflated, uint64_t{strip.rows} * (rowBytes + 1));
        strip.adler = adler32(0, nullptr, 0);
        for (size_t y = strip.firstRow; y < strip.firstRow + strip.rows; ++y) {
            const uint8_t* raw = fileRow(y, current);
            const uint8_t* filtered = ChooseFilter(raw, prior, rowBytes, layout.pixelBytes, candidates);
            strip.adler = adler32(strip.adler, filtered, static_cast<uInt>(rowBytes + 1));
            if (!deflater.Feed(filtered, rowBytes + 1, Z_NO_FLUSH, strip.deflated)) {
                return;
            }
            if (layout.swapRedBlue) {
                std::swap(current, above);
                prior = above.data();
            } else {
                prior = raw;
            }
        }
        // A full flush ends the strip on a byte boundary with nothing
        // referring back past it, so that the next strip's data, compressed
        // on its own, may follow directly.
        if (!deflater.Feed(nullptr, 0, strip.last ? Z_FINISH : Z_FULL_FLUSH, strip.deflated)) {
            return;
        }
        deflater.Trim(strip.deflated);
        strip.ok = true;
    } catch (...) {
        strip.ok = false;  // out of memory
    }
}

// PNG and zlib store their 32-bit numbers most significant byte first.
void StoreBigEndian(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

void PutBigEndian(std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t bytes[4];
    StoreBigEndian(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// Appends one chunk: length, type, data and the checksum of type and data.
void AppendChunk(std::vector<uint8_t>& out, const char (&type)[5], const uint8_t* data, size_t size)
{
    PutBigEndian(out, static_cast<uint32_t>(size));
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    if (size > 0) {
        out.insert(out.end(), data, data + size);
    }
    PutBigEndian(out, static_cast<uint32_t>(crc32(0, out.data() + typeAt, static_cast<uInt>(4 + size))));
}

// Writes a byte stream, given in pieces, as IDAT chunks of at most
// kIdatChunkBytes each.
class IdatWriter {
public:
    explicit IdatWriter(std::vector<uint8_t>& out) : out_(out) {}

    void Write(const uint8_t* data, size_t size)
    {
        while (size > 0) {
            if (!open_) {
                Open();
            }
            const size_t take = std::min(size, kIdatChunkBytes - filled_);
            out_.insert(out_.end(), data, data + take);
            crc_ = crc32(crc_, data, static_cast<uInt>(take));
            filled_ += take;
            data += take;
            size -= take;
            if (filled_ == kIdatChunkBytes) {
                Close();
            }
        }
    }

    // Ends the open chunk: its length goes in front, its checksum after.
    void Close()
    {
        if (!open_) {
            return;
        }
        StoreBigEndian(out_.data() + lengthAt_, static_cast<uint32_t>(filled_));
        PutBigEndian(out_, static_cast<uint32_t>(crc_));
        open_ = false;
    }

private:
    void Open()
    {
        lengthAt_ = out_.size();
        PutBigEndian(out_, 0);
        static constexpr uint8_t kType[4] = {'I', 'D', 'A', 'T'};
        out_.insert(out_.end(), kType, kType + 4);
        crc_ = crc32(0, kType, 4);
        filled_ = 0;
        open_ = true;
    }

    std::vector<uint8_t>& out_;
    size_t lengthAt_ = 0;
    size_t filled_ = 0;
    uLong crc_ = 0;
    bool open_ = false;
};

uint8_t ColorType(SimdPixelFormatType format)
{
    switch (format) {
        case SimdPixelFormatBgr24:
        case SimdPixelFormatRgb24:
            return 2;
        case SimdPixelFormatBgra32:
        case SimdPixelFormatRgba32:
            return 6;
        default:
            return 0;
    }
}

// Runs every strip, the first on the calling thread and the others on
// threads of their own; a thread that cannot be started leaves its strip
// to the calling thread.
void EncodeStrips(const uint8_t* src, size_t stride, const RowLayout& layout, int level, Strip* strips, size_t count)
{
    std::array<std::thread, kMostStrips> threads;
    for (size_t i = 1; i < count; ++i) {
        try {
            threads[i] = std::thread(EncodeStrip, src, stride, std::cref(layout), level, std::ref(strips[i]));
        } catch (...) {
            // no thread to spare: encoded below
        }
    }
    EncodeStrip(src, stride, layout, level, strips[0]);
    for (size_t i = 1; i < count; ++i) {
        if (threads[i].joinable()) {
            threads[i].join();
        } else {
            EncodeStrip(src, stride, layout, level, strips[i]);
        }
    }
}

}  // namespace

bool SavePngInStrips(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format,
                     int level, size_t strips, std::vector<uint8_t>& out)
{
    constexpr uint64_t kMostSide = 0x7FFFFFFF;  // a PNG header's limit
    const size_t pixelBytes = SimdPixelFormatSize(format);
    if (src == nullptr || pixelBytes == 0 || width == 0 || height == 0 || width > kMostSide || height > kMostSide) {
        return false;
    }
    const uint64_t rowBytes = uint64_t{width} * pixelBytes;
    // zlib takes a row in one call; the whole stream's size must be countable.
    if (rowBytes + 1 > UINT_MAX || stride < rowBytes || uint64_t{height} > SIZE_MAX / (rowBytes + 1)) {
        return false;
    }
    const RowLayout layout{pixelBytes, static_cast<size_t>(rowBytes),
                           format == SimdPixelFormatBgr24 || format == SimdPixelFormatBgra32};
    const size_t count = std::clamp<size_t>(strips, 1, std::min<size_t>(height, kMostStrips));
    std::array<Strip, kMostStrips> bands;
    for (size_t i = 0; i < count; ++i) {
        bands[i].firstRow = height * i / count;
        bands[i].rows = height * (i + 1) / count - bands[i].firstRow;
        bands[i].last = i + 1 == count;
    }
    EncodeStrips(src, stride, layout, level, bands.data(), count);

    // The zlib stream is the header, the strips in order and the adler32 of
    // all filtered rows, combined from the strips' own.
    uLong adler = bands[0].adler;
    size_t deflatedBytes = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!bands[i].ok) {
            return false;
        }
        if (i > 0) {
            adler = adler32_combine(adler, bands[i].adler, static_cast<z_off_t>(bands[i].rows * (rowBytes + 1)));
        }
        deflatedBytes += bands[i].deflated.size();
    }
    uint8_t trailer[4];
    StoreBigEndian(trailer, static_cast<uint32_t>(adler));
    const size_t start = out.size();
    try {
        const size_t streamBytes = sizeof(kZlibHeader) + deflatedBytes + sizeof(trailer);
        const size_t chunks = (streamBytes + kIdatChunkBytes - 1) / kIdatChunkBytes + 2;  // and IHDR, IEND
        out.reserve(out.size() + 8 + 13 + 12 * chunks + streamBytes);
        static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        out.insert(out.end(), kSignature, kSignature + 8);
        std::vector<uint8_t> header;
        PutBigEndian(header, static_cast<uint32_t>(width));
        PutBigEndian(header, static_cast<uint32_t>(height));
        // 8-bit samples, deflate, adaptive filtering, no interlace.
        const uint8_t rest[5] = {8, ColorType(format), 0, 0, 0};
        header.insert(header.end(), rest, rest + 5);
        AppendChunk(out, "IHDR", header.data(), header.size());
        IdatWriter idat(out);
        idat.Write(kZlibHeader, sizeof(kZlibHeader));
        for (size_t i = 0; i < count; ++i) {
            idat.Write(bands[i].deflated.data(), bands[i].deflated.size());
        }
        idat.Write(trailer, sizeof(trailer));
        idat.Close();
        AppendChunk(out, "IEND", nullptr, 0);
    } catch (const std::bad_alloc&) {
        out.resize(start);  // no half-written file
        return false;
    }
    return true;
}

bool SavePng(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format, int level,
             std::vector<uint8_t>& out)
{
    const uint64_t pixelBytes = uint64_t{width} * height * SimdPixelFormatSize(format);
    size_t strips = 1;
    if (pixelBytes >= kParallelPixelBytes) {
        strips = std::min<size_t>(kMostThreads, std::max(1u, std::thread::hardware_concurrency()));
    }
    return SavePngInStrips(src, stride, width, height, format, level, strips, out);
}

}  // namespace Simd::Image
