#pragma once

// Camera mode: the station's normal life. Starts the recalibration service,
// every configured camera with its detection mask, the web server and the
// memory monitor; then the main thread processes the cameras' meteors until
// SIGTERM or SIGINT, and the station shuts down in a fixed order without
// losing an event.

#include "app/StartUp.h"
#include "camera/Cam.h"
#include "config/Config.h"

namespace ov {

// The whole mode over the objects of the start-up sequence, on the main
// thread. Returns the exit status, 0. `config` carries each fallback camera
// type afterwards.
int RunCameraMode(StationCore& core, Config& config, MeteorQueue& queue);

}  // namespace ov
