// The meteor queries of the event database on a real file, with the
// events' files in a temporary output tree.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "TextRows.h"
#include "database/DataBase.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace ov;
namespace fs = std::filesystem;
using test::QueryRows;

class MeteorQueriesTest : public ::testing::Test {
protected:
    // Inserts a meteor at `time`; answers its id.
    int32_t AddMeteor(double time, int32_t showerState = -1, const std::string& code = "", int32_t camid = 0)
    {
        MeteorRecord m;
        m.eventTime = time;
        m.camid = camid;
        m.showerState = showerState;
        m.showerCode = code;
        m.showerIauNo = code.empty() ? -1 : static_cast<int32_t>(code[0]);
        return static_cast<int32_t>(db.Storage().Insert(m));
    }

    // Inserts a meteor whose files live under the output tree.
    int32_t AddEvent(const fs::path& picture, const std::string& video = "")
    {
        MeteorRecord m;
        m.eventTime = 1000;
        m.picture = picture.string();
        m.video = video;
        return static_cast<int32_t>(db.Storage().Insert(m));
    }

    std::vector<int32_t> Ids(const std::vector<std::shared_ptr<MeteorRecord>>& meteors)
    {
        std::vector<int32_t> ids;
        for (const auto& m : meteors) {
            ids.push_back(m->id);
        }
        return ids;
    }

    test::TempDir dir;
    std::string path = (dir / "events.db").string();
    DataBase db{path};
};

TEST_F(MeteorQueriesTest, MeteorAtTheEndOfTheRangeIsListedButNotBucketed)
{
    AddMeteor(100.0, 0);
    const int32_t atEnd = AddMeteor(200.0, 0);
    EXPECT_EQ(Ids(db.GetMeteors(100, 200, 1, 10)).back(), atEnd);
    EXPECT_EQ(db.CountMeteors(100, 200), 2);
    EXPECT_EQ(db.CountMeteorsByCam(100, 200, 0), 2);
    EXPECT_EQ(db.CountMeteorsByCam(100, 200, 1), 0);
    EXPECT_EQ(db.CountDailyMeteors(100, 200), (BucketSeries{{0, 1}}));
    EXPECT_EQ(db.CountHourlyMeteors(100, 200), (BucketSeries{{0, 1}}));
    EXPECT_EQ(db.GetRadiantTracks(100, 200).size(), 1u);
    const auto showers = db.CountMeteorShowers(100, 200);
    ASSERT_EQ(showers.size(), 1u);
    EXPECT_EQ(showers[0].count, 1u);
}

TEST_F(MeteorQueriesTest, BucketsStartAtWholeDaysAndHours)
{
    for (double t : {86399.9, 86400.0, 3599.5, 3600.0}) {
        AddMeteor(t);
    }
    EXPECT_EQ(db.CountDailyMeteors(0, 200000), (BucketSeries{{0, 3}, {86400, 1}}));
    EXPECT_EQ(db.CountHourlyMeteors(0, 200000), (BucketSeries{{0, 1}, {3600, 1}, {82800, 1}, {86400, 1}}));
}

TEST_F(MeteorQueriesTest, PagesAreSlicesOfTheRangeInTimeOrder)
{
    std::vector<int32_t> ids;
    for (int i = 0; i < 25; ++i) {
        // Inserted out of time order: the page follows the times.
        ids.push_back(AddMeteor(1000.0 + (i * 7) % 25));
    }
    std::vector<int32_t> byTime(25);
    for (int i = 0; i < 25; ++i) {
        byTime[(i * 7) % 25] = ids[i];
    }
    const std::vector<int32_t> second(byTime.begin() + 10, byTime.begin() + 20);
    const std::vector<int32_t> first(byTime.begin(), byTime.begin() + 10);
    struct Case {
        int32_t page, size;
        std::vector<int32_t> expected;
    };
    const std::vector<Case> cases = {
        {2, 10, second},
        {0, 10, first},
        {-3, 10, first},
        {1, 0, {}},
        {1, -1, {}},
        {INT32_MAX, 10, {}},  // offset beyond 32 bits
        {3, 10, std::vector<int32_t>(byTime.begin() + 20, byTime.end())},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ids(db.GetMeteors(0, 5000, c.page, c.size)), c.expected) << c.page << "/" << c.size;
    }
    const auto rows = db.GetMeteors(1003, 1003, 1, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_DOUBLE_EQ(rows[0]->eventTime, 1003.0);
}

