#pragma once
// The plain functions behind the FFmpeg camera plug-in's live slots. The
// adapters check arguments and state before calling them.

#include "plugins/cam_lumenflow/LumenflowContext.h"

namespace lumenflow {

// Running, or a capture thread that ended but was not joined yet.
bool IsBusy(const CamPluginCtx& ctx);

// Opens the source and decodes its first picture; false when either fails.
bool cam_plugin_open(CamPluginCtx& ctx, const char* source, int32_t width, int32_t height, int32_t fps);
// An open runs from cam_plugin_open until EndOpening, once its result is
// recorded (ctx.opening).
void EndOpening(CamPluginCtx& ctx);
// Starts the capture thread; false without an open decoder.
bool cam_plugin_start(CamPluginCtx& ctx, CamFrameCallback onFrame, void* user);
// The same, delivering each frame with its stamp (the decoded picture's
// best-effort timestamp in microseconds) and telling `onEvent` when the
// stream is lost or the file or pipe ends.
bool cam_plugin_start_timed(CamPluginCtx& ctx, CamTimedFrameCallback onFrame, CamStreamEventCallback onEvent,
                            void* user);
// The same, telling with each frame how long ago its packet arrived; a
// source format without stamps of its own gives frames without stamps.
bool cam_plugin_start_arrived(CamPluginCtx& ctx, CamArrivedFrameCallback onFrame, CamStreamEventCallback onEvent,
                              void* user);
// When it returns, no frame callback runs or follows.
void cam_plugin_stop(CamPluginCtx& ctx);
void cam_plugin_close(CamPluginCtx& ctx);

}  // namespace lumenflow
