/*
 * Maps image pixels to sky positions and back through a plate solution; refraction acts only on
 * the sky side, so going to pixels takes SeenSky first, then SeenSkyToPixel.
 */
#include "recalibration/PlateSamples.h"

#include <cmath>

#include "skyfit/SkyFitAstrometry.h"

namespace ov {

bool PixelToTrueSky(const PlateCalibSolution& s, const ProjectionContext& context, double x, double y, double cx,
                    double cy, double& ra, double& dec)
{
    double dx = x - cx, dy = y - cy;
    // The pointing model knows only undistorted pixels, so distortion comes off before it here and
    // goes on after it in SeenSkyToPixel.
    RemoveDistortion(s.distortion, cx, cy, dx, dy);
    PixelToSky(s.pointing, dx + cx, dy + cy, cx, cy, ra, dec);
    if (context.refraction)
        RemoveRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, ra, dec);
    return std::isfinite(ra) && std::isfinite(dec);
}

void SeenSky(const ProjectionContext& context, double& ra, double& dec)
{
    // Without a positive time the position stays unrefracted.
    if (context.jd > 0.0 && context.refraction)
        ApplyRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, ra, dec);
}

bool SeenSkyToPixel(const PlateCalibSolution& s, double ra, double dec, double cx, double cy, double& x, double& y)
{
    double px = 0.0, py = 0.0;
    if (!SkyToPixel(s.pointing, ra, dec, cx, cy, px, py))
        return false;
    double dx = px - cx, dy = py - cy;
    ApplyDistortion(s.distortion, cx, cy, dx, dy);
    x = dx + cx;
    y = dy + cy;
    // Unlike the early return, a failure here has already overwritten x and y.
    return std::isfinite(x) && std::isfinite(y);
}

}  // namespace ov
