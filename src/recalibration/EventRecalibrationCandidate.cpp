/*
 * Fits a new pointing of the active calibration to the stars measured in one event's image,
 * holding lens, scale and photometry fixed, and answers either a qualified candidate or the reason
 * it was turned down. BuildEventRecalibrationCandidate runs the stages of one CandidateBuild in
 * order and stops at the first that fails. The active solution is carried to the event as a seed,
 * catalogue stars are projected through it and matched to observations, and some matches are
 * reserved for validation before the first fit. Solved pointings describe the sky as seen,
 * refraction included; RenderToFormalEvent turns them into the stored form, in which the final
 * residuals are measured.
 */
#include "recalibration/EventRecalibrationCandidate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/StationCfg.h"
#include "recalibration/PlateSamples.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"

namespace ov {
namespace candidate_detail {
namespace {

// 2 pi and pi/2 in radians, the limits for right ascension and declination.
constexpr double kFullTurn = 6.283185307179586;
constexpr double kRightAngle = 1.5707963267948966;

// Stars predicted slightly outside the frame are kept, since a small pointing error can put a star
// there whose image lies inside. PopulateGrid leaves them out of its expected stars.
constexpr double kProjectionMarginPx = 12.0;
// Larger magnitudes are fainter; a star of exactly 6.5 is still projected.
constexpr float kFaintestProjected = 6.5f;

bool AllFinite(std::initializer_list<double> values)
{
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

std::vector<double> RadialErrors(const std::vector<ResidualSample>& samples)
{
    std::vector<double> values;
    values.reserve(samples.size());
    for (const ResidualSample& sample : samples)
        values.push_back(sample.radial_error_px);
    return values;
}

// The pixel nearest a coordinate (halves away from zero), clamped into
// [0, size - 1]; a NaN gives 0.
int64_t NearestPixel(double v, int size)
{
    // The negated test below sends NaN to 0 together with the negatives. For size 10, 9.6 rounds
    // to 10 and is held at 9, and -0.4 gives 0.
    const double r = std::round(v);
    if (!(r > 0.0))
        return 0;
    if (r >= size - 1.0)
        return size - 1;
    return static_cast<int64_t>(r);
}

// Whether the usable-pixel map allows the pixel nearest (x, y); a map too
// short for it does not.
bool UsablePixel(const ImageQualityResult& quality, double x, double y, int width, int height)
{
    // Row by row, one entry per pixel, computed in 64 bits so that a large frame doesn't overflow.
    const uint64_t index =
        static_cast<uint64_t>(NearestPixel(y, height)) * static_cast<uint64_t>(width) + NearestPixel(x, width);
    return index < quality.mask.size() && quality.mask[index] != 0;
}

// The match order: catalogue id, then observation id.
bool MatchLess(const StarMatch& a, const StarMatch& b)
{
    // Complete as long as no pair of ids occurs twice, so a sort by it gives the same list
    // whatever order the matches arrived in. The choice of validation matches rests on that.
    return a.catalog_id != b.catalog_id ? a.catalog_id < b.catalog_id : a.obs_id < b.obs_id;
}

// Position of each observation id in the list; the first occurrence wins.
std::unordered_map<int32_t, std::size_t> IndexObservations(const std::vector<ImageStarObs>& observations)
{
    std::unordered_map<int32_t, std::size_t> index;
    index.reserve(observations.size());
    for (std::size_t i = 0; i < observations.size(); ++i)
        index.emplace(observations[i].id, i);
    return index;
}

// Takes x/y and not raw_x/raw_y, so that observed and projected positions are sorted into the same
// 3 x 3 grid, numbered 0 to 8.
int CellOf(const ImageStarObs& o, int width, int height)
{
    return quality_detail::GridCell(o.x, o.y, static_cast<std::size_t>(width), static_cast<std::size_t>(height));
}

// The backend tells its failures apart by text only. This exact string is the one singled out, so
// it must stay in step with the backend; any other text counts as a plain solver failure.
CandidateRejectReason BackendFailure(const SkyFitSolverBackend& backend)
{
    return backend.LastError() == "solver_invariant_violation" ? CandidateRejectReason::solver_invariant_violation
                                                               : CandidateRejectReason::solver_failed;
}

}  // namespace

// One bad star rejects the whole catalogue. Ids must be unique and not negative because matches
// name stars by id, and the lookup tables built later hold one star per id.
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

// Carries the active pointing to the event's time and seen sky, keeping its lens and photometry.
// The result is the starting point of the first fit and answers false when it isn't a usable
// solution. `seed` is overwritten even then.
bool BuildSeed(const CalibrationSnapshot& base, double eventTime, const ProjectionContext& context,
               PlateCalibSolution& seed)
{
    seed = base.solution;
    const PlatePointingModel& from = base.solution.pointing;
    CorrectedPointingModel(from, context, base.image_width * 0.5, base.image_height * 0.5, seed.pointing,
                           &seed.distortion);
    // Set back from the active calibration whatever the correction left there. Accept compares
    // these fields exactly with the active ones, and the reference time with the event's.
    seed.pointing.scale_x = from.scale_x;
    seed.pointing.scale_y = from.scale_y;
    seed.pointing.f_scale_px_per_deg = from.f_scale_px_per_deg;
    seed.pointing.ref_time_unix = eventTime;
    return FiniteSolution(seed);
}

// Takes a copy because sorting reorders it. {5, 1, 3} gives 3, and {4, 1, 3, 2} gives (2 + 3) / 2
// = 2.5.
double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

// Squares are summed relative to the largest error so far, which keeps huge or tiny errors from
// overflowing or vanishing. For errors 3 and 4: scale 3, sum 1; then sum 1 + 9/16 = 1.5625, scale
// 4; the result is 4 * sqrt(1.5625 / 2), about 3.54, the same as sqrt(25 / 2).
double Rms(const std::vector<ResidualSample>& samples)
{
    if (samples.empty())
        return 0.0;
    double scale = 0.0, sum = 1.0;
    for (const ResidualSample& sample : samples) {
        // A leading zero would divide 0 by a scale of 0. Skipped zeros still count in the mean,
        // which divides by the full number of samples.
        if (sample.radial_error_px == 0.0)
            continue;
        const double a = std::fabs(sample.radial_error_px);
        if (scale < a) {
            // A new largest error: the sum so far is converted to the new scale, and the error
            // itself adds 1.
            sum = 1.0 + sum * (scale / a) * (scale / a);
            scale = a;
        } else {
            sum += (a / scale) * (a / scale);
        }
    }
    if (scale == 0.0)
        return 0.0;
    return scale * std::sqrt(sum / static_cast<double>(samples.size()));
}

// The nearest-rank percentile, with no interpolation. Ten samples give ceil(9) - 1 = 8, the ninth
// smallest. With nine or fewer it is the largest, so for a small validation set it equals the
// maximum.
double P90(const std::vector<ResidualSample>& samples)
{
    if (samples.empty())
        return 0.0;
    std::vector<double> sorted = RadialErrors(samples);
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const std::size_t index = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n))) - 1;
    return sorted[std::min(index, n - 1)];
}

