#include "database/DataBase.h"

#include "database/Migration.h"

#include "base/AtomicFile.h"
#include "base/RuntimePaths.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace ov {

namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 5000;

// Why the file at `path` cannot serve as the station's database, which is
// written, as is the journal SQLite keeps beside it; empty when nothing is
// seen to be wrong. SQLite itself only says "unable to open database file",
// and a file it may only read it opens without a word, to fail at the
// first write.
std::string DatabasePathProblem(const std::string& path)
{
    if (path.empty() || path == ":memory:")
        return {};  // SQLite's private databases: no file
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    const fs::path folder = fs::path(path).has_parent_path() ? fs::path(path).parent_path() : fs::path(".");
    if (status.type() == fs::file_type::directory)
        return "it is a folder";
    if (status.type() == fs::file_type::not_found) {
        const fs::file_status folderStatus = fs::status(folder, ec);
        if (folderStatus.type() == fs::file_type::not_found)
            return fmt::format("the folder {} does not exist", folder.string());
        if (!ec && folderStatus.type() != fs::file_type::directory)
            return fmt::format("{} is not a folder", folder.string());
    } else if (ec) {
        return ec.message();
    } else if (access(path.c_str(), R_OK | W_OK) != 0) {
        return fmt::format("the file cannot be written: {}", std::generic_category().message(errno));
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return fmt::format("the folder {} cannot be written, and the database keeps its journal there: {}",
                           folder.string(), std::generic_category().message(errno));
    return {};
}

// Indexes for the candidate listings and the meteor queries of the web
// interface, which run under the database mutex that every camera's event
// saving waits on: without them each listing or count reads a whole table,
// which grows by every event of every night. They change no table's
// columns; created after the tables are synchronised (a rebuilt table loses
// its indexes), so a file of any age gets them at its next opening.
constexpr const char* kIndexes[] = {
    // A night's qualified candidates.
    "CREATE INDEX IF NOT EXISTS \"camera_auto_calibration_candidate_night\" ON "
    "\"camera_auto_calibration_candidate\" (\"night_id\")",
    // A camera's newest candidates, read in index order until the listing is full.
    "CREATE INDEX IF NOT EXISTS \"camera_auto_calibration_candidate_camera_time\" ON "
    "\"camera_auto_calibration_candidate\" (\"camera_id\", \"event_time\")",
    // The meteors of a time range, in time order (ties by id, which every
    // index entry ends with): the state's counts and series and an event
    // list's page and total read the range's entries alone, not the whole
    // table with its thumbnails, which grows by every night the station
    // has run.
    "CREATE INDEX IF NOT EXISTS \"meteor_event_time\" ON \"meteor\" (\"eventTime\")",
};

// Saves in flight (see SaveRecord). Not one of the twelve tables of the
// storage: the storage never reads it, and CheckEventSaveTable keeps it in
// shape.
db::TableSchema EventSaveSchema()
{
    using db::SqlType;
    db::TableSchema table;
    table.name = "ov_event_save";
    table.columns = {
        {"token", SqlType::kText, true, false, std::nullopt}, {"owner", SqlType::kText, false, true, std::nullopt},
        {"dir", SqlType::kText, false, true, std::nullopt},   {"prefix", SqlType::kText, false, true, std::nullopt},
        {"event_id", SqlType::kInteger, false, true, "-1"},   {"renames", SqlType::kText, false, true, "''"},
    };
    return table;
}

// Creates the save-record table, or checks the one there: every row is read,
// so that a damaged page shows at opening and not at the first save, and a
// table of another shape is brought to the declared one, as the storage's
// tables are, when that loses no save it records. A table that cannot be
// read, or whose rows lack a declared column (they cannot be read as saves,
// and are kept for a look), stops the opening.
void CheckEventSaveTable(db::Connection& connection)
{
    const db::TableSchema table = EventSaveSchema();
    if (!connection.TableExists(table.name)) {
        connection.Exec(db::CreateTableSql(table, table.name));
        return;
    }
    const std::string named = "table " + table.name;
    int64_t rows = 0;
    try {
        db::Statement read = connection.Prepare("SELECT * FROM " + db::QuoteIdentifier(table.name));
        while (read.Step()) {
            ++rows;
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(named + " cannot be read: " + e.what());
    }
    const std::vector<db::ColumnInfo> existing = connection.TableInfo(table.name);
    for (const db::ColumnSchema& column : table.columns) {
        const bool present = std::any_of(existing.begin(), existing.end(),
                                         [&](const db::ColumnInfo& info) { return info.name == column.name; });
        if (!present && rows > 0) {
            throw std::runtime_error(fmt::format("{} has no column {}, and its {} saves in flight cannot be read",
                                                 named, column.name, rows));
        }
    }
    db::SyncResult result = db::SyncResult::kAlreadyInSync;
    try {
        result = db::SyncTable(connection, table);
    } catch (const std::exception& e) {
        throw std::runtime_error(named + " cannot be rebuilt: " + e.what());
    }
    if (result != db::SyncResult::kAlreadyInSync) {
        spdlog::warn("Table {} had another shape and was mended; {} saves in flight kept", table.name, rows);
    }
}

// The largest meteor id the file ever gave, kept apart from the rows so that
// the id of a deleted newest event is never given again: a stale delete or a
// kept link must not reach another event. Raised by triggers in the
// statement that inserts or renumbers a row; an older file gets it from its
// rows (-1 without any).
constexpr const char* kMeteorIdMark[] = {
    "CREATE TABLE IF NOT EXISTS ov_meteor_id_mark(slot INTEGER PRIMARY KEY CHECK (slot = 1),"
    "last_id INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO ov_meteor_id_mark(slot, last_id) VALUES(1, (SELECT COALESCE(MAX(id), -1) FROM meteor))",
    // Rows written while the triggers were missing.
    "UPDATE ov_meteor_id_mark SET last_id = (SELECT MAX(id) FROM meteor) WHERE last_id < (SELECT MAX(id) FROM meteor)",
    "CREATE TRIGGER IF NOT EXISTS ov_meteor_id_mark_insert AFTER INSERT ON meteor BEGIN "
    "UPDATE ov_meteor_id_mark SET last_id = NEW.id WHERE last_id < NEW.id; END",
    "CREATE TRIGGER IF NOT EXISTS ov_meteor_id_mark_update AFTER UPDATE OF id ON meteor BEGIN "
    "UPDATE ov_meteor_id_mark SET last_id = NEW.id WHERE last_id < NEW.id; END",
};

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

DataBase::DataBase(const std::string& path)
    : storage_(initStorage(path)), folder_(FolderOfFile(path))
{
    if (const std::string problem = DatabasePathProblem(path); !problem.empty())
        throw std::runtime_error(fmt::format("Cannot open the database {}: {}", path, problem));
    // The connection stays open for the whole run; the members' destructors
    // close it when anything below throws.
    try {
        storage_.Open();
    } catch (const db::SqliteError& e) {
        throw std::runtime_error(fmt::format("Cannot open the database {}: {}", path, e.what()));
    }
    storage_.Conn().SetBusyTimeout(kBusyTimeoutMs);
    try {
        // SQLite reads the file's header at the first statement only: a file
        // that is no database is told here, with its path.
        storage_.Conn().Exec("SELECT COUNT(*) FROM sqlite_master");
    } catch (const db::SqliteError& e) {
        throw std::runtime_error(fmt::format("Cannot open the database {}: {}", path, e.code().message()));
    }
    MigrateEventSchema(storage_.Conn(), path, [this] {
        storage_.SyncSchema();
        for (const char* sql : kIndexes) {
            storage_.Conn().Exec(sql);
        }
        // After the synchronisation, which drops a rebuilt table's triggers.
        try {
            for (const char* sql : kMeteorIdMark) {
                storage_.Conn().Exec(sql);
            }
        } catch (const std::exception& e) {
            // Without its mark no event could be saved.
            throw std::runtime_error(std::string("table ov_meteor_id_mark cannot be kept: ") + e.what());
        }
        CheckEventSaveTable(storage_.Conn());
    });
}

int32_t DataBase::MaxMeteorId()
{
    int64_t last = -1;
    storage_.Query(
        "SELECT MAX(COALESCE((SELECT MAX(id) FROM meteor), -1), "
        "COALESCE((SELECT last_id FROM ov_meteor_id_mark WHERE slot = 1), -1))",
        {}, [&](const db::Statement& row) { last = row.ColumnInt64(0); });
    return static_cast<int32_t>(std::clamp<int64_t>(last, -1, std::numeric_limits<int32_t>::max()));
}

int64_t DataBase::InsertMeteor(MeteorRecord& meteor)
{
    const int32_t last = MaxMeteorId();
    int64_t id = storage_.Insert(meteor);
    if (id <= last) {
        // The database gave the id of a deleted newest event again: the row
        // moves past every id given.
        const int32_t next = MaxMeteorId();
        if (next == std::numeric_limits<int32_t>::max()) {
            throw std::runtime_error("every meteor id has been given");
        }
        MoveMeteorRow(id, next + 1);
        id = next + 1;
    }
    if (id <= std::numeric_limits<int32_t>::max()) {
        meteor.id = static_cast<int32_t>(id);
    }
    return id;
}

void DataBase::MoveMeteorRow(int64_t from, int64_t to)
{
    auto move = storage_.Conn().Cached("UPDATE \"meteor\" SET \"id\" = ?1 WHERE \"id\" = ?2");
    move->BindInt64(1, to);
    move->BindInt64(2, from);
    move->Step();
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

bool DataBase::FlushCommit(std::string* error)
{
    return SyncDirectory(folder_, error);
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
