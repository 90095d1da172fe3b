// JPEG decoding over libjpeg, encoding over TurboJPEG.
//
// Decoding uses libjpeg's own interface rather than TurboJPEG's: only there
// can the decoder tell a stream that ran out of data (which libjpeg merely
// warns about, padding the rest of the image with gray) from a harmless
// quirk, and stop at the first missing block instead of writing a whole
// image that is not there.
//
// libjpeg reports errors by longjmp to the setjmp in RunDecode. So that no
// C++ destructor is skipped, the functions that call setjmp hold no objects
// with destructors of their own.
#include <jerror.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "simd/SimdImageInternal.h"

namespace Simd::Image {

namespace {

// Progressive files with absurd scan counts are refused (a known way to make
// a small file cost minutes of CPU).
constexpr int kMaxScans = 500;

// libjpeg's error manager, extended by the jump back into the decode and by
// what the warnings said.
struct ErrorState {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool truncated;         // the data ended before the image did
    bool stopOnTruncation;  // end the decode as soon as `truncated` is set
};

void OnError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorState*>(cinfo->err)->jump, 1);
}

// Warnings are never printed. Two of them can mean that the data ran out:
// "premature end of data segment" always does (blocks had to be made up),
// "premature end of file" only before the last row of blocks (the decoder
// reads a little ahead, so a whole image that lacks just its end marker
// warns too). Other warnings, such as stray bytes between segments (common
// in camera streams), are harmless.
void OnMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0 || !cinfo->is_decompressor) {
        return;
    }
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    const int code = cinfo->err->msg_code;
    if (code == JWRN_HIT_MARKER || (code == JWRN_JPEG_EOF && d->input_iMCU_row + 1 < d->total_iMCU_rows)) {
        reinterpret_cast<ErrorState*>(cinfo->err)->truncated = true;
    }
}

// Called once per row group while the decoder reads: ends the decode at the
// first sign of missing data, so a short stream costs the rows it really
// has, not the rows its header claims; also bounds the scan count.
void OnProgress(j_common_ptr cinfo)
{
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    const auto* errors = reinterpret_cast<ErrorState*>(cinfo->err);
    if ((errors->truncated && errors->stopOnTruncation) || d->input_scan_number > kMaxScans) {
        OnError(cinfo);
    }
}

// One decompressor per thread: camera threads decode a JPEG per frame and
// need not set one up each time. After any failure it is destroyed and made
// anew, so no state of a damaged stream reaches the next decode.
class Decoder {
public:
    Decoder() { Create(); }
    ~Decoder() { jpeg_destroy_decompress(&cinfo_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void Reset()
    {
        jpeg_destroy_decompress(&cinfo_);
        Create();
    }

    jpeg_decompress_struct& cinfo() { return cinfo_; }
    ErrorState& errors() { return errors_; }
    // Scratch for the first rows of a decode, kept from one decode to the next.
    std::vector<uint8_t>& firstRows() { return firstRows_; }

private:
    void Create()
    {
        cinfo_ = jpeg_decompress_struct{};
        errors_ = ErrorState{};
        cinfo_.err = jpeg_std_error(&errors_.pub);
        errors_.pub.error_exit = OnError;
        errors_.pub.emit_message = OnMessage;
        progress_.progress_monitor = OnProgress;
        if (setjmp(errors_.jump)) {
            return;  // out of memory while creating: the next use fails cleanly
        }
        jpeg_create_decompress(&cinfo_);
        cinfo_.progress = &progress_;
    }

    jpeg_decompress_struct cinfo_{};
    ErrorState errors_{};
    jpeg_progress_mgr progress_{};
    std::vector<uint8_t> firstRows_;
};

Decoder& ThreadDecoder()
{
    thread_local Decoder decoder;
    return decoder;
}

J_COLOR_SPACE OutputSpace(SimdPixelFormatType format)
{
    switch (format) {
        case SimdPixelFormatGray8:
            return JCS_GRAYSCALE;
        case SimdPixelFormatBgr24:
            return JCS_EXT_BGR;
        case SimdPixelFormatRgb24:
            return JCS_EXT_RGB;
        case SimdPixelFormatBgra32:
            return JCS_EXT_BGRA;
        default:
            return JCS_EXT_RGBA;
    }
}

constexpr JDIMENSION kRowBatch = 16;

// Decodes the rows from the current one up to `end` (exclusive), row r into
// rowAt(r).
template <class RowAt>
void ReadRows(jpeg_decompress_struct& cinfo, JDIMENSION end, RowAt rowAt)
{
    while (cinfo.output_scanline < end) {
        JSAMPROW rows[kRowBatch];
        const JDIMENSION first = cinfo.output_scanline;
        const JDIMENSION count = std::min(kRowBatch, end - first);
        for (JDIMENSION i = 0; i < count; ++i) {
            rows[i] = rowAt(first + i);
        }
        jpeg_read_scanlines(&cinfo, rows, count);
    }
}

// The setjmp frame of a decode: no objects with destructors in here. With a
// null `out` only the header is read and its size checked.
bool RunDecode(Decoder& decoder, const uint8_t* data, size_t size, SimdPixelFormatType request, Buffer* out,
               size_t* width, size_t* height)
{
    jpeg_decompress_struct& cinfo = decoder.cinfo();
    ErrorState& errors = decoder.errors();
    errors.truncated = false;
    errors.stopOnTruncation = true;
    if (setjmp(errors.jump)) {
        return false;
    }
    if (cinfo.mem == nullptr) {
        return false;  // creating the decompressor failed
    }
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || !SizeAccepted(cinfo.image_width, cinfo.image_height)) {
        return false;
    }
    *width = cinfo.image_width;
    *height = cinfo.image_height;
    if (out == nullptr) {
        jpeg_abort_decompress(&cinfo);
        return true;
    }
    SimdPixelFormatType result = request;
    if (result == SimdPixelFormatNone) {
        result = cinfo.jpeg_color_space == JCS_GRAYSCALE ? SimdPixelFormatGray8 : SimdPixelFormatRgb24;
    }
    cinfo.out_color_space = OutputSpace(result);
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != *width || cinfo.output_height != *height) {
        return false;
    }
    // The first rows are decoded into the decoder's scratch before the
    // picture's buffer is made: a stream whose data ends within them (a
    // header that claims far more than the file holds) is refused without
    // reserving memory for the whole claim. Past them the buffer's pages are
    // touched only as rows are decoded, and the decode stops where the data
    // does.
    const size_t rowBytes = size_t{*width} * SimdPixelFormatSize(result);
    const JDIMENSION firstCount = std::min(kRowBatch, cinfo.output_height);
    std::vector<uint8_t>& first = decoder.firstRows();
    first.resize(rowBytes * firstCount);
    ReadRows(cinfo, firstCount, [&](JDIMENSION row) { return first.data() + row * rowBytes; });
    if (errors.truncated || !out->Allocate(*width, *height, result)) {
        return false;
    }
    for (JDIMENSION row = 0; row < firstCount; ++row) {
        std::memcpy(out->data() + row * out->stride(), first.data() + row * rowBytes, rowBytes);
    }
    ReadRows(cinfo, cinfo.output_height, [&](JDIMENSION row) { return out->data() + row * out->stride(); });
    if (errors.truncated) {
        return false;
    }
    // A stream whose image is complete but which lacks its end marker is
    // still a whole picture: the end is read without the truncation check.
    errors.stopOnTruncation = false;
    jpeg_finish_decompress(&cinfo);
    return true;
}

