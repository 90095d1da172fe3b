/* Compiles every plug-in header as C11 and reports what C sees of them, so
 * that the C++ test can check both languages agree on the layout. */
#include "plugin_api/plugin_api.h"

#include "CLayout.h"

size_t OvCLayout(size_t* out, size_t capacity)
{
    const size_t sizes[] = {
        sizeof(PluginApiHeader),
        sizeof(PluginOptionDescV1),
        sizeof(CamPluginApiV1),
        sizeof(VReaderPluginApiV1),
        sizeof(VReaderFrame),
        sizeof(ClsPluginApiV1),
        sizeof(ClsResult),
        sizeof(ClsItem),
        sizeof(DetPluginApiV1),
        sizeof(DetResult),
        sizeof(DetMeteor),
        sizeof(DetTrackPoint),
        sizeof(DetFrame),
        sizeof(VexpPluginApiV1),
        sizeof(VexpBeginRequest),
        sizeof(VexpFrame),
        sizeof(VexpResult),
        sizeof(SfsolvePluginApiV1),
        sizeof(SfsolveStarObs),
        sizeof(SfsolveCatalogStar),
        sizeof(SfsolveMatch),
        sizeof(SfsolveResidual),
        sizeof(SfsolveProjection),
        sizeof(SfsolveSolution),
        sizeof(SfsolveDistortionModel),
        offsetof(CamPluginApiV1, get_options),
        offsetof(SfsolvePluginApiV1, solve_pointing_fixed_scale),
        offsetof(DetMeteor, fps),
        offsetof(SfsolveSolution, photom_valid),
    };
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
