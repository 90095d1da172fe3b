// A plate-solver plug-in for tests, shared by every suite that fits a plate.
// It keeps the solver contract with the system's own projection code, logs
// the calls it receives (at info level, through the host's log callback) so
// tests see what crossed the table, and breaks its answers on command.
//
// Built as:
//   SFS_MINOR1         the table says api_minor 1
//   SFS_SIZE88         the table says struct_size 88
//   SFS_NO_FIXED       no fixed-scale slot
//   SFS_CREATE_NO_CTX  create returns Ok without a context
//
// The configure document's "fault" key selects a broken answer:
//   "fail_empty"       solves fail with an empty error text
//   "fail_invariant"   solves fail with "solver_invariant_violation"
//   "change_scale"     the fixed-scale solve changes scale_x
//   "nan_ra"           the fixed-scale solve returns a NaN ra0
//   "ra_2pi"           the fixed-scale solve returns ra0 = 2 pi
//   "roll_4"           the fixed-scale solve returns roll 4.0
//   "unconverged"      the fixed-scale solve returns converged 0
//   "count_plus_one", "count_minus_one"  residual count out of range
//   "bad_hypot"        residual px one pixel longer than hypot(dx, dy)
//   "restless"         each fixed-scale solve moves the centre half a pixel
//                      further north than the one before, and the last match
//                      of every residual call lies 10 px off
//   "reject"           configure fails with "configuration refused"
#include "plugin_api/sfsolve_plugin_api_v1.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "skyfit/SkyFitProjection.h"
#include "skyfit/SkyFitSolverPluginCodec.h"

// One solver instance. The error string owns the text that LastError hands out as a raw pointer,
// so that pointer holds only until error changes or the context is destroyed. fixedScaleSolves
// advances only while the fault is "restless", and Configure does not reset it.
struct SfsolvePluginCtx {
    std::string error;
    std::string fault;
    int fixedScaleSolves = 0;
};

