// The typed table layer against real temporary SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "TextRows.h"
#include "database/Orm.h"
#include "support/TempDir.h"

namespace {

using namespace ov::db;
using ov::test::QueryRows;

// The in-class initialisers differ from several column defaults in ItemTable (weight 0.0 against
// 1.5, flag false against true, group 0 against -1). A cell written from a member can therefore be
// told from one that SQLite filled in.
struct Item {
    // The -1 marks a record that is not stored yet. Insert does not write it: the tests insert
    // records with id -1 and get keys 1, 2 and so on from SQLite.
    int id = -1;
    std::string name;
    double weight = 0.0;
    bool flag = false;
    uint32_t count = 0;
    float ratio = 0.0f;
    std::vector<uint8_t> data;
    int group = 0;  // "group" is an SQL keyword
};

// A record whose column goes through accessors.
class Setting {
public:
    int id = -1;
    int GetLevel() const { return level_; }
    void SetLevel(int level) { level_ = level; }

private:
    int level_ = 0;
};

// The camera and key members together form the UNIQUE pair declared in PairTable, which the ignore
// and constraint tests rely on.
struct Pair {
    int id = -1;
    int camera = -1;
    std::string key;
    std::string state;
};

// Binds each member to a column. The order here is the column order of the created table, so the
// expected list in DeclaredTableHasTheGoldenColumns must change with it. A default lands in the
// schema and applies when an insert leaves the column out, not when the member merely holds its
// initial value.
auto ItemTable()
{
    return MakeTable<Item>("item", Column("id", &Item::id, PrimaryKey()), Column("name", &Item::name, Default("")),
                           Column("weight", &Item::weight, Default(1.5)), Column("flag", &Item::flag, Default(true)),
                           Column("count", &Item::count, Default(0)), Column("ratio", &Item::ratio, Default(0.25f)),
                           Column("data", &Item::data, Default("")), Column("group", &Item::group, Default(-1)));
}

// The level column has no member pointer, so reading a row goes through the setter and writing one
// through the getter. Conditions and selections refer to the column by the getter.
auto SettingTable()
{
    return MakeTable<Setting>("setting", Column("id", &Setting::id, PrimaryKey()),
                              Column("level", &Setting::GetLevel, &Setting::SetLevel, Default(7)));
}

// Unique is a table constraint and follows the columns it covers. State defaults to "Open" while
// Pair::state starts empty, which shows whether a column was left out of an insert.
auto PairTable()
{
    return MakeTable<Pair>("pair", Column("id", &Pair::id, PrimaryKey()), Column("camera", &Pair::camera, Default(-1)),
                           Column("key", &Pair::key, Default("")), Column("state", &Pair::state, Default("Open")),
                           Unique(Col(&Pair::camera), Col(&Pair::key)));
}

// Open has to come first, because there is no connection to synchronise over before it. Tests that
// need an unopened storage or a foreign schema call MakeStorage themselves instead.
auto OpenStorage(const std::string& path)
{
    auto storage = MakeStorage(path, ItemTable(), SettingTable(), PairTable());
    storage.Open();
    storage.SyncSchema();
    return storage;
}

// Flattens each column to name|type|notNull|default|pk so that a whole table compares as a list of
// strings. The default is SQL text: an empty string default shows as two quotes, while a column
// without one shows as NULL. The weight column gives "weight|REAL|1|1.5|0".
std::vector<std::string> Describe(Connection& c, const std::string& table)
{
    std::vector<std::string> out;
    for (const ColumnInfo& info : c.TableInfo(table)) {
        out.push_back(info.name + "|" + info.type + "|" + (info.notNull ? "1" : "0") + "|" +
                      info.defaultValue.value_or("NULL") + "|" + std::to_string(info.pk));
    }
    return out;
}

// GoogleTest builds a new fixture for every test, so each one starts without a database file. The
// storages are locals of the test bodies and are destroyed before the directory object.
class OrmTest : public ::testing::Test {
protected:
    ov::test::TempDir dir;
    // Computed from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string path = (dir / "test.db").string();
};

TEST_F(OrmTest, DeclaredTableHasTheGoldenColumns)
{
    auto storage = OpenStorage(path);
    const std::vector<std::string> expected = {
        "id|INTEGER|1|NULL|1", "name|TEXT|1|''|0",    "weight|REAL|1|1.5|0", "flag|INTEGER|1|1|0",
        "count|INTEGER|1|0|0", "ratio|REAL|1|0.25|0", "data|BLOB|1|''|0",    "group|INTEGER|1|-1|0",
    };
    EXPECT_EQ(Describe(storage.Conn(), "item"), expected);
    EXPECT_EQ(Describe(storage.Conn(), "setting"),
              (std::vector<std::string>{"id|INTEGER|1|NULL|1", "level|INTEGER|1|7|0"}));
    // The column information does not show table constraints, so the UNIQUE clause is looked up in
    // the CREATE statement that SQLite keeps in sqlite_master.
    auto sql = QueryRows(storage.Conn(), "SELECT sql FROM sqlite_master WHERE name='pair'");
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_NE(sql[0][0].find("UNIQUE (\"camera\", \"key\")"), std::string::npos) << sql[0][0];
}

TEST_F(OrmTest, DeclaringTouchesNoFileUntilOpen)
{
    auto storage = MakeStorage(path, ItemTable());
    EXPECT_FALSE(std::filesystem::exists(path));
    // Asking for the connection before Open is a usage error and throws, rather than opening the
    // file on demand.
    EXPECT_THROW(storage.Conn(), std::logic_error);
    storage.Open();
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(OrmTest, OpenFailureCarriesSqliteCode)
{
    // SQLite creates a missing file but not a missing directory, which makes this open fail on
    // every platform.
    auto storage = MakeStorage((dir / "missing" / "x.db").string(), ItemTable());
    try {
        storage.Open();
        FAIL() << "open of a path in a missing directory succeeded";
    } catch (const SqliteError& e) {
        // The low byte of an extended SQLite result code is the primary code. Masking keeps the
        // check true whether or not the connection reports extended codes.
        EXPECT_EQ(e.Code() & 0xff, SQLITE_CANTOPEN);
        EXPECT_NE(std::string(e.what()).find("unable to open"), std::string::npos) << e.what();
    }
}

TEST_F(OrmTest, InsertReturnsRowidAndRoundTripsEveryType)
{
    auto storage = OpenStorage(path);
    Item item;
    item.name = "it's \"quoted\"";
    item.weight = -2.25;
    item.flag = true;
    // Above the largest signed 32-bit value, 2147483647. A trip through a signed int would bring
    // it back as -294967296.
    item.count = 4000000000u;
    // 0.75 and -2.25 have exact binary forms, so the comparisons below can use plain equality.
    item.ratio = 0.75f;
    // The leading zero byte would cut the data short if it were handled as a C string, and 255
    // would suffer if bytes were taken as signed.
    item.data = {0, 1, 2, 255};
    item.group = 9;
    EXPECT_EQ(storage.Insert(item), 1);
    // The same record goes in twice and gets a second key, so Insert lets SQLite choose the key
    // and ignores the record's own.
    EXPECT_EQ(storage.Insert(item), 2);

    Item back = storage.Get<Item>(2);
    EXPECT_EQ(back.id, 2);
    EXPECT_EQ(back.name, item.name);
    EXPECT_EQ(back.weight, item.weight);
    EXPECT_TRUE(back.flag);
    EXPECT_EQ(back.count, item.count);
    EXPECT_EQ(back.ratio, item.ratio);
    EXPECT_EQ(back.data, item.data);
    EXPECT_EQ(back.group, 9);

    // An empty byte vector stays an empty blob, not NULL.
    item.data.clear();
    const int64_t id = storage.Insert(item);
    EXPECT_TRUE(storage.Get<Item>(id).data.empty());
    // Get alone cannot tell the two apart, since a NULL blob also reads as an empty vector. The
    // storage class is therefore asked for directly; this is the third insert, hence id 3.
    EXPECT_EQ(QueryRows(storage.Conn(), "SELECT typeof(data) FROM item WHERE id=3")[0][0], "blob");
}

// The key column is a plain INTEGER PRIMARY KEY without AUTOINCREMENT, so SQLite hands out the
// largest existing key plus one. With 1 and 2 stored and 2 removed, the next key is 2 again. Code
// that remembers keys of removed rows must allow for that.
TEST_F(OrmTest, KeysAreReusedAfterTheLargestIsRemoved)
{
    auto storage = OpenStorage(path);
    Item item;
    storage.Insert(item);
    EXPECT_EQ(storage.Insert(item), 2);
    EXPECT_TRUE(storage.Remove<Item>(2));
    // Remove reports whether a row was deleted, so a key that is already gone gives false and no
    // exception.
    EXPECT_FALSE(storage.Remove<Item>(2));
    EXPECT_EQ(storage.Insert(item), 2);
}

TEST_F(OrmTest, GetterSetterColumnRoundTrips)
{
    auto storage = OpenStorage(path);
    Setting s;
    s.SetLevel(42);
    const int64_t id = storage.Insert(s);
    EXPECT_EQ(storage.Get<Setting>(id).GetLevel(), 42);
    // The element type of the result follows the getter's return type, so this is a vector of int
    // although SQLite integers are 64 bits wide.
    EXPECT_EQ(storage.Select(Col(&Setting::GetLevel), Where(Col(&Setting::id) == id)), std::vector<int>{42});
    storage.UpdateAll(Set(Col(&Setting::GetLevel), 5), Where(Col(&Setting::id) == id));
    EXPECT_EQ(storage.Get<Setting>(id).GetLevel(), 5);
}

TEST_F(OrmTest, GetOfMissingKeyThrowsNotFoundAndGetOptionalIsEmpty)
{
    auto storage = OpenStorage(path);
    // Absence is an ordinary result for GetOptional and an error for Get; which one to call
    // depends on whether the row must exist.
    EXPECT_FALSE(storage.GetOptional<Item>(5).has_value());
    try {
        storage.Get<Item>(5);
        FAIL();
    } catch (const NotFoundError& e) {
        EXPECT_EQ(e.code().value(), static_cast<int>(OrmErrc::kNotFound));
        // The message carries the quoted table name, so a log line shows which lookup failed.
        EXPECT_NE(std::string(e.what()).find("\"item\""), std::string::npos) << e.what();
    }
}

TEST_F(OrmTest, ReplaceWritesTheGivenKeyAndUpdateWritesTheWholeRow)
{
    auto storage = OpenStorage(path);
    Item item;
    item.id = 10;
    item.name = "first";
    // Unlike Insert, Replace writes the record's own key. The second call with key 10 takes the
    // place of the first row, so the count stays at 1.
    storage.Replace(item);
    item.name = "second";
    storage.Replace(item);
    EXPECT_EQ(storage.Count<Item>(), 1);
    EXPECT_EQ(storage.Get<Item>(10).name, "second");

    item.name = "third";
    item.weight = 8;
    EXPECT_TRUE(storage.Update(item));
    EXPECT_EQ(storage.Get<Item>(10).name, "third");
    EXPECT_EQ(storage.Get<Item>(10).weight, 8);
    item.id = 11;
    // Update finds its row by the record's key. No row 11 exists, so nothing matches and the
    // result is false.
    EXPECT_FALSE(storage.Update(item));

    // Updating a key moves the row.
    storage.UpdateAll(Set(Col(&Item::id), 20), Where(Col(&Item::id) == 10));
    EXPECT_FALSE(storage.GetOptional<Item>(10));
    EXPECT_EQ(storage.Get<Item>(20).name, "third");
}

TEST_F(OrmTest, InsertOrIgnoreNamesColumnsAndRespectsUnique)
{
    auto storage = OpenStorage(path);
    Pair p;
    p.camera = 3;
    p.key = "2026-01-01";
    // Leaves out id and state, so SQLite picks the key and state comes from the schema. Had state
    // been written from the record, it would be the empty string.
    const auto named = Columns(Col(&Pair::camera), Col(&Pair::key));
    EXPECT_TRUE(storage.InsertOrIgnore(p, named));
    // The same camera and key collide with the stored row. The conflict is swallowed and shows
    // only as false.
    EXPECT_FALSE(storage.InsertOrIgnore(p, named));
    // Columns not named take their defaults.
    EXPECT_EQ(storage.Get<Pair>(1).state, "Open");
    // A plain insert of the same pair breaks the constraint.
    try {
        storage.Insert(p);
        FAIL();
    } catch (const SqliteError& e) {
        // A UNIQUE violation has the extended code 2067, and 2067 & 0xff is 19, the primary
        // constraint code.
        EXPECT_EQ(e.Code() & 0xff, SQLITE_CONSTRAINT);
    }
    // Naming the key writes it.
    p.id = 9;
    // A new key text avoids the UNIQUE conflict, which would otherwise hide whether the given id
    // was written.
    p.key = "other";
    EXPECT_TRUE(storage.InsertOrIgnore(p, Columns(Col(&Pair::id), Col(&Pair::camera), Col(&Pair::key))));
    EXPECT_TRUE(storage.GetOptional<Pair>(9));
}

// Weight runs against the id (row 1 weighs 10, row 10 weighs 1), so ordering by weight cannot be
// mistaken for ordering by key. Groups are i % 3: group 1 holds 1, 4, 7, 10, group 2 holds 2, 5, 8
// and group 0 holds 3, 6, 9.
TEST_F(OrmTest, GetAllFiltersOrdersAndPages)
{
    auto storage = OpenStorage(path);
    for (int i = 1; i <= 10; ++i) {
        Item item;
        item.name = "n" + std::to_string(i);
        item.weight = 11 - i;
        item.group = i % 3;
        storage.Insert(item);
    }
    struct Case {
        const char* what;
        std::vector<Item> rows;
        std::vector<int> ids;
    };
    // The queries run while this array is built, and the loop below only compares. Cases without
    // OrderBy expect key order, which SQLite gives here by scanning the table. An empty IN list
    // matches no row, and a negative offset counts as 0. With two keys, group 2 comes first and
    // its ids then ascend: 2, 5, 8.
    const Case cases[] = {
        {"=", storage.GetAll<Item>(Where(Col(&Item::group) == 1)), {1, 4, 7, 10}},
        {"<>", storage.GetAll<Item>(Where(Col(&Item::group) != 0 && Col(&Item::id) > 6)), {7, 8, 10}},
        {"< <=", storage.GetAll<Item>(Where(Col(&Item::id) < 3 || Col(&Item::id) <= 1)), {1, 2}},
        {">=", storage.GetAll<Item>(Where(Col(&Item::weight) >= 9.0)), {1, 2}},
        {"IN", storage.GetAll<Item>(Where(In(Col(&Item::id), std::vector<int>{2, 5, 99}))), {2, 5}},
        {"NOT IN",
         storage.GetAll<Item>(Where(NotIn(Col(&Item::id), std::vector<int>{1, 2, 3, 4, 5, 6, 7}))),
         {8, 9, 10}},
        {"empty IN", storage.GetAll<Item>(Where(In(Col(&Item::id), std::vector<int>{}))), {}},
        {"order desc", storage.GetAll<Item>(OrderBy(Col(&Item::weight)), Limit(3)), {10, 9, 8}},
        {"two keys", storage.GetAll<Item>(OrderBy(Col(&Item::group)).Desc().Then(Col(&Item::id)), Limit(3)), {2, 5, 8}},
        {"offset", storage.GetAll<Item>(OrderBy(Col(&Item::id)), Limit(3, 3)), {4, 5, 6}},
        {"negative offset", storage.GetAll<Item>(OrderBy(Col(&Item::id)), Limit(2, -4)), {1, 2}},
        {"text", storage.GetAll<Item>(Where(Col(&Item::name) == "n10")), {10}},
    };
    for (const Case& c : cases) {
        // Ids are collected in result order and not sorted, so a wrong order fails as well as a
        // wrong set.
        std::vector<int> ids;
        for (const Item& item : c.rows) {
            ids.push_back(item.id);
        }
        EXPECT_EQ(ids, c.ids) << c.what;
    }
}

TEST_F(OrmTest, SelectCountGroupByAndAggregates)
{
    auto storage = OpenStorage(path);
    for (int i = 1; i <= 7; ++i) {
        Item item;
        item.group = i % 2;
        item.weight = i;
        storage.Insert(item);
    }
    EXPECT_EQ(storage.Count<Item>(), 7);
    EXPECT_EQ(storage.Count<Item>(Where(Col(&Item::group) == 1)), 4);

    // Each result row becomes a tuple typed by its expressions: counts are int64_t, and MaxOf is
    // optional because SQL gives NULL for a maximum over no values. Odd rows 1, 3, 5, 7 form group
    // 1 with count 4 and maximum 7; even rows 2, 4, 6 form group 0 with count 3 and maximum 6.
    auto groups = storage.Select(Columns(Col(&Item::group), CountOf(Col(&Item::id)), MaxOf(Col(&Item::weight))),
                                 GroupBy(Col(&Item::group)), OrderBy(Col(&Item::group)));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], std::make_tuple(0, int64_t{3}, std::optional<double>(6.0)));
    EXPECT_EQ(groups[1], std::make_tuple(1, int64_t{4}, std::optional<double>(7.0)));

