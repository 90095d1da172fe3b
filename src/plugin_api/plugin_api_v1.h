/*
 * Orvanta plug-in interface 1.2: what every kind of plug-in shares.
 *
 * A plug-in is a shared library that exports exactly two C functions:
 * `plugin_info` (the descriptor text) and the getter of its kind (for example
 * `cam_plugin_get_api_v1`), which fills a versioned table of function
 * pointers. Everything else the host and the plug-in exchange crosses through
 * those tables and the callbacks the host hands over. No exception, class
 * object or allocator crosses this interface: failures are status codes plus
 * the plug-in's last-error text.
 *
 * This header is plain C11 and compiles as C++ as well. The layouts below are
 * fixed for 64-bit Linux (8-byte pointers); the static assertions at the end
 * of each header pin every size and offset.
 *
 * Table rule: a table starts with `struct_size` and `api_minor`, then 8-byte
 * slots. A slot at offset o exists only if struct_size >= o + 8 and the
 * pointer there is not null. Tables only ever grow at the end; a newer minor
 * never moves a slot. Add new slots at the end of a table only.
 */
#ifndef ORVANTA_PLUGIN_API_V1_H
#define ORVANTA_PLUGIN_API_V1_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define OV_PLUGIN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define OV_PLUGIN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Marks the two symbols a plug-in exports; build plug-ins with hidden
 * visibility so that nothing else leaks out of them. */
#define OV_PLUGIN_EXPORT __attribute__((visibility("default")))

/* Interface version implemented by the host: major 1, minor 2. */
#define OV_PLUGIN_API_MAJOR 1u
#define OV_PLUGIN_API_MINOR 2u

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Status of the getter, of `create` and of every kind function that can fail.
 * 0 is success; any other value, including codes not listed here, is a
 * failure whose reason is the plug-in's last-error text.
 */
#ifdef __cplusplus
enum class PluginStatus : uint32_t {
    Ok = 0,              /* success; the context's error text is cleared */
    InvalidArgument = 1, /* null or negative arguments, missing context, table null or too small */
    Unsupported = 2,     /* operation or option not supported by this plug-in */
    AlreadyRunning = 3,  /* start or open on a camera context that is capturing */
    Failed = 4,          /* the operation failed; the error text says why */
    Cancelled = 5,       /* a file scan was stopped through its cancel flag */
    Exception = 6,       /* the plug-in caught an exception; the error text is its message */
    EndOfStream = 7,     /* no more frames (video reader) */
};
#else
typedef uint32_t PluginStatus;
enum {
    PluginStatus_Ok = 0,
    PluginStatus_InvalidArgument = 1,
    PluginStatus_Unsupported = 2,
    PluginStatus_AlreadyRunning = 3,
    PluginStatus_Failed = 4,
    PluginStatus_Cancelled = 5,
    PluginStatus_Exception = 6,
    PluginStatus_EndOfStream = 7
};
#endif

/*
 * Pixel format code of every frame that crosses the interface. The frame's
 * second number is the row stride in bytes, except for MJPEG, where it is the
 * byte size of the compressed image.
 */
#ifdef __cplusplus
enum class FrameFormat : int32_t {
    BGR24 = 0, /* 3 bytes a pixel: blue, green, red */
    UYVY = 1,  /* packed 4:2:2, 2 bytes a pixel, byte order U Y V Y */
    MJPEG = 2, /* one compressed JPEG image */
    YUYV = 3,  /* packed 4:2:2, 2 bytes a pixel, byte order Y U Y V */
    GRAY8 = 4, /* 1 byte a pixel */
};
#else
typedef int32_t FrameFormat;
enum {
    FrameFormat_BGR24 = 0,
    FrameFormat_UYVY = 1,
    FrameFormat_MJPEG = 2,
    FrameFormat_YUYV = 3,
    FrameFormat_GRAY8 = 4
};
#endif

