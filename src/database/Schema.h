#pragma once

// The declared shape of a table, independent of its record type, and the
// schema synchronisation that brings a database file in line with it while
// keeping its rows.

#include <optional>
#include <string>
#include <vector>

#include "database/Sqlite.h"

namespace ov::db {

// SQL storage class of a declared column.
enum class SqlType { kInteger, kReal, kText, kBlob };

const char* SqlTypeName(SqlType type);

struct ColumnSchema {
    std::string name;
    SqlType type = SqlType::kInteger;
    bool primaryKey = false;
    bool notNull = true;
    std::optional<std::string> defaultSql;  // the DEFAULT literal as SQL text
};

struct TableSchema {
    std::string name;
    std::vector<ColumnSchema> columns;
    std::vector<std::string> unique;  // one table-level UNIQUE; empty = none
};

// What synchronisation did to one table.
enum class SyncResult {
    kAlreadyInSync,
    kNewTableCreated,
    kNewColumnsAdded,
    kOldColumnsRemoved,
    kNewColumnsAddedAndOldColumnsRemoved,
    kDroppedAndRecreated,
};

// "CREATE TABLE "<name>" (...)" for the declared table under `name`.
std::string CreateTableSql(const TableSchema& table, const std::string& name);

// Brings one table of the file in line with its declaration, keeping rows:
//  - a missing table is created whole;
//  - when every existing declared column matches (NOT NULL flag, key flag,
//    presence of a default; types and default values are not compared),
//    missing columns are added with their defaults and undeclared ones dropped;
//  - otherwise the table is rebuilt with the declared columns and the shared
//    columns are copied by name; declared columns the old table lacks take
//    their defaults.
// Constraints of an existing table are not compared: it keeps its own UNIQUE
// constraints, also through a rebuild (less those over a dropped column), and
// never gains the declared one. Each table is changed inside one savepoint: a
// failure leaves it as it was.
SyncResult SyncTable(Connection& connection, const TableSchema& table);

}  // namespace ov::db
