/*
 * Opens SQLite databases, runs SQL on them and turns failed calls into exceptions. A connection
 * owns the handle and a cache of prepared statements keyed by SQL text; a lease marks a cache
 * entry busy while it is in use and on its end resets the statement and frees the entry. Callers
 * bind parameters, step, then read the columns of the current row before stepping again.
 * Transactions and write scopes undo their writes on destruction unless committed, and both
 * consult SQLite's autocommit state, because SQLite can end a transaction by itself.
 */
#include "database/Sqlite.h"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

namespace ov::db {

namespace {

class SqliteCategoryImpl : public std::error_category {
public:
    const char* name() const noexcept override { return "sqlite"; }
    std::string message(int code) const override { return sqlite3_errstr(code); }
};

class OrmCategoryImpl : public std::error_category {
public:
    const char* name() const noexcept override { return "ov.db"; }
    std::string message(int code) const override
    {
        return code == static_cast<int>(OrmErrc::kNotFound) ? "not found" : "table layer error";
    }
};

// `text` between two `quote` characters, each inner one doubled.
std::string Quoted(std::string_view text, char quote)
{
    // The string starts as one quote character, and doubling the inner ones keeps the text from
    // ending the literal early: a"b quoted with " becomes "a""b", and empty text becomes "".
    std::string out(1, quote);
    for (char c : text) {
        out += c;
        if (c == quote) {
            out += quote;
        }
    }
    out += quote;
    return out;
}

}  // namespace

std::string ErrorText(sqlite3* db)
{
    // The text belongs to the handle and changes with later calls on it, so it is copied into a
    // string here.
    return db ? sqlite3_errmsg(db) : "no SQLite handle";
}

const std::error_category& SqliteCategory()
{
    // Error codes compare categories by address, so there must be one instance; the local static
    // is built once, on first use.
    static const SqliteCategoryImpl category;
    return category;
}

const std::error_category& OrmCategory()
{
    static const OrmCategoryImpl category;
    return category;
}

SqliteError::SqliteError(int code, const std::string& message) : std::system_error(code, SqliteCategory(), message) {}

NotFoundError::NotFoundError(const std::string& message)
    : std::system_error(static_cast<int>(OrmErrc::kNotFound), OrmCategory(), message)
{
}

void ThrowSqlite(sqlite3* db, int code)
{
    // The text describes the latest call on the connection, so throw before making another one.
    throw SqliteError(code, ErrorText(db));
}

std::string QuoteIdentifier(std::string_view name)
{
    return Quoted(name, '"');
}

std::string QuoteText(std::string_view text)
{
    return Quoted(text, '\'');
}

// ---- Statement ------------------------------------------------------------

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db)
{
    // The length is passed along, so the view needs no terminating zero. With no tail pointer
    // requested, text after the first statement is ignored.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so cleanup happens here. After a
        // failed prepare the pointer is null and finalizing it does nothing, which leaves the
        // error text intact for the throw.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        ThrowSqlite(db, rc);
    }
}

Statement::~Statement()
{
    sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    // The statement held so far is finalized before the pointer is overwritten, or it would leak;
    // the self check stops an object from finalizing what it is about to keep.
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

void Statement::BindNull(int index)
{
    if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) {
        ThrowSqlite(db_, rc);
    }
}

void Statement::BindInt64(int index, int64_t value)
{
    if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) {
        ThrowSqlite(db_, rc);
    }
}

void Statement::BindDouble(int index, double value)
{
    if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) {
        ThrowSqlite(db_, rc);
    }
}

void Statement::BindText(int index, std::string_view value)
{
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go.
    const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        ThrowSqlite(db_, rc);
    }
}

void Statement::BindBlob(int index, std::span<const uint8_t> value)
{
    // A zero-length blob must still be a blob, not NULL: pass a valid pointer.
    static const uint8_t kEmpty = 0;
    const void* data = value.empty() ? &kEmpty : value.data();
    const int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        ThrowSqlite(db_, rc);
    }
}

bool Statement::Step()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // Take the error text before the reset, which would replace it.
    const std::string message = ErrorText(db_);
    // Ends the failed run, so the statement can be bound and stepped again after the exception.
    sqlite3_reset(stmt_);
    throw SqliteError(rc, message);
}