namespace {

// Where two solutions put the sky seen at the centre and the corners of a
// w x h frame, the sky taken through `a`: the distance at the centre and the
// largest at a corner, in pixels. False when a point does not project.
bool SolutionShifts(const PlateCalibSolution& a, const PlateCalibSolution& b, const ProjectionContext& context, int w,
                    int h, double& centerShift, double& edgeShift)
{
    const double cx = w * 0.5, cy = h * 0.5;
    centerShift = 0.0;
    edgeShift = 0.0;
    // The centre first, then the four corner pixels; the loop tells them apart by index 0.
    const double px[5] = {cx, 0.0, w - 1.0, 0.0, w - 1.0};
    const double py[5] = {cy, 0.0, 0.0, h - 1.0, h - 1.0};
    for (int i = 0; i < 5; ++i) {
        double ra = 0.0, dec = 0.0, x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
        // The true sky position at this pixel according to `a`. SeenSky then turns it into the
        // seen position that both solutions project.
        if (!PixelToTrueSky(a, context, px[i], py[i], cx, cy, ra, dec))
            return false;
        SeenSky(context, ra, dec);
        // `a` is projected back too instead of reusing the starting pixel, so an inexact round
        // trip through its distortion isn't counted as a shift.
        if (!SeenSkyToPixel(a, ra, dec, cx, cy, x1, y1) || !SeenSkyToPixel(b, ra, dec, cx, cy, x2, y2))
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

}  // namespace

// Compares the active calibration, carried to the event as in BuildSeed, with a candidate that
// must still be in seen form. Complete therefore calls it before it replaces the solved pointing
// by the stored one.
bool MappingShifts(const CalibrationSnapshot& active, const PlateCalibSolution& candidate,
                   const ProjectionContext& context, double& centerShift, double& edgeShift)
{
    const double w = active.image_width, h = active.image_height;
    const double cx = w * 0.5, cy = h * 0.5;
    PlateCalibSolution base = active.solution;
    CorrectedPointingModel(active.solution.pointing, context, cx, cy, base.pointing, &active.solution.distortion);
    // With the active scales kept, the shift measures the change of pointing and not a change the
    // correction made to the scale.
    base.pointing.scale_x = active.solution.pointing.scale_x;
    base.pointing.scale_y = active.solution.pointing.scale_y;
    base.pointing.f_scale_px_per_deg = active.solution.pointing.f_scale_px_per_deg;
    base.pointing.ref_time_unix = candidate.pointing.ref_time_unix;
    if (!FiniteSolution(base))
        return false;
    return SolutionShifts(base, candidate, context, active.image_width, active.image_height, centerShift, edgeShift);
}

// The inverse of CorrectedPointingModel: finds the stored pointing that, carried to the event,
// gives the solved one. The centre follows directly by removing refraction, while the roll is
// found by iteration and the result is then checked. `formal` is written only on success.
bool RenderToFormalEvent(const PlateCalibSolution& solved, const ProjectionContext& context, double cx, double cy,
                         PlateCalibSolution& formal)
{
    PlateCalibSolution o = solved;
    PlatePointingModel& p = o.pointing;
    // The solved centre is where the sky is seen; the stored one carries no refraction.
    RemoveRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, p.ra0_rad, p.dec0_rad);
    // SolutionInRange requires a right ascension in [0, 2 pi), which removing refraction near zero
    // could leave.
    p.ra0_rad = WrapTo(p.ra0_rad, kFullTurn);
    if (!std::isfinite(p.ra0_rad) || !std::isfinite(p.dec0_rad))
        return false;
    p.ref_time_unix = solved.pointing.ref_time_unix;
    p.pos_angle_ref_rad = p.roll_rad;

    // The roll that carries to the seen roll.
    PlatePointingModel carried;
    for (int i = 0; i < 8; ++i) {
        // Carries the current guess forward, and corrects the guess by what the carried roll
        // misses. If 1.000 is wanted and the guess 1.000 carries to 1.002, the next guess is
        // 0.998.
        CorrectedPointingModel(p, context, cx, cy, carried, &o.distortion);
        // The remainder takes the short way round: for a wanted 3.1 and a carried -3.1 it gives
        // about -0.083, not 6.2.
        const double delta = std::remainder(solved.pointing.roll_rad - carried.roll_rad, kFullTurn);
        p.roll_rad = std::remainder(p.roll_rad + delta, kFullTurn);
        // The reference angle follows the roll in every round, because the correction is given the
        // whole model and the stored form has the two equal.
        p.pos_angle_ref_rad = p.roll_rad;
        if (i < 7 && std::fabs(delta) <= 1e-12)
            break;
    }

    // Carried once more, since the loop changed the roll after its last evaluation. Centre and
    // roll must come back within 1e-10 radians, about 0.00002 arcseconds; an iteration that did
    // not settle fails here.
    CorrectedPointingModel(p, context, cx, cy, carried, &o.distortion);
    const bool reproduced = std::fabs(std::remainder(carried.ra0_rad - solved.pointing.ra0_rad, kFullTurn)) <= 1e-10 &&
                            std::fabs(carried.dec0_rad - solved.pointing.dec0_rad) <= 1e-10 &&
                            std::fabs(std::remainder(carried.roll_rad - solved.pointing.roll_rad, kFullTurn)) <= 1e-10;
    if (!reproduced || !FiniteSolution(o))
        return false;
    formal = o;
    return true;
}

// Requires cells in at least two rows and two columns, so that a fit is not supported by one strip
// of the image: {0, 1, 2} fails, {0, 4} passes. Four distinct cells can't fit in one row or
// column, so with a minimum of 4 the spread follows from the count; the test decides for smaller
// minimums.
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

// `selectionRules` adds a positive f_scale_px_per_deg and non-negative fit errors to the basic
// checks. Comparisons are written as !(x > 0) so that NaN fails them as well.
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
    // The cast turns a negative type into a large number, so one comparison rejects both sides of
    // 0 to 5.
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

// Compares with == and no tolerance: these fields are meant to be carried along unchanged, so even
// a difference in the last digit means that a step recomputed one. Centre, roll and fit figures
// are left out, because a fit changes them.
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

// Checks the figures against each other as well as singly: inliers can't exceed matches, the
// largest validation error can't be below the 90th percentile, and the nine cells must add up to
// the totals.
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
    // Sums in 64 bits, where nine 32-bit counts can't overflow.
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

// Requires finite values, positions inside the frame, and unique ids and positions. `duplicate`
// separates the two kinds of failure, which CheckInputs reports with different reasons.
bool ValidObservations(const std::vector<ImageStarObs>& observations, int width, int height, bool& duplicate)
{
    duplicate = false;
    std::unordered_set<int32_t> ids;
    ids.reserve(observations.size());
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const ImageStarObs& o = observations[i];
        if (o.id < 0)
            return false;
        if (!AllFinite({o.x, o.y, o.raw_x, o.raw_y, o.flux, o.peak, o.fwhm, o.snr, o.quality, o.magnitude}))
            return false;
        if (!(o.x >= 0.0 && o.x < width && o.y >= 0.0 && o.y < height))
            return false;
        if (!ids.insert(o.id).second) {
            duplicate = true;
            return false;
        }
        // Two observations at exactly the same place could not be told apart when matching.
        // Comparing each with all earlier ones costs quadratic time in the number of stars.
        for (std::size_t j = 0; j < i; ++j)
            if (observations[j].x == o.x && observations[j].y == o.y) {
                duplicate = true;
                return false;
            }
    }
    return true;
}

