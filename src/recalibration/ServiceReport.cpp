// The astrometry report of a night's promoted candidate: its input rebuilt
// from the stored candidate row, the report written beside the event image,
// and the outcome recorded on the night row and the camera's status.
#include <nlohmann/json.hpp>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "recalibration/CandidatePayloads.h"
#include "recalibration/EventRecalibrationServiceImpl.h"

namespace ov {
namespace {

using json = nlohmann::json;

// A stored number that cannot be narrowed makes the whole input invalid.
[[noreturn]] void Refuse(const char* key)
{
    // Naming the key in the message tells apart fields that share one range check.
    // BuildReportInput catches the exception, so it ends there as report_input_invalid.
    throw std::out_of_range(std::string("report input value out of range: ") + key);
}

// Any JSON number (integer, unsigned or floating), nothing else.
double NumberOf(const json& value, const char* key)
{
    // A JSON boolean is not a number here. WholeIn and FloatOf therefore test for one before they
    // call this function, while coordinates, flux and weights, read directly through it, refuse
    // true and false.
    if (!value.is_number())
        throw std::invalid_argument(std::string("report input value is not a number: ") + key);
    return value.get<double>();
}

// A number or a boolean, fractions truncated toward zero, that must fit
// into [low, high]; a NaN or infinite value never does.
double WholeIn(const json& value, const char* key, double low, double high)
{
    // Booleans come first because NumberOf would throw on them; true becomes 1 and false 0.
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number_integer() || value.is_number_unsigned()) {
        // Exact for every stored width: int64 and uint64 compared as such.
        if (value.is_number_unsigned()) {
            // Unsigned values skip the test against low, which holds because both callers pass a
            // low of zero or less.
            const uint64_t u = value.get<uint64_t>();
            if (static_cast<double>(u) > high)
                Refuse(key);
            return static_cast<double>(u);
        }
        const int64_t i = value.get<int64_t>();
        if (static_cast<double>(i) < low || static_cast<double>(i) > high)
            Refuse(key);
        return static_cast<double>(i);
    }
    const double whole = std::trunc(NumberOf(value, key));
    // The range is tested after truncation, so with a low of 0 a stored -0.9 becomes -0.0 and
    // passes as 0, while -1.0 is refused. NaN fails neither comparison and needs the isfinite
    // test.
    if (!std::isfinite(whole) || whole < low || whole > high)
        Refuse(key);
    return whole;
}

int32_t Int32Of(const json& value, const char* key)
{
    // Converting an out-of-range double to an integer is undefined behaviour, so WholeIn must have
    // checked the range before this cast. A double holds both 32-bit limits exactly.
    return static_cast<int32_t>(WholeIn(value, key, INT32_MIN, INT32_MAX));
}

uint32_t Uint32Of(const json& value, const char* key)
{
    return static_cast<uint32_t>(WholeIn(value, key, 0.0, UINT32_MAX));
}

// A number or a boolean that is finite and within the float range.
float FloatOf(const json& value, const char* key)
{
    const double d = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : NumberOf(value, key);
    // The check has to precede the cast, since a double beyond the float range has no defined
    // conversion. A value within range may still lose digits.
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX)
        Refuse(key);
    return static_cast<float>(d);
}

// A list member of the details: null is an empty list, an object lists its
// members in key order, an array its elements.
template <class Read>
void ForEachElement(const json& details, const char* key, Read&& read)
{
    // A missing key makes at() throw, so an absent list invalidates the input while an explicit
    // null passes as empty.
    const json& list = details.at(key);
    if (list.is_null())
        return;
    if (!list.is_array() && !list.is_object())
        throw std::invalid_argument(std::string("report input list has the wrong type: ") + key);
    for (const json& element : list)
        read(element);
}

