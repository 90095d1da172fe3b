#pragma once

#include <string>

#include <fmt/format.h>

#include "config/Config.h"

namespace ov {

// How log lines name a camera: its name, else "cam" and its id ("cam3"),
// as the event folders of a camera without a name are named.
inline std::string CameraShownName(const CamCfg& cam)
{
    return cam.name.empty() ? fmt::format("cam{}", cam.id) : cam.name;
}

}  // namespace ov