// A walk through a range in stretches passes every meteor of it once, in
// time order and by id within one time, also where a stretch ends amid
// meteors of one time; the range's ends are kept as for the listing.
TEST_F(MeteorQueriesTest, WalksInStretchesPassEveryMeteorOfTheRangeOnceInOrder)
{
    std::vector<int32_t> expected;
    AddMeteor(999.5);  // before the range
    for (const double time : {1000.0, 1001.0, 1001.0, 1001.0, 1001.0, 1002.5, 1003.0}) {
        expected.push_back(AddMeteor(time));
    }
    AddMeteor(1003.5);  // after it
    // Inserted last, but earlier than the four of one time.
    expected.insert(expected.begin() + 1, AddMeteor(1000.5));
    for (const int64_t stretch : {1, 2, 3, 100}) {
        SCOPED_TRACE(stretch);
        std::vector<int32_t> passed;
        std::optional<MeteorPlace> at;
        for (int turns = 0; turns < 20; ++turns) {
            const MeteorStretch next = db.NextMeteors(1000, 1003, at, stretch);
            passed.insert(passed.end(), next.ids.begin(), next.ids.end());
            if (static_cast<int64_t>(next.ids.size()) < stretch) {
                EXPECT_EQ(next.last.has_value(), !next.ids.empty());
                break;
            }
            ASSERT_TRUE(next.last);
            EXPECT_EQ(next.last->id, next.ids.back());
            at = next.last;
        }
        EXPECT_EQ(passed, expected);
        EXPECT_EQ(passed, Ids(db.GetMeteors(1000, 1003, 1, 100)));
    }
    EXPECT_TRUE(db.NextMeteors(1000, 1003, std::nullopt, 0).ids.empty());
}

// A page is weighed by its thumbnails' stored sizes before they are read:
// the sizes of exactly the page's rows, none for a row without one or gone.
TEST_F(MeteorQueriesTest, PageThumbnailsAreWeighedByTheirStoredSizes)
{
    std::vector<int32_t> ids;
    for (size_t i = 0; i < 5; ++i) {
        MeteorRecord m;
        m.eventTime = 1000 + static_cast<double>(i);
        m.thumbnail.assign(i * 1000, static_cast<uint8_t>(i));
        ids.push_back(static_cast<int32_t>(db.Storage().Insert(m)));
    }
    EXPECT_EQ(db.GetMeteorPageIds(0, 5000, 1, 3), std::vector<int32_t>(ids.begin(), ids.begin() + 3));
    EXPECT_EQ(db.StoredThumbnailBytes(db.GetMeteorPageIds(0, 5000, 1, 3)), 0u + 1000 + 2000);
    EXPECT_EQ(db.StoredThumbnailBytes(db.GetMeteorPageIds(0, 5000, 2, 3)), 3000u + 4000);
    EXPECT_EQ(db.StoredThumbnailBytes({ids[4], ids[4] + 100}), 4000u);
    EXPECT_EQ(db.StoredThumbnailBytes({}), 0u);
    const auto rows = db.GetMeteorsById({ids[3], ids[4] + 100, ids[1]});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->id, ids[3]);
    EXPECT_EQ(rows[0]->thumbnail.size(), 3000u);
    EXPECT_EQ(rows[1]->id, ids[1]);
}

TEST_F(MeteorQueriesTest, ShowerGroupsAreOrderedByCountThenCode)
{
    for (int i = 0; i < 3; ++i) {
        AddMeteor(10.0 + i, 1, "PER");
        AddMeteor(20.0 + i, 0);
    }
    AddMeteor(30.0, 1, "");
    AddMeteor(31.0, 1, "GEM");
    const auto counts = db.CountMeteorShowers(0, 100);
    ASSERT_EQ(counts.size(), 4u);
    EXPECT_EQ(counts[0].showerCode, "PER");
    EXPECT_EQ(counts[0].showerState, 1);
    EXPECT_EQ(counts[0].showerIauNo, 'P');
    EXPECT_EQ(counts[0].count, 3u);
    EXPECT_EQ(counts[1].showerCode, "SPO");
    EXPECT_EQ(counts[1].showerState, 0);
    EXPECT_EQ(counts[1].showerIauNo, -1);
    EXPECT_EQ(counts[1].count, 3u);
    EXPECT_EQ(counts[2].showerCode, "GEM");
    EXPECT_EQ(counts[3].showerCode, "Unknown");
    EXPECT_EQ(counts[3].showerState, -1);
    EXPECT_EQ(counts[3].count, 1u);
}

