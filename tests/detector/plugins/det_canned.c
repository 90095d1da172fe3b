/*
 * A detector plug-in that returns canned results, built several ways:
 *   DC_TYPE              descriptor type (bare word)
 *   DC_NO_PREFERRED      no preferred_format slot
 *   DC_CREATE_FAIL       create fails with status 4 and "no such device"
 *   DC_CREATE_NULL       create reports success but makes no context
 *
 * The scenario "held" keeps its meteors to the end, as a detector that
 * judges a whole sequence at once: next_frame gives none, finish one that
 * ended at t=1000.75 and one still seen at t=1001.9.
 *
 * The options "scenario" (which result next_frame and finish give) and
 * "prefer" (the answer of preferred_format) are set through set_option;
 * "explode" fails, any other key is unsupported. configure and next_frame
 * log what they received through the host's log callback, at info level, so
 * tests see exactly what crossed the table; once configured with
 * "log_options":true, so does set_option. A "prefer" key in the configure
 * document sets the answer of preferred_format too. Before building a new result the
 * previous one is overwritten and freed, as a plug-in may do.
 */
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin_api/plugin_api.h"

#define DC_STR2(x) #x
#define DC_STR(x) DC_STR2(x)
#define DC_NAME DC_STR(DC_TYPE)

/* Above the host's cap of meteors per result. */
#define DC_MANY_METEORS 260
#define DC_FRAME_W 20
#define DC_FRAME_H 2
/* Longer than the host keeps of an error text. */
#define DC_LONG_ERROR 5000

struct DetPluginCtx {
    char error[256];
    /* When set, the error text instead of `error`: DC_LONG_ERROR bytes
     * without a terminator. */
    char* longError;
    char scenario[32];
    int32_t prefer;
    int logOptions;
    /* The current result and everything it points to. */
    DetMeteor* meteors;
    size_t meteorBytes;
    DetTrackPoint points[2];
    DetFrame frames[3];
    uint8_t* pixels[6];
    size_t pixelBytes[6];
};

static PluginLogCallback g_log = NULL;
static void* g_log_user = NULL;

/* Each thread's last create error, in a locked fixed table rather than a
 * thread-local: a dlopen()ed library's thread-locals trip LeakSanitizer at
 * exit, or in static TLS use up glibc's reserve after a few loads. A slot is
 * freed when its thread's create succeeds. */
enum { kCreateErrorSlots = 64 };
static struct {
    int used;
    pthread_t owner;
    char text[128];
} g_create_errors[kCreateErrorSlots];
static pthread_mutex_t g_create_errors_lock = PTHREAD_MUTEX_INITIALIZER;

/* The calling thread's slot, taking a free one if `take`; -1 if none. Call
 * with the lock held. */
static int CreateErrorSlot(int take)
{
    int free_slot = -1;
    for (int i = 0; i < kCreateErrorSlots; ++i) {
        if (g_create_errors[i].used && pthread_equal(g_create_errors[i].owner, pthread_self()))
            return i;
        if (!g_create_errors[i].used && free_slot < 0)
            free_slot = i;
    }
    if (take && free_slot >= 0) {
        g_create_errors[free_slot].used = 1;
        g_create_errors[free_slot].owner = pthread_self();
    }
    return take ? free_slot : -1;
}

__attribute__((unused)) static void SetCreateError(const char* text)
{
    pthread_mutex_lock(&g_create_errors_lock);
    const int slot = CreateErrorSlot(1);
    if (slot >= 0)
        snprintf(g_create_errors[slot].text, sizeof g_create_errors[slot].text, "%s", text);
    pthread_mutex_unlock(&g_create_errors_lock);
}

__attribute__((unused)) static void ClearCreateError(void)
{
    pthread_mutex_lock(&g_create_errors_lock);
    const int slot = CreateErrorSlot(0);
    if (slot >= 0)
        g_create_errors[slot].used = 0;
    pthread_mutex_unlock(&g_create_errors_lock);
}

/* Stays valid until this thread's next create. */
static const char* CreateError(void)
{
    pthread_mutex_lock(&g_create_errors_lock);
    const int slot = CreateErrorSlot(0);
    pthread_mutex_unlock(&g_create_errors_lock);
    return slot >= 0 ? g_create_errors[slot].text : "";
}

