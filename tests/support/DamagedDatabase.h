#pragma once

// Damage done to a real database file, as a failing disk or a careless tool
// would leave it, for the tests of what the station makes of it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/Sqlite.h"

namespace ov::test {

// Overwrites the first page of `table`'s rows in the closed file at `path`
// with bytes no page holds: reading the table then reports a malformed
// database, while the other tables and the schema read as before.
inline void DamageTablePage(const std::filesystem::path& path, const std::string& table)
{
    int64_t page = 0;
    int64_t pageSize = 0;
    {
        db::Connection connection(path.string());
        db::Statement root =
            connection.Prepare("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?1");
        root.BindText(1, table);
        if (!root.Step())
            throw std::runtime_error("no table " + table);
        page = root.ColumnInt64(0);
        db::Statement size = connection.Prepare("PRAGMA page_size");
        size.Step();
        pageSize = size.ColumnInt64(0);
    }
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * pageSize);
    const std::vector<char> garbage(static_cast<size_t>(pageSize), '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    if (!file)
        throw std::runtime_error("cannot damage " + path.string());
}

}  // namespace ov::test
