/*
 * Camera plug-ins (category "camera", files "cam_*.so"): live capture from a
 * device or stream, and scanning a video file. Table `CamPluginApiV1`,
 * 136 bytes at minor 2 (120 without the optional `start_timed` slot, 128
 * without the optional `start_arrived` slot: such a table loads and works
 * as before).
 */
#ifndef ORVANTA_CAM_PLUGIN_API_V1_H
#define ORVANTA_CAM_PLUGIN_API_V1_H

#include "plugin_api_v1.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque per-instance context, made only by `create`, freed only by `destroy`. */
typedef struct CamPluginCtx CamPluginCtx;

/* The stamp of a frame whose source gives it none. */
#define CAM_NO_TIMESTAMP INT64_MIN

/*
 * Frame callback of `start_timed`: as CamFrameCallback, plus the frame's
 * capture timestamp in microseconds on the source's own timeline (any
 * origin, e.g. a stream's presentation time), or CAM_NO_TIMESTAMP. The host
 * spaces frames by their stamps, so frames that reach it together keep the
 * spacing they were captured with; it dates them by its own clock, follows
 * a stamp that steps back or leaps as a new timeline, and never lets stamps
 * move its times far from the moments frames arrive.
 */
typedef void (*CamTimedFrameCallback)(void* user, const uint8_t* data, int32_t stride_or_size, int32_t width,
                                      int32_t height, FrameFormat format, int64_t timestamp_us);

/*
 * Frame callback of `start_arrived`: as CamTimedFrameCallback, plus how
 * long ago (microseconds, 0 or more) the frame's data reached the plug-in.
 * A frame arrives when its data does: a decoder that holds pictures back
 * (frame threads, reordering) must not make the host date them later. The
 * stamp is CAM_NO_TIMESTAMP where the source format carries no stamps of
 * its own (raw or multipart MJPEG): the host then dates the frame by its
 * arrival alone.
 */
typedef void (*CamArrivedFrameCallback)(void* user, const uint8_t* data, int32_t stride_or_size, int32_t width,
                                        int32_t height, FrameFormat format, int64_t timestamp_us, int64_t held_us);

/* Events of `start_timed`'s event callback. A host ignores an event it
 * does not know (one of a later plug-in). */
enum {
    /* The source stopped delivering: a stream was lost (the plug-in may go
     * on reconnecting) or a file or pipe ended. The host hands on the
     * meteors it holds and starts afresh with the next frame. */
    CamStreamEvent_Lost = 1,
    /* Frames were left out right here while the stream goes on (a picture
     * damaged in transit set aside), or parts of the frames held still
     * (CamStreamEvent_PartsHeld) come back: the next frame does not follow
     * the last one. Told before that next frame. The
     * host hands on the meteors the detector holds and lets the next frame
     * start the detector afresh rather than compare it with the last one;
     * the frames' timeline goes on. */
    CamStreamEvent_Gap = 2,
    /* The source delivers frames only as the plug-in reads them (an HLS
     * stream's downloaded segments, a file): told before the first frame.
     * A host with no room for a frame may then hold the frame callback until
     * it has room, and loses none; the plug-in's capture thread waits with
     * it. Without it the host drops what it has no room for, as a source
     * that pushes its frames (UDP, RTP, RTSP, a device, a live FIFO)
     * delivers the next whether the last was taken or not. */
    CamStreamEvent_Pulled = 3,
    /* The next frame was damaged in transit and comes with the parts where
     * the damage struck held at an earlier picture's pixels: what moves in
     * it may go unseen. Told before that frame. The host keeps the tracks
     * that go unseen meanwhile alive for as long as such frames last. */
    CamStreamEvent_PartsHeld = 4,
    /* One frame of the source went by unread: the host read it too slowly
     * and the source moved on without it (an HLS segment that left the
     * playlist before it was fetched). Told once per frame, before the
     * frame after them (which a CamStreamEvent_Lost then precedes). The
     * host counts each as a dropped frame. */
    CamStreamEvent_FrameSkipped = 5
};
typedef void (*CamStreamEventCallback)(void* user, int32_t event);