TEST_F(MeteorQueriesTest, CountsEqualTheEnginesGroupedQueries)
{
    // Times before the epoch and on bucket edges; two codes under one IAU
    // number, one code under two, and every state.
    db::Connection c(path);
    c.Exec(
        "INSERT INTO meteor (eventTime, showerState, showerIauNo, showerCode) VALUES "
        "(-200000.5, 1, 7, 'PER'), (-86400.0, 1, 7, 'PER'), (-86399.9, 1, 7, 'XPE'), (-0.5, 1, 8, 'PER'), "
        "(0.0, 0, -1, ''), (3599.5, 0, 5, 'ABC'), (86400.0, 1, 7, ''), (90000, 2, 4, 'GEM'), (90001.5, -1, -1, ''), "
        "(172800.0, 1, 7, 'PER')");
    for (const int64_t width : {86400, 3600}) {
        SCOPED_TRACE(width);
        const std::string w = std::to_string(width);
        test::TextRows expected = QueryRows(c, "SELECT ABS(CAST(eventTime / " + w + " AS INTEGER)) * " + w +
                                                   " AS bucket, COUNT(id) FROM meteor WHERE eventTime >= -300000 "
                                                   "AND eventTime < 172800 GROUP BY bucket ORDER BY bucket");
        const BucketSeries series =
            width == 86400 ? db.CountDailyMeteors(-300000, 172800) : db.CountHourlyMeteors(-300000, 172800);
        test::TextRows actual;
        for (const auto& [bucket, count] : series) {
            actual.push_back({std::to_string(bucket), std::to_string(count)});
        }
        EXPECT_EQ(actual, expected);
    }
    test::TextRows named = QueryRows(c,
                                     "SELECT showerIauNo, showerCode, COUNT(id) FROM meteor WHERE eventTime >= -300000 "
                                     "AND eventTime < 172800 AND showerState = 1 AND showerCode <> '' "
                                     "GROUP BY showerIauNo, showerCode");
    EXPECT_EQ(named, (test::TextRows{{"7", "PER", "2"}, {"7", "XPE", "1"}, {"8", "PER", "1"}}));
    test::TextRows actual;
    for (const MeteorShowerCount& group : db.CountMeteorShowers(-300000, 172800)) {
        actual.push_back({std::to_string(group.showerState), std::to_string(group.showerIauNo), group.showerCode,
                          std::to_string(group.count)});
    }
    // Sporadic: 2; unknown: state 1 without code, state 2, state -1.
    EXPECT_EQ(actual, (test::TextRows{{"-1", "-1", "Unknown", "3"},
                                      {"1", "7", "PER", "2"},
                                      {"0", "-1", "SPO", "2"},
                                      {"1", "8", "PER", "1"},
                                      {"1", "7", "XPE", "1"}}));
}

TEST_F(MeteorQueriesTest, EmptyTableAnswers)
{
    EXPECT_EQ(db.MaxMeteorId(), -1);
    EXPECT_EQ(db.MaxMeteorExtraId(), -1);
    EXPECT_EQ(db.CountMeteors(0, 1 << 30), 0);
    EXPECT_EQ(db.CountMeteorExtras(), 0);
    EXPECT_TRUE(db.CountDailyMeteors(0, 1 << 30).empty());
    EXPECT_TRUE(db.CountMeteorShowers(0, 1 << 30).empty());
    EXPECT_TRUE(db.GetMeteors(0, 1 << 30, 1, 10).empty());
    EXPECT_TRUE(db.GetMeteorExtras({1, 2}).empty());
    EXPECT_TRUE(db.GetMeteorExtras({}).empty());
    EXPECT_EQ(db.GetFullImg(1), "");
    EXPECT_FALSE(db.DelMeteor(1, dir.Path().string()));
}

