#pragma once

// The station's one handle on the event database file: the storage of its
// twelve tables, opened, synchronised and repaired at construction, and the
// queries of the web interface, event processing and start-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "database/CalibrationTables.h"
#include "database/ConfigTables.h"
#include "database/MeteorTables.h"
#include "database/Records.h"
#include "database/SaveRecord.h"

namespace ov {

// The storage of the twelve tables over the file at `path`, in declaration
// order. Declaring it touches no file; DataBase opens it.
inline auto initStorage(const std::string& path)
{
    return db::MakeStorage(path, ConfigTable(), StationTable(), CameraTable(), MeteorTable(), MeteorTypeTable(),
                           MeteorExtraTable(), CameraCalibrationTable(), CameraCalibrationStarTable(),
                           CameraCalibrationMatchTable(), CameraCalibrationStateTable(),
                           CameraAutoCalibrationNightTable(), CameraAutoCalibrationCandidateTable());
}

using EventStorage = decltype(initStorage(std::string()));

// The track of one meteor on the sky with its shower assignment.
struct RadiantTrackRecord {
    double eventTime = 0;
    double beginRa = 0;
    double beginDec = 0;
    double endRa = 0;
    double endDec = 0;
    int32_t showerState = 0;
    int32_t showerIauNo = 0;
    std::string showerCode;
    double showerRadiantRa = 0;
    double showerRadiantDec = 0;
};

// Meteors of one shower group: a named shower (state 1), the sporadic ones
// (state 0, "SPO") or those of unknown assignment (state -1, "Unknown").
struct MeteorShowerCount {
    int32_t showerState = 0;
    int32_t showerIauNo = -1;
    std::string showerCode;
    uint64_t count = 0;
};

// Meteor counts per time bucket: (bucket start in Unix seconds, count),
// ascending, buckets without meteors left out.
using BucketSeries = std::vector<std::pair<int64_t, int64_t>>;

// Where a walk through the meteors in time order stands: past the meteor of
// this time and id (meteors of one time go by id).
struct MeteorPlace {
    double time = 0;
    int64_t id = 0;
};

// One stretch of such a walk: the ids passed, in order, and where the walk
// stands after them (none when it passed none).
struct MeteorStretch {
    std::vector<int32_t> ids;
    std::optional<MeteorPlace> last;
};

using MeteorExtraMap = std::unordered_map<int32_t, MeteorExtra>;
using MeteorRecord = Simd::Motion::DetectorRecords::Meteor;

// Makes a camera's three plug-in option texts canonical and brings its
// recalibration settings into their valid ranges. Never fails.
void NormalizeCameraConfig(CamCfg& camera);
// The same for the configuration's own option texts and every camera in it.
void NormalizeConfigPluginOptions(Config& config);

// Where the files of a meteor's full view are: its image and its clip.
struct FullViewFiles {
    std::string image;
    std::string clip;
};

// Owns the storage and its connection, open from construction to
// destruction. Takes no lock of its own: callers that may run at the same
// time serialise every call with the program's database mutex. Queries that
// answer lists or counts throw the storage's errors; the others answer a
// sentinel (-1, empty bytes, false) as each says.
class DataBase {
public:
    // Opens (creating) the file, sets a 5000 ms busy timeout, brings the
    // tables to the declared schema keeping every row (adding the candidate
    // listings' indexes where missing), and repairs columns an older version
    // left half-migrated. Checks the table of saves in flight (a table that
    // cannot be read, or whose saves cannot be, stops the opening; one of
    // another shape is mended, with a warning). Throws on any failure (the
    // storage's SqliteError, or std::runtime_error naming the failed step
    // or table); a file that cannot be opened or written, or whose folder
    // cannot hold its journal, is refused first, naming the path and why.
    explicit DataBase(const std::string& path);
    ~DataBase() = default;
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    EventStorage& Storage() { return storage_; }

    // ---- Meteors. Ranges in Unix seconds: the listing and plain counts take
    // from <= eventTime <= to, the buckets, showers and tracks from <= eventTime < to.

