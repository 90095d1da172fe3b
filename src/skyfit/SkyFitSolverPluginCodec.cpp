/*
 * Translates plate solutions between the system's vector-based records and the plug-in's fixed
 * arrays, one field at a time and in both directions. Each coefficient vector crosses as an array
 * plus its own count: PutArray fills the pair on the way out, GetArray rebuilds the vector on the
 * way back. Nothing checks that the two directions agree, so a field added to one must be added to
 * the other or it is lost on a round trip. No state is kept, and each result is an independent
 * copy.
 */
#include "skyfit/SkyFitSolverPluginCodec.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ov {
namespace {

// Writes up to `capacity` values into a zeroed fixed array; returns the count.
template <std::size_t N>
int32_t PutArray(const std::vector<double>& values, double (&out)[N])
{
    // The returned count is what was stored, not what was offered: 40 values for a 32-slot array
    // store 32 and return 32, so a reader never runs past the array.
    const std::size_t count = std::min(values.size(), N);
    std::copy_n(values.begin(), count, out);
    return static_cast<int32_t>(count);
}

// N is deduced from the array argument, so the limit follows the record's declaration when an
// array there changes size.
template <std::size_t N>
std::vector<double> GetArray(int32_t count, const double (&in)[N])
{
    // This test has to come before the cast: a count of -1 turned into size_t would be huge, and
    // the minimum below would then yield all N slots.
    if (count <= 0)
        return {};
    const std::size_t n = std::min(static_cast<std::size_t>(count), N);
    return std::vector<double>(in, in + n);
}

}  // namespace

SfsolveSolution SkyFitSolverPluginCodec::ToPlugin(const PlateCalibSolution& s)
{
    SfsolveSolution w;
    // PutArray writes just the slots it has values for, so the unused tails of the arrays owe
    // their zeros to this call, as do reserved bytes. It must stay ahead of the assignments.
    std::memset(&w, 0, sizeof(w));
    const PlatePointingModel& p = s.pointing;
    w.ra0_rad = p.ra0_rad;
    w.dec0_rad = p.dec0_rad;
    w.roll_rad = p.roll_rad;
    w.scale_x = p.scale_x;
    w.scale_y = p.scale_y;
    w.ref_time_unix = p.ref_time_unix;
    w.pos_angle_ref_rad = p.pos_angle_ref_rad;
    w.rotation_from_horiz_rad = p.rotation_from_horiz_rad;
    w.az_center_rad = p.az_center_rad;
    w.alt_center_rad = p.alt_center_rad;
    w.hour_angle_ref_rad = p.hour_angle_ref_rad;
    w.f_scale_px_per_deg = p.f_scale_px_per_deg;

    const DistortionModel& d = s.distortion;
    SfsolveDistortionModel& wd = w.distortion;
    wd.type = d.type;
    // The count travels beside the array because zero is a legitimate coefficient; the end of the
    // data can't be read from the values.
    wd.param_count = PutArray(d.params, wd.params);
    wd.fwd_x_count = PutArray(d.params_fwd_x, wd.params_fwd_x);
    wd.fwd_y_count = PutArray(d.params_fwd_y, wd.params_fwd_y);
    wd.rev_x_count = PutArray(d.params_rev_x, wd.params_rev_x);
    wd.rev_y_count = PutArray(d.params_rev_y, wd.params_rev_y);
    wd.equal_aspect = d.equal_aspect ? 1 : 0;
    wd.force_distortion_centre = d.force_distortion_centre ? 1 : 0;
    wd.asymmetry_corr = d.asymmetry_corr ? 1 : 0;

    w.rms_px = s.rms_px;
    w.rms_arcsec = s.rms_arcsec;
    w.inliers = s.inliers;
    w.total = s.total;
    w.converged = s.converged ? 1 : 0;
    w.mag_lev = s.mag_lev;
    w.vignetting_coeff = s.vignetting_coeff;
    w.mag_lev_stddev = s.mag_lev_stddev;
    w.gamma_est = s.gamma_est;
    w.color_term = s.color_term;
    w.photom_valid = s.photom_valid ? 1 : 0;
    return w;
}

DistortionModel SkyFitSolverPluginCodec::ToInternal(const SfsolveDistortionModel& w)
{
    DistortionModel d;
    d.type = w.type;
    d.params = GetArray(w.param_count, w.params);
    d.params_fwd_x = GetArray(w.fwd_x_count, w.params_fwd_x);
    d.params_fwd_y = GetArray(w.fwd_y_count, w.params_fwd_y);
    d.params_rev_x = GetArray(w.rev_x_count, w.params_rev_x);
    d.params_rev_y = GetArray(w.rev_y_count, w.params_rev_y);
    d.equal_aspect = w.equal_aspect != 0;
    d.force_distortion_centre = w.force_distortion_centre != 0;
    d.asymmetry_corr = w.asymmetry_corr != 0;
    return d;
}

PlateCalibSolution SkyFitSolverPluginCodec::ToInternal(const SfsolveSolution& w)
{
    PlateCalibSolution s;
    PlatePointingModel& p = s.pointing;
    p.ra0_rad = w.ra0_rad;
    p.dec0_rad = w.dec0_rad;
    p.roll_rad = w.roll_rad;
    p.scale_x = w.scale_x;
    p.scale_y = w.scale_y;
    p.ref_time_unix = w.ref_time_unix;
    p.pos_angle_ref_rad = w.pos_angle_ref_rad;
    p.rotation_from_horiz_rad = w.rotation_from_horiz_rad;
    p.az_center_rad = w.az_center_rad;
    p.alt_center_rad = w.alt_center_rad;
    p.hour_angle_ref_rad = w.hour_angle_ref_rad;
    p.f_scale_px_per_deg = w.f_scale_px_per_deg;
    // The distortion part goes through the other overload, so a model converted alone and one
    // inside a solution follow the same rules.
    s.distortion = ToInternal(w.distortion);
    s.rms_px = w.rms_px;
    s.rms_arcsec = w.rms_arcsec;
    s.inliers = w.inliers;
    s.total = w.total;
    s.converged = w.converged != 0;
    s.mag_lev = w.mag_lev;
    s.vignetting_coeff = w.vignetting_coeff;
    s.mag_lev_stddev = w.mag_lev_stddev;
    s.gamma_est = w.gamma_est;
    s.color_term = w.color_term;
    s.photom_valid = w.photom_valid != 0;
    return s;
}

}  // namespace ov