// An observation whose nearest pixel is masked fails the whole list, not just itself.
bool ObservationsOnValidPixels(const std::vector<ImageStarObs>& observations, const ImageQualityResult& quality,
                               int width, int height)
{
    return std::all_of(observations.begin(), observations.end(),
                       [&](const ImageStarObs& o) { return UsablePixel(quality, o.x, o.y, width, height); });
}

// Gives two parallel lists, the stars kept and where each is predicted. Stars that are too faint,
// do not project, or fall outside the frame and its margin are left out.
ProjectedCatalog ProjectCatalog(CatalogView view, const PlateCalibSolution& solution, const ProjectionContext& context,
                                int width, int height)
{
    ProjectedCatalog out;
    if (!view.stars || view.count == 0)
        return out;
    out.stars.reserve(static_cast<std::size_t>(view.count));
    out.predicted.reserve(static_cast<std::size_t>(view.count));
    const double cx = width * 0.5, cy = height * 0.5;
    // At least 1, so that the division below holds for a tiny frame too.
    const double halfDiagonal = std::max(1.0, std::hypot(cx, cy));
    for (uint64_t i = 0; i < view.count; ++i) {
        const CatalogStar& star = view.stars[i];
        if (star.vmag > kFaintestProjected)
            continue;
        // Copies, because SeenSky changes them in place; the star stored below keeps its catalogue
        // coordinates.
        double ra = star.ra_rad, dec = star.dec_rad, x = 0.0, y = 0.0;
        SeenSky(context, ra, dec);
        if (!SeenSkyToPixel(solution, ra, dec, cx, cy, x, y))
            continue;
        if (x < -kProjectionMarginPx || x >= width + kProjectionMarginPx || y < -kProjectionMarginPx ||
            y >= height + kProjectionMarginPx)
            continue;
        PredictedCatalogStar p;
        // The position in the shortened list, not in the full catalogue; BuildMatches uses it to
        // look up the star.
        p.catalog_index = static_cast<int32_t>(out.stars.size());
        p.x = x;
        p.y = y;
        // 0 at the centre and 1 at a corner; a star in the margin can be slightly above 1.
        p.norm_radius = std::hypot(x - cx, y - cy) / halfDiagonal;
        out.stars.push_back(star);
        out.predicted.push_back(p);
    }
    return out;
}

std::vector<StarMatch> BuildMatches(const std::vector<ImageStarObs>& observations, const ProjectedCatalog& projected,
                                    double radius)
{
    // Each observation and each star is used at most once, so there can't be more pairs than the
    // shorter list has entries.
    const uint64_t most = std::min(projected.stars.size(), observations.size());
    const std::vector<CandidateMatch> pairs =
        BuildUniqueMatches(observations, projected.stars, projected.predicted, {}, 0.0, INFINITY, radius, most);
    std::vector<StarMatch> matches;
    matches.reserve(pairs.size());
    for (const CandidateMatch& pair : pairs) {
        // Both indices come from the matcher and are checked before they are used as subscripts.
        if (pair.obs_index < 0 || static_cast<std::size_t>(pair.obs_index) >= observations.size() ||
            pair.catalog_index < 0 || static_cast<std::size_t>(pair.catalog_index) >= projected.stars.size())
            continue;
        // From here on matches carry ids, not positions: each pass projects a new star list, so a
        // position would not survive to the next.
        matches.push_back(MakeMatch(observations[pair.obs_index].id, projected.stars[pair.catalog_index].id, 1.0));
    }
    std::sort(matches.begin(), matches.end(), MatchLess);
    return matches;
}

// The matches were made with an earlier projection, and the final one may have dropped a matched
// star, for example across the margin. Such stars are fetched from the full catalogue by id. False
// when an id is not there.
bool IncludeMatchedCatalogStars(CatalogView view, const std::vector<StarMatch>& matches, std::vector<CatalogStar>& list)
{
    std::unordered_map<int32_t, const CatalogStar*> byId;
    byId.reserve(static_cast<std::size_t>(view.stars ? view.count : 0));
    for (uint64_t i = 0; view.stars && i < view.count; ++i)
        byId.emplace(view.stars[i].id, &view.stars[i]);
    std::unordered_set<int32_t> present;
    present.reserve(list.size() + matches.size());
    for (const CatalogStar& star : list)
        present.insert(star.id);
    for (const StarMatch& m : matches) {
        if (present.count(m.catalog_id))
            continue;
        const auto it = byId.find(m.catalog_id);
        if (it == byId.end())
            return false;
        list.push_back(*it->second);
        present.insert(m.catalog_id);
    }
    // This changes the order, so positions in a ProjectedCatalog no longer apply to `list`.
    // Complete passes a copy and gives PopulateGrid the untouched projection.
    std::sort(list.begin(), list.end(), [](const CatalogStar& a, const CatalogStar& b) { return a.id < b.id; });
    return true;
}

