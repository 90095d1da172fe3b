#pragma once

// Lens distortion models of a camera calibration: the record, its canonical
// form and the mapping between ideal and distorted pixel offsets.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov {

// Distortion model codes as every record and JSON document carries them.
inline constexpr int32_t kDistortionPointingOnly = 0;
inline constexpr int32_t kDistortionRadial3 = 1;
inline constexpr int32_t kDistortionRadial5 = 2;
inline constexpr int32_t kDistortionPoly3Radial = 3;
inline constexpr int32_t kDistortionPoly3Radial3 = 4;
inline constexpr int32_t kDistortionPoly3Radial5 = 5;

// How the optics bend the image. The forward set maps measured (distorted)
// offsets to ideal ones, the reverse set ideal offsets to distorted ones;
// `params` is the older single-vector layout, rebuilt from the two sets by
// normalisation. Radial types use only the x vectors.
struct DistortionModel {
    int32_t type = kDistortionPointingOnly;
    std::vector<double> params;
    std::vector<double> params_fwd_x;
    std::vector<double> params_fwd_y;
    std::vector<double> params_rev_x;
    std::vector<double> params_rev_y;
    bool equal_aspect = true;
    bool force_distortion_centre = false;
    bool asymmetry_corr = false;
};

// The name of a model code as people read it ("radial3", ...); every code
// other than 1 to 5 is "pointing_only".
const char* DistortionTypeName(int32_t type);

// Coefficients per set for the model's type and flags (0 for type 0 and
// unknown types).
std::size_t DistortionParamCount(const DistortionModel& model);

// Resets the coefficient sets to the neutral model of the type. `hx`, `hy`
// are the image half-sizes; `keepCentre` keeps the distortion centre (radial)
// or constant terms (polynomial) the model already had.
void InitializeDistortionModel(DistortionModel& model, double hx, double hy, bool keepCentre);

// Canonicalises a loaded model: fills missing sets from their partners or
// from the compact `params`, brings every set to the type's length and
// rebuilds `params`. Normalising a normalised model changes nothing.
void NormalizeDistortionModel(DistortionModel& model, double hx, double hy);

// Ideal offset from the plate centre to the distorted (recorded) offset.
// A model that cannot be used leaves the offset unchanged.
void ApplyDistortion(const DistortionModel& model, double hx, double hy, double& x, double& y);

// Distorted (measured) offset from the plate centre to the ideal offset.
void RemoveDistortion(const DistortionModel& model, double hx, double hy, double& x, double& y);

}  // namespace ov
