#pragma once
// The old full-range YUV pixel formats of FFmpeg and their plain twins, for
// the FFmpeg plug-ins' conversions (swscale warns about the old names).
// Header only: the V4L2 plug-in does not link FFmpeg.

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace ov {

// The plain twin of a full-range format (YUVJ420P gives YUV420P and sets
// *fullRange when given); any other format comes back unchanged.
inline AVPixelFormat PlainYuvFormat(AVPixelFormat format, bool* fullRange = nullptr)
{
    AVPixelFormat plain;
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            plain = AV_PIX_FMT_YUV420P;
            break;
        case AV_PIX_FMT_YUVJ422P:
            plain = AV_PIX_FMT_YUV422P;
            break;
        case AV_PIX_FMT_YUVJ444P:
            plain = AV_PIX_FMT_YUV444P;
            break;
        case AV_PIX_FMT_YUVJ440P:
            plain = AV_PIX_FMT_YUV440P;
            break;
        case AV_PIX_FMT_YUVJ411P:
            plain = AV_PIX_FMT_YUV411P;
            break;
        default:
            return format;
    }
    if (fullRange != nullptr)
        *fullRange = true;
    return plain;
}

}  // namespace ov
