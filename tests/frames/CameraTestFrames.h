// Small synthetic-sky frames for the bundle tests.
#pragma once

#include <cstdint>

#include "support/SkyBundle.h"

namespace ov::test {

SkyFrame GraySky(int width, int height, uint64_t seed = 1);
SkyFrame BgrSky(int width, int height, uint64_t seed = 1);

}  // namespace ov::test