static void Log(const char* text)
{
    if (g_log != NULL)
        g_log(g_log_user, 2, text);
}

static void SetLog(PluginLogCallback callback, void* user)
{
    g_log = callback;
    g_log_user = user;
}

static PluginStatus Create(DetPluginCtx** ctx)
{
#if defined(DC_CREATE_FAIL)
    (void)ctx;
    SetCreateError("no such device");
    return 4;
#elif defined(DC_CREATE_NULL)
    (void)ctx;
    ClearCreateError();
    return 0;
#else
    if (ctx == NULL)
        return 1;
    *ctx = calloc(1, sizeof(DetPluginCtx));
    if (*ctx == NULL)
        return 4;
    (*ctx)->prefer = 0;
    ClearCreateError();
    return 0;
#endif
}

/* Scribbles over the last result, then frees it. */
static void DropResult(DetPluginCtx* c)
{
    if (c->meteors != NULL)
        memset(c->meteors, 0xEE, c->meteorBytes);
    free(c->meteors);
    c->meteors = NULL;
    free(c->longError);
    c->longError = NULL;
    memset(c->points, 0xEE, sizeof c->points);
    memset(c->frames, 0xEE, sizeof c->frames);
    for (int i = 0; i < 6; ++i) {
        if (c->pixels[i] != NULL)
            memset(c->pixels[i], 0xEE, c->pixelBytes[i]);
        free(c->pixels[i]);
        c->pixels[i] = NULL;
    }
}

static void Destroy(DetPluginCtx* ctx)
{
    if (ctx == NULL)
        return;
    DropResult(ctx);
    free(ctx);
}

static const char* LastError(DetPluginCtx* ctx)
{
    if (ctx == NULL)
        return CreateError();
    return ctx->longError != NULL ? ctx->longError : ctx->error;
}

static uint8_t* Pixels(DetPluginCtx* c, int slot, size_t bytes)
{
    c->pixels[slot] = calloc(1, bytes);
    c->pixelBytes[slot] = bytes;
    return c->pixels[slot];
}

static DetMeteor* Meteors(DetPluginCtx* c, int count)
{
    c->meteorBytes = (size_t)count * sizeof(DetMeteor);
    c->meteors = calloc((size_t)count, sizeof(DetMeteor));
    return c->meteors;
}

/* A grey frame of DC_FRAME_W x DC_FRAME_H whose pixel (x, y) holds
 * x + 20 y + 1 + 50 j, with a colour copy whose byte (x, y, c) holds
 * 100 + 3 x + c + 20 y when bgrStride is not 0. */
static void CannedFrame(DetPluginCtx* c, int j, int32_t grayStride, int32_t bgrStride)
{
    DetFrame* f = &c->frames[j];
    memset(f, 0, sizeof *f);
    uint8_t* gray = Pixels(c, 2 * j, (size_t)grayStride * DC_FRAME_H);
    for (int y = 0; y < DC_FRAME_H; ++y)
        for (int x = 0; x < DC_FRAME_W && x < grayStride; ++x)
            gray[y * grayStride + x] = (uint8_t)(x + 20 * y + 1 + 50 * j);
    f->gray = gray;
    f->gray_stride = grayStride;
    f->width = DC_FRAME_W;
    f->height = DC_FRAME_H;
    if (bgrStride > 0) {
        uint8_t* bgr = Pixels(c, 2 * j + 1, (size_t)bgrStride * DC_FRAME_H);
        for (int y = 0; y < DC_FRAME_H; ++y)
            for (int x = 0; 3 * x + 2 < bgrStride; ++x)
                for (int k = 0; k < 3; ++k)
                    bgr[y * bgrStride + 3 * x + k] = (uint8_t)(100 + 3 * x + k + 20 * y);
        f->bgr = bgr;
        f->bgr_stride = bgrStride;
    }
}

