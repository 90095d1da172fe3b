// The image kit's flat interface: pixel formats, alignment, and the pixel,
// colour, filter, resize and codec primitives, all on raw pixel pointers
// with explicit row strides.
//
// Conventions shared by every function:
// - Arguments run source(s) first: pointer and stride, then width and height,
//   then destination pointer and stride, then options.
// - Strides are in bytes and may exceed the row's byte length.
// - Width and height are the image size in pixels; 0 for either does nothing.
// - A null source or destination pointer does nothing (with a non-zero size).
// - Destination and source must not overlap unless a function says so.
// - 8-bit arithmetic saturates; nothing allocates per call unless stated.
#pragma once

#include <cstddef>
#include <cstdint>

// Pixel format codes (the values are part of the program's interfaces).
enum SimdPixelFormatType {
    SimdPixelFormatNone = 0,
    SimdPixelFormatGray8 = 1,
    SimdPixelFormatBgr24 = 3,
    SimdPixelFormatBgra32 = 4,
    SimdPixelFormatRgb24 = 16,
    SimdPixelFormatRgba32 = 17,
};

// Bytes per pixel of a format; 0 for None or an unknown code.
size_t SimdPixelFormatSize(SimdPixelFormatType format);

// ---- Alignment ------------------------------------------------------------

// The kit's preferred alignment in bytes (a power of two) for the processor it
// runs on: the width of the widest vector its kernels use.
size_t SimdAlignment();

// `size` rounded up to a multiple of `align` (align > 0).
size_t SimdAlign(size_t size, size_t align);

// ---- Copy and fill --------------------------------------------------------

// Copies `height` rows of width x pixelSize bytes.
void SimdCopy(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t pixelSize, uint8_t* dst,
              size_t dstStride);

// Sets every byte of width x pixelSize bytes in each row to `value`.
void SimdFill(uint8_t* dst, size_t stride, size_t width, size_t height, size_t pixelSize, uint8_t value);

// Sets every pixel outside the frame [frameLeft, frameRight) x [frameTop,
// frameBottom) to `value`; the inside stays untouched. The frame is clipped
// to the image; an empty frame fills the whole image.
void SimdFillFrame(uint8_t* dst, size_t stride, size_t width, size_t height, size_t pixelSize, size_t frameLeft,
                   size_t frameTop, size_t frameRight, size_t frameBottom, uint8_t value);

// ---- Colour conversion (BT.601) -------------------------------------------
//
// Gray from colour uses the BT.601 luma weights on full-range values:
// gray = 0.299 R + 0.587 G + 0.114 B, rounded to nearest.

void SimdBgrToGray(const uint8_t* bgr, size_t bgrStride, size_t width, size_t height, uint8_t* gray, size_t grayStride);
void SimdRgbToGray(const uint8_t* rgb, size_t rgbStride, size_t width, size_t height, uint8_t* gray, size_t grayStride);
// Each gray value copied to all three channels.
void SimdGrayToBgr(const uint8_t* gray, size_t grayStride, size_t width, size_t height, uint8_t* bgr, size_t bgrStride);
// Swaps the first and third byte of each pixel (also RGB to BGR).
void SimdBgrToRgb(const uint8_t* bgr, size_t bgrStride, size_t width, size_t height, uint8_t* rgb, size_t rgbStride);
// Drops alpha.
void SimdBgraToBgr(const uint8_t* bgra, size_t bgraStride, size_t width, size_t height, uint8_t* bgr, size_t bgrStride);
// Drops alpha and swaps the first and third channel.
void SimdBgraToRgb(const uint8_t* bgra, size_t bgraStride, size_t width, size_t height, uint8_t* rgb, size_t rgbStride);

// YUV colour matrices.
enum SimdYuvType {
    SimdYuvUnknown = -1,
    // BT.601 with video ranges: Y 16..235, U and V 16..240 centred on 128.
    SimdYuvBt601 = 0,
};

// Packed 4:2:2 (U Y0 V Y1 per pixel pair) to BGR; reads 2 x width bytes a
// row. Pixel pairs share their chroma. With an odd width the last pixel has
// only its U and Y bytes; it takes the chroma of the pair before it (neutral
// chroma when the image is one pixel wide). An unknown yuvType converts
// nothing.
void SimdUyvy422ToBgr(const uint8_t* uyvy, size_t uyvyStride, size_t width, size_t height, uint8_t* bgr,
                      size_t bgrStride, SimdYuvType yuvType);