namespace {

// One callback for the whole library, not one per context: every context logs to whatever SetLog
// received last, and null means no logging.
PluginLogCallback g_log = nullptr;
void* g_logUser = nullptr;

void Log(const std::string& text)
{
    // The callback gets a pointer into text, so a receiver that keeps the line must copy it before
    // returning.
    if (g_log != nullptr)
        g_log(g_logUser, 2, text.c_str());
}

// Stores the text before returning Failed so that LastError can give it out. An empty text is
// still a failure, which "fail_empty" relies on.
PluginStatus Fail(SfsolvePluginCtx* ctx, const std::string& text)
{
    ctx->error = text;
    return PluginStatus::Failed;
}

// Logs the observations a slot received, e.g. "solve_pointing obs 3 x0 12.5".
void Record(const char* slot, const SfsolveStarObs* obs, uint32_t count)
{
    char line[160];
    // Seventeen digits let a test read back the exact double. The first observation is read only
    // if there is one; otherwise x0 logs as 0, and the null flag tells a null array from an empty
    // one.
    std::snprintf(line, sizeof line, "%s obs %u null %d x0 %.17g", slot, count, obs == nullptr ? 1 : 0,
                  count > 0 && obs != nullptr ? obs[0].x : 0.0);
    Log(line);
}

// Logs the observation ids of the matches a fit received, e.g.
// "solve_pointing_fixed_scale match obs ids 3 7 12".
void RecordMatches(const char* slot, const SfsolveMatch* matches, uint32_t count)
{
    std::string line = std::string(slot) + " match obs ids";
    // A null array logs the bare prefix, whatever the count says.
    for (uint32_t i = 0; i < count && matches != nullptr; ++i) {
        line += ' ';
        line += std::to_string(matches[i].obs_id);
    }
    Log(line);
}

// Matches name observations by id, not by index, hence the search. The first entry wins if an id
// occurs twice, and the result points into the caller's array.
const SfsolveStarObs* FindObs(const SfsolveStarObs* obs, uint32_t n, int32_t id)
{
    for (uint32_t i = 0; i < n; ++i)
        if (obs[i].id == id)
            return &obs[i];
    return nullptr;
}

const SfsolveCatalogStar* FindStar(const SfsolveCatalogStar* stars, uint32_t n, int32_t id)
{
    for (uint32_t i = 0; i < n; ++i)
        if (stars[i].id == id)
            return &stars[i];
    return nullptr;
}

// What one call needs to evaluate a pointing. The three arrays are borrowed from the host, so a
// Problem must not outlive the slot call that built it.
struct Problem {
    const SfsolveStarObs* obs;
    uint32_t obsCount;
    const SfsolveCatalogStar* stars;
    uint32_t starCount;
    const SfsolveMatch* matches;
    uint32_t matchCount;
    double cx, cy;
    ov::ProjectionContext context;
    ov::DistortionModel distortion;
};

// Catalogue minus observation of match i for a pointing already at the
// context time; false when the star cannot be projected.
bool Residual(const Problem& p, const ov::PlatePointingModel& pointing, uint32_t i, double& dx, double& dy)
{
    const SfsolveStarObs* o = FindObs(p.obs, p.obsCount, p.matches[i].obs_id);
    const SfsolveCatalogStar* s = FindStar(p.stars, p.starCount, p.matches[i].catalog_id);
    double x = 0.0, y = 0.0;
    // The null checks come first because the projection call reads through s. An id without an
    // entry is therefore reported just like a star that cannot be projected.
    if (o == nullptr || s == nullptr ||
        !ov::SkyToPixelCorrected(pointing, p.context, s->ra_rad, s->dec_rad, p.cx, p.cy, x, y))
        return false;
    // Distortion works in place on offsets from the centre, so the centre is taken off and put
    // back. With cx 100, a star projected to x 110 has offset 10; if distortion makes that 10.2
    // and the observation lies at 109, dx is 1.2.
    double ox = x - p.cx, oy = y - p.cy;
    ov::ApplyDistortion(p.distortion, p.cx, p.cy, ox, oy);
    dx = ox + p.cx - o->x;
    dy = oy + p.cy - o->y;
    return true;
}

// Sum of squared residuals, infinite as soon as one match cannot be evaluated, so a fit cannot
// gain by losing a star. When r is given it receives dx and dy interleaved: match 2 fills entries
// 4 and 5.
double Cost(const Problem& p, const ov::PlatePointingModel& pointing, std::vector<double>* r)
{
    double sum = 0.0;
    // Sized before the loop so that r has two entries per match even after an early return;
    // FitPointing indexes its trial vector by the size of the first one.
    if (r != nullptr)
        r->assign(2 * p.matchCount, 0.0);
    for (uint32_t i = 0; i < p.matchCount; ++i) {
        double dx = 0.0, dy = 0.0;
        if (!Residual(p, pointing, i, dx, dy))
            return INFINITY;
        sum += dx * dx + dy * dy;
        if (r != nullptr) {
            (*r)[2 * i] = dx;
            (*r)[2 * i + 1] = dy;
        }
    }
    return sum;
}

// Moves the centre by (east, north) radians in its tangent frame and turns
// the roll: defined at RA 0 and at the poles alike.
ov::PlatePointingModel Step(const ov::PlatePointingModel& p, const std::array<double, 3>& d)
{
    const double ca = std::cos(p.ra0_rad), sa = std::sin(p.ra0_rad);
    const double cd = std::cos(p.dec0_rad), sd = std::sin(p.dec0_rad);
    // The centre's unit vector plus d[0] times east and d[1] times north. At RA 0, Dec 0 this is
    // (1, d[0], d[1]). It needs no normalising, since the atan2 calls below depend only on ratios.
    const double v[3] = {cd * ca - d[0] * sa - d[1] * sd * ca, cd * sa + d[0] * ca - d[1] * sd * sa, sd + d[1] * cd};
    ov::PlatePointingModel q = p;
    double ra = std::atan2(v[1], v[0]);
    if (ra < 0.0)
        ra += 2.0 * M_PI;
    // A tiny negative angle such as -1e-20 becomes exactly 2 pi in the addition above, so this
    // keeps RA in [0, 2 pi).
    if (ra >= 2.0 * M_PI)
        ra = 0.0;
    q.ra0_rad = ra;
    // The hypot is never negative, so the declination stays within plus or minus pi/2 even when a
    // step crosses a pole; the RA then flips to the far side.
    q.dec0_rad = std::atan2(v[2], std::hypot(v[0], v[1]));
    q.roll_rad = p.roll_rad + d[2];
    return q;
}

// Solves a x = b by Cramer's rule; a false return leaves x untouched.
bool Solve3(double a[3][3], const double b[3], std::array<double, 3>& x)
{
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    // The negated comparison refuses a NaN determinant as well as zero.
    if (!(std::fabs(det) > 0.0))
        return false;
    for (int k = 0; k < 3; ++k) {
        double m[3][3];
        // Each unknown needs the original matrix with only column k replaced by b, hence a fresh
        // copy per pass.
        std::memcpy(m, a, sizeof m);
        for (int i = 0; i < 3; ++i)
            m[i][k] = b[i];
        x[k] = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0])) /
               det;
    }
    return true;
}

