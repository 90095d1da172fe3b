/*
 * Turns condition trees into SQL text with a parallel list of parameters, and binds values to
 * statements. RenderExpr walks the pieces in order, resolving column keys to quoted names and
 * recording their tables. The other functions support splitting an oversized IN list: CountParams
 * sizes the query, LargestChunkableIn picks the list, DistinctValues prepares its slices, and
 * RenderExpr then runs once per slice.
 */
#include "database/Orm.h"

#include <set>

namespace ov::db {

void BindValue(Statement& stmt, int index, const Value& value)
{
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                stmt.BindNull(index);
            } else if constexpr (std::is_same_v<V, int64_t>) {
                stmt.BindInt64(index, v);
            } else if constexpr (std::is_same_v<V, double>) {
                stmt.BindDouble(index, v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                stmt.BindText(index, v);
            } else {
                stmt.BindBlob(index, v);
            }
        },
        value);
}

namespace {

void AddTable(std::vector<std::string>* tables, const std::string& table)
{
    // A null list means the caller needs no FROM list, as in UPDATE and DELETE. First-mention
    // order is kept, so a table seeded by the caller stays first.
    if (tables && std::find(tables->begin(), tables->end(), table) == tables->end()) {
        tables->push_back(table);
    }
}

std::string QualifiedName(const ResolvedColumn& column)
{
    return QuoteIdentifier(column.table) + "." + QuoteIdentifier(column.column);
}

void RenderIn(const InList& in, const ColumnResolver& resolve, RenderedSql& out, std::vector<std::string>* tables,
              const InChunk* chunk)
{
    const ResolvedColumn column = resolve(in.column);
    AddTable(tables, column.table);
    out.sql += '(';
    out.sql += QualifiedName(column);
    out.sql += in.negated ? " NOT IN (" : " IN (";
    // The list is matched by address, so the chunk must point into the very expression being
    // rendered; other lists are written whole.
    const bool split = chunk && chunk->list == &in;
    const std::vector<Value>& values = split ? *chunk->values : in.values;
    const std::size_t begin = split ? chunk->begin : 0;
    const std::size_t end = split ? chunk->end : values.size();
    for (std::size_t i = begin; i < end; ++i) {
        // Slice 2 to 4 gives "?, ?". An empty list gives "IN ()", which SQLite accepts as matching
        // nothing.
        out.sql += i == begin ? "?" : ", ?";
        out.params.push_back(values[i]);
    }
    out.sql += "))";
}

}  // namespace

void RenderExpr(const Expr& expr, const ColumnResolver& resolve, RenderedSql& out, std::vector<std::string>* tables,
                const InChunk* chunk)
{
    for (const ExprPiece& piece : expr.pieces) {
        if (const auto* text = std::get_if<std::string>(&piece)) {
            out.sql += *text;
        } else if (const auto* key = std::get_if<ColumnKey>(&piece)) {
            const ResolvedColumn column = resolve(*key);
            AddTable(tables, column.table);
            out.sql += QualifiedName(column);
        } else if (const auto* value = std::get_if<Value>(&piece)) {
            out.sql += "?";
            // Placeholders are unnumbered, so values must be pushed in the order their marks
            // appear in the text.
            out.params.push_back(*value);
        } else {
            RenderIn(std::get<InList>(piece), resolve, out, tables, chunk);
        }
    }
}

std::size_t CountParams(const Expr& expr)
{
    std::size_t count = 0;
    for (const ExprPiece& piece : expr.pieces) {
        if (std::holds_alternative<Value>(piece)) {
            ++count;
        } else if (const auto* in = std::get_if<InList>(&piece)) {
            // Repeats count too: RunChunked subtracts this same size to find the other parameters.
            count += in->values.size();
        }
    }
    return count;
}

const InList* LargestChunkableIn(const Expr& expr)
{
    const InList* largest = nullptr;
    for (const ExprPiece& piece : expr.pieces) {
        const auto* in = std::get_if<InList>(&piece);
        // NOT IN cannot be split, since a row excluded by one slice would pass another. On a tie
        // the first list wins.
        if (in && in->chunkable && !in->negated && (!largest || in->values.size() > largest->values.size())) {
            largest = in;
        }
    }
    return largest;
}

std::vector<Value> DistinctValues(const std::vector<Value>& values)
{
    std::set<Value> seen;
    std::vector<Value> out;
    out.reserve(values.size());
    for (const Value& value : values) {
        // Keeps first appearances in order: 3, 1, 3 becomes 3, 1.
        if (seen.insert(value).second) {
            out.push_back(value);
        }
    }
    return out;
}

}  // namespace ov::db