    auto top = storage.Select(Col(&Item::id), OrderBy(Col(&Item::id)).Desc(), Limit(1));
    EXPECT_EQ(top, std::vector<int>{7});
    storage.RemoveAll<Item>();
    // An aggregate without GROUP BY returns one row even for an empty table. The result therefore
    // has one element, and that element is empty.
    EXPECT_EQ(storage.Select(MaxOf(Col(&Item::id))), std::vector<std::optional<int>>{std::nullopt});
}

TEST_F(OrmTest, UpdateAllAndRemoveAllMatchTheirCondition)
{
    auto storage = OpenStorage(path);
    for (int i = 0; i < 6; ++i) {
        Item item;
        item.group = i % 3;
        storage.Insert(item);
    }
    // Several Set arguments go into one UPDATE, and the return value is the number of rows
    // matched. Six rows over i % 3 put two in each group.
    EXPECT_EQ(
        storage.UpdateAll(Set(Col(&Item::name), "x"), Set(Col(&Item::flag), false), Where(Col(&Item::group) == 2)), 2);
    EXPECT_EQ(storage.Count<Item>(Where(Col(&Item::name) == "x" && Col(&Item::flag) == false)), 2);
    EXPECT_EQ(storage.RemoveAll<Item>(Where(Col(&Item::group) == 0)), 2);
    EXPECT_EQ(storage.Count<Item>(), 4);
}

