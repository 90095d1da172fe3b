#pragma once

// The station configuration records. They are plain values: public members,
// member-wise copy and move (moved-from texts and vectors are left empty,
// numbers keep their values), no invariants. The member names are also the
// column names of the database's "config", "station" and "camera" tables, so
// neither names nor order may change. The configuration file is read by
// Config(path) and written by Config::Save (Config.cpp).

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/EventRecalibrationConfig.h"
#include "base/StationCfg.h"
#include "skyfit/CalibrationStore.h"

namespace ov {

// The denoise levels the detector knows: 0 none, 1 Gaussian, 2 median. The
// file's "denoise" and the command line's --denoise both refuse others.
inline constexpr int kMinDenoise = 0;
inline constexpr int kMaxDenoise = 2;

// The date-folder layouts of "storage_layout": one folder per day
// (20261214), a year/month/day tree (2026/202612/20261214), the folders of
// the "storage_subdir_format" template, or none (events straight in the
// camera's folder).
inline constexpr const char* kStorageLayouts[] = {"yyyymmdd", "yyyymmdd_tree", "custom", "flat"};

// The defaults of "data" (the output root) and "webaddr" (every interface of
// the machine), which an empty value means too.
inline constexpr const char* kDefaultOutputRoot = "/";
inline constexpr const char* kDefaultListenAddress = "0.0.0.0";

// Bounds no real configuration reaches, so that a damaged or hostile file
// fails at once instead of taking the memory and the minutes of a start.
inline constexpr std::uintmax_t kMaxConfigFileBytes = 16u << 20;  // 16 MiB
inline constexpr std::size_t kMaxCameras = 1024;

// The largest "downscale": beyond it a frame keeps too few pixels to show a
// meteor.
inline constexpr float kMaxDownscale = 16.0f;

// Whether a "storage_subdir_format" template names a folder outside the
// camera's folder: an absolute one, or one that climbs out with "..".
bool FolderTemplateLeavesRoot(const std::string& subdirFormat);

// Memory-monitor settings ("memory_monitor" in the file). Sizes in MiB.
struct MemoryMonitorCfg {
    bool enabled = true;
    int32_t interval_ms = 1000;
    int32_t rss_warn_mb = 1536;
    int32_t rss_critical_mb = 2048;
    int32_t swap_warn_mb = 128;
    int32_t growth_warn_mb = 200;
    int32_t growth_window_sec = 30;
    int32_t log_cooldown_sec = 30;
    // The file gives the threshold (whatever its value); one left out follows
    // the memory limit of the station's control group.
    bool rss_warn_given = false;
    bool rss_critical_given = false;
};

// A camera's stored calibration (its "calibration" object in the file).
struct CamCalibrationCfg {
    int32_t version = 1;
    bool enabled = false;
    bool hasSolution = false;  // set by the reader; never written to the file
    PlateCalibSolution solution;
};

// One camera: capture settings, detector tuning, plug-in options, the stored
// calibration with its flat summary, and the recalibration settings. Also the
// row record of the "camera" table (which has its own column defaults).
struct CamCfg {
    bool singleThd = false;
    bool color = false;
    int32_t id = -1;  // made unique among the cameras by the reader only
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 30;
    bool exposureAuto = true;
    double exposureMs = 10.0;
    bool gainAuto = true;
    int32_t gain = 0;
    int32_t denoise = 0;
    int32_t maxDetSize = 0;  // file key "maxDetectSize"
    int32_t brightThreshold = 15;
    int32_t regionWidthThresh = 5;
    int32_t objectsLimit = 32;
    int32_t motionChainLimit = 128;
    float motionChainHeadingTol = -1.0f;
    uint32_t skip = 0;  // every (skip + 1)-th frame is detected
    float speedLimit = 15.0f;
    float minLength = 5.0f;
    float timeLimit = 5.0f;
    float linkAngleThresh = 45.0f;
    float downscale = 0.0f;  // applied only when above 1
    float timeDelay = 0.0f;
    float bufferTime = 1.0f;  // seconds of frames
    bool strictConnectivity = true;
    float minAspectRatio = 0.0f;
    int32_t accumFrames = 2;
    float adaptiveThreshK = 0.0f;
    bool allowTooShortRescue = false;
    float maxDeviationRatio = 0.15f;
    bool accumBeforeBinarize = true;
    float bboxDominance = 1.5f;
    float bboxMinRatio = 0.25f;
    float monotonicMaxBacktrack = 0.25f;
    float speedCVMax = 1.2f;
    float persistenceAngleTol = 25.0f;
    int32_t hitAccumIncrement = 8;
    int32_t hitAccumDecay = 2;
    int32_t hitAccumDecayInterval = 25;
    int32_t hitSuppressThreshold = 96;
    std::string type;
    std::string device;
    std::string format;
    std::string mask;
    std::string dark;
    std::string flat;
    std::string camera_plugin_options = "{}";
    std::string detector_options = "{}";
    std::string video_exporter_options = "{}";
    bool builtinDebug = false;
    std::string builtinDebugDir;
    std::string outDir;  // table column only
    // Calibration summary: the flat form older files and the camera row carry.
    bool calibEnabled = false;
    int32_t activeCalibrationId = -1;  // -1: none
    std::string calibModel;
    double calibRmsPx = 0.0;
    double calibCenterRa = 0.0;   // radians
    double calibCenterDec = 0.0;  // radians
    double calibRollDeg = 0.0;    // degrees
    double calibScaleX = 0.0;     // arcseconds per pixel
    double calibScaleY = 0.0;     // arcseconds per pixel
    CamCalibrationCfg calibration;
    double fovHorizDeg = 90.0;
    double fovVertDeg = 0.0;
    double azimuthDeg = 0.0;
    double elevationDeg = 45.0;
    EventRecalibrationConfig autoRecalibration;
    std::string layout;         // table column only
    std::string subdir_format;  // table column only
    std::string name;
    std::string detector_type;  // empty: the built-in detector
    std::string video_exporter_type;
    bool daytimeDetect = false;

