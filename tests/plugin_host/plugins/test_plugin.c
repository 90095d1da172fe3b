/*
 * One small plug-in, built many ways by CMake to exercise the loader:
 *   TP_KIND_CAM | TP_KIND_CLS | TP_KIND_DET | TP_KIND_VEXP | TP_KIND_VREADER | TP_KIND_SFSOLVE
 *                          which table and getter it offers
 *   TP_CATEGORY, TP_TYPE   descriptor category and type (bare words)
 *   TP_API_MAJOR, TP_MIN_HOST_MINOR   descriptor numbers (default 1 and 0)
 *   TP_BROKEN_INFO         a descriptor that is not JSON
 *   TP_NULL_INFO           plugin_info returns null
 *   TP_NO_INFO             no plugin_info symbol at all
 *   TP_STRUCT_SIZE, TP_API_MINOR   what the table header claims (default: full, 2)
 *   TP_GETTER_STATUS       the getter's status (default 0)
 *   TP_NULL_SLOT           a slot left null
 * Its option getter logs "<type>: options requested" through the host's log
 * callback, so tests can see whether and when it ran.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin_api/plugin_api.h"

/* Two steps are needed: # does not expand its argument, so TP_STR first replaces a macro by its
   value and TP_STR2 then quotes it. Used directly, TP_STR2(TP_TYPE) would give "TP_TYPE". */
#define TP_STR2(x) #x
#define TP_STR(x) TP_STR2(x)

#ifndef TP_API_MAJOR
#define TP_API_MAJOR 1
#endif
#ifndef TP_MIN_HOST_MINOR
#define TP_MIN_HOST_MINOR 0
#endif
#ifndef TP_API_MINOR
/* Sets the minor in the table header alone; the descriptor's api_minor is fixed at 2 in
   plugin_info. */
#define TP_API_MINOR 2
#endif
#ifndef TP_GETTER_STATUS
#define TP_GETTER_STATUS 0
#endif

#if defined(TP_KIND_CAM)
/* The shared code below is written once against these three names; the kind chosen here decides
   which context, table and exported getter they become. */
#define TP_CTX CamPluginCtx
#define TP_API CamPluginApiV1
#define TP_GETTER cam_plugin_get_api_v1
#elif defined(TP_KIND_CLS)
#define TP_CTX ClsPluginCtx
#define TP_API ClsPluginApiV1
#define TP_GETTER cls_plugin_get_api_v1
#elif defined(TP_KIND_DET)
#define TP_CTX DetPluginCtx
#define TP_API DetPluginApiV1
#define TP_GETTER det_plugin_get_api_v1
#elif defined(TP_KIND_VEXP)
#define TP_CTX VexpPluginCtx
#define TP_API VexpPluginApiV1
#define TP_GETTER vexp_plugin_get_api_v1
#elif defined(TP_KIND_VREADER)
#define TP_CTX VReaderPluginCtx
#define TP_API VReaderPluginApiV1
#define TP_GETTER vreader_plugin_get_api_v1
#elif defined(TP_KIND_SFSOLVE)
#define TP_CTX SfsolvePluginCtx
#define TP_API SfsolvePluginApiV1
#define TP_GETTER sfsolve_plugin_get_api_v1
#else
#error "choose a TP_KIND_*"
#endif

#ifndef TP_STRUCT_SIZE
/* This is the size claimed to the host, not the number of bytes copied, so a build can claim a
   table shorter or longer than the one it fills in. */
#define TP_STRUCT_SIZE sizeof(TP_API)
#endif

struct TP_CTX {
    char error[128];
};

/* Set through SetLog and read by GetOptions; null means that nothing is logged. */
static PluginLogCallback g_log = NULL;
static void* g_log_user = NULL;
/* Holds the errors that have no context to live in, those of Create and of the getter. It is per
   thread, so a failure in one thread does not overwrite the text another is about to read. */
static _Thread_local char g_create_error[128];

static void SetLog(PluginLogCallback callback, void* user)
{
    g_log = callback;
    g_log_user = user;
}

