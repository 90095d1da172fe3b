/*
 * Classifier plug-ins (category "classifier", files "cls_*.so"): a neural
 * network that labels boxes in an image crop of a meteor candidate. Table
 * `ClsPluginApiV1`, 64 bytes.
 */
#ifndef ORVANTA_CLS_PLUGIN_API_V1_H
#define ORVANTA_CLS_PLUGIN_API_V1_H

#include "plugin_api_v1.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque per-instance context, made only by `create`, freed only by `destroy`. */
typedef struct ClsPluginCtx ClsPluginCtx;

/* One box found by `detect`, 24 bytes; coordinates in pixels of the image passed in. */
typedef struct ClsItem {
    int32_t label;    /* class index */
    float confidence; /* score of the box */
    float x0;         /* left edge */
    float y0;         /* top edge */
    float x1;         /* right edge */
    float y1;         /* bottom edge */
} ClsItem;

/* What `detect` fills, 16 bytes; the host zeroes it before the call. */
typedef struct ClsResult {
    const ClsItem* items; /* first item; owned by the context until its next call */
    int32_t count;        /* number of items; 0 or less means none */
    int32_t padding;
} ClsResult;

/*
 * Slots after the context argument:
 *   load_model  model description as a compact JSON object ("model_path"
 *               always, "net_size", and for type "NCNN" "param_path" and
 *               "bin_path"). Ok: ready for detect; a second call replaces
 *               the model.
 *   detect      BGR24 pixels, width, height, row stride in bytes, result.
 *               Ok: the result lists the boxes found, in any order.
 *   get_options (optional) option descriptors; ignored when api_minor is 0.
 */
typedef struct ClsPluginApiV1 {
    uint32_t struct_size;
    uint32_t api_minor;
    void (*set_log)(PluginLogCallback callback, void* user);               /* 8 */
    PluginStatus (*create)(ClsPluginCtx** ctx);                            /* 16 */
    void (*destroy)(ClsPluginCtx* ctx);                                    /* 24 */
    const char* (*get_last_error)(ClsPluginCtx* ctx);                      /* 32 */
    PluginStatus (*load_model)(ClsPluginCtx* ctx, const char* model_json); /* 40 */
    PluginStatus (*detect)(ClsPluginCtx* ctx, const uint8_t* bgr, int32_t width, int32_t height, int32_t stride,
                           ClsResult* result); /* 48 */
    PluginGetOptionsFn get_options;            /* 56, optional */
} ClsPluginApiV1;

OV_PLUGIN_EXPORT PluginStatus cls_plugin_get_api_v1(uint32_t host_minor, ClsPluginApiV1* api);
typedef PluginStatus (*ClsPluginGetApiV1Fn)(uint32_t host_minor, ClsPluginApiV1* api);

#ifdef __cplusplus
} /* extern "C" */
#endif

OV_PLUGIN_STATIC_ASSERT(sizeof(ClsItem) == 24, "ClsItem is 24 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsItem, confidence) == 4, "ClsItem.confidence");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsItem, x0) == 8, "ClsItem.x0");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsItem, y0) == 12, "ClsItem.y0");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsItem, x1) == 16, "ClsItem.x1");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsItem, y1) == 20, "ClsItem.y1");
OV_PLUGIN_STATIC_ASSERT(sizeof(ClsResult) == 16, "ClsResult is 16 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsResult, count) == 8, "ClsResult.count");

OV_PLUGIN_STATIC_ASSERT(sizeof(ClsPluginApiV1) == 64, "ClsPluginApiV1 is 64 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsPluginApiV1, api_minor) == 4, "ClsPluginApiV1.api_minor");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsPluginApiV1, set_log) == 8, "ClsPluginApiV1.set_log");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsPluginApiV1, create) == 16, "ClsPluginApiV1.create");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsPluginApiV1, destroy) == 24, "ClsPluginApiV1.destroy");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsPluginApiV1, get_last_error) == 32, "ClsPluginApiV1.get_last_error");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsPluginApiV1, load_model) == 40, "ClsPluginApiV1.load_model");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsPluginApiV1, detect) == 48, "ClsPluginApiV1.detect");
OV_PLUGIN_STATIC_ASSERT(offsetof(ClsPluginApiV1, get_options) == 56, "ClsPluginApiV1.get_options");

#endif /* ORVANTA_CLS_PLUGIN_API_V1_H */
