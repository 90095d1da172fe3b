#include "database/DataBase.h"

#include "database/Migration.h"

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
    });
}

}  // namespace ov