static PluginStatus Create(struct TP_CTX** ctx)
{
    /* Without a place for the context there is none to hold the error, so the text goes to the
       thread's buffer, where LastError(NULL) finds it. */
    if (ctx == NULL) {
        snprintf(g_create_error, sizeof g_create_error, "null context pointer");
        return 1;
    }
    *ctx = calloc(1, sizeof(struct TP_CTX));
    /* Clears what an earlier failure in this thread left behind. */
    g_create_error[0] = '\0';
    return *ctx != NULL ? 0 : 4;
}

static void Destroy(struct TP_CTX* ctx)
{
    /* free accepts null, so Destroy does too. */
    free(ctx);
}

/* The pointer leads into the context or the thread's buffer, not to a copy: a later call may
   overwrite the text, and Destroy ends the life of a context's. */
static const char* LastError(struct TP_CTX* ctx)
{
    return ctx != NULL ? ctx->error : g_create_error;
}

/* Static, because GetOptions hands out its address and the host reads it after the call. The
   defaults are written as JSON values, hence the inner quotes around auto and none around 5. */
static const PluginOptionDescV1 kOptions[] = {
    {"gain", "Gain", PluginOptionType_Integer, 0, "5", 0, 10, 1, NULL, 0, 0},
    {"mode", NULL, PluginOptionType_Enum, 0, "\"auto\"", 0, 0, 0, "[{\"value\":\"auto\",\"label\":\"Auto\"}]", 0, 0},
};

static PluginStatus GetOptions(const PluginOptionDescV1** options, uint32_t* count)
{
    /* The line is logged before the list is handed over; without a callback the options are still
       delivered. For a TP_TYPE of DEMO the literals join to "DEMO: options requested". */
    if (g_log != NULL)
        g_log(g_log_user, 2, TP_STR(TP_TYPE) ": options requested");
    *options = kOptions;
    *count = sizeof kOptions / sizeof kOptions[0];
    return 0;
}

/* Kind slots: they only record that they ran in the context's error text. */
#define TP_NOTE(ctx, what) ((ctx) != NULL ? (snprintf((ctx)->error, sizeof(ctx)->error, "%s", what), 0) : 1)

#if defined(TP_KIND_CAM)
static PluginStatus Open(CamPluginCtx* c, const char* device, int32_t w, int32_t h, int32_t fps, const char* options)
{
    (void)w, (void)h, (void)fps, (void)options;
    /* Either null gives 1 and leaves the error text as it was. With a device the call still fails,
       with 4, and names the device so that a test can follow the text to LastError. */
    if (c == NULL || device == NULL)
        return 1;
    snprintf(c->error, sizeof c->error, "cannot open %s", device);
    return 4;
}
static void Close(CamPluginCtx* c)
{
    /* TP_NOTE checks for a null context itself, so the void slots can ignore its result. */
    TP_NOTE(c, "closed");
}
static PluginStatus Start(CamPluginCtx* c, CamFrameCallback cb, void* user)
{
    (void)cb, (void)user;
    /* TP_NOTE gives 1 for a null context and 0 once the note is written. The slots turn that into
       their own status, here 4 for a live context, so Start reports failure either way. */
    return TP_NOTE(c, "started") ? 1 : 4;
}
static void Stop(CamPluginCtx* c)
{
    TP_NOTE(c, "stopped");
}
static PluginStatus ScanFile(CamPluginCtx* c, const char* path, CamFrameCallback on_frame, void* frame_user,
                             CamProgressCallback on_progress, void* progress_user, const volatile int32_t* cancel,
                             double* fps, int64_t* frame_count, int64_t* creation_time)
{
    (void)path, (void)on_frame, (void)frame_user, (void)on_progress, (void)progress_user;
    (void)fps, (void)frame_count, (void)creation_time;
    /* The cancel flag is looked at first, so a raised flag gives 5 even with a null context and
       leaves no note. Otherwise the scan succeeds without delivering a frame or writing fps,
       frame_count or creation_time. */
    return PluginCancelRequested(cancel) ? 5 : (TP_NOTE(c, "scanned") ? 1 : 0);
}
/* The empty JSON list is allocated here and passes to the caller, who must give it back through
   FreeString. */