static void CannedMeteor(DetMeteor* m)
{
    m->begin_x = 10;
    m->begin_y = 20;
    m->end_x = 110;
    m->end_y = 70;
    m->event_time = 1000.25;
    m->duration = 0.5;
    m->speed = 223.5;
    m->length = 111.75;
    m->pixel_speed = 223.25;
    m->bbox[0] = 5;
    m->bbox[1] = 15;
    m->bbox[2] = 115;
    m->bbox[3] = 75;
    m->monotonic = 0;
    m->bbox_compact = 7;
    m->fps = 29.97;
}

/* Fills `r` with the result of the context's scenario; 0 or a failure. */
static PluginStatus BuildResult(DetPluginCtx* c, DetResult* r)
{
    DropResult(c);
    const char* s = c->scenario;
    if (strcmp(s, "fail") == 0) {
        snprintf(c->error, sizeof c->error, "decoder exploded");
        return 4;
    }
    if (strcmp(s, "longerror") == 0) {
        c->longError = malloc(DC_LONG_ERROR);
        if (c->longError != NULL)
            memset(c->longError, 'x', DC_LONG_ERROR);
        return 4;
    }
    if (strcmp(s, "canned") == 0) {
        /* Frame 1 is invalid (stride 10 below width 20); frame 2's colour
         * stride is one byte short, so it has no colour. */
        DetMeteor* m = Meteors(c, 1);
        CannedMeteor(m);
        const DetTrackPoint a = {10, 20, {8, 18, 12, 22}, 1000.25, 200, 150, 600, 4};
        const DetTrackPoint b = {110, 70, {108, 68, 112, 72}, 1000.75, 180, 120, 480, 4};
        c->points[0] = a;
        c->points[1] = b;
        m->points = c->points;
        m->point_count = 2;
        CannedFrame(c, 0, 24, 3 * DC_FRAME_W);
        CannedFrame(c, 1, 10, 0);
        CannedFrame(c, 2, DC_FRAME_W, 3 * DC_FRAME_W - 1);
        m->frames = c->frames;
        m->frame_count = 3;
        r->meteors = m;
        r->count = 1;
    } else if (strcmp(s, "nocolour") == 0) {
        DetMeteor* m = Meteors(c, 1);
        CannedMeteor(m);
        m->points = c->points; /* a pointer with a negative count: no track */
        m->point_count = -4;
        CannedFrame(c, 0, DC_FRAME_W, 0);
        m->frames = c->frames;
        m->frame_count = 1;
        r->meteors = m;
        r->count = 1;
    } else if (strcmp(s, "held") == 0) {
        DetMeteor* m = Meteors(c, 2);
        CannedMeteor(&m[0]);
        CannedMeteor(&m[1]);
        m[1].event_time = 1001.5;
        m[1].duration = 0.4;
        r->meteors = m;
        r->count = 2;
    } else if (strcmp(s, "nullmeteors") == 0) {
        r->meteors = NULL;
        r->count = 3;
    } else if (strcmp(s, "hugefps") == 0) {
        /* Frame rates a float cannot hold. */
        DetMeteor* m = Meteors(c, 2);
        CannedMeteor(&m[0]);
        CannedMeteor(&m[1]);
        m[0].fps = 1e300;
        m[1].fps = -HUGE_VAL;
        r->meteors = m;
        r->count = 2;
    } else if (strcmp(s, "many") == 0) {
        DetMeteor* m = Meteors(c, DC_MANY_METEORS);
        for (int i = 0; i < DC_MANY_METEORS; ++i)
            m[i].begin_x = i;
        r->meteors = m;
        r->count = DC_MANY_METEORS;
    } else if (strcmp(s, "hugeframe") == 0) {
        /* Wider than any camera delivers: the host refuses it. */
        DetMeteor* m = Meteors(c, 1);
        CannedMeteor(m);
        DetFrame* f = &c->frames[0];
        memset(f, 0, sizeof *f);
        f->gray = Pixels(c, 0, 20000);
        f->gray_stride = 20000;
        f->width = 20000;
        f->height = 1;
        m->frames = c->frames;
        m->frame_count = 1;
        r->meteors = m;
        r->count = 1;
    }
    c->error[0] = '\0';
    return 0;
}