TEST_F(MeteorQueriesTest, ImageAndClipReaders)
{
    const fs::path day = dir / "out/cam1/20260101";
    test::WriteFile(day / "a.png", "image");
    test::WriteFile(day / "a.mp4", "derived clip");
    test::WriteFile(day / "stored.mkv", "stored clip");
    test::WriteFile(day / "x.mp4", "extensionless clip");
    test::WriteFile(day / "x", "extensionless image");
    const int32_t plain = AddEvent(day / "a.png");
    const int32_t stored = AddEvent(day / "a.png", (day / "stored.mkv").string());
    const int32_t bare = AddEvent(day / "x");
    const int32_t missing = AddEvent(day / "gone.png");
    EXPECT_EQ(db.GetFullImg(plain), "image");
    EXPECT_EQ(db.GetVideo(plain), "derived clip");
    EXPECT_EQ(db.GetVideo(stored), "stored clip");
    EXPECT_EQ(db.GetFullImg(bare), "extensionless image");
    EXPECT_EQ(db.GetVideo(bare), "extensionless clip");
    EXPECT_EQ(db.GetFullImg(missing), "");
    EXPECT_EQ(db.GetVideo(missing), "");
    EXPECT_EQ(db.GetFullImg(999), "");
    EXPECT_EQ(db.GetVideo(999), "");
}

// Writes the files event saving leaves for the image `stem`.png.
void WriteEventFiles(const fs::path& stem)
{
    for (const char* suffix : {".png", ".mp4", "-roi.png", ".roi.png", ".json", ".net.png"}) {
        test::WriteFile(stem.string() + suffix, suffix);
    }
}

TEST_F(MeteorQueriesTest, DeletionRemovesTheEventsFilesAndRows)
{
    const fs::path day = dir / "out/cam1/20260101";
    WriteEventFiles(day / "a");
    WriteEventFiles(day / "b");
    test::WriteFile(day / "b.mkv", "stored");
    const int32_t a = AddEvent(day / "a.png");
    const int32_t b = AddEvent(day / "b.png", (day / "b.mkv").string());
    ASSERT_TRUE(db.UpsertMeteorExtra(MeteorExtra{a, 1, 2, 3, 4, 1, 0.9f, 1000.0}));

    const std::string root = (dir / "out/cam1").string();
    EXPECT_TRUE(db.DelMeteor(a, root));
    for (const char* gone : {"a.png", "a.mp4", "a-roi.png", "a.roi.png", "a.json", "a.net.png"}) {
        EXPECT_FALSE(fs::exists(day / gone)) << gone;
    }
    EXPECT_TRUE(QueryRows(path, "SELECT * FROM meteorExtra").empty());

    EXPECT_TRUE(db.DelMeteor(b, root));
    EXPECT_FALSE(fs::exists(day / "b.mkv"));
    EXPECT_TRUE(fs::exists(day / "b.mp4")) << "the stored clip was removed instead";
    EXPECT_FALSE(fs::exists(day / "b.net.png"));
    EXPECT_TRUE(QueryRows(path, "SELECT * FROM meteor").empty());

    EXPECT_FALSE(db.DelMeteor(b, root));
    EXPECT_FALSE(db.DelMeteor(12345, root));
}

// A dot in a directory name once made the stem "/d/a", deleting another
// event's files.
TEST_F(MeteorQueriesTest, DeletionWithDotInDirectoryTouchesOnlyThatEvent)
{
    const fs::path base = dir / "d";
    WriteEventFiles(base / "a");
    WriteEventFiles(base / "a.b/x");
    const int32_t id = AddEvent(base / "a.b/x");
    EXPECT_TRUE(db.DelMeteor(id, base.string()));
    for (const char* kept : {"a.png", "a.mp4", "a-roi.png", "a.roi.png", "a.json"}) {
        EXPECT_TRUE(fs::exists(base / kept)) << kept;
    }
    EXPECT_FALSE(fs::exists(base / "a.b/x.png"));
    EXPECT_FALSE(fs::exists(base / "a.b/x.json"));
}