    // Page `page` (from 1; below 1 reads as 1) of `size` meteors (negative
    // reads as 0), ascending by event time.
    std::vector<std::shared_ptr<MeteorRecord>> GetMeteors(int64_t from, int64_t to, int32_t page, int32_t size);
    // GetMeteors in steps, so that a page can be weighed before it is loaded:
    // the ids of the page in its order; the bytes their thumbnails take, by
    // the sizes stored (no thumbnail is read); their rows in that order (a
    // row gone meanwhile left out).
    std::vector<int32_t> GetMeteorPageIds(int64_t from, int64_t to, int32_t page, int32_t size);
    uint64_t StoredThumbnailBytes(const std::vector<int32_t>& ids);
    std::vector<std::shared_ptr<MeteorRecord>> GetMeteorsById(const std::vector<int32_t>& ids);
    // At most `limit` meteors of from <= eventTime <= to in time order, from
    // past `after` (the range's start when none): a page and its range's
    // total walked a stretch at a time, so that the database is free between
    // stretches however far the range reaches. Read through the time index.
    MeteorStretch NextMeteors(int64_t from, int64_t to, const std::optional<MeteorPlace>& after, int64_t limit);
    int32_t CountMeteors(int64_t from, int64_t to);
    int32_t CountMeteorsByCam(int64_t from, int64_t to, int32_t cameraId);
    BucketSeries CountDailyMeteors(int64_t from, int64_t to);
    BucketSeries CountHourlyMeteors(int64_t from, int64_t to);
    std::vector<RadiantTrackRecord> GetRadiantTracks(int64_t from, int64_t to);
    // Larger counts first, equal counts by shower code in byte order.
    std::vector<MeteorShowerCount> CountMeteorShowers(int64_t from, int64_t to);
    // The largest meteor id the file ever gave: that of the newest row, or
    // of a newer one since deleted; -1 when none was ever given. Ids are
    // never given twice. A failed lookup (a busy database, for one) throws:
    // it must not pass for an empty table.
    int32_t MaxMeteorId();
    // Inserts the meteor's row under the next id (MaxMeteorId + 1), which
    // the meteor takes, and answers it; the file's mark of the largest id
    // rises in the same statement. Call inside the transaction of the
    // event's rows. Throws, leaving the meteor's id as it was.
    int64_t InsertMeteor(MeteorRecord& meteor);
    // Gives the meteor row `from` the id `to`, which no row has; the file's
    // mark of the largest id rises in the same statement. Call inside the
    // transaction of the event's rows, before its classifier row. Throws.
    void MoveMeteorRow(int64_t from, int64_t to);
    // The paths of the meteor's image and clip (the stored clip path, else
    // the image's path with ".mp4"), for reading them without the lock that
    // guards the database; both empty when there is no such meteor. Throws.
    FullViewFiles GetFullViewFiles(int32_t id);
    // The bytes of the meteor's image, or empty (no meteor, no file, failure).
    std::string GetFullImg(int32_t id);
    // The bytes of the meteor's clip (the stored path, else the image's path
    // with ".mp4"), or empty.
    std::string GetVideo(int32_t id);
    // Deletes the meteor's files (image, crops, sidecar, and its stored clip
    // when that lies inside `cameraRoot`, the camera's event folder, else the
    // derived ".mp4"), then its rows, through TakeBackEvent. A file already
    // missing counts as removed; so does the event's folder when
    // `cameraRoot` stands and holds it (removed or archived by hand), but
    // not when the root cannot be seen either (a disk not mounted yet).
    // When the event's folder cannot be seen so, a file cannot be removed
    // (logged) or the rows cannot be deleted the rows stay and the answer is
    // false; the next start or deleting again completes the job. False for
    // no such meteor; never throws.
    bool DelMeteor(int32_t id, const std::string& cameraRoot);
    // Takes the stored event `record.eventId` back, files first and rows
    // last: adds or replaces `record` as a take-back of `files` (the
    // picture last) and makes that commit durable (FlushCommit), removes
    // them (the picture only once every other is gone) and the temporaries
    // of `record.prefix` in `record.dir`, flushes the folder, then removes
    // the event's rows and the save record in one transaction. False
    // (logged) when the folder cannot be seen (nothing is touched), the
    // record's commit cannot be flushed, or a file cannot be removed or
    // flushed (the rows and the save record stay, so that the next start
    // finishes the job). Throws the database's errors.
    bool TakeBackEvent(SaveRecord record, const std::vector<std::string>& files);
    // Removes the meteor's row and its classifier row, and nothing else.
    // Throws; called inside a write scope, so that both go together.
    void RemoveMeteorRows(int32_t id);
    // Inserts or replaces the classifier result; logs and answers false on failure.
    bool UpsertMeteorExtra(const MeteorExtra& extra);
    MeteorExtraMap GetMeteorExtras(const std::vector<int32_t>& ids);
    int32_t CountMeteorExtras();
    int32_t MaxMeteorExtraId();