    // Accessors of the recalibration settings, one pair per setting, for the
    // database layer's column binding. No range check, no normalisation.
    bool GetAutoRecalibrationEnabled() const { return autoRecalibration.enabled; }
    void SetAutoRecalibrationEnabled(bool v) { autoRecalibration.enabled = v; }
    int GetAutoRecalibrationMinStars() const { return autoRecalibration.min_stars; }
    void SetAutoRecalibrationMinStars(int v) { autoRecalibration.min_stars = v; }
    int GetAutoRecalibrationMinInliers() const { return autoRecalibration.min_inliers; }
    void SetAutoRecalibrationMinInliers(int v) { autoRecalibration.min_inliers = v; }
    double GetAutoRecalibrationMinInlierRatio() const { return autoRecalibration.min_inlier_ratio; }
    void SetAutoRecalibrationMinInlierRatio(double v) { autoRecalibration.min_inlier_ratio = v; }
    int GetAutoRecalibrationMinGridCells() const { return autoRecalibration.min_grid_cells; }
    void SetAutoRecalibrationMinGridCells(int v) { autoRecalibration.min_grid_cells = v; }
    double GetAutoRecalibrationInitialRadiusPx() const { return autoRecalibration.initial_radius_px; }
    void SetAutoRecalibrationInitialRadiusPx(double v) { autoRecalibration.initial_radius_px = v; }
    double GetAutoRecalibrationFinalRadiusPx() const { return autoRecalibration.final_radius_px; }
    void SetAutoRecalibrationFinalRadiusPx(double v) { autoRecalibration.final_radius_px = v; }
    double GetAutoRecalibrationMinImprovement() const { return autoRecalibration.min_improvement; }
    void SetAutoRecalibrationMinImprovement(double v) { autoRecalibration.min_improvement = v; }
    double GetAutoRecalibrationMaxCenterShiftPx() const { return autoRecalibration.max_center_shift_px; }
    void SetAutoRecalibrationMaxCenterShiftPx(double v) { autoRecalibration.max_center_shift_px = v; }
    double GetAutoRecalibrationMaxEdgeShiftPx() const { return autoRecalibration.max_edge_shift_px; }
    void SetAutoRecalibrationMaxEdgeShiftPx(double v) { autoRecalibration.max_edge_shift_px = v; }
    double GetAutoRecalibrationMaxMaskedFraction() const { return autoRecalibration.max_masked_fraction; }
    void SetAutoRecalibrationMaxMaskedFraction(double v) { autoRecalibration.max_masked_fraction = v; }
    int GetAutoRecalibrationMinCandidates() const { return autoRecalibration.min_candidates; }
    void SetAutoRecalibrationMinCandidates(int v) { autoRecalibration.min_candidates = v; }
    int GetAutoRecalibrationMinSpanMinutes() const { return autoRecalibration.min_span_minutes; }
    void SetAutoRecalibrationMinSpanMinutes(int v) { autoRecalibration.min_span_minutes = v; }
    double GetAutoRecalibrationClusterRadiusPx() const { return autoRecalibration.cluster_radius_px; }
    void SetAutoRecalibrationClusterRadiusPx(double v) { autoRecalibration.cluster_radius_px = v; }
    double GetAutoRecalibrationClusterMajority() const { return autoRecalibration.cluster_majority; }
    void SetAutoRecalibrationClusterMajority(double v) { autoRecalibration.cluster_majority = v; }
    int GetAutoRecalibrationQueueCapacity() const { return autoRecalibration.queue_capacity; }
    void SetAutoRecalibrationQueueCapacity(int v) { autoRecalibration.queue_capacity = v; }
};

// The station configuration. The bare constructor leaves the file-related
// texts empty (it only serves the image-classification mode); the file
// constructor starts from the file defaults, then reads the file.
struct Config {
    Config() = default;
    // Reads the configuration file at `path`. A missing file or bad content
    // is logged at critical level ("Fail to load config : ...") and the record
    // keeps what was read before the failure; nothing is thrown.
    explicit Config(const std::string& path) : Config(path, nullptr) {}
    // As above; `loaded` (when given) tells whether the whole file was read.
    Config(const std::string& path, bool* loaded);

