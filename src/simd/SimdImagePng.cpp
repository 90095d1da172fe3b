// PNG decoding and encoding over libpng.
//
// libpng reports errors by longjmp to the setjmp in the calling function. So
// that no C++ destructor is skipped, the functions that call setjmp hold no
// objects with destructors of their own; what must be freed on an error is
// owned by the caller's objects, declared before the setjmp frame.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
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

void WriteToVector(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bool stored = true;
    try {
        out->insert(out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        stored = false;  // report through libpng, outside the handler
    }
    if (!stored) {
        png_error(png, "out of memory");
    }
}

void FlushNothing(png_structp) {}

struct WriteState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteState() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// The setjmp frame of the encode: no objects with destructors in here.
bool RunEncode(WriteState& state, const std::vector<png_bytep>& rows, size_t width, size_t height,
               SimdPixelFormatType format, int level, std::vector<uint8_t>& out)
{
    png_structp png = state.png;
    png_infop info = state.info;
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, &out, WriteToVector, FlushNothing);
    int colorType = PNG_COLOR_TYPE_GRAY;
    if (format == SimdPixelFormatBgr24 || format == SimdPixelFormatRgb24) {
        colorType = PNG_COLOR_TYPE_RGB;
    } else if (format == SimdPixelFormatBgra32 || format == SimdPixelFormatRgba32) {
        colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, std::clamp(level, 0, 9));
    // Sky frames are mostly sensor noise, where deflate's string search
    // finds little: run-length matching after the row filters gives files
    // as small as the default search does, about ten times faster.
    png_set_compression_strategy(png, Z_RLE);
    png_write_info(png, info);
    if (format == SimdPixelFormatBgr24 || format == SimdPixelFormatBgra32) {
        png_set_bgr(png);
    }
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

bool SavePng(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format, int level,
             std::vector<uint8_t>& out)
{
    WriteState state;
    state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    if (state.png == nullptr) {
        return false;
    }
    state.info = png_create_info_struct(state.png);
    if (state.info == nullptr) {
        return false;
    }
    std::vector<png_bytep> rows(height);
    for (size_t y = 0; y < height; ++y) {
        rows[y] = const_cast<png_bytep>(src + y * stride);
    }
    out.reserve(width * height * SimdPixelFormatSize(format) / 2 + 1024);
    return RunEncode(state, rows, width, height, format, level, out);
}

}  // namespace Simd::Image