// Damped least squares over the centre and roll.
ov::PlatePointingModel FitPointing(const Problem& p, ov::PlatePointingModel pointing)
{
    // Light damping starts the fit close to a Gauss-Newton step. It shrinks tenfold after an
    // accepted step and grows tenfold after a rejected one. Only RA, Dec and roll vary, because
    // Step copies the rest of the model.
    double lambda = 1e-3;
    std::vector<double> r, rs;
    double cost = Cost(p, pointing, &r);
    // An infinite starting cost skips the loop and returns the pointing unchanged.
    for (int iter = 0; iter < 100 && std::isfinite(cost); ++iter) {
        // Forward-difference step in radians, about 0.02 arcsec, applied to one parameter at a
        // time to fill one column of the Jacobian.
        const double h = 1e-7;
        std::vector<std::array<double, 3>> jac(r.size());
        for (int k = 0; k < 3; ++k) {
            std::array<double, 3> d{0, 0, 0};
            d[k] = h;
            Cost(p, Step(pointing, d), &rs);
            for (std::size_t i = 0; i < r.size(); ++i)
                jac[i][k] = (rs[i] - r[i]) / h;
        }
        double a[3][3] = {}, g[3] = {};
        for (std::size_t i = 0; i < r.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                // With J the Jacobian, g becomes minus J transposed times r and a becomes J
                // transposed times J, so solving a d = g gives a downhill step.
                g[k] -= jac[i][k] * r[i];
                for (int l = 0; l < 3; ++l)
                    a[k][l] += jac[i][k] * jac[i][l];
            }
        // Damping in proportion to each diagonal entry keeps it independent of how strongly a
        // parameter moves the stars; lambda 1e-3 enlarges the entries by 0.1 percent.
        for (int k = 0; k < 3; ++k)
            a[k][k] *= 1.0 + lambda;
        std::array<double, 3> d{};
        // If the system cannot be solved, the best pointing so far is the answer.
        if (!Solve3(a, g, d))
            break;
        const ov::PlatePointingModel trial = Step(pointing, d);
        const double trialCost = Cost(p, trial, &rs);
        // An infinite trial cost fails this test, so a step that makes a star unprojectable is
        // rejected like any worse one. Equality passes, so the fit can still reach the stop test
        // once the cost no longer falls.
        if (trialCost <= cost) {
            pointing = trial;
            r = rs;
            // Has to be evaluated before cost is overwritten. Both the gain and the step must be
            // negligible, so one short step with a real gain does not end the fit.
            const bool done =
                cost - trialCost <= 1e-30 * (1.0 + cost) && std::fabs(d[0]) + std::fabs(d[1]) + std::fabs(d[2]) < 1e-14;
            cost = trialCost;
            lambda = std::max(lambda * 0.1, 1e-12);
            if (done)
                break;
        } else {
            // The pointing and r stay as they were, so the next pass retries from the same place
            // with a shorter step. About sixteen rejections in a row from 1e-3 end the fit.
            lambda *= 10.0;
            if (lambda > 1e12)
                break;
        }
    }
    return pointing;
}

// Gathers a slot's arguments into a Problem. The distortion is taken from the solution, so a fit
// holds it fixed at what the host sent. Neither projection nor solution may be null.
Problem MakeProblem(const SfsolveStarObs* obs, uint32_t obsCount, const SfsolveCatalogStar* stars, uint32_t starCount,
                    const SfsolveMatch* matches, uint32_t matchCount, double cx, double cy,
                    const SfsolveProjection* projection, const SfsolveSolution* solution)
{
    Problem p{obs, obsCount, stars, starCount, matches, matchCount, cx, cy, {}, {}};
    p.context.lat_rad = projection->latitude_rad;
    p.context.lon_rad = projection->longitude_rad;
    p.context.jd = projection->jd;
    p.context.refraction = projection->refraction != 0;
    p.distortion = ov::SkyFitSolverPluginCodec::ToInternal(solution->distortion);
    return p;
}