static PluginStatus Configure(DetPluginCtx* c, const char* options, const uint8_t* mask, int32_t stride, int32_t w,
                              int32_t h)
{
    if (c == NULL || options == NULL)
        return 1;
    size_t n = strlen(options) + 128;
    char* line = malloc(n);
    if (line == NULL)
        return 4;
    snprintf(line, n, DC_NAME " configure mask=%dx%d stride=%d first=%d options=%s", w, h, stride,
             mask != NULL ? mask[0] : -1, options);
    Log(line);
    free(line);
    c->logOptions = strstr(options, "\"log_options\":true") != NULL;
    const char* prefer = strstr(options, "\"prefer\":");
    if (prefer != NULL)
        c->prefer = atoi(prefer + strlen("\"prefer\":"));
    if (strstr(options, "\"fail_configure\":true") != NULL) {
        snprintf(c->error, sizeof c->error, "bad configuration");
        return 4;
    }
    return 0;
}

static PluginStatus SetOption(DetPluginCtx* c, const char* key, const char* value)
{
    if (c == NULL || key == NULL || value == NULL)
        return 1;
    if (c->logOptions) {
        size_t n = strlen(key) + strlen(value) + 32;
        char* line = malloc(n);
        if (line == NULL)
            return 4;
        snprintf(line, n, DC_NAME " set_option %s=%s", key, value);
        Log(line);
        free(line);
    }
    if (strcmp(key, "scenario") == 0) {
        snprintf(c->scenario, sizeof c->scenario, "%s", value);
        return 0;
    }
    if (strcmp(key, "prefer") == 0) {
        c->prefer = atoi(value);
        return 0;
    }
    if (strcmp(key, "explode") == 0) {
        snprintf(c->error, sizeof c->error, "option exploded");
        return 4;
    }
    snprintf(c->error, sizeof c->error, "unknown option %s", key);
    return 2;
}

static PluginStatus NextFrame(DetPluginCtx* c, const uint8_t* data, int32_t stride, int32_t w, int32_t h,
                              FrameFormat format, double t, DetResult* r)
{
    if (c == NULL || data == NULL || r == NULL)
        return 1;
    char line[160];
    snprintf(line, sizeof line, DC_NAME " frame format=%d size=%dx%d stride=%d first=%d t=%.3f", (int)format, w, h,
             stride, data[0], t);
    Log(line);
    if (strcmp(c->scenario, "held") == 0) {
        DropResult(c);
        return 0;
    }
    return BuildResult(c, r);
}

static PluginStatus Finish(DetPluginCtx* c, DetResult* r)
{
    if (c == NULL || r == NULL)
        return 1;
    return BuildResult(c, r);
}

static void Clear(DetPluginCtx* c)
{
    (void)c;
    Log(DC_NAME " clear");
}

#ifndef DC_NO_PREFERRED
static int32_t PreferredFormat(DetPluginCtx* c)
{
    return c != NULL ? c->prefer : 0;
}
#endif

static const DetPluginApiV1 kTable = {
    sizeof(DetPluginApiV1),
    2,
    SetLog,
    Create,
    Destroy,
    LastError,
    Configure,
    SetOption,
    NextFrame,
    Finish,
    Clear,
#ifdef DC_NO_PREFERRED
    NULL,
#else
    PreferredFormat,
#endif
    NULL,
};

OV_PLUGIN_EXPORT const char* plugin_info(void)
{
    return "{\"category\":\"detector\",\"type\":\"" DC_NAME "\",\"name\":\"Canned " DC_NAME
           "\",\"plugin_version\":\"0.1\",\"api_major\":1,\"api_minor\":2,\"min_host_minor\":0}";
}

OV_PLUGIN_EXPORT PluginStatus det_plugin_get_api_v1(uint32_t host_minor, DetPluginApiV1* api)
{
    (void)host_minor;
    if (api == NULL || api->struct_size < sizeof(PluginApiHeader))
        return 1;
    const size_t n = api->struct_size < sizeof kTable ? api->struct_size : sizeof kTable;
    memcpy(api, &kTable, n);
    api->struct_size = sizeof kTable;
    return 0;
}
