#pragma once

// The project's typed table layer over SQLite. A record type is mapped to a
// table by declaring its columns (bound to members or getter/setter pairs);
// a storage holds the declared tables and one connection, and reaches every
// table through its record type:
//
//   auto storage = MakeStorage(path,
//       MakeTable<Meteor>("meteor", Column("id", &Meteor::id, PrimaryKey()),
//                                   Column("camid", &Meteor::camid, Default(0)), ...));
//   storage.Open();
//   storage.SyncSchema();
//   int64_t id = storage.Insert(meteor);
//   auto rows = storage.GetAll<Meteor>(Where(Col(&Meteor::camid) == 3), OrderBy(Col(&Meteor::eventTime)));
//
// Every column is NOT NULL; the key is the first column, an INTEGER PRIMARY
// KEY (the row id). Values are always bound as parameters; identifiers come
// only from the declarations and are double-quoted. Failures throw
// SqliteError (a std::system_error with SQLite's result code), NotFoundError
// for a missing key, std::invalid_argument for values the layer refuses.
//
// Threading: one thread at a time per storage; callers serialise their use.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <typeindex>
#include <vector>

#include "database/OrmColumns.h"
#include "database/OrmExpr.h"
#include "database/Schema.h"
#include "database/Sqlite.h"

namespace ov::db {

// One declared table of record type T, with its SQL prepared once.
template <class T>
class Table {
public:
    using Record = T;

    const std::string& Name() const { return schema_.name; }
    const TableSchema& Schema() const { return schema_; }
    const std::vector<std::shared_ptr<const ColumnBase<T>>>& ColumnsOf() const { return columns_; }
    const ColumnBase<T>* KeyColumn() const { return keyIndex_ < 0 ? nullptr : columns_[keyIndex_].get(); }
    int KeyIndex() const { return keyIndex_; }

    // The declared column bound to `key`, or null.
    const ColumnBase<T>* Find(const ColumnKey& key) const
    {
        for (const auto& column : columns_) {
            if (column->key == key) {
                return column.get();
            }
        }
        return nullptr;
    }

    // "t"."a", "t"."b", ... in declaration order.
    const std::string& SelectList() const { return selectList_; }

    // Reads one row whose declared columns start at `firstCol`.
    void ReadRow(const Statement& stmt, int firstCol, T& object) const
    {
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            columns_[i]->Read(stmt, firstCol + static_cast<int>(i), object);
        }
    }

    std::string insertSql;   // every column but the key
    std::string replaceSql;  // every column, key included
    std::string updateSql;   // every column but the key, by key
    std::string getSql;      // one row by key
    std::string removeSql;   // one row by key

    template <class U, class... Args>
    friend Table<U> MakeTable(std::string name, Args... args);

private:
    template <class Access>
    void Add(const ColumnDecl<Access>& decl)
    {
        static_assert(std::is_base_of_v<typename RecordOf<Access>::type, T>, "column of another record");
        auto column = std::make_shared<BoundColumn<T, Access>>(decl.access);
        column->schema.name = decl.name;
        column->schema.type = FieldTraits<typename Access::Type>::kType;
        column->schema.primaryKey = decl.primaryKey;
        column->schema.defaultSql = decl.defaultSql;
        column->key = decl.access.Key();
        column->qualifiedName = QuoteIdentifier(schema_.name) + "." + QuoteIdentifier(decl.name);
        columns_.push_back(std::move(column));
    }
    template <class... Refs>
    void Add(const UniqueOption<Refs...>& unique)
    {
        std::apply([&](const auto&... ref) { (uniqueKeys_.push_back(ref.key), ...); }, unique.columns);
    }

    template <class Access>
    struct RecordOf;
    template <class C, class M>
    struct RecordOf<MemberAccess<C, M>> {
        using type = C;
    };
    template <class C, class R, class S>
    struct RecordOf<AccessorAccess<C, R, S>> {
        using type = C;
    };

