// The repository frame: locking, loaders, the camera row, the calibration
// state with its incarnation, and the camera row's calibration summary.

#include "recalibration/EventRecalibrationRepository.h"

#include <sqlite3.h>

#include <stdexcept>

namespace ov {

using namespace ov::db;
using State = CameraCalibrationState;
using Night = CameraAutoCalibrationNight;

// Each random byte gives two digits, the high four bits first: 0x3f becomes "3f", so 16 bytes fill
// the 32 characters reserved. The result is never empty, which matters because an empty
// incarnation_id marks a state row that still needs one.
std::string NewCameraIncarnationId()
{
    unsigned char bytes[16];
    sqlite3_randomness(sizeof(bytes), bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 0x0f];
    }
    return id;
}

// With no mutex the returned lock is empty and owns nothing, so callers hold it the same way in
// both cases. std::mutex is not recursive: a method holding this lock must not call another one
// that takes it.
std::unique_lock<std::mutex> EventRecalibrationRepository::Lock()
{
    return mutex_ ? std::unique_lock<std::mutex>(*mutex_) : std::unique_lock<std::mutex>();
}

// Takes no lock, so a method that already holds it can call this, also inside a transaction. The
// text comes from SQLite's own clock, in UTC.
std::string EventRecalibrationRepository::CurrentTimestamp()
{
    std::string now;
    Storage().Query("SELECT CURRENT_TIMESTAMP", {}, [&](const Statement& row) { now = row.ColumnText(0); });
    return now;
}

namespace {

void SetError(std::string* error, const std::string& text)
{
    if (error) {
        *error = text;
    }
}

// One row by key under the frame of the loaders.
template <class T>
std::optional<T> LoadRow(EventStorage& storage, int key, std::string* error, const char* notFound)
{
    // Clears text left by an earlier call, so that a non-empty text after the return belongs to
    // this one.
    SetError(error, "");
    try {
        std::optional<T> row = storage.GetOptional<T>(key);
        if (!row && notFound) {
            SetError(error, notFound);
        }
        return row;
    } catch (const std::exception& e) {
        SetError(error, e.what());
        return std::nullopt;
    }
}

}  // namespace

std::optional<CamCfg> EventRecalibrationRepository::LoadCamera(int cameraId, std::string* error)
{
    SetError(error, "");
    // The lock is held until the function returns, so the whole read happens under it.
    auto lock = Lock();
    return LoadRow<CamCfg>(Storage(), cameraId, error, "camera_not_found");
}

std::optional<CameraCalibration> EventRecalibrationRepository::LoadCalibration(int calibrationId, std::string* error)
{
    SetError(error, "");
    auto lock = Lock();
    return LoadRow<CameraCalibration>(Storage(), calibrationId, error, "calibration_not_found");
}

std::optional<CameraAutoCalibrationCandidate> EventRecalibrationRepository::LoadCandidate(int candidateId,
                                                                                          std::string* error)
{
    SetError(error, "");
    auto lock = Lock();
    return LoadRow<CameraAutoCalibrationCandidate>(Storage(), candidateId, error, "candidate_not_found");
}

std::optional<State> EventRecalibrationRepository::LoadCalibrationState(int cameraId, std::string* error)
{
    SetError(error, "");
    auto lock = Lock();
    // A camera without a state row is no error here: the caller gets no value and an empty text,
    // whereas a failed read gives no value and a message.
    return LoadRow<State>(Storage(), cameraId, error, nullptr);
}

void EventRecalibrationRepository::EnsureCameraRow(const CamCfg& camera)
{
    if (camera.id < 0) {
        throw std::invalid_argument("camera_id must be non-negative");
    }
    auto lock = Lock();
    EventStorage& storage = Storage();
    if (storage.GetOptional<CamCfg>(camera.id)) {
        return;
    }
    // Normalising changes its argument, so it works on a copy and the caller's configuration stays
    // as it was.
    CamCfg copy = camera;
    NormalizeCameraConfig(copy);
    try {
        // Insert and renumbering share one transaction, so a failure between them leaves no row
        // under the interim key. For example, camera 3 inserted under key 7 is moved from 7 to 3
        // before the commit.
        const bool committed = storage.RunTransaction([&] {
            // The key is given by the database; the row then moves to the
            // camera's own id.
            const int64_t assigned = storage.Insert(copy);
            if (assigned != camera.id) {
                storage.UpdateAll(Set(Col(&CamCfg::id), camera.id), Where(Col(&CamCfg::id) == assigned));
            }
            return true;
        });
        if (!committed) {
            throw std::runtime_error("camera insert transaction rolled back");
        }
    } catch (...) {
        // Another writer may have made the row meanwhile: that is success.
        if (!storage.GetOptional<CamCfg>(camera.id)) {
            // There is still no row, so the original exception goes on to the caller.
            throw;
        }
    }
}

