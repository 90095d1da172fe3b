// The detector's options as a camera sets them by default at 25 frames a
// second, for the tests that run the detector as a camera does.
#pragma once

#include "detector/Options.h"

namespace Simd::Motion {

inline Options CameraOptions()
{
    Options options;
    options.DurationLimit = 5;
    options.PixelSpeedLimit = 15;
    options.MinLength = 5;
    options.LinkAngleThreshold = 45;
    options.StrictConnectivity = true;
    options.MaxDetectSize = 0;
    options.FrameBufferCount = 25;
    options.TrackingTrajectoryMax = 75;
    return options;
}

}  // namespace Simd::Motion
