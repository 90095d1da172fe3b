// Schema synchronisation with data preservation, on files made by raw SQL.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "TextRows.h"
#include "database/Orm.h"
#include "support/TempDir.h"

namespace {

using namespace ov::db;
using ov::test::QueryRows;

// Level and extra start at 0 here but default to 2.5 and 35 in RowTable, so a cell filled by the
// synchronisation is easy to recognise.
struct Row {
    int id = -1;
    std::string name;
    double level = 0;
    int extra = 0;
};

// Carries the UNIQUE pair for the tests about which constraints survive a synchronisation.
struct Night {
    int id = -1;
    int camera = -1;
    std::string key;
};

auto RowTable()
{
    return MakeTable<Row>("row", Column("id", &Row::id, PrimaryKey()), Column("name", &Row::name, Default("")),
                          Column("level", &Row::level, Default(2.5)), Column("extra", &Row::extra, Default(35)));
}

// The declared UNIQUE takes effect when the table is created from nothing. A table already in the
// file keeps its own constraints, even through a rebuild.
auto NightTable()
{
    return MakeTable<Night>("night", Column("id", &Night::id, PrimaryKey()),
                            Column("camera", &Night::camera, Default(-1)), Column("key", &Night::key, Default("")),
                            Unique(Col(&Night::camera), Col(&Night::key)));
}

// Names come in table order, so comparing the list also checks column positions.
std::vector<std::string> ColumnNames(Connection& c, const std::string& table)
{
    std::vector<std::string> names;
    for (const ColumnInfo& info : c.TableInfo(table)) {
        names.push_back(info.name);
    }
    return names;
}

class SchemaSyncTest : public ::testing::Test {
protected:
    // Runs `sql` on the file through a connection of its own, as an older
    // program would have left it.
    void Prepare(const std::string& sql)
    {
        // The connection is local, so the file is closed again before the test opens its storage
        // on it.
        Connection c(path);
        c.Exec(sql);
    }

    ov::test::TempDir dir;
    std::string path = (dir / "sync.db").string();
};

using Table2 = std::vector<std::vector<std::string>>;

// Row is declared first but created last: the synchronisation walks the tables from the last
// declared to the first. The results are keyed by table name, so callers need not know that order.
TEST_F(SchemaSyncTest, NewFileGetsEveryTableAndVisitsThemInReverseOrder)
{
    auto storage = MakeStorage(path, RowTable(), NightTable());
    storage.Open();
    std::vector<std::string> order;
    sqlite3_trace_v2(
        storage.Conn().Raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* x) {
            std::string sql = static_cast<const char*>(x);
            // A search that may only match at position 0 is a prefix test. Cutting at the first "
            // (" then leaves just the statement head with the table name.
            if (sql.rfind("CREATE TABLE", 0) == 0) {
                static_cast<std::vector<std::string>*>(ctx)->push_back(sql.substr(0, sql.find(" (")));
            }
            return 0;
        },
        &order);
    auto results = storage.SyncSchema();
    sqlite3_trace_v2(storage.Conn().Raw(), 0, nullptr, nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"CREATE TABLE \"night\"", "CREATE TABLE \"row\""}));
    EXPECT_EQ(results.at("row"), SyncResult::kNewTableCreated);
    // The second run over the same file finds nothing left to do, so synchronising at every start
    // is harmless.
    EXPECT_EQ(storage.SyncSchema().at("night"), SyncResult::kAlreadyInSync);
}

TEST_F(SchemaSyncTest, MissingColumnIsAddedWithItsDefaultAndRowsStay)
{
    Prepare(
        "CREATE TABLE row (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL DEFAULT '', "
        "level REAL NOT NULL DEFAULT 2.5);"
        "INSERT INTO row VALUES (1, 'a', 7.0), (5, 'b', 8.0);");
    // Only extra is missing and the other columns agree with the declaration, so it can be added
    // in place. Keys 1 and 5 keep their gap, and both rows get 35.
    auto storage = MakeStorage(path, RowTable());
    storage.Open();
    EXPECT_EQ(storage.SyncSchema().at("row"), SyncResult::kNewColumnsAdded);
    EXPECT_EQ(QueryRows(storage.Conn(), "SELECT id, name, level, extra FROM row ORDER BY id"),
              (Table2{{"1", "a", "7.0", "35"}, {"5", "b", "8.0", "35"}}));
    EXPECT_EQ(storage.Get<Row>(5).extra, 35);
}