    // Writes the whole configuration to `path` in the form the file
    // constructor reads, after normalising the plug-in option texts in place.
    // The old file is replaced only by a completely written new one; a
    // failure is logged and leaves it as it was.
    void Save(std::string path);

    int32_t id = -1;      // table column only
    std::string data;     // output root
    std::string db;       // database file
    std::string webroot;  // directory served at "/"
    std::string webaddr;  // listen address
    // A bare configuration serves no web server; any fixed port will do.
    int32_t webport = 8080;
    // Bearer token that deleting events needs; empty: only loopback peers may.
    std::string webtoken;
    std::string skyfit_solver_type;
    std::string classifier_type;
    std::string classifier_options = "{}";
    std::string video_reader_type;
    std::string video_reader_options = "{}";
    std::string skyfit_solver_options = "{}";
    float detConf = 0.55f;  // classifier confidence threshold; file key "confidence"
    float showerMaxRadiantSepDeg = 7.5f;
    float showerScoreHeightWeight = 0.1f;
    bool overlayWatermark = true;
    float font_scale = 0.0f;  // table column only
    std::string filedet_mask;
    std::string storage_layout = "yyyymmdd";
    std::string storage_subdir_format = "YYYY/YYYYMM/YYYYMMDD";
    MemoryMonitorCfg memory_monitor;
    StationCfg station;
    bool stationGiven = false;  // the file has a "station" block; else the site is the built-in one
    // The block gives both "latitude" and "longitude"; else day and night are
    // judged at (part of) the built-in site.
    bool stationSiteGiven = false;
    std::vector<CamCfg> cameras;
    std::string plugin_dir;  // empty: the executable's directory
};

// Sets on `cam` the camera keys that `settings` (a JSON object) holds, each
// read and checked as in a camera of the configuration file: the scan options
// of the command line use it, so that a value the file refuses is refused
// there too. False, with the first key refused in `key` and why in
// `problem`, when one is; `cam` may then be partly set.
bool ApplyCameraSettings(const nlohmann::json& settings, CamCfg& cam, std::string& key, std::string& problem);

// A per-camera override of where and under which name events are stored.
struct CamStorageCfg {
    std::string outputDir;           // relative: below the output root
    std::string cameraLabel;         // camera part of event paths and names
    std::string configSnapshotPath;  // copied into each new event directory
};

// Per-camera storage overrides for live cameras and for file detection, keyed
// by camera id. Nothing in the station fills them; every access holds
// storage_mtx.
extern std::unordered_map<int32_t, CamStorageCfg> live_storage;
extern std::unordered_map<int32_t, CamStorageCfg> filedet_storage;
extern std::mutex storage_mtx;

}  // namespace ov