// A file that cannot be removed keeps the event (rows and picture) and the
// delete answers false; a second delete, once the file can go, completes it.
TEST_F(MeteorQueriesTest, FileThatCannotBeRemovedKeepsTheEventForASecondDelete)
{
    const fs::path day = dir / "out";
    WriteEventFiles(day / "e");
    fs::remove(day / "e.json");
    test::WriteFile(day / "e.json/keep", "a non-empty directory cannot be removed");
    const int32_t id = AddEvent(day / "e.png");
    ASSERT_TRUE(db.UpsertMeteorExtra(MeteorExtra{id, 1, 2, 3, 4, 1, 0.9f, 1000.0}));
    test::LogCapture log;
    EXPECT_FALSE(db.DelMeteor(id, day.string()));
    EXPECT_EQ(QueryRows(path, "SELECT COUNT(*) FROM meteor")[0][0], "1");
    EXPECT_EQ(QueryRows(path, "SELECT COUNT(*) FROM meteorExtra")[0][0], "1");
    EXPECT_TRUE(fs::exists(day / "e.png")) << "the event keeps its picture while it is kept";
    EXPECT_FALSE(fs::exists(day / "e.roi.png"));
    EXPECT_TRUE(fs::exists(day / "e.json/keep"));
    EXPECT_TRUE(log.ContainsFragment("e.json"));

    // Recorded, so that a start after a kill would finish it.
    EXPECT_EQ(db.SaveRecords().size(), 1u);

    fs::remove_all(day / "e.json");
    EXPECT_TRUE(db.DelMeteor(id, day.string()));
    EXPECT_TRUE(db.SaveRecords().empty());
    EXPECT_TRUE(QueryRows(path, "SELECT * FROM meteor").empty());
    EXPECT_TRUE(QueryRows(path, "SELECT * FROM meteorExtra").empty());
    for (const char* gone : {"e.png", "e.mp4", "e-roi.png", "e.roi.png", "e.json", "e.net.png"}) {
        EXPECT_FALSE(fs::exists(day / gone)) << gone;
    }
}