    void Finish();

    TableSchema schema_;
    std::vector<std::shared_ptr<const ColumnBase<T>>> columns_;
    std::vector<ColumnKey> uniqueKeys_;
    int keyIndex_ = -1;
    std::string selectList_;
};

// MakeTable<Record>("name", Column(...)..., [Unique(Col(...), ...)])
template <class T, class... Args>
Table<T> MakeTable(std::string name, Args... args)
{
    Table<T> table;
    table.schema_.name = std::move(name);
    (table.Add(args), ...);
    table.Finish();
    return table;
}

template <class T>
void Table<T>::Finish()
{
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        schema_.columns.push_back(columns_[i]->schema);
        if (columns_[i]->schema.primaryKey) {
            if (i != 0 || columns_[i]->schema.type != SqlType::kInteger) {
                throw std::logic_error("table " + schema_.name + ": the key must be the first, INTEGER column");
            }
            keyIndex_ = 0;
        }
    }
    for (const ColumnKey& key : uniqueKeys_) {
        const ColumnBase<T>* column = Find(key);
        if (!column) {
            throw std::logic_error("table " + schema_.name + ": UNIQUE names an undeclared column");
        }
        schema_.unique.push_back(column->schema.name);
    }

    const std::string table = QuoteIdentifier(schema_.name);
    std::string allNames, allParams, restNames, restParams, assignments;
    int rest = 0;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const std::string name = QuoteIdentifier(columns_[i]->schema.name);
        const std::string sep = i ? ", " : "";
        selectList_ += sep + columns_[i]->qualifiedName;
        allNames += sep + name;
        allParams += sep + "?" + std::to_string(i + 1);
        if (static_cast<int>(i) == keyIndex_) {
            continue;
        }
        const std::string restSep = rest ? ", " : "";
        ++rest;
        restNames += restSep + name;
        restParams += restSep + "?" + std::to_string(rest);
        assignments += restSep + name + " = ?" + std::to_string(rest);
    }
    insertSql = rest ? "INSERT INTO " + table + " (" + restNames + ") VALUES (" + restParams + ")"
                     : "INSERT INTO " + table + " DEFAULT VALUES";
    replaceSql = "INSERT OR REPLACE INTO " + table + " (" + allNames + ") VALUES (" + allParams + ")";
    if (keyIndex_ >= 0) {
        const std::string key = QuoteIdentifier(columns_[keyIndex_]->schema.name);
        updateSql = "UPDATE " + table + " SET " + assignments + " WHERE " + key + " = ?" + std::to_string(rest + 1);
        getSql = "SELECT " + selectList_ + " FROM " + table + " WHERE " + key + " = ?1";
        removeSql = "DELETE FROM " + table + " WHERE " + key + " = ?1";
    }
}

// SQL text and parameters of a rendered expression or query.
struct RenderedSql {
    std::string sql;
    std::vector<Value> params;
};

// Where a referenced column lives.
struct ResolvedColumn {
    std::string table;   // table name, unquoted
    std::string column;  // column name, unquoted
};

using ColumnResolver = std::function<ResolvedColumn(const ColumnKey&)>;

// Plan for one chunk of an oversized IN list: which list and which slice.
struct InChunk {
    const InList* list = nullptr;                // the list being split
    const std::vector<Value>* values = nullptr;  // its distinct values
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Appends `expr` as SQL with qualified column names; collects its values.
// `tables` receives every table the expression references.
void RenderExpr(const Expr& expr, const ColumnResolver& resolve, RenderedSql& out, std::vector<std::string>* tables,
                const InChunk* chunk = nullptr);

// Number of parameters `expr` binds, IN lists included.
std::size_t CountParams(const Expr& expr);

// The positive top-level IN list with the most values, or null.
const InList* LargestChunkableIn(const Expr& expr);

// The values of `list` without repeats, in a stable order.
std::vector<Value> DistinctValues(const std::vector<Value>& values);

// A storage of declared tables over one SQLite file.
template <class... Tables>
class Storage {
public:
    // Declares the storage; touches no file until Open().
    explicit Storage(std::string path, Tables... tables) : path_(std::move(path)), tables_(std::move(tables)...) {}