    // ---- Save records of event saves in flight (a table of their own,
    // outside the twelve; database/SaveRecord.h).

    // Adds the save record of a save before its first file is written. Throws.
    void AddSaveRecord(const SaveRecord& record);
    // Records the event's id and the renames still owed; called inside the
    // transaction that stores the event's rows, so both commit together.
    // Throws.
    void RecordStoredEvent(const std::string& key, int32_t eventId, const std::string& renames);
    // Makes the last commit durable before anything that depends on it (the
    // renames of an event's files) is done: a commit deletes the rollback
    // journal, and the deletion survives a power cut only once the database
    // file's folder is flushed. Flushed as SyncDirectory does (passed over,
    // with a warning, where the file system cannot flush folders); false,
    // with the reason, on a write failure. Not SQLite's synchronous EXTRA,
    // which fails every commit where folders cannot be flushed.
    bool FlushCommit(std::string* error);
    // Removes the save record of a save whose files are final or gone. Throws.
    void RemoveSaveRecord(const std::string& key);
    // Adds `record`, or replaces the one with its key. Throws.
    void PutSaveRecord(const SaveRecord& record);
    // Every save record. Throws.
    std::vector<SaveRecord> SaveRecords();

    // ---- Configuration, station, cameras and calibrations.

    // Reads the configuration, station and camera rows into `config`; the
    // record changes only when everything was read (true).
    bool LoadConfig(Config& config);
    // Normalises `config` and writes its "config" row (inserting, and setting
    // the id, when the id is below 0).
    void UpdateCfg(Config& config);
    // Normalises `camera`, inserts it as a new row and sets and answers its id.
    int32_t AddCamera(CamCfg& camera);
    // Writes a normalised copy of `camera` over the row with its id; a camera
    // without a row is not inserted.
    void UpdateCamera(const CamCfg& camera);
    // Inserts (id below 0, setting the id) or updates the station row.
    void UpdateStation(StationCfg& station);
    // Deletes a calibration with its stars and matches, all or nothing; a
    // failure is logged, not thrown. Recalibration never calls it.
    void DeleteCalibration(int32_t calibrationId);
    // The camera's calibrations, newest id first.
    std::vector<CameraCalibration> GetCalibrations(int32_t cameraId);
    // Throws db::NotFoundError when there is no such row.
    CameraCalibration GetCalibrationById(int32_t calibrationId);
    // Replace the calibration's stars (matches) by copies of the list, all or nothing.
    void SaveCalibrationStars(int32_t calibrationId, const std::vector<CameraCalibrationStar>& stars);
    void SaveCalibrationMatches(int32_t calibrationId, const std::vector<CameraCalibrationMatch>& matches);
    std::vector<CameraCalibrationStar> GetCalibrationStars(int32_t calibrationId);
    std::vector<CameraCalibrationMatch> GetCalibrationMatches(int32_t calibrationId);

private:
    BucketSeries CountBuckets(int64_t from, int64_t to, int64_t width);

    EventStorage storage_;
    std::string folder_;  // where the database file and its journal are
};

}  // namespace ov