// Estimates how faint a star this image can show from the stars that were matched. Catalogue stars
// up to that magnitude count as detectable, and matched stars count regardless.
bool BuildDetectableCatalogIds(const std::vector<CatalogStar>& list, const std::vector<StarMatch>& matches,
                               std::unordered_set<int32_t>& detectable)
{
    if (matches.empty())
        return false;
    std::unordered_map<int32_t, float> magnitude;
    magnitude.reserve(list.size());
    for (const CatalogStar& star : list)
        magnitude.emplace(star.id, star.vmag);
    std::vector<float> matched;
    matched.reserve(matches.size());
    for (const StarMatch& m : matches) {
        const auto it = magnitude.find(m.catalog_id);
        if (it == magnitude.end() || !std::isfinite(it->second))
            return false;
        matched.push_back(it->second);
    }
    std::sort(matched.begin(), matched.end());
    const std::size_t n = matched.size();
    // The 90th percentile by nearest rank, in integers: 8 matches give 71 / 10 = 7, the faintest;
    // 20 give 179 / 10 = 17, the 18th. In larger sets a few unusually faint matches thus don't
    // make every faint star expected.
    const float limit = matched[(9 * n - 1) / 10];
    detectable.clear();
    detectable.reserve(list.size());
    for (const CatalogStar& star : list)
        if (star.vmag <= limit)
            detectable.insert(star.id);
    for (const StarMatch& m : matches)
        detectable.insert(m.catalog_id);
    return !detectable.empty();
}

// Counts expected and matched stars per cell and tests the coverage. A false answer has two
// meanings: with `invariant` set the input contradicts itself, without it the coverage is too
// poor. The counts are added to what `metrics` holds, so they must start at zero.
bool PopulateGrid(const ProjectedCatalog& projected, const std::vector<StarMatch>& matches,
                  const std::vector<ImageStarObs>& observations, const ImageQualityResult& quality,
                  const std::unordered_set<int32_t>& detectable, int width, int height, int minimumCells,
                  bool& invariant, CandidateMetrics& metrics)
{
    invariant = false;
    auto contradiction = [&invariant] {
        invariant = true;
        return false;
    };
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    // Where each expected star is counted, by catalogue number.
    std::unordered_map<int32_t, int> expectedCell;
    expectedCell.reserve(projected.predicted.size());
    const std::size_t count = std::min(projected.predicted.size(), projected.stars.size());
    for (std::size_t i = 0; i < count; ++i) {
        const PredictedCatalogStar& p = projected.predicted[i];
        const int32_t id = projected.stars[i].id;
        if (!detectable.count(id))
            continue;
        // Stars in the projection margin can't be expected in the image, nor can those on a masked
        // pixel, which the next test drops.
        if (!(std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0.0 && p.x < width && p.y >= 0.0 && p.y < height))
            continue;
        if (!UsablePixel(quality, p.x, p.y, width, height))
            continue;
        const int cell = quality_detail::GridCell(p.x, p.y, w, h);
        metrics.expected_star_count += 1;
        metrics.cell_expected[cell] += 1;
        // A star id seen twice would be counted twice, so it is treated as a contradiction.
        if (!expectedCell.emplace(id, cell).second)
            return contradiction();
    }

    const std::unordered_map<int32_t, std::size_t> obsIndex = IndexObservations(observations);
    for (const StarMatch& m : matches) {
        const auto o = obsIndex.find(m.obs_id);
        if (o == obsIndex.end())
            return contradiction();
        // The cell where the star was seen, which near a cell border can differ from the one where
        // it was predicted.
        const int cell = CellOf(observations[o->second], width, height);
        const auto expected = expectedCell.find(m.catalog_id);
        if (expected == expectedCell.end()) {
            // Seen though not expected: expected where it was seen.
            metrics.expected_star_count += 1;
            metrics.cell_expected[cell] += 1;
            expectedCell.emplace(m.catalog_id, cell);
        } else if (expected->second != cell) {
            if (metrics.cell_expected[expected->second] < 1)
                return contradiction();
            // Moves the expectation to the cell of the observation. A star predicted in cell 0 but
            // seen in cell 1 takes one from the first and adds one to the second; without this
            // cell 1 could show more matches than expected stars, and the total stays the same.
            metrics.cell_expected[expected->second] -= 1;
            metrics.cell_expected[cell] += 1;
            expected->second = cell;
        }
        metrics.cell_matched[cell] += 1;
    }

    std::set<int32_t> covered;
    for (int32_t cell = 0; cell < 9; ++cell) {
        const int32_t expected = metrics.cell_expected[cell], matched = metrics.cell_matched[cell];
        // Each match has an expected star in its own cell by now, so more matches than expected
        // stars means that a star was matched twice.
        if (matched > expected)
            return contradiction();
        const double ratio = expected == 0 ? 0.0 : static_cast<double>(matched) / static_cast<double>(expected);
        metrics.cell_match_ratio[cell] = ratio;
        // A cell is covered with at least two expected stars and a quarter of them matched: 1 of 4
        // counts, 1 of 5 does not, and neither does 1 of 1.
        if (expected >= 2 && ratio >= 0.25)
            covered.insert(cell);
    }
    metrics.grid_cell_count = static_cast<int32_t>(covered.size());
    if (metrics.grid_cell_count < minimumCells)
        return false;
    // The number of cells was tested just above; this call adds only the spread over rows and
    // columns.
    return DistributedCells(covered, 1);
}

// Reserves the first of every five matches in each cell for validation, so the reserved set is
// spread like the matches themselves. The flags run parallel to `matches`, in its order.
MatchSplit SplitMatches(const std::vector<StarMatch>& matches, const std::vector<ImageStarObs>& observations, int width,
                        int height)
{
    MatchSplit split;
    split.validation_flags.assign(matches.size(), 0);
    const std::unordered_map<int32_t, std::size_t> obsIndex = IndexObservations(observations);
    std::array<std::vector<std::size_t>, 9> buckets;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const auto o = obsIndex.find(matches[i].obs_id);
        if (o != obsIndex.end())
            buckets[CellOf(observations[o->second], width, height)].push_back(i);
    }
    for (int32_t cell = 0; cell < 9; ++cell) {
        std::vector<std::size_t>& bucket = buckets[cell];
        // A lone match stays with the fit, since reserving it would leave its cell with nothing to
        // fit.
        if (bucket.size() < 2)
            continue;
        // Sorted by ids, so the choice does not depend on the order of the input.
        std::sort(bucket.begin(), bucket.end(),
                  [&matches](std::size_t a, std::size_t b) { return MatchLess(matches[a], matches[b]); });
        // Takes positions 0, 5, 10 and so on: a cell with 2 to 5 matches gives one, a cell with 6
        // gives two.
        for (std::size_t k = 0; k < bucket.size(); k += 5) {
            split.validation_flags[bucket[k]] = 1;
            split.validation_cells.insert(cell);
        }
    }
    for (std::size_t i = 0; i < matches.size(); ++i)
        (split.validation_flags[i] ? split.validation : split.fit).push_back(matches[i]);
    return split;
}

