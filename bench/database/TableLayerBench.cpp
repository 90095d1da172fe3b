// Writing and reading 10,000 rows of a 30-column record in one transaction,
// through the typed table layer and through hand-written prepared statements
// doing the same work. Counter "rows_per_s" is rows written and read back
// per second; compare the two benchmarks' values.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/Orm.h"

namespace {

// Two benchmarks push the same prepared rows into a scratch SQLite file and read them back: one
// through the typed storage object, the other through raw statements with numbered binds and
// columns. They share the row type, the table description, the row generator and the rate counter,
// so the difference between their figures lies in the access code. In each iteration the batch is
// inserted in one transaction, the table is read into a fresh vector, the row count is compared,
// and the table is emptied with the clock stopped. The schema has to exist before the first
// insert, and the emptying is what lets the next iteration expect the same count.
constexpr int kRows = 10000;

// One row: the id, 12 integers, 10 doubles, 6 texts and a blob, 30 columns together. A field added
// here also has to be added to WideTable, MakeRow, both SQL strings and the numbered bind and
// column calls, or the two benchmarks stop doing equal work.
struct Wide {
    // MakeRow leaves this at -1; the hand-written insert does not bind it, and only the read fills
    // it in.
    int id = -1;
    int i0 = 0;
    int i1 = 0;
    int i2 = 0;
    int i3 = 0;
    int i4 = 0;
    int i5 = 0;
    int i6 = 0;
    int i7 = 0;
    int i8 = 0;
    int i9 = 0;
    int i10 = 0;
    int i11 = 0;
    double d0 = 0.0;
    double d1 = 0.0;
    double d2 = 0.0;
    double d3 = 0.0;
    double d4 = 0.0;
    double d5 = 0.0;
    double d6 = 0.0;
    double d7 = 0.0;
    double d8 = 0.0;
    double d9 = 0.0;
    std::string t0;
    std::string t1;
    std::string t2;
    std::string t3;
    std::string t4;
    std::string t5;
    std::vector<uint8_t> blob;
};

// Pairs each column name with its member. The hand-written SQL names the same columns, so renaming
// one here breaks those statements. The return type is deduced because it depends on the column
// list, which is why the definition has to stand above its callers.
auto WideTable()
{
    using namespace ov::db;
    return ov::db::MakeTable<Wide>("wide", Column("id", &Wide::id, PrimaryKey()), Column("i0", &Wide::i0, Default(0)),
                                   Column("i1", &Wide::i1, Default(0)), Column("i2", &Wide::i2, Default(0)),
                                   Column("i3", &Wide::i3, Default(0)), Column("i4", &Wide::i4, Default(0)),
                                   Column("i5", &Wide::i5, Default(0)), Column("i6", &Wide::i6, Default(0)),
                                   Column("i7", &Wide::i7, Default(0)), Column("i8", &Wide::i8, Default(0)),
                                   Column("i9", &Wide::i9, Default(0)), Column("i10", &Wide::i10, Default(0)),
                                   Column("i11", &Wide::i11, Default(0)), Column("d0", &Wide::d0, Default(0.0)),
                                   Column("d1", &Wide::d1, Default(0.0)), Column("d2", &Wide::d2, Default(0.0)),
                                   Column("d3", &Wide::d3, Default(0.0)), Column("d4", &Wide::d4, Default(0.0)),
                                   Column("d5", &Wide::d5, Default(0.0)), Column("d6", &Wide::d6, Default(0.0)),
                                   Column("d7", &Wide::d7, Default(0.0)), Column("d8", &Wide::d8, Default(0.0)),
                                   Column("d9", &Wide::d9, Default(0.0)), Column("t0", &Wide::t0, Default("")),
                                   Column("t1", &Wide::t1, Default("")), Column("t2", &Wide::t2, Default("")),
                                   Column("t3", &Wide::t3, Default("")), Column("t4", &Wide::t4, Default("")),
                                   Column("t5", &Wide::t5, Default("")), Column("blob", &Wide::blob, Default("")));
}

// Fills a row from its index alone, so both benchmarks store identical data. For i = 3, i11 is 14,
// d9 is 3 * 0.5 + 9 = 10.5 and t5 is "text value 8".
Wide MakeRow(int i)
{
    Wide w;
    w.i0 = i + 0;
    w.i1 = i + 1;
    w.i2 = i + 2;
    w.i3 = i + 3;
    w.i4 = i + 4;
    w.i5 = i + 5;
    w.i6 = i + 6;
    w.i7 = i + 7;
    w.i8 = i + 8;
    w.i9 = i + 9;
    w.i10 = i + 10;
    w.i11 = i + 11;
    w.d0 = i * 0.5 + 0;
    w.d1 = i * 0.5 + 1;
    w.d2 = i * 0.5 + 2;
    w.d3 = i * 0.5 + 3;
    w.d4 = i * 0.5 + 4;
    w.d5 = i * 0.5 + 5;
    w.d6 = i * 0.5 + 6;
    w.d7 = i * 0.5 + 7;
    w.d8 = i * 0.5 + 8;
    w.d9 = i * 0.5 + 9;
    w.t0 = "text value " + std::to_string(i + 0);
    w.t1 = "text value " + std::to_string(i + 1);
    w.t2 = "text value " + std::to_string(i + 2);
    w.t3 = "text value " + std::to_string(i + 3);
    w.t4 = "text value " + std::to_string(i + 4);
    w.t5 = "text value " + std::to_string(i + 5);
    // Sixteen copies of the index's low byte: the cast wraps at 256, so row 300 holds bytes of 44.
    w.blob.assign(16, static_cast<uint8_t>(i));
    return w;
}

// Called before the timed loops, so building the strings and blobs is not measured.
std::vector<Wide> MakeRows()
{
    std::vector<Wide> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        rows.push_back(MakeRow(i));
    }
    return rows;
}

