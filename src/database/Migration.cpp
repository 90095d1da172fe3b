/*
 * Adds overdue columns to older event tables and replaces the bad cells that this can leave
 * behind, in a way that survives an interrupted start. Missing columns become a bit mask, which is
 * stored as a marker row through a second connection before the schema changes. The caller's
 * schema step then runs, the flagged columns are repaired on the main connection, and the marker
 * is deleted. A marker found at the next start supplies the mask again, because by then the probe
 * may see no missing column. Failures travel as exceptions, so a throw at any step skips the later
 * ones and leaves a stored marker in place.
 */
#include "database/Migration.h"

#include <sqlite3.h>

#include <utility>

namespace ov {

namespace {

using Kind = MigrationColumn::Kind;

constexpr const char* kCreateMarkerTable =
    "CREATE TABLE IF NOT EXISTS ov_schema_migration(name TEXT PRIMARY KEY,version INTEGER NOT NULL,"
    "columns_mask INTEGER NOT NULL,phase TEXT NOT NULL)";
constexpr const char* kReadMarker = "SELECT version, columns_mask, phase FROM ov_schema_migration WHERE name=?1";
// A plain INSERT: a second row of the same name would break the primary key and throw, so this
// runs only after ReadMarker has returned 0.
constexpr const char* kStoreMarker =
    "INSERT INTO ov_schema_migration(name, version, columns_mask, phase) VALUES(?1, ?2, ?3, ?4)";
// The name is spelled out because this text runs without bound parameters; it must stay equal to
// kMigrationName, or the marker would outlive its repair.
constexpr const char* kClearMarker = "DELETE FROM ov_schema_migration WHERE name='event_recalibration_v1'";

// The second, plain connection that carries only the marker statements.
// Owns its handle and closes it on every way out of the opening.
class MigrationConnection {
public:
    explicit MigrationConnection(const std::string& path)
    {
        const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails. Its error text has to be
            // copied before the close, and the close done here, since a throwing constructor never
            // reaches the destructor.
            const std::string text = db::ErrorText(db_);
            sqlite3_close(db_);
            db_ = nullptr;
            throw std::runtime_error("open schema migration connection: " + text);
        }
        // The storage connection may hold a lock on the same database; statements here retry for
        // up to 5000 ms before they fail as busy.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~MigrationConnection() { sqlite3_close(db_); }
    MigrationConnection(const MigrationConnection&) = delete;
    MigrationConnection& operator=(const MigrationConnection&) = delete;

    sqlite3* Get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A statement on the migration connection, finalized when it goes out of scope.
class MarkerStatement {
public:
    MarkerStatement(sqlite3* db, const char* sql, const char* step) : db_(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            // The error is built before the finalize call, which may change the connection's error
            // text.
            std::runtime_error error = MigrationSqlError(db, step);
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            throw error;
        }
    }
    ~MarkerStatement() { sqlite3_finalize(stmt_); }
    MarkerStatement(const MarkerStatement&) = delete;
    MarkerStatement& operator=(const MarkerStatement&) = delete;

    sqlite3_stmt* Get() const { return stmt_; }