// Takes the reserved matches over as they are, even if the new matching did not find them again,
// and builds the fitting set from new matches that share neither an observation nor a star with
// them. Sharing either would let validation data influence the fit.
MatchSplit SplitReservedValidation(const std::vector<StarMatch>& matches, const std::vector<ImageStarObs>& observations,
                                   const std::vector<StarMatch>& reserved, int width, int height)
{
    std::unordered_set<int32_t> reservedObs, reservedStars;
    for (const StarMatch& m : reserved) {
        reservedObs.insert(m.obs_id);
        reservedStars.insert(m.catalog_id);
    }
    MatchSplit split;
    for (const StarMatch& m : matches)
        if (!reservedObs.count(m.obs_id) && !reservedStars.count(m.catalog_id))
            split.fit.push_back(m);
    split.validation = reserved;
    const std::unordered_map<int32_t, std::size_t> obsIndex = IndexObservations(observations);
    for (const StarMatch& m : split.validation) {
        const auto o = obsIndex.find(m.obs_id);
        if (o != obsIndex.end())
            split.validation_cells.insert(CellOf(observations[o->second], width, height));
    }
    // The flags describe the fitting matches followed by the validation matches: 5 and 4 give
    // 000001111. Callers must join the two lists in that order.
    split.validation_flags.assign(split.fit.size(), 0);
    split.validation_flags.resize(split.fit.size() + split.validation.size(), 1);
    return split;
}

// Compares by observation, so a reserved star measurement is caught even if the fit had paired it
// with another catalogue star.
bool ValidationNeverFit(const std::vector<StarMatch>& fit, const std::vector<StarMatch>& validation)
{
    std::unordered_set<int32_t> fitted;
    for (const StarMatch& m : fit)
        fitted.insert(m.obs_id);
    return std::none_of(validation.begin(), validation.end(),
                        [&fitted](const StarMatch& m) { return fitted.count(m.obs_id) > 0; });
}

// Sorts the matches together with their flags; sorting the matches alone would attach the flags to
// the wrong ones. Lists of different length are left untouched and answer false.
bool SortMatchesAndFlags(std::vector<StarMatch>& matches, std::vector<uint8_t>& flags)
{
    if (flags.size() != matches.size())
        return false;
    std::vector<std::pair<StarMatch, uint8_t>> pairs;
    pairs.reserve(matches.size());
    for (std::size_t i = 0; i < matches.size(); ++i)
        pairs.emplace_back(matches[i], flags[i]);
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return MatchLess(a.first, b.first); });
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        matches[i] = pairs[i].first;
        flags[i] = pairs[i].second;
    }
    return true;
}

// `solution` is both the starting point and the result, and may have been changed even when the
// answer is false. Fewer than four matches are refused before the backend is asked.
bool Solve(SkyFitSolverBackend& backend, const std::vector<ImageStarObs>& observations,
           const std::vector<CatalogStar>& stars, const std::vector<StarMatch>& matches, double cx, double cy,
           const ProjectionContext& context, PlateCalibSolution& solution, CandidateRejectReason& reason)
{
    if (matches.size() < 4) {
        reason = CandidateRejectReason::too_few_matches;
        return false;
    }
    // Kept because the backend overwrites `solution`: the comparison below needs the values from
    // before the call.
    const PlateCalibSolution seed = solution;
    if (!backend.SolvePointingFixedScale(observations, stars, matches, cx, cy, solution, context)) {
        reason = BackendFailure(backend);
        return false;
    }
    // The backend's success isn't taken at its word: the solution must be finite and converged,
    // and scale, lens, photometry and reference time must be exactly those it was given.
    if (FiniteSolution(solution) && FixedFieldsEqual(seed, solution) && solution.converged)
        return true;
    reason = CandidateRejectReason::solver_invariant_violation;
    return false;
}

// Answers one sample per match, in the order of the matches. Callers use the match's position to
// read its sample, so a list of another length is an error and not something to work around.
CandidateRejectReason Residuals(SkyFitSolverBackend& backend, const std::vector<ImageStarObs>& observations,
                                const std::vector<CatalogStar>& stars, const std::vector<StarMatch>& matches,
                                const PlateCalibSolution& solution, double cx, double cy,
                                const ProjectionContext& context, std::vector<ResidualSample>& samples)
{
    if (!backend.ComputeResiduals(observations, stars, matches, solution, cx, cy, samples, context))
        return BackendFailure(backend);
    if (samples.size() != matches.size())
        return CandidateRejectReason::solver_invariant_violation;
    if (!std::all_of(samples.begin(), samples.end(), ConsistentResidual))
        return CandidateRejectReason::solver_invariant_violation;
    return CandidateRejectReason::none;
}

// The radial error must agree with its two components, within 1e-9 px for lengths up to 1 and
// relative to the length above that. Components 3 and 4 need a radial error within 5e-9 of 5.
bool ConsistentResidual(const ResidualSample& s)
{
    const double length = std::hypot(s.dx, s.dy);
    return AllFinite({s.dx, s.dy, s.radial_error_px, s.angular_error_arcsec}) && s.radial_error_px >= 0.0 &&
           std::fabs(s.radial_error_px - length) <= std::max(length, 1.0) * 1e-9;
}

}  // namespace candidate_detail

