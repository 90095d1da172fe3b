// The lower convex hull of points taken in rising order of their stamps.
#pragma once

#include <cstddef>
#include <cstdint>

// Adds point `index` of `points` (each with a `stamp` and an `arrival`),
// whose stamps rise, to the lower hull of the points before it: a point
// that the new one leaves above the segment from the one before it is no
// longer on the hull.
template <typename P>
void PushLowerHull(const P* points, uint16_t* hull, std::size_t& size, std::size_t index)
{
    const P& c = points[index];
    while (size >= 2) {
        const P& o = points[hull[size - 2]];
        const P& a = points[hull[size - 1]];
        const double cross =
            (a.stamp - o.stamp) * (c.arrival - o.arrival) - (a.arrival - o.arrival) * (c.stamp - o.stamp);
        if (cross > 0.0)
            break;
        --size;
    }
    hull[size++] = static_cast<uint16_t>(index);
}