    // Opens (creating) the file and keeps the connection until destruction.
    void Open()
    {
        if (!connection_) {
            connection_ = std::make_unique<Connection>(path_);
        }
    }

    Connection& Conn() const
    {
        if (!connection_) {
            throw std::logic_error("database storage is not open");
        }
        return *connection_;
    }

    template <class T>
    const Table<T>& TableOf() const
    {
        return std::get<Table<T>>(tables_);
    }
    template <class T>
    const std::string& TableName() const
    {
        return TableOf<T>().Name();
    }

    // Every declared table, in declaration order.
    std::vector<const TableSchema*> Schemas() const
    {
        std::vector<const TableSchema*> out;
        std::apply([&](const auto&... table) { (out.push_back(&table.Schema()), ...); }, tables_);
        return out;
    }

    // Brings every table in line with its declaration, keeping rows; tables
    // are visited in reverse declaration order.
    std::map<std::string, SyncResult> SyncSchema()
    {
        std::map<std::string, SyncResult> results;
        auto schemas = Schemas();
        for (auto it = schemas.rbegin(); it != schemas.rend(); ++it) {
            results[(*it)->name] = SyncTable(Conn(), **it);
        }
        return results;
    }

    // ---- Writes ----------------------------------------------------------------

    // Inserts every column but the key; the database assigns the key, which
    // is returned.
    template <class T>
    int64_t Insert(const T& object)
    {
        const Table<T>& table = TableOf<T>();
        auto stmt = Conn().Cached(table.insertSql);
        int index = 0;
        for (std::size_t i = 0; i < table.ColumnsOf().size(); ++i) {
            if (static_cast<int>(i) != table.KeyIndex()) {
                table.ColumnsOf()[i]->Bind(*stmt, ++index, object);
            }
        }
        stmt->Step();
        return Conn().LastInsertRowid();
    }

    // INSERT naming the given columns (the key only if listed); the others
    // take their defaults. Returns the new row id.
    template <class T, class... Items>
    int64_t Insert(const T& object, const ColumnsList<Items...>& columns)
    {
        InsertNamed(object, columns, "INSERT");
        return Conn().LastInsertRowid();
    }

    // INSERT OR IGNORE naming the given columns: nothing happens when the row
    // would break the key or a UNIQUE constraint. True when a row was added.
    template <class T, class... Items>
    bool InsertOrIgnore(const T& object, const ColumnsList<Items...>& columns)
    {
        InsertNamed(object, columns, "INSERT OR IGNORE");
        return Conn().Changes() > 0;
    }

    // Inserts the row with its key, replacing a row with the same key.
    template <class T>
    void Replace(const T& object)
    {
        const Table<T>& table = TableOf<T>();
        auto stmt = Conn().Cached(table.replaceSql);
        for (std::size_t i = 0; i < table.ColumnsOf().size(); ++i) {
            table.ColumnsOf()[i]->Bind(*stmt, static_cast<int>(i) + 1, object);
        }
        stmt->Step();
    }

    // Writes every column of the row with the record's key. True when the
    // row exists.
    template <class T>
    bool Update(const T& object)
    {
        const Table<T>& table = TableOf<T>();
        RequireKey(table);
        auto stmt = Conn().Cached(table.updateSql);
        int index = 0;
        for (std::size_t i = 0; i < table.ColumnsOf().size(); ++i) {
            if (static_cast<int>(i) != table.KeyIndex()) {
                table.ColumnsOf()[i]->Bind(*stmt, ++index, object);
            }
        }
        table.KeyColumn()->Bind(*stmt, index + 1, object);
        stmt->Step();
        return Conn().Changes() > 0;
    }