namespace {

using namespace candidate_detail;
using Reason = CandidateRejectReason;

// The radial residuals of a clean fit are Rayleigh distributed (the length
// of a 2-D Gaussian error), with a median of sigma * sqrt(2 ln 2). A match
// counts as an outlier beyond 4 sigma estimated from that median: a clean
// star lies there once in about 3000, where the median + 3 MAD of a
// Gaussian (about 3.2 sigma here) cut off one in 150 and, since each cut
// narrows the next fit's spread, kept cutting into the tail fit after fit.
constexpr double kRayleighMedianPerSigma = 1.1774100225154747;  // sqrt(2 ln 2)
constexpr double kOutlierSigmas = 4.0;
// Leaves room for two clips that are followed by a new fit.
constexpr int kMostRefinementSolves = 3;

// A refit that moves the mapping by no more than this anywhere in the frame
// has come to rest: the matches the clip still takes off the tail no longer
// change the calibration.
constexpr double kSettledShiftPx = 0.1;

// The largest radial residual a fitting match may keep, capped at `cap`.
double OutlierThreshold(const std::vector<double>& radial, double cap)
{
    // A median of 0.5 px gives a sigma of about 0.425 and a threshold of about 1.70 px, unless the
    // cap is lower.
    return std::min(kOutlierSigmas * Median(radial) / kRayleighMedianPerSigma, cap);
}

// How far apart two solved pointings (both as seen at the event) put the
// same sky, in pixels: the largest distance at the centre and the corners;
// infinite when either cannot show one of them.
double PointingChangePx(const PlateCalibSolution& before, const PlateCalibSolution& after,
                        const ProjectionContext& context, int width, int height)
{
    ProjectionContext seen = context;
    seen.refraction = false;  // both pointings already see the refracted sky
    double centre = 0.0, edge = 0.0;
    // Infinity fails the settled test in Refine, so two fits that can't be compared do not count
    // as having come to rest.
    if (!SolutionShifts(before, after, seen, width, height, centre, edge))
        return std::numeric_limits<double>::infinity();
    return std::max(centre, edge);
}

// Keeps what the stages filled in, so a rejected result still shows its observations and,
// depending on the stage, its matches and metrics.
EventRecalibrationCandidateResult Reject(EventRecalibrationCandidateResult result, CandidateRejectReason reason)
{
    result.qualified = false;
    result.reason = reason;
    return result;
}

// One candidate being built: the inputs, the event's projection context
// and the result as far as it has got. Each stage answers `none` to go on.
class CandidateBuild {
public:
    // Keeps references to the quality result, the base calibration, the station and the backend,
    // so these must outlive the object. The configuration is copied, because Prepare normalises
    // it.
    CandidateBuild(const ImageQualityResult& quality, const CalibrationSnapshot& base, double eventTime,
                   const StationCfg& station, const EventRecalibrationConfig& config, CatalogView catalog,
                   SkyFitSolverBackend& backend)
        : quality_(quality),
          base_(base),
          eventTime_(eventTime),
          station_(station),
          config_(config),
          catalog_(catalog),
          backend_(backend),
          width_(base.image_width),
          height_(base.image_height),
          cx_(base.image_width * 0.5),
          cy_(base.image_height * 0.5)
    {
        // A candidate turned down by the first check thus still carries the active solution and
        // the measured stars.
        result.solution = base.solution;
        result.observations = quality.stars;
    }

    // Call the stages in the order declared, each only after the one before answered none. Prepare
    // sets the context and the seed, FirstPass the reserved matches, SecondPass the catalogue and
    // final split, Refine the fitting set, and Complete the metrics that Accept reads.
    Reason CheckInputs() const;
    Reason Prepare();
    Reason FirstPass();
    Reason SecondPass();
    Reason Refine();
    Reason Complete();
    Reason Accept() const;

    EventRecalibrationCandidateResult result;

private:
    // Reads result.catalog, so it can be used only once Complete has filled that list. Refine
    // passes the second pass's stars to Residuals itself.
    Reason ResidualsOf(const std::vector<StarMatch>& matches, const PlateCalibSolution& solution,
                       std::vector<ResidualSample>& samples) const
    {
        return Residuals(backend_, result.observations, result.catalog, matches, solution, cx_, cy_, context_, samples);
    }

    const ImageQualityResult& quality_;
    const CalibrationSnapshot& base_;
    const double eventTime_;
    const StationCfg& station_;
    EventRecalibrationConfig config_;
    const CatalogView catalog_;
    SkyFitSolverBackend& backend_;
    const int width_, height_;
    const double cx_, cy_;
    ProjectionContext context_;
    MatchSplit first_;                // the first pass's split: its reserved matches stay reserved
    ProjectedCatalog second_;         // the second pass's projection, the catalogue of the refinement
    MatchSplit final_;                // the second pass's split
    std::vector<StarMatch> fitting_;  // the final fitting set
};

Reason CandidateBuild::CheckInputs() const
{
    // A rejected image without a reason is given one, because answering none here would let the
    // build go on.
    if (!quality_.accepted)
        return quality_.reason == Reason::none ? Reason::too_few_stars : quality_.reason;
    // The mask must hold one entry per pixel of the calibrated frame, which also catches an event
    // image of another size than the calibration.
    if (width_ <= 0 || height_ <= 0 ||
        quality_.mask.size() != static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_))
        return Reason::resolution_mismatch;
    if (base_.calibration_id < 0 || base_.root_fingerprint.empty() || !base_.solution.converged ||
        !FiniteSolution(base_.solution))
        return Reason::no_base_calibration;
    if (!std::isfinite(eventTime_) || !(eventTime_ > 0.0) || !std::isfinite(station_.latitude) ||
        !std::isfinite(station_.longitude) || !std::isfinite(station_.altitude) ||
        std::fabs(station_.latitude) > 90.0f || std::fabs(station_.longitude) > kLongitudeLimitDeg)
        return Reason::solver_invariant_violation;
    if (!ValidCatalog(catalog_))
        return Reason::catalog_unavailable;
    if (!backend_.SupportsFixedScalePointing())
        return Reason::unsupported_solver;
    // The flag matters only on failure: repeated ids or positions are reported as too few matches,
    // other faults in the list as too few stars.
    bool duplicate = false;
    if (!ValidObservations(result.observations, width_, height_, duplicate))
        return duplicate ? Reason::too_few_matches : Reason::too_few_stars;
    if (!ObservationsOnValidPixels(result.observations, quality_, width_, height_) || result.observations.size() < 4)
        return Reason::too_few_stars;
    return Reason::none;
}

// Must run before the passes: they read the normalised thresholds, the event's projection context
// and the seed that it leaves in result.solution.
Reason CandidateBuild::Prepare()
{
    config_ = NormalizeEventRecalibrationConfig(config_);
    // Station angles are in degrees, and the projection works in radians. The longitude is wrapped
    // first, since CheckInputs allows any value up to its own limit.
    context_.lat_rad = static_cast<double>(station_.latitude) * 3.141592653589793 / 180.0;
    context_.lon_rad = WrapLongitudeDeg(station_.longitude) * 3.141592653589793 / 180.0;
    context_.jd = UnixToJD(eventTime_);
    context_.refraction = true;
    if (!std::isfinite(context_.jd) || !(context_.jd > 0.0))
        return Reason::solver_invariant_violation;
    if (!BuildSeed(base_, eventTime_, context_, result.solution))
        return Reason::solver_invariant_violation;
    return Reason::none;
}

