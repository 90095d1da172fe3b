#pragma once

// Thin owning wrappers over SQLite's C API: the connection, prepared
// statements with a per-connection cache, errors as exceptions, and the
// scoped transaction. The typed table layer (database/Orm.h) sits on top.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ov::db {

// The error category of SQLite result codes; message() is sqlite3_errstr().
const std::error_category& SqliteCategory();

// A failed SQLite call: carries the extended result code (compare
// `Code() & 0xff` with a primary code such as SQLITE_BUSY) and the
// connection's error text. what() reads "<error text>: <code description>".
class SqliteError : public std::system_error {
public:
    SqliteError(int code, const std::string& message);
    int Code() const { return code().value(); }
};

// The error category of the table layer's own failures (no SQLite code).
const std::error_category& OrmCategory();
enum class OrmErrc { kNotFound = 1 };

// get-by-key found no row.
class NotFoundError : public std::system_error {
public:
    explicit NotFoundError(const std::string& message);
};

// A prepared statement; owns its sqlite3_stmt and finalizes it. Parameter
// and column indexes are SQLite's: parameters from 1, columns from 0.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void BindNull(int index);
    void BindInt64(int index, int64_t value);
    void BindDouble(int index, double value);
    void BindText(int index, std::string_view value);
    void BindBlob(int index, std::span<const uint8_t> value);

    // Steps once: true with a row ready, false when done. Throws on error.
    bool Step();
    // Makes the statement runnable again and drops its bindings.
    void Reset();

    int ColumnCount() const;
    bool ColumnIsNull(int col) const;
    int64_t ColumnInt64(int col) const;
    double ColumnDouble(int col) const;
    std::string ColumnText(int col) const;
    std::vector<uint8_t> ColumnBlob(int col) const;

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Borrowed use of a cached statement: resets it (ending any read it holds)
// and clears its bindings when the scope ends.
class StatementLease {
public:
    StatementLease(Statement* stmt, bool* busy, std::unique_ptr<Statement> owned);
    ~StatementLease();
    StatementLease(StatementLease&& other) noexcept;
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;
    StatementLease& operator=(StatementLease&&) = delete;

    Statement& operator*() const { return *stmt_; }
    Statement* operator->() const { return stmt_; }

private:
    Statement* stmt_;
    bool* busy_;
    std::unique_ptr<Statement> owned_;  // set when the cached copy was in use
};

// One column as SQLite's table-information pragma reports it.
struct ColumnInfo {
    int cid = 0;
    std::string name;
    std::string type;
    bool notNull = false;
    std::optional<std::string> defaultValue;  // the DEFAULT as written
    int pk = 0;                               // position in the key, 0 = none
};

// An open SQLite connection in serialized threading mode. Owns the handle
// and its statement cache; closes both in the destructor. One thread at a
// time: callers serialise their use (the program's database mutex).
class Connection {
public:
    // Opens `path` read-write, creating the file when it does not exist.
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void SetBusyTimeout(int milliseconds);
    // Runs one or more statements without parameters.
    void Exec(const std::string& sql);
    // A fresh statement, finalized when it goes out of scope.
    Statement Prepare(std::string_view sql);
    // A statement from the cache, prepared on first use of this text. The
    // cache is bounded: texts vary with the length of IN lists, and a station
    // runs for years.
    StatementLease Cached(const std::string& sql);
    std::size_t CachedCount() const { return cache_.size(); }
    static constexpr std::size_t kMaxCachedStatements = 128;

    int64_t LastInsertRowid() const;
    int Changes() const;
    bool InTransaction() const;
    // SQLite's limit on the number of parameters of one statement.
    int VariableLimit() const;

    bool TableExists(const std::string& table);
    std::vector<ColumnInfo> TableInfo(const std::string& table);
    // Column lists of the table's UNIQUE constraints (column or table level).
    std::vector<std::vector<std::string>> UniqueConstraints(const std::string& table);
    // Names of the ordinary tables, in creation order.
    std::vector<std::string> TableNames();

    sqlite3* Raw() const { return db_; }

private:
    struct CacheEntry {
        std::unique_ptr<Statement> stmt;
        bool busy = false;
    };

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, CacheEntry> cache_;
};

// The connection's current error text, or "no SQLite handle" without one.
std::string ErrorText(sqlite3* db);

// Throws SqliteError for `code` with the connection's current error text.
[[noreturn]] void ThrowSqlite(sqlite3* db, int code);

// Double-quotes an identifier for SQL text; identifiers always come from
// declarations in the code, never from outside input.
std::string QuoteIdentifier(std::string_view name);
// Single-quotes a text literal (used for declared DEFAULT values only).
std::string QuoteText(std::string_view text);

// A scoped transaction: BEGIN in the constructor, ROLLBACK in the
// destructor unless Commit() succeeded. A COMMIT that fails is rolled back
// explicitly before the error is thrown, so a later statement can never
// commit writes that were reported as failed.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Commit();
    void Rollback();
    bool Active() const { return active_; }

private:
    Connection& connection_;
    bool active_ = false;
};

// One all-or-nothing group of writes that also works inside a caller's
// transaction: there it is a savepoint, released on Commit() and rolled back
// to (keeping the caller's earlier writes) otherwise; alone it is a
// Transaction. Its name is fixed, so nested scopes undo only their own part.
class WriteScope {
public:
    explicit WriteScope(Connection& connection);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

    void Commit();

private:
    Connection& connection_;
    std::optional<Transaction> transaction_;  // set when no transaction was open
    bool savepointOpen_ = false;
};

}  // namespace ov::db
