// The event database's configuration, station, camera and calibration rows.

#include <spdlog/spdlog.h>

#include "database/DataBase.h"
#include "plugin_host/PluginOptions.h"

namespace ov {

using namespace ov::db;

// Brings the option texts and the recalibration settings to the form the two Normalize helpers
// return, in place. It runs after loading and before AddCamera and UpdateCamera write, because
// CamCfg's column accessors pass recalibration values through unchecked.
void NormalizeCameraConfig(CamCfg& camera)
{
    camera.camera_plugin_options = NormalizePluginOptionsJson(camera.camera_plugin_options);
    camera.detector_options = NormalizePluginOptionsJson(camera.detector_options);
    camera.video_exporter_options = NormalizePluginOptionsJson(camera.video_exporter_options);
    camera.autoRecalibration = NormalizeEventRecalibrationConfig(camera.autoRecalibration);
}

void NormalizeConfigPluginOptions(Config& config)
{
    config.classifier_options = NormalizePluginOptionsJson(config.classifier_options);
    config.video_reader_options = NormalizePluginOptionsJson(config.video_reader_options);
    config.skyfit_solver_options = NormalizePluginOptionsJson(config.skyfit_solver_options);
    for (CamCfg& camera : config.cameras) {
        NormalizeCameraConfig(camera);
    }
}

namespace {

// The members of a "config" row that LoadConfig takes; the watermark flag
// stays the record's own.
void CopyConfigColumns(const Config& row, Config& out)
{
    // Copied member by member because a row has no column for the web settings, the station or the
    // cameras; assigning the whole record would overwrite those in `out` with values that never
    // came from the table.
    out.id = row.id;
    out.data = row.data;
    out.detConf = row.detConf;
    out.showerMaxRadiantSepDeg = row.showerMaxRadiantSepDeg;
    out.showerScoreHeightWeight = row.showerScoreHeightWeight;
    out.font_scale = row.font_scale;
    out.filedet_mask = row.filedet_mask;
    out.storage_layout = row.storage_layout;
    out.storage_subdir_format = row.storage_subdir_format;
    out.skyfit_solver_type = row.skyfit_solver_type;
    out.classifier_type = row.classifier_type;
    out.classifier_options = row.classifier_options;
    out.video_reader_type = row.video_reader_type;
    out.video_reader_options = row.video_reader_options;
    out.skyfit_solver_options = row.skyfit_solver_options;
}

}  // namespace

bool DataBase::LoadConfig(Config& config)
{
    try {
        // The work is done on a copy, so an exception from any query leaves the caller's record as
        // it was and not half loaded.
        Config loaded = config;
        const std::vector<Config> rows = storage_.GetAll<Config>(OrderBy(Col(&Config::id)));
        if (!rows.empty()) {
            // With several rows the lowest id wins; with none, the caller's settings stay.
            CopyConfigColumns(rows.front(), loaded);
        }
        const std::vector<StationCfg> stations = storage_.GetAll<StationCfg>(OrderBy(Col(&StationCfg::id)));
        if (!stations.empty()) {
            loaded.station = stations.front();
        }
        // Unlike the settings and the station, the cameras are replaced even when their table is
        // empty: a caller with two cameras and no stored ones ends up with none.
        loaded.cameras = storage_.GetAll<CamCfg>(OrderBy(Col(&CamCfg::id)));
        for (CamCfg& camera : loaded.cameras) {
            // Stored, but where events go is the configuration file's to say.
            camera.outDir.clear();
            camera.layout.clear();
            camera.subdir_format.clear();
        }
        NormalizeConfigPluginOptions(loaded);
        config = std::move(loaded);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void DataBase::UpdateCfg(Config& config)
{
    NormalizeConfigPluginOptions(config);
    // The id tells whether the record has a row: a new one has -1 and is inserted, then holds the
    // id of its row, so the next call updates that row instead of adding another. The station and
    // the cameras have no column in this table and need their own calls.
    if (config.id >= 0) {
        storage_.Update(config);
    } else {
        config.id = static_cast<int32_t>(storage_.Insert(config));
    }
}

int32_t DataBase::AddCamera(CamCfg& camera)
{
    NormalizeCameraConfig(camera);
    camera.id = static_cast<int32_t>(storage_.Insert(camera));
    return camera.id;
}

void DataBase::UpdateCamera(const CamCfg& camera)
{
    // Only the copy is normalised and stored; the caller's record keeps its texts and settings as
    // they were, unlike in AddCamera.
    CamCfg copy = camera;
    NormalizeCameraConfig(copy);
    storage_.Update(copy);
}

void DataBase::UpdateStation(StationCfg& station)
{
    if (station.id < 0) {
        station.id = static_cast<int32_t>(storage_.Insert(station));
    } else {
        storage_.Update(station);
    }
}

void DataBase::DeleteCalibration(int32_t calibrationId)
{
    try {
        // The dependent matches and stars go first and the calibration last, all in one write
        // scope. An exception skips Commit and is logged but not passed on, so the caller cannot
        // tell from the call that it failed.
        WriteScope scope = storage_.BeginWriteScope();
        storage_.RemoveAll<CameraCalibrationMatch>(
            Where(Col(&CameraCalibrationMatch::calibration_id) == calibrationId));
        storage_.RemoveAll<CameraCalibrationStar>(Where(Col(&CameraCalibrationStar::calibration_id) == calibrationId));
        storage_.Remove<CameraCalibration>(calibrationId);
        scope.Commit();
    } catch (const std::exception& e) {
        spdlog::error("DeleteCalibration({}) failed: {}", calibrationId, e.what());
    }
}

std::vector<CameraCalibration> DataBase::GetCalibrations(int32_t cameraId)
{
    // Highest id first: calibrations 3, 8 and 12 come back as 12, 8, 3.
    return storage_.GetAll<CameraCalibration>(Where(Col(&CameraCalibration::camera_id) == cameraId),
                                              OrderBy(Col(&CameraCalibration::id)).Desc());
}

CameraCalibration DataBase::GetCalibrationById(int32_t calibrationId)
{
    return storage_.Get<CameraCalibration>(calibrationId);
}

namespace {

// Replaces the rows of `calibrationId` in T's table by copies of `rows`.
template <class T>
void ReplaceCalibrationRows(EventStorage& storage, int32_t calibrationId, const std::vector<T>& rows)
{
    // Removal and inserts share one scope, committed after the last row. A calibration with 40
    // stored rows that is given 25 ends with 25, and an empty `rows` just clears the old ones.
    // Exceptions are not caught here and reach the caller.
    WriteScope scope = storage.BeginWriteScope();
    storage.template RemoveAll<T>(Where(Col(&T::calibration_id) == calibrationId));
    // Each row is a copy, so its calibration_id can be overwritten, whatever it held, without
    // touching the caller's vector.
    for (T row : rows) {
        row.calibration_id = calibrationId;
        storage.Insert(row);
    }
    scope.Commit();
}

}  // namespace

void DataBase::SaveCalibrationStars(int32_t calibrationId, const std::vector<CameraCalibrationStar>& stars)
{
    ReplaceCalibrationRows(storage_, calibrationId, stars);
}

void DataBase::SaveCalibrationMatches(int32_t calibrationId, const std::vector<CameraCalibrationMatch>& matches)
{
    ReplaceCalibrationRows(storage_, calibrationId, matches);
}

std::vector<CameraCalibrationStar> DataBase::GetCalibrationStars(int32_t calibrationId)
{
    return storage_.GetAll<CameraCalibrationStar>(Where(Col(&CameraCalibrationStar::calibration_id) == calibrationId),
                                                  OrderBy(Col(&CameraCalibrationStar::id)));
}

std::vector<CameraCalibrationMatch> DataBase::GetCalibrationMatches(int32_t calibrationId)
{
    return storage_.GetAll<CameraCalibrationMatch>(Where(Col(&CameraCalibrationMatch::calibration_id) == calibrationId),
                                                   OrderBy(Col(&CameraCalibrationMatch::id)));
}

}  // namespace ov