// Packed 4:2:2 in the order Y0 U Y1 V, otherwise as SimdUyvy422ToBgr.
void SimdYuyv422ToBgr(const uint8_t* yuyv, size_t yuyvStride, size_t width, size_t height, uint8_t* bgr,
                      size_t bgrStride, SimdYuvType yuvType);

// Packed 4:2:2 to BGR at half the size each way, in one pass: target pixel
// (x, y) is, per channel, (a + b + c + d + 2) >> 2 of the four pixels that
// SimdUyvy422ToBgr / SimdYuyv422ToBgr make at (2x, 2y), (2x + 1, 2y),
// (2x, 2y + 1) and (2x + 1, 2y + 1) -- the area halving of their result --
// without making the full-size image. `width` and `height` are the source's
// and must both be even; writes width / 2 x height / 2 pixels. Odd sides or
// an unknown yuvType convert nothing.
void SimdUyvy422ToBgrReduced2x2(const uint8_t* uyvy, size_t uyvyStride, size_t width, size_t height, uint8_t* bgr,
                                size_t bgrStride, SimdYuvType yuvType);
void SimdYuyv422ToBgrReduced2x2(const uint8_t* yuyv, size_t yuyvStride, size_t width, size_t height, uint8_t* bgr,
                                size_t bgrStride, SimdYuvType yuvType);

// Planar 4:2:2: a full-width luma plane and two chroma planes of width / 2
// samples a row (integer division), converted to BGR. With an odd width the
// last pixel takes the chroma of the pair before it, as above.
void SimdYuv422pToBgrV2(const uint8_t* y, size_t yStride, const uint8_t* u, size_t uStride, const uint8_t* v,
                        size_t vStride, size_t width, size_t height, uint8_t* bgr, size_t bgrStride,
                        SimdYuvType yuvType);

// ---- Pixel operations on 8-bit images -------------------------------------

// dst = |a - b| per byte. dst may be a or b.
void SimdAbsDifference(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, size_t width, size_t height,
                       uint8_t* dst, size_t dstStride);

// dst = |a - b| & mask per byte: the difference of two frames limited to a
// mask (255 inside, 0 outside). A null mask limits nothing. dst may be a or b.
void SimdAbsDifferenceMasked(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, const uint8_t* mask,
                             size_t maskStride, size_t width, size_t height, uint8_t* dst, size_t dstStride);

// Per-byte binary operations of SimdOperationBinary8u.
enum SimdOperationBinary8uType {
    SimdOperationBinary8uAnd = 0,                   // a & b
    SimdOperationBinary8uMaximum = 1,               // max(a, b)
    SimdOperationBinary8uSaturatedSubtraction = 2,  // max(a - b, 0)
    SimdOperationBinary8uSaturatedAddition = 3,     // min(a + b, 255)
};

// dst = a op b for width x channelCount bytes a row. dst may be a or b. An
// unknown type writes nothing.
void SimdOperationBinary8u(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, size_t width,
                           size_t height, size_t channelCount, uint8_t* dst, size_t dstStride,
                           SimdOperationBinary8uType type);

// Comparisons of SimdBinarization.
enum SimdCompareType {
    SimdCompareGreater = 0,         // src > value
    SimdCompareGreaterOrEqual = 1,  // src >= value
};

// dst = (src compare value) ? positive : negative, per byte. dst may be src.
// An unknown compare type writes nothing.
void SimdBinarization(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t value,
                      uint8_t positive, uint8_t negative, uint8_t* dst, size_t dstStride, SimdCompareType compareType);

// Suppression of pixels that are hits too often. For each byte of the hit
// map `hits` (0 no hit, anything else a hit): its count in `counts` grows by
// `increment` on a hit (saturating at 255), then drops by `decay`
// (saturating at 0); a hit whose count has then reached `limit` becomes 0.
void SimdSuppressFrequentHits(uint8_t* hits, size_t hitsStride, size_t width, size_t height, uint8_t* counts,
                              size_t countsStride, uint8_t increment, uint8_t decay, uint8_t limit);

// Sum and sum of squares of all bytes of a gray image (or of a rectangle of
// one: pass the pointer to its first pixel). Both outputs are written (0 for
// an empty image); either may be null.
void SimdValueSquareSum(const uint8_t* src, size_t stride, size_t width, size_t height, uint64_t* valueSum,
                        uint64_t* squareSum);