    // UPDATE of chosen columns: UpdateAll(Set(Col(&T::a), 1), ..., Where(...)).
    // Returns the number of rows changed.
    template <class... Clauses>
    int64_t UpdateAll(Clauses... clauses)
    {
        QueryOptions q = detail::Gather(std::move(clauses)...);
        if (q.sets.empty()) {
            throw std::invalid_argument("UpdateAll needs at least one Set");
        }
        const std::string table = Resolve(q.sets.front().column).table;
        int64_t changed = 0;
        RunChunked(q, [&](const InChunk* chunk) {
            RenderedSql out;
            out.sql = "UPDATE " + QuoteIdentifier(table) + " SET ";
            for (std::size_t i = 0; i < q.sets.size(); ++i) {
                const ResolvedColumn target = Resolve(q.sets[i].column);
                if (target.table != table) {
                    throw std::invalid_argument("UpdateAll sets columns of two tables");
                }
                out.sql += (i ? ", " : "") + QuoteIdentifier(target.column) + " = ";
                const std::size_t firstParam = out.params.size();
                RenderExpr(q.sets[i].value, Resolver(), out, nullptr);
                RefuseNonFinite(out, firstParam, table, target.column);
            }
            AppendWhere(q, out, nullptr, chunk);
            Execute(out);
            changed += Conn().Changes();
        });
        return changed;
    }

    // Deletes the row with `key`. True when there was one.
    template <class T>
    bool Remove(int64_t key)
    {
        const Table<T>& table = TableOf<T>();
        RequireKey(table);
        auto stmt = Conn().Cached(table.removeSql);
        stmt->BindInt64(1, key);
        stmt->Step();
        return Conn().Changes() > 0;
    }

    // DELETE of the rows matching Where(...) (all rows without one).
    template <class T, class... Clauses>
    int64_t RemoveAll(Clauses... clauses)
    {
        QueryOptions q = detail::Gather(std::move(clauses)...);
        int64_t removed = 0;
        RunChunked(q, [&](const InChunk* chunk) {
            RenderedSql out;
            out.sql = "DELETE FROM " + QuoteIdentifier(TableName<T>());
            AppendWhere(q, out, nullptr, chunk);
            Execute(out);
            removed += Conn().Changes();
        });
        return removed;
    }

    // ---- Reads -----------------------------------------------------------------

    // The row with `key`; NotFoundError when there is none.
    template <class T>
    T Get(int64_t key)
    {
        std::optional<T> row = GetOptional<T>(key);
        if (!row) {
            throw NotFoundError("no row with key " + std::to_string(key) + " in table " +
                                QuoteIdentifier(TableName<T>()));
        }
        return std::move(*row);
    }

    // The row with `key`, or nothing.
    template <class T>
    std::optional<T> GetOptional(int64_t key)
    {
        const Table<T>& table = TableOf<T>();
        RequireKey(table);
        auto stmt = Conn().Cached(table.getSql);
        stmt->BindInt64(1, key);
        if (!stmt->Step()) {
            return std::nullopt;
        }
        T object{};
        table.ReadRow(*stmt, 0, object);
        return object;
    }

    // Rows of T with optional Where, OrderBy and Limit. A condition may name
    // columns of other tables (a join: those tables join the FROM list).
    template <class T, class... Clauses>
    std::vector<T> GetAll(Clauses... clauses)
    {
        QueryOptions q = detail::Gather(std::move(clauses)...);
        const Table<T>& table = TableOf<T>();
        std::vector<T> rows;
        RunChunked(q, [&](const InChunk* chunk) {
            RenderedSql out;
            std::vector<std::string> tables{table.Name()};
            RenderedSql tail = RenderTail(q, &tables, chunk);
            out.sql = "SELECT " + table.SelectList() + " FROM " + FromList(tables) + tail.sql;
            out.params = std::move(tail.params);
            auto stmt = Conn().Cached(out.sql);
            BindAll(*stmt, out.params);
            while (stmt->Step()) {
                T object{};
                table.ReadRow(*stmt, 0, object);
                rows.push_back(std::move(object));
            }
        });
        return rows;
    }

