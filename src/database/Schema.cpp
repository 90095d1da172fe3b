#include "database/Schema.h"

#include <algorithm>
#include <stdexcept>

namespace ov::db {

namespace {

const ColumnInfo* FindExisting(const std::vector<ColumnInfo>& existing, const std::string& name)
{
    auto it = std::find_if(existing.begin(), existing.end(), [&](const ColumnInfo& c) { return c.name == name; });
    return it == existing.end() ? nullptr : &*it;
}

bool IsDeclared(const TableSchema& table, const std::string& name)
{
    return std::any_of(table.columns.begin(), table.columns.end(),
                       [&](const ColumnSchema& c) { return c.name == name; });
}

// The column as it appears in CREATE TABLE and ALTER TABLE ADD COLUMN.
std::string ColumnDefinition(const ColumnSchema& column)
{
    std::string sql = QuoteIdentifier(column.name) + " " + SqlTypeName(column.type);
    if (column.primaryKey) {
        sql += " PRIMARY KEY";
    }
    if (column.notNull) {
        sql += " NOT NULL";
    }
    if (column.defaultSql) {
        sql += " DEFAULT " + *column.defaultSql;
    }
    return sql;
}

bool Matches(const ColumnSchema& declared, const ColumnInfo& existing)
{
    return declared.notNull == existing.notNull && declared.primaryKey == (existing.pk > 0) &&
           declared.defaultSql.has_value() == existing.defaultValue.has_value();
}

// Savepoint around one table's changes; rolled back unless released.
class Savepoint {
public:
    explicit Savepoint(Connection& connection) : connection_(connection)
    {
        connection_.Exec("SAVEPOINT ov_sync_table");
    }
    ~Savepoint()
    {
        if (!released_) {
            try {
                connection_.Exec("ROLLBACK TO ov_sync_table");
                connection_.Exec("RELEASE ov_sync_table");
            } catch (...) {
                // The original error is the one worth reporting.
            }
        }
    }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;

    void Release()
    {
        connection_.Exec("RELEASE ov_sync_table");
        released_ = true;
    }

private:
    Connection& connection_;
    bool released_ = false;
};

// The declared columns under the constraints the old table was created with:
// a table keeps its own constraints (rows an older file holds may not meet
// the declared ones), except those over a column that is no longer declared.
std::string RebuildTableSql(Connection& connection, const TableSchema& table, const std::string& name)
{
    std::string sql = "CREATE TABLE " + QuoteIdentifier(name) + " (";
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        sql += (i ? ", " : "") + ColumnDefinition(table.columns[i]);
    }
    for (const std::vector<std::string>& unique : connection.UniqueConstraints(table.name)) {
        const bool declared = std::all_of(unique.begin(), unique.end(),
                                          [&](const std::string& column) { return IsDeclared(table, column); });
        if (!declared || unique.empty()) {
            continue;
        }
        sql += ", UNIQUE (";
        for (std::size_t i = 0; i < unique.size(); ++i) {
            sql += (i ? ", " : "") + QuoteIdentifier(unique[i]);
        }
        sql += ")";
    }
    return sql + ")";
}

void Rebuild(Connection& connection, const TableSchema& table, const std::vector<ColumnInfo>& existing)
{
    const std::string scratch = table.name + "_ov_rebuild";
    connection.Exec("DROP TABLE IF EXISTS " + QuoteIdentifier(scratch));
    connection.Exec(RebuildTableSql(connection, table, scratch));

    // Shared columns are copied by name. A declared column the old table
    // lacks is left out of the copy, so it takes its declared default.
    std::string targets;
    std::string sources;
    for (const ColumnSchema& column : table.columns) {
        if (!FindExisting(existing, column.name)) {
            continue;
        }
        if (!targets.empty()) {
            targets += ", ";
            sources += ", ";
        }
        targets += QuoteIdentifier(column.name);
        // An old nullable column may hold NULLs that the declared NOT NULL
        // column refuses: such cells take the default instead of failing
        // the whole start.
        if (column.notNull && column.defaultSql) {
            sources += "COALESCE(" + QuoteIdentifier(column.name) + ", " + *column.defaultSql + ")";
        } else {
            sources += QuoteIdentifier(column.name);
        }
    }
    if (!targets.empty()) {
        connection.Exec("INSERT INTO " + QuoteIdentifier(scratch) + " (" + targets + ") SELECT " + sources + " FROM " +
                        QuoteIdentifier(table.name));
    }
    connection.Exec("DROP TABLE " + QuoteIdentifier(table.name));
    connection.Exec("ALTER TABLE " + QuoteIdentifier(scratch) + " RENAME TO " + QuoteIdentifier(table.name));
}

}  // namespace

