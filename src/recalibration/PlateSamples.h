#pragma once

// The two halves of comparing where two calibrations put the same sky:
// an image pixel taken to the true sky through one solution, and a seen sky
// position taken to the recorded pixel through another.

#include "skyfit/CalibrationStore.h"

namespace ov {

// True J2000 position of a recorded pixel: distortion removed around the
// centre, the plate inverted, refraction removed when the context asks for
// it. False when the position is not finite.
bool PixelToTrueSky(const PlateCalibSolution& solution, const ProjectionContext& context, double x, double y, double cx,
                    double cy, double& ra, double& dec);

// The position at which a true position is seen (refraction added when the
// context has a time and asks for refraction), as SkyToPixelCorrected
// projects it.
void SeenSky(const ProjectionContext& context, double& ra, double& dec);

// Recorded pixel of a seen position: plate projection, then distortion
// around the centre. False when the plate cannot show it or the pixel is
// not finite.
bool SeenSkyToPixel(const PlateCalibSolution& solution, double ra, double dec, double cx, double cy, double& x,
                    double& y);

}  // namespace ov