    // Chosen columns or aggregates of the rows matching the clauses.
    // Select(Col(&T::a), ...) answers a list of values;
    // Select(Columns(Col(&T::a), CountOf(Col(&T::id))), GroupBy(...)) a list of tuples.
    template <class Item, class... Clauses>
    auto Select(const Item& item, Clauses... clauses)
    {
        QueryOptions q = detail::Gather(std::move(clauses)...);
        if constexpr (IsColumnsList<Item>::value) {
            using Row = typename IsColumnsList<Item>::Row;
            std::vector<Row> rows;
            std::vector<Expr> exprs;
            std::apply([&](const auto&... items) { (exprs.push_back(TraitsOf(items).ToExpr(items)), ...); },
                       item.items);
            RunSelect(exprs, q, [&](const Statement& stmt) {
                rows.push_back(ReadTuple<Row>(stmt, item.items, std::make_index_sequence<std::tuple_size_v<Row>>{}));
            });
            return rows;
        } else {
            using Traits = SelectItemTraits<Item>;
            std::vector<typename Traits::Result> rows;
            RunSelect({Traits::ToExpr(item)}, q, [&](const Statement& stmt) { rows.push_back(Traits::Read(stmt, 0)); });
            return rows;
        }
    }

    // COUNT(*) of the rows of T matching Where(...).
    template <class T, class... Clauses>
    int64_t Count(Clauses... clauses)
    {
        QueryOptions q = detail::Gather(std::move(clauses)...);
        int64_t total = 0;
        RunChunked(q, [&](const InChunk* chunk) {
            RenderedSql out;
            std::vector<std::string> tables{TableName<T>()};
            RenderedSql tail = RenderTail(q, &tables, chunk);
            out.sql = "SELECT COUNT(*) FROM " + FromList(tables) + tail.sql;
            auto stmt = Conn().Cached(out.sql);
            BindAll(*stmt, tail.params);
            if (stmt->Step()) {
                total += stmt->ColumnInt64(0);
            }
        });
        return total;
    }

    // ---- Raw SQL -----------------------------------------------------------------

    // Runs an SQL text whose identifiers are constants, binding `params` as
    // ?1, ?2, ...; calls `onRow` for each result row.
    template <class OnRow>
    void Query(const std::string& sql, const std::vector<Value>& params, OnRow&& onRow)
    {
        auto stmt = Conn().Cached(sql);
        BindAll(*stmt, params);
        while (stmt->Step()) {
            onRow(static_cast<const Statement&>(*stmt));
        }
    }

    // ---- Transactions --------------------------------------------------------------

    // A scoped transaction on the storage's connection.
    Transaction BeginTransaction() { return Transaction(Conn()); }
    // A transaction, or a savepoint inside the caller's open transaction.
    WriteScope BeginWriteScope() { return WriteScope(Conn()); }

    // Runs `body` (returning bool) in one transaction: true commits, false
    // rolls back; an exception rolls back and passes on. True when committed.
    template <class Body>
    bool RunTransaction(Body&& body)
    {
        Transaction transaction(Conn());
        if (!body()) {
            transaction.Rollback();
            return false;
        }
        transaction.Commit();
        return true;
    }

