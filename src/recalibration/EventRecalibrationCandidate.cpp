#include "recalibration/EventRecalibrationCandidate.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "recalibration/PlateSamples.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"

namespace ov {
namespace candidate_detail {
namespace {

constexpr double kFullTurn = 6.283185307179586;
constexpr double kRightAngle = 1.5707963267948966;

bool AllFinite(std::initializer_list<double> values)
{
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

bool ValidCatalog(CatalogView view)
{
    if (!view.stars || view.count == 0)
        return false;
    std::unordered_set<int32_t> ids;
    ids.reserve(static_cast<std::size_t>(view.count));
    for (uint64_t i = 0; i < view.count; ++i) {
        const CatalogStar& star = view.stars[i];
        if (star.id < 0)
            return false;
        if (!(std::isfinite(star.ra_rad) && star.ra_rad >= 0.0 && star.ra_rad < kFullTurn))
            return false;
        if (!(std::isfinite(star.dec_rad) && std::fabs(star.dec_rad) <= kRightAngle))
            return false;
        if (!std::isfinite(star.vmag) || !std::isfinite(star.bv))
            return false;
        if (!ids.insert(star.id).second)
            return false;
    }
    return true;
}

bool BuildSeed(const CalibrationSnapshot& base, double eventTime, const ProjectionContext& context,
               PlateCalibSolution& seed)
{
    seed = base.solution;
    const PlatePointingModel& from = base.solution.pointing;
    CorrectedPointingModel(from, context, base.image_width * 0.5, base.image_height * 0.5, seed.pointing,
                           &seed.distortion);
    seed.pointing.scale_x = from.scale_x;
    seed.pointing.scale_y = from.scale_y;
    seed.pointing.f_scale_px_per_deg = from.f_scale_px_per_deg;
    seed.pointing.ref_time_unix = eventTime;
    return FiniteSolution(seed);
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

double Rms(const std::vector<double>& radialErrors)
{
    if (radialErrors.empty())
        return 0.0;
    double scale = 0.0, sum = 1.0;
    for (double v : radialErrors) {
        if (v == 0.0)
            continue;
        const double a = std::fabs(v);
        if (scale < a) {
            sum = 1.0 + sum * (scale / a) * (scale / a);
            scale = a;
        } else {
            sum += (a / scale) * (a / scale);
        }
    }
    if (scale == 0.0)
        return 0.0;
    return scale * std::sqrt(sum / static_cast<double>(radialErrors.size()));
}

double P90(const std::vector<double>& radialErrors)
{
    if (radialErrors.empty())
        return 0.0;
    std::vector<double> sorted = radialErrors;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const std::size_t index = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n))) - 1;
    return sorted[std::min(index, n - 1)];
}

bool MappingShifts(const CalibrationSnapshot& active, const PlateCalibSolution& candidate,
                   const ProjectionContext& context, double& centerShift, double& edgeShift)
{
    const double w = active.image_width, h = active.image_height;
    const double cx = w * 0.5, cy = h * 0.5;
    PlateCalibSolution base = active.solution;
    CorrectedPointingModel(active.solution.pointing, context, cx, cy, base.pointing, &active.solution.distortion);
    base.pointing.scale_x = active.solution.pointing.scale_x;
    base.pointing.scale_y = active.solution.pointing.scale_y;
    base.pointing.f_scale_px_per_deg = active.solution.pointing.f_scale_px_per_deg;
    base.pointing.ref_time_unix = candidate.pointing.ref_time_unix;
    if (!FiniteSolution(base))
        return false;

    centerShift = 0.0;
    edgeShift = 0.0;
    const double px[5] = {cx, 0.0, w - 1.0, 0.0, w - 1.0};
    const double py[5] = {cy, 0.0, 0.0, h - 1.0, h - 1.0};
    for (int i = 0; i < 5; ++i) {
        double ra = 0.0, dec = 0.0, x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
        if (!PixelToTrueSky(base, context, px[i], py[i], cx, cy, ra, dec))
            return false;
        SeenSky(context, ra, dec);
        if (!SeenSkyToPixel(base, ra, dec, cx, cy, x1, y1) || !SeenSkyToPixel(candidate, ra, dec, cx, cy, x2, y2))
            return false;
        const double s = std::hypot(x2 - x1, y2 - y1);
        if (!std::isfinite(s))
            return false;
        if (i == 0)
            centerShift = s;
        else
            edgeShift = std::max(edgeShift, s);
    }
    return true;
}

bool RenderToFormalEvent(const PlateCalibSolution& solved, const ProjectionContext& context, double cx, double cy,
                         PlateCalibSolution& formal)
{
    PlateCalibSolution o = solved;
    PlatePointingModel& p = o.pointing;
    // The solved centre is where the sky is seen; the stored one carries no refraction.
    RemoveRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, p.ra0_rad, p.dec0_rad);
    p.ra0_rad = WrapTo(p.ra0_rad, kFullTurn);
    if (!std::isfinite(p.ra0_rad) || !std::isfinite(p.dec0_rad))
        return false;
    p.ref_time_unix = solved.pointing.ref_time_unix;
    p.pos_angle_ref_rad = p.roll_rad;

    // The roll that carries to the seen roll.
    PlatePointingModel carried;
    for (int i = 0; i < 8; ++i) {
        CorrectedPointingModel(p, context, cx, cy, carried, &o.distortion);
        const double delta = std::remainder(solved.pointing.roll_rad - carried.roll_rad, kFullTurn);
        p.roll_rad = std::remainder(p.roll_rad + delta, kFullTurn);
        p.pos_angle_ref_rad = p.roll_rad;
        if (i < 7 && std::fabs(delta) <= 1e-12)
            break;
    }

