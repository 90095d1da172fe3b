#pragma once

// Conditions and query clauses of the typed table layer. An expression is
// kept as SQL pieces, column references and bound values; it becomes SQL
// text only against a storage, which knows the column names. Values always
// travel as bound parameters, never as SQL text.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/OrmColumns.h"

namespace ov::db {

// `column IN (values...)`. A positive IN at the top level of a condition
// (reached through AND only) may be split into chunks when the values
// exceed SQLite's parameter limit.
struct InList {
    ColumnKey column;
    std::vector<Value> values;
    bool negated = false;
    bool chunkable = true;
};

using ExprPiece = std::variant<std::string, ColumnKey, Value, InList>;

struct Expr {
    std::vector<ExprPiece> pieces;
};

template <class X>
inline constexpr bool kIsExpr = std::is_same_v<X, Expr>;

namespace detail {

template <class X>
Expr ToExpr(const X& operand)
{
    if constexpr (kIsExpr<X>) {
        return operand;
    } else if constexpr (kIsColumnRef<X>) {
        return Expr{{operand.key}};
    } else {
        return Expr{{ToValue(operand)}};
    }
}

inline void Append(Expr& out, const Expr& in)
{
    out.pieces.insert(out.pieces.end(), in.pieces.begin(), in.pieces.end());
}

template <class L, class R>
Expr Binary(const L& left, const R& right, const char* op)
{
    Expr out{{std::string("(")}};
    Append(out, ToExpr(left));
    out.pieces.emplace_back(std::string(" ") + op + " ");
    Append(out, ToExpr(right));
    out.pieces.emplace_back(std::string(")"));
    return out;
}

template <class L, class R>
concept ComparisonOperands = kIsColumnRef<L> || kIsColumnRef<R> || kIsExpr<L> || kIsExpr<R>;

}  // namespace detail

template <class L, class R>
requires detail::ComparisonOperands<L, R> Expr operator==(const L& left, const R& right)
{
    return detail::Binary(left, right, "=");
}
template <class L, class R>
requires detail::ComparisonOperands<L, R> Expr operator!=(const L& left, const R& right)
{
    return detail::Binary(left, right, "<>");
}
template <class L, class R>
requires detail::ComparisonOperands<L, R> Expr operator<(const L& left, const R& right)
{
    return detail::Binary(left, right, "<");
}
template <class L, class R>
requires detail::ComparisonOperands<L, R> Expr operator<=(const L& left, const R& right)
{
    return detail::Binary(left, right, "<=");
}
template <class L, class R>
requires detail::ComparisonOperands<L, R> Expr operator>(const L& left, const R& right)
{
    return detail::Binary(left, right, ">");
}
template <class L, class R>
requires detail::ComparisonOperands<L, R> Expr operator>=(const L& left, const R& right)
{
    return detail::Binary(left, right, ">=");
}

inline Expr operator&&(const Expr& left, const Expr& right)
{
    return detail::Binary(left, right, "AND");
}

// An IN list under OR can no longer be split into chunks.
inline Expr operator||(const Expr& left, const Expr& right)
{
    Expr out = detail::Binary(left, right, "OR");
    for (ExprPiece& piece : out.pieces) {
        if (auto* in = std::get_if<InList>(&piece)) {
            in->chunkable = false;
        }
    }
    return out;
}

template <class C, class M, class Range>
Expr In(const ColumnRef<C, M>& column, const Range& values)
{
    InList in{column.key, {}, false, true};
    for (const auto& v : values) {
        in.values.push_back(ToValue(static_cast<const M&>(v)));
    }
    return Expr{{in}};
}

template <class C, class M, class Range>
Expr NotIn(const ColumnRef<C, M>& column, const Range& values)
{
    Expr out = In(column, values);
    auto& in = std::get<InList>(out.pieces.front());
    in.negated = true;
    in.chunkable = false;
    return out;
}

// ---- Clauses ---------------------------------------------------------------------

struct WhereClause {
    Expr condition;
};
inline WhereClause Where(Expr condition)
{
    return {std::move(condition)};
}

struct OrderTerm {
    Expr expr;
    bool descending = false;
};
struct OrderByClause {
    std::vector<OrderTerm> terms;
    OrderByClause& Asc()
    {
        terms.back().descending = false;
        return *this;
    }
    OrderByClause& Desc()
    {
        terms.back().descending = true;
        return *this;
    }
    // A further ordering term: OrderBy(a).Desc().Then(b).
    template <class X>
    OrderByClause& Then(const X& term)
    {
        terms.push_back({detail::ToExpr(term), false});
        return *this;
    }
};
template <class X>
OrderByClause OrderBy(const X& term)
{
    return OrderByClause{{{detail::ToExpr(term), false}}};
}

struct GroupByClause {
    std::vector<Expr> terms;
};
template <class... X>
GroupByClause GroupBy(const X&... terms)
{
    return {{detail::ToExpr(terms)...}};
}

// LIMIT count OFFSET offset; as in SQLite a negative count means no limit
// and a negative offset counts as none.
struct LimitClause {
    int64_t count = -1;
    int64_t offset = 0;
};
inline LimitClause Limit(int64_t count, int64_t offset = 0)
{
    return {count, offset};
}

// Assignment of an UpdateAll: SET column = value.
struct SetClause {
    ColumnKey column;
    Expr value;
};
template <class C, class M, class V>
SetClause Set(const ColumnRef<C, M>& column, const V& value)
{
    if constexpr (kIsColumnRef<V> || kIsExpr<V>) {
        return {column.key, detail::ToExpr(value)};
    } else {
        return {column.key, Expr{{ToValue(static_cast<const M&>(value))}}};
    }
}

// Everything a query may carry, gathered from its clause arguments.
struct QueryOptions {
    std::optional<Expr> where;
    std::vector<OrderTerm> orderBy;
    std::vector<Expr> groupBy;
    std::optional<LimitClause> limit;
    std::vector<SetClause> sets;
};

namespace detail {
inline void AddClause(QueryOptions& q, WhereClause c)
{
    q.where = std::move(c.condition);
}
inline void AddClause(QueryOptions& q, OrderByClause c)
{
    q.orderBy.insert(q.orderBy.end(), c.terms.begin(), c.terms.end());
}
inline void AddClause(QueryOptions& q, GroupByClause c)
{
    q.groupBy.insert(q.groupBy.end(), c.terms.begin(), c.terms.end());
}
inline void AddClause(QueryOptions& q, LimitClause c)
{
    q.limit = c;
}
inline void AddClause(QueryOptions& q, SetClause c)
{
    q.sets.push_back(std::move(c));
}
template <class... Clauses>
QueryOptions Gather(Clauses&&... clauses)
{
    QueryOptions q;
    (AddClause(q, std::forward<Clauses>(clauses)), ...);
    return q;
}
}  // namespace detail

// ---- Select items ------------------------------------------------------------------

// An SQL function of a column whose value is an integer, as a select item.
template <class C, class M>
struct CountItem {
    ColumnRef<C, M> column;
    const char* function;
};
// COUNT(column).
template <class C, class M>
CountItem<C, M> CountOf(const ColumnRef<C, M>& column)
{
    return {column, "COUNT"};
}
// LENGTH(column): bytes of a blob, characters of a text; NULL reads as 0.
template <class C, class M>
CountItem<C, M> LengthOf(const ColumnRef<C, M>& column)
{
    return {column, "LENGTH"};
}

// MAX(column); empty over no rows.
template <class C, class M>
struct AggregateItem {
    ColumnRef<C, M> column;
    const char* function;
};
template <class C, class M>
AggregateItem<C, M> MaxOf(const ColumnRef<C, M>& column)
{
    return {column, "MAX"};
}

// A select item: its SQL and how its value is read.
template <class X>
struct SelectItemTraits;

template <class C, class M>
struct SelectItemTraits<ColumnRef<C, M>> {
    using Result = M;
    static Expr ToExpr(const ColumnRef<C, M>& item) { return Expr{{item.key}}; }
    static Result Read(const Statement& stmt, int col) { return FieldTraits<M>::Read(stmt, col); }
};

template <class C, class M>
struct SelectItemTraits<CountItem<C, M>> {
    using Result = int64_t;
    static Expr ToExpr(const CountItem<C, M>& item)
    {
        return Expr{{std::string(item.function) + "(", item.column.key, std::string(")")}};
    }
    static Result Read(const Statement& stmt, int col) { return stmt.ColumnInt64(col); }
};

template <class C, class M>
struct SelectItemTraits<AggregateItem<C, M>> {
    using Result = std::optional<M>;
    static Expr ToExpr(const AggregateItem<C, M>& item)
    {
        return Expr{{std::string(item.function) + "(", item.column.key, std::string(")")}};
    }
    static Result Read(const Statement& stmt, int col)
    {
        if (stmt.ColumnIsNull(col)) {
            return std::nullopt;
        }
        return FieldTraits<M>::Read(stmt, col);
    }
};

// Several select items: Select(Columns(a, b, CountOf(c)), ...) answers tuples.
template <class... Items>
struct ColumnsList {
    std::tuple<Items...> items;
};
template <class... Items>
ColumnsList<Items...> Columns(Items... items)
{
    return {{items...}};
}

}  // namespace ov::db