// A stored clip goes with its event when it lies inside the camera's root,
// however the picture and the clip are spelled; anything else stays, with a
// warning, and does not hold the event back.
TEST_F(MeteorQueriesTest, StoredClipIsRemovedWhenItResolvesInsideTheCameraRoot)
{
    const fs::path root = dir / "out/cam1";
    const fs::path day = root / "20260101";
    fs::create_directories(day);
    fs::create_directory_symlink(dir / "out", dir / "link");
    const struct {
        const char* name;
        fs::path picture;
        fs::path clip;    // the stored path
        fs::path target;  // the file it reaches (written by the test)
        bool removed;
    } cases[] = {
        {"absolute clip, relative picture", fs::relative(day / "e.png", fs::current_path()), day / "e.mkv",
         day / "e.mkv", true},
        {"clip through a symlinked folder", day / "e.png", dir / "link/cam1/20260101/e.mkv", day / "e.mkv", true},
        {"clip in a sub-folder of the event's folder", day / "e.png", day / "clips/e.mkv", day / "clips/e.mkv", true},
        {"clip spelled with dot-dot", day / "e.png", day / "../20260101/./e.mkv", day / "e.mkv", true},
        {"clip in another date folder", day / "e.png", root / "20260102/e.mkv", root / "20260102/e.mkv", true},
        {"clip outside the root", day / "e.png", day / "../../../precious.db", dir / "precious.db", false},
        {"clip of another camera", day / "e.png", dir / "out/cam2/20260101/e.mkv", dir / "out/cam2/20260101/e.mkv",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteEventFiles(day / "e");
        test::WriteFile(c.target, "clip");
        const int32_t id = AddEvent(c.picture, c.clip.string());
        test::LogCapture log;
        EXPECT_TRUE(db.DelMeteor(id, root.string()));
        EXPECT_NE(fs::exists(c.target), c.removed);
        EXPECT_EQ(log.ContainsFragment("outside"), !c.removed);
        EXPECT_FALSE(fs::exists(day / "e.png"));
        EXPECT_TRUE(fs::exists(day / "e.mp4")) << "a stored clip was named";
        fs::remove(c.target);
    }
    EXPECT_TRUE(QueryRows(path, "SELECT * FROM meteor").empty());
}

// A link inside the root is removed as a link; what it points to stays.
TEST_F(MeteorQueriesTest, StoredClipThatIsALinkLosesOnlyTheLink)
{
    const fs::path day = dir / "out/cam1/20260101";
    WriteEventFiles(day / "e");
    test::WriteFile(dir / "precious.db", "not a clip");
    fs::create_symlink(dir / "precious.db", day / "e.mkv");
    const int32_t id = AddEvent(day / "e.png", (day / "e.mkv").string());
    EXPECT_TRUE(db.DelMeteor(id, (dir / "out/cam1").string()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(day / "e.mkv")));
    EXPECT_EQ(test::ReadFile(dir / "precious.db"), "not a clip");
}

// The largest id of a database another connection holds is an error, not
// the answer of an empty table.
TEST_F(MeteorQueriesTest, MaxMeteorIdOfABusyDatabaseIsAnError)
{
    AddMeteor(5.0);
    db.Storage().Conn().SetBusyTimeout(50);
    db::Connection other(path);
    other.Exec("BEGIN EXCLUSIVE");
    EXPECT_THROW(db.MaxMeteorId(), std::system_error);
    other.Exec("ROLLBACK");
    EXPECT_EQ(db.MaxMeteorId(), 1);
}

TEST_F(MeteorQueriesTest, ClipOutsideTheEventDirectoryStaysOnDisk)
{
    const fs::path day = dir / "out/day";
    WriteEventFiles(day / "e");
    test::WriteFile(dir / "precious.db", "not a clip");
    const int32_t id = AddEvent(day / "e.png", (day / "../../precious.db").string());
    test::LogCapture log;
    EXPECT_TRUE(db.DelMeteor(id, (dir / "out").string()));
    EXPECT_TRUE(fs::exists(dir / "precious.db"));
    EXPECT_TRUE(fs::exists(day / "e.mp4")) << "a stored clip was named";
    EXPECT_FALSE(fs::exists(day / "e.png"));
    EXPECT_TRUE(log.ContainsFragment("outside"));
}

// Files go first, rows last: rows that cannot be deleted answer false and
// stay with the deletion's save record, which the next start (or deleting
// again) finishes.
TEST_F(MeteorQueriesTest, FailedRowDeletionAnswersFalseAndIsFinishedLater)
{
    const fs::path day = dir / "out";
    WriteEventFiles(day / "e");
    const int32_t id = AddEvent(day / "e.png");
    {
        db::Connection other(path);
        other.Exec("CREATE TRIGGER keep BEFORE DELETE ON meteor BEGIN SELECT RAISE(ABORT, 'kept'); END");
    }
    test::LogCapture log;
    EXPECT_FALSE(db.DelMeteor(id, day.string()));
    EXPECT_EQ(QueryRows(path, "SELECT COUNT(*) FROM meteor")[0][0], "1");
    ASSERT_EQ(db.SaveRecords().size(), 1u);
    EXPECT_EQ(db.SaveRecords()[0].eventId, id);

    {
        db::Connection other(path);
        other.Exec("DROP TRIGGER keep");
    }
    EXPECT_TRUE(db.DelMeteor(id, day.string()));
    EXPECT_TRUE(QueryRows(path, "SELECT * FROM meteor").empty());
    EXPECT_TRUE(db.SaveRecords().empty());
}

TEST_F(MeteorQueriesTest, ExtrasAreReplacedReadAndCounted)
{
    EXPECT_TRUE(db.UpsertMeteorExtra(MeteorExtra{4, 1, 1, 2, 2, 0, 0.5f, 10.0}));
    EXPECT_TRUE(db.UpsertMeteorExtra(MeteorExtra{4, 5, 6, 7, 8, 1, 0.75f, 11.0}));
    EXPECT_TRUE(db.UpsertMeteorExtra(MeteorExtra{9, 0, 0, 0, 0, -1, 0.0f, 0.0}));
    EXPECT_EQ(db.CountMeteorExtras(), 2);
    EXPECT_EQ(db.MaxMeteorExtraId(), 9);
    const MeteorExtraMap extras = db.GetMeteorExtras({4, 5, 6});
    ASSERT_EQ(extras.size(), 1u);
    EXPECT_EQ(extras.at(4).rect_left, 5);
    EXPECT_EQ(extras.at(4).yolo_label, 1);
    EXPECT_FLOAT_EQ(extras.at(4).yolo_conf, 0.75f);

    test::LogCapture log;
    EXPECT_FALSE(db.UpsertMeteorExtra(MeteorExtra{5, 0, 0, 0, 0, 1, std::numeric_limits<float>::quiet_NaN(), 0}));
    ASSERT_EQ(log.Texts(spdlog::level::err).size(), 1u);
    EXPECT_EQ(log.Texts(spdlog::level::err)[0].rfind("UpsertMeteorExtra replace failed: ", 0), 0u);
    EXPECT_EQ(db.CountMeteorExtras(), 2);
}

TEST_F(MeteorQueriesTest, MaxMeteorIdIsTheLargestId)
{
    AddMeteor(5.0);
    const int32_t last = AddMeteor(1.0);
    EXPECT_EQ(db.MaxMeteorId(), last);
}

TEST_F(MeteorQueriesTest, RadiantTracksCarryTheirColumnsInTimeOrder)
{
    MeteorRecord m;
    m.eventTime = 50.5;
    m.beginRa = 1.5;
    m.endDec = -0.25;
    m.showerState = 1;
    m.showerIauNo = 7;
    m.showerCode = "PER";
    m.showerRadiantRa = 0.8;
    m.showerRadiantDec = 0.9;
    db.Storage().Insert(m);
    AddMeteor(10.0);
    const auto tracks = db.GetRadiantTracks(0, 100);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_DOUBLE_EQ(tracks[0].eventTime, 10.0);
    EXPECT_DOUBLE_EQ(tracks[1].beginRa, 1.5);
    EXPECT_DOUBLE_EQ(tracks[1].endDec, -0.25);
    EXPECT_EQ(tracks[1].showerIauNo, 7);
    EXPECT_EQ(tracks[1].showerCode, "PER");
    EXPECT_DOUBLE_EQ(tracks[1].showerRadiantDec, 0.9);
}

// An event whose folder cannot be seen (a disk not mounted yet, a relative
// path read from another working folder) is kept whole: removing its rows
// would leave its files without them for good.
TEST_F(MeteorQueriesTest, DeletionKeepsAnEventWhoseFolderCannotBeSeen)
{
    const fs::path day = dir / "out";
    WriteEventFiles(day / "e");
    const int32_t id = AddEvent(day / "e.png");
    fs::rename(day, dir / "away");
    test::LogCapture log;
    EXPECT_FALSE(db.DelMeteor(id, day.string()));
    EXPECT_EQ(QueryRows(path, "SELECT COUNT(*) FROM meteor")[0][0], "1");
    EXPECT_TRUE(log.ContainsFragment("cannot be seen"));
    EXPECT_TRUE(db.SaveRecords().empty());

    fs::rename(dir / "away", day);
    EXPECT_TRUE(db.DelMeteor(id, day.string()));
    EXPECT_FALSE(fs::exists(day / "e.png"));
    EXPECT_TRUE(QueryRows(path, "SELECT * FROM meteor").empty());
}

// An event whose folder (or only its files) was removed or archived by hand
// is deleted while the camera's output root can be seen; only a root that
// cannot be seen keeps it. The log line says which.
TEST_F(MeteorQueriesTest, DeletionOfAnEventWhoseFilesAreGoneFollowsTheOutputRoot)
{
    const struct {
        const char* what;
        void (*remove)(const fs::path& root, const fs::path& day);
        bool deleted;
        const char* logged;
    } cases[] = {
        {"day folder removed", [](const fs::path&, const fs::path& day) { fs::remove_all(day); }, true,
         "is gone"},
        {"files removed", [](const fs::path&, const fs::path& day) { fs::remove_all(day); fs::create_directory(day); },
         true, nullptr},
        {"output root away", [](const fs::path& root, const fs::path&) { fs::rename(root, root.string() + ".away"); },
         false, "output root '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = dir / c.what / "cam1";
        const fs::path day = root / "20260101";
        WriteEventFiles(day / "e");
        const int32_t id = AddEvent(day / "e.png");
        c.remove(root, day);
        test::LogCapture log;
        EXPECT_EQ(db.DelMeteor(id, root.string()), c.deleted);
        EXPECT_EQ(db.Storage().GetOptional<MeteorRecord>(id).has_value(), !c.deleted);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.ContainsFragment(c.logged)) << ::testing::PrintToString(log.Texts());
        }
        EXPECT_TRUE(db.SaveRecords().empty());
    }
}

