/* Compiles every plug-in header as C11 and reports what C sees of them, so
 * that the C++ test can check both languages agree on the layout. */
#include "plugin_api/plugin_api.h"

#include "CLayout.h"
#include "LayoutList.h"

size_t OvCLayout(size_t* out, size_t capacity)
{
    const size_t sizes[] = {OV_LAYOUT_LIST};
    const size_t count = sizeof(sizes) / sizeof(sizes[0]);
    for (size_t i = 0; i < count && i < capacity; ++i)
        out[i] = sizes[i];
    return count;
}

static PluginStatus NoCreate(CamPluginCtx** ctx)
{
    if (ctx == NULL)
        return PluginStatus_InvalidArgument;
    *ctx = NULL;
    return PluginStatus_Failed;
}

uint32_t OvCCameraTable(CamPluginApiV1* api)
{
    /* A table as a C plug-in writes it: designated initialisers, C names. */
    const CamPluginApiV1 table = {
        .struct_size = sizeof(CamPluginApiV1),
        .api_minor = OV_PLUGIN_API_MINOR,
        .create = NoCreate,
    };
    *api = table;
    return table.create(NULL);
}

int OvCCancelRequested(const volatile int32_t* cancel)
{
    return PluginCancelRequested(cancel);
}

int32_t OvCFormatCode(void)
{
    FrameFormat format = FrameFormat_GRAY8;
    return format;
}
