#include "recalibration/CalibrationRowCodec.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "skyfit/SkyFitDistortion.h"

namespace ov {

using nlohmann::json;

namespace {

constexpr double kDegPerRad = 180.0 / std::numbers::pi;

// The twelve pointing members with their keys, in record order.
template <class Pointing, class Visit>
void ForEachPointingMember(Pointing& p, Visit&& visit)
{
    visit("ra0_rad", p.ra0_rad);
    visit("dec0_rad", p.dec0_rad);
    visit("roll_rad", p.roll_rad);
    visit("scale_x", p.scale_x);
    visit("scale_y", p.scale_y);
    visit("ref_time_unix", p.ref_time_unix);
    visit("pos_angle_ref_rad", p.pos_angle_ref_rad);
    visit("rotation_from_horiz_rad", p.rotation_from_horiz_rad);
    visit("az_center_rad", p.az_center_rad);
    visit("alt_center_rad", p.alt_center_rad);
    visit("hour_angle_ref_rad", p.hour_angle_ref_rad);
    visit("f_scale_px_per_deg", p.f_scale_px_per_deg);
}

json PointingDocument(const PlatePointingModel& pointing)
{
    json out = json::object();
    ForEachPointingMember(pointing, [&](const char* key, double value) { out[key] = value; });
    return out;
}

json DistortionDocument(const DistortionModel& model)
{
    return json{{"type", model.type},
                {"params", model.params},
                {"params_fwd_x", model.params_fwd_x},
                {"params_fwd_y", model.params_fwd_y},
                {"params_rev_x", model.params_rev_x},
                {"params_rev_y", model.params_rev_y},
                {"equal_aspect", model.equal_aspect},
                {"force_distortion_centre", model.force_distortion_centre},
                {"asymmetry_corr", model.asymmetry_corr}};
}

// A distortion code: any JSON number, but one that fits a 32-bit signed
// integer; a larger one would be narrowed into some other valid code.
int32_t ReadDistortionType(const json& value)
{
    constexpr auto kMin = std::numeric_limits<int32_t>::min();
    constexpr auto kMax = std::numeric_limits<int32_t>::max();
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v <= static_cast<uint64_t>(kMax)) {
            return static_cast<int32_t>(v);
        }
    } else if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v >= kMin && v <= kMax) {
            return static_cast<int32_t>(v);
        }
    } else {
        const double v = value.get<double>();  // throws the library's type error for non-numbers
        if (v >= kMin && v < static_cast<double>(kMax) + 1.0) {
            return static_cast<int32_t>(v);
        }
    }
    throw std::out_of_range("distortion type is outside the 32-bit range");
}

template <class T>
void ReadIfPresent(const json& object, const char* key, T& target)
{
    if (const auto it = object.find(key); it != object.end()) {
        target = it->template get<T>();
    }
}

}  // namespace

std::string EncodeCalibrationParams(const PlateCalibSolution& solution)
{
    DistortionModel distortion = solution.distortion;
    NormalizeDistortionModel(distortion, 0.0, 0.0);
    const json document{{"distortion", DistortionDocument(distortion)},
                        {"pointing", PointingDocument(solution.pointing)}};
    return document.dump();
}

void ApplySolutionColumns(const PlateCalibSolution& solution, int32_t imageWidth, int32_t imageHeight,
                          CameraCalibration& row)
{
    const PlatePointingModel& p = solution.pointing;
    row.model = DistortionTypeName(solution.distortion.type);
    row.rms_px = solution.rms_px;
    row.rms_arcsec = solution.rms_arcsec;
    row.center_ra = p.ra0_rad;
    row.center_dec = p.dec0_rad;
    row.roll_deg = p.roll_rad * kDegPerRad;
    row.scale_x = p.scale_x;
    row.scale_y = p.scale_y;
    row.ref_time = p.ref_time_unix;
    row.inliers = solution.inliers;
    row.total = solution.total;
    row.mag_lev = solution.mag_lev;
    row.vignetting_coeff = solution.vignetting_coeff;
    row.mag_lev_stddev = solution.mag_lev_stddev;
    row.gamma_est = solution.gamma_est;
    row.color_term = solution.color_term;
    row.photom_valid = solution.photom_valid ? 1 : 0;
    row.image_width = imageWidth;
    row.image_height = imageHeight;
}

