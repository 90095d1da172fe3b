#pragma once
// The FFmpeg camera plug-in's file scan: a whole video file decoded on the
// caller's thread.

#include "plugins/cam_lumenflow/LumenflowContext.h"

namespace lumenflow {

// Decodes `path` in a context of its own, handing every picture to
// `onFrame`. Writes fps, frame count and birth time (each when not null)
// before the first picture. 0 when the file was opened (read to its end or
// cancelled), -1 when it could not be opened (nothing written or reported;
// `failure` says why).
int cam_plugin_scan_file(const char* path, CamFrameCallback onFrame, void* frameUser, CamProgressCallback onProgress,
                         void* progressUser, const volatile int32_t* cancel, double* fps, int64_t* frameCount,
                         int64_t* birthTime, std::string& failure);

}  // namespace lumenflow
