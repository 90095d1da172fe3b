/*
 * Detector plug-ins (category "detector", files "det_*.so"): an external
 * meteor detector that stands in for the built-in one. Table
 * `DetPluginApiV1`, 96 bytes.
 */
#ifndef ORVANTA_DET_PLUGIN_API_V1_H
#define ORVANTA_DET_PLUGIN_API_V1_H

#include "plugin_api_v1.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque per-instance context, made only by `create`, freed only by `destroy`. */
typedef struct DetPluginCtx DetPluginCtx;

/* Answers of `preferred_format`; any other value asks for frames as delivered. */
enum {
    DetPreferGray8 = 0, /* GRAY8 frames */
    DetPreferBgr24 = 1, /* BGR24 frames */
    DetPreferNative = -1
};

/* One detected region of a track, 48 bytes. */
typedef struct DetTrackPoint {
    int32_t x;              /* region centre x, pixels */
    int32_t y;              /* region centre y */
    int32_t rect[4];        /* left, top, right, bottom of the region */
    double time;            /* frame time of the region, seconds */
    int32_t brightness_max; /* brightest pixel value */
    int32_t brightness_avg; /* mean pixel value */
    int32_t brightness_sum; /* sum of pixel values */
    int32_t pixel_count;    /* number of pixels */
} DetTrackPoint;

/* One frame of an event, 40 bytes; the event's images and clip are made from these. */
typedef struct DetFrame {
    const uint8_t* gray; /* GRAY8 pixels; required */
    int32_t gray_stride; /* row stride of gray; at least width */
    int32_t padding0;
    const uint8_t* bgr; /* BGR24 pixels of the same frame, or null */
    int32_t bgr_stride; /* row stride of bgr; the colour copy is taken only when >= 3 * width */
    int32_t width;      /* pixels, above 0 */
    int32_t height;     /* pixels, above 0 */
    int32_t padding1;
} DetFrame;

/* One finished meteor, 120 bytes. */
typedef struct DetMeteor {
    int32_t begin_x;      /* x of the track's first point, pixels */
    int32_t begin_y;      /* y of the first point */
    int32_t end_x;        /* x of the last point */
    int32_t end_y;        /* y of the last point */
    double event_time;    /* time of the track's first region, seconds, on the clock of the frame times */
    double duration;      /* seconds from the first to the last region */
    double speed;         /* track speed, pixels a second */
    double length;        /* track length, pixels */
    double pixel_speed;   /* pixels a second */
    int32_t bbox[4];      /* left, top, right, bottom of the box around the whole track */
    uint8_t monotonic;    /* non-zero: passed the monotonic-motion test */
    uint8_t bbox_compact; /* non-zero: accepted by the compact-box rule */
    uint8_t padding0[6];
    const DetTrackPoint* points; /* first track point; null means none */
    int32_t point_count;         /* 0 or less means none */
    int32_t padding1;
    const DetFrame* frames; /* first event frame; null means none */
    int32_t frame_count;
    int32_t padding2;
    double fps; /* frame rate of the event frames; 0 = not set */
} DetMeteor;

/* What `next_frame` and `finish` fill, 16 bytes; the host zeroes it before the call. */
typedef struct DetResult {
    const DetMeteor* meteors; /* first meteor; owned by the context until its next call */
    int32_t count;            /* 0 or less, or a null pointer, means none */
    int32_t padding;
} DetResult;

/*
 * Slots after the context argument:
 *   configure   options document (every detector option overlaid by the
 *               configured options), GRAY8 mask pixels or null, mask stride,
 *               width, height. Ok: frames may follow.
 *   set_option  key text, value text; Unsupported when the key is unknown.
 *   next_frame  pixels, stride (byte size for MJPEG), width, height, format,
 *               frame time in Unix seconds, zeroed result. Called once per
 *               frame in time order; on Ok the result lists the meteors
 *               finished with this frame. Everything it points to stays
 *               valid until the next call on the context.
 *   finish      result: the meteors still pending when a sequence ends.
 *   clear       drops all state of the current sequence.
 *   preferred_format
 *               (optional) asked before every frame: DetPreferGray8,
 *               DetPreferBgr24, or anything else for frames as delivered.
 *   get_options (optional) option descriptors; ignored when api_minor is 0.
 */
