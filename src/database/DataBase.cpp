#include "database/DataBase.h"

#include "database/Migration.h"

#include <stdexcept>

namespace ov {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Indexes for the candidate listings, which run under the database mutex
// that every camera's event saving waits on: without them each listing reads
// the whole candidate table, which grows by every judged event of every
// night. They change no table's columns; created after the tables are
// synchronised (a rebuilt table loses its indexes), so a file of any age
// gets them at its next opening.
constexpr const char* kIndexes[] = {
    // A night's qualified candidates.
    "CREATE INDEX IF NOT EXISTS \"camera_auto_calibration_candidate_night\" ON "
    "\"camera_auto_calibration_candidate\" (\"night_id\")",
    // A camera's newest candidates, read in index order until the listing is full.
    "CREATE INDEX IF NOT EXISTS \"camera_auto_calibration_candidate_camera_time\" ON "
    "\"camera_auto_calibration_candidate\" (\"camera_id\", \"event_time\")",
};

// The save records of saves in flight (see SaveRecord). Not one of the
// twelve tables of the storage: the storage never reads it and schema
// synchronisation leaves it alone.
constexpr const char* kEventSaveTable =
    "CREATE TABLE IF NOT EXISTS ov_event_save(token TEXT PRIMARY KEY,owner TEXT NOT NULL,dir TEXT NOT NULL,"
    "prefix TEXT NOT NULL,event_id INTEGER NOT NULL DEFAULT -1,renames TEXT NOT NULL DEFAULT '')";

// Writes `record` with `verb` ("INSERT", "INSERT OR REPLACE").
void WriteSaveRecord(db::Connection& conn, const char* verb, const SaveRecord& record)
{
    auto stmt =
        conn.Cached(std::string(verb) +
                    " INTO ov_event_save(token, owner, dir, prefix, event_id, renames) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    stmt->BindText(1, record.key);
    stmt->BindText(2, record.owner);
    stmt->BindText(3, record.dir);
    stmt->BindText(4, record.prefix);
    stmt->BindInt64(5, record.eventId);
    stmt->BindText(6, record.renames);
    stmt->Step();
}

}  // namespace

DataBase::DataBase(const std::string& path) : storage_(initStorage(path))
{
    // The connection stays open for the whole run; the members' destructors
    // close it when anything below throws.
    storage_.Open();
    storage_.Conn().SetBusyTimeout(kBusyTimeoutMs);
    MigrateEventSchema(storage_.Conn(), path, [this] {
        storage_.SyncSchema();
        for (const char* sql : kIndexes) {
            storage_.Conn().Exec(sql);
        }
        storage_.Conn().Exec(kEventSaveTable);
    });
}

void DataBase::AddSaveRecord(const SaveRecord& record)
{
    WriteSaveRecord(storage_.Conn(), "INSERT", record);
}

void DataBase::PutSaveRecord(const SaveRecord& record)
{
    WriteSaveRecord(storage_.Conn(), "INSERT OR REPLACE", record);
}

void DataBase::RecordStoredEvent(const std::string& key, int32_t eventId, const std::string& renames)
{
    auto stmt = storage_.Conn().Cached("UPDATE ov_event_save SET event_id = ?2, renames = ?3 WHERE token = ?1");
    stmt->BindText(1, key);
    stmt->BindInt64(2, eventId);
    stmt->BindText(3, renames);
    stmt->Step();
    if (storage_.Conn().Changes() != 1) {
        throw std::runtime_error("the save record " + key + " is missing");
    }
}

void DataBase::RemoveSaveRecord(const std::string& key)
{
    auto stmt = storage_.Conn().Cached("DELETE FROM ov_event_save WHERE token = ?1");
    stmt->BindText(1, key);
    stmt->Step();
}

std::vector<SaveRecord> DataBase::SaveRecords()
{
    std::vector<SaveRecord> records;
    storage_.Query("SELECT token, owner, dir, prefix, event_id, renames FROM ov_event_save ORDER BY rowid", {},
                   [&](const db::Statement& row) {
                       records.push_back({row.ColumnText(0), row.ColumnText(1), row.ColumnText(2), row.ColumnText(3),
                                          static_cast<int32_t>(row.ColumnInt64(4)), row.ColumnText(5)});
                   });
    return records;
}

}  // namespace ov