TEST_F(OrmTest, JoinThroughConditionOnTwoTables)
{
    auto storage = OpenStorage(path);
    Pair p;
    p.camera = 4;
    p.key = "k";
    const int64_t pairId = storage.Insert(p);
    Item item;
    item.group = static_cast<int>(pairId);
    storage.Insert(item);
    item.group = 99;
    storage.Insert(item);
    // Naming a Pair column in the condition brings that table into the query, while the result
    // still holds only Item records. The row with group 99 has no matching pair and drops out.
    auto rows = storage.GetAll<Item>(Where(Col(&Item::group) == Col(&Pair::id) && Col(&Pair::camera) == 4));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].group, pairId);
}

TEST_F(OrmTest, KeywordColumnRoundTrips)
{
    auto storage = OpenStorage(path);
    Item item;
    item.group = 12;
    storage.Insert(item);
    EXPECT_EQ(storage.Select(Col(&Item::group), Where(Col(&Item::group) == 12)), std::vector<int>{12});
    // Reads the column with hand-written quoting, independent of the names the table layer
    // generates.
    EXPECT_EQ(QueryRows(storage.Conn(), "SELECT \"group\" FROM item")[0][0], "12");
}

TEST_F(OrmTest, DamagedCellsReadAsSaneValues)
{
    // A table another program made without NOT NULL, holding NULLs, texts in
    // numeric columns and numbers the members cannot take. Read without a
    // synchronisation, which would have rebuilt it.
    {
        // The block closes this connection before the storage opens the same file.
        Connection c(path);
        c.Exec(
            "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, weight REAL, flag INTEGER, count INTEGER,"
            " ratio REAL, data BLOB, \"group\" INTEGER);"
            "INSERT INTO item VALUES (1, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
            " (2, x'00ff', 'heavy', 'yes', -5, 1e300, 'text', 1e20),"
            " (3, 42, '2.5', 7, 5000000000, -1e300, 7, -9000000000);");
    }
    auto storage = MakeStorage(path, ItemTable(), SettingTable(), PairTable());
    storage.Open();
    const std::vector<Item> rows = storage.GetAll<Item>(OrderBy(Col(&Item::id)));
    ASSERT_EQ(rows.size(), 3u);

    // A NULL cell reads as the type's zero or empty value, not as the column default: weight gives
    // 0.0 and not 1.5.
    EXPECT_EQ(rows[0].name, "");
    EXPECT_EQ(rows[0].weight, 0.0);
    EXPECT_FALSE(rows[0].flag);
    EXPECT_EQ(rows[0].count, 0u);
    EXPECT_TRUE(rows[0].data.empty());

    // The length is spelled out because building the string from the literal alone would stop at
    // its leading zero byte.
    EXPECT_EQ(rows[1].name, std::string("\0\xff", 2));
    EXPECT_EQ(rows[1].weight, 0.0);  // text that is no number
    EXPECT_FALSE(rows[1].flag);
    // An unsigned 32-bit cell reads as the configuration file reads such a
    // value: a signed 32-bit number modulo 2^32.
    EXPECT_EQ(rows[1].count, 4294967291u);
    // 1e300 does not fit a float. It is clamped to the largest finite value, since infinity would
    // be refused when the row is written back.
    EXPECT_EQ(rows[1].ratio, std::numeric_limits<float>::max());
    EXPECT_EQ(rows[1].data, (std::vector<uint8_t>{'t', 'e', 'x', 't'}));
    // SQLite keeps 1e20 as a real even in an INTEGER column, as it has no exact 64-bit form;
    // reading it into an int clamps it.
    EXPECT_EQ(rows[1].group, std::numeric_limits<int>::max());

    EXPECT_EQ(rows[2].name, "42");
    EXPECT_EQ(rows[2].weight, 2.5);
    EXPECT_TRUE(rows[2].flag);
    // 5000000000 is above the 32-bit range and stops at the maximum. Plain truncation would give
    // 705032704.
    EXPECT_EQ(rows[2].count, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(rows[2].ratio, -std::numeric_limits<float>::max());
    // A BLOB column converts nothing, so the cell holds the integer 7. Read as bytes it becomes
    // its decimal text, one character long.
    EXPECT_EQ(rows[2].data, (std::vector<uint8_t>{'7'}));
    EXPECT_EQ(rows[2].group, std::numeric_limits<int>::min());

    // Such a row can be written back: every value read is finite.
    EXPECT_TRUE(storage.Update(rows[1]));
}

// SQLite turns a bound NaN into NULL, which would surface as a puzzling NOT NULL error. The check
// comes earlier and names the table and column.
TEST_F(OrmTest, NonFiniteValuesAreRefusedNamingTheColumn)
{
    auto storage = OpenStorage(path);
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        Item item;
        item.weight = bad;
        try {
            storage.Insert(item);
            FAIL() << "non-finite weight was written";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("\"item\".\"weight\""), std::string::npos) << e.what();
        }
    }
    Item item;
    item.ratio = std::nanf("");
    EXPECT_THROW(storage.Insert(item), std::invalid_argument);
    // The table is empty, so no row would be updated. The throw shows that the value itself is
    // checked, whatever the condition matches.
    EXPECT_THROW(storage.UpdateAll(Set(Col(&Item::weight), std::nan(""))), std::invalid_argument);
    EXPECT_EQ(storage.Count<Item>(), 0);
}