typedef struct DetPluginApiV1 {
    uint32_t struct_size;
    uint32_t api_minor;
    void (*set_log)(PluginLogCallback callback, void* user); /* 8 */
    PluginStatus (*create)(DetPluginCtx** ctx);              /* 16 */
    void (*destroy)(DetPluginCtx* ctx);                      /* 24 */
    const char* (*get_last_error)(DetPluginCtx* ctx);        /* 32 */
    PluginStatus (*configure)(DetPluginCtx* ctx, const char* options_json, const uint8_t* mask, int32_t mask_stride,
                              int32_t mask_width, int32_t mask_height);                /* 40 */
    PluginStatus (*set_option)(DetPluginCtx* ctx, const char* key, const char* value); /* 48 */
    PluginStatus (*next_frame)(DetPluginCtx* ctx, const uint8_t* data, int32_t stride_or_size, int32_t width,
                               int32_t height, FrameFormat format, double time, DetResult* result); /* 56 */
    PluginStatus (*finish)(DetPluginCtx* ctx, DetResult* result);                                   /* 64 */
    void (*clear)(DetPluginCtx* ctx);                                                               /* 72 */
    int32_t (*preferred_format)(DetPluginCtx* ctx);                                                 /* 80, optional */
    PluginGetOptionsFn get_options;                                                                 /* 88, optional */
} DetPluginApiV1;

OV_PLUGIN_EXPORT PluginStatus det_plugin_get_api_v1(uint32_t host_minor, DetPluginApiV1* api);
typedef PluginStatus (*DetPluginGetApiV1Fn)(uint32_t host_minor, DetPluginApiV1* api);

#ifdef __cplusplus
} /* extern "C" */
#endif

OV_PLUGIN_STATIC_ASSERT(sizeof(DetTrackPoint) == 48, "DetTrackPoint is 48 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetTrackPoint, y) == 4, "DetTrackPoint.y");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetTrackPoint, rect) == 8, "DetTrackPoint.rect");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetTrackPoint, time) == 24, "DetTrackPoint.time");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetTrackPoint, brightness_max) == 32, "DetTrackPoint.brightness_max");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetTrackPoint, brightness_avg) == 36, "DetTrackPoint.brightness_avg");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetTrackPoint, brightness_sum) == 40, "DetTrackPoint.brightness_sum");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetTrackPoint, pixel_count) == 44, "DetTrackPoint.pixel_count");

OV_PLUGIN_STATIC_ASSERT(sizeof(DetFrame) == 40, "DetFrame is 40 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetFrame, gray_stride) == 8, "DetFrame.gray_stride");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetFrame, bgr) == 16, "DetFrame.bgr");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetFrame, bgr_stride) == 24, "DetFrame.bgr_stride");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetFrame, width) == 28, "DetFrame.width");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetFrame, height) == 32, "DetFrame.height");

OV_PLUGIN_STATIC_ASSERT(sizeof(DetMeteor) == 120, "DetMeteor is 120 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, begin_y) == 4, "DetMeteor.begin_y");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, end_x) == 8, "DetMeteor.end_x");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, end_y) == 12, "DetMeteor.end_y");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, event_time) == 16, "DetMeteor.event_time");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, duration) == 24, "DetMeteor.duration");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, speed) == 32, "DetMeteor.speed");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, length) == 40, "DetMeteor.length");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, pixel_speed) == 48, "DetMeteor.pixel_speed");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, bbox) == 56, "DetMeteor.bbox");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, monotonic) == 72, "DetMeteor.monotonic");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, bbox_compact) == 73, "DetMeteor.bbox_compact");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, points) == 80, "DetMeteor.points");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, point_count) == 88, "DetMeteor.point_count");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, frames) == 96, "DetMeteor.frames");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, frame_count) == 104, "DetMeteor.frame_count");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetMeteor, fps) == 112, "DetMeteor.fps");

OV_PLUGIN_STATIC_ASSERT(sizeof(DetResult) == 16, "DetResult is 16 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetResult, count) == 8, "DetResult.count");

OV_PLUGIN_STATIC_ASSERT(sizeof(DetPluginApiV1) == 96, "DetPluginApiV1 is 96 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, api_minor) == 4, "DetPluginApiV1.api_minor");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, set_log) == 8, "DetPluginApiV1.set_log");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, create) == 16, "DetPluginApiV1.create");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, destroy) == 24, "DetPluginApiV1.destroy");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, get_last_error) == 32, "DetPluginApiV1.get_last_error");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, configure) == 40, "DetPluginApiV1.configure");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, set_option) == 48, "DetPluginApiV1.set_option");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, next_frame) == 56, "DetPluginApiV1.next_frame");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, finish) == 64, "DetPluginApiV1.finish");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, clear) == 72, "DetPluginApiV1.clear");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, preferred_format) == 80, "DetPluginApiV1.preferred_format");
OV_PLUGIN_STATIC_ASSERT(offsetof(DetPluginApiV1, get_options) == 88, "DetPluginApiV1.get_options");

#endif /* ORVANTA_DET_PLUGIN_API_V1_H */