    // Where a referenced member's column lives; throws for an undeclared one.
    ResolvedColumn Resolve(const ColumnKey& key) const
    {
        std::optional<ResolvedColumn> found;
        std::apply(
            [&](const auto&... table) {
                (
                    [&] {
                        if (!found) {
                            if (const auto* column = table.Find(key)) {
                                found = ResolvedColumn{table.Name(), column->schema.name};
                            }
                        }
                    }(),
                    ...);
            },
            tables_);
        if (!found) {
            throw std::logic_error("condition names a member that no table declares");
        }
        return *found;
    }

private:
    template <class X>
    struct IsColumnsList : std::false_type {
    };
    template <class... Items>
    struct IsColumnsList<ColumnsList<Items...>> : std::true_type {
        using Row = std::tuple<typename SelectItemTraits<Items>::Result...>;
    };

    template <class X>
    static SelectItemTraits<X> TraitsOf(const X&)
    {
        return {};
    }

    template <class Row, class ItemsTuple, std::size_t... I>
    static Row ReadTuple(const Statement& stmt, const ItemsTuple&, std::index_sequence<I...>)
    {
        return Row{SelectItemTraits<std::tuple_element_t<I, ItemsTuple>>::Read(stmt, static_cast<int>(I))...};
    }

    template <class T>
    static void RequireKey(const Table<T>& table)
    {
        if (table.KeyIndex() < 0) {
            throw std::logic_error("table " + table.Name() + " has no key");
        }
    }

    ColumnResolver Resolver() const
    {
        return [this](const ColumnKey& key) { return Resolve(key); };
    }