TEST_F(OrmTest, EveryValueIsBoundNeverSpliced)
{
    auto storage = OpenStorage(path);
    std::vector<std::string> statements;
    // The statement trace passes the SQL text with its parameters unexpanded, so a bound value
    // never shows up in it and a spliced one would. The callback is a plain C function pointer and
    // cannot capture, hence the vector travels through the context pointer.
    sqlite3_trace_v2(
        storage.Conn().Raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* x) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(static_cast<const char*>(x));
            return 0;
        },
        &statements);
    const std::string hostile = "x'); DROP TABLE item; --";
    Item item;
    item.name = hostile;
    const int64_t id = storage.Insert(item);
    storage.Update(storage.Get<Item>(id));
    storage.GetAll<Item>(Where(Col(&Item::name) == hostile || In(Col(&Item::name), std::vector<std::string>{hostile})));
    storage.UpdateAll(Set(Col(&Item::name), hostile), Where(Col(&Item::name) == hostile));
    storage.Count<Item>(Where(Col(&Item::name) != hostile));
    // The appended "2" makes the condition match nothing, so the row survives for the last check.
    storage.RemoveAll<Item>(Where(Col(&Item::name) == hostile + "2"));
    // The trace must be off before the vector goes out of scope: it is destroyed before the
    // storage, whose connection would still hold a pointer to it.
    sqlite3_trace_v2(storage.Conn().Raw(), 0, nullptr, nullptr);

    // Without this, a trace that recorded nothing would let the loop below pass.
    ASSERT_FALSE(statements.empty());
    for (const std::string& sql : statements) {
        EXPECT_EQ(sql.find("DROP"), std::string::npos) << sql;
    }
    EXPECT_EQ(storage.Get<Item>(id).name, hostile);
}

