#pragma once

// Conversions between the system's plate solution and distortion model and
// the fixed-layout records a plate-solver plug-in takes.

#include "plugin_api/sfsolve_plugin_api_v1.h"
#include "skyfit/CalibrationStore.h"

namespace ov {

struct SkyFitSolverPluginCodec {
    // The wire form; every reserved byte is zero. Coefficients beyond 32 in
    // `params` and beyond 16 in a directional vector are dropped.
    static SfsolveSolution ToPlugin(const PlateCalibSolution& solution);
    // Back from the wire: a count of 0 or less is an empty vector, a count
    // beyond the array is cut to it; a non-zero boolean byte is true.
    static PlateCalibSolution ToInternal(const SfsolveSolution& wire);
    static DistortionModel ToInternal(const SfsolveDistortionModel& wire);
};

}  // namespace ov
