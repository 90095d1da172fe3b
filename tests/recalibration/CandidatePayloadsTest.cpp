// The stored candidate row and its JSON payloads: exact texts, the row's
// status and reason rules, and reading a stored solution back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "recalibration/CandidatePayloads.h"
#include "recalibration/EventRecalibrationServiceImpl.h"

namespace ov {
namespace {

using nlohmann::json;

// The values differ from field to field, so swapped fields would show in the text. Empty lists, a
// tiny and a huge number and a negative zero cover the forms a number or list can take when
// written.
PlateCalibSolution SampleSolution()
{
    PlateCalibSolution s;
    PlatePointingModel& p = s.pointing;
    p.alt_center_rad = 0.5;
    p.az_center_rad = 1.25;
    p.dec0_rad = -0.25;
    p.f_scale_px_per_deg = 10.0;
    p.hour_angle_ref_rad = 2.0;
    p.pos_angle_ref_rad = 0.125;
    p.ra0_rad = 3.0;
    p.ref_time_unix = 1718049600.0;
    p.roll_rad = 0.0625;
    p.rotation_from_horiz_rad = -0.5;
    p.scale_x = 0.01;
    p.scale_y = 0.02;
    DistortionModel& d = s.distortion;
    d.type = 3;
    d.params = {};
    d.params_fwd_x = {1.5, -2.0};
    d.params_fwd_y = {1e-05};
    d.params_rev_x = {};
    // Large enough to be written with an exponent, as 1.5e+15.
    d.params_rev_y = {1.5e15};
    d.equal_aspect = true;
    d.force_distortion_centre = false;
    d.asymmetry_corr = false;
    s.rms_px = 0.75;
    s.rms_arcsec = 36.5;
    s.inliers = 12;
    s.total = 20;
    s.converged = true;
    // Written as -0.0. It compares equal to 0.0, so the test that reads it back looks at the sign
    // bit.
    s.mag_lev = -0.0;
    s.vignetting_coeff = 0.001;
    s.mag_lev_stddev = 0.25;
    s.gamma_est = 1.0;
    s.color_term = 0.0;
    s.photom_valid = false;
    return s;
}

// Keys are in alphabetical order because the JSON library keeps objects sorted by default. Doubles
// keep a decimal point or exponent and integers have neither. Edited() searches this text for
// exact fragments, so a change here must be carried into the cases that use it.
const std::string kSolutionText =
    R"({"root_fingerprint":"root-a","solution":{"color_term":0.0,"converged":true,"distortion":{"asymmetry_corr":false,)"
    R"("equal_aspect":true,"force_distortion_centre":false,"params":[],"params_fwd_x":[1.5,-2.0],"params_fwd_y":[1e-05],)"
    R"("params_rev_x":[],"params_rev_y":[1.5e+15],"type":3},"gamma_est":1.0,"inliers":12,"mag_lev":-0.0,)"
    R"("mag_lev_stddev":0.25,"photom_valid":false,"pointing":{"alt_center_rad":0.5,"az_center_rad":1.25,)"
    R"("dec0_rad":-0.25,"f_scale_px_per_deg":10.0,"hour_angle_ref_rad":2.0,"pos_angle_ref_rad":0.125,"ra0_rad":3.0,)"
    R"("ref_time_unix":1718049600.0,"roll_rad":0.0625,"rotation_from_horiz_rad":-0.5,"scale_x":0.01,"scale_y":0.02},)"
    R"("rms_arcsec":36.5,"rms_px":0.75,"total":20,"vignetting_coeff":0.001}})";

const std::string kQualityText =
    R"({"accepted":true,"background_mad":1.5,"background_median":20.0,"masked_fraction":0.125,"reason":"none",)"
    R"("saturated_fraction":0.0})";

// The name is split because raw strings do not interpret escapes: the two bytes between the raw
// parts are the UTF-8 form of an accented e and must come out unescaped. The quality
// 0.30000001192092896 is the float 0.3f widened to double, and the colour 16777215 is 0xFFFFFF.
const std::string kDetailsText =
    R"({"catalog":[{"bv":99.0,"color":16777215,"dec":0.5,"id":7001,"mag":2.5,"name":"V)"
    "\xC3\xA9"
    R"(ga","ra":4.875}],)"
    R"("matches":[{"catalog_id":7001,"obs_id":1,"residual_arcsec":27.0,"residual_dx":0.5,"residual_dy":-0.25,)"
    R"("residual_px":0.75,"weight":1.0},{"catalog_id":7002,"obs_id":2,"residual_arcsec":0.0,"residual_dx":0.0,)"
    R"("residual_dy":0.0,"residual_px":0.0,"weight":0.5},{"catalog_id":7003,"obs_id":3,"residual_arcsec":0.0,)"
    R"("residual_dx":0.0,"residual_dy":0.0,"residual_px":0.0,"weight":2.0}],)"
    R"("observations":[{"flux":1000.0,"fwhm":2.5,"id":1,"locked":false,"manual":false,"quality":0.30000001192092896,)"
    R"("raw_x":10.25,"raw_y":20.75,"snr":50.0,"x":10.5,"y":20.5}],"validation_flags":[1,0,0]})";

