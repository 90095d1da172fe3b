#pragma once

// Rows of a raw query as text ("NULL" for SQL NULL), for checks on what a
// database file really holds.

#include <string>
#include <vector>

#include "database/Sqlite.h"

namespace ov::test {

using TextRows = std::vector<std::vector<std::string>>;

inline TextRows QueryRows(db::Connection& connection, const std::string& sql)
{
    TextRows rows;
    db::Statement stmt = connection.Prepare(sql);
    while (stmt.Step()) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int i = 0; i < stmt.ColumnCount(); ++i) {
            row.push_back(stmt.ColumnIsNull(i) ? "NULL" : stmt.ColumnText(i));
        }
    }
    return rows;
}

// Through a connection of its own, as another program would read the file.
inline TextRows QueryRows(const std::string& path, const std::string& sql)
{
    db::Connection connection(path);
    return QueryRows(connection, sql);
}

}  // namespace ov::test