    CorrectedPointingModel(p, context, cx, cy, carried, &o.distortion);
    const bool reproduced = std::fabs(std::remainder(carried.ra0_rad - solved.pointing.ra0_rad, kFullTurn)) <= 1e-10 &&
                            std::fabs(carried.dec0_rad - solved.pointing.dec0_rad) <= 1e-10 &&
                            std::fabs(std::remainder(carried.roll_rad - solved.pointing.roll_rad, kFullTurn)) <= 1e-10;
    if (!reproduced || !FiniteSolution(o))
        return false;
    formal = o;
    return true;
}

bool DistributedCells(const std::set<int32_t>& cells, std::size_t minimum)
{
    if (cells.empty() || cells.size() < minimum)
        return false;
    std::set<int32_t> rows, columns;
    for (int32_t cell : cells) {
        rows.insert(cell / 3);
        columns.insert(cell % 3);
    }
    return rows.size() >= 2 && columns.size() >= 2;
}

bool FiniteVector(const std::vector<double>& values)
{
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool SolutionInRange(const PlateCalibSolution& s, bool selectionRules)
{
    const PlatePointingModel& p = s.pointing;
    if (!(std::isfinite(p.ra0_rad) && p.ra0_rad >= 0.0 && p.ra0_rad < kFullTurn))
        return false;
    if (!(std::isfinite(p.dec0_rad) && std::fabs(p.dec0_rad) <= kRightAngle))
        return false;
    if (!std::isfinite(p.roll_rad))
        return false;
    if (!(std::isfinite(p.scale_x) && p.scale_x > 0.0 && std::isfinite(p.scale_y) && p.scale_y > 0.0))
        return false;
    if (!AllFinite({p.ref_time_unix, p.pos_angle_ref_rad, p.rotation_from_horiz_rad, p.az_center_rad, p.alt_center_rad,
                    p.hour_angle_ref_rad, p.f_scale_px_per_deg}))
        return false;
    if (selectionRules && !(p.f_scale_px_per_deg > 0.0))
        return false;
    const DistortionModel& d = s.distortion;
    if (static_cast<uint32_t>(d.type) > 5u)
        return false;
    if (!FiniteVector(d.params) || !FiniteVector(d.params_fwd_x) || !FiniteVector(d.params_fwd_y) ||
        !FiniteVector(d.params_rev_x) || !FiniteVector(d.params_rev_y))
        return false;
    if (selectionRules && (!(s.rms_px >= 0.0) || !(s.rms_arcsec >= 0.0)))
        return false;
    return AllFinite(
        {s.rms_px, s.rms_arcsec, s.mag_lev, s.vignetting_coeff, s.mag_lev_stddev, s.gamma_est, s.color_term});
}

bool FiniteSolution(const PlateCalibSolution& s)
{
    return SolutionInRange(s, false);
}

bool SameLensAndPhotometry(const PlateCalibSolution& a, const PlateCalibSolution& b)
{
    const PlatePointingModel& pa = a.pointing;
    const PlatePointingModel& pb = b.pointing;
    const DistortionModel& da = a.distortion;
    const DistortionModel& db = b.distortion;
    return pa.scale_x == pb.scale_x && pa.scale_y == pb.scale_y && pa.f_scale_px_per_deg == pb.f_scale_px_per_deg &&
           da.type == db.type && da.params == db.params && da.params_fwd_x == db.params_fwd_x &&
           da.params_fwd_y == db.params_fwd_y && da.params_rev_x == db.params_rev_x &&
           da.params_rev_y == db.params_rev_y && da.equal_aspect == db.equal_aspect &&
           da.force_distortion_centre == db.force_distortion_centre && da.asymmetry_corr == db.asymmetry_corr &&
           a.mag_lev == b.mag_lev && a.vignetting_coeff == b.vignetting_coeff && a.mag_lev_stddev == b.mag_lev_stddev &&
           a.gamma_est == b.gamma_est && a.color_term == b.color_term && a.photom_valid == b.photom_valid;
}

bool FixedFieldsEqual(const PlateCalibSolution& a, const PlateCalibSolution& b)
{
    return a.pointing.ref_time_unix == b.pointing.ref_time_unix && SameLensAndPhotometry(a, b);
}

bool MetricsInRange(const CandidateMetrics& m, bool cellRatiosAtMostOne)
{
    auto figure = [](double v) { return std::isfinite(v) && v >= 0.0; };
    if (m.expected_star_count < 0 || m.match_count < 0 || m.inlier_count < 0 || m.inlier_count > m.match_count)
        return false;
    if (m.grid_cell_count < 0 || m.grid_cell_count > 9 || !figure(m.inlier_ratio) || !(m.inlier_ratio <= 1.0))
        return false;
    if (!figure(m.train_rms_px) || !figure(m.base_validation_rms_px) || !figure(m.validation_rms_px) ||
        !figure(m.validation_p90_px))
        return false;
    if (!std::isfinite(m.validation_max_px) || !(m.validation_max_px >= m.validation_p90_px))
        return false;
    if (!figure(m.center_shift_px) || !figure(m.edge_shift_px) || !std::isfinite(m.rank_score))
        return false;
    int64_t expected = 0, matched = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        if (m.cell_expected[i] < 0 || m.cell_matched[i] < 0 || !figure(m.cell_match_ratio[i]))
            return false;
        if (cellRatiosAtMostOne && !(m.cell_match_ratio[i] <= 1.0))
            return false;
        expected += m.cell_expected[i];
        matched += m.cell_matched[i];
    }
    return expected == m.expected_star_count && matched == m.match_count;
}

bool FiniteMetrics(const CandidateMetrics& m)
{
    return MetricsInRange(m, true);
}

}  // namespace candidate_detail
}  // namespace ov