    template <class T, class... Items>
    void InsertNamed(const T& object, const ColumnsList<Items...>& columns, const char* verb)
    {
        const Table<T>& table = TableOf<T>();
        std::vector<const ColumnBase<T>*> chosen;
        std::apply(
            [&](const auto&... item) {
                (
                    [&] {
                        const ColumnBase<T>* column = table.Find(item.key);
                        if (!column) {
                            throw std::logic_error("insert names a column of another table");
                        }
                        chosen.push_back(column);
                    }(),
                    ...);
            },
            columns.items);
        std::string names, params;
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            names += (i ? ", " : "") + QuoteIdentifier(chosen[i]->schema.name);
            params += (i ? ", ?" : "?") + std::to_string(i + 1);
        }
        auto stmt = Conn().Cached(std::string(verb) + " INTO " + QuoteIdentifier(table.Name()) + " (" + names +
                                  ") VALUES (" + params + ")");
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            chosen[i]->Bind(*stmt, static_cast<int>(i) + 1, object);
        }
        stmt->Step();
    }

    static void RefuseNonFinite(const RenderedSql& out, std::size_t from, const std::string& table,
                                const std::string& column)
    {
        for (std::size_t i = from; i < out.params.size(); ++i) {
            if (const double* d = std::get_if<double>(&out.params[i]); d && !std::isfinite(*d)) {
                throw std::invalid_argument("non-finite value for column " + QuoteIdentifier(table) + "." +
                                            QuoteIdentifier(column));
            }
        }
    }

    static void BindAll(Statement& stmt, const std::vector<Value>& params)
    {
        for (std::size_t i = 0; i < params.size(); ++i) {
            BindValue(stmt, static_cast<int>(i) + 1, params[i]);
        }
    }

    void Execute(const RenderedSql& out)
    {
        auto stmt = Conn().Cached(out.sql);
        BindAll(*stmt, out.params);
        stmt->Step();
    }

    static std::string FromList(const std::vector<std::string>& tables)
    {
        std::string sql;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            sql += (i ? ", " : "") + QuoteIdentifier(tables[i]);
        }
        return sql;
    }

    void AppendWhere(const QueryOptions& q, RenderedSql& out, std::vector<std::string>* tables,
                     const InChunk* chunk) const
    {
        if (q.where) {
            out.sql += " WHERE ";
            RenderExpr(*q.where, Resolver(), out, tables, chunk);
        }
    }

    // WHERE, GROUP BY, ORDER BY and LIMIT of a query, in SQL order.
    RenderedSql RenderTail(const QueryOptions& q, std::vector<std::string>* tables, const InChunk* chunk) const
    {
        RenderedSql out;
        AppendWhere(q, out, tables, chunk);
        for (std::size_t i = 0; i < q.groupBy.size(); ++i) {
            out.sql += i ? ", " : " GROUP BY ";
            RenderExpr(q.groupBy[i], Resolver(), out, tables);
        }
        for (std::size_t i = 0; i < q.orderBy.size(); ++i) {
            out.sql += i ? ", " : " ORDER BY ";
            RenderExpr(q.orderBy[i].expr, Resolver(), out, tables);
            out.sql += q.orderBy[i].descending ? " DESC" : " ASC";
        }
        if (q.limit) {
            out.sql += " LIMIT ? OFFSET ?";
            out.params.emplace_back(q.limit->count);
            out.params.emplace_back(q.limit->offset);
        }
        return out;
    }

    template <class OnRow>
    void RunSelect(const std::vector<Expr>& items, const QueryOptions& q, OnRow&& onRow)
    {
        RunChunked(q, [&](const InChunk* chunk) {
            RenderedSql head;
            std::vector<std::string> tables;
            for (std::size_t i = 0; i < items.size(); ++i) {
                head.sql += i ? ", " : "";
                RenderExpr(items[i], Resolver(), head, &tables);
            }
            RenderedSql tail = RenderTail(q, &tables, chunk);
            if (tables.empty()) {
                throw std::logic_error("select names no table");
            }
            // Placeholders are positional: the select list's values come first,
            // as in the SQL text.
            RenderedSql out;
            out.sql = "SELECT " + head.sql + " FROM " + FromList(tables) + tail.sql;
            out.params = std::move(head.params);
            out.params.insert(out.params.end(), tail.params.begin(), tail.params.end());
            auto stmt = Conn().Cached(out.sql);
            BindAll(*stmt, out.params);
            while (stmt->Step()) {
                onRow(static_cast<const Statement&>(*stmt));
            }
        });
    }

    // Runs `once(chunk)` once, or once per slice of the largest top-level IN
    // list when the query would bind more parameters than SQLite allows.
    template <class Once>
    void RunChunked(const QueryOptions& q, Once&& once)
    {
        std::size_t params = q.limit ? 2 : 0;
        if (q.where) {
            params += CountParams(*q.where);
        }
        for (const SetClause& set : q.sets) {
            params += CountParams(set.value);
        }
        for (const Expr& e : q.groupBy) {
            params += CountParams(e);
        }
        for (const OrderTerm& t : q.orderBy) {
            params += CountParams(t.expr);
        }
        const auto limit = static_cast<std::size_t>(Conn().VariableLimit());
        if (params <= limit) {
            once(nullptr);
            return;
        }
        const InList* largest = q.where ? LargestChunkableIn(*q.where) : nullptr;
        if (!largest) {
            throw std::invalid_argument("query binds more values than SQLite allows and has no IN list to split");
        }
        if (q.limit || !q.orderBy.empty() || !q.groupBy.empty()) {
            throw std::invalid_argument(
                "an IN list over SQLite's parameter limit cannot be split in an ordered, "
                "grouped or limited query");
        }
        // Distinct values make the slices select disjoint rows.
        const std::vector<Value> distinct = DistinctValues(largest->values);
        const std::size_t others = params - largest->values.size();
        if (others >= limit) {
            throw std::invalid_argument("query binds more values than SQLite allows");
        }
        const std::size_t step = limit - others;
        for (std::size_t begin = 0; begin < distinct.size(); begin += step) {
            const InChunk chunk{largest, &distinct, begin, std::min(begin + step, distinct.size())};
            once(&chunk);
        }
    }

    std::string path_;
    std::tuple<Tables...> tables_;
    std::unique_ptr<Connection> connection_;
};

template <class... Tables>
Storage<Tables...> MakeStorage(std::string path, Tables... tables)
{
    return Storage<Tables...>(std::move(path), std::move(tables)...);
}

}  // namespace ov::db
