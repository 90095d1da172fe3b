/*
 * Video-reader plug-ins (category "video_reader", files "vreader_*.so"):
 * frame-by-frame reading of a video file. Table `VReaderPluginApiV1`,
 * 96 bytes at minor 2.
 */
#ifndef ORVANTA_VREADER_PLUGIN_API_V1_H
#define ORVANTA_VREADER_PLUGIN_API_V1_H

#include "plugin_api_v1.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque per-instance context, made only by `create`, freed only by `destroy`. */
typedef struct VReaderPluginCtx VReaderPluginCtx;

/* One decoded frame, 40 bytes, filled by `read_frame`. */
typedef struct VReaderFrame {
    const uint8_t* data; /* first pixel byte; owned by the context until its next read_frame, close or destroy */
    int32_t stride;      /* row stride in bytes */
    int32_t width;       /* pixels */
    int32_t height;      /* pixels */
    int32_t reserved;    /* written as 0 */
    double timestamp;    /* seconds on the video's own time line (index / rate when the file has no time, else 0) */
    FrameFormat format;  /* pixel format */
    int32_t padding;
} VReaderFrame;

/*
 * Slots after the context argument:
 *   open        file path, options document (may be empty). Ok: width,
 *               height and fps describe the video.
 *   close       releases file and decoder; the context can be opened again.
 *   read_frame  first zeroes the whole frame record, then on Ok fills it with
 *               the next frame in presentation order. At the end of the file,
 *               once the decoder is drained, EndOfStream (again on every
 *               further call). Null context or frame: InvalidArgument.
 *   width, height, fps
 *               pure queries; 0 for a null context or when nothing is open.
 *   get_options (optional) option descriptors; ignored when api_minor is 0.
 */
typedef struct VReaderPluginApiV1 {
    uint32_t struct_size;
    uint32_t api_minor;
    void (*set_log)(PluginLogCallback callback, void* user);                                 /* 8 */
    PluginStatus (*create)(VReaderPluginCtx** ctx);                                          /* 16 */
    void (*destroy)(VReaderPluginCtx* ctx);                                                  /* 24 */
    const char* (*get_last_error)(VReaderPluginCtx* ctx);                                    /* 32 */
    PluginStatus (*open)(VReaderPluginCtx* ctx, const char* path, const char* options_json); /* 40 */
    void (*close)(VReaderPluginCtx* ctx);                                                    /* 48 */
    PluginStatus (*read_frame)(VReaderPluginCtx* ctx, VReaderFrame* frame);                  /* 56 */
    int32_t (*width)(VReaderPluginCtx* ctx);                                                 /* 64 */
    int32_t (*height)(VReaderPluginCtx* ctx);                                                /* 72 */
    double (*fps)(VReaderPluginCtx* ctx);                                                    /* 80 */
    PluginGetOptionsFn get_options;                                                          /* 88, optional */
} VReaderPluginApiV1;

OV_PLUGIN_EXPORT PluginStatus vreader_plugin_get_api_v1(uint32_t host_minor, VReaderPluginApiV1* api);
typedef PluginStatus (*VReaderPluginGetApiV1Fn)(uint32_t host_minor, VReaderPluginApiV1* api);

#ifdef __cplusplus
} /* extern "C" */
#endif

OV_PLUGIN_STATIC_ASSERT(sizeof(VReaderFrame) == 40, "VReaderFrame is 40 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderFrame, stride) == 8, "VReaderFrame.stride");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderFrame, width) == 12, "VReaderFrame.width");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderFrame, height) == 16, "VReaderFrame.height");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderFrame, timestamp) == 24, "VReaderFrame.timestamp");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderFrame, format) == 32, "VReaderFrame.format");

OV_PLUGIN_STATIC_ASSERT(sizeof(VReaderPluginApiV1) == 96, "VReaderPluginApiV1 is 96 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, api_minor) == 4, "VReaderPluginApiV1.api_minor");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, set_log) == 8, "VReaderPluginApiV1.set_log");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, create) == 16, "VReaderPluginApiV1.create");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, destroy) == 24, "VReaderPluginApiV1.destroy");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, get_last_error) == 32, "VReaderPluginApiV1.get_last_error");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, open) == 40, "VReaderPluginApiV1.open");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, close) == 48, "VReaderPluginApiV1.close");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, read_frame) == 56, "VReaderPluginApiV1.read_frame");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, width) == 64, "VReaderPluginApiV1.width");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, height) == 72, "VReaderPluginApiV1.height");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, fps) == 80, "VReaderPluginApiV1.fps");
OV_PLUGIN_STATIC_ASSERT(offsetof(VReaderPluginApiV1, get_options) == 88, "VReaderPluginApiV1.get_options");

#endif /* ORVANTA_VREADER_PLUGIN_API_V1_H */