/*
 * Log callback handed to `set_log`. Levels: 0 trace, 1 debug, 2 info,
 * 3 warn, 4 error, 5 critical, 6 off. The message must not be null and is
 * only read during the call. Safe to call from any plug-in thread. The user
 * pointer is the one given to `set_log` (the host passes null).
 */
typedef void (*PluginLogCallback)(void* user, int32_t level, const char* message);

/*
 * Frame callback of a camera plug-in. `data` belongs to the plug-in and is
 * valid only during the call; the host copies stride x height bytes (for
 * MJPEG: `stride_or_size` bytes) before it returns. Called once per frame
 * from the plug-in's capture thread, or on the caller's thread during a
 * file scan.
 */
typedef void (*CamFrameCallback)(void* user, const uint8_t* data, int32_t stride_or_size, int32_t width, int32_t height,
                                 FrameFormat format);

/* Progress of a file scan, a fraction from 0 to 1. */
typedef void (*CamProgressCallback)(void* user, float fraction);

/* Option type codes of `PluginOptionDescV1::type`. */
enum {
    PluginOptionType_Bool = 0,    /* JSON true or false */
    PluginOptionType_Integer = 1, /* JSON integer within [min, max] */
    PluginOptionType_Number = 2,  /* JSON integer or floating-point number within [min, max] */
    PluginOptionType_String = 3,  /* JSON string */
    PluginOptionType_Enum = 4,    /* JSON string equal to one "value" of values_json */
    PluginOptionType_Text = 5,    /* JSON string, checked like type 3; meant for longer text */
    PluginOptionType_Count = 6
};

/* Option flags; no other bit may be set. The host gives them no meaning;
 * a user interface may. */
enum {
    PluginOptionFlag_Advanced = 1u, /* hide from simple views */
    PluginOptionFlag_Restart = 2u,  /* takes effect when the plug-in is next started */
    PluginOptionFlag_All = 3u
};

/*
 * One option a plug-in describes through its `get_options` slot, 72 bytes.
 * The texts belong to the plug-in and must stay valid until the host's next
 * call into the plug-in (the host copies them at once).
 */
typedef struct PluginOptionDescV1 {
    const char* key;          /* key in option documents; null reads as "" */
    const char* label;        /* display label; null reads as the key */
    uint32_t type;            /* PluginOptionType_* */
    uint32_t reserved0;       /* padding */
    const char* default_json; /* default value as JSON text; null reads as "" */
    double min;               /* lower bound of integer and number options */
    double max;               /* upper bound */
    double step;              /* step; above 0 for integer and number options */
    const char* values_json;  /* enumerations: JSON array of {"value","label"}; null reads as "" */
    uint32_t flags;           /* PluginOptionFlag_* */
    uint32_t reserved1;       /* padding */
} PluginOptionDescV1;

/*
 * The optional `get_options` slot. The host passes its variables set to null
 * and 0. On PluginStatus Ok with a non-null array, the array holds `count`
 * records. The host calls it at most once, right after `set_log`, and only
 * when the table's api_minor is not 0.
 */
typedef PluginStatus (*PluginGetOptionsFn)(const PluginOptionDescV1** options, uint32_t* count);

/* The first 8 bytes of every function table. */
typedef struct PluginApiHeader {
    uint32_t struct_size; /* size in bytes of the table as its writer knows it */
    uint32_t api_minor;   /* interface minor of the table's writer */
} PluginApiHeader;