EventRecalibrationTask SampleTask()
{
    EventRecalibrationTask task;
    task.camera_id = 4;
    task.event_id = 77;
    task.event_time = 1718060000.5;
    task.image_path = "/data/events/77.jpg";
    // The row's image_width and image_height come from this 64 by 48 image.
    task.stack_image = Simd::View<Simd::MiAllocator>(64, 48, Simd::View<Simd::MiAllocator>::Gray8);
    return task;
}

CalibrationSnapshot SampleBase()
{
    CalibrationSnapshot base;
    base.camera_id = 4;
    base.calibration_id = 9;
    // Ends up in the solution text as root_fingerprint.
    base.root_fingerprint = "root-a";
    return base;
}

// A qualified result holding one of each list entry (three matches, one residual).
EventRecalibrationProcessResult QualifiedResult()
{
    EventRecalibrationProcessResult r;
    r.quality.accepted = true;
    r.quality.reason = CandidateRejectReason::none;
    r.quality.background_mad = 1.5;
    r.quality.background_median = 20.0;
    r.quality.masked_fraction = 0.125;
    r.quality.saturated_fraction = 0.0;
    EventRecalibrationCandidateResult& c = r.candidate;
    c.qualified = true;
    c.solution = SampleSolution();
    // Deliberately unlike the solution's 12 inliers, as the 0.5 px training error is unlike its
    // 0.75 px, so the test can tell that the row's columns are filled from the metrics.
    c.metrics.inlier_count = 11;
    c.metrics.grid_cell_count = 6;
    c.metrics.inlier_ratio = 0.75;
    c.metrics.train_rms_px = 0.5;
    c.metrics.base_validation_rms_px = 2.5;
    c.metrics.validation_rms_px = 0.625;
    c.metrics.validation_p90_px = 1.0;
    c.metrics.validation_max_px = 1.5;
    c.metrics.center_shift_px = 3.0;
    c.metrics.edge_shift_px = 4.0;
    c.metrics.rank_score = 0.875;
    ImageStarObs o;
    o.id = 1;
    o.x = 10.5;
    o.y = 20.5;
    o.raw_x = 10.25;
    o.raw_y = 20.75;
    o.flux = 1000.0;
    o.fwhm = 2.5;
    o.snr = 50.0;
    o.manual = false;
    // A float among doubles, so its widened value appears in the stored text.
    o.quality = 0.3f;
    o.peak = 77.0;  // not stored
    c.observations = {o};
    CatalogStar star;
    star.id = 7001;
    star.name = "V\xC3\xA9ga";
    star.ra_rad = 4.875;
    star.dec_rad = 0.5;
    star.vmag = 2.5f;
    star.bv = 99.0f;
    star.color_rgb = 0xFFFFFF;
    c.catalog = {star};
    // The two 9.0 values are residuals held in the match itself. They must not show up in the
    // details, which take their residuals from the separate list below.
    c.matches = {StarMatch{1, 7001, 1.0, 9.0, 9.0}, StarMatch{2, 7002, 0.5}, StarMatch{3, 7003, 2.0}};
    // One entry for three matches: the first match is stored with these figures and the other two,
    // having none, with zeros.
    c.residuals = {ResidualSample{0.5, -0.25, 0.75, 27.0}};
    c.validation_flags = {1, 0, 0};
    return r;
}

