#pragma once

// Where a meteor lies in its event's stack image, for leaving it out of the
// star measurements.

#include <cstdint>
#include <vector>

#include "simd/SimdGeometry.h"

namespace ov {

// The meteor's bounding box (left, top, right, bottom) and one point per
// entry of its track, in stack pixels.
struct EventMaskGeometry {
    Simd::Rectangle<int64_t> bounding_box;
    std::vector<Simd::Point<int64_t>> track_points;
};

}  // namespace ov