// A fresh database file in a directory of its own, removed afterwards.
class ScratchFile {
public:
    ScratchFile()
    {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string that ends in them.
        std::string pattern = (std::filesystem::temp_directory_path() / "ovbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        // Taken only after mkdtemp has succeeded, when the pattern holds the real directory name.
        dir_ = pattern;
    }
    // Removes the directory with whatever SQLite left beside the database file.
    ~ScratchFile() { std::filesystem::remove_all(dir_); }
    std::string Path() const { return (dir_ / "bench.db").string(); }

private:
    std::filesystem::path dir_;
};

// To be called after the loop, when the iteration count is final. kIsRate divides the total by the
// measured time: 20 iterations in 2 s give 20 * 10000 / 2 = 100,000 rows per second.
void ReportRows(benchmark::State& state)
{
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void BM_TableLayerWriteRead(benchmark::State& state)
{
    // Declared before the storage so that it is destroyed after it: the directory goes once the
    // storage object is gone.
    ScratchFile file;
    auto storage = ov::db::MakeStorage(file.Path(), WideTable());
    storage.Open();
    storage.SyncSchema();
    const std::vector<Wide> rows = MakeRows();
    for (auto _ : state) {
        // One transaction spans the whole batch, as BEGIN and COMMIT do in the hand-written
        // version; with a transaction per row, commits would dominate the figure.
        storage.RunTransaction([&] {
            for (const Wide& w : rows) {
                storage.Insert(w);
            }
            return true;
        });
        std::vector<Wide> back = storage.GetAll<Wide>();
        // Keeps the compiler from discarding the read because its result is otherwise barely used.
        benchmark::DoNotOptimize(back.data());
        if (back.size() != rows.size()) {
            state.SkipWithError("row count differs");
        }
        // Emptying the table is not part of the measured work, but without it the second iteration
        // would read 20,000 rows and fail the count check.
        state.PauseTiming();
        storage.RemoveAll<Wide>();
        state.ResumeTiming();
    }
    ReportRows(state);
}
BENCHMARK(BM_TableLayerWriteRead)->Unit(benchmark::kMillisecond);

// The pointer belongs to SQLite and lasts only until the statement moves on, so the text is
// copied. The length is asked for after the text, when it counts the UTF-8 bytes; a NULL column
// gives an empty string.
std::string ColumnText(sqlite3_stmt* stmt, int col)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))) : std::string();
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both become an
// empty vector.
std::vector<uint8_t> ColumnBlob(sqlite3_stmt* stmt, int col)
{
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, col));
    return data ? std::vector<uint8_t>(data, data + sqlite3_column_bytes(stmt, col)) : std::vector<uint8_t>();
}

