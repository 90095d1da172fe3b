/*
 * Runs star-fit solves through a plug-in's C function table and owns the plug-in context they
 * need. A caller binds a table with SetBackend, then calls Configure; until both succeed, Ready
 * turns the solves away. Inputs are copied into wire arrays for the length of one call, and the
 * returned wire structure is converted back to internal types. Solves work on local results, so
 * the caller's solution changes on success alone. Failures return false and leave a text in
 * lastError_, which even the const methods write, so threads sharing one object need their own
 * locking.
 */
#include "skyfit/SkyFitSolverBackend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "plugin_host/PluginTables.h"
#include "skyfit/SkyFitSolverPluginCodec.h"

namespace ov {
namespace {

// Reported when a plug-in call returns Ok but its output breaks a rule checked on this side.
constexpr const char* kInvariantViolation = "solver_invariant_violation";

// The three wire arrays of one call; the plug-in may use them only during it.
struct PluginInputs {
    // SolvePhotometry reads this array back after the call, so for that solve it is output as well
    // as input.
    std::vector<SfsolveStarObs> obs;
    std::vector<SfsolveCatalogStar> stars;
    std::vector<SfsolveMatch> matches;
    // Set by BuildArray together with the arrays; the plug-in learns the lengths from these
    // counts.
    uint32_t obsCount = 0;
    uint32_t starCount = 0;
    uint32_t matchCount = 0;
};

// What data() returns for an empty vector is unspecified, so an empty input is passed as a
// definite null pointer with a count of 0.
template <class T>
const T* DataOrNull(const std::vector<T>& v)
{
    return v.empty() ? nullptr : v.data();
}

template <class T>
T* DataOrNull(std::vector<T>& v)
{
    return v.empty() ? nullptr : v.data();
}

SfsolveStarObs ToWire(const ImageStarObs& o)
{
    SfsolveStarObs w;
    // Zeroing first gives padding and any field not assigned below a fixed value, so no
    // indeterminate bytes reach the plug-in. The other ToWire overloads do the same.
    std::memset(&w, 0, sizeof(w));
    w.id = o.id;
    w.x = o.x;
    w.y = o.y;
    w.raw_x = o.raw_x;
    w.raw_y = o.raw_y;
    w.flux = o.flux;
    w.peak = o.peak;
    w.fwhm = o.fwhm;
    w.snr = o.snr;
    w.manual = o.manual ? 1 : 0;
    w.locked = o.locked ? 1 : 0;
    w.quality = o.quality;
    w.magnitude = o.magnitude;
    return w;
}

// Reverses ToWire for star observations. SolvePhotometry rebuilds the caller's list through this
// pair, so a field added to one side must be added to the other or its value is lost there. Any
// nonzero flag counts as true.
ImageStarObs FromWire(const SfsolveStarObs& w)
{
    ImageStarObs o;
    o.id = w.id;
    o.x = w.x;
    o.y = w.y;
    o.raw_x = w.raw_x;
    o.raw_y = w.raw_y;
    o.flux = w.flux;
    o.peak = w.peak;
    o.fwhm = w.fwhm;
    o.snr = w.snr;
    o.manual = w.manual != 0;
    o.locked = w.locked != 0;
    o.quality = w.quality;
    o.magnitude = w.magnitude;
    return o;
}

SfsolveCatalogStar ToWire(const CatalogStar& s)
{
    SfsolveCatalogStar w;
    std::memset(&w, 0, sizeof(w));
    w.id = s.id;
    w.ra_rad = s.ra_rad;
    w.dec_rad = s.dec_rad;
    w.vmag = s.vmag;
    w.bv = s.bv;
    w.color = s.color_rgb;
    return w;
}

SfsolveMatch ToWire(const StarMatch& m)
{
    SfsolveMatch w;
    std::memset(&w, 0, sizeof(w));
    w.obs_id = m.obs_id;
    w.catalog_id = m.catalog_id;
    // The wire names differ from ours here: the weight travels in distance, and the two residuals
    // in value_a and value_b.
    w.distance = m.weight;
    w.value_a = m.residual_px;
    w.value_b = m.residual_arcsec;
    return w;
}

SfsolveProjection ToWire(const ProjectionContext& c)
{
    SfsolveProjection w;
    std::memset(&w, 0, sizeof(w));
    w.latitude_rad = c.lat_rad;
    w.longitude_rad = c.lon_rad;
    w.jd = c.jd;
    w.refraction = c.refraction ? 1 : 0;
    return w;
}

// Converts a list element by element, with the ToWire overload chosen by the element type. It
// appends without clearing, so out must start empty; the callers pass a fresh PluginInputs.
template <class In, class Out>
bool BuildArray(const std::vector<In>& in, std::vector<Out>& out, uint32_t& count)
{
    // The limit is that of int32_t although count is unsigned. ComputeResiduals receives its
    // result count as int32_t, and a match count within this limit fits there too.
    if (in.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return false;
    out.reserve(in.size());
    for (const In& item : in)
        out.push_back(ToWire(item));
    count = static_cast<uint32_t>(in.size());
    return true;
}

bool BuildPluginInputs(const std::vector<ImageStarObs>& obs, const std::vector<CatalogStar>& stars,
                       const std::vector<StarMatch>& matches, PluginInputs& inputs)
{
    // Stops at the first list that is too long, leaving inputs partly filled; callers then drop it
    // without calling the plug-in.
    return BuildArray(obs, inputs.obs, inputs.obsCount) && BuildArray(stars, inputs.stars, inputs.starCount) &&
           BuildArray(matches, inputs.matches, inputs.matchCount);
}

bool FiniteValues(const std::vector<double>& values)
{
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

// Checks the floating-point values of a solution, pointing and distortion lists included. A new
// double field has to be added to this list by hand, or a NaN in it would pass unnoticed. Empty
// distortion lists count as finite.
bool FiniteSolution(const PlateCalibSolution& s)
{
    const PlatePointingModel& p = s.pointing;
    const double scalars[] = {p.ra0_rad,
                              p.dec0_rad,
                              p.roll_rad,
                              p.scale_x,
                              p.scale_y,
                              p.ref_time_unix,
                              p.pos_angle_ref_rad,
                              p.rotation_from_horiz_rad,
                              p.az_center_rad,
                              p.alt_center_rad,
                              p.hour_angle_ref_rad,
                              p.f_scale_px_per_deg,
                              s.rms_px,
                              s.rms_arcsec,
                              s.mag_lev,
                              s.vignetting_coeff,
                              s.mag_lev_stddev,
                              s.gamma_est,
                              s.color_term};
    for (double v : scalars)
        if (!std::isfinite(v))
            return false;
    const DistortionModel& d = s.distortion;
    return FiniteValues(d.params) && FiniteValues(d.params_fwd_x) && FiniteValues(d.params_fwd_y) &&
           FiniteValues(d.params_rev_x) && FiniteValues(d.params_rev_y);
}

// Exact equality, element by element: a NaN never matches.
bool SameValues(const std::vector<double>& a, const std::vector<double>& b)
{
    // The lengths must agree before the loop, which indexes both lists by the size of the first.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

// The fields a fixed-scale solve must return exactly as it received them.
bool FixedFieldsEqual(const PlateCalibSolution& b, const PlateCalibSolution& r)
{
    // Compares without a tolerance, so the codec must bring these values through both conversions
    // unchanged, or a good solve would be refused. Centre, roll and the rms values are left out
    // because the solve may change them. The negated comparisons make a NaN on either side count
    // as a difference.
    const PlatePointingModel& bp = b.pointing;
    const PlatePointingModel& rp = r.pointing;
    if (!(bp.scale_x == rp.scale_x) || !(bp.scale_y == rp.scale_y) ||
        !(bp.f_scale_px_per_deg == rp.f_scale_px_per_deg) || !(bp.ref_time_unix == rp.ref_time_unix))
        return false;
    const DistortionModel& bd = b.distortion;
    const DistortionModel& rd = r.distortion;
    if (bd.type != rd.type || !SameValues(bd.params, rd.params) || !SameValues(bd.params_fwd_x, rd.params_fwd_x) ||
        !SameValues(bd.params_fwd_y, rd.params_fwd_y) || !SameValues(bd.params_rev_x, rd.params_rev_x) ||
        !SameValues(bd.params_rev_y, rd.params_rev_y))
        return false;
    if (bd.equal_aspect != rd.equal_aspect || bd.force_distortion_centre != rd.force_distortion_centre ||
        bd.asymmetry_corr != rd.asymmetry_corr)
        return false;
    return b.mag_lev == r.mag_lev && b.vignetting_coeff == r.vignetting_coeff && b.mag_lev_stddev == r.mag_lev_stddev &&
           b.gamma_est == r.gamma_est && b.color_term == r.color_term && b.photom_valid == r.photom_valid;
}

// Brings the solved pointing to its canonical form while keeping the scales
// and reference time exactly as the solver returned them.
void CanonicalisePointing(PlateCalibSolution& r, const ProjectionContext& context, double cx, double cy)
{
    PlatePointingModel& p = r.pointing;
    // NormalizePointingModel prefers the position angle to the roll. Without this copy an old
    // position angle would replace the roll just solved.
    p.pos_angle_ref_rad = p.roll_rad;
    // Normalizing recomputes f_scale_px_per_deg from the scales and fills in an unknown reference
    // time. For example, scales of 60 with a stored f_scale_px_per_deg of 0 would come back with
    // 60, and FixedFieldsEqual would then reject the result. The four values are saved here and
    // put back after the derived fields are filled.
    const double scaleX = p.scale_x;
    const double scaleY = p.scale_y;
    const double fScale = p.f_scale_px_per_deg;
    const double refTime = p.ref_time_unix;
    NormalizePointingModel(p, context.jd > 0.0 ? &context : nullptr, cx, cy, &r.distortion);
    p.scale_x = scaleX;
    p.scale_y = scaleY;
    p.f_scale_px_per_deg = fScale;
    p.ref_time_unix = refTime;
}

}  // namespace

SkyFitSolverBackend::~SkyFitSolverBackend()
{
    Reset();
}

void SkyFitSolverBackend::Reset()
{
    // The destroy function is stored in entry_, so the context has to go before entry_ is
    // replaced.
    if (ctx_ != nullptr && entry_.api.destroy != nullptr)
        entry_.api.destroy(ctx_);
    ctx_ = nullptr;
    entry_ = SkyFitSolverRegistry::Entry{};
    boundType_.clear();
    lastError_.clear();
    configured_ = false;
}

void SkyFitSolverBackend::SetFailure(const char* fallback) const
{
    // Needs a bound entry, since it takes the error function from entry_. SetBackend calls
    // SetFailureFrom directly because nothing is bound yet at that point.
    SetFailureFrom(entry_.api.get_last_error, ctx_, fallback);
}

void SkyFitSolverBackend::SetFailureFrom(const char* (*getLastError)(SfsolvePluginCtx*), SfsolvePluginCtx* ctx,
                                         const char* fallback) const
{
    // The text is copied at once into our own string, so it does not depend on the plug-in's
    // buffer later. An empty text gives way to the fallback, which keeps a failure from being
    // reported without a message.
    lastError_ = getLastError != nullptr ? CopyPluginText(getLastError(ctx)) : std::string();
    if (lastError_.empty())
        lastError_ = fallback;
}

bool SkyFitSolverBackend::SetBackend(const SkyFitSolverRegistry::Entry& entry)
{
    // The old backend is released before the new one is tried. If binding fails, the object is
    // left unbound rather than returning to the previous plug-in.
    Reset();
    const SfsolvePluginApiV1& api = entry.api;
    if (api.create == nullptr || api.destroy == nullptr || api.get_last_error == nullptr) {
        lastError_ = "SkyFit solver plugin table is missing lifecycle functions";
        return false;
    }
    SfsolvePluginCtx* ctx = nullptr;
    // Both an Ok status and a context are required. Members are set after that, and configured_
    // remains false until Configure succeeds.
    if (api.create(&ctx) == PluginStatus::Ok && ctx != nullptr) {
        entry_ = entry;
        ctx_ = ctx;
        boundType_ = entry.type;
        lastError_.clear();
        return true;
    }
    // The error is read before the context is destroyed, because the text is asked for through
    // that context.
    SetFailureFrom(api.get_last_error, ctx, "SkyFit solver context creation failed");
    // A failed creation may still have handed over a context. Nobody else holds it, so it is
    // released here.
    if (ctx != nullptr)
        api.destroy(ctx);
    return false;
}

bool SkyFitSolverBackend::Configure(const std::string& optionsJson)
{
    // Cleared first, so a failed reconfiguration also blocks solves that worked with the earlier
    // options.
    configured_ = false;
    if (ctx_ == nullptr || entry_.api.configure == nullptr) {
        lastError_ = "SkyFit solver backend is not configured";
        return false;
    }
    if (entry_.api.configure(ctx_, optionsJson.c_str()) != PluginStatus::Ok) {
        SetFailure("SkyFit solver configuration failed");
        return false;
    }
    lastError_.clear();
    configured_ = true;
    return true;
}

bool SkyFitSolverBackend::SupportsFixedScalePointing() const
{
    // The ov:: prefix selects the free function; the unqualified name would find this member
    // instead.
    return ov::SupportsFixedScalePointing(entry_.api);
}

bool SkyFitSolverBackend::Ready(const void* slot) const
{
    // The slot comes as a plain pointer so that one check serves function types with different
    // signatures. A table may lack a single solve and still be usable for the others.
    return configured_ && ctx_ != nullptr && slot != nullptr;
}

// The common path of the three fitting solves, which differ in their slot and their messages. The
// messages cover, in order, a backend that is not ready, a list that is too long, and a failing
// plug-in call. result is written on success alone, and its values are not checked here.
bool SkyFitSolverBackend::SolveFit(SfsolveFitFn slot, const char* notReady, const char* refused, const char* failed,
                                   const std::vector<ImageStarObs>& obs, const std::vector<CatalogStar>& stars,
                                   const std::vector<StarMatch>& matches, double cx, double cy,
                                   const PlateCalibSolution& solution, const ProjectionContext& context,
                                   PlateCalibSolution& result) const
{
    if (!Ready(reinterpret_cast<const void*>(slot))) {
        lastError_ = notReady;
        return false;
    }
    PluginInputs in;
    if (!BuildPluginInputs(obs, stars, matches, in)) {
        lastError_ = refused;
        return false;
    }
    const SfsolveProjection projection = ToWire(context);
    // The same structure carries the starting solution in and the solved one out.
    SfsolveSolution wire = SkyFitSolverPluginCodec::ToPlugin(solution);
    // The projection comes before the solution in this call, whereas the residual and photometry
    // calls take them the other way round.
    if (slot(ctx_, DataOrNull(in.obs), in.obsCount, DataOrNull(in.stars), in.starCount, DataOrNull(in.matches),
             in.matchCount, cx, cy, &projection, &wire) != PluginStatus::Ok) {
        SetFailure(failed);
        return false;
    }
    result = SkyFitSolverPluginCodec::ToInternal(wire);
    return true;
}

bool SkyFitSolverBackend::SolvePointingOnly(const std::vector<ImageStarObs>& obs, const std::vector<CatalogStar>& stars,
                                            const std::vector<StarMatch>& matches, double cx, double cy,
                                            PlateCalibSolution& solution, const ProjectionContext& context) const
{
    // The plug-in's answer goes into a local, so a failed solve leaves the caller's starting
    // solution intact.
    PlateCalibSolution result;
    if (!SolveFit(entry_.api.solve_pointing, "SkyFit solver backend is not ready for pointing",
                  "SkyFit pointing input count exceeds ABI limits", "SkyFit pointing solve failed", obs, stars, matches,
                  cx, cy, solution, context, result))
        return false;
    solution = std::move(result);
    lastError_.clear();
    return true;
}

bool SkyFitSolverBackend::SolveWithDistortion(const std::vector<ImageStarObs>& obs,
                                              const std::vector<CatalogStar>& stars,
                                              const std::vector<StarMatch>& matches, double cx, double cy,
                                              PlateCalibSolution& solution, const ProjectionContext& context) const
{
    PlateCalibSolution result;
    if (!SolveFit(entry_.api.solve_distortion, "SkyFit solver backend is not ready for distortion",
                  "SkyFit distortion input count exceeds ABI limits", "SkyFit distortion solve failed", obs, stars,
                  matches, cx, cy, solution, context, result))
        return false;
    solution = std::move(result);
    lastError_.clear();
    return true;
}

bool SkyFitSolverBackend::SolvePointingFixedScale(const std::vector<ImageStarObs>& obs,
                                                  const std::vector<CatalogStar>& stars,
                                                  const std::vector<StarMatch>& matches, double cx, double cy,
                                                  PlateCalibSolution& solution, const ProjectionContext& context) const
{
    // Tested before the readiness check in SolveFit, so a plug-in without this feature gets its
    // own message.
    if (!SupportsFixedScalePointing()) {
        lastError_ = "SkyFit solver does not support fixed-scale pointing";
        return false;
    }
    PlateCalibSolution result;
    if (!SolveFit(entry_.api.solve_pointing_fixed_scale, "SkyFit solver backend is not ready for fixed-scale pointing",
                  "SkyFit fixed-scale input count exceeds ABI limits", "SkyFit fixed-scale pointing solve failed", obs,
                  stars, matches, cx, cy, solution, context, result))
        return false;
    // Checks the plug-in's own output. This has to come before CanonicalisePointing, which does
    // its arithmetic on these values.
    if (!FiniteSolution(result) || !FixedFieldsEqual(solution, result)) {
        lastError_ = kInvariantViolation;
        return false;
    }
    CanonicalisePointing(result, context, cx, cy);
    // Normalizing has derived new values such as the centre altitude and the rotation, so
    // finiteness is tested again. The comparison confirms that the saved scales and reference time
    // were put back.
    if (!FiniteSolution(result) || !FixedFieldsEqual(solution, result)) {
        lastError_ = kInvariantViolation;
        return false;
    }
    solution = std::move(result);
    lastError_.clear();
    return true;
}

// Alternates two solves for two rounds: the pointing on positions freed of the current distortion,
// then the distortion fit on the measured positions. The second round starts from the distortion
// found by the first. A complete run makes four plug-in solves, and a failure in any of them
// leaves solution as it was.
bool SkyFitSolverBackend::RefinePointingAndDistortion(const std::vector<ImageStarObs>& obs,
                                                      const std::vector<CatalogStar>& stars,
                                                      const std::vector<StarMatch>& matches, double cx, double cy,
                                                      PlateCalibSolution& solution,
                                                      const ProjectionContext& context) const
{
    PlateCalibSolution work = solution;
    for (int round = 0; round < 2; ++round) {
        // Starts from the measured positions in both rounds. Reusing the previous round's list
        // would remove distortion from positions already corrected.
        std::vector<ImageStarObs> undistorted = obs;
        if (work.distortion.type != 0) {
            for (ImageStarObs& o : undistorted) {
                // RemoveDistortion takes offsets from the centre. With cx 640, a star at 700 goes
                // in as 60; if 58 comes back, it is stored as 698.
                double x = o.x - cx;
                double y = o.y - cy;
                RemoveDistortion(work.distortion, cx, cy, x, y);
                o.x = x + cx;
                o.y = y + cy;
            }
        }
        PlateCalibSolution plain = work;
        // The positions are already ideal, so the pointing solve must see no distortion, or it
        // would be allowed for twice.
        plain.distortion = DistortionModel{};
        plain.distortion.type = 0;
        plain.distortion.equal_aspect = true;
        plain.distortion.force_distortion_centre = false;
        plain.distortion.asymmetry_corr = false;
        if (!SolvePointingOnly(undistorted, stars, matches, cx, cy, plain, context))
            return false;
        // Just the pointing is taken over. The blank distortion in plain must not replace the one
        // in work, from which the next solve starts.
        work.pointing = plain.pointing;
        // Uses obs rather than undistorted, because this fit needs the distortion still present in
        // the measurements.
        if (!SolveWithDistortion(obs, stars, matches, cx, cy, work, context))
            return false;
    }
    solution = std::move(work);
    lastError_.clear();
    return true;
}

bool SkyFitSolverBackend::ComputeResiduals(const std::vector<ImageStarObs>& obs, const std::vector<CatalogStar>& stars,
                                           const std::vector<StarMatch>& matches, const PlateCalibSolution& solution,
                                           double cx, double cy, std::vector<ResidualSample>& out,
                                           const ProjectionContext& context) const
{
    // Emptied before the first check, so a failed call cannot leave residuals from an earlier one.
    out.clear();
    if (!Ready(reinterpret_cast<const void*>(entry_.api.compute_residuals))) {
        lastError_ = "SkyFit solver backend is not ready for residuals";
        return false;
    }
    PluginInputs in;
    if (!BuildPluginInputs(obs, stars, matches, in)) {
        lastError_ = "SkyFit residual input count exceeds ABI limits";
        return false;
    }
    const SfsolveProjection projection = ToWire(context);
    const SfsolveSolution wire = SkyFitSolverPluginCodec::ToPlugin(solution);
    // At least one element keeps the output pointer non-null when there are no matches. The
    // capacity passed to the plug-in is still the match count, 0 in that case.
    std::vector<SfsolveResidual> buffer(std::max<std::size_t>(1, in.matchCount));
    std::memset(buffer.data(), 0, buffer.size() * sizeof(SfsolveResidual));
    int32_t count = 0;
    if (entry_.api.compute_residuals(ctx_, DataOrNull(in.obs), in.obsCount, DataOrNull(in.stars), in.starCount,
                                     DataOrNull(in.matches), in.matchCount, cx, cy, &wire, &projection, buffer.data(),
                                     in.matchCount, &count) != PluginStatus::Ok) {
        SetFailure("SkyFit residual computation failed");
        return false;
    }
    // The count comes from the plug-in and bounds the loop below. With 5 matches, a count of 6 or
    // -1 is refused, since reading by it would leave the buffer. The sign is tested first because
    // the cast would turn -1 into a huge number.
    if (count < 0 || static_cast<uint32_t>(count) > in.matchCount) {
        lastError_ = kInvariantViolation;
        return false;
    }
    out.reserve(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        out.push_back({buffer[i].dx, buffer[i].dy, buffer[i].px, buffer[i].arcsec});
    lastError_.clear();
    return true;
}

// Unlike the other solves, this one also updates the observations: the plug-in may change them in
// its wire array, and they are copied back. Solution and observations are replaced after the call
// has succeeded, so a failure leaves both alone.
bool SkyFitSolverBackend::SolvePhotometry(const std::vector<CatalogStar>& stars, const std::vector<StarMatch>& matches,
                                          double cx, double cy, std::vector<ImageStarObs>& obs,
                                          PlateCalibSolution& solution, const ProjectionContext& context) const
{
    if (!Ready(reinterpret_cast<const void*>(entry_.api.solve_photometry))) {
        lastError_ = "SkyFit solver backend is not ready for photometry";
        return false;
    }
    PluginInputs in;
    if (!BuildPluginInputs(obs, stars, matches, in)) {
        lastError_ = "SkyFit photometry input count exceeds ABI limits";
        return false;
    }
    const SfsolveProjection projection = ToWire(context);
    SfsolveSolution wire = SkyFitSolverPluginCodec::ToPlugin(solution);
    if (entry_.api.solve_photometry(ctx_, DataOrNull(in.stars), in.starCount, DataOrNull(in.matches), in.matchCount,
                                    DataOrNull(in.obs), in.obsCount, cx, cy, &wire, &projection) != PluginStatus::Ok) {
        SetFailure("SkyFit photometry solve failed");
        return false;
    }
    solution = SkyFitSolverPluginCodec::ToInternal(wire);
    // The list is rebuilt from the wire array, which keeps the length it was built with, so the
    // caller gets as many observations back as it passed in.
    obs.clear();
    for (const SfsolveStarObs& w : in.obs)
        obs.push_back(FromWire(w));
    lastError_.clear();
    return true;
}

}  // namespace ov