TEST_F(SchemaSyncTest, UndeclaredColumnIsDroppedAndTheRestKept)
{
    Prepare(
        "CREATE TABLE row (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL DEFAULT '', "
        "old TEXT NOT NULL DEFAULT 'x', level REAL NOT NULL DEFAULT 2.5, extra INTEGER NOT NULL DEFAULT 35);"
        "INSERT INTO row VALUES (3, 'keep', 'gone', 1.5, 4);");
    auto storage = MakeStorage(path, RowTable());
    storage.Open();
    EXPECT_EQ(storage.SyncSchema().at("row"), SyncResult::kOldColumnsRemoved);
    EXPECT_EQ(ColumnNames(storage.Conn(), "row"), (std::vector<std::string>{"id", "name", "level", "extra"}));
    // Selecting * shows that the values right of the dropped column did not shift: level still
    // holds 1.5 and extra 4.
    EXPECT_EQ(QueryRows(storage.Conn(), "SELECT * FROM row"), (Table2{{"3", "keep", "1.5", "4"}}));
}

TEST_F(SchemaSyncTest, MismatchRebuildsCopyingSharedColumnsAndFillingDefaults)
{
    struct Case {
        const char* what;
        const char* create;
    };
    // Each table also lacks extra. That alone would only add a column, so these cases show that a
    // mismatch in an existing column takes precedence and forces the rebuild.
    const Case cases[] = {
        {"nullable column",
         "CREATE TABLE row (id INTEGER PRIMARY KEY NOT NULL, name TEXT DEFAULT '', "
         "level REAL NOT NULL DEFAULT 1)"},
        {"column without default",
         "CREATE TABLE row (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
         "level REAL NOT NULL DEFAULT 1)"},
        {"key on another column",
         "CREATE TABLE row (id INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL DEFAULT '' "
         "PRIMARY KEY, level REAL NOT NULL DEFAULT 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one path. The previous storage was destroyed at the end of its
        // iteration, so its file can be deleted here.
        std::filesystem::remove(path);
        Prepare(std::string(c.create) + "; INSERT INTO row (id, name, level) VALUES (4, 'kept', 9.5)");
        auto storage = MakeStorage(path, RowTable());
        storage.Open();
        // SQLite may read a double-quoted name that matches no column as a string. Copying a
        // missing extra column by its quoted name would thus store the word itself, so the copy
        // has to be limited to columns that the old table has.
        EXPECT_EQ(storage.SyncSchema().at("row"), SyncResult::kDroppedAndRecreated);
        // "extra" did not exist: its default, never its own name as text.
        EXPECT_EQ(QueryRows(storage.Conn(), "SELECT id, name, level, extra, typeof(extra) FROM row"),
                  (Table2{{"4", "kept", "9.5", "35", "integer"}}));
        EXPECT_EQ(storage.SyncSchema().at("row"), SyncResult::kAlreadyInSync);
        // The rebuild works through a second table of this name, which must be gone afterwards.
        EXPECT_FALSE(storage.Conn().TableExists("row_ov_rebuild"));
    }
}

TEST_F(SchemaSyncTest, RebuildTurnsNullCellsIntoTheDefault)
{
    Prepare(
        "CREATE TABLE row (id INTEGER PRIMARY KEY NOT NULL, name TEXT, level REAL NOT NULL DEFAULT 1,"
        " extra INTEGER NOT NULL DEFAULT 35);"
        "INSERT INTO row (id, name, level) VALUES (1, NULL, 3.0), (2, 'b', 4.0);");
    auto storage = MakeStorage(path, RowTable());
    storage.Open();
    // The nullable name column forces a rebuild into a NOT NULL column. A straight copy of row 1
    // would be refused, so its NULL is replaced by the declared default, the empty string.
    storage.SyncSchema();
    EXPECT_EQ(QueryRows(storage.Conn(), "SELECT id, name, level FROM row ORDER BY id"),
              (Table2{{"1", "", "3.0"}, {"2", "b", "4.0"}}));
}

TEST_F(SchemaSyncTest, ExistingTableKeepsItsConstraints)
{
    Prepare(
        "CREATE TABLE night (id INTEGER PRIMARY KEY NOT NULL, camera INTEGER NOT NULL DEFAULT -1);"
        "INSERT INTO night (camera) VALUES (1), (1);");
    auto storage = MakeStorage(path, NightTable());
    storage.Open();
    // Both old rows have camera 1 and receive the same empty key. Enforcing the declared UNIQUE
    // would therefore fail on data that was valid before.
    EXPECT_EQ(storage.SyncSchema().at("night"), SyncResult::kNewColumnsAdded);
    const auto sql = QueryRows(storage.Conn(), "SELECT sql FROM sqlite_master WHERE name='night'")[0][0];
    EXPECT_EQ(sql.find("UNIQUE"), std::string::npos) << sql;
    // Without the constraint the same pair can be stored twice.
    Night n;
    n.camera = 1;
    n.key = "k";
    storage.Insert(n);
    storage.Insert(n);
    // Two rows from the old file plus two identical new ones.
    EXPECT_EQ(storage.Count<Night>(), 4);
}

TEST_F(SchemaSyncTest, RebuildKeepsTheOldTablesConstraints)
{
    struct Case {
        const char* what;
        const char* create;
        const char* rows;
        const char* unique;  // the rebuilt table's UNIQUE clause, "" for none
    };
    // In the last case the keys "a" and "b" differ, so the rows satisfy the constraint that is
    // carried over. The expected clause is the old one on key alone, not the declared pair.
    const Case cases[] = {
        // A nullable column forces a rebuild; the old table had no UNIQUE and
        // holds a duplicate pair, which the declared one would refuse.
        {"no constraint",
         "CREATE TABLE night (id INTEGER PRIMARY KEY NOT NULL, camera INTEGER, key TEXT NOT NULL "
         "DEFAULT '', old TEXT)",
         "(1, 1, 'a', 'x'), (2, 1, 'a', 'x')", ""},
        // The old UNIQUE covers an undeclared column, so SQLite refuses to
        // drop that column: the constraint goes with it.
        {"constraint over a dropped column",
         "CREATE TABLE night (id INTEGER PRIMARY KEY NOT NULL, camera INTEGER NOT NULL DEFAULT -1, key TEXT NOT "
         "NULL DEFAULT '', old TEXT NOT NULL DEFAULT '', UNIQUE (camera, key, old))",
         "(1, 1, 'a', 'x'), (2, 1, 'a', 'y')", ""},
        // An old constraint over declared columns is kept.
        {"own constraint",
         "CREATE TABLE night (id INTEGER PRIMARY KEY NOT NULL, camera INTEGER, key TEXT NOT NULL "
         "DEFAULT '' UNIQUE, old TEXT)",
         "(1, 1, 'a', 'x'), (2, 1, 'b', 'x')", "UNIQUE (\"key\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        Prepare(std::string(c.create) + "; INSERT INTO night (id, camera, key, old) VALUES " + c.rows);
        auto storage = MakeStorage(path, NightTable());
        storage.Open();
        EXPECT_EQ(storage.SyncSchema().at("night"), SyncResult::kDroppedAndRecreated);
        // Both rows must survive, including the duplicate pairs that the declared UNIQUE would
        // reject.
        EXPECT_EQ(QueryRows(storage.Conn(), "SELECT COUNT(*) FROM night")[0][0], "2");
        const auto sql = QueryRows(storage.Conn(), "SELECT sql FROM sqlite_master WHERE name='night'")[0][0];
        const auto at = sql.find("UNIQUE");
        // Takes the text from UNIQUE up to, but not including, the closing parenthesis of CREATE
        // TABLE. This relies on the constraint being the last item in the statement.
        EXPECT_EQ(at == std::string::npos ? std::string() : sql.substr(at, sql.size() - at - 1), c.unique) << sql;
        EXPECT_EQ(ColumnNames(storage.Conn(), "night"), (std::vector<std::string>{"id", "camera", "key"}));
        // The next start finds the table in line with its declaration.
        EXPECT_EQ(storage.SyncSchema().at("night"), SyncResult::kAlreadyInSync);
    }
}

TEST_F(SchemaSyncTest, FailedRebuildLeavesTheTableAsItWas)
{
    // The old UNIQUE allows any number of NULL cameras; the rebuild turns
    // them into the default, and the kept constraint refuses the copies.
    Prepare(
        "CREATE TABLE night (id INTEGER PRIMARY KEY NOT NULL, camera INTEGER, key TEXT NOT NULL DEFAULT '',"
        " UNIQUE (camera, key));"
        "INSERT INTO night (camera, key) VALUES (NULL, 'a'), (NULL, 'a');");
    // SQL treats NULLs as distinct in a UNIQUE constraint, so both old rows are valid. With the
    // default filled in, both become (-1, 'a') and collide during the copy.
    auto storage = MakeStorage(path, NightTable());
    storage.Open();
    EXPECT_THROW(storage.SyncSchema(), SqliteError);
    // The NULLs are still there, so the whole rebuild was rolled back and not just the failing
    // row.
    EXPECT_EQ(QueryRows(storage.Conn(), "SELECT id, camera, key FROM night"),
              (Table2{{"1", "NULL", "a"}, {"2", "NULL", "a"}}));
    EXPECT_FALSE(storage.Conn().TableExists("night_ov_rebuild"));
    // An open transaction left behind would swallow later writes on this connection.
    EXPECT_FALSE(storage.Conn().InTransaction());
}

}  // namespace