void SetStatistics(const Problem& p, const ov::PlatePointingModel& pointing, SfsolveSolution* s)
{
    const double cost = Cost(p, pointing, nullptr);
    // The mean is per match, not per coordinate: four matches each off by (3, 4) cost 100 and give
    // an rms of 5 px. With scales 2 and 4 that is 15 arcsec. matchCount must not be zero, which
    // FitSlot ensures.
    s->rms_px = std::sqrt(cost / p.matchCount);
    s->rms_arcsec = s->rms_px * (s->scale_x + s->scale_y) / 2.0;
    s->inliers = static_cast<int32_t>(p.matchCount);
    s->total = static_cast<int32_t>(p.matchCount);
    s->converged = 1;
}

// Shared body of both pointing slots. The solution is input and output: it supplies the start,
// scales and distortion, and gets back only the centre, roll and statistics.
PluginStatus FitSlot(const char* name, SfsolvePluginCtx* ctx, const SfsolveStarObs* obs, uint32_t obsCount,
                     const SfsolveCatalogStar* stars, uint32_t starCount, const SfsolveMatch* matches,
                     uint32_t matchCount, double cx, double cy, const SfsolveProjection* projection,
                     SfsolveSolution* solution)
{
    // Logged ahead of the faults and checks, so tests also see the calls that fail.
    Record(name, obs, obsCount);
    RecordMatches(name, matches, matchCount);
    if (ctx->fault == "fail_empty")
        return Fail(ctx, "");
    if (ctx->fault == "fail_invariant")
        return Fail(ctx, "solver_invariant_violation");
    if (matchCount < 3)
        return Fail(ctx, "too few matches");
    const Problem p = MakeProblem(obs, obsCount, stars, starCount, matches, matchCount, cx, cy, projection, solution);
    ov::PlatePointingModel start;
    start.ra0_rad = solution->ra0_rad;
    start.dec0_rad = solution->dec0_rad;
    start.roll_rad = solution->roll_rad;
    start.scale_x = solution->scale_x;
    start.scale_y = solution->scale_y;
    start.ref_time_unix = solution->ref_time_unix;
    start.f_scale_px_per_deg = solution->f_scale_px_per_deg;
    // Also guarantees a finite cost for the fitted pointing, since the fit never accepts a higher
    // cost than it started with.
    if (!std::isfinite(Cost(p, start, nullptr)))
        return Fail(ctx, "a matched star cannot be projected");
    const ov::PlatePointingModel fit = FitPointing(p, start);
    solution->ra0_rad = fit.ra0_rad;
    solution->dec0_rad = fit.dec0_rad;
    solution->roll_rad = fit.roll_rad;
    SetStatistics(p, fit, solution);
    return PluginStatus::Ok;
}

void SetLog(PluginLogCallback callback, void* user)
{
    g_log = callback;
    g_logUser = user;
}

PluginStatus Create(SfsolvePluginCtx** ctx)
{
#ifdef SFS_CREATE_NO_CTX
    *ctx = nullptr;
    return PluginStatus::Ok;
#else
    *ctx = new SfsolvePluginCtx();
    Log("sfsolve_test create");
    return PluginStatus::Ok;
#endif
}

void Destroy(SfsolvePluginCtx* ctx)
{
    // Runs for a null context too, where the delete does nothing.
    Log("sfsolve_test destroy");
    delete ctx;
}

const char* LastError(SfsolvePluginCtx* ctx)
{
    return ctx == nullptr ? "" : ctx->error.c_str();
}

PluginStatus Configure(SfsolvePluginCtx* ctx, const char* json)
{
    // With exceptions turned off, malformed text yields a discarded value, which the object check
    // below refuses. The previous fault then stays in force.
    const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (!doc.is_object())
        return Fail(ctx, "options are not a JSON object");
    // A document without the key sets an empty fault, so configuring again with {} restores normal
    // answers. An unknown name is accepted and changes nothing.
    ctx->fault = doc.value("fault", std::string());
    if (ctx->fault == "reject")
        return Fail(ctx, "configuration refused");
    ctx->error.clear();
    return PluginStatus::Ok;
}

