// Candidate promotion: the night's selected candidate becomes the camera's
// pending calibration, with the readers of the stored payloads it relies on.

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "recalibration/CalibrationRowCodec.h"
#include "recalibration/EventRecalibrationRepository.h"
#include "skyfit/SkyFitDistortion.h"

namespace ov {

using namespace ov::db;
using nlohmann::json;
using Candidate = CameraAutoCalibrationCandidate;
using Night = CameraAutoCalibrationNight;
using State = CameraCalibrationState;

namespace {

// A solution as the promotion compares it: the plate solution's members with
// the distortion inline and `converged` last.
struct StoredSolution {
    PlatePointingModel pointing;  // the twelve pointing members, in order
    DistortionModel distortion;   // type, five lists, three flags
    double rms_px = 0;
    double rms_arcsec = 0;
    int32_t inliers = 0;
    int32_t total = 0;
    double mag_lev = 0;
    double vignetting_coeff = 0.001;
    double mag_lev_stddev = 0;
    double gamma_est = 1.0;
    double color_term = 0;
    bool photom_valid = false;
    // ParseBaseSolution sets this false and FixedFieldsEqual leaves it out; the promotion requires
    // it only of the candidate.
    bool converged = false;
};

// Throws std::invalid_argument, which derives from std::exception, so the promotion's catch blocks
// report it with the same word as the JSON library's own errors.
[[noreturn]] void Invalid(const char* message)
{
    throw std::invalid_argument(message);
}

// An integer key: any number (floats truncated toward zero) or a boolean,
// refused beyond the 32-bit signed range instead of narrowed.
int32_t ReadInteger(const json& value)
{
    // Booleans are taken first because get<double> refuses them: true reads as 1, false as 0.
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    const double d = value.get<double>();  // the library's type error for anything else
    // Unsigned values are compared as uint64_t, the others through their truncated double.
    // 2147483647 passes and 2147483648 is refused; 3.9 reads as 3, and -2147483648.5 still passes
    // because it truncates to the lowest int32_t. The negated form also refuses a NaN, whose
    // comparisons are all false.
    if (value.is_number_unsigned() ? value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                   : !(std::trunc(d) >= std::numeric_limits<int32_t>::min() &&
                                       std::trunc(d) <= std::numeric_limits<int32_t>::max())) {
        Invalid("integer value out of range");
    }
    // The range test above is what makes both narrowing casts well defined.
    return value.is_number_integer() ? static_cast<int32_t>(value.get<int64_t>()) : static_cast<int32_t>(d);
}

// Takes any JSON number, integer or not; the library throws its type error for the rest, including
// booleans, null and numeric strings.
double ReadNumber(const json& value)
{
    return value.get<double>();
}

// Throws unless the value is an array whose elements are all numbers; an empty array gives an
// empty list.
std::vector<double> ReadList(const json& value)
{
    return value.get<std::vector<double>>();
}

// Returns the fallback only when the key is absent. A key that is present goes to read even when
// it holds null, so a wrong type throws instead of passing for a missing value. The fallback's
// type is taken from what read returns, which is why callers can pass {} for an empty list.
template <class Read>
auto Optional(const json& object, const char* key, decltype(std::declval<Read>()(json())) fallback, Read read)
{
    const auto it = object.find(key);
    return it == object.end() ? fallback : read(*it);
}

// Accepts two layouts: with an object under "solution" it returns that object, otherwise the
// document itself is taken as the solution. The result refers into the argument, so the document
// must outlive it and must not be a temporary.
const json& SolutionObject(const json& document)
{
    if (document.is_object()) {
        const auto it = document.find("solution");
        if (it != document.end() && it->is_object()) {
            return *it;
        }
    }
    return document;
}

// Checks the type before the normalizer sees it: 0 to 5 pass, -1 and 6 throw. Base and candidate
// both go through here with the same arguments, so FixedFieldsEqual compares them in the same
// form.
void NormalizeStoredDistortion(StoredSolution& solution)
{
    if (solution.distortion.type < 0 || solution.distortion.type > 5) {
        Invalid("unsupported distortion type");
    }
    NormalizeDistortionModel(solution.distortion, 0.0, 0.0);
}

// Fills the solution from the row's columns first, then lets params_json override the two scales
// and the reference time and supply the distortion. Photometric members, residuals and counts come
// from the columns alone. Throws on empty or malformed JSON, on a wrongly typed member and on an
// unsupported distortion type.
StoredSolution ParseBaseSolution(const CameraCalibration& row)
{
    StoredSolution s;
    s.pointing = PlatePointingModel{};
    s.pointing.ra0_rad = row.center_ra;
    s.pointing.dec0_rad = row.center_dec;
    // The column is in degrees and the model in radians: 90 becomes about 1.5708.
    s.pointing.roll_rad = row.roll_deg * std::numbers::pi / 180.0;
    s.pointing.scale_x = row.scale_x;
    s.pointing.scale_y = row.scale_y;
    s.pointing.ref_time_unix = row.ref_time;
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
    s.converged = false;
    if (row.params_json.empty()) {
        Invalid("base calibration solution is empty");
    }
    // Kept as a named local because j and the iterators below point into it.
    const json document = json::parse(row.params_json);
    const json& j = SolutionObject(document);
    const auto distortion = j.is_object() ? j.find("distortion") : j.end();
    if (j.is_object()) {
        if (const auto pointing = j.find("pointing"); pointing != j.end() && pointing->is_object()) {
            // A key missing from pointing keeps the column's value. The scales chosen here are the
            // ones the candidate must match exactly.
            s.pointing.scale_x = Optional(*pointing, "scale_x", s.pointing.scale_x, ReadNumber);
            s.pointing.scale_y = Optional(*pointing, "scale_y", s.pointing.scale_y, ReadNumber);
            s.pointing.ref_time_unix = Optional(*pointing, "ref_time_unix", s.pointing.ref_time_unix, ReadNumber);
        }
    }
    DistortionModel& d = s.distortion;
    if (j.is_object() && distortion != j.end() && distortion->is_object()) {
        // A missing type reads as 0 and a missing list as empty. Of the three flags only
        // equal_aspect defaults to true, so a base without it matches a candidate that states
        // true.
        d.type = Optional(*distortion, "type", 0, ReadInteger);
        d.params = Optional(*distortion, "params", {}, ReadList);
        d.params_fwd_x = Optional(*distortion, "params_fwd_x", {}, ReadList);
        d.params_fwd_y = Optional(*distortion, "params_fwd_y", {}, ReadList);
        d.params_rev_x = Optional(*distortion, "params_rev_x", {}, ReadList);
        d.params_rev_y = Optional(*distortion, "params_rev_y", {}, ReadList);
        d.equal_aspect = Optional(*distortion, "equal_aspect", true, [](const json& v) { return v.get<bool>(); });
        d.force_distortion_centre =
            Optional(*distortion, "force_distortion_centre", false, [](const json& v) { return v.get<bool>(); });
        d.asymmetry_corr = Optional(*distortion, "asymmetry_corr", false, [](const json& v) { return v.get<bool>(); });
    } else {
        // The older form; a document that is not an object has no members.
        if (!j.is_object()) {
            j.at("distortion_type");  // throws the library's error
        }
        // Only the type and one list are read in this form; the four directional lists and the
        // three flags keep the defaults of DistortionModel.
        d.type = Optional(j, "distortion_type", 0, ReadInteger);
        d.params = Optional(j, "distortion_params", {}, ReadList);
    }
    // The base is normalized without comparing before and after, so an older row may hold a form
    // that would be refused in a candidate.
    NormalizeStoredDistortion(s);
    return s;
}

// Compares length, order and value with no tolerance: {1, 2} differs from {2, 1} and from {1, 2,
// 0}.
bool SameList(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) {  // a NaN equals nothing
            return false;
        }
    }
    return true;
}

