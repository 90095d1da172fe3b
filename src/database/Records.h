#pragma once

// Row records of the event database that belong to no other subsystem: the
// classifier result of a meteor, the (unused) meteor type list, and the six
// calibration and recalibration tables. Each has exactly its table's
// columns, in column order. The camera, station, configuration and meteor
// rows are the records of their own subsystems (CamCfg, StationCfg, Config,
// Simd::Motion::Detector::Meteor).

#include <cstdint>
#include <string>

namespace ov {

// The classifier's result for one saved meteor; keyed by the meteor's id.
// No start values of its own: value-initialise it (MeteorExtra{}).
struct MeteorExtra {
    int32_t meteor_id;
    int32_t rect_left;  // box edges in frame pixels
    int32_t rect_top;
    int32_t rect_right;
    int32_t rect_bottom;
    int32_t yolo_label;  // 1 accepted, 0 classified without acceptance, -1 not classified
    float yolo_conf;     // classifier confidence
    double yolo_time;    // event time in seconds; 0 when not classified
};

// A meteor type name; declared for existing files, read and written by nothing.
struct meteorType {
    int32_t id;
    std::string type;
};

// One stored calibration of one camera.
struct CameraCalibration {
    int32_t id = -1;
    int32_t camera_id = -1;
    std::string model;  // distortion model name, e.g. "radial3"
    double rms_px = 0;
    double rms_arcsec = 0;
    double center_ra = 0;
    double center_dec = 0;
    double roll_deg = 0;
    double scale_x = 0;
    double scale_y = 0;
    double ref_time = 0;
    int32_t inliers = 0;
    int32_t total = 0;
    std::string params_json;
    std::string created_at;  // the database's CURRENT_TIMESTAMP when written
    double mag_lev = 0;
    double vignetting_coeff = 0.001;
    double mag_lev_stddev = 0;
    double gamma_est = 1.0;
    double color_term = 0;
    int32_t photom_valid = 0;
    int32_t auto_generated = 0;          // 1: made by automatic recalibration
    int32_t parent_calibration_id = -1;  // -1: none
    std::string root_fingerprint;
    std::string source_kind;  // "event_stack" or "config_import"
    int32_t source_event_id = -1;
    std::string source_image_path;
    int32_t image_width = 0;
    int32_t image_height = 0;
    std::string quality_json;
};

// One star measured in the image of a calibration. Whoever makes one fills
// every field; the zeros only keep an unfilled record defined.
struct CameraCalibrationStar {
    int32_t id = 0;
    int32_t calibration_id = 0;
    int32_t obs_id = 0;  // observation number within its calibration
    double x = 0;
    double y = 0;
    double raw_x = 0;
    double raw_y = 0;
    double flux = 0;
    double fwhm = 0;
    double snr = 0;
    int32_t manual = 0;
    int32_t locked = 0;
    float quality = 0;
};

// One pairing of a measured star with a catalogue star.
struct CameraCalibrationMatch {
    int32_t id = -1;
    int32_t calibration_id = -1;
    int32_t obs_id = -1;
    int32_t catalog_id = -1;
    double weight = 1.0;
    double residual_dx = 0;  // pixels
    double residual_dy = 0;
    double residual_px = 0;
    double residual_arcsec = 0;
};

// Which stored calibrations a camera uses; keyed by the camera id.
struct CameraCalibrationState {
    int32_t camera_id = -1;
    int32_t active_calibration_id = -1;
    int32_t previous_calibration_id = -1;
    int32_t pending_calibration_id = -1;
    std::string root_fingerprint;
    std::string incarnation_id;
    std::string updated_at;
};

// One observing night of one camera incarnation for automatic recalibration.
struct CameraAutoCalibrationNight {
    int32_t id = -1;
    int32_t camera_id = -1;
    std::string camera_incarnation_id;
    std::string night_key;  // local date of the opening dusk, "YYYY-MM-DD"
    int32_t base_calibration_id = -1;
    std::string root_fingerprint;
    std::string state;      // "Collecting", "Finalizing", "Pending", "FinalizedNoUpdate", "Activated"
    double started_at = 0;  // Unix seconds
    double ended_at = 0;
    int32_t processed_count = 0;
    int32_t qualified_count = 0;
    int32_t rejected_count = 0;
    int32_t queue_drop_count = 0;
    int32_t selected_candidate_id = -1;
    int32_t promoted_calibration_id = -1;
    std::string final_reason;
    std::string solver_type;
    int32_t solver_api_minor = 0;
    std::string report_path;
    std::string report_status;
};

// One event's frame stack judged as a calibration candidate.
struct CameraAutoCalibrationCandidate {
    int32_t id = -1;
    int32_t night_id = -1;
    int32_t camera_id = -1;
    int32_t event_id = -1;
    double event_time = 0;
    std::string image_path;
    int32_t image_width = 0;
    int32_t image_height = 0;
    double masked_fraction = 0;
    double background_median = 0;
    double background_mad = 0;
    double saturated_fraction = 0;
    int32_t detected_star_count = 0;
    int32_t match_count = 0;
    int32_t inlier_count = 0;
    double inlier_ratio = 0;
    int32_t grid_cell_count = 0;
    double base_validation_rms_px = 0;
    double train_rms_px = 0;
    double validation_rms_px = 0;
    double validation_p90_px = 0;
    double validation_max_px = 0;
    double center_shift_px = 0;
    double edge_shift_px = 0;
    int32_t cluster_id = -1;
    double rank_score = 0;
    std::string status;  // "Qualified" or "Rejected"
    std::string reject_reason;
    std::string solution_json;
    std::string quality_json;
    std::string details_json;
    std::string created_at;
};

}  // namespace ov