    // Throws `step` when a bind call did not succeed.
    void Check(int rc, const char* step) const
    {
        if (rc != SQLITE_OK) {
            throw MigrationSqlError(db_, step);
        }
    }

private:
    // Borrowed: the connection must outlive the statement.
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The stored mask, or 0 when there is no marker row.
int64_t ReadMarker(sqlite3* db)
{
    MarkerStatement stmt(db, kReadMarker, "prepare schema migration marker");
    stmt.Check(sqlite3_bind_text(stmt.Get(), 1, kMigrationName, -1, SQLITE_STATIC), "bind schema migration marker");
    const int rc = sqlite3_step(stmt.Get());
    if (rc == SQLITE_DONE) {
        return 0;
    }
    if (rc != SQLITE_ROW) {
        throw MigrationSqlError(db, "read schema migration marker");
    }
    const int version = sqlite3_column_int(stmt.Get(), 0);
    const int64_t mask = sqlite3_column_int64(stmt.Get(), 1);
    const auto* phase = reinterpret_cast<const char*>(sqlite3_column_text(stmt.Get(), 2));
    // The column text belongs to the statement and dies with it, so it is copied; a null becomes
    // the empty text and fails the phase test.
    const std::string phaseText = phase ? phase : "";
    // A stored mask of 0 is refused too, because 0 is what the caller takes for "no marker".
    if (version != 1 || phaseText != kMigrationPhase || mask < 1 || mask > kMigrationAllColumns) {
        throw std::runtime_error("invalid event recalibration schema migration marker");
    }
    return mask;
}

void StoreMarker(sqlite3* db, int64_t mask)
{
    MarkerStatement stmt(db, kStoreMarker, "prepare schema migration marker");
    const char* bind = "bind schema migration marker";
    stmt.Check(sqlite3_bind_text(stmt.Get(), 1, kMigrationName, -1, SQLITE_STATIC), bind);
    stmt.Check(sqlite3_bind_int(stmt.Get(), 2, 1), bind);
    stmt.Check(sqlite3_bind_int64(stmt.Get(), 3, mask), bind);
    stmt.Check(sqlite3_bind_text(stmt.Get(), 4, kMigrationPhase, -1, SQLITE_STATIC), bind);
    if (sqlite3_step(stmt.Get()) != SQLITE_DONE) {
        throw MigrationSqlError(db, "store schema migration marker");
    }
}

// Bits of the columns missing from tables that exist.
int64_t ProbeMissingColumns(db::Connection& storage)
{
    int64_t mask = 0;
    for (const MigrationColumn& c : MigrationColumns()) {
        // HasColumn is also false for a missing table, so the table is tested first. With only
        // gamma_est and image_width missing, the mask is 0x1 | 0x80 = 0x81.
        if (storage.TableExists(c.table) && !HasColumn(storage, c.table, c.column)) {
            mask |= c.bit;
        }
    }
    return mask;
}

// Puts the default back into every cell of the flagged columns that holds
// the column's own name; nothing else is touched.
void RepairColumns(db::Connection& storage, int64_t mask)
{
    db::Transaction transaction(storage);
    for (const MigrationColumn& c : MigrationColumns()) {
        if (!(mask & c.bit)) {
            continue;
        }
        const std::string column = db::QuoteIdentifier(c.column);
        // The cast lets a numeric column be compared with its name: a gamma_est cell holding the
        // text 'gamma_est' becomes 1.0, while one holding 2.2 stays. A repeated run finds nothing
        // more to change.
        const std::string test = c.kind == Kind::kText ? column : "CAST(" + column + " AS TEXT)";
        db::Statement stmt = storage.Prepare("UPDATE " + db::QuoteIdentifier(c.table) + " SET " + column +
                                             " = ?1 WHERE " + test + " = ?2");
        switch (c.kind) {
            case Kind::kInteger:
                stmt.BindInt64(1, static_cast<int64_t>(c.repair));
                break;
            case Kind::kReal:
                stmt.BindDouble(1, c.repair);
                break;
            case Kind::kText:
                stmt.BindText(1, "");
                break;
        }
        stmt.BindText(2, c.column);
        stmt.Step();
    }
    transaction.Commit();
}

}  // namespace

// Built once, on the first call. The bits are stored in marker rows, so renumbering them would
// make a pending marker repair the wrong columns; a new bit must also fit within
// kMigrationAllColumns.
const std::vector<MigrationColumn>& MigrationColumns()
{
    static const std::vector<MigrationColumn> columns = {
        {0x1, "cameraCalibration", "gamma_est", Kind::kReal, 1.0},
        {0x2, "cameraCalibration", "auto_generated", Kind::kInteger, 0},
        {0x4, "cameraCalibration", "parent_calibration_id", Kind::kInteger, -1},
        {0x8, "cameraCalibration", "root_fingerprint", Kind::kText, 0},
        {0x10, "cameraCalibration", "source_kind", Kind::kText, 0},
        {0x20, "cameraCalibration", "source_event_id", Kind::kInteger, -1},
        {0x40, "cameraCalibration", "source_image_path", Kind::kText, 0},
        {0x80, "cameraCalibration", "image_width", Kind::kInteger, 0},
        {0x100, "cameraCalibration", "image_height", Kind::kInteger, 0},
        {0x200, "cameraCalibration", "quality_json", Kind::kText, 0},
        {0x400, "cameraCalibrationMatch", "residual_dx", Kind::kReal, 0.0},
        {0x800, "cameraCalibrationMatch", "residual_dy", Kind::kReal, 0.0},
        {0x1000, "camera_calibration_state", "incarnation_id", Kind::kText, 0},
        {0x2000, "camera_auto_calibration_night", "camera_incarnation_id", Kind::kText, 0},
    };
    return columns;
}

void ExecuteMigrationSql(sqlite3* db, const std::string& sql, const std::string& step)
{
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // The message is allocated by SQLite and may be null; it is copied before being freed.
        const std::string text = error ? error : db::ErrorText(db);
        sqlite3_free(error);
        throw std::runtime_error(step + ": " + text);
    }
    sqlite3_free(error);
}

// Call it straight after the failing call, as another call on the connection can replace the text.
std::runtime_error MigrationSqlError(sqlite3* db, const std::string& step)
{
    return std::runtime_error(step + ": " + db::ErrorText(db));
}

bool HasColumn(db::Connection& storage, const std::string& table, const std::string& column)
{
    if (!storage.TableExists(table)) {
        return false;
    }
    for (const db::ColumnInfo& info : storage.TableInfo(table)) {
        if (info.name == column) {
            return true;
        }
    }
    return false;
}

void MigrateEventSchema(db::Connection& storage, const std::string& path, const std::function<void()>& syncSchema)
{
    MigrationConnection migration(path);
    ExecuteMigrationSql(migration.Get(), kCreateMarkerTable, "create schema migration marker table");

    // An existing marker is never rewritten: its mask holds whatever the
    // probe finds now.
    int64_t pending = ReadMarker(migration.Get());
    const int64_t probed = ProbeMissingColumns(storage);
    if (pending == 0 && probed != 0) {
        // Must come before syncSchema: once the columns exist, a later probe returns 0. If a start
        // stops after the sync with 0x81 stored, the next one probes 0 but still repairs 0x81.
        StoreMarker(migration.Get(), probed);
        pending = probed;
    }

    syncSchema();

    // With neither a marker nor a missing column, the start ends here without touching any cell.
    if (pending != 0) {
        RepairColumns(storage, pending);
        ExecuteMigrationSql(migration.Get(), kClearMarker, "clear schema migration marker");
    }
}

}  // namespace ov