// Compares the five lists and three flags but not the type, which FixedFieldsEqual tests itself.
bool SameDistortionCoefficients(const DistortionModel& a, const DistortionModel& b)
{
    return SameList(a.params, b.params) && SameList(a.params_fwd_x, b.params_fwd_x) &&
           SameList(a.params_fwd_y, b.params_fwd_y) && SameList(a.params_rev_x, b.params_rev_x) &&
           SameList(a.params_rev_y, b.params_rev_y) && a.equal_aspect == b.equal_aspect &&
           a.force_distortion_centre == b.force_distortion_centre && a.asymmetry_corr == b.asymmetry_corr;
}

// Stricter than the base reader: members are fetched with at, so a missing key throws instead of
// taking a default, and none is filled in from the candidate's columns. The distortion lists and
// flags must already be in normalized form.
StoredSolution ParseCandidateSolution(const json& document)
{
    const json& j = SolutionObject(document);
    const json& pointing = j.at("pointing");
    const json& distortion = j.at("distortion");
    // The fingerprint is looked up on the outer document, not on a nested solution. The promotion
    // reads it again outside its try block and relies on the check below that it is a non-empty
    // string.
    const json& fingerprint = document.at("root_fingerprint");
    if (!j.is_object() || !pointing.is_object() || !distortion.is_object() || !fingerprint.is_string() ||
        fingerprint.get<std::string>().empty()) {
        Invalid("candidate solution shape is invalid");
    }
    StoredSolution s;
    PlatePointingModel& p = s.pointing;
    // Pairs each key with the member it fills, so one loop reads all twelve and any missing key
    // throws.
    for (auto [key, member] :
         {std::pair{"ra0_rad", &p.ra0_rad}, std::pair{"dec0_rad", &p.dec0_rad}, std::pair{"roll_rad", &p.roll_rad},
          std::pair{"scale_x", &p.scale_x}, std::pair{"scale_y", &p.scale_y},
          std::pair{"ref_time_unix", &p.ref_time_unix}, std::pair{"pos_angle_ref_rad", &p.pos_angle_ref_rad},
          std::pair{"rotation_from_horiz_rad", &p.rotation_from_horiz_rad},
          std::pair{"az_center_rad", &p.az_center_rad}, std::pair{"alt_center_rad", &p.alt_center_rad},
          std::pair{"hour_angle_ref_rad", &p.hour_angle_ref_rad},
          std::pair{"f_scale_px_per_deg", &p.f_scale_px_per_deg}}) {
        *member = ReadNumber(pointing.at(key));
    }
    DistortionModel& d = s.distortion;
    d.type = ReadInteger(distortion.at("type"));
    d.params = ReadList(distortion.at("params"));
    d.params_fwd_x = ReadList(distortion.at("params_fwd_x"));
    d.params_fwd_y = ReadList(distortion.at("params_fwd_y"));
    d.params_rev_x = ReadList(distortion.at("params_rev_x"));
    d.params_rev_y = ReadList(distortion.at("params_rev_y"));
    d.equal_aspect = distortion.at("equal_aspect").get<bool>();
    d.force_distortion_centre = distortion.at("force_distortion_centre").get<bool>();
    d.asymmetry_corr = distortion.at("asymmetry_corr").get<bool>();
    s.rms_px = ReadNumber(j.at("rms_px"));
    s.rms_arcsec = ReadNumber(j.at("rms_arcsec"));
    s.inliers = ReadInteger(j.at("inliers"));
    s.total = ReadInteger(j.at("total"));
    s.converged = j.at("converged").get<bool>();
    s.mag_lev = ReadNumber(j.at("mag_lev"));
    s.vignetting_coeff = ReadNumber(j.at("vignetting_coeff"));
    s.mag_lev_stddev = ReadNumber(j.at("mag_lev_stddev"));
    s.gamma_est = ReadNumber(j.at("gamma_est"));
    s.color_term = ReadNumber(j.at("color_term"));
    s.photom_valid = j.at("photom_valid").get<bool>();
    // d refers to s.distortion, which the next call may rewrite, so the copy has to be taken
    // before it.
    const DistortionModel stored = d;
    NormalizeStoredDistortion(s);
    // A difference means that normalization changed a list or a flag. PromotedRow stores the
    // payload's JSON and not the normalized model, so this keeps the stored coefficients equal to
    // the ones that were compared with the base.
    if (!SameDistortionCoefficients(stored, d)) {
        Invalid("candidate distortion is not canonical");
    }
    return s;
}

