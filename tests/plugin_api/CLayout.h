/* Functions of CLayout.c, the C11 compile of the plug-in headers. */
#ifndef ORVANTA_TEST_CLAYOUT_H
#define ORVANTA_TEST_CLAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "plugin_api/cam_plugin_api_v1.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the sizes and offsets C sees (order: see CLayout.c); returns how many. */
size_t OvCLayout(size_t* out, size_t capacity);
/* Fills a camera table the way a C plug-in would; returns create(NULL)'s status. */
uint32_t OvCCameraTable(CamPluginApiV1* api);
/* PluginCancelRequested() as compiled by C. */
int OvCCancelRequested(const volatile int32_t* cancel);
/* FrameFormat_GRAY8 as C sees it. */
int32_t OvCFormatCode(void);

#ifdef __cplusplus
}
#endif

#endif
