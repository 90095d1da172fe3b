/* The sizes and offsets both language builds report, listed once so that
 * the C and the C++ side of the layout test cannot drift apart. Include
 * after the plug-in headers; expands to a comma-separated list. */
#ifndef ORVANTA_TEST_LAYOUT_LIST_H
#define ORVANTA_TEST_LAYOUT_LIST_H

#define OV_LAYOUT_LIST                                                                                            \
    sizeof(PluginApiHeader), sizeof(PluginOptionDescV1), sizeof(CamPluginApiV1), sizeof(VReaderPluginApiV1),      \
        sizeof(VReaderFrame), sizeof(ClsPluginApiV1), sizeof(ClsResult), sizeof(ClsItem), sizeof(DetPluginApiV1), \
        sizeof(DetResult), sizeof(DetMeteor), sizeof(DetTrackPoint), sizeof(DetFrame), sizeof(VexpPluginApiV1),   \
        sizeof(VexpBeginRequest), sizeof(VexpFrame), sizeof(VexpResult), sizeof(SfsolvePluginApiV1),              \
        sizeof(SfsolveStarObs), sizeof(SfsolveCatalogStar), sizeof(SfsolveMatch), sizeof(SfsolveResidual),        \
        sizeof(SfsolveProjection), sizeof(SfsolveSolution), sizeof(SfsolveDistortionModel),                       \
        offsetof(CamPluginApiV1, get_options), offsetof(SfsolvePluginApiV1, solve_pointing_fixed_scale),          \
        offsetof(DetMeteor, fps), offsetof(SfsolveSolution, photom_valid), offsetof(CamPluginApiV1, start_timed)

#endif