// False if any element is a NaN or an infinity; an empty list passes.
bool FiniteList(const std::vector<double>& values)
{
    for (double v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// Covers the twelve pointing members, the seven other doubles and the five lists. Counts, flags
// and the type are left out because they cannot hold a non-finite value.
bool FiniteSolution(const StoredSolution& s)
{
    const PlatePointingModel& p = s.pointing;
    const DistortionModel& d = s.distortion;
    for (double v :
         {p.ra0_rad, p.dec0_rad, p.roll_rad, p.scale_x, p.scale_y, p.ref_time_unix, p.pos_angle_ref_rad,
          p.rotation_from_horiz_rad, p.az_center_rad, p.alt_center_rad, p.hour_angle_ref_rad, p.f_scale_px_per_deg,
          s.rms_px, s.rms_arcsec, s.mag_lev, s.vignetting_coeff, s.mag_lev_stddev, s.gamma_est, s.color_term}) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return FiniteList(d.params) && FiniteList(d.params_fwd_x) && FiniteList(d.params_fwd_y) &&
           FiniteList(d.params_rev_x) && FiniteList(d.params_rev_y);
}

// The members a fixed-scale refit may not change, compared exactly.
bool FixedFieldsEqual(const StoredSolution& a, const StoredSolution& b)
{
    // A scale that differs only in its last bit already fails. The angles, reference time,
    // residuals, counts and converged are not compared; the promotion ties the candidate's
    // reference time to the event separately.
    return a.pointing.scale_x == b.pointing.scale_x && a.pointing.scale_y == b.pointing.scale_y &&
           a.distortion.type == b.distortion.type && SameDistortionCoefficients(a.distortion, b.distortion) &&
           a.mag_lev == b.mag_lev && a.vignetting_coeff == b.vignetting_coeff && a.mag_lev_stddev == b.mag_lev_stddev &&
           a.gamma_est == b.gamma_est && a.color_term == b.color_term && a.photom_valid == b.photom_valid;
}

// Turns the observations into star rows, all or nothing: one bad entry throws and the whole list
// is lost. Ids must be non-negative and unique because matches refer to stars by obs_id. An empty
// array is accepted.
std::vector<CameraCalibrationStar> ParseObservations(const json& details)
{
    const json& list = details.at("observations");
    if (!list.is_array()) {
        Invalid("observations must be an array");
    }
    std::vector<CameraCalibrationStar> stars;
    std::unordered_set<int32_t> seen;
    for (const json& o : list) {
        CameraCalibrationStar star;
        // No row ids exist yet; the promotion fills calibration_id once the calibration row has
        // been inserted.
        star.id = -1;
        star.calibration_id = -1;
        star.obs_id = ReadInteger(o.at("id"));
        star.x = ReadNumber(o.at("x"));
        star.y = ReadNumber(o.at("y"));
        star.raw_x = ReadNumber(o.at("raw_x"));
        star.raw_y = ReadNumber(o.at("raw_y"));
        star.flux = ReadNumber(o.at("flux"));
        star.fwhm = ReadNumber(o.at("fwhm"));
        star.snr = ReadNumber(o.at("snr"));
        // A missing flag is stored as 0, but one that is present must be a JSON boolean; a number
        // such as 1 throws.
        star.manual = Optional(o, "manual", false, [](const json& v) { return v.get<bool>(); }) ? 1 : 0;
        star.locked = Optional(o, "locked", false, [](const json& v) { return v.get<bool>(); }) ? 1 : 0;
        // A number (or a flag) narrowed only when it fits a float.
        const double quality = Optional(o, "quality", 0.0, [](const json& v) {
            return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
        });
        // Tested before the cast, because converting a double beyond the float range is undefined.
        // For 1e39, above the float maximum of about 3.4e38, the 0.0f is only a placeholder: the
        // check below then refuses the observation.
        const bool qualityFits = std::isfinite(quality) && std::abs(quality) <= std::numeric_limits<float>::max();
        star.quality = qualityFits ? static_cast<float>(quality) : 0.0f;
        // The second member of insert's result is false for an id already seen, so a repeated
        // obs_id is refused.
        if (star.obs_id < 0 || !seen.insert(star.obs_id).second ||
            !FiniteList({star.x, star.y, star.raw_x, star.raw_y, star.flux, star.fwhm, star.snr}) || !qualityFits) {
            Invalid("invalid observation");
        }
        stars.push_back(star);
    }
    return stars;
}

// Follows the same all-or-nothing rule as ParseObservations. Whether obs_id names a parsed star is
// left to the promotion, which holds both lists.
std::vector<CameraCalibrationMatch> ParseMatches(const json& details)
{
    const json& list = details.at("matches");
    if (!list.is_array()) {
        Invalid("matches must be an array");
    }
    std::vector<CameraCalibrationMatch> matches;
    for (const json& m : list) {
        CameraCalibrationMatch match;
        match.id = -1;
        match.calibration_id = -1;
        match.obs_id = ReadInteger(m.at("obs_id"));
        match.catalog_id = ReadInteger(m.at("catalog_id"));
        // An absent weight is stored as 1.0; the residuals have no default and throw when missing.
        match.weight = Optional(m, "weight", 1.0, ReadNumber);
        match.residual_dx = ReadNumber(m.at("residual_dx"));
        match.residual_dy = ReadNumber(m.at("residual_dy"));
        match.residual_px = ReadNumber(m.at("residual_px"));
        match.residual_arcsec = ReadNumber(m.at("residual_arcsec"));
        if (match.obs_id < 0 || match.catalog_id < 0 ||
            !FiniteList(
                {match.weight, match.residual_dx, match.residual_dy, match.residual_px, match.residual_arcsec})) {
            Invalid("invalid match");
        }
        matches.push_back(match);
    }
    return matches;
}

// Everything the promotion read and checked before its first write.
struct PromotionPlan {
    Night night;
    Candidate candidate;
    State state;
    CameraCalibration base;
    StoredSolution solution;
    // Kept beside the parsed solution because PromotedRow stores this JSON rather than writing the
    // parsed members out again.
    json solutionDocument;
    // Stars and matches carry calibration_id -1 here; the insert loops set the real id on their
    // own copies.
    std::vector<CameraCalibrationStar> stars;
    std::vector<CameraCalibrationMatch> matches;
};

// Carries the checked members, with the normalized distortion, into the type that
// ApplySolutionColumns takes.
PlateCalibSolution ToPlateSolution(const StoredSolution& s)
{
    PlateCalibSolution out;
    out.pointing = s.pointing;
    out.distortion = s.distortion;
    out.rms_px = s.rms_px;
    out.rms_arcsec = s.rms_arcsec;
    out.inliers = s.inliers;
    out.total = s.total;
    out.converged = s.converged;
    out.mag_lev = s.mag_lev;
    out.vignetting_coeff = s.vignetting_coeff;
    out.mag_lev_stddev = s.mag_lev_stddev;
    out.gamma_est = s.gamma_est;
    out.color_term = s.color_term;
    out.photom_valid = s.photom_valid;
    return out;
}

// Builds the new calibration row from a plan that has passed the checks. The image size comes from
// the candidate and by then equals the base's.
CameraCalibration PromotedRow(const PromotionPlan& plan, const std::string& createdAt)
{
    CameraCalibration row;
    row.camera_id = plan.candidate.camera_id;
    ApplySolutionColumns(ToPlateSolution(plan.solution), plan.candidate.image_width, plan.candidate.image_height, row);
    // Only the solution object is stored. For a nested payload the outer keys, the fingerprint
    // among them, stay out of this text; the fingerprint has its own column.
    row.params_json = SolutionObject(plan.solutionDocument).dump();
    row.created_at = createdAt;
    row.auto_generated = 1;
    // Links the row to the base it was compared with and hands on the base's fingerprint, which
    // the promotion has matched against the night, the state and the payload.
    row.parent_calibration_id = plan.base.id;
    row.root_fingerprint = plan.base.root_fingerprint;
    row.source_kind = "event_stack";
    row.source_event_id = plan.candidate.event_id;
    row.source_image_path = plan.candidate.image_path;
    row.quality_json = plan.candidate.quality_json;
    return row;
}

// A word not listed here, such as promotion_failed or promotion_persistence_failed, becomes
// PersistenceFailed. A new refusal word in the promotion therefore needs an entry here to be told
// apart from a storage failure.
RepositoryStatus StatusOfPromotionWord(const std::string& word)
{
    if (word == "night_not_found" || word == "candidate_not_found") {
        return RepositoryStatus::NotFound;
    }
    if (word == "night_not_finalizing" || word == "candidate_not_qualified") {
        return RepositoryStatus::WrongState;
    }
    if (word == "finalization_token_changed" || word == "calibration_state_changed") {
        return RepositoryStatus::Conflict;
    }
    if (word == "invalid_candidate_payload" || word == "solver_invariant_violation" ||
        word == "invalid_cluster_assignment" || word == "invalid_promotion_request") {
        return RepositoryStatus::InvalidRequest;
    }
    return RepositoryStatus::PersistenceFailed;
}

}  // namespace

// Runs its checks before the first write, inside one transaction and under the repository lock.
// Returns the new calibration's id, or -1 with a reason word in error, which may be null. The
// order of the checks decides which word the caller sees when several things are wrong.
int EventRecalibrationRepository::PromoteCandidateToPending(int nightId, int candidateId, std::string* error,
                                                            int expectedBaseCalibrationId,
                                                            const std::string& expectedRootFingerprint,
                                                            const std::unordered_map<int32_t, int32_t>& clusterIds)
{
    if (error) {
        error->clear();
    }
    auto lock = Lock();
    // Declared outside the transaction so that the refusal word is still there after the lambda
    // has returned.
    std::string reason;
    int32_t promotedId = -1;
    try {
        EventStorage& storage = Storage();
        const bool committed = storage.RunTransaction([&] {
            const auto fail = [&](const char* word) {
                reason = word;
                return false;
            };
            PromotionPlan plan;
            const std::optional<Night> night = storage.GetOptional<Night>(nightId);
            if (!night) {
                return fail("night_not_found");
            }
            plan.night = *night;
            if (night->state != kNightFinalizing) {
                return fail("night_not_finalizing");
            }
            // Lets a caller that read the night earlier notice that it has changed since. A
            // negative id or an empty fingerprint skips that half: with expected id 7 a night
            // based on 9 is refused, with -1 the ids are not compared.
            if ((expectedBaseCalibrationId >= 0 && expectedBaseCalibrationId != night->base_calibration_id) ||
                (!expectedRootFingerprint.empty() && expectedRootFingerprint != night->root_fingerprint)) {
                return fail("finalization_token_changed");
            }
            const std::optional<Candidate> candidate = storage.GetOptional<Candidate>(candidateId);
            if (!candidate) {
                return fail("candidate_not_found");
            }
            plan.candidate = *candidate;
            // Being qualified is not enough: a candidate of another night or camera is refused
            // with the same word.
            if (candidate->night_id != night->id || candidate->camera_id != night->camera_id ||
                candidate->status != "Qualified") {
                return fail("candidate_not_qualified");
            }
            const std::optional<State> state = storage.GetOptional<State>(night->camera_id);
            const std::optional<CameraCalibration> base =
                storage.GetOptional<CameraCalibration>(night->base_calibration_id);
            // The base must still be the camera's active calibration and none may be pending;
            // without this the update below could overwrite another pending id.
            if (!state || !base || state->active_calibration_id != base->id || state->pending_calibration_id >= 0) {
                return fail("calibration_state_changed");
            }
            plan.state = *state;
            plan.base = *base;
            StoredSolution baseSolution;
            json details;
            // Parse failures share one word. For details_json only the text is parsed here; its
            // observations and matches are read further down, so a broken invariant or cluster map
            // is reported ahead of a bad observation.
            try {
                baseSolution = ParseBaseSolution(*base);
                plan.solutionDocument = json::parse(candidate->solution_json);
                plan.solution = ParseCandidateSolution(plan.solutionDocument);
                details = json::parse(candidate->details_json);
            } catch (const std::exception&) {
                return fail("invalid_candidate_payload");
            }
            const std::string payloadFingerprint = plan.solutionDocument.at("root_fingerprint").get<std::string>();
            // Together the terms require a converged solution that keeps the base's fixed members,
            // is referenced exactly to the event's time, and fits the same camera and image size.
            // The fingerprint has to agree in four places: night, base row, state row and payload.
            const bool invariantsHold =
                FiniteSolution(baseSolution) && FiniteSolution(plan.solution) &&
                FixedFieldsEqual(baseSolution, plan.solution) && plan.solution.converged &&
                plan.solution.pointing.ref_time_unix == candidate->event_time && base->camera_id == night->camera_id &&
                base->image_width > 0 && base->image_height > 0 && base->image_width == candidate->image_width &&
                base->image_height == candidate->image_height && !base->root_fingerprint.empty() &&
                base->root_fingerprint == night->root_fingerprint &&
                state->root_fingerprint == night->root_fingerprint && payloadFingerprint == night->root_fingerprint;
            if (!invariantsHold) {
                return fail("solver_invariant_violation");
            }
            // An empty map leaves the stored cluster ids alone; a map that is given has to include
            // the promoted candidate.
            if (!clusterIds.empty() && !clusterIds.contains(candidateId)) {
                return fail("invalid_cluster_assignment");
            }
            // The whole map is checked before any of it is written. An entry needs a non-negative
            // id and cluster and must name a qualified candidate of this night and camera.
            for (const auto& [id, cluster] : clusterIds) {
                if (id < 0 || cluster < 0) {
                    return fail("invalid_cluster_assignment");
                }
                const std::optional<Candidate> member = storage.GetOptional<Candidate>(id);
                if (!member || member->night_id != night->id || member->camera_id != night->camera_id ||
                    member->status != "Qualified") {
                    return fail("invalid_cluster_assignment");
                }
            }
            try {
                plan.stars = ParseObservations(details);
                plan.matches = ParseMatches(details);
                // Collects the star ids so that a match pointing at an observation outside this
                // payload is refused.
                std::unordered_set<int32_t> observed;
                for (const CameraCalibrationStar& star : plan.stars) {
                    observed.insert(star.obs_id);
                }
                for (const CameraCalibrationMatch& match : plan.matches) {
                    if (!observed.contains(match.obs_id)) {
                        Invalid("match references missing observation");
                    }
                }
            } catch (const std::exception&) {
                return fail("invalid_candidate_payload");
            }

            // Writes begin here. No refusal follows, so from now on only an exception or a failed
            // commit can stop the promotion.
            for (const auto& [id, cluster] : clusterIds) {
                storage.UpdateAll(Set(Col(&Candidate::cluster_id), cluster), Where(Col(&Candidate::id) == id));
            }
            // Inserted before the stars and matches because they need its id.
            promotedId = static_cast<int32_t>(storage.Insert(PromotedRow(plan, CurrentTimestamp())));
            for (CameraCalibrationStar star : plan.stars) {
                star.calibration_id = promotedId;
                storage.Insert(star);
            }
            for (CameraCalibrationMatch match : plan.matches) {
                match.calibration_id = promotedId;
                storage.Insert(match);
            }
            // The active calibration id is left alone, so the base stays active while the promoted
            // row is pending.
            plan.state.pending_calibration_id = promotedId;
            plan.state.updated_at = CurrentTimestamp();
            storage.Update(plan.state);
            // Moving the night out of finalizing means a second promotion of it is refused with
            // night_not_finalizing. The reason and report columns are emptied so that no earlier
            // outcome stays attached to the pending one.
            storage.UpdateAll(Set(Col(&Night::state), kNightPending),
                              Set(Col(&Night::selected_candidate_id), candidateId),
                              Set(Col(&Night::promoted_calibration_id), promotedId), Set(Col(&Night::final_reason), ""),
                              Set(Col(&Night::report_path), ""), Set(Col(&Night::report_status), ""),
                              Where(Col(&Night::id) == nightId));
            return true;
        });
        if (committed) {
            return promotedId;
        }
        // An empty reason means the lambda ran to its end but the commit did not succeed, since
        // each refusal sets a word.
        if (error) {
            *error = reason.empty() ? "promotion_failed" : reason;
        }
    } catch (...) {
        if (error) {
            *error = "promotion_persistence_failed";
        }
    }
    return -1;
}

// Wraps the plain call and adds a status to its reason word. Negative ids are refused up front,
// before the lock is taken or storage is touched.
PromotionResult EventRecalibrationRepository::PromoteCandidateToPendingDetailed(
    int nightId, int candidateId, int expectedBaseCalibrationId, const std::string& expectedRootFingerprint,
    const std::unordered_map<int32_t, int32_t>& clusterIds)
{
    PromotionResult result;
    if (nightId < 0 || candidateId < 0) {
        result.status = RepositoryStatus::InvalidRequest;
        result.reason = "invalid_promotion_request";
        return result;
    }
    result.calibration_id = PromoteCandidateToPending(nightId, candidateId, &result.reason, expectedBaseCalibrationId,
                                                      expectedRootFingerprint, clusterIds);
    // The id decides success, and the word is translated only on failure: candidate_not_found, for
    // example, gives calibration_id -1 and NotFound.
    result.status = result.calibration_id >= 0 ? RepositoryStatus::Ok : StatusOfPromotionWord(result.reason);
    return result;
}

}  // namespace ov