const char* SqlTypeName(SqlType type)
{
    switch (type) {
        case SqlType::kInteger:
            return "INTEGER";
        case SqlType::kReal:
            return "REAL";
        case SqlType::kText:
            return "TEXT";
        case SqlType::kBlob:
            return "BLOB";
    }
    return "BLOB";
}

std::string CreateTableSql(const TableSchema& table, const std::string& name)
{
    std::string sql = "CREATE TABLE " + QuoteIdentifier(name) + " (";
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (i) {
            sql += ", ";
        }
        sql += ColumnDefinition(table.columns[i]);
    }
    if (!table.unique.empty()) {
        sql += ", UNIQUE (";
        for (std::size_t i = 0; i < table.unique.size(); ++i) {
            sql += (i ? ", " : "") + QuoteIdentifier(table.unique[i]);
        }
        sql += ")";
    }
    sql += ")";
    return sql;
}

SyncResult SyncTable(Connection& connection, const TableSchema& table)
{
    if (!connection.TableExists(table.name)) {
        connection.Exec(CreateTableSql(table, table.name));
        return SyncResult::kNewTableCreated;
    }

    const std::vector<ColumnInfo> existing = connection.TableInfo(table.name);
    std::vector<const ColumnSchema*> missing;
    bool rebuild = false;
    for (const ColumnSchema& column : table.columns) {
        const ColumnInfo* found = FindExisting(existing, column.name);
        if (!found) {
            missing.push_back(&column);
        } else if (!Matches(column, *found)) {
            rebuild = true;
        }
    }
    // ALTER TABLE cannot add a key column, nor a NOT NULL column without a default.
    for (const ColumnSchema* column : missing) {
        if (column->primaryKey || (column->notNull && !column->defaultSql)) {
            rebuild = true;
        }
    }
    std::vector<std::string> undeclared;
    for (const ColumnInfo& column : existing) {
        if (!IsDeclared(table, column.name)) {
            undeclared.push_back(column.name);
        }
    }

    if (!rebuild && missing.empty() && undeclared.empty()) {
        return SyncResult::kAlreadyInSync;
    }
    Savepoint savepoint(connection);
    if (rebuild) {
        Rebuild(connection, table, existing);
        savepoint.Release();
        return SyncResult::kDroppedAndRecreated;
    }
    for (const ColumnSchema* column : missing) {
        connection.Exec("ALTER TABLE " + QuoteIdentifier(table.name) + " ADD COLUMN " + ColumnDefinition(*column));
    }
    for (const std::string& name : undeclared) {
        try {
            connection.Exec("ALTER TABLE " + QuoteIdentifier(table.name) + " DROP COLUMN " + QuoteIdentifier(name));
        } catch (const SqliteError&) {
            // SQLite refuses to drop a column that a constraint or index
            // uses; rebuilding the table without it drops it as well.
            Rebuild(connection, table, connection.TableInfo(table.name));
            savepoint.Release();
            return SyncResult::kDroppedAndRecreated;
        }
    }
    savepoint.Release();
    if (!missing.empty() && !undeclared.empty()) {
        return SyncResult::kNewColumnsAddedAndOldColumnsRemoved;
    }
    return missing.empty() ? SyncResult::kOldColumnsRemoved : SyncResult::kNewColumnsAdded;
}

}  // namespace ov::db