// Shrinks the rectangle [*left, *right) x [*top, *bottom) of a gray mask to
// the smallest one holding every pixel equal to `index`. The rectangle is
// first clipped to the image. When no pixel equals `index` the result is
// empty: *right = *left and *bottom = *top.
// Seeds for region growth: every mask byte that is 0 where src > threshold
// becomes `index`; other mask bytes are left alone. Rows without a source
// byte above the threshold are only read. Answers whether any byte was set.
bool SimdSegmentationMarkSeeds(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t threshold,
                               uint8_t* mask, size_t maskStride, uint8_t index);

void SimdSegmentationShrinkRegion(const uint8_t* mask, size_t stride, size_t width, size_t height, uint8_t index,
                                  ptrdiff_t* left, ptrdiff_t* top, ptrdiff_t* right, ptrdiff_t* bottom);

// Gray image reduced to half size: each output pixel is the rounded mean of
// a 2x2 block; an odd last column or row is averaged with itself.
// dstWidth must be (srcWidth + 1) / 2 and dstHeight (srcHeight + 1) / 2;
// other sizes write nothing.
void SimdReduceGray2x2(const uint8_t* src, size_t srcStride, size_t srcWidth, size_t srcHeight, uint8_t* dst,
                       size_t dstStride, size_t dstWidth, size_t dstHeight);

// Gray image reduced to a quarter size: each output pixel is the rounded
// mean of a 4x4 block, edges repeated where the block passes the image.
// dstWidth must be (srcWidth + 3) / 4 and dstHeight (srcHeight + 3) / 4;
// other sizes write nothing.
void SimdReduceGray4x4(const uint8_t* src, size_t srcStride, size_t srcWidth, size_t srcHeight, uint8_t* dst,
                       size_t dstStride, size_t dstWidth, size_t dstHeight);

// ---- Filters --------------------------------------------------------------
//
// Each filter reads a (2r + 1)-square neighbourhood of every pixel, channel by
// channel (channelCount interleaved 8-bit channels). Border rule: pixels
// outside the image take the value of the nearest edge pixel (coordinates
// clamped). dst may be src itself (the filter then sees only unfiltered
// values); any other overlap is not allowed. The filters keep per-thread row
// buffers, so a steady stream of calls of one size allocates nothing.

// 3x3 Gaussian blur with weights [1 2 1] x [1 2 1] / 16, rounded.
void SimdGaussianBlur3x3(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t channelCount,
                         uint8_t* dst, size_t dstStride);

// Median of the 3x3 and 5x5 square neighbourhoods.
void SimdMedianFilterSquare3x3(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t channelCount,
                               uint8_t* dst, size_t dstStride);
void SimdMedianFilterSquare5x5(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t channelCount,
                               uint8_t* dst, size_t dstStride);

// Median of the rhomb-shaped 3x3 neighbourhood: the pixel and its four edge
// neighbours (up, left, right, down).
void SimdMedianFilterRhomb3x3(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t channelCount,
                              uint8_t* dst, size_t dstStride);

// The rhomb median of a band of `height` rows inside a taller image, so that
// a caller can filter the image band by band while each band is in cache.
// `above` is the image row before the band's first and `below` the row after
// its last; at the image's top or bottom pass the band's first or last row
// itself, which gives the whole-image filter's result. dst must not overlap
// the source rows.
void SimdMedianFilterRhomb3x3Band(const uint8_t* above, const uint8_t* src, const uint8_t* below, size_t srcStride,
                                  size_t width, size_t height, size_t channelCount, uint8_t* dst, size_t dstStride);

// ---- Resizing -------------------------------------------------------------

// Channel types a resizer accepts.
enum SimdResizeChannelType {
    SimdResizeChannelByte = 0,  // 8-bit channels
};

// Resampling methods. The numbers are fixed: callers pass 6 for area.
enum SimdResizeMethodType {
    // Each target pixel copies the source pixel under its centre.
    SimdResizeMethodNearest = 0,
    // Linear interpolation between the four source pixels around the target
    // pixel's centre (pixel centres aligned, edges repeated).
    SimdResizeMethodBilinear = 2,
    // Each target pixel is the mean of the source area it covers, partly
    // covered source pixels weighted by the covered fraction. Shrinking
    // averages; enlarging blends only where a target pixel straddles two
    // source pixels.
    SimdResizeMethodArea = 6,
};