PluginStatus SolvePointing(SfsolvePluginCtx* ctx, const SfsolveStarObs* obs, uint32_t obsCount,
                           const SfsolveCatalogStar* stars, uint32_t starCount, const SfsolveMatch* matches,
                           uint32_t matchCount, double cx, double cy, const SfsolveProjection* projection,
                           SfsolveSolution* solution)
{
    // Of the faults, only "fail_empty" and "fail_invariant" act on this slot; the altered answers
    // belong to the fixed-scale one.
    return FitSlot("solve_pointing", ctx, obs, obsCount, stars, starCount, matches, matchCount, cx, cy, projection,
                   solution);
}

// A small recorded change: the fit statistics and one more inlier check.
PluginStatus SolveDistortion(SfsolvePluginCtx* ctx, const SfsolveStarObs* obs, uint32_t obsCount,
                             const SfsolveCatalogStar*, uint32_t, const SfsolveMatch*, uint32_t matchCount, double,
                             double, const SfsolveProjection*, SfsolveSolution* solution)
{
    Record("solve_distortion", obs, obsCount);
    if (ctx->fault == "fail_empty")
        return Fail(ctx, "");
    // The coefficients, pointing and rms stay as the host sent them; only the counts and the flag
    // are set.
    solution->inliers = static_cast<int32_t>(matchCount);
    solution->total = static_cast<int32_t>(matchCount);
    solution->converged = 1;
    return PluginStatus::Ok;
}

// Left out of the table by the variant without fixed-scale pointing.
[[maybe_unused]] PluginStatus SolveFixedScale(SfsolvePluginCtx* ctx, const SfsolveStarObs* obs, uint32_t obsCount,
                             const SfsolveCatalogStar* stars, uint32_t starCount, const SfsolveMatch* matches,
                             uint32_t matchCount, double cx, double cy, const SfsolveProjection* projection,
                             SfsolveSolution* solution)
{
    const PluginStatus status = FitSlot("solve_pointing_fixed_scale", ctx, obs, obsCount, stars, starCount, matches,
                                        matchCount, cx, cy, projection, solution);
    if (status != PluginStatus::Ok)
        return status;
    // Applied after a good fit and still answered with Ok, so the host has to notice by checking
    // values. The statistics describe the fit before the change. For "restless" with scale_y 2,
    // the first solve adds 1 arcsec (about 4.85e-6 rad) to the fitted declination and the second
    // adds 2.
    if (ctx->fault == "change_scale")
        solution->scale_x *= 1.001;
    else if (ctx->fault == "nan_ra")
        solution->ra0_rad = NAN;
    else if (ctx->fault == "ra_2pi")
        solution->ra0_rad = 2.0 * M_PI;
    else if (ctx->fault == "roll_4")
        solution->roll_rad = 4.0;
    else if (ctx->fault == "unconverged")
        solution->converged = 0;
    else if (ctx->fault == "restless")
        solution->dec0_rad += ++ctx->fixedScaleSolves * 0.5 * solution->scale_y * 4.84813681109536e-6;
    return PluginStatus::Ok;
}

PluginStatus ComputeResiduals(SfsolvePluginCtx* ctx, const SfsolveStarObs* obs, uint32_t obsCount,
                              const SfsolveCatalogStar* stars, uint32_t starCount, const SfsolveMatch* matches,
                              uint32_t matchCount, double cx, double cy, const SfsolveSolution* solution,
                              const SfsolveProjection* projection, SfsolveResidual* residuals, uint32_t capacity,
                              int32_t* count)
{
    Record("compute_residuals", obs, obsCount);
    if (ctx->fault == "fail_empty")
        return Fail(ctx, "");
    const Problem p = MakeProblem(obs, obsCount, stars, starCount, matches, matchCount, cx, cy, projection, solution);
    const ov::PlateCalibSolution stored = ov::SkyFitSolverPluginCodec::ToInternal(*solution);
    ov::PlatePointingModel pointing = stored.pointing;
    // The stored pointing belongs to its own reference time and is brought to the context time
    // first, as Residual requires. The fit slots skip this because they treat their start as
    // already there. Without a positive jd the stored pointing is used as it is.
    if (p.context.jd > 0.0)
        ov::CorrectedPointingModel(stored.pointing, p.context, cx, cy, pointing, &p.distortion);
    const double scale = (solution->scale_x + solution->scale_y) / 2.0;
    for (uint32_t i = 0; i < matchCount && i < capacity; ++i) {
        double dx = 0.0, dy = 0.0;
        if (!Residual(p, pointing, i, dx, dy))
            return Fail(ctx, "a matched star cannot be projected");
        // Shifted before px is computed, so px still agrees with hypot(dx, dy) and only the size
        // of the residual stands out.
        if (ctx->fault == "restless" && i + 1 == matchCount)
            dx += 10.0;
        // Offsets of 3 and 4 give 5, or 6 under "bad_hypot"; the arcsec value is scaled from this
        // px and grows with it.
        const double px = std::hypot(dx, dy) + (ctx->fault == "bad_hypot" ? 1.0 : 0.0);
        residuals[i] = SfsolveResidual{dx, dy, px, scale * px};
    }
    *count = static_cast<int32_t>(matchCount);
    // The count is the number of matches even if capacity cut the loop short. For 7 matches the
    // faults report 8 and -1, not 8 and 6.
    if (ctx->fault == "count_plus_one")
        *count += 1;
    else if (ctx->fault == "count_minus_one")
        *count = -1;
    return PluginStatus::Ok;
}

