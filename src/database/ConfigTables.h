/*
 * Binds the configuration records to database columns, so that DataBase reads and writes rows with
 * the same structs that hold the configuration file's settings. Each function takes nothing, keeps
 * no state and returns what MakeTable builds. A column joins its name to a member pointer, or to a
 * getter and a setter where the value sits in a nested record. Members without a column are not
 * stored. On loading, DataBase::LoadConfig copies chosen members of the station-wide row, but
 * takes the station and camera rows as whole records, so a new column has different consequences
 * in each table.
 */
#pragma once

// Table declarations of the station-wide configuration, the station and the
// cameras. Their rows are the configuration records themselves (Config,
// StationCfg, CamCfg), bound here by member name. The table defaults are the
// values a column takes when a row is filled by default; several differ on
// purpose from the records' own start values, and existing files rely on
// them, so they stay as they are.

#include "base/StationCfg.h"
#include "config/Config.h"
#include "database/Orm.h"

namespace ov {

// Table "config": the station-wide settings that have a column.
inline auto ConfigTable()
{
    using namespace ov::db;
    using T = Config;
    // Adding a column here is only half of the change: LoadConfig takes the row over through
    // CopyConfigColumns, so a new setting is stored but ignored on loading until it is listed
    // there too, as overlayWatermark is on purpose. The web settings with their token, the
    // database path, the plug-in directory and the memory monitor have no column, so loading
    // leaves them as the caller's record had them. detConf defaults to 0.5 here but to 0.55 in
    // Config: a confidence of 0.52 lies above the one threshold and below the other.
    return MakeTable<T>("config", Column("id", &T::id, PrimaryKey()), Column("data", &T::data, Default("")),
                        Column("detConf", &T::detConf, Default(0.5)),
                        Column("showerMaxRadiantSepDeg", &T::showerMaxRadiantSepDeg, Default(7.5)),
                        Column("showerScoreHeightWeight", &T::showerScoreHeightWeight, Default(0.1)),
                        Column("font_scale", &T::font_scale, Default(0.0)),
                        Column("filedet_mask", &T::filedet_mask, Default("")),
                        Column("storage_layout", &T::storage_layout, Default("yyyymmdd")),
                        Column("storage_subdir_format", &T::storage_subdir_format, Default("YYYY/YYYYMM/YYYYMMDD")),
                        Column("skyfit_solver_type", &T::skyfit_solver_type, Default("")),
                        Column("classifier_type", &T::classifier_type, Default("")),
                        Column("classifier_options", &T::classifier_options, Default("{}")),
                        Column("video_reader_type", &T::video_reader_type, Default("")),
                        Column("video_reader_options", &T::video_reader_options, Default("{}")),
                        Column("skyfit_solver_options", &T::skyfit_solver_options, Default("{}")),
                        Column("overlayWatermark", &T::overlayWatermark, Default(1)));
}

// Table "station": the observing site.
inline auto StationTable()
{
    using namespace ov::db;
    using T = StationCfg;
    // LoadConfig uses the row with the lowest id, and DataBase::UpdateStation inserts a record
    // only while its id is negative, so repeated saves of one record keep to one row, although
    // nothing here forbids more. The defaults put a site at longitude 0.0 and latitude 0.0, which
    // is a real place and no marker for a missing one. Whether the configuration file gave a site
    // is known only from stationGiven and stationSiteGiven, which belong to Config, have no column
    // and are not changed by loading.
    return MakeTable<T>("station", Column("id", &T::id, PrimaryKey()), Column("name", &T::name, Default("")),
                        Column("longitude", &T::longitude, Default(0.0)),
                        Column("latitude", &T::latitude, Default(0.0)), Column("altitude", &T::altitude, Default(0.0)),
                        Column("utcoffset", &T::utcoffset, Default(0.0)));
}

// Table "camera": one row per camera. The column "ingleThd" is spelled so in
// every existing file and binds singleThd; the sixteen recalibration settings
// go through CamCfg's accessors.
inline auto CameraTable()
{
    using namespace ov::db;
    using T = CamCfg;
    // Defaults that differ from CamCfg's start values include brightThreshold (35, not 15),
    // regionWidthThresh (3, not 5), speedLimit (20, not 15), timeLimit (7, not 5) and accumFrames
    // (1, not 2). downscale differs too, 1.0 against 0.0, but to no effect, since it is applied
    // only above 1. The recalibration accessors check nothing; NormalizeCameraConfig does that
    // work after loading and before writing. outDir, layout and subdir_format are stored, yet
    // LoadConfig clears them. width, height, fps and format have no column, so a camera row does
    // not carry them.
    return MakeTable<T>(
        "camera", Column("id", &T::id, PrimaryKey()), Column("type", &T::type, Default(0)),
        Column("device", &T::device, Default("")), Column("exposureAuto", &T::exposureAuto, Default(1)),
        Column("exposureMs", &T::exposureMs, Default(10.0)), Column("gainAuto", &T::gainAuto, Default(1)),
        Column("gain", &T::gain, Default(0)), Column("ingleThd", &T::singleThd, Default(0)),
        Column("denoise", &T::denoise, Default(0)), Column("maxDetSize", &T::maxDetSize, Default(0)),
        Column("brightThreshold", &T::brightThreshold, Default(35)),
        Column("regionWidthThresh", &T::regionWidthThresh, Default(3)),
        Column("objectsLimit", &T::objectsLimit, Default(32)),
        Column("motionChainLimit", &T::motionChainLimit, Default(128)),
        Column("motionChainHeadingTol", &T::motionChainHeadingTol, Default(-1.0)), Column("skip", &T::skip, Default(0)),
        Column("speedLimit", &T::speedLimit, Default(20.0)), Column("minLength", &T::minLength, Default(5.0)),
        Column("timeLimit", &T::timeLimit, Default(7.0)), Column("linkAngleThresh", &T::linkAngleThresh, Default(45.0)),
        Column("downscale", &T::downscale, Default(1.0)), Column("mask", &T::mask, Default("")),
        Column("dark", &T::dark, Default("")), Column("flat", &T::flat, Default("")),
        Column("camera_plugin_options", &T::camera_plugin_options, Default("{}")),
        Column("detector_options", &T::detector_options, Default("{}")),
        Column("video_exporter_options", &T::video_exporter_options, Default("{}")),
        Column("outDir", &T::outDir, Default("")), Column("layout", &T::layout, Default("")),
        Column("subdir_format", &T::subdir_format, Default("")), Column("name", &T::name, Default("")),
        Column("timeDelay", &T::timeDelay, Default(0.0)), Column("color", &T::color, Default(1)),
        Column("bufferTime", &T::bufferTime, Default(1.0)),
        Column("strictConnectivity", &T::strictConnectivity, Default(0)),
        Column("minAspectRatio", &T::minAspectRatio, Default(0.0)), Column("accumFrames", &T::accumFrames, Default(1)),
        Column("adaptiveThreshK", &T::adaptiveThreshK, Default(0.0)),
        Column("maxDeviationRatio", &T::maxDeviationRatio, Default(0.15)),
        Column("accumBeforeBinarize", &T::accumBeforeBinarize, Default(1)),
        Column("bboxDominance", &T::bboxDominance, Default(1.5)),
        Column("bboxMinRatio", &T::bboxMinRatio, Default(0.25)),
        Column("monotonicMaxBacktrack", &T::monotonicMaxBacktrack, Default(0.25)),
        Column("speedCVMax", &T::speedCVMax, Default(1.2)),
        Column("persistenceAngleTol", &T::persistenceAngleTol, Default(25.0)),
        Column("hitAccumIncrement", &T::hitAccumIncrement, Default(8)),
        Column("hitAccumDecay", &T::hitAccumDecay, Default(2)),
        Column("hitAccumDecayInterval", &T::hitAccumDecayInterval, Default(25)),
        Column("hitSuppressThreshold", &T::hitSuppressThreshold, Default(96)),
        Column("calibEnabled", &T::calibEnabled, Default(0)),
        Column("activeCalibrationId", &T::activeCalibrationId, Default(-1)),
        Column("calibModel", &T::calibModel, Default("")), Column("calibRmsPx", &T::calibRmsPx, Default(0.0)),
        Column("calibCenterRa", &T::calibCenterRa, Default(0.0)),
        Column("calibCenterDec", &T::calibCenterDec, Default(0.0)),
        Column("calibRollDeg", &T::calibRollDeg, Default(0.0)), Column("calibScaleX", &T::calibScaleX, Default(0.0)),
        Column("calibScaleY", &T::calibScaleY, Default(0.0)), Column("fovHorizDeg", &T::fovHorizDeg, Default(90.0)),
        Column("fovVertDeg", &T::fovVertDeg, Default(0.0)), Column("azimuthDeg", &T::azimuthDeg, Default(0.0)),
        Column("elevationDeg", &T::elevationDeg, Default(45.0)),
        Column("detector_type", &T::detector_type, Default("")),
        Column("video_exporter_type", &T::video_exporter_type, Default("")),
        Column("autoRecalibrationEnabled", &T::GetAutoRecalibrationEnabled, &T::SetAutoRecalibrationEnabled,
               Default(0)),
        Column("autoRecalibrationMinStars", &T::GetAutoRecalibrationMinStars, &T::SetAutoRecalibrationMinStars,
               Default(20)),
        Column("autoRecalibrationMinInliers", &T::GetAutoRecalibrationMinInliers, &T::SetAutoRecalibrationMinInliers,
               Default(15)),
        Column("autoRecalibrationMinInlierRatio", &T::GetAutoRecalibrationMinInlierRatio,
               &T::SetAutoRecalibrationMinInlierRatio, Default(0.6)),
        Column("autoRecalibrationMinGridCells", &T::GetAutoRecalibrationMinGridCells,
               &T::SetAutoRecalibrationMinGridCells, Default(4)),
        Column("autoRecalibrationInitialRadiusPx", &T::GetAutoRecalibrationInitialRadiusPx,
               &T::SetAutoRecalibrationInitialRadiusPx, Default(12.0)),
        Column("autoRecalibrationFinalRadiusPx", &T::GetAutoRecalibrationFinalRadiusPx,
               &T::SetAutoRecalibrationFinalRadiusPx, Default(4.0)),
        Column("autoRecalibrationMinImprovement", &T::GetAutoRecalibrationMinImprovement,
               &T::SetAutoRecalibrationMinImprovement, Default(0.1)),
        Column("autoRecalibrationMaxCenterShiftPx", &T::GetAutoRecalibrationMaxCenterShiftPx,
               &T::SetAutoRecalibrationMaxCenterShiftPx, Default(20.0)),
        Column("autoRecalibrationMaxEdgeShiftPx", &T::GetAutoRecalibrationMaxEdgeShiftPx,
               &T::SetAutoRecalibrationMaxEdgeShiftPx, Default(20.0)),
        Column("autoRecalibrationMaxMaskedFraction", &T::GetAutoRecalibrationMaxMaskedFraction,
               &T::SetAutoRecalibrationMaxMaskedFraction, Default(0.2)),
        Column("autoRecalibrationMinCandidates", &T::GetAutoRecalibrationMinCandidates,
               &T::SetAutoRecalibrationMinCandidates, Default(3)),
        Column("autoRecalibrationMinSpanMinutes", &T::GetAutoRecalibrationMinSpanMinutes,
               &T::SetAutoRecalibrationMinSpanMinutes, Default(10)),
        Column("autoRecalibrationClusterRadiusPx", &T::GetAutoRecalibrationClusterRadiusPx,
               &T::SetAutoRecalibrationClusterRadiusPx, Default(3.0)),
        Column("autoRecalibrationClusterMajority", &T::GetAutoRecalibrationClusterMajority,
               &T::SetAutoRecalibrationClusterMajority, Default(0.6)),
        Column("autoRecalibrationQueueCapacity", &T::GetAutoRecalibrationQueueCapacity,
               &T::SetAutoRecalibrationQueueCapacity, Default(2)),
        Column("daytimeDetect", &T::daytimeDetect, Default(0)));
}

}  // namespace ov