// Matches around the seed, a validation set reserved over the grid, and the
// first fit on the rest.
Reason CandidateBuild::FirstPass()
{
    ProjectedCatalog projected = ProjectCatalog(catalog_, result.solution, context_, width_, height_);
    std::vector<StarMatch> matches = BuildMatches(result.observations, projected, config_.initial_radius_px);
    first_ = SplitMatches(matches, result.observations, width_, height_);
    // Eight matches are the least that can work: two in each of four cells give four to validate
    // and four to fit. Eight in one cell pass here with two reserved and six to fit, but fail the
    // coverage test below.
    if (matches.size() < 8 || first_.fit.size() < 4) {
        result.catalog = std::move(projected.stars);
        result.matches = std::move(matches);
        return Reason::too_few_matches;
    }
    // Four validation matches in four different cells are required, because the result is later
    // judged on them alone.
    if (first_.validation.size() < 4 || !DistributedCells(first_.validation_cells, 4)) {
        result.catalog = std::move(projected.stars);
        result.matches = std::move(matches);
        result.validation_flags = first_.validation_flags;
        return Reason::poor_grid_coverage;
    }
    Reason reason = Reason::none;
    // Only the fitting part is passed on. The solution goes in as the seed and comes back as the
    // first fit.
    if (!Solve(backend_, result.observations, projected.stars, first_.fit, cx_, cy_, context_, result.solution, reason))
        return reason;
    return Reason::none;
}

// Matches again around the first fit with the final radius, keeping the
// reserved validation set out of every fit.
Reason CandidateBuild::SecondPass()
{
    // Projected through the first fit, whose predictions should lie closer to the stars than the
    // seed's. Refine goes on using this catalogue.
    second_ = ProjectCatalog(catalog_, result.solution, context_, width_, height_);
    const std::vector<StarMatch> matches = BuildMatches(result.observations, second_, config_.final_radius_px);
    final_ = SplitReservedValidation(matches, result.observations, first_.validation, width_, height_);
    // Repeats the minimums of the first pass, since new matches that touch a reserved star or
    // observation have been removed from the fitting set.
    const bool tooFew = final_.fit.size() + final_.validation.size() < 8 || final_.fit.size() < 4;
    // Also requires that no reserved observation took part in the first fit, which would make the
    // validation error look better than it is.
    const bool poorCoverage = final_.validation.size() < 4 || !DistributedCells(final_.validation_cells, 4) ||
                              !ValidationNeverFit(first_.fit, final_.validation);
    if (!tooFew && !poorCoverage)
        return Reason::none;
    result.catalog = second_.stars;
    // Fitting matches first, then validation, the order the flags were built in. This early exit
    // leaves them unsorted; a completed candidate has them in id order.
    result.matches = final_.fit;
    result.matches.insert(result.matches.end(), final_.validation.begin(), final_.validation.end());
    result.validation_flags = final_.validation_flags;
    return tooFew ? Reason::too_few_matches : Reason::poor_grid_coverage;
}

// Fits the second pass's fitting matches, dropping outliers and fitting
// again, at most three solves; the set, or at least the fit, must come to
// rest by then.
Reason CandidateBuild::Refine()
{
    // After each solve, matches beyond the threshold are dropped and the rest are fitted again.
    // For example 40 matches shrink to 37 after the first solve; if the second moves the mapping
    // by 0.05 px, the loop ends there with the 37, even if the clip would take another.
    fitting_ = final_.fit;
    for (int solves = 1;; ++solves) {
        Reason reason = Reason::none;
        // The pointing before this solve, for measuring how far the solve moved it.
        const PlateCalibSolution previous = result.solution;
        if (!Solve(backend_, result.observations, second_.stars, fitting_, cx_, cy_, context_, result.solution, reason))
            return reason;
        PlateCalibSolution formal;
        // The residuals are measured on the stored form, the one that will be kept, while the next
        // solve starts again from the seen form.
        if (!RenderToFormalEvent(result.solution, context_, cx_, cy_, formal))
            return Reason::solver_invariant_violation;
        std::vector<ResidualSample> samples;
        reason = Residuals(backend_, result.observations, second_.stars, fitting_, formal, cx_, cy_, context_, samples);
        if (reason != Reason::none)
            return reason;
        const std::vector<double> radial = RadialErrors(samples);
        const double threshold = OutlierThreshold(radial, config_.final_radius_px);
        std::vector<StarMatch> kept;
        for (std::size_t i = 0; i < fitting_.size(); ++i)
            if (radial[i] <= threshold)
                kept.push_back(fitting_[i]);
        // Fewer than four couldn't be fitted again.
        if (kept.size() < 4)
            return Reason::too_few_inliers;
        // Nothing was dropped, so the fit already rests on exactly the matches that agree with it.
        if (kept.size() == fitting_.size())
            return Reason::none;
        // After a clip: a fit that stayed where the one before it was has
        // converged, whatever the clip would still take off the tail.
        if (solves > 1 && PointingChangePx(previous, result.solution, context_, width_, height_) <= kSettledShiftPx)
            return Reason::none;
        // Still moving and dropping matches after the last solve: the field's
        // stars do not settle on one set that agrees with a fit. That is the
        // field's doing, not the solver's.
        if (solves == kMostRefinementSolves)
            return Reason::too_few_inliers;
        // Replaced only when another solve follows. On each successful return, fitting_ is thus
        // the set that result.solution was fitted to, and Complete takes the training error and
        // inlier count from it.
        fitting_ = std::move(kept);
    }
}

