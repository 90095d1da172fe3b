/*
 * Video-exporter plug-ins (category "video_exporter", files "vexp_*.so"):
 * turn the frames of one saved event into a clip. Table `VexpPluginApiV1`,
 * 88 bytes.
 */
#ifndef ORVANTA_VEXP_PLUGIN_API_V1_H
#define ORVANTA_VEXP_PLUGIN_API_V1_H

#include "plugin_api_v1.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque per-instance context, made only by `create`, freed only by `destroy`. */
typedef struct VexpPluginCtx VexpPluginCtx;

/* One event's clip request, 48 bytes, valid only during `begin_event`. */
typedef struct VexpBeginRequest {
    const char* base_path; /* the event's file path without extension; the exporter picks extension and container */
    double fps;            /* frame rate of the event's frames; 25 when the source rate is unknown */
    int32_t width;         /* frame width in pixels */
    int32_t height;        /* frame height in pixels */
    int32_t color;         /* 1: frames come as BGR24; 0: as GRAY8 */
    int32_t camera_id;     /* camera identity */
    int32_t event_id;      /* event (meteor) identity */
    int32_t reserved;      /* 0 */
    double event_time;     /* event start, Unix seconds */
} VexpBeginRequest;

/* One frame, 24 bytes, valid only during `write_frame`. */
typedef struct VexpFrame {
    const uint8_t* data; /* first pixel byte, format by the request's color */
    int32_t stride;      /* row stride in bytes */
    int32_t reserved;    /* 0 */
    double time;         /* Unix seconds; the host passes the event's event_time with every frame */
} VexpFrame;

/* Result texts, 24 bytes, zeroed by the host before begin_event and end_event.
 * The texts belong to the context and stay valid until its next call. */
typedef struct VexpResult {
    const char* path;   /* the clip's file path, or null */
    const char* detail; /* a further text of the exporter, or null; kept by the host, not used */
    const char* error;  /* an error text, or null */
} VexpResult;

/*
 * Slots after the context argument:
 *   configure    the exporter's option document. Ok: ready.
 *   begin_event  request, result; one call per saved event, before its frames.
 *   write_frame  one call per frame, in time order, all of the request's size.
 *                A failure makes the host call abort_event.
 *   end_event    result; on Ok `path` names the file written.
 *   abort_event  drops the open event and anything written for it.
 *   get_options  (optional) option descriptors; ignored when api_minor is 0.
 */
typedef struct VexpPluginApiV1 {
    uint32_t struct_size;
    uint32_t api_minor;
    void (*set_log)(PluginLogCallback callback, void* user);                                              /* 8 */
    PluginStatus (*create)(VexpPluginCtx** ctx);                                                          /* 16 */
    void (*destroy)(VexpPluginCtx* ctx);                                                                  /* 24 */
    const char* (*get_last_error)(VexpPluginCtx* ctx);                                                    /* 32 */
    PluginStatus (*configure)(VexpPluginCtx* ctx, const char* config_json);                               /* 40 */
    PluginStatus (*begin_event)(VexpPluginCtx* ctx, const VexpBeginRequest* request, VexpResult* result); /* 48 */
    PluginStatus (*write_frame)(VexpPluginCtx* ctx, const VexpFrame* frame);                              /* 56 */
    PluginStatus (*end_event)(VexpPluginCtx* ctx, VexpResult* result);                                    /* 64 */
    void (*abort_event)(VexpPluginCtx* ctx);                                                              /* 72 */
    PluginGetOptionsFn get_options; /* 80, optional */
} VexpPluginApiV1;

OV_PLUGIN_EXPORT PluginStatus vexp_plugin_get_api_v1(uint32_t host_minor, VexpPluginApiV1* api);
typedef PluginStatus (*VexpPluginGetApiV1Fn)(uint32_t host_minor, VexpPluginApiV1* api);

#ifdef __cplusplus
} /* extern "C" */
#endif

OV_PLUGIN_STATIC_ASSERT(sizeof(VexpBeginRequest) == 48, "VexpBeginRequest is 48 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpBeginRequest, fps) == 8, "VexpBeginRequest.fps");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpBeginRequest, width) == 16, "VexpBeginRequest.width");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpBeginRequest, height) == 20, "VexpBeginRequest.height");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpBeginRequest, color) == 24, "VexpBeginRequest.color");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpBeginRequest, camera_id) == 28, "VexpBeginRequest.camera_id");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpBeginRequest, event_id) == 32, "VexpBeginRequest.event_id");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpBeginRequest, event_time) == 40, "VexpBeginRequest.event_time");

OV_PLUGIN_STATIC_ASSERT(sizeof(VexpFrame) == 24, "VexpFrame is 24 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpFrame, stride) == 8, "VexpFrame.stride");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpFrame, time) == 16, "VexpFrame.time");

OV_PLUGIN_STATIC_ASSERT(sizeof(VexpResult) == 24, "VexpResult is 24 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpResult, detail) == 8, "VexpResult.detail");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpResult, error) == 16, "VexpResult.error");

OV_PLUGIN_STATIC_ASSERT(sizeof(VexpPluginApiV1) == 88, "VexpPluginApiV1 is 88 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpPluginApiV1, api_minor) == 4, "VexpPluginApiV1.api_minor");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpPluginApiV1, set_log) == 8, "VexpPluginApiV1.set_log");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpPluginApiV1, create) == 16, "VexpPluginApiV1.create");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpPluginApiV1, destroy) == 24, "VexpPluginApiV1.destroy");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpPluginApiV1, get_last_error) == 32, "VexpPluginApiV1.get_last_error");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpPluginApiV1, configure) == 40, "VexpPluginApiV1.configure");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpPluginApiV1, begin_event) == 48, "VexpPluginApiV1.begin_event");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpPluginApiV1, write_frame) == 56, "VexpPluginApiV1.write_frame");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpPluginApiV1, end_event) == 64, "VexpPluginApiV1.end_event");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpPluginApiV1, abort_event) == 72, "VexpPluginApiV1.abort_event");
OV_PLUGIN_STATIC_ASSERT(offsetof(VexpPluginApiV1, get_options) == 80, "VexpPluginApiV1.get_options");

#endif /* ORVANTA_VEXP_PLUGIN_API_V1_H */