void Statement::Reset()
{
    // The reset's return value only repeats the error of the last step, which Step() has already
    // thrown. Resetting keeps the bindings, so they are cleared separately and the next user
    // starts with all parameters NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::ColumnCount() const
{
    return sqlite3_column_count(stmt_);
}

bool Statement::ColumnIsNull(int col) const
{
    // The numeric readers give 0 and the text and blob readers an empty value for NULL, so only
    // this call tells them apart. Ask before reading the value, since a conversion may make the
    // type meaningless.
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

int64_t Statement::ColumnInt64(int col) const
{
    return sqlite3_column_int64(stmt_, col);
}

double Statement::ColumnDouble(int col) const
{
    return sqlite3_column_double(stmt_, col);
}

std::string Statement::ColumnText(int col) const
{
    // Fetch the text first: it may convert the value, and the byte count then refers to the
    // converted UTF-8. The explicit size keeps embedded zero bytes, and the copy outlives the next
    // step.
    const auto* text = sqlite3_column_text(stmt_, col);
    const int size = sqlite3_column_bytes(stmt_, col);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : std::string();
}

std::vector<uint8_t> Statement::ColumnBlob(int col) const
{
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back
    // as an empty vector.
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    const int size = sqlite3_column_bytes(stmt_, col);
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

// ---- StatementLease ---------------------------------------------------------

StatementLease::StatementLease(Statement* stmt, bool* busy, std::unique_ptr<Statement> owned)
    : stmt_(stmt), busy_(busy), owned_(std::move(owned))
{
}

StatementLease::~StatementLease()
{
    // This body runs before owned_ is destroyed, so a private statement still exists when it is
    // reset. A moved-from lease has both pointers null and does nothing.
    if (stmt_) {
        stmt_->Reset();
    }
    if (busy_) {
        *busy_ = false;
    }
}

StatementLease::StatementLease(StatementLease&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      busy_(std::exchange(other.busy_, nullptr)),
      owned_(std::move(other.owned_))
{
}

// ---- Connection -------------------------------------------------------------

Connection::Connection(const std::string& path)
{
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which must be closed; its error text is
        // read first because closing frees it.
        const std::string message = ErrorText(db_);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(rc, message);
    }
    // From here on errors carry the detailed code, with the primary one in the low byte: 517 &
    // 0xff is 5, SQLITE_BUSY.
    sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection()
{
    // Statements first: a connection with unfinalized statements stays open.
    cache_.clear();
    // Statements from Prepare() are not in the cache, so their owners must destroy them before the
    // connection goes.
    sqlite3_close(db_);
}

void Connection::SetBusyTimeout(int milliseconds)
{
    // Sets how long a call keeps retrying on a locked database before it reports busy; zero or
    // less turns waiting off.
    if (int rc = sqlite3_busy_timeout(db_, milliseconds); rc != SQLITE_OK) {
        ThrowSqlite(db_, rc);
    }
}

void Connection::Exec(const std::string& sql)
{
    char* error = nullptr;
    // Execution stops at the first failing statement, and earlier ones in the same text keep their
    // effect unless a surrounding transaction undoes them.
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const std::string message = error ? error : ErrorText(db_);
        // The message was allocated by SQLite and has been copied above; freeing null is harmless.
        sqlite3_free(error);
        throw SqliteError(rc, message);
    }
}

Statement Connection::Prepare(std::string_view sql)
{
    return Statement(db_, sql);
}

StatementLease Connection::Cached(const std::string& sql)
{
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        // A full cache loses all its idle entries at once: with 128 entries of which 3 are busy,
        // 125 go and the new one makes 4. The bound can be exceeded only while that many are busy.
        if (cache_.size() >= kMaxCachedStatements) {
            // Statements in use stay: their leases point into their entries.
            std::erase_if(cache_, [](const auto& entry) { return !entry.second.busy; });
        }
        // Preparing comes before the insertion, so SQL that fails to compile leaves no entry
        // behind.
        auto stmt = std::make_unique<Statement>(db_, sql);
        it = cache_.emplace(sql, CacheEntry{std::move(stmt), false}).first;
    }
    CacheEntry& entry = it->second;
    if (entry.busy) {
        // The cached copy is in use further up the stack: lend a private one.
        auto owned = std::make_unique<Statement>(db_, sql);
        // Taken before the move, because the order in which the arguments below are evaluated is
        // not fixed.
        Statement* raw = owned.get();
        return StatementLease(raw, nullptr, std::move(owned));
    }
    // The lease keeps a pointer to this flag and clears it at its end. Map entries do not move
    // when others are added or erased, so the pointer stays valid.
    entry.busy = true;
    return StatementLease(entry.stmt.get(), &entry.busy, nullptr);
}

int64_t Connection::LastInsertRowid() const
{
    return sqlite3_last_insert_rowid(db_);
}

int Connection::Changes() const
{
    return sqlite3_changes(db_);
}

bool Connection::InTransaction() const
{
    // Autocommit is off while a transaction is open, including one started by an outermost
    // SAVEPOINT.
    return sqlite3_get_autocommit(db_) == 0;
}

int Connection::VariableLimit() const
{
    // A new limit of -1 leaves the setting unchanged and just returns it.
    return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

bool Connection::TableExists(const std::string& table)
{
    auto stmt = Cached("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    stmt->BindText(1, table);
    return stmt->Step();
}

std::vector<ColumnInfo> Connection::TableInfo(const std::string& table)
{
    auto stmt = Cached("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
    stmt->BindText(1, table);
    std::vector<ColumnInfo> columns;
    while (stmt->Step()) {
        ColumnInfo info;
        info.cid = static_cast<int>(stmt->ColumnInt64(0));
        info.name = stmt->ColumnText(1);
        info.type = stmt->ColumnText(2);
        info.notNull = stmt->ColumnInt64(3) != 0;
        // NULL here means the column has no DEFAULT clause, and defaultValue stays unset;
        // Matches() in the schema code compares exactly this presence.
        if (!stmt->ColumnIsNull(4)) {
            info.defaultValue = stmt->ColumnText(4);
        }
        info.pk = static_cast<int>(stmt->ColumnInt64(5));
        columns.push_back(std::move(info));
    }
    return columns;
}

std::vector<std::vector<std::string>> Connection::UniqueConstraints(const std::string& table)
{
    std::vector<std::string> indexes;
    {
        // Origin 'u' selects indexes made by UNIQUE constraints, leaving out those from CREATE
        // INDEX and primary keys. The inner block ends this lease before the indexes are examined.
        auto stmt = Cached("SELECT name FROM pragma_index_list(?1) WHERE origin = 'u' ORDER BY seq DESC");
        stmt->BindText(1, table);
        while (stmt->Step()) {
            indexes.push_back(stmt->ColumnText(0));
        }
    }
    std::vector<std::vector<std::string>> constraints;
    for (const std::string& index : indexes) {
        // The lease ends with each pass, so the next index reuses the same cached statement.
        // Ordering by seqno keeps the columns in their order within the constraint.
        auto stmt = Cached("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
        stmt->BindText(1, index);
        std::vector<std::string> columns;
        while (stmt->Step()) {
            columns.push_back(stmt->ColumnText(0));
        }
        constraints.push_back(std::move(columns));
    }
    return constraints;
}

std::vector<std::string> Connection::TableNames()
{
    auto stmt = Cached("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
    std::vector<std::string> names;
    while (stmt->Step()) {
        names.push_back(stmt->ColumnText(0));
    }
    return names;
}

// ---- Transaction ------------------------------------------------------------

Transaction::Transaction(Connection& connection) : connection_(connection)
{
    // IMMEDIATE takes the write lock at once, so a busy database is met
    // (and waited for) here rather than half-way through the body.
    connection_.Exec("BEGIN IMMEDIATE");
    active_ = true;
}

Transaction::~Transaction()
{
    if (active_) {
        try {
            Rollback();
        } catch (...) {
            // Nothing sensible is left to do in a destructor.
        }
    }
}

void Transaction::Commit()
{
    if (!active_) {
        throw std::logic_error("transaction is no longer active");
    }
    sqlite3* db = connection_.Raw();
    // Called directly so that the code and text of the failed COMMIT are captured before the
    // ROLLBACK below replaces them.
    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = ErrorText(db);
        // A busy COMMIT leaves the transaction open; end it here so that no
        // later statement can commit these writes after the failure.
        if (sqlite3_get_autocommit(db) == 0) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        // Cleared on failure too, so the destructor attempts no second rollback and another
        // Commit() throws logic_error.
        active_ = false;
        throw SqliteError(rc, message);
    }
    active_ = false;
}

void Transaction::Rollback()
{
    if (!active_) {
        return;
    }
    // Cleared before the ROLLBACK runs, so if that throws, the destructor does not try again.
    active_ = false;
    sqlite3* db = connection_.Raw();
    // SQLite may have rolled back by itself already (e.g. after SQLITE_FULL).
    if (sqlite3_get_autocommit(db) == 0) {
        connection_.Exec("ROLLBACK");
    }
}

// ---- WriteScope ---------------------------------------------------------------

WriteScope::WriteScope(Connection& connection) : connection_(connection)
{
    if (connection_.InTransaction()) {
        connection_.Exec("SAVEPOINT ov_write_scope");
        savepointOpen_ = true;
    } else {
        transaction_.emplace(connection_);
    }
}

WriteScope::~WriteScope()
{
    if (!savepointOpen_) {
        return;  // the transaction's own destructor rolls back
    }
    try {
        // SQLite may have rolled the whole transaction back already.
        if (connection_.InTransaction()) {
            // ROLLBACK TO undoes the writes but leaves the savepoint open, so it must be released
            // as well. With nested scopes both commands act on the innermost savepoint of that
            // name.
            connection_.Exec("ROLLBACK TO ov_write_scope; RELEASE ov_write_scope");
        }
    } catch (...) {
        // Nothing sensible is left to do in a destructor.
    }
}

void WriteScope::Commit()
{
    // transaction_ stays set after a commit, so a second call reaches Transaction::Commit(), which
    // throws logic_error.
    if (transaction_) {
        transaction_->Commit();
        return;
    }
    if (!savepointOpen_) {
        throw std::logic_error("write scope is no longer active");
    }
    // Releasing merges the writes into the caller's transaction, which still decides whether they
    // last. The flag is cleared only afterwards, so a failed release is rolled back by the
    // destructor.
    connection_.Exec("RELEASE ov_write_scope");
    savepointOpen_ = false;
}

}  // namespace ov::db