static PluginStatus ListDevices(CamPluginCtx* c, char** out)
{
    (void)c;
    *out = strdup("[]");
    return 0;
}
static PluginStatus ListFormats(CamPluginCtx* c, const char* d, char** out)
{
    (void)c, (void)d;
    *out = strdup("[]");
    return 0;
}
static PluginStatus ListControls(CamPluginCtx* c, const char* d, char** out)
{
    (void)c, (void)d;
    *out = strdup("[]");
    return 0;
}
static void FreeString(char* text)
{
    /* Pairs with the strdup of the list slots: the library that allocated the text also frees it. */
    free(text);
}
/* The initialisers are positional, so their order must be that of the struct's fields. The getter
   replaces the struct_size given here in the host's copy. */
static const CamPluginApiV1 kTable = {
    sizeof(CamPluginApiV1),
    TP_API_MINOR,
    SetLog,
    Create,
    Destroy,
    LastError,
    Open,
    Close,
    Start,
    Stop,
    ScanFile,
    ListDevices,
    ListFormats,
    ListControls,
    FreeString,
    GetOptions,
};
#elif defined(TP_KIND_CLS)
static PluginStatus LoadModel(ClsPluginCtx* c, const char* model)
{
    (void)model;
    return TP_NOTE(c, "model") ? 1 : 0;
}
static PluginStatus Detect(ClsPluginCtx* c, const uint8_t* bgr, int32_t w, int32_t h, int32_t stride, ClsResult* r)
{
    (void)bgr, (void)w, (void)h, (void)stride, (void)r;
    /* Reports success without touching the result, which keeps what the caller put there. */
    return TP_NOTE(c, "detect") ? 1 : 0;
}
/* Seven slots after the 8-byte header make 64 bytes on a platform with 8-byte pointers. */
static const ClsPluginApiV1 kTable = {
    sizeof(ClsPluginApiV1), TP_API_MINOR, SetLog, Create, Destroy, LastError, LoadModel, Detect, GetOptions,
};
#elif defined(TP_KIND_DET)
static PluginStatus Configure(DetPluginCtx* c, const char* o, const uint8_t* m, int32_t s, int32_t w, int32_t h)
{
    (void)o, (void)m, (void)s, (void)w, (void)h;
    return TP_NOTE(c, "configured") ? 1 : 0;
}
static PluginStatus SetOption(DetPluginCtx* c, const char* k, const char* v)
{
    (void)k, (void)v;
    /* A live context gets 2 whatever the key and value are. */
    return TP_NOTE(c, "option") ? 1 : 2;
}
static PluginStatus NextFrame(DetPluginCtx* c, const uint8_t* d, int32_t s, int32_t w, int32_t h, FrameFormat f,
                              double t, DetResult* r)
{
    (void)d, (void)s, (void)w, (void)h, (void)f, (void)t, (void)r;
    /* Neither the frame nor the result is touched; the note in the context is the sole trace of
       the call. */
    return TP_NOTE(c, "frame") ? 1 : 0;
}
static PluginStatus Finish(DetPluginCtx* c, DetResult* r)
{
    (void)r;
    return TP_NOTE(c, "finish") ? 1 : 0;
}
static void Clear(DetPluginCtx* c)
{
    TP_NOTE(c, "clear");
}
/* Does not use the context, so a null one gets 0 as well. */
static int32_t PreferredFormat(DetPluginCtx* c)
{
    (void)c;
    return 0;
}
static const DetPluginApiV1 kTable = {
    sizeof(DetPluginApiV1),
    TP_API_MINOR,
    SetLog,
    Create,
    Destroy,
    LastError,
    Configure,
    SetOption,
    NextFrame,
    Finish,
    Clear,
    PreferredFormat,
    GetOptions,
};
#elif defined(TP_KIND_VEXP)
static PluginStatus Configure(VexpPluginCtx* c, const char* o)
{
    (void)o;
    /* The options text is not parsed, so whatever it holds is accepted. */
    return TP_NOTE(c, "configured") ? 1 : 0;
}
static PluginStatus Begin(VexpPluginCtx* c, const VexpBeginRequest* q, VexpResult* r)
{
    (void)q, (void)r;
    /* The result stays unwritten here and in End, so a caller cannot take file details from it. */
    return TP_NOTE(c, "begin") ? 1 : 0;
}
static PluginStatus Write(VexpPluginCtx* c, const VexpFrame* f)
{
    (void)f;
    return TP_NOTE(c, "write") ? 1 : 0;
}
static PluginStatus End(VexpPluginCtx* c, VexpResult* r)
{
    (void)r;
    return TP_NOTE(c, "end") ? 1 : 0;
}
static void Abort(VexpPluginCtx* c)
{
    TP_NOTE(c, "abort");
}
/* Abort ends at byte 80 with 8-byte pointers; GetOptions follows it as the last slot and brings
   the table to 88. */