TEST_F(OrmTest, InListsLongerThanTheVariableLimitAreSplit)
{
    auto storage = OpenStorage(path);
    // A small limit keeps the test quick; the splitting is the same.
    sqlite3_limit(storage.Conn().Raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 50);
    // One transaction means one commit in place of 300.
    storage.RunTransaction([&] {
        for (int i = 0; i < 300; ++i) {
            Item item;
            item.group = i % 2;
            storage.Insert(item);
        }
        return true;
    });
    std::vector<int> ids;
    for (int i = 1; i <= 400; i += 2) {
        ids.push_back(i);  // 1, 3, ..., 399: 150 of them exist
    }
    // The list now has 201 values, so the two copies of 1 lie far enough apart to fall into
    // different pieces. Unless repeats are removed first, row 1 would be returned and counted
    // twice.
    ids.push_back(1);  // a repeat must not count twice
    const auto in = In(Col(&Item::id), ids);
    // Row i + 1 has group i % 2, so odd ids have group 0 and the extra condition removes nothing.
    // A condition joined by AND can be repeated for each piece without changing the combined
    // result.
    EXPECT_EQ(storage.GetAll<Item>(Where(in && Col(&Item::group) == 0)).size(), 150u);
    EXPECT_EQ(storage.Count<Item>(Where(in)), 150);
    EXPECT_EQ(storage.Select(Col(&Item::id), Where(in)).size(), 150u);
    EXPECT_EQ(storage.UpdateAll(Set(Col(&Item::name), "odd"), Where(in)), 150);
    EXPECT_EQ(storage.RemoveAll<Item>(Where(in)), 150);
    EXPECT_EQ(storage.Count<Item>(), 150);

    // Splitting would change the answer of these: refused, not wrong.
    EXPECT_THROW(storage.GetAll<Item>(Where(in), Limit(5)), std::invalid_argument);
    // With OR, row 2 would match in every piece and come back several times. A limit is refused
    // for a similar reason, as it would apply to each piece separately.
    EXPECT_THROW(storage.GetAll<Item>(Where(in || Col(&Item::id) == 2)), std::invalid_argument);
    // A piece of NOT IN excludes only its own ids, so the other pieces would let those rows back
    // in. A short NOT IN list, which fits in one statement, is accepted.
    EXPECT_THROW(storage.GetAll<Item>(Where(NotIn(Col(&Item::id), ids))), std::invalid_argument);
}