// Every key but "peak" is required: at() throws for a missing one, and the whole report input is
// then refused, not just this observation.
ImageStarObs ObservationOf(const json& e)
{
    ImageStarObs o;
    o.id = Int32Of(e.at("id"), "id");
    o.x = NumberOf(e.at("x"), "x");
    o.y = NumberOf(e.at("y"), "y");
    o.raw_x = NumberOf(e.at("raw_x"), "raw_x");
    o.raw_y = NumberOf(e.at("raw_y"), "raw_y");
    o.flux = NumberOf(e.at("flux"), "flux");
    // A row without "peak" gets 0.0. A "peak" that is present but null, or of another non-numeric
    // type, is still refused by NumberOf.
    const auto peak = e.find("peak");
    o.peak = peak == e.end() ? 0.0 : NumberOf(*peak, "peak");
    o.fwhm = NumberOf(e.at("fwhm"), "fwhm");
    o.snr = NumberOf(e.at("snr"), "snr");
    o.quality = FloatOf(e.at("quality"), "quality");
    return o;
}

CatalogStar CatalogStarOf(const json& e)
{
    CatalogStar s;
    s.id = Int32Of(e.at("id"), "id");
    s.name = e.at("name").get<std::string>();
    // Right ascension and declination are copied without conversion, so the row must already hold
    // radians under the short keys "ra" and "dec".
    s.ra_rad = NumberOf(e.at("ra"), "ra");
    s.dec_rad = NumberOf(e.at("dec"), "dec");
    s.vmag = FloatOf(e.at("mag"), "mag");
    s.bv = FloatOf(e.at("bv"), "bv");
    s.color_rgb = Uint32Of(e.at("color"), "color");
    return s;
}

// The file name's extension removed as std::filesystem does it: a name
// without a dot, or whose only dot leads, stays whole.
std::string StemPath(const std::string& canonical)
{
    // Only the last extension goes: "n/e7.b.jpg" becomes "n/e7.b". The report names are built by
    // appending to this stem.
    return std::filesystem::path(canonical).replace_extension().string();
}

}  // namespace

// Turns a stored candidate into generator input without touching the database or shared camera
// state. Failure returns false with one of two words: report_input_mismatch when the arguments do
// not belong together, report_input_invalid when stored content cannot be read.
bool EventRecalibrationService::Impl::BuildReportInput(const CameraAutoCalibrationCandidate& candidate,
                                                       int32_t night_id, const std::string& root_fingerprint,
                                                       AstrometryReportInput* input, std::string* error) const
{
    const auto fail = [error](const char* word) {
        if (error != nullptr)
            *error = word;
        return false;
    };
    // These checks run before *input is reset, so a mismatch leaves the caller's object as it was.
    // A later failure can leave it partly filled, so it must be used only after a true return.
    if (night_id < 0 || input == nullptr || candidate.id < 0 || candidate.night_id != night_id ||
        candidate.image_path.empty() || candidate.image_width <= 0 || candidate.image_height <= 0 ||
        root_fingerprint.empty())
        return fail("report_input_mismatch");

    *input = AstrometryReportInput{};
    // The readers above signal bad data by throwing, as do the JSON and path calls. One catch
    // turns all of that into a single word.
    try {
        AstrometryReportInput& r = *input;
        r.event_image_path = CanonicalReportPathString(candidate.image_path);
        // The stem comes from the canonical image path, which puts both outputs beside the image:
        // "n/e7.jpg" leads to "n/e7.astrometry.png" and "n/e7.astrometry.json".
        const std::string stem = StemPath(r.event_image_path);
        r.output_image_path = CanonicalReportPathString(stem + ".astrometry.png");
        r.output_json_path = CanonicalReportPathString(stem + ".astrometry.json");
        // Night 12 and candidate 40 give "event-recalibration-v1:12:40:" followed by the
        // fingerprint. Nothing in it depends on the time of the call, so rebuilding the same
        // candidate yields the same identity.
        r.report_identity = "event-recalibration-v1:" + std::to_string(night_id) + ":" + std::to_string(candidate.id) +
                            ":" + root_fingerprint;
        r.image_width = candidate.image_width;
        r.image_height = candidate.image_height;
        r.event_time = candidate.event_time;
        r.station = station;
        r.solution = ParseSolution(candidate.solution_json);

        const json details = json::parse(candidate.details_json);
        ForEachElement(details, "observations", [&](const json& e) { r.observations.push_back(ObservationOf(e)); });
        ForEachElement(details, "catalog", [&](const json& e) { r.catalog_stars.push_back(CatalogStarOf(e)); });
        ForEachElement(details, "matches", [&](const json& e) {
            StarMatch match;
            match.obs_id = Int32Of(e.at("obs_id"), "obs_id");
            match.catalog_id = Int32Of(e.at("catalog_id"), "catalog_id");
            match.weight = NumberOf(e.at("weight"), "weight");
            match.residual_px = NumberOf(e.at("residual_px"), "residual_px");
            match.residual_arcsec = NumberOf(e.at("residual_arcsec"), "residual_arcsec");
            // A residual repeats the errors of its match and adds the pixel offsets. Both are
            // pushed together after every read has succeeded, so matches[i] and residuals[i]
            // always describe the same pair.
            ResidualSample residual;
            residual.radial_error_px = match.residual_px;
            residual.angular_error_arcsec = match.residual_arcsec;
            residual.dx = NumberOf(e.at("residual_dx"), "residual_dx");
            residual.dy = NumberOf(e.at("residual_dy"), "residual_dy");
            r.matches.push_back(match);
            r.residuals.push_back(residual);
        });
    } catch (...) {
        return fail("report_input_invalid");
    }
    if (error != nullptr)
        error->clear();
    return true;
}