static const VexpPluginApiV1 kTable = {
    sizeof(VexpPluginApiV1),
    TP_API_MINOR,
    SetLog,
    Create,
    Destroy,
    LastError,
    Configure,
    Begin,
    Write,
    End,
    Abort,
    GetOptions,
};
#elif defined(TP_KIND_VREADER)
static PluginStatus Open(VReaderPluginCtx* c, const char* p, const char* o)
{
    (void)p, (void)o;
    /* No file is opened: a live context notes the call and gets 4. */
    return TP_NOTE(c, "open") ? 1 : 4;
}
static void Close(VReaderPluginCtx* c)
{
    TP_NOTE(c, "closed");
}
static PluginStatus Read(VReaderPluginCtx* c, VReaderFrame* f)
{
    /* Both pointers are checked before the frame is cleared. This slot leaves no note, so the
       context keeps the text of the call before. */
    if (c == NULL || f == NULL)
        return 1;
    /* The frame is zeroed, so a caller that looks at it despite the status finds no stale pointers
       or sizes. */
    memset(f, 0, sizeof *f);
    return 7;
}
static int32_t Width(VReaderPluginCtx* c)
{
    (void)c;
    return 0;
}
static int32_t Height(VReaderPluginCtx* c)
{
    (void)c;
    return 0;
}
static double Fps(VReaderPluginCtx* c)
{
    (void)c;
    return 0;
}
static const VReaderPluginApiV1 kTable = {
    sizeof(VReaderPluginApiV1),
    TP_API_MINOR,
    SetLog,
    Create,
    Destroy,
    LastError,
    Open,
    Close,
    Read,
    Width,
    Height,
    Fps,
    GetOptions,
};
#elif defined(TP_KIND_SFSOLVE)
static PluginStatus Configure(SfsolvePluginCtx* c, const char* o)
{
    (void)o;
    return TP_NOTE(c, "configured") ? 1 : 0;
}
/* One function fills three solver slots, which works because they share a signature. The note
   "fit" therefore does not tell which of them was called. */