// Runs one decode on the thread's decoder and resets it after any failure.
bool Decode(const uint8_t* data, size_t size, SimdPixelFormatType request, Buffer* out, size_t* width, size_t* height)
{
    if (size > static_cast<size_t>(std::numeric_limits<unsigned long>::max())) {
        return false;
    }
    Decoder& decoder = ThreadDecoder();
    if (RunDecode(decoder, data, size, request, out, width, height)) {
        return true;
    }
    decoder.Reset();
    return false;
}

struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// One compressor per thread, made on first use.
tjhandle Compressor()
{
    thread_local TjHandle handle(tjInitCompress());
    return handle.get();
}

int TjPixelFormat(SimdPixelFormatType format)
{
    switch (format) {
        case SimdPixelFormatGray8:
            return TJPF_GRAY;
        case SimdPixelFormatBgr24:
            return TJPF_BGR;
        case SimdPixelFormatRgb24:
            return TJPF_RGB;
        case SimdPixelFormatBgra32:
            return TJPF_BGRA;
        case SimdPixelFormatRgba32:
            return TJPF_RGBA;
        default:
            return TJPF_UNKNOWN;
    }
}

}  // namespace

bool LoadJpeg(const uint8_t* data, size_t size, SimdPixelFormatType request, Buffer& out)
{
    size_t width = 0, height = 0;
    return Decode(data, size, request, &out, &width, &height);
}

bool ReadJpegSize(const uint8_t* data, size_t size, size_t& width, size_t& height)
{
    return Decode(data, size, SimdPixelFormatNone, nullptr, &width, &height);
}

bool SaveJpeg(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format, int quality,
              std::vector<uint8_t>& out)
{
    tjhandle tj = Compressor();
    const int pixelFormat = TjPixelFormat(format);
    if (tj == nullptr || pixelFormat == TJPF_UNKNOWN) {
        return false;
    }
    const int subsampling = format == SimdPixelFormatGray8 ? TJSAMP_GRAY : TJSAMP_420;
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    const int rc = tjCompress2(tj, src, static_cast<int>(width), static_cast<int>(stride), static_cast<int>(height),
                               pixelFormat, &jpeg, &jpegSize, subsampling, std::clamp(quality, 1, 100), 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
    if (rc != 0 || jpeg == nullptr || jpegSize == 0) {
        return false;
    }
    out.assign(jpeg, jpeg + jpegSize);
    return true;
}

}  // namespace Simd::Image
