// The candidate row of one processed event and its three JSON payloads.
#include "recalibration/CandidatePayloads.h"

#include <cmath>
#include <limits>

namespace ov {
namespace {

using nlohmann::json;

// Starts from json::array() because a default json value is null: an empty vector must be stored
// as [] for ParseSolution to read it back as a vector. A non-finite element is kept here, but
// dump() writes it as null, and reading that back as a double throws.
json NumberArray(const std::vector<double>& values)
{
    json array = json::array();
    for (const double v : values)
        array.push_back(v);
    return array;
}

// The one text every row gets, so a rejected event still shows its image figures. The reason here
// is the image check's own and can differ from the row's reject_reason, which may come from a
// later stage.
json QualityJson(const ImageQualityResult& quality)
{
    return json{{"accepted", quality.accepted},
                {"background_mad", quality.background_mad},
                {"background_median", quality.background_median},
                {"masked_fraction", quality.masked_fraction},
                {"reason", CandidateRejectReasonName(quality.reason)},
                {"saturated_fraction", quality.saturated_fraction}};
}

// Stores both position pairs, x/y and raw_x/raw_y. The matching and the grid in the candidate
// builder use x/y. The peak and the magnitude of an observation are not stored.
json ObservationJson(const ImageStarObs& o)
{
    return json{{"flux", o.flux},
                {"fwhm", o.fwhm},
                {"id", o.id},
                {"locked", o.locked},
                {"manual", o.manual},
                {"quality", static_cast<double>(o.quality)},
                {"raw_x", o.raw_x},
                {"raw_y", o.raw_y},
                {"snr", o.snr},
                {"x", o.x},
                {"y", o.y}};
}

// A match joined with its residual sample; a match without one carries zeros.
json MatchJson(const StarMatch& m, const ResidualSample* residual)
{
    // Must stay alive until the object below is built, since r may refer to it.
    const ResidualSample none{};
    const ResidualSample& r = residual != nullptr ? *residual : none;
    return json{{"catalog_id", m.catalog_id}, {"obs_id", m.obs_id},  {"residual_arcsec", r.angular_error_arcsec},
                {"residual_dx", r.dx},        {"residual_dy", r.dy}, {"residual_px", r.radial_error_px},
                {"weight", m.weight}};
}

// The keys "ra" and "dec" carry radians although they don't say so: a catalogue passes
// ValidCatalog only with 0 <= ra < 2 pi and |dec| <= pi/2.
json CatalogJson(const CatalogStar& s)
{
    return json{{"bv", static_cast<double>(s.bv)},    {"color", s.color_rgb}, {"dec", s.dec_rad}, {"id", s.id},
                {"mag", static_cast<double>(s.vmag)}, {"name", s.name},       {"ra", s.ra_rad}};
}

// The residuals are joined to the matches by position, so both lists must be in the same order;
// the candidate builder computes them from the sorted match list, which gives that order. A
// shorter residual list is tolerated and leaves the remaining matches with zeros.
json DetailsJson(const EventRecalibrationCandidateResult& c)
{
    json observations = json::array();
    for (const ImageStarObs& o : c.observations)
        observations.push_back(ObservationJson(o));
    json matches = json::array();
    for (std::size_t i = 0; i < c.matches.size(); ++i)
        matches.push_back(MatchJson(c.matches[i], i < c.residuals.size() ? &c.residuals[i] : nullptr));
    json catalog = json::array();
    for (const CatalogStar& s : c.catalog)
        catalog.push_back(CatalogJson(s));
    // Parallel to "matches": entry i is 1 when match i was reserved for validation and 0 when it
    // came from the fitting side.
    json flags = json::array();
    for (const uint8_t flag : c.validation_flags)
        flags.push_back(static_cast<unsigned>(flag));
    return json{{"catalog", std::move(catalog)},
                {"matches", std::move(matches)},
                {"observations", std::move(observations)},
                {"validation_flags", std::move(flags)}};
}

// Clamps instead of wrapping: a count of 3,000,000,000 becomes 2147483647, where a bare cast would
// give a negative number.
int32_t Narrow(std::size_t count)
{
    return static_cast<int32_t>(std::min<std::size_t>(count, std::numeric_limits<int32_t>::max()));
}

// Raises the library's own exception type, so a caller that catches json::exception handles a
// range failure like a missing or mistyped member.
[[noreturn]] void OutOfRange(const json& value)
{
    throw json::out_of_range::create(406, "integer value out of the 32-bit range", &value);
}

// An integer member: a number (a fraction truncated toward zero) or a
// boolean; anything else throws the library's type error.
int32_t ReadInt(const json& value)
{
    // Both limits are exact as doubles, so the comparisons below are exact at the edges. A 64-bit
    // integer may round when converted for the comparison, but only at sizes far outside these
    // limits.
    constexpr double kLow = std::numeric_limits<int32_t>::min();
    constexpr double kHigh = std::numeric_limits<int32_t>::max();
    switch (value.type()) {
        case json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case json::value_t::number_integer: {
            const int64_t v = value.get<int64_t>();
            if (v < kLow || v > kHigh)
                OutOfRange(value);
            return static_cast<int32_t>(v);
        }
        case json::value_t::number_unsigned: {
            // The parser gives non-negative whole numbers this type, so it is the usual path for
            // counts. Only the upper limit can be broken.
            const uint64_t v = value.get<uint64_t>();
            if (v > static_cast<uint64_t>(kHigh))
                OutOfRange(value);
            return static_cast<int32_t>(v);
        }
        case json::value_t::number_float: {
            // The fraction is dropped before the range test, so 2147483647.9 becomes 2147483647
            // and passes, and -0.5 becomes 0. The test must come before the cast, because casting
            // a double that doesn't fit is undefined.
            const double v = std::trunc(value.get<double>());
            if (!std::isfinite(v) || v < kLow || v > kHigh)
                OutOfRange(value);
            return static_cast<int32_t>(v);
        }
        default:
            return value.get<int32_t>();  // throws the type error
    }
}

}  // namespace

// Writes the same member names that ParseSolution asks for. That reader requires each of them, so
// a name added or changed there must be written here too, and rows stored earlier without it will
// fail to parse. Finite doubles are dumped with enough digits to read back to the same value,
// which the exact comparisons of lens and photometry fields depend on.
json SolutionJson(const PlateCalibSolution& s, const std::string& root_fingerprint)
{
    const PlatePointingModel& p = s.pointing;
    const DistortionModel& d = s.distortion;
    json pointing{{"alt_center_rad", p.alt_center_rad},
                  {"az_center_rad", p.az_center_rad},
                  {"dec0_rad", p.dec0_rad},
                  {"f_scale_px_per_deg", p.f_scale_px_per_deg},
                  {"hour_angle_ref_rad", p.hour_angle_ref_rad},
                  {"pos_angle_ref_rad", p.pos_angle_ref_rad},
                  {"ra0_rad", p.ra0_rad},
                  {"ref_time_unix", p.ref_time_unix},
                  {"roll_rad", p.roll_rad},
                  {"rotation_from_horiz_rad", p.rotation_from_horiz_rad},
                  {"scale_x", p.scale_x},
                  {"scale_y", p.scale_y}};
    json distortion{{"asymmetry_corr", d.asymmetry_corr},
                    {"equal_aspect", d.equal_aspect},
                    {"force_distortion_centre", d.force_distortion_centre},
                    {"params", NumberArray(d.params)},
                    {"params_fwd_x", NumberArray(d.params_fwd_x)},
                    {"params_fwd_y", NumberArray(d.params_fwd_y)},
                    {"params_rev_x", NumberArray(d.params_rev_x)},
                    {"params_rev_y", NumberArray(d.params_rev_y)},
                    {"type", static_cast<int32_t>(d.type)}};
    json solution{{"color_term", s.color_term},
                  {"converged", s.converged},
                  {"distortion", std::move(distortion)},
                  {"gamma_est", s.gamma_est},
                  {"inliers", s.inliers},
                  {"mag_lev", s.mag_lev},
                  {"mag_lev_stddev", s.mag_lev_stddev},
                  {"photom_valid", s.photom_valid},
                  {"pointing", std::move(pointing)},
                  {"rms_arcsec", s.rms_arcsec},
                  {"rms_px", s.rms_px},
                  {"total", s.total},
                  {"vignetting_coeff", s.vignetting_coeff}};
    // A brace list whose entries are all pairs starting with a string becomes an object, not an
    // array; an entry of another shape would change the result's type.
    return json{{"root_fingerprint", root_fingerprint}, {"solution", std::move(solution)}};
}

// Fills a local solution and returns it only when every member was read, so a failure part way
// leaves nothing half filled with the caller. It checks types and presence, not whether the values
// make a usable calibration; SolutionInRange does that.
PlateCalibSolution ParseSolution(const std::string& text)
{
    // Must outlive the references taken below, which point into it.
    const json document = json::parse(text);
    const json& j = document.at("solution");
    const json& pointing = j.at("pointing");
    const json& distortion = j.at("distortion");

    PlateCalibSolution s;
    PlatePointingModel& p = s.pointing;
    // Pairs each key with the address of the field it fills. A whole number such as 2 is accepted
    // for a double, while a boolean or null throws.
    for (const auto& [key, member] :
         {std::pair{"ra0_rad", &p.ra0_rad}, std::pair{"dec0_rad", &p.dec0_rad}, std::pair{"roll_rad", &p.roll_rad},
          std::pair{"scale_x", &p.scale_x}, std::pair{"scale_y", &p.scale_y},
          std::pair{"ref_time_unix", &p.ref_time_unix}, std::pair{"pos_angle_ref_rad", &p.pos_angle_ref_rad},
          std::pair{"rotation_from_horiz_rad", &p.rotation_from_horiz_rad},
          std::pair{"az_center_rad", &p.az_center_rad}, std::pair{"alt_center_rad", &p.alt_center_rad},
          std::pair{"hour_angle_ref_rad", &p.hour_angle_ref_rad},
          std::pair{"f_scale_px_per_deg", &p.f_scale_px_per_deg}})
        *member = pointing.at(key).get<double>();

    DistortionModel& d = s.distortion;
    // Any 32-bit value gets through this cast; the range 0 to 5 is tested in SolutionInRange.
    d.type = static_cast<decltype(d.type)>(ReadInt(distortion.at("type")));
    d.params = distortion.at("params").get<std::vector<double>>();
    d.params_fwd_x = distortion.at("params_fwd_x").get<std::vector<double>>();
    d.params_fwd_y = distortion.at("params_fwd_y").get<std::vector<double>>();
    d.params_rev_x = distortion.at("params_rev_x").get<std::vector<double>>();
    d.params_rev_y = distortion.at("params_rev_y").get<std::vector<double>>();
    // Flags are stricter than the integers: only true or false is read, and a stored 1 throws.
    d.equal_aspect = distortion.at("equal_aspect").get<bool>();
    d.force_distortion_centre = distortion.at("force_distortion_centre").get<bool>();
    d.asymmetry_corr = distortion.at("asymmetry_corr").get<bool>();

    s.rms_px = j.at("rms_px").get<double>();
    s.rms_arcsec = j.at("rms_arcsec").get<double>();
    s.inliers = ReadInt(j.at("inliers"));
    s.total = ReadInt(j.at("total"));
    s.mag_lev = j.at("mag_lev").get<double>();
    s.vignetting_coeff = j.at("vignetting_coeff").get<double>();
    s.mag_lev_stddev = j.at("mag_lev_stddev").get<double>();
    s.gamma_est = j.at("gamma_est").get<double>();
    s.color_term = j.at("color_term").get<double>();
    s.photom_valid = j.at("photom_valid").get<bool>();
    s.converged = j.at("converged").get<bool>();
    return s;
}

// Copies the figures for rejected events as well, as far as the candidate got before it was turned
// down, and adds the solution and details only when it qualified.
CameraAutoCalibrationCandidate BuildRow(const EventRecalibrationTask& task, const CalibrationSnapshot& base,
                                        int32_t night_id, const EventRecalibrationProcessResult& result,
                                        CandidateRejectReason reason)
{
    const ImageQualityResult& q = result.quality;
    const EventRecalibrationCandidateResult& c = result.candidate;
    const CandidateMetrics& m = c.metrics;

    CameraAutoCalibrationCandidate row;
    row.night_id = night_id;
    row.camera_id = task.camera_id;
    row.event_id = task.event_id;
    row.event_time = task.event_time;
    row.image_path = task.image_path;
    row.image_width = static_cast<int32_t>(task.stack_image.width);
    row.image_height = static_cast<int32_t>(task.stack_image.height);
    row.masked_fraction = q.masked_fraction;
    row.background_median = q.background_median;
    row.background_mad = q.background_mad;
    row.saturated_fraction = q.saturated_fraction;
    // Counted from the lists and not from the metrics, whose match count is set only late in the
    // build. A candidate turned down for too few matches thus still shows how many it had.
    row.detected_star_count = Narrow(c.observations.size());
    row.match_count = Narrow(c.matches.size());
    row.inlier_count = m.inlier_count;
    row.inlier_ratio = m.inlier_ratio;
    row.grid_cell_count = m.grid_cell_count;
    row.base_validation_rms_px = m.base_validation_rms_px;
    row.train_rms_px = m.train_rms_px;
    row.validation_rms_px = m.validation_rms_px;
    row.validation_p90_px = m.validation_p90_px;
    row.validation_max_px = m.validation_max_px;
    row.center_shift_px = m.center_shift_px;
    row.edge_shift_px = m.edge_shift_px;
    row.rank_score = m.rank_score;

    // Both must agree: a `reason` given by the caller turns down even a candidate that qualified
    // by itself.
    const bool qualified = reason == CandidateRejectReason::none && c.qualified;
    row.status = qualified ? "Qualified" : "Rejected";
    if (!qualified)
        row.reject_reason = CandidateRejectReasonName(reason != CandidateRejectReason::none ? reason : c.reason);
    // Written before the early return, so that a rejected row has it too; its solution and details
    // texts stay as they were constructed.
    row.quality_json = QualityJson(q).dump();
    if (!qualified)
        return row;
    // The new solution carries the fingerprint of the calibration it was derived from, which ties
    // it to that root.
    row.solution_json = SolutionJson(c.solution, base.root_fingerprint).dump();
    row.details_json = DetailsJson(c).dump();
    return row;
}

}  // namespace ov