TEST(CandidatePayloads, QualifiedRowCarriesExactTexts)
{
    // The third argument, 31, is the night id, and passing none leaves the verdict to the
    // candidate itself.
    const CameraAutoCalibrationCandidate row =
        BuildRow(SampleTask(), SampleBase(), 31, QualifiedResult(), CandidateRejectReason::none);
    EXPECT_EQ(row.status, "Qualified");
    EXPECT_EQ(row.reject_reason, "");
    EXPECT_EQ(row.solution_json, kSolutionText);
    EXPECT_EQ(row.quality_json, kQualityText);
    EXPECT_EQ(row.details_json, kDetailsText);
    // BuildRow assigns neither ids nor a creation time; these stay at their unset values.
    EXPECT_EQ(row.id, -1);
    EXPECT_EQ(row.cluster_id, -1);
    EXPECT_EQ(row.created_at, "");
    EXPECT_EQ(row.night_id, 31);
    EXPECT_EQ(row.camera_id, 4);
    EXPECT_EQ(row.event_id, 77);
    EXPECT_EQ(row.event_time, 1718060000.5);
    EXPECT_EQ(row.image_path, "/data/events/77.jpg");
    EXPECT_EQ(row.image_width, 64);
    EXPECT_EQ(row.image_height, 48);
    EXPECT_EQ(row.masked_fraction, 0.125);
    EXPECT_EQ(row.background_median, 20.0);
    EXPECT_EQ(row.background_mad, 1.5);
    // The counts are the lengths of the candidate's lists, one observation and three matches. The
    // sample sets no match_count in its metrics and no stars in its quality part.
    EXPECT_EQ(row.detected_star_count, 1);
    EXPECT_EQ(row.match_count, 3);
    EXPECT_EQ(row.inlier_count, 11);
    EXPECT_EQ(row.inlier_ratio, 0.75);
    EXPECT_EQ(row.grid_cell_count, 6);
    EXPECT_EQ(row.base_validation_rms_px, 2.5);
    EXPECT_EQ(row.train_rms_px, 0.5);
    EXPECT_EQ(row.validation_rms_px, 0.625);
    EXPECT_EQ(row.validation_p90_px, 1.0);
    EXPECT_EQ(row.validation_max_px, 1.5);
    EXPECT_EQ(row.center_shift_px, 3.0);
    EXPECT_EQ(row.edge_shift_px, 4.0);
    EXPECT_EQ(row.rank_score, 0.875);
}

TEST(CandidatePayloads, EmptyListsGiveEmptyArrays)
{
    EventRecalibrationProcessResult r;
    // Needed because only a qualified row carries the details text.
    r.candidate.qualified = true;
    const CameraAutoCalibrationCandidate row = BuildRow(SampleTask(), SampleBase(), 1, r, CandidateRejectReason::none);
    // Empty lists must be written as [] and not as null, with all four keys present.
    EXPECT_EQ(row.details_json, R"({"catalog":[],"matches":[],"observations":[],"validation_flags":[]})");
    // A default quality part: not accepted, with its own default reason.
    EXPECT_EQ(row.quality_json,
              R"({"accepted":false,"background_mad":0.0,"background_median":0.0,"masked_fraction":0.0,)"
              R"("reason":"too_few_stars","saturated_fraction":0.0})");
}