// The final matches, coverage, residuals and figures, and the new
// calibration in stored form.
Reason CandidateBuild::Complete()
{
    // Includes the matches that Refine dropped. They stay in the match count but not among the
    // inliers, so clipping lowers the inlier ratio.
    result.matches = final_.fit;
    result.matches.insert(result.matches.end(), final_.validation.begin(), final_.validation.end());
    result.validation_flags = final_.validation_flags;
    if (!SortMatchesAndFlags(result.matches, result.validation_flags))
        return Reason::solver_invariant_violation;

    // The coverage is judged with the final pointing, so the catalogue is projected once more. The
    // solution is still in seen form here.
    const ProjectedCatalog projected = ProjectCatalog(catalog_, result.solution, context_, width_, height_);
    result.catalog = projected.stars;
    if (!IncludeMatchedCatalogStars(catalog_, result.matches, result.catalog))
        return Reason::catalog_unavailable;
    std::unordered_set<int32_t> detectable;
    if (!BuildDetectableCatalogIds(result.catalog, result.matches, detectable))
        return Reason::solver_invariant_violation;
    CandidateMetrics& m = result.metrics;
    m.match_count = static_cast<int32_t>(result.matches.size());
    bool invariant = false;
    // Uses the projection itself and not result.catalog, which has been extended and sorted and no
    // longer lines up with the predicted positions.
    if (!PopulateGrid(projected, result.matches, result.observations, quality_, detectable, width_, height_,
                      config_.min_grid_cells, invariant, m))
        return invariant ? Reason::solver_invariant_violation : Reason::poor_grid_coverage;
    std::unordered_set<int32_t> listed;
    listed.reserve(result.catalog.size());
    for (const CatalogStar& star : result.catalog)
        listed.insert(star.id);
    for (const StarMatch& match : result.matches)
        if (!listed.count(match.catalog_id))
            return Reason::solver_invariant_violation;

    PlateCalibSolution formal;
    if (!RenderToFormalEvent(result.solution, context_, cx_, cy_, formal))
        return Reason::solver_invariant_violation;
    // Gives one residual for each match in sorted order, so matches, residuals and flags can be
    // read by the same index from here on.
    Reason reason = ResidualsOf(result.matches, formal, result.residuals);
    if (reason != Reason::none)
        return reason;
    std::vector<StarMatch> validation;
    for (std::size_t i = 0; i < result.matches.size(); ++i) {
        result.matches[i].residual_px = result.residuals[i].radial_error_px;
        result.matches[i].residual_arcsec = result.residuals[i].angular_error_arcsec;
        if (result.validation_flags[i] != 0)
            validation.push_back(result.matches[i]);
    }
    std::vector<ResidualSample> train, baseValidation, candidateValidation;
    // The training error covers only the matches left after clipping; the validation errors below
    // cover all reserved matches, outliers included.
    if ((reason = ResidualsOf(fitting_, formal, train)) != Reason::none)
        return reason;
    m.train_rms_px = Rms(train);
    // The yardstick: the active calibration exactly as stored.
    if ((reason = ResidualsOf(validation, base_.solution, baseValidation)) != Reason::none)
        return reason;
    if ((reason = ResidualsOf(validation, formal, candidateValidation)) != Reason::none)
        return reason;

    m.base_validation_rms_px = Rms(baseValidation);
    m.validation_rms_px = Rms(candidateValidation);
    m.validation_p90_px = P90(candidateValidation);
    m.inlier_count = static_cast<int32_t>(fitting_.size());
    // A validation match counts as an inlier within the final radius, the limit included. With 36
    // fitting matches of which 33 were kept, and 8 of 9 validation matches inside, that is 41 of
    // 45, a ratio of about 0.91.
    for (const ResidualSample& s : candidateValidation) {
        m.validation_max_px = std::max(m.validation_max_px, s.radial_error_px);
        m.inlier_count += s.radial_error_px <= config_.final_radius_px;
    }
    m.inlier_ratio =
        result.matches.empty() ? 0.0 : static_cast<double>(m.inlier_count) / static_cast<double>(result.matches.size());
    // Needs the seen form that result.solution still has; the assignment at the end of this method
    // replaces it.
    if (!MappingShifts(base_, result.solution, context_, m.center_shift_px, m.edge_shift_px))
        return Reason::solver_invariant_violation;
    // Better candidates get lower scores, and a score may be negative. A covered cell is worth
    // 0.01 px of validation error and an inlier 0.001: an RMS of 0.40 with 7 cells, 41 inliers and
    // a 90th percentile of 0.6 gives 0.40 - 0.07 - 0.041 + 0.0006 = 0.2896.
    m.rank_score = m.validation_rms_px - 0.01 * m.grid_cell_count;
    m.rank_score -= 0.001 * m.inlier_count;
    m.rank_score += 0.001 * m.validation_p90_px;
    if (!std::isfinite(m.rank_score))
        return Reason::solver_invariant_violation;

    formal.inliers = m.inlier_count;
    formal.total = m.match_count;
    formal.rms_px = m.train_rms_px;
    // The mean of the two scales, in arcseconds per pixel, times the pixel error: scales of 120
    // and 122 with 0.5 px give 60.5.
    formal.rms_arcsec = (formal.pointing.scale_x + formal.pointing.scale_y) * m.train_rms_px * 0.5;
    formal.converged = true;
    // From here on the result holds the stored form. A candidate turned down earlier still has the
    // seed or a solved pointing.
    result.solution = std::move(formal);
    return Reason::none;
}

// The thresholds, inclusive on the passing side.
Reason CandidateBuild::Accept() const
{
    // The tests run in a fixed order and the first that fails gives the reason, so a candidate
    // that breaks several limits reports only one.
    const CandidateMetrics& m = result.metrics;
    // The active calibration with the event's time: apart from that time, the candidate must match
    // it exactly in scale, lens and photometry.
    PlateCalibSolution base = base_.solution;
    base.pointing.ref_time_unix = eventTime_;
    if (!FiniteMetrics(m) || !FiniteSolution(result.solution) || !result.solution.converged ||
        !FixedFieldsEqual(base, result.solution))
        return Reason::solver_invariant_violation;
    if (m.inlier_count < config_.min_inliers)
        return Reason::too_few_inliers;
    if (config_.min_inlier_ratio > m.inlier_ratio)
        return Reason::poor_inlier_ratio;
    // Judged on the reserved matches only. With a minimum improvement of 0.1 and an active error
    // of 1.0 px, the candidate passes at 0.9 px or less.
    if (m.validation_rms_px > (1.0 - config_.min_improvement) * m.base_validation_rms_px)
        return Reason::insufficient_improvement;
    if (m.center_shift_px > config_.max_center_shift_px)
        return Reason::center_shift_exceeded;
    if (m.edge_shift_px > config_.max_edge_shift_px)
        return Reason::edge_shift_exceeded;
    return Reason::none;
}

}  // namespace

// Holds the reason of the first stage that fails, and each later stage is skipped. Only a
// candidate that passes all seven is marked as qualified.
EventRecalibrationCandidateResult BuildEventRecalibrationCandidate(const ImageQualityResult& quality,
                                                                   const CalibrationSnapshot& base, double eventTime,
                                                                   const StationCfg& station,
                                                                   const EventRecalibrationConfig& config,
                                                                   CatalogView catalog, SkyFitSolverBackend& backend)
{
    CandidateBuild build(quality, base, eventTime, station, config, catalog, backend);
    Reason reason = build.CheckInputs();
    if (reason == Reason::none)
        reason = build.Prepare();
    if (reason == Reason::none)
        reason = build.FirstPass();
    if (reason == Reason::none)
        reason = build.SecondPass();
    if (reason == Reason::none)
        reason = build.Refine();
    if (reason == Reason::none)
        reason = build.Complete();
    if (reason == Reason::none)
        reason = build.Accept();
    if (reason != Reason::none)
        return Reject(std::move(build.result), reason);
    build.result.qualified = true;
    build.result.reason = Reason::none;
    // The move is written out because a member of a local object, unlike the object itself, would
    // otherwise be copied.
    return std::move(build.result);
}
}  // namespace ov
