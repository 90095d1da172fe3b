/*
 * Draws gray star fields with known star positions, either from a given list or from a bright-star
 * catalog seen through a plate solution. GenerateStarField projects each catalog star bright
 * enough for the options to a pixel and passes the list to DrawStarField, which sorts it, drops
 * stars off the frame, renders the rest and records them as the truth. ProjectStar uses the same
 * projection chain, so its positions agree with the drawn ones. ExamplePlate and ScatteredStars
 * supply repeatable inputs.
 */
#include "support/StarField.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "catalog/SkyFitCatalog.h"
#include "support/SyntheticSky.h"

namespace ov::test {

double StarPeak(double vmag, const StarFieldOptions& options)
{
    // Five magnitudes are a factor of 100 in brightness. With a peak of 200 at magnitude 2, a star
    // of magnitude 4.5 gets 200 x 0.1 = 20.
    const double peak = options.peakAtMag2 * std::pow(10.0, -0.4 * (vmag - 2.0));
    // The cap keeps background plus peak at 250 or below, so bright stars stay under the 8-bit
    // limit of 255.
    return std::min(peak, 250.0 - options.background);
}

StarField DrawStarField(std::vector<FieldStar> stars, const StarFieldOptions& options)
{
    SkyOptions sky;
    sky.width = options.width;
    sky.height = options.height;
    sky.background = options.background;
    sky.noiseSigma = options.noiseSigma;
    sky.seed = options.seed;
    sky.starCount = 0;
    SyntheticSky synthetic(sky);

    StarField field;
    // Brightest first, with equal magnitudes left in input order, so the truth list has a
    // repeatable order.
    std::stable_sort(stars.begin(), stars.end(),
                     [](const FieldStar& a, const FieldStar& b) { return a.vmag < b.vmag; });
    for (FieldStar& star : stars) {
        // Written as a negated range test so that a NaN coordinate, which fails every comparison,
        // is skipped too. At width 640, x may be at most 639.
        if (!(star.x >= 0 && star.y >= 0 && star.x <= options.width - 1 && star.y <= options.height - 1))
            continue;
        star.peak = StarPeak(star.vmag, options);
        synthetic.AddStar({{star.x, star.y}, star.peak, options.psfSigma});
        field.truth.push_back(star);
    }

    const SkyFrame frame = synthetic.Frame(0);
    field.image.Recreate(static_cast<std::size_t>(options.width), static_cast<std::size_t>(options.height),
                         Simd::View<Simd::MiAllocator>::Gray8);
    // Copied row by row because the image's stride may be larger than its width.
    for (int y = 0; y < options.height; ++y)
        std::memcpy(field.image.data + static_cast<std::ptrdiff_t>(y) * field.image.stride, frame.Row(y),
                    static_cast<std::size_t>(options.width));
    return field;
}

namespace {

// The pointing carried to the context's time, as the chain needs it.
PlatePointingModel CarriedPointing(const PlateCalibSolution& solution, const ProjectionContext& context, double cx,
                                   double cy)
{
    PlatePointingModel carried;
    CorrectedPointingModel(solution.pointing, context, cx, cy, carried, &solution.distortion);
    return carried;
}

bool ProjectCarried(const PlatePointingModel& carried, const PlateCalibSolution& solution,
                    const ProjectionContext& context, double cx, double cy, double ra, double dec, double& x, double& y)
{
    double px = 0, py = 0;
    if (!SkyToPixelCorrected(carried, context, ra, dec, cx, cy, px, py))
        return false;
    // Distortion is applied to the offset from the image centre, so the centre is subtracted first
    // and added back afterwards.
    double dx = px - cx, dy = py - cy;
    ApplyDistortion(solution.distortion, cx, cy, dx, dy);
    x = cx + dx;
    y = cy + dy;
    return std::isfinite(x) && std::isfinite(y);
}

}  // namespace

PlateCalibSolution ExamplePlate(double arcsecPerPx, int width, int height, ProjectionContext& context)
{
    context.lat_rad = 50.0 * std::numbers::pi / 180;
    context.lon_rad = 10.0 * std::numbers::pi / 180;
    context.jd = 2461388.416667;
    PlateCalibSolution solution;
    solution.pointing.ra0_rad = 1.45;
    solution.pointing.dec0_rad = 0.05;
    solution.pointing.roll_rad = 0.3;
    solution.pointing.scale_x = solution.pointing.scale_y = arcsecPerPx;
    solution.converged = true;
    // This comes last because it is given the finished pointing and the context's place and time.
    NormalizePointingModel(solution.pointing, &context, width / 2.0, height / 2.0, &solution.distortion);
    return solution;
}

bool ProjectStar(const PlateCalibSolution& solution, const ProjectionContext& context, int width, int height, double ra,
                 double dec, double& x, double& y)
{
    const double cx = width / 2.0, cy = height / 2.0;
    // Success means that the star has a finite pixel position, not that it lies inside the image;
    // callers must check the bounds.
    return ProjectCarried(CarriedPointing(solution, context, cx, cy), solution, context, cx, cy, ra, dec, x, y);
}

std::vector<FieldStar> ScatteredStars(int count, int width, int height, uint64_t seed)
{
    uint64_t state = seed;
    const auto next = [&state] {
        // The multiplication wraps modulo 2^64 and the top 53 bits divided by 2^53 give a value
        // from 0 up to but not including 1. The same seed therefore gives the same stars.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    std::vector<FieldStar> stars;
    for (int i = 0; i < count; ++i) {
        FieldStar star;
        // A 5-pixel margin is kept: at width 640, x runs from 5 to just under 635.
        star.x = 5 + next() * (width - 10);
        star.y = 5 + next() * (height - 10);
        star.vmag = 1 + 6 * next();
        stars.push_back(star);
    }
    return stars;
}

StarField GenerateStarField(const PlateCalibSolution& solution, const ProjectionContext& context,
                            const StarFieldOptions& options)
{
    const double cx = options.width / 2.0, cy = options.height / 2.0;
    // The pointing is the same for the whole field, so it is carried to the context's time once
    // and not again for each star.
    const PlatePointingModel carried = CarriedPointing(solution, context, cx, cy);
    const CatalogView catalog = GetBsc5Catalog();
    std::vector<FieldStar> stars;
    for (uint64_t i = 0; i < catalog.count; ++i) {
        const CatalogStar& star = catalog.stars[i];
        if (!(star.vmag <= options.maxVmag))
            continue;
        FieldStar drawn;
        if (!ProjectCarried(carried, solution, context, cx, cy, star.ra_rad, star.dec_rad, drawn.x, drawn.y))
            continue;
        drawn.catalog_id = star.id;
        drawn.vmag = star.vmag;
        stars.push_back(drawn);
    }
    return DrawStarField(std::move(stars), options);
}

}  // namespace ov::test
