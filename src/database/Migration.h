#pragma once

// Opening work on the event database: the schema-migration marker, the
// probe for the fourteen columns that the event-recalibration schema added to
// four older tables, schema synchronisation, and the repair of cells that an
// earlier synchronisation filled with the column's own name.
//
// The marker row ("ov_schema_migration", name "event_recalibration_v1") is
// written before the schema changes and removed only after the repair has
// committed, so an interrupted start repeats whatever work is still owed.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/Sqlite.h"

struct sqlite3;

namespace ov {

inline constexpr const char* kMigrationName = "event_recalibration_v1";
inline constexpr const char* kMigrationPhase = "repair_pending";
inline constexpr int64_t kMigrationAllColumns = 0x3FFF;  // the fourteen column bits

// One column the migration probes and repairs. A cell is repaired when its
// value (converted to text, for a numeric column) equals the column's name;
// it then takes the column's schema default.
struct MigrationColumn {
    enum class Kind { kInteger, kReal, kText };
    int64_t bit;
    const char* table;
    const char* column;
    Kind kind;
    double repair;  // numeric repair value; text columns get the empty text
};

// The fourteen columns, in the order in which they are probed and repaired.
const std::vector<MigrationColumn>& MigrationColumns();

// Runs `sql` with SQLite's plain execute call; on failure throws
// std::runtime_error "<step>: <engine error text>".
void ExecuteMigrationSql(sqlite3* db, const std::string& sql, const std::string& step);

// The error thrown after a failed prepare, bind or step on the migration
// connection: "<step>: <connection's error text>" ("no SQLite handle" without one).
std::runtime_error MigrationSqlError(sqlite3* db, const std::string& step);

// False when the table does not exist; otherwise whether it has a column of
// exactly this name (case-sensitive).
bool HasColumn(db::Connection& storage, const std::string& table, const std::string& column);

// The opening procedure after the storage connection is open: opens its own
// migration connection on `path` (closed on every way out), reads or writes
// the marker, probes the columns, calls `syncSchema`, repairs in one
// transaction on `storage`, and clears the marker. Throws on failure.
void MigrateEventSchema(db::Connection& storage, const std::string& path, const std::function<void()>& syncSchema);

}  // namespace ov