static PluginStatus Fit(SfsolvePluginCtx* c, const SfsolveStarObs* o, uint32_t no, const SfsolveCatalogStar* s,
                        uint32_t ns, const SfsolveMatch* m, uint32_t nm, double cx, double cy,
                        const SfsolveProjection* p, SfsolveSolution* sol)
{
    (void)o, (void)no, (void)s, (void)ns, (void)m, (void)nm, (void)cx, (void)cy, (void)p, (void)sol;
    return TP_NOTE(c, "fit") ? 1 : 4;
}
static PluginStatus Residuals(SfsolvePluginCtx* c, const SfsolveStarObs* o, uint32_t no, const SfsolveCatalogStar* s,
                              uint32_t ns, const SfsolveMatch* m, uint32_t nm, double cx, double cy,
                              const SfsolveSolution* sol, const SfsolveProjection* p, SfsolveResidual* r,
                              uint32_t capacity, int32_t* count)
{
    (void)o, (void)no, (void)s, (void)ns, (void)m, (void)nm, (void)cx, (void)cy, (void)sol, (void)p, (void)r;
    (void)capacity;
    *count = 0;
    /* The count is already 0 at this point, so even a call with a null context reports no
       residuals; the residual array is left as it was. */
    return TP_NOTE(c, "residuals") ? 1 : 0;
}
static PluginStatus Photometry(SfsolvePluginCtx* c, const SfsolveCatalogStar* s, uint32_t ns, const SfsolveMatch* m,
                               uint32_t nm, SfsolveStarObs* o, uint32_t no, double cx, double cy, SfsolveSolution* sol,
                               const SfsolveProjection* p)
{
    (void)s, (void)ns, (void)m, (void)nm, (void)o, (void)no, (void)cx, (void)cy, (void)sol, (void)p;
    return TP_NOTE(c, "photometry") ? 1 : 4;
}
/* The third Fit comes after GetOptions: it is the slot at bytes 88 to 96 with 8-byte pointers, so
   a table cut to 88 loses it and keeps the rest. */
static const SfsolvePluginApiV1 kTable = {
    sizeof(SfsolvePluginApiV1),
    TP_API_MINOR,
    SetLog,
    Create,
    Destroy,
    LastError,
    Configure,
    Fit,
    Fit,
    Residuals,
    Photometry,
    GetOptions,
    Fit,
};
#endif

#ifndef TP_NO_INFO
/* If a build sets both TP_NULL_INFO and TP_BROKEN_INFO, null wins. The texts are literals in this
   library, readable as long as it stays loaded. */
OV_PLUGIN_EXPORT const char* plugin_info(void)
{
#if defined(TP_NULL_INFO)
    return NULL;
#elif defined(TP_BROKEN_INFO)
    /* Stops after the comma with the object still open, so a JSON parser must reject it although
       the category can be seen in it. */
    return "{\"category\":\"" TP_STR(TP_CATEGORY) "\",";
#else
    /* Joined at compile time: with type DEMO and the default numbers the text holds
       "type":"DEMO","name":"Test DEMO" and "api_major":1. The numbers stand without quotes, so the
       macros must expand to plain numbers. */
    return "{\"category\":\"" TP_STR(TP_CATEGORY) "\",\"type\":\"" TP_STR(TP_TYPE) "\",\"name\":\"Test " TP_STR(
        TP_TYPE) "\",\"plugin_version\":\"0.1\",\"api_major\":" TP_STR(TP_API_MAJOR) ",\"api_minor\":2,"
                 "\"min_host_minor\":" TP_STR(TP_MIN_HOST_MINOR) "}";
#endif
}
#endif

/* On entry struct_size says how much room the host has; on return it says what the plug-in claims
   to have filled. */
OV_PLUGIN_EXPORT PluginStatus TP_GETTER(uint32_t host_minor, TP_API* api)
{
    (void)host_minor;
    if (api == NULL || api->struct_size < sizeof(PluginApiHeader)) {
        snprintf(g_create_error, sizeof g_create_error, "table too small");
        return 1;
    }
    /* A build with a failing status returns before the host's table is touched. */
    if (TP_GETTER_STATUS != 0)
        return TP_GETTER_STATUS;
    /* A copy, because kTable is const and the next step may null a slot in it. */
    TP_API table = kTable;
#ifdef TP_NULL_SLOT
    /* TP_NULL_SLOT is the bare name of a field in this kind's table. */
    table.TP_NULL_SLOT = NULL;
#endif
    /* The smaller of both sizes: a host with 88 bytes gets the first 88 of a 120-byte table, and a
       host with more room than the table keeps its own bytes behind it. This must come before the
       copy, which overwrites struct_size. */
    const size_t n = api->struct_size < sizeof table ? api->struct_size : sizeof table;
    memcpy(api, &table, n);
    /* Claim what the test asks for; never write beyond the host's table. */
    api->struct_size = TP_STRUCT_SIZE;
    g_create_error[0] = '\0';
    return 0;
}
