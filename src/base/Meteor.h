// The meteor record: what the detector hands out for one detected meteor,
// and the row of the "meteor" table.
#pragma once

#include "base/DetectorFrame.h"
#include "simd/SimdGeometry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Simd::Motion {

// Records the detector hands to the rest of the station, kept apart from the
// detector's working state. Detector derives from this, so the station names
// them Detector::Meteor and Detector::MeteorRegion (include
// "detector/Detector.h" for those names).
struct DetectorRecords {
    using Rect = Simd::Rectangle<int64_t>;
    using Point = Simd::Point<int64_t>;

    // A copy of the scalar members of one moving region of a meteor's track.
    struct MeteorRegion {
        int32_t index = 0;  // region label (0 for plug-in meteors)
        Rect rect;          // region rectangle, detection pixels
        double time = 0.0;  // frame time of the region
        Point point;        // centre of rect
        int32_t bmax = 0;   // brightest grey value under the region
        int32_t bavg = 0;   // mean grey value
        int32_t bsum = 0;   // sum of grey values
        int32_t bcnt = 0;   // pixel count
    };

    // One detected meteor. Members marked "column" are the "meteor" table's
    // columns of the same name; the others live only in memory. Always held
    // by shared pointer; its frames keep the event's images alive.
    struct Meteor {
        bool monotonic = true;          // track passed the backtrack measure
        bool bboxCompact = false;       // accepted by the compact-box rule
        int32_t id = -1;                // column, primary key: event id
        int32_t camid = 0;              // column: camera id
        int32_t type = 0;               // column: meteor type
        int32_t group = 0;              // column: group number
        int32_t beginX = 0;             // column: first point, detection pixels
        int32_t beginY = 0;             // column
        int32_t endX = 0;               // column: last point, detection pixels
        int32_t endY = 0;               // column
        float fps = 0.0f;               // frame rate of the event frames; 0 = not set
        double beginRa = 0.0;           // column, radians
        double beginDec = 0.0;          // column, radians
        double endRa = 0.0;             // column, radians
        double endDec = 0.0;            // column, radians
        int32_t showerState = -1;       // column: -1 not associated
        int32_t showerIauNo = -1;       // column: -1 none
        std::string showerCode;         // column
        double showerScore = 0.0;       // column
        double showerSol = 0.0;         // column: solar longitude
        double showerRadiantSep = 0.0;  // column
        double showerRadiantRa = 0.0;   // column
        double showerRadiantDec = 0.0;  // column
        double pixelSpeed = 0.0;        // column: pixels a second, from a detector plug-in
        double magnitude = 99.0;        // column: 99 = not measured
        double eventTime = 0.0;         // column: time of the first region, seconds
        double duration = 0.0;          // column: seconds from the first to the last region
        double speed = 0.0;             // column: pixels a second, or arcseconds a second
        double length = 0.0;            // track length, detection pixels
        std::string picture;            // column: path of the saved image
        std::string video;              // column: path of the saved clip
        // Box around the track's regions in frame pixels; starts as an empty
        // accumulator whose left exceeds its right.
        Rect bbox{2147483647, 2147483647, -2147483647, -2147483647};
        std::vector<ovFramePtr> frames;   // event frames, oldest first
        std::vector<MeteorRegion> track;  // one record per region, in time order
        std::vector<uint8_t> thumbnail;   // column (BLOB): encoded event image
    };

    using MeteorPtr = std::shared_ptr<Meteor>;
    using MeteorList = std::vector<MeteorPtr>;
};

}  // namespace Simd::Motion