/*
 * The descriptor: a NUL-terminated JSON object that stays valid and unchanged
 * while the library is loaded (a string literal), for example
 * {"category":"camera","type":"V4L2","name":"V4L2 Camera","plugin_version":"1.0.0",
 *  "api_major":1,"api_minor":2,"min_host_minor":0}
 * "category" and "type" are required; "name" defaults to the type,
 * "plugin_version" to "", "api_major" to 1, "api_minor" and "min_host_minor"
 * to 0. The host rejects api_major other than 1 and min_host_minor above 2.
 *
 * Getters (one per kind, declared in the kind's header) follow one contract:
 * the host passes its minor (2) and a zero-filled table whose struct_size is
 * the host's table size. A getter rejects a null table or a struct_size below
 * 8 with InvalidArgument and a create error text; otherwise it copies
 * min(given struct_size, own table size) bytes of its own table, whose header
 * states its own struct_size and api_minor, clears the calling thread's create
 * error and returns Ok. It never writes beyond the struct_size it was given.
 *
 * Common slots of every table, in this order after the header:
 *   set_log(callback, user)   stores the log callback for the whole library;
 *                             called once, right after validation, before any
 *                             create. Until then the plug-in logs nothing.
 *   create(&ctx)              on Ok *ctx holds a new context; on failure it is
 *                             null and the text becomes the calling thread's
 *                             create error; a null argument gives InvalidArgument.
 *   destroy(ctx)              stops whatever runs in the context and releases
 *                             it; null is ignored.
 *   get_last_error(ctx)       the context's last error ("" after a successful
 *                             call); for null, the calling thread's create
 *                             error. Valid until the next call on the same
 *                             context (or thread, for null).
 *
 * A plug-in catches every exception inside each entry point and returns
 * Exception with the exception's message, or for one without a message
 * "unknown <operation> exception" (for example "unknown open exception").
 */
OV_PLUGIN_EXPORT const char* plugin_info(void);

/*
 * Reads a file scan's cancel flag. The host stores the flag from another
 * thread as an atomic 32-bit value; reading it as a plain int would be a data
 * race, so plug-ins read it with this acquire load. A null flag never cancels.
 */
static inline int PluginCancelRequested(const volatile int32_t* cancel)
{
    return cancel != NULL && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

OV_PLUGIN_STATIC_ASSERT(sizeof(void*) == 8, "the plug-in interface is defined for 64-bit platforms");
OV_PLUGIN_STATIC_ASSERT(sizeof(PluginStatus) == 4, "PluginStatus is 32 bits");
OV_PLUGIN_STATIC_ASSERT(sizeof(FrameFormat) == 4, "FrameFormat is 32 bits");
OV_PLUGIN_STATIC_ASSERT(sizeof(PluginApiHeader) == 8, "table header is 8 bytes");
OV_PLUGIN_STATIC_ASSERT(sizeof(PluginOptionDescV1) == 72, "PluginOptionDescV1 is 72 bytes");
OV_PLUGIN_STATIC_ASSERT(offsetof(PluginOptionDescV1, key) == 0, "PluginOptionDescV1.key");
OV_PLUGIN_STATIC_ASSERT(offsetof(PluginOptionDescV1, label) == 8, "PluginOptionDescV1.label");
OV_PLUGIN_STATIC_ASSERT(offsetof(PluginOptionDescV1, type) == 16, "PluginOptionDescV1.type");
OV_PLUGIN_STATIC_ASSERT(offsetof(PluginOptionDescV1, default_json) == 24, "PluginOptionDescV1.default_json");
OV_PLUGIN_STATIC_ASSERT(offsetof(PluginOptionDescV1, min) == 32, "PluginOptionDescV1.min");
OV_PLUGIN_STATIC_ASSERT(offsetof(PluginOptionDescV1, max) == 40, "PluginOptionDescV1.max");
OV_PLUGIN_STATIC_ASSERT(offsetof(PluginOptionDescV1, step) == 48, "PluginOptionDescV1.step");
OV_PLUGIN_STATIC_ASSERT(offsetof(PluginOptionDescV1, values_json) == 56, "PluginOptionDescV1.values_json");
OV_PLUGIN_STATIC_ASSERT(offsetof(PluginOptionDescV1, flags) == 64, "PluginOptionDescV1.flags");

#endif /* ORVANTA_PLUGIN_API_V1_H */