/*
 * Slots after the context argument, and what the host relies on:
 *   open        device text (device number, URL or file path), width, height,
 *               frames a second, options document (compact JSON object with
 *               the capture keys "format", "exposure_auto", "exposure_ms",
 *               "gain_auto", "gain", "width", "height", "fps" set by the host).
 *               Ok: ready for start. Negative numbers or a null device give
 *               InvalidArgument; open on a capturing context AlreadyRunning.
 *   close       stops capture if needed and releases the device; the context
 *               can be opened again.
 *   start       frame callback and its user pointer. Ok: a capture thread now
 *               calls the callback once per frame until stop. Without a
 *               successful open: Failed; capturing: AlreadyRunning; null
 *               callback: InvalidArgument.
 *   stop        ends capture; when it returns no frame callback runs or follows.
 *               The host may also call it from another thread while open
 *               runs (a station stopping): an open that waits for its source
 *               should then give up soon and answer Failed. Stop never
 *               changes the error text, so that an open it ended (or one
 *               that failed beside it) still tells the host why.
 *   scan_file   (optional) decodes a whole file on the calling thread, calling
 *               the frame callback for every frame in file order. Before the
 *               first frame it stores the frame rate, frame count and file
 *               creation time (Unix seconds, 0 unknown) through the out
 *               pointers, which stay valid for the whole call. Calls progress
 *               with 0 first, then growing fractions up to 1. `cancel` may be
 *               null; otherwise read it between frames with
 *               PluginCancelRequested() and, once set, stop and return
 *               Cancelled. Ok: the file was read to its end.
 *   list_devices, list_formats, list_controls
 *               (optional) on Ok *out receives a NUL-terminated JSON text the
 *               plug-in allocated; the caller gives it back through free_string.
 *   free_string (no context) releases a text returned by a list_* slot;
 *               required when any list_* slot exists.
 *   get_options (optional) option descriptors; ignored when api_minor is 0.
 *   start_timed (optional) start's twin for plug-ins whose frames carry
 *               capture timestamps: the capture thread calls on_frame with
 *               each frame's stamp and on_event (on the capture thread,
 *               never after stop returns) when the source stops delivering.
 *               Same results as start; `stop` ends it. A host that finds the
 *               slot (struct_size covers it, pointer set) calls it instead
 *               of start; a table without it is started through start.
 *   start_arrived (optional) start_timed's twin whose frame callback also
 *               tells how long each frame's data has been in the plug-in.
 *               A host that finds the slot calls it before start_timed.
 */
typedef struct CamPluginApiV1 {
    uint32_t struct_size;
    uint32_t api_minor;
    void (*set_log)(PluginLogCallback callback, void* user); /* 8 */
    PluginStatus (*create)(CamPluginCtx** ctx);              /* 16 */
    void (*destroy)(CamPluginCtx* ctx);                      /* 24 */
    const char* (*get_last_error)(CamPluginCtx* ctx);        /* 32 */
    PluginStatus (*open)(CamPluginCtx* ctx, const char* device, int32_t width, int32_t height, int32_t fps,
                         const char* options_json);                                  /* 40 */
    void (*close)(CamPluginCtx* ctx);                                                /* 48 */
    PluginStatus (*start)(CamPluginCtx* ctx, CamFrameCallback on_frame, void* user); /* 56 */
    void (*stop)(CamPluginCtx* ctx);                                                 /* 64 */
    PluginStatus (*scan_file)(CamPluginCtx* ctx, const char* path, CamFrameCallback on_frame, void* frame_user,
                              CamProgressCallback on_progress, void* progress_user, const volatile int32_t* cancel,
                              double* fps, int64_t* frame_count, int64_t* creation_time);  /* 72, optional */
    PluginStatus (*list_devices)(CamPluginCtx* ctx, char** out_json);                      /* 80, optional */
    PluginStatus (*list_formats)(CamPluginCtx* ctx, const char* device, char** out_json);  /* 88, optional */
    PluginStatus (*list_controls)(CamPluginCtx* ctx, const char* device, char** out_json); /* 96, optional */
    void (*free_string)(char* text);                                                       /* 104, required by list_* */
    PluginGetOptionsFn get_options; /* 112, optional, minor >= 1 */
    PluginStatus (*start_timed)(CamPluginCtx* ctx, CamTimedFrameCallback on_frame, CamStreamEventCallback on_event,
                                void* user); /* 120, optional */
    PluginStatus (*start_arrived)(CamPluginCtx* ctx, CamArrivedFrameCallback on_frame, CamStreamEventCallback on_event,
                                  void* user); /* 128, optional */
} CamPluginApiV1;

OV_PLUGIN_EXPORT PluginStatus cam_plugin_get_api_v1(uint32_t host_minor, CamPluginApiV1* api);
typedef PluginStatus (*CamPluginGetApiV1Fn)(uint32_t host_minor, CamPluginApiV1* api);

#ifdef __cplusplus
} /* extern "C" */
#endif

OV_PLUGIN_STATIC_ASSERT(sizeof(CamPluginApiV1) == 136, "CamPluginApiV1 is 136 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, api_minor) == 4, "CamPluginApiV1.api_minor");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, set_log) == 8, "CamPluginApiV1.set_log");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, create) == 16, "CamPluginApiV1.create");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, destroy) == 24, "CamPluginApiV1.destroy");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, get_last_error) == 32, "CamPluginApiV1.get_last_error");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, open) == 40, "CamPluginApiV1.open");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, close) == 48, "CamPluginApiV1.close");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, start) == 56, "CamPluginApiV1.start");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, stop) == 64, "CamPluginApiV1.stop");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, scan_file) == 72, "CamPluginApiV1.scan_file");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, list_devices) == 80, "CamPluginApiV1.list_devices");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, list_formats) == 88, "CamPluginApiV1.list_formats");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, list_controls) == 96, "CamPluginApiV1.list_controls");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, free_string) == 104, "CamPluginApiV1.free_string");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, get_options) == 112, "CamPluginApiV1.get_options");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, start_timed) == 120, "CamPluginApiV1.start_timed");
OV_PLUGIN_STATIC_ASSERT(offsetof(CamPluginApiV1, start_arrived) == 128, "CamPluginApiV1.start_arrived");

#endif /* ORVANTA_CAM_PLUGIN_API_V1_H */