TEST_F(OrmTest, StatementCacheStaysBounded)
{
    auto storage = OpenStorage(path);
    std::vector<int> ids;
    for (int i = 0; i < 300; ++i) {
        ids.push_back(i);  // every length is a new SQL text
        // The table is empty, so the count is 0 for any list; only the number of distinct
        // statements matters here.
        EXPECT_EQ(storage.Count<Item>(Where(In(Col(&Item::id), ids))), 0);
    }
    EXPECT_LE(storage.Conn().CachedCount(), Connection::kMaxCachedStatements);
}

TEST_F(OrmTest, TransactionRollsBackOnExceptionAndOnFalse)
{
    auto storage = OpenStorage(path);
    // The explicit return type is needed because a body that only throws would be deduced as void,
    // while RunTransaction decides on a bool.
    EXPECT_THROW(storage.RunTransaction([&]() -> bool {
        storage.Insert(Item{});
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    EXPECT_FALSE(storage.RunTransaction([&] {
        storage.Insert(Item{});
        return false;
    }));
    {
        // The guard rolls back in its destructor when Commit was not called, so leaving the block
        // by any route undoes the insert.
        auto tx = storage.BeginTransaction();
        storage.Insert(Item{});
    }  // not committed
    EXPECT_EQ(storage.Count<Item>(), 0);
    EXPECT_FALSE(storage.Conn().InTransaction());
    EXPECT_TRUE(storage.RunTransaction([&] {
        storage.Insert(Item{});
        return true;
    }));
    EXPECT_EQ(storage.Count<Item>(), 1);
}

TEST_F(OrmTest, FailedCommitIsReportedAndCommitsNothingLater)
{
    auto storage = OpenStorage(path);
    // Fifty milliseconds of waiting are enough, since the reader never lets go during the commit.
    storage.Conn().SetBusyTimeout(50);
    // Another connection holds a read lock, so COMMIT cannot get its
    // exclusive lock and fails busy.
    Connection reader(path);
    // A plain BEGIN takes no lock yet. The read lock comes with the first Step and lasts while the
    // statement and its transaction stay open.
    reader.Exec("BEGIN");
    Statement read = reader.Prepare("SELECT COUNT(*) FROM item");
    ASSERT_TRUE(read.Step());

    auto tx = storage.BeginTransaction();
    storage.Insert(Item{});
    try {
        tx.Commit();
        FAIL() << "commit succeeded under a read lock";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.Code() & 0xff, SQLITE_BUSY);
    }
    // SQLite keeps the transaction open after a busy COMMIT. Commit has to roll back before it
    // throws, or the next write would silently join the old transaction.
    EXPECT_FALSE(tx.Active());
    EXPECT_FALSE(storage.Conn().InTransaction());
    // The reader must release its lock first, or the later insert would fail busy as well.
    read.Reset();
    reader.Exec("COMMIT");

    // A later write in autocommit mode must not carry the failed insert.
    Item later;
    later.name = "later";
    storage.Insert(later);
    EXPECT_EQ(storage.Count<Item>(), 1);
    // Read through the second connection, which sees only what was really committed.
    EXPECT_EQ(QueryRows(reader, "SELECT name FROM item"), (std::vector<std::vector<std::string>>{{"later"}}));
}

TEST_F(OrmTest, RawQueryBindsParameters)
{
    auto storage = OpenStorage(path);
    for (int i = 0; i < 5; ++i) {
        Item item;
        item.weight = i * 10.0;
        storage.Insert(item);
    }
    std::vector<std::pair<int64_t, int64_t>> buckets;
    // Weights 10, 20, 30 and 40 pass the bound parameter. Divided by 20 and truncated they fall
    // into buckets 0, 1, 1 and 2, which gives counts 1, 2 and 1.
    storage.Query(
        "SELECT CAST(weight / 20 AS INTEGER) AS b, COUNT(id) FROM item WHERE weight >= ?1 GROUP BY b "
        "ORDER BY b",
        {Value(10.0)}, [&](const Statement& s) { buckets.emplace_back(s.ColumnInt64(0), s.ColumnInt64(1)); });
    EXPECT_EQ(buckets, (std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, 2}, {2, 1}}));

    // A record read from a hand-written join through the table's own column list.
    const auto& table = storage.TableOf<Item>();
    std::vector<Item> rows;
    storage.Query("SELECT " + table.SelectList() + " FROM \"item\" WHERE \"item\".\"id\" = ?1", {Value(int64_t{2})},
                  [&](const Statement& s) {
                      Item item;
                      // The 0 is the index of the record's first column in the result. ReadRow
                      // takes the columns in SelectList order from there, so a query that selects
                      // other columns first must pass a higher index.
                      table.ReadRow(s, 0, item);
                      rows.push_back(item);
                  });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].weight, 10.0);
}

}  // namespace
