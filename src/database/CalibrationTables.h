/*
 * Describes how the calibration and automatic recalibration records map to database tables: each
 * function takes nothing, keeps no state and returns what MakeTable builds from a record type, a
 * table name and its columns. Rows refer to each other by plain numbers with no foreign key
 * declared, so code that deletes a calibration has to remove its stars and matches itself, as
 * DataBase::DeleteCalibration does. Numeric references default to -1, the value CamCfg also uses
 * for no calibration, while texts default to empty, except for a night's state.
 */
#pragma once

// Table declarations of the stored calibrations and of automatic
// recalibration's state, nights and candidates.

#include "database/Orm.h"
#include "database/Records.h"

namespace ov {

// Table "cameraCalibration": stored calibrations.
inline auto CameraCalibrationTable()
{
    using namespace ov::db;
    using T = CameraCalibration;
    // DataBase::GetCalibrations filters on camera_id, so a row left at the default of -1 does not
    // show up under a camera whose id is 0 or more. The defaults of the photometric columns are
    // not all zero: vignetting_coeff starts at 0.001 and gamma_est at 1.0, while photom_valid
    // starts at 0. A default-filled row thus holds plausible numbers without being flagged valid,
    // so test the flag and not the numbers.
    return MakeTable<T>(
        "cameraCalibration", Column("id", &T::id, PrimaryKey()), Column("camera_id", &T::camera_id, Default(-1)),
        Column("model", &T::model, Default("")), Column("rms_px", &T::rms_px, Default(0.0)),
        Column("rms_arcsec", &T::rms_arcsec, Default(0.0)), Column("center_ra", &T::center_ra, Default(0.0)),
        Column("center_dec", &T::center_dec, Default(0.0)), Column("roll_deg", &T::roll_deg, Default(0.0)),
        Column("scale_x", &T::scale_x, Default(0.0)), Column("scale_y", &T::scale_y, Default(0.0)),
        Column("ref_time", &T::ref_time, Default(0.0)), Column("inliers", &T::inliers, Default(0)),
        Column("total", &T::total, Default(0)), Column("params_json", &T::params_json, Default("")),
        Column("created_at", &T::created_at, Default("")), Column("mag_lev", &T::mag_lev, Default(0.0)),
        Column("vignetting_coeff", &T::vignetting_coeff, Default(0.001)),
        Column("mag_lev_stddev", &T::mag_lev_stddev, Default(0.0)), Column("gamma_est", &T::gamma_est, Default(1.0)),
        Column("color_term", &T::color_term, Default(0.0)), Column("photom_valid", &T::photom_valid, Default(0)),
        Column("auto_generated", &T::auto_generated, Default(0)),
        Column("parent_calibration_id", &T::parent_calibration_id, Default(-1)),
        Column("root_fingerprint", &T::root_fingerprint, Default("")),
        Column("source_kind", &T::source_kind, Default("")),
        Column("source_event_id", &T::source_event_id, Default(-1)),
        Column("source_image_path", &T::source_image_path, Default("")),
        Column("image_width", &T::image_width, Default(0)), Column("image_height", &T::image_height, Default(0)),
        Column("quality_json", &T::quality_json, Default("")));
}

// Table "cameraCalibrationStar": stars measured for a calibration. "manual" defaults to 1.
inline auto CameraCalibrationStarTable()
{
    using namespace ov::db;
    using T = CameraCalibrationStar;
    // Many rows share one calibration_id, and nothing here makes calibration_id and obs_id unique
    // together. Saving a second set on top of the first would leave both in the table, which is
    // why DataBase::SaveCalibrationStars removes the old rows before it inserts. The pairs x, y
    // and raw_x, raw_y are stored independently; neither is derived from the other here.
    return MakeTable<T>("cameraCalibrationStar", Column("id", &T::id, PrimaryKey()),
                        Column("calibration_id", &T::calibration_id, Default(-1)),
                        Column("obs_id", &T::obs_id, Default(-1)), Column("x", &T::x, Default(0.0)),
                        Column("y", &T::y, Default(0.0)), Column("raw_x", &T::raw_x, Default(0.0)),
                        Column("raw_y", &T::raw_y, Default(0.0)), Column("flux", &T::flux, Default(0.0)),
                        Column("fwhm", &T::fwhm, Default(0.0)), Column("snr", &T::snr, Default(0.0)),
                        Column("manual", &T::manual, Default(1)), Column("locked", &T::locked, Default(0)),
                        Column("quality", &T::quality, Default(0.0)));
}

// Table "cameraCalibrationMatch": star-to-catalogue pairings with residuals.
inline auto CameraCalibrationMatchTable()
{
    using namespace ov::db;
    using T = CameraCalibrationMatch;
    // Rows carry the same calibration_id and obs_id columns as the star table, but the two sets
    // are saved by separate calls, each with its own write scope, so a caller that changes both
    // has to make both calls. The residuals default to 0.0, which reads like a perfect fit, so
    // fill them in for every pairing; weight defaults to 1.0, not to zero.
    return MakeTable<T>(
        "cameraCalibrationMatch", Column("id", &T::id, PrimaryKey()),
        Column("calibration_id", &T::calibration_id, Default(-1)), Column("obs_id", &T::obs_id, Default(-1)),
        Column("catalog_id", &T::catalog_id, Default(-1)), Column("weight", &T::weight, Default(1.0)),
        Column("residual_dx", &T::residual_dx, Default(0.0)), Column("residual_dy", &T::residual_dy, Default(0.0)),
        Column("residual_px", &T::residual_px, Default(0.0)),
        Column("residual_arcsec", &T::residual_arcsec, Default(0.0)));
}

// Table "camera_calibration_state": one row per camera, keyed by the camera id.
inline auto CameraCalibrationStateTable()
{
    using namespace ov::db;
    using T = CameraCalibrationState;
    // Here camera_id is itself the primary key, while the calibration, night and candidate tables
    // have it as an ordinary column beside their id. A second row for the same camera cannot
    // exist, so a later change has to update the row. A row in which only camera_id 4 is set has
    // -1 as its active, previous and pending calibration.
    return MakeTable<T>("camera_calibration_state", Column("camera_id", &T::camera_id, PrimaryKey()),
                        Column("active_calibration_id", &T::active_calibration_id, Default(-1)),
                        Column("previous_calibration_id", &T::previous_calibration_id, Default(-1)),
                        Column("pending_calibration_id", &T::pending_calibration_id, Default(-1)),
                        Column("root_fingerprint", &T::root_fingerprint, Default("")),
                        Column("incarnation_id", &T::incarnation_id, Default("")),
                        Column("updated_at", &T::updated_at, Default("")));
}

// Table "camera_auto_calibration_night": a camera incarnation has at most one
// row per night key (the one table constraint of the database).
inline auto CameraAutoCalibrationNightTable()
{
    using namespace ov::db;
    using T = CameraAutoCalibrationNight;
    // The three columns of Unique count together: camera 2 with incarnation A and night key N may
    // have one row, yet incarnation B of camera 2 may have its own row for N, and so may camera 5.
    // Inserting the same triple again violates the constraint, so code that returns to a night has
    // to find and update its row. A default-filled row is already in state "Collecting", with zero
    // counts and with -1 for the selected candidate and the promoted calibration.
    return MakeTable<T>(
        "camera_auto_calibration_night", Column("id", &T::id, PrimaryKey()),
        Column("camera_id", &T::camera_id, Default(-1)),
        Column("camera_incarnation_id", &T::camera_incarnation_id, Default("")),
        Column("night_key", &T::night_key, Default("")),
        Column("base_calibration_id", &T::base_calibration_id, Default(-1)),
        Column("root_fingerprint", &T::root_fingerprint, Default("")),
        Column("state", &T::state, Default("Collecting")), Column("started_at", &T::started_at, Default(0.0)),
        Column("ended_at", &T::ended_at, Default(0.0)), Column("processed_count", &T::processed_count, Default(0)),
        Column("qualified_count", &T::qualified_count, Default(0)),
        Column("rejected_count", &T::rejected_count, Default(0)),
        Column("queue_drop_count", &T::queue_drop_count, Default(0)),
        Column("selected_candidate_id", &T::selected_candidate_id, Default(-1)),
        Column("promoted_calibration_id", &T::promoted_calibration_id, Default(-1)),
        Column("final_reason", &T::final_reason, Default("")), Column("solver_type", &T::solver_type, Default("")),
        Column("solver_api_minor", &T::solver_api_minor, Default(0)),
        Column("report_path", &T::report_path, Default("")), Column("report_status", &T::report_status, Default("")),
        Unique(Col(&T::camera_id), Col(&T::camera_incarnation_id), Col(&T::night_key)));
}

// Table "camera_auto_calibration_candidate": calibration candidates of a night.
inline auto CameraAutoCalibrationCandidateTable()
{
    using namespace ov::db;
    using T = CameraAutoCalibrationCandidate;
    // One night may have many candidates, since nothing but id is unique here. camera_id is stored
    // beside night_id, so candidates can be selected by camera without going through the night
    // table. The error and shift columns default to 0.0, the best value such a measure can have,
    // so a zero alone does not prove a good fit. cluster_id defaults to -1, which keeps a
    // default-filled row apart from a cluster numbered 0.
    return MakeTable<T>(
        "camera_auto_calibration_candidate", Column("id", &T::id, PrimaryKey()),
        Column("night_id", &T::night_id, Default(-1)), Column("camera_id", &T::camera_id, Default(-1)),
        Column("event_id", &T::event_id, Default(-1)), Column("event_time", &T::event_time, Default(0.0)),
        Column("image_path", &T::image_path, Default("")), Column("image_width", &T::image_width, Default(0)),
        Column("image_height", &T::image_height, Default(0)),
        Column("masked_fraction", &T::masked_fraction, Default(0.0)),
        Column("background_median", &T::background_median, Default(0.0)),
        Column("background_mad", &T::background_mad, Default(0.0)),
        Column("saturated_fraction", &T::saturated_fraction, Default(0.0)),
        Column("detected_star_count", &T::detected_star_count, Default(0)),
        Column("match_count", &T::match_count, Default(0)), Column("inlier_count", &T::inlier_count, Default(0)),
        Column("inlier_ratio", &T::inlier_ratio, Default(0.0)),
        Column("grid_cell_count", &T::grid_cell_count, Default(0)),
        Column("base_validation_rms_px", &T::base_validation_rms_px, Default(0.0)),
        Column("train_rms_px", &T::train_rms_px, Default(0.0)),
        Column("validation_rms_px", &T::validation_rms_px, Default(0.0)),
        Column("validation_p90_px", &T::validation_p90_px, Default(0.0)),
        Column("validation_max_px", &T::validation_max_px, Default(0.0)),
        Column("center_shift_px", &T::center_shift_px, Default(0.0)),
        Column("edge_shift_px", &T::edge_shift_px, Default(0.0)), Column("cluster_id", &T::cluster_id, Default(-1)),
        Column("rank_score", &T::rank_score, Default(0.0)), Column("status", &T::status, Default("")),
        Column("reject_reason", &T::reject_reason, Default("")),
        Column("solution_json", &T::solution_json, Default("")), Column("quality_json", &T::quality_json, Default("")),
        Column("details_json", &T::details_json, Default("")), Column("created_at", &T::created_at, Default("")));
}

}  // namespace ov