CameraCalibrationState EventRecalibrationRepository::EnsureCalibrationState(int cameraId, int activeCalibrationId,
                                                                            const std::string& rootFingerprint)
{
    if (cameraId < 0) {
        throw std::invalid_argument("camera_id must be non-negative");
    }
    auto lock = Lock();
    return EnsureCameraIncarnationState(cameraId, activeCalibrationId, rootFingerprint);
}

// Takes no lock itself: the caller must hold it. An existing row keeps its active calibration and
// root fingerprint; those two arguments are used only when a row has to be created.
CameraCalibrationState EventRecalibrationRepository::EnsureCameraIncarnationState(int cameraId, int activeCalibrationId,
                                                                                  const std::string& rootFingerprint)
{
    EventStorage& storage = Storage();
    std::optional<State> state = storage.GetOptional<State>(cameraId);
    if (state && !state->incarnation_id.empty()) {
        return *state;
    }
    if (state) {
        // A row written without incarnation: give it one, and its camera's
        // nights without incarnation join it.
        State repaired = *state;
        repaired.incarnation_id = NewCameraIncarnationId();
        // State row and nights change together. Were the new id stored alone, the nights with an
        // empty incarnation would no longer match their camera's current one.
        const bool committed = storage.RunTransaction([&] {
            repaired.updated_at = CurrentTimestamp();
            storage.Update(repaired);
            storage.UpdateAll(Set(Col(&Night::camera_incarnation_id), repaired.incarnation_id),
                              Where(Col(&Night::camera_id) == cameraId && Col(&Night::camera_incarnation_id) == ""));
            return true;
        });
        if (!committed) {
            throw std::runtime_error("camera incarnation repair rolled back");
        }
        return repaired;
    }
    State created;
    created.camera_id = cameraId;
    created.active_calibration_id = activeCalibrationId;
    // A new row starts with neither a previous nor a pending calibration, both marked by -1.
    created.previous_calibration_id = -1;
    created.pending_calibration_id = -1;
    created.root_fingerprint = rootFingerprint;
    created.incarnation_id = NewCameraIncarnationId();
    created.updated_at = CurrentTimestamp();
    // If a row for this camera appeared since the lookup, the insert is ignored instead of
    // failing. The row is therefore read back, and the caller gets the stored incarnation, which
    // may differ from the one generated here.
    storage.InsertOrIgnore(
        created, Columns(Col(&State::camera_id), Col(&State::active_calibration_id),
                         Col(&State::previous_calibration_id), Col(&State::pending_calibration_id),
                         Col(&State::root_fingerprint), Col(&State::incarnation_id), Col(&State::updated_at)));
    std::optional<State> stored = storage.GetOptional<State>(cameraId);
    if (!stored) {
        throw std::runtime_error("calibration state insert failed");
    }
    return *stored;
}

// Takes no lock and opens no transaction; a caller that needs either all of the nights closed or
// none must run it inside its own transaction.
void EventRecalibrationRepository::FinalizeOpenNightsForIncarnation(int cameraId, const std::string& incarnationId,
                                                                    const std::string& reason, double endedAt)
{
    EventStorage& storage = Storage();
    // Nights already Activated or FinalizedNoUpdate keep their reason and end time, and nights of
    // another incarnation are left alone. The rows are loaded before the first update, so changing
    // their state does not disturb the selection.
    std::vector<Night> open = storage.GetAll<Night>(
        Where(Col(&Night::camera_id) == cameraId && Col(&Night::camera_incarnation_id) == incarnationId &&
              (Col(&Night::state) == kNightCollecting || Col(&Night::state) == kNightFinalizing ||
               Col(&Night::state) == kNightPending)));
    for (Night& night : open) {
        night.state = kNightFinalizedNoUpdate;
        night.final_reason = reason;
        night.ended_at = endedAt;
        storage.Update(night);
    }
}

// Runs under the caller's lock. A missing camera throws instead of being skipped, so the caller
// cannot go on with a calibration that its camera row does not show.
void EventRecalibrationRepository::SynchronizeCamera(int cameraId, const CameraCalibration& calibration)
{
    EventStorage& storage = Storage();
    std::optional<CamCfg> camera = storage.GetOptional<CamCfg>(cameraId);
    if (!camera) {
        throw std::runtime_error("camera_not_found");
    }
    // The row is read whole and written back whole, so the fields not named here keep their stored
    // values.
    camera->calibEnabled = true;
    camera->activeCalibrationId = calibration.id;
    camera->calibModel = calibration.model;
    camera->calibRmsPx = calibration.rms_px;
    camera->calibCenterRa = calibration.center_ra;
    camera->calibCenterDec = calibration.center_dec;
    camera->calibRollDeg = calibration.roll_deg;
    camera->calibScaleX = calibration.scale_x;
    camera->calibScaleY = calibration.scale_y;
    storage.Update(*camera);
}

}  // namespace ov
