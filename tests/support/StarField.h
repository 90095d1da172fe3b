#pragma once

// Star fields for the sky-fit tests: stars drawn as Gaussian spots, with
// fluxes from their magnitudes, on the synthetic sky's noisy background,
// together with the truth of where each one was drawn. Deterministic for a
// seed.

#include <cstdint>
#include <vector>

#include "simd/SimdView.h"
#include "skyfit/CalibrationStore.h"
#include "skyfit/SkyFitProjection.h"

namespace ov::test {

// One drawn star: catalogue id (-1 when none), centre in pixels (pixel
// (i, j) centred at (i, j)), V magnitude, peak above the background.
struct FieldStar {
    int32_t catalog_id = -1;
    double x = 0.0;
    double y = 0.0;
    double vmag = 99.0;
    double peak = 0.0;
};

struct StarFieldOptions {
    int width = 1920;
    int height = 1080;
    uint8_t background = 20;
    double noiseSigma = 3.0;
    double psfSigma = 1.3;  // Gaussian sigma of every star, pixels
    double maxVmag = 6.5;   // fainter catalogue stars are left out
    // Peak above the background of a star of magnitude 2; every magnitude
    // fainter divides it by 10^0.4. Peaks are capped below saturation.
    double peakAtMag2 = 200.0;
    uint64_t seed = 1;
};

struct StarField {
    Simd::View<Simd::MiAllocator> image;  // 8-bit gray
    std::vector<FieldStar> truth;         // the stars drawn, brightest first
};

// Peak above the background the field gives a star of `vmag`.
double StarPeak(double vmag, const StarFieldOptions& options);

// Draws the stars at their own positions (those whose centre lies outside
// the image are dropped); fills in each star's peak from its magnitude.
StarField DrawStarField(std::vector<FieldStar> stars, const StarFieldOptions& options);

// `count` stars of magnitudes 1 to 7 at pseudo-random positions at least
// 5 px inside a width x height image; the same for the same seed.
std::vector<FieldStar> ScatteredStars(int count, int width, int height, uint64_t seed);

// Projects the compiled-in catalogue (V <= maxVmag) through the solution at
// the context's site and time: the pointing carried to that time with
// CorrectedPointingModel, SkyToPixelCorrected, then ApplyDistortion about the
// image centre (half the width and height). Draws the stars that land on the
// image; the truth holds their catalogue ids and positions.
StarField GenerateStarField(const PlateCalibSolution& solution, const ProjectionContext& context,
                            const StarFieldOptions& options);

// A plate of `arcsecPerPx` for a width x height image: a camera at 50 N,
// 10 E on 2026-12-13 at 22:00 UTC pointing near Orion, no distortion.
// Fills `context` with that site and time.
PlateCalibSolution ExamplePlate(double arcsecPerPx, int width, int height, ProjectionContext& context);

// The pixel position of a sky position through the same chain; false when it
// does not project.
bool ProjectStar(const PlateCalibSolution& solution, const ProjectionContext& context, int width, int height, double ra,
                 double dec, double& x, double& y);

}  // namespace ov::test