// Creates a resizer from srcX x srcY to dstX x dstY pixels of `channels`
// (1 to 4) interleaved channels. Null for a zero size, an unsupported channel
// type, channel count or method. Release it with SimdRelease. A resizer holds
// its working buffers: SimdResizerRun allocates nothing, and one resizer must
// not run on two threads at once.
void* SimdResizerInit(size_t srcX, size_t srcY, size_t dstX, size_t dstY, size_t channels, SimdResizeChannelType type,
                      SimdResizeMethodType method);

// Resizes src into dst with the sizes given at creation; a null resizer or
// pointer does nothing. src and dst must not overlap.
void SimdResizerRun(const void* resizer, const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride);

// Frees a context made by the kit (a resizer); null is ignored.
void SimdRelease(void* context);

// ---- Image files ----------------------------------------------------------

// File types for saving (loading recognises the type from the bytes).
enum SimdImageFileType {
    SimdImageFileUndefined = 0,  // saving: the kit chooses (PNG)
    SimdImageFilePgmBin = 2,     // binary PGM, "P5"
    SimdImageFilePpmBin = 4,     // binary PPM, "P6"
    SimdImageFilePng = 5,
    SimdImageFileJpeg = 6,
};

// Largest image the codecs accept, per side and in pixels; larger stated
// sizes are refused before anything is allocated.
constexpr size_t kSimdImageMaxSide = 32768;
constexpr size_t kSimdImageMaxPixels = size_t{1} << 27;

// Encodes an image as a file in memory. `format` is the pixels' format
// (Gray8, Bgr24, Rgb24, Bgra32 or Rgba32); the file holds gray for Gray8 and
// colour otherwise (alpha is kept by PNG only; PGM stores the BT.601 gray of
// colour pixels). `quality`: the zlib level 0..9 for PNG (values outside are
// clamped), 1..100 for JPEG (clamped). Answers a buffer of *size bytes to be
// released with SimdFree, or null on failure (*size is then 0).
uint8_t* SimdImageSaveToMemory(const uint8_t* src, size_t stride, size_t width, size_t height,
                               SimdPixelFormatType format, SimdImageFileType file, int quality, size_t* size);

// Encodes as above and writes the bytes to `path` (created or truncated).
// True when the whole file was written.
bool SimdImageSaveToFile(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format,
                         SimdImageFileType file, int quality, const char* path);

// Decodes a PNG (any bit depth, palette, interlaced), JPEG, PGM ("P5") or
// PPM ("P6") file held in memory. *format is read as the requested pixel
// format: Gray8 (colour converted with BT.601 luma), Bgr24, Rgb24, Bgra32,
// Rgba32 (alpha dropped or set to 255 as needed), or None for the file's own
// form (Gray8 for gray files, Rgb24 for colour, Rgba32 when the file has
// alpha). On success answers the pixels (release with SimdFree) and sets
// *stride (row bytes rounded up to SimdAlignment()), *width, *height and
// *format. Corrupt, truncated, empty or oversized input answers null and
// leaves the outputs untouched. A null output pointer is refused.
uint8_t* SimdImageLoadFromMemory(const uint8_t* data, size_t size, size_t* stride, size_t* width, size_t* height,
                                 SimdPixelFormatType* format);

// The size a PNG, JPEG, PGM or PPM file held in memory states, read from its
// header with the checks its decoder makes (signature, checksum, size
// limits) but without decoding any pixel. False, outputs untouched, when
// the header is unreadable or the size refused.
bool SimdImageSizeFromMemory(const uint8_t* data, size_t size, size_t* width, size_t* height);

// Reads the whole file at `path` and decodes it as above.
uint8_t* SimdImageLoadFromFile(const char* path, size_t* stride, size_t* width, size_t* height,
                               SimdPixelFormatType* format);

// Releases a buffer returned by the kit's image functions; null is ignored.
void SimdFree(void* ptr);

// ---- Base64 ---------------------------------------------------------------

// Length of the Base64 text of `size` bytes: 4 characters for every started
// group of 3 bytes.
size_t SimdBase64EncodedSize(size_t size);

// Writes the Base64 text of src (RFC 4648 alphabet, "=" padding, no line
// breaks, no terminator) to dst, which holds SimdBase64EncodedSize(size)
// bytes.
void SimdBase64Encode(const uint8_t* src, size_t size, uint8_t* dst);
