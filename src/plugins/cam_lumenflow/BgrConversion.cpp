// Picture conversion of the FFmpeg camera plug-in: hardware download,
// colour details and scaling into packed BGR.

#include "plugins/cam_lumenflow/BgrConversion.h"

#include <new>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "plugins/common/FullRangeFormats.h"

namespace lumenflow {
namespace {

// swscale's coefficient set for FFmpeg's colour-space code.
int CoefficientSet(AVColorSpace space)
{
    switch (space) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_FCC:
            return SWS_CS_FCC;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        default:
            return SWS_CS_DEFAULT;
    }
}

// The picture to convert: the decoded one, or its copy in system memory.
const AVFrame* SoftwarePicture(CamPluginCtx& ctx, DecodeScratch& s)
{
    if (ctx.hwPixelFormat < 0 || s.decoded->format != ctx.hwPixelFormat)
        return s.decoded;
    av_frame_unref(s.transfer);
    if (av_hwframe_transfer_data(s.transfer, s.decoded, 0) < 0)
        return nullptr;
    av_frame_copy_props(s.transfer, s.decoded);
    s.transfer->pts = s.decoded->pts;
    return s.transfer;
}

}  // namespace

DecodeScratch::DecodeScratch() : packet(av_packet_alloc()), decoded(av_frame_alloc()), transfer(av_frame_alloc())
{
    if (packet == nullptr || decoded == nullptr || transfer == nullptr) {
        Free();
        throw std::bad_alloc();
    }
}

DecodeScratch::~DecodeScratch()
{
    Free();
}

void DecodeScratch::Free()
{
    av_freep(&bgr);
    av_frame_free(&transfer);
    av_frame_free(&decoded);
    av_packet_free(&packet);
}

bool DecodeScratch::FitOutput(int pictureWidth, int pictureHeight)
{
    if (bgr != nullptr && pictureWidth == width && pictureHeight == height)
        return true;
    av_freep(&bgr);
    width = height = stride = 0;
    const int size = av_image_get_buffer_size(AV_PIX_FMT_BGR24, pictureWidth, pictureHeight, 1);
    if (size <= 0)
        return false;
    bgr = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size)));
    if (bgr == nullptr)
        return false;
    width = pictureWidth;
    height = pictureHeight;
    stride = 3 * pictureWidth;
    return true;
}

bool ConvertPicture(CamPluginCtx& ctx, DecodeScratch& s)
{
    const AVFrame* picture = SoftwarePicture(ctx, s);
    if (picture == nullptr || picture->width <= 0 || picture->height <= 0)
        return false;
    AVColorRange range =
        picture->color_range != AVCOL_RANGE_UNSPECIFIED ? picture->color_range : ctx.decoder->color_range;
    bool fullRange = range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = ov::PlainYuvFormat(static_cast<AVPixelFormat>(picture->format), &fullRange);

    ctx.scaler = sws_getCachedContext(ctx.scaler, picture->width, picture->height, format, picture->width,
                                      picture->height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (ctx.scaler == nullptr)
        return false;
    sws_setColorspaceDetails(ctx.scaler, sws_getCoefficients(CoefficientSet(picture->colorspace)), fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    if (!s.FitOutput(picture->width, picture->height))
        return false;
    uint8_t* const dst[4] = {s.bgr, nullptr, nullptr, nullptr};
    const int dstStride[4] = {s.stride, 0, 0, 0};
    sws_scale(ctx.scaler, picture->data, picture->linesize, 0, picture->height, dst, dstStride);
    if (picture == s.transfer)
        av_frame_unref(s.transfer);
    return true;
}

}  // namespace lumenflow