// Runs in three steps: build and generate, record the outcome in the repository, then mirror it in
// the live status. Generation and recording have their own catch, so a failed report is still
// recorded and a failed write is still logged.
void EventRecalibrationService::Impl::GenerateSelectedReportBestEffort(int32_t camera_id, int32_t night_id,
                                                                       const CameraAutoCalibrationCandidate& candidate,
                                                                       const std::string& root_fingerprint) noexcept
{
    try {
        AstrometryReportInput input;
        std::string error;
        bool generated = false;
        if (BuildReportInput(candidate, night_id, root_fingerprint, &input, &error)) {
            try {
                // An empty generate_report function counts as a failed generation instead of being
                // called, which would throw.
                generated = dependencies.generate_report && dependencies.generate_report(input, &error);
            } catch (...) {
                generated = false;
            }
        }
        // A refused input and a failed generator share this word, and the path stays empty in both
        // cases.
        const std::string status_word = generated ? "generated" : "report_generation_failed";
        const std::string report_path = generated ? input.output_json_path : std::string();

        RepositoryStatus recorded = RepositoryStatus::PersistenceFailed;
        try {
            recorded = repository.RecordReportResultDetailed(night_id, report_path, status_word).status;
        } catch (...) {
            recorded = RepositoryStatus::PersistenceFailed;
        }
        const bool written = recorded == RepositoryStatus::Ok;

        if (written) {
            // The state mutex is taken only now, after the report and the database write, so
            // neither slow step blocks reservations or submissions.
            ReservationState& state = *reservation_state;
            std::lock_guard<std::mutex> lock(state.mutex);
            const auto it = state.cameras.find(camera_id);
            // The camera may have moved to another night while the report was generated. Without
            // the night comparison, this outcome would appear on the newer night's status.
            if (it != state.cameras.end() && it->second.night_id == night_id)
                it->second.status.report_status = status_word;
        }
        // A failed write takes precedence over the generation result: a report that was generated
        // but could not be recorded is logged as report_result_persistence_failed.
        const char* reason = !written    ? "report_result_persistence_failed"
                             : generated ? "report_generated"
                                         : "report_generation_failed";
        LogTransition(camera_id, reason);
    } catch (...) {
        // Best effort: the promotion stands whatever happened here.
    }
}

}  // namespace ov
