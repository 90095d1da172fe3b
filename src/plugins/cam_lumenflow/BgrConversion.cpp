// Picture conversion of the FFmpeg camera plug-in: hardware download,
// colour details and scaling into packed BGR.

#include "plugins/cam_lumenflow/BgrConversion.h"

#include <new>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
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

// A scaler from `setup`'s pictures to packed BGR of the same size, with
// ctx.scalerThreads slice threads; null when FFmpeg refuses.
SwsContext* NewScaler(const CamPluginCtx& ctx, const CamPluginCtx::ScalerSetup& setup)
{
    SwsContext* scaler = sws_alloc_context();
    if (scaler == nullptr)
        return nullptr;
    const bool set =
        av_opt_set_int(scaler, "srcw", setup.width, 0) >= 0 && av_opt_set_int(scaler, "srch", setup.height, 0) >= 0 &&
        av_opt_set_int(scaler, "src_format", setup.format, 0) >= 0 &&
        av_opt_set_int(scaler, "dstw", setup.width, 0) >= 0 && av_opt_set_int(scaler, "dsth", setup.height, 0) >= 0 &&
        av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_BGR24, 0) >= 0 &&
        av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0) >= 0 &&
        av_opt_set_int(scaler, "threads", ctx.scalerThreads, 0) >= 0;
    if (!set || sws_init_context(scaler, nullptr, nullptr) < 0) {
        sws_freeContext(scaler);
        return nullptr;
    }
    return scaler;
}

// Makes ctx.scaler fit `setup`: rebuilt when the picture size or format
// change, colour details set again only when they change (setting them
// rebuilds the scaler's tables).
bool FitScaler(CamPluginCtx& ctx, const CamPluginCtx::ScalerSetup& setup)
{
    if (ctx.scaler != nullptr && ctx.scalerSetup == setup)
        return true;
    const CamPluginCtx::ScalerSetup& last = ctx.scalerSetup;
    if (ctx.scaler == nullptr || last.width != setup.width || last.height != setup.height ||
        last.format != setup.format) {
        sws_freeContext(ctx.scaler);
        ctx.scalerSetup = {};
        ctx.scaler = NewScaler(ctx, setup);
        if (ctx.scaler == nullptr)
            return false;
    }
    sws_setColorspaceDetails(ctx.scaler, sws_getCoefficients(setup.coefficients), setup.fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    ctx.scalerSetup = setup;
    return true;
}

}  // namespace

DecodeScratch::DecodeScratch()
    : packet(av_packet_alloc()), decoded(av_frame_alloc()), transfer(av_frame_alloc()), output(av_frame_alloc())
{
    if (packet == nullptr || decoded == nullptr || transfer == nullptr || output == nullptr) {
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
    av_frame_free(&output);
    bgr = nullptr;
    av_frame_free(&transfer);
    av_frame_free(&decoded);
    av_packet_free(&packet);
}

bool DecodeScratch::FitOutput(int pictureWidth, int pictureHeight)
{
    if (bgr != nullptr && pictureWidth == width && pictureHeight == height)
        return true;
    av_frame_unref(output);
    bgr = nullptr;
    width = height = stride = 0;
    const int size = av_image_get_buffer_size(AV_PIX_FMT_BGR24, pictureWidth, pictureHeight, 1);
    if (size <= 0)
        return false;
    // A reference-counted buffer, which the scaler's frame interface needs to
    // write into it rather than into one of its own.
    output->buf[0] = av_buffer_alloc(static_cast<size_t>(size));
    if (output->buf[0] == nullptr)
        return false;
    bgr = output->buf[0]->data;
    width = pictureWidth;
    height = pictureHeight;
    stride = 3 * pictureWidth;
    output->data[0] = bgr;
    output->linesize[0] = stride;
    output->width = width;
    output->height = height;
    output->format = AV_PIX_FMT_BGR24;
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

    const CamPluginCtx::ScalerSetup setup{picture->width, picture->height, format, CoefficientSet(picture->colorspace),
                                          fullRange};
    if (!FitScaler(ctx, setup) || !s.FitOutput(picture->width, picture->height))
        return false;
    const int scaled = sws_scale_frame(ctx.scaler, s.output, picture);
    if (picture == s.transfer)
        av_frame_unref(s.transfer);
    return scaled >= 0;
}

}  // namespace lumenflow