// An event whose folder cannot be looked at (its parent folder one this
// user may not search: EACCES) is kept whole, the error named; only a
// folder that is not there counts as removed by hand. No take-back is
// recorded, so no later start, as another user, removes the rows alone.
TEST_F(MeteorQueriesTest, DeletionKeepsAnEventWhoseFolderCannotBeLookedAt)
{
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() == 0 && nobody == nullptr)
        GTEST_SKIP() << "no user 'nobody' to look as";
    const fs::path root = dir / "out/cam1";
    const fs::path day = root / "20260101";
    WriteEventFiles(day / "e");
    const int32_t id = AddEvent(day / "e.png");
    fs::permissions(root, fs::perms::none);
    if (geteuid() == 0) {
        // Root searches any folder: the deletion runs as nobody, who may
        // write the database but not search the camera's folder.
        fs::permissions(dir.Path(), fs::perms::all);
        fs::permissions(path, fs::perms::all);
    }
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
            _exit(100);
        test::LogCapture log;
        DataBase other(path);
        const bool deleted = other.DelMeteor(id, root.string());
        _exit((deleted ? 1 : 0) | (log.ContainsFragment("cannot be looked at: Permission denied") ? 0 : 2) |
              (log.ContainsFragment("rows are removed") ? 4 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the deletion answered true";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the reason is not named";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the log says the rows are removed";
    EXPECT_NE(WEXITSTATUS(status), 100);
    EXPECT_TRUE(db.Storage().GetOptional<MeteorRecord>(id).has_value());
    EXPECT_TRUE(db.SaveRecords().empty());
    EXPECT_TRUE(fs::exists(day / "e.png"));
}

// Ids of deleted events are never given again: not after deleting the
// newest in the same run, nor after a restart, nor in a file from before
// the file kept its mark.
TEST_F(MeteorQueriesTest, TheIdOfADeletedNewestMeteorIsNeverGivenAgain)
{
    MeteorRecord m;
    EXPECT_EQ(db.InsertMeteor(m), 1);
    EXPECT_EQ(m.id, 1);
    EXPECT_EQ(db.InsertMeteor(m), 2);
    EXPECT_TRUE(db.DelMeteor(2, (dir / "out").string()));
    EXPECT_EQ(db.MaxMeteorId(), 2);
    EXPECT_EQ(db.InsertMeteor(m), 3);

    // Rows written around the save's own insert raise the mark as well.
    EXPECT_EQ(AddMeteor(7.0), 4);
    db.Storage().Conn().Exec("UPDATE meteor SET id = 9 WHERE id = 4");
    db.RemoveMeteorRows(9);
    db.RemoveMeteorRows(3);
    EXPECT_EQ(db.MaxMeteorId(), 9);
    {
        DataBase reopened(path);
        EXPECT_EQ(reopened.MaxMeteorId(), 9);
        EXPECT_EQ(reopened.InsertMeteor(m), 10);
    }
    EXPECT_EQ(QueryRows(path, "SELECT id FROM meteor ORDER BY id"), (test::TextRows{{"1"}, {"10"}}));
}

TEST_F(MeteorQueriesTest, AFileWithoutTheIdMarkTakesItFromItsRows)
{
    AddMeteor(1.0);
    AddMeteor(2.0);
    AddMeteor(3.0);
    {
        // As an older version left the file.
        db::Connection older(path);
        older.Exec("DROP TRIGGER ov_meteor_id_mark_insert");
        older.Exec("DROP TRIGGER ov_meteor_id_mark_update");
        older.Exec("DROP TABLE ov_meteor_id_mark");
    }
    DataBase reopened(path);
    reopened.RemoveMeteorRows(3);
    MeteorRecord m;
    EXPECT_EQ(reopened.InsertMeteor(m), 4);
}

TEST_F(MeteorQueriesTest, AFailedInsertKeepsTheMeteorsIdAndGivesNone)
{
    db::Connection other(path);
    other.Exec("CREATE TRIGGER refuse BEFORE INSERT ON meteor BEGIN SELECT RAISE(ABORT, 'refused'); END");
    MeteorRecord m;
    m.id = 77;
    EXPECT_THROW(db.InsertMeteor(m), std::system_error);
    EXPECT_EQ(m.id, 77);
    EXPECT_EQ(db.MaxMeteorId(), -1);
}

}  // namespace