// The same work written directly against SQLite's C API: the baseline.
void BM_HandWrittenWriteRead(benchmark::State& state)
{
    ScratchFile file;
    {
        // Same schema, created by the layer, so both write identical tables.
        auto storage = ov::db::MakeStorage(file.Path(), WideTable());
        storage.Open();
        storage.SyncSchema();
    }
    sqlite3* db = nullptr;
    sqlite3_open(file.Path().c_str(), &db);
    sqlite3_stmt* insert = nullptr;
    // Prepared once and reused for each row. It has 29 placeholders for 30 columns, since id is
    // left out.
    sqlite3_prepare_v2(db,
                       "INSERT INTO wide (i0, i1, i2, i3, i4, i5, i6, i7, i8, i9, i10, i11, d0, d1, d2, d3, d4, d5, "
                       "d6, d7, d8, d9, t0, t1, t2, t3, t4, t5, blob) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, i0, i1, i2, i3, i4, i5, i6, i7, i8, i9, i10, i11, d0, d1, d2, d3, d4, d5, d6, d7, "
                       "d8, d9, t0, t1, t2, t3, t4, t5, blob FROM wide",
                       -1, &select, nullptr);
    const std::vector<Wide> rows = MakeRows();
    for (auto _ : state) {
        // Takes the write lock at once instead of at the first insert.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const Wide& w : rows) {
            sqlite3_stmt* stmt = insert;
            // Bind positions count from 1 and follow the column order of the INSERT text.
            sqlite3_bind_int64(stmt, 1, w.i0);
            sqlite3_bind_int64(stmt, 2, w.i1);
            sqlite3_bind_int64(stmt, 3, w.i2);
            sqlite3_bind_int64(stmt, 4, w.i3);
            sqlite3_bind_int64(stmt, 5, w.i4);
            sqlite3_bind_int64(stmt, 6, w.i5);
            sqlite3_bind_int64(stmt, 7, w.i6);
            sqlite3_bind_int64(stmt, 8, w.i7);
            sqlite3_bind_int64(stmt, 9, w.i8);
            sqlite3_bind_int64(stmt, 10, w.i9);
            sqlite3_bind_int64(stmt, 11, w.i10);
            sqlite3_bind_int64(stmt, 12, w.i11);
            sqlite3_bind_double(stmt, 13, w.d0);
            sqlite3_bind_double(stmt, 14, w.d1);
            sqlite3_bind_double(stmt, 15, w.d2);
            sqlite3_bind_double(stmt, 16, w.d3);
            sqlite3_bind_double(stmt, 17, w.d4);
            sqlite3_bind_double(stmt, 18, w.d5);
            sqlite3_bind_double(stmt, 19, w.d6);
            sqlite3_bind_double(stmt, 20, w.d7);
            sqlite3_bind_double(stmt, 21, w.d8);
            sqlite3_bind_double(stmt, 22, w.d9);
            // SQLITE_TRANSIENT makes SQLite copy the bytes during the call; the explicit size
            // spares it a search for the terminator.
            sqlite3_bind_text(stmt, 23, w.t0.data(), static_cast<int>(w.t0.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 24, w.t1.data(), static_cast<int>(w.t1.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 25, w.t2.data(), static_cast<int>(w.t2.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 26, w.t3.data(), static_cast<int>(w.t3.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 27, w.t4.data(), static_cast<int>(w.t4.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 28, w.t5.data(), static_cast<int>(w.t5.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(stmt, 29, w.blob.data(), static_cast<int>(w.blob.size()), SQLITE_TRANSIENT);
            sqlite3_step(stmt);
            // A stepped statement has to be reset before it can be bound again. Reset keeps the
            // old bindings, but the next row overwrites all 29.
            sqlite3_reset(stmt);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        std::vector<Wide> back;
        sqlite3_stmt* stmt = select;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            Wide w;
            // Result columns count from 0 and id takes the first, so the other fields have the
            // same number here as in their bind call: blob is 29 in both.
            w.id = sqlite3_column_int(stmt, 0);
            w.i0 = sqlite3_column_int(stmt, 1);
            w.i1 = sqlite3_column_int(stmt, 2);
            w.i2 = sqlite3_column_int(stmt, 3);
            w.i3 = sqlite3_column_int(stmt, 4);
            w.i4 = sqlite3_column_int(stmt, 5);
            w.i5 = sqlite3_column_int(stmt, 6);
            w.i6 = sqlite3_column_int(stmt, 7);
            w.i7 = sqlite3_column_int(stmt, 8);
            w.i8 = sqlite3_column_int(stmt, 9);
            w.i9 = sqlite3_column_int(stmt, 10);
            w.i10 = sqlite3_column_int(stmt, 11);
            w.i11 = sqlite3_column_int(stmt, 12);
            w.d0 = sqlite3_column_double(stmt, 13);
            w.d1 = sqlite3_column_double(stmt, 14);
            w.d2 = sqlite3_column_double(stmt, 15);
            w.d3 = sqlite3_column_double(stmt, 16);
            w.d4 = sqlite3_column_double(stmt, 17);
            w.d5 = sqlite3_column_double(stmt, 18);
            w.d6 = sqlite3_column_double(stmt, 19);
            w.d7 = sqlite3_column_double(stmt, 20);
            w.d8 = sqlite3_column_double(stmt, 21);
            w.d9 = sqlite3_column_double(stmt, 22);
            w.t0 = ColumnText(stmt, 23);
            w.t1 = ColumnText(stmt, 24);
            w.t2 = ColumnText(stmt, 25);
            w.t3 = ColumnText(stmt, 26);
            w.t4 = ColumnText(stmt, 27);
            w.t5 = ColumnText(stmt, 28);
            w.blob = ColumnBlob(stmt, 29);
            // Moving hands over the strings and the blob without copying them; w is a new object
            // on the next pass.
            back.push_back(std::move(w));
        }
        // Rewinds the query so that the next iteration reads from the first row, and ends its read
        // before the DELETE below.
        sqlite3_reset(stmt);
        benchmark::DoNotOptimize(back.data());
        if (back.size() != rows.size()) {
            state.SkipWithError("row count differs");
        }
        state.PauseTiming();
        sqlite3_exec(db, "DELETE FROM wide", nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
    // Statements are finalized before the close, because sqlite3_close refuses a connection that
    // still has some open.
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
    ReportRows(state);
}
BENCHMARK(BM_HandWrittenWriteRead)->Unit(benchmark::kMillisecond);

}  // namespace