TEST(CandidatePayloads, StatusAndReasonTable)
{
    // "own" is the reason held by the candidate and "passed" the one given to BuildRow by its
    // caller.
    struct Case {
        const char* name;
        bool qualified;
        CandidateRejectReason own;
        CandidateRejectReason passed;
        const char* status;
        const char* reason;
    };
    // A row is Qualified only if the candidate qualified and no reason was passed. Otherwise a
    // passed reason wins over the candidate's own, and a value outside the known reasons, such as
    // 26, -1 or 400, is stored as solver_failed.
    const Case cases[] = {
        {"qualified", true, CandidateRejectReason::none, CandidateRejectReason::none, "Qualified", ""},
        {"qualified but timed out", true, CandidateRejectReason::none, CandidateRejectReason::finalization_timeout,
         "Rejected", "finalization_timeout"},
        {"own reason", false, CandidateRejectReason::poor_grid_coverage, CandidateRejectReason::none, "Rejected",
         "poor_grid_coverage"},
        {"passed reason wins", false, CandidateRejectReason::poor_grid_coverage,
         CandidateRejectReason::shutdown_cancelled, "Rejected", "shutdown_cancelled"},
        {"rejected without reason", false, CandidateRejectReason::none, CandidateRejectReason::none, "Rejected",
         "none"},
        {"unknown 26", false, static_cast<CandidateRejectReason>(26), CandidateRejectReason::none, "Rejected",
         "solver_failed"},
        {"negative", false, static_cast<CandidateRejectReason>(-1), CandidateRejectReason::none, "Rejected",
         "solver_failed"},
        {"unknown passed", true, CandidateRejectReason::none, static_cast<CandidateRejectReason>(400), "Rejected",
         "solver_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventRecalibrationProcessResult r = QualifiedResult();
        r.candidate.qualified = c.qualified;
        r.candidate.reason = c.own;
        const CameraAutoCalibrationCandidate row = BuildRow(SampleTask(), SampleBase(), 2, r, c.passed);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.reject_reason, c.reason);
        EXPECT_EQ(row.quality_json, kQualityText);  // written for every row
        // Taken from the expected status and not from c.qualified: a candidate that qualified but
        // timed out must lose its solution and details too.
        const bool qualified = std::string(c.status) == "Qualified";
        EXPECT_EQ(row.solution_json.empty(), !qualified);
        EXPECT_EQ(row.details_json.empty(), !qualified);
        // Statistics and metrics are kept on a rejected row as well.
        EXPECT_EQ(row.match_count, 3);
        EXPECT_EQ(row.rank_score, 0.875);
    }
}

TEST(CandidatePayloads, QualityReasonUsesTheSameTable)
{
    EventRecalibrationProcessResult r;
    // An unknown reason inside the quality part is written as solver_failed, just as in the
    // reject_reason column.
    r.quality.reason = static_cast<CandidateRejectReason>(99);
    r.quality.background_median = 1e-05;
    const CameraAutoCalibrationCandidate row = BuildRow(SampleTask(), SampleBase(), 2, r, CandidateRejectReason::none);
    EXPECT_EQ(row.quality_json,
              R"({"accepted":false,"background_mad":0.0,"background_median":1e-05,"masked_fraction":0.0,)"
              R"("reason":"solver_failed","saturated_fraction":0.0})");
}

TEST(CandidatePayloads, InvalidUtf8FailsTheRow)
{
    EventRecalibrationProcessResult r = QualifiedResult();
    // The byte FF cannot occur in UTF-8, so writing the details text throws instead of storing a
    // damaged name.
    r.candidate.catalog[0].name = "bad\xFF";
    EXPECT_THROW(BuildRow(SampleTask(), SampleBase(), 2, r, CandidateRejectReason::none), json::type_error);
    CalibrationSnapshot base = SampleBase();
    // C3 opens a two-byte character that never ends. Here the catalogue is sound and the solution
    // text is what fails.
    base.root_fingerprint = "\xC3";
    EXPECT_THROW(BuildRow(SampleTask(), base, 2, QualifiedResult(), CandidateRejectReason::none), json::type_error);
    // A rejected row carries neither text, so it is built.
    EXPECT_NO_THROW(BuildRow(SampleTask(), base, 2, QualifiedResult(), CandidateRejectReason::finalization_timeout));
}

