#pragma once
// The FFmpeg video reader's context and the functions behind its slots:
// a video file decoded picture by picture on the caller's thread.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "plugin_api/vreader_plugin_api_v1.h"

// One reader. Closed after create, close or a failed open; every FFmpeg
// object and the picture buffer belong to it.
struct VReaderPluginCtx {
    AVFormatContext* demuxer = nullptr;
    AVCodecContext* decoder = nullptr;
    SwsContext* scaler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* picture = nullptr;
    int32_t videoStream = -1;
    int32_t width = 0;
    int32_t height = 0;
    double fps = 25.0;
    bool inputExhausted = false;
    bool flushSent = false;
    int64_t frameIndex = 0;       // pictures returned since open
    std::vector<uint8_t> buffer;  // the last returned picture, packed BGR
    int32_t stride = 0;
    std::string errorText;
    int32_t errorStatus = 0;
};

namespace reelscan {

// Frees decoder, demuxer, scaler, packet and picture; the error text stays.
void CloseDecoder(VReaderPluginCtx& ctx);

// Opens `path`; on failure the context is closed and holds the text.
PluginStatus OpenFile(VReaderPluginCtx& ctx, const char* path);

// The next picture in presentation order, EndOfStream after the last.
PluginStatus ReadFrame(VReaderPluginCtx& ctx, VReaderFrame& frame);

// Records a failure in the context and returns its status.
PluginStatus Failure(VReaderPluginCtx& ctx, PluginStatus status, std::string text);

}  // namespace reelscan