// A small recorded change: a fixed zero point and magnitudes from the flux;
// the manual byte comes back as 2 to test the host's boolean reading.
PluginStatus SolvePhotometry(SfsolvePluginCtx* ctx, const SfsolveCatalogStar*, uint32_t, const SfsolveMatch*, uint32_t,
                             SfsolveStarObs* obs, uint32_t obsCount, double, double, SfsolveSolution* solution,
                             const SfsolveProjection*)
{
    Record("solve_photometry", obs, obsCount);
    if (ctx->fault == "fail_empty")
        return Fail(ctx, "");
    solution->mag_lev = 5.5;
    solution->photom_valid = 1;
    for (uint32_t i = 0; i < obsCount; ++i) {
        // Flux 100 gives 5.5 - 5 = 0.5; zero or negative flux has no logarithm and gets 99. The
        // host's observations are edited in place.
        obs[i].magnitude = obs[i].flux > 0.0 ? 5.5 - 2.5 * std::log10(obs[i].flux) : 99.0;
        obs[i].manual = obs[i].manual != 0 ? 2 : 0;
    }
    return PluginStatus::Ok;
}

SfsolvePluginApiV1 MakeTable()
{
    // Zeroed first, so a slot that a variant leaves out is null.
    SfsolvePluginApiV1 t{};
    t.struct_size = sizeof(SfsolvePluginApiV1);
    t.api_minor = 2;
#ifdef SFS_MINOR1
    t.api_minor = 1;
#endif
#ifdef SFS_SIZE88
    // Changes only the claimed size; the slots below are filled as usual.
    t.struct_size = 88;
#endif
    t.set_log = SetLog;
    t.create = Create;
    t.destroy = Destroy;
    t.get_last_error = LastError;
    t.configure = Configure;
    t.solve_pointing = SolvePointing;
    t.solve_distortion = SolveDistortion;
    t.compute_residuals = ComputeResiduals;
    t.solve_photometry = SolvePhotometry;
#ifndef SFS_NO_FIXED
    t.solve_pointing_fixed_scale = SolveFixedScale;
#endif
    return t;
}

}  // namespace

// The descriptor is the same in every variant: SFS_MINOR1 lowers the minor version in the table
// only.
extern "C" OV_PLUGIN_EXPORT const char* plugin_info(void)
{
    return "{\"category\":\"skyfit_solver\",\"type\":\"DEFAULT\",\"name\":\"Test plate solver\","
           "\"plugin_version\":\"0.1\",\"api_major\":1,\"api_minor\":2,\"min_host_minor\":0}";
}

extern "C" OV_PLUGIN_EXPORT PluginStatus sfsolve_plugin_get_api_v1(uint32_t, SfsolvePluginApiV1* api)
{
    // The host must set struct_size to the room it has before calling; too little even for the
    // header is refused.
    if (api == nullptr || api->struct_size < sizeof(PluginApiHeader))
        return PluginStatus::InvalidArgument;
    static const SfsolvePluginApiV1 table = MakeTable();
    // Copies the whole table but keeps the size it claims.
    const size_t n = std::min<size_t>(api->struct_size, sizeof table);
    // Overwrites the host's struct_size with the table's own claim, which is why n is worked out
    // first. A host with a shorter struct gets only the leading slots.
    std::memcpy(api, &table, n);
    return PluginStatus::Ok;
}