TEST(CandidatePayloads, SolutionJsonWritesNonFiniteAsNull)
{
    PlateCalibSolution s = SampleSolution();
    s.mag_lev = std::numeric_limits<double>::quiet_NaN();
    s.distortion.params = {std::numeric_limits<double>::infinity()};
    // JSON has no form for NaN or infinity, and the library writes null for both without an error.
    const std::string text = SolutionJson(s, "r").dump();
    EXPECT_NE(text.find(R"("mag_lev":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("params":[null])"), std::string::npos);
    // Null cannot be read as a double, so a solution with such a value can be written but not read
    // back.
    EXPECT_THROW(ParseSolution(text), json::type_error);
}

TEST(CandidatePayloads, ParseSolutionReadsItsOwnTextBack)
{
    PlateCalibSolution s = SampleSolution();
    // A third has no exact decimal form, so this only survives if enough digits are written to
    // recover the same double.
    s.pointing.ra0_rad = 1.0 / 3.0;
    s.pointing.dec0_rad = -1e-300;
    s.rms_px = 0.1;
    // The last value is what 0.1 + 0.2 gives in doubles, and it differs from 0.3 only in its final
    // digits. Rounded output would lose that.
    s.distortion.params = {0.1, 0.2, 0.30000000000000004};
    // Both ends of the 32-bit range must pass, while one step beyond either is refused in
    // ParseSolutionRefusals.
    s.inliers = std::numeric_limits<int32_t>::max();
    s.total = std::numeric_limits<int32_t>::min();
    const PlateCalibSolution back = ParseSolution(SolutionJson(s, "root").dump());
    EXPECT_TRUE(service_detail::CompleteSolutionEqual(back, s));
    EXPECT_EQ(back.distortion.params, s.distortion.params);
    EXPECT_EQ(back.distortion.params_rev_y, s.distortion.params_rev_y);
    // The comparison above cannot tell -0.0 from 0.0, so the sign is checked on its own.
    EXPECT_TRUE(std::signbit(back.mag_lev));
}

