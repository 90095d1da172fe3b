#pragma once
// Decoding packets into packed BGR pictures, shared by live capture and the
// file scan.

#include <cstdint>

#include "plugins/cam_lumenflow/LumenflowContext.h"

namespace lumenflow {

// The working objects of one decoding loop: a packet, the decoded and the
// hardware-transfer pictures and the packed BGR output, which is reused
// while the picture size stays. Allocation failure throws std::bad_alloc.
class DecodeScratch {
public:
    DecodeScratch();
    ~DecodeScratch();
    DecodeScratch(const DecodeScratch&) = delete;
    DecodeScratch& operator=(const DecodeScratch&) = delete;

    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* transfer = nullptr;
    AVFrame* output = nullptr;  // the BGR picture as the scaler writes it

    // The last converted picture: rows of 3 × width bytes, owned by output.
    uint8_t* bgr = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    // Its best-effort timestamp in the stream's time base (AV_NOPTS_VALUE
    // when the stream has none).
    int64_t timestamp = AV_NOPTS_VALUE;
    // The `pos` of the packet it was decoded from (-1 unknown): live
    // capture tags packets with their place in decode order.
    int64_t place = -1;

    // Sizes the BGR buffer for a picture; false when it cannot be allocated.
    bool FitOutput(int pictureWidth, int pictureHeight);

private:
    void Free();
};

// Converts ctx's decoded picture in `s.decoded` (copied out of hardware
// memory first when needed) into s.bgr. False drops the picture.
bool ConvertPicture(CamPluginCtx& ctx, DecodeScratch& s);

// What a decoding loop lets through: every picture, unless a filter (the
// live capture's DamageGuard) says otherwise. Keep decides on a decoded
// picture before it is converted; NoteRefused hears of data the decoder
// refused as broken.
struct KeepEveryPicture {
    bool Keep(const AVFrame&) { return true; }
    void NoteRefused() {}
};

// A decoder's answer that means broken data rather than "more input" or
// "the end".
inline bool IsRefusal(int result)
{
    return result < 0 && result != AVERROR(EAGAIN) && result != AVERROR_EOF;
}

// Hands each picture the decoder has ready and `filter` keeps to
// `onPicture` (returning false to stop taking them). False when onPicture
// asked to stop.
template <class OnPicture, class Filter = KeepEveryPicture>
bool TakePictures(CamPluginCtx& ctx, DecodeScratch& s, OnPicture&& onPicture, Filter&& filter = {})
{
    int received = 0;
    while ((received = avcodec_receive_frame(ctx.decoder, s.decoded)) >= 0) {
        if (!filter.Keep(*s.decoded)) {
            av_frame_unref(s.decoded);
            continue;
        }
        s.timestamp = s.decoded->best_effort_timestamp;
        s.place = s.decoded->pkt_pos;
        const bool converted = ConvertPicture(ctx, s);
        av_frame_unref(s.decoded);
        if (converted && !onPicture())
            return false;
    }
    if (IsRefusal(received))
        filter.NoteRefused();
    return true;
}

// Sends one packet (null: drain) and takes every picture it yields. A send
// refused because pictures are pending is retried once they are taken, so
// no picture is lost. False when onPicture asked to stop.
template <class OnPicture, class Filter = KeepEveryPicture>
bool DecodePacket(CamPluginCtx& ctx, const AVPacket* packet, DecodeScratch& s, OnPicture&& onPicture,
                  Filter&& filter = {})
{
    int sent = avcodec_send_packet(ctx.decoder, packet);
    if (sent == AVERROR(EAGAIN)) {
        if (!TakePictures(ctx, s, onPicture, filter))
            return false;
        sent = avcodec_send_packet(ctx.decoder, packet);
    }
    if (IsRefusal(sent))
        filter.NoteRefused();
    if (sent < 0 && sent != AVERROR_EOF)
        return true;
    return TakePictures(ctx, s, onPicture, filter);
}

}  // namespace lumenflow
