#pragma once

// Publishing a camera's detection mask for event processing, in camera mode
// and file-scan mode alike.

#include "camera/Cam.h"
#include "config/Config.h"
#include "frames/CameraMaskSnapshotStore.h"

namespace ov {

// The mask to publish for a live camera: a copy of an 8-bit gray mask with
// every pixel above 127 made 255 and every other 0; a view of the mask itself
// when it is not 8-bit gray, has no pixels, or the copy cannot be made.
Cam::Image BinarizedMask(const Cam::Image& mask);

// Publishes `mask` as the camera's snapshot: erases the camera's entry when
// there is no mask (silently) or the mask is invalid (warned about as
// "<label> '<name>' mask is invalid"); a refused copy keeps the previous
// snapshot, with a warning.
void PublishCameraMask(::CameraMaskSnapshotStore& store, const CamCfg& camera, const Cam::Image& mask,
                       const char* label);

}  // namespace ov