void ApplySnapshotToCalibration(const CalibrationSnapshot& snapshot, CameraCalibration& row)
{
    ApplySolutionColumns(snapshot.solution, snapshot.image_width, snapshot.image_height, row);
    row.params_json = EncodeCalibrationParams(snapshot.solution);
}

void LoadPointing(PlatePointingModel& pointing, const json& object)
{
    ForEachPointingMember(pointing, [&](const char* key, double& value) { ReadIfPresent(object, key, value); });
}

void LoadDistortion(DistortionModel& model, const json& object)
{
    if (const auto it = object.find("type"); it != object.end()) {
        model.type = ReadDistortionType(*it);
    }
    ReadIfPresent(object, "params", model.params);
    // The four sets default to empty: normalisation rebuilds them from `params`.
    for (auto [key, vector] :
         {std::pair{"params_fwd_x", &model.params_fwd_x}, std::pair{"params_fwd_y", &model.params_fwd_y},
          std::pair{"params_rev_x", &model.params_rev_x}, std::pair{"params_rev_y", &model.params_rev_y}}) {
        const auto it = object.find(key);
        *vector = it == object.end() ? std::vector<double>() : it->get<std::vector<double>>();
    }
    ReadIfPresent(object, "equal_aspect", model.equal_aspect);
    ReadIfPresent(object, "force_distortion_centre", model.force_distortion_centre);
    ReadIfPresent(object, "asymmetry_corr", model.asymmetry_corr);
    NormalizeDistortionModel(model, 0.0, 0.0);
}

CalibrationSnapshot SnapshotFromCalibrationRow(const CameraCalibration& row, int32_t imageWidth, int32_t imageHeight)
{
    CalibrationSnapshot snapshot;
    snapshot.camera_id = row.camera_id;
    snapshot.calibration_id = row.id;
    snapshot.image_width = imageWidth;
    snapshot.image_height = imageHeight;
    PlateCalibSolution& s = snapshot.solution;
    s.pointing = PlatePointingModel{};
    s.pointing.ra0_rad = row.center_ra;
    s.pointing.dec0_rad = row.center_dec;
    s.pointing.roll_rad = row.roll_deg / kDegPerRad;
    s.pointing.scale_x = row.scale_x;
    s.pointing.scale_y = row.scale_y;
    s.pointing.ref_time_unix = row.ref_time;
    s.pointing.f_scale_px_per_deg = 0.0;
    s.rms_px = row.rms_px;
    s.rms_arcsec = row.rms_arcsec;
    s.inliers = row.inliers;
    s.total = row.total;
    s.mag_lev = row.mag_lev;
    s.vignetting_coeff = row.vignetting_coeff;
    s.mag_lev_stddev = row.mag_lev_stddev;
    s.gamma_est = row.gamma_est;
    s.color_term = row.color_term;
    s.photom_valid = row.photom_valid != 0;
    s.converged = true;  // a stored calibration counts as converged

    if (row.params_json.empty()) {
        NormalizeDistortionModel(s.distortion, 0.0, 0.0);
        return snapshot;
    }
    const json parsed = json::parse(row.params_json);
    const auto solution = parsed.is_object() ? parsed.find("solution") : parsed.end();
    const json& document = solution != parsed.end() && solution->is_object() ? *solution : parsed;
    if (document.is_object()) {
        if (const auto it = document.find("pointing"); it != document.end() && it->is_object()) {
            LoadPointing(s.pointing, *it);
        }
        if (const auto it = document.find("distortion"); it != document.end() && it->is_object()) {
            LoadDistortion(s.distortion, *it);
            return snapshot;
        }
    }
    // The older form; reading a key of anything but an object fails here.
    const json type = document.value("distortion_type", json(0));
    s.distortion.type = ReadDistortionType(type);
    s.distortion.params = document.value("distortion_params", std::vector<double>());
    NormalizeDistortionModel(s.distortion, 0.0, 0.0);
    return snapshot;
}

}  // namespace ov