// The golden text with one substitution applied.
std::string Edited(const std::string& from, const std::string& to)
{
    std::string text = kSolutionText;
    // Finds the first occurrence only, so the fragment should be specific enough to name one
    // field. A fragment that is not found is reported, and the replace below then throws, so a
    // case never runs on unedited text.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(CandidatePayloads, ParseSolutionRefusals)
{
    // One value for each of the library's exception classes: text that is not JSON, a missing key
    // or a number that does not fit, and a value of the wrong type.
    enum class Error { parse, out_of_range, type };
    struct Case {
        const char* name;
        std::string text;
        Error error;
    };
    // The integer limits are missed by one: 2147483648 and -2147483649. 1e300 is a valid double
    // but no int32, while 1e400 already overflows a double during parsing. 18446744073709551615
    // would turn into -1 if cast to a signed type without a check. The array case renames the real
    // object to pointing_was, which keeps the text valid JSON.
    const Case cases[] = {
        {"empty", "", Error::parse},
        {"trailing text", kSolutionText + " x", Error::parse},
        {"comment", kSolutionText + " // c", Error::parse},
        {"no solution", R"({"root_fingerprint":"a"})", Error::out_of_range},
        {"pointing without scale_y", Edited(R"(,"scale_y":0.02)", ""), Error::out_of_range},
        {"distortion without params_rev_x", Edited(R"("params_rev_x":[],)", ""), Error::out_of_range},
        {"converged as 1", Edited(R"("converged":true)", R"("converged":1)"), Error::type},
        {"null mag_lev", Edited(R"("mag_lev":-0.0)", R"("mag_lev":null)"), Error::type},
        {"string rms", Edited(R"("rms_px":0.75)", R"("rms_px":"0.75")"), Error::type},
        {"boolean double", Edited(R"("rms_px":0.75)", R"("rms_px":true)"), Error::type},
        {"element a string", Edited(R"([1.5,-2.0])", R"([1.5,"x"])"), Error::type},
        {"params an object", Edited(R"("params":[])", R"("params":{})"), Error::type},
        {"pointing an array", Edited(R"("pointing":{)", R"("pointing":[],"pointing_was":{)"), Error::type},
        {"inliers a string", Edited(R"("inliers":12)", R"("inliers":"12")"), Error::type},
        {"inliers null", Edited(R"("inliers":12)", R"("inliers":null)"), Error::type},
        {"inliers above int32", Edited(R"("inliers":12)", R"("inliers":2147483648)"), Error::out_of_range},
        {"total below int32", Edited(R"("total":20)", R"("total":-2147483649)"), Error::out_of_range},
        {"type huge float", Edited(R"("type":3)", R"("type":1e300)"), Error::out_of_range},
        {"type overflowing float", Edited(R"("type":3)", R"("type":1e400)"), Error::out_of_range},
        {"total huge unsigned", Edited(R"("total":20)", R"("total":18446744073709551615)"), Error::out_of_range},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_THROW needs its exception type at compile time, so the table's value has to be
        // turned into a type here.
        switch (c.error) {
            case Error::parse:
                EXPECT_THROW(ParseSolution(c.text), json::parse_error);
                break;
            case Error::out_of_range:
                EXPECT_THROW(ParseSolution(c.text), json::out_of_range);
                break;
            case Error::type:
                EXPECT_THROW(ParseSolution(c.text), json::type_error);
                break;
        }
    }
}

TEST(CandidatePayloads, ParseSolutionConversions)
{
    struct Case {
        const char* name;
        std::string text;
        int32_t inliers;
        int32_t total;
        double rms_px;
        int32_t type;
    };
    // Fractions are cut towards zero, so 12.7 gives 12 and -12.7 gives -12, not -13. Booleans
    // count as 1 and 0 for integers, though not for doubles, and a whole number is accepted for a
    // double. The distortion type is not range checked, and the fingerprint is not read, so it may
    // be absent or a number.
    const Case cases[] = {
        {"golden", kSolutionText, 12, 20, 0.75, 3},
        {"inliers 12.7", Edited(R"("inliers":12)", R"("inliers":12.7)"), 12, 20, 0.75, 3},
        {"inliers -12.7", Edited(R"("inliers":12)", R"("inliers":-12.7)"), -12, 20, 0.75, 3},
        {"inliers true", Edited(R"("inliers":12)", R"("inliers":true)"), 1, 20, 0.75, 3},
        {"total false", Edited(R"("total":20)", R"("total":false)"), 12, 0, 0.75, 3},
        {"rms 2", Edited(R"("rms_px":0.75)", R"("rms_px":2)"), 12, 20, 2.0, 3},
        {"type out of 0..5 kept", Edited(R"("type":3)", R"("type":77)"), 12, 20, 0.75, 77},
        {"int32 bounds", Edited(R"("total":20)", R"("total":-2147483648)"), 12, INT32_MIN, 0.75, 3},
        {"no fingerprint, extra key", Edited(R"({"root_fingerprint":"root-a",)", R"({"x":[null],)"), 12, 20, 0.75, 3},
        {"other fingerprint", Edited(R"("root-a")", R"(5)"), 12, 20, 0.75, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlateCalibSolution s = ParseSolution(c.text);
        EXPECT_EQ(s.inliers, c.inliers);
        EXPECT_EQ(s.total, c.total);
        EXPECT_EQ(s.rms_px, c.rms_px);
        EXPECT_EQ(s.distortion.type, c.type);
        // No case edits this field, so it shows that the rest of the solution is still read in
        // full.
        EXPECT_EQ(s.pointing.scale_y, 0.02);
    }
}

}  // namespace
}  // namespace ov
