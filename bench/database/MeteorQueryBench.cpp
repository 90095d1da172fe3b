// The web interface's meteor queries on a year of 100,000 meteors, each row
// carrying a 20 KB thumbnail: one page of 50 from the middle of the listing,
// the daily counts over the year and the shower counts. Each is reported as
// "x_handwritten": its time over the time of the same answer written by hand
// against SQLite's C API on the same file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BenchUtil.h"
#include "database/DataBase.h"
#include "support/TempDir.h"

namespace {

using Meteor = ov::MeteorRecord;

// Rows seeded over the year, 31,536,000 s / 100,000 = 315.36 s apart, which puts about 274 meteors
// in each day.
constexpr int kMeteors = 100000;
constexpr std::size_t kThumbnailBytes = 20 * 1024;
constexpr int64_t kYearStart = 1735689600;  // 2025-01-01 00:00 UTC
// Exclusive in the two count queries and inclusive in the page query. The last meteor is seeded
// about 315 s before it, so both forms select the same rows.
constexpr int64_t kYearEnd = kYearStart + 365 * 86400;
constexpr int32_t kPageSize = 50;
// Counted from 1: 100,000 / 50 / 2 = page 1000, so 999 pages, or 49,950 rows, are skipped before
// it.
constexpr int32_t kPage = kMeteors / kPageSize / 2;  // a page from the middle of the year

// Throws with SQLite's own message unless rc is one of the three codes that mean success.
// SQLITE_ROW and SQLITE_DONE are let through because Stmt::Step passes its results here too.
void Check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
    }
}

// A prepared statement on a plain connection, finalised on destruction.
class Stmt {
public:
    // A failed prepare throws from here, so the destructor does not run. Nothing leaks, as SQLite
    // leaves the statement null on an error.
    Stmt(sqlite3* db, const char* sql) : db_(db) { Check(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr), db, sql); }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* operator*() const { return stmt_; }

    // True while there is a row to read, false once the statement has run to its end, as an INSERT
    // does at its first step. Any other result throws, so a loop over Step() cannot take an error
    // for the end of the rows.
    bool Step()
    {
        const int rc = sqlite3_step(stmt_);
        Check(rc, db_, "step");
        return rc == SQLITE_ROW;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The year's meteors in a fresh file of a temporary directory, written once
// per run and removed at exit. Every tenth meteor's shower assignment cycles
// through four named showers, the sporadic group and two unknown forms.
class MeteorYear {
public:
    MeteorYear()
    {
        {
            // Opened only to create the tables, and closed again by the inner scope before Seed()
            // writes through a connection of its own.
            ov::DataBase schema(path_);
        }
        Seed();
    }
    MeteorYear(const MeteorYear&) = delete;
    MeteorYear& operator=(const MeteorYear&) = delete;

    const std::string& Path() const { return path_; }

private:
    // Fills the table through the C API in one transaction; a commit for each of the 100,000 rows
    // would be far slower.
    void Seed()
    {
        sqlite3* db = nullptr;
        Check(sqlite3_open(path_.c_str(), &db), db, "open");
        sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
        {
            // The block around this statement finalises it before the connection is closed:
            // sqlite3_close refuses with SQLITE_BUSY while a statement is still open.
            Stmt insert(db,
                        "INSERT INTO meteor (camid, eventTime, duration, beginX, beginY, endX, endY, showerState, "
                        "showerIauNo, showerCode, magnitude, picture, video, thumbnail) "
                        "VALUES (?1, ?2, 0.8, 10, 20, 300, 400, ?3, ?4, ?5, 2.5, ?6, ?7, ?8)");
            struct Shower {
                int state;
                int iau;
                const char* code;
            };
            // Indexed by i % 10, so each entry stands for 10,000 meteors: 10,000 for each of the
            // four named showers, 40,000 sporadic and 20,000 unknown. The unknown ones are a state
            // of 1 with an empty code and a state of -1.
            const Shower showers[] = {{1, 7, "PER"}, {1, 4, "GEM"}, {1, 10, "QUA"}, {1, 8, "ORI"}, {0, -1, ""},
                                      {0, -1, ""},   {0, -1, ""},   {0, -1, ""},    {1, 7, ""},    {-1, -1, ""}};
            std::vector<uint8_t> thumbnail(kThumbnailBytes);
            uint32_t noise = 12345;
            for (uint8_t& byte : thumbnail) {
                // A linear congruential generator with a fixed start, so each run writes the same
                // bytes. The top byte is taken because the low bits of such a generator repeat
                // after short periods.
                noise = noise * 1664525u + 1013904223u;
                byte = static_cast<uint8_t>(noise >> 24);
            }
            const double spacing = static_cast<double>(kYearEnd - kYearStart) / kMeteors;
            for (int i = 0; i < kMeteors; ++i) {
                const Shower& shower = showers[i % 10];
                const std::string picture = "/data/2025/meteor_" + std::to_string(i) + ".jpg";
                const std::string video = "/data/2025/meteor_" + std::to_string(i) + ".mp4";
                // The low 16 bits of the row's number go into the first two bytes, so thumbnails
                // of nearby rows differ and the page benchmark can tell a wrong row by its
                // picture. They repeat only after 65,536 rows.
                thumbnail[0] = static_cast<uint8_t>(i);
                thumbnail[1] = static_cast<uint8_t>(i >> 8);
                sqlite3_stmt* s = *insert;
                sqlite3_bind_int(s, 1, i % 4);
                // The quarter second gives the times a fractional part: row 1 lies at 315.61 s
                // into the year.
                sqlite3_bind_double(s, 2, kYearStart + spacing * i + 0.25);
                sqlite3_bind_int(s, 3, shower.state);
                sqlite3_bind_int(s, 4, shower.iau);
                sqlite3_bind_text(s, 5, shower.code, -1, SQLITE_STATIC);
                // Copied by SQLite, since the string ends with this pass of the loop while the
                // binding stays until the next one replaces it. The shower code and the thumbnail
                // outlive the statement and are bound without a copy.
                sqlite3_bind_text(s, 6, picture.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(s, 7, video.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_blob(s, 8, thumbnail.data(), static_cast<int>(thumbnail.size()), SQLITE_STATIC);
                insert.Step();
                // Needed before the next pass can bind again. A reset keeps the old bindings, but
                // all eight are replaced for each row.
                sqlite3_reset(s);
            }
        }
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
        sqlite3_close(db);
    }

    // Declared before path_, which is built from it: members are initialised in the order of their
    // declaration.
    ov::test::TempDir dir_;
    std::string path_ = (dir_ / "events.db").string();
};

// The file is written at the first call, not at program start. The benchmarks call this before
// their timed loops, so the seeding is not in any figure.
const MeteorYear& Year()
{
    static const MeteorYear year;
    return year;
}

// A plain connection to the year's file for the hand-written baselines.
class Plain {
public:
    Plain() { Check(sqlite3_open(Year().Path().c_str(), &db_), db_, "open"); }
    ~Plain() { sqlite3_close(db_); }
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;
    sqlite3* Db() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A NULL column becomes an empty string. The length is asked for after the text, so that it counts
// the bytes of the UTF-8 form just fetched.
std::string Text(sqlite3_stmt* s, int col)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

// The meteor row read by hand into its record, every column.
std::shared_ptr<Meteor> ReadMeteor(sqlite3_stmt* s)
{
    // Columns are read by position, so the numbers here must follow the order of the SELECT in
    // HandWrittenPage; a column added in the middle there shifts every later one.
    auto m = std::make_shared<Meteor>();
    m->id = sqlite3_column_int(s, 0);
    m->camid = sqlite3_column_int(s, 1);
    m->type = sqlite3_column_int(s, 2);
    m->eventTime = sqlite3_column_double(s, 3);
    m->duration = sqlite3_column_double(s, 4);
    m->group = sqlite3_column_int(s, 5);
    m->beginX = sqlite3_column_int(s, 6);
    m->beginY = sqlite3_column_int(s, 7);
    m->endX = sqlite3_column_int(s, 8);
    m->endY = sqlite3_column_int(s, 9);
    m->beginRa = sqlite3_column_double(s, 10);
    m->beginDec = sqlite3_column_double(s, 11);
    m->endRa = sqlite3_column_double(s, 12);
    m->endDec = sqlite3_column_double(s, 13);
    m->showerState = sqlite3_column_int(s, 14);
    m->showerIauNo = sqlite3_column_int(s, 15);
    m->showerCode = Text(s, 16);
    m->showerScore = sqlite3_column_double(s, 17);
    m->showerSol = sqlite3_column_double(s, 18);
    m->showerRadiantSep = sqlite3_column_double(s, 19);
    m->showerRadiantRa = sqlite3_column_double(s, 20);
    m->showerRadiantDec = sqlite3_column_double(s, 21);
    m->pixelSpeed = sqlite3_column_double(s, 22);
    m->speed = sqlite3_column_double(s, 23);
    m->magnitude = sqlite3_column_double(s, 24);
    m->picture = Text(s, 25);
    m->video = Text(s, 26);
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s, 27));
    // Copies the blob, whose memory SQLite takes back at the next step or reset. An empty or NULL
    // blob gives a null pointer and 0 bytes, hence an empty thumbnail.
    m->thumbnail.assign(blob, blob + sqlite3_column_bytes(s, 27));
    return m;
}

// The page by hand: its ids first, then each of their rows.
std::vector<std::shared_ptr<Meteor>> HandWrittenPage(sqlite3* db)
{
    // Only ids are selected here, so the 49,950 skipped rows are passed over without fetching
    // their 20 KB thumbnails. The id in the ordering settles ties between equal times.
    Stmt ids(db,
             "SELECT id FROM meteor WHERE eventTime >= ?1 AND eventTime <= ?2 ORDER BY eventTime, id "
             "LIMIT ?3 OFFSET ?4");
    sqlite3_bind_int64(*ids, 1, kYearStart);
    sqlite3_bind_int64(*ids, 2, kYearEnd);
    sqlite3_bind_int64(*ids, 3, kPageSize);
    sqlite3_bind_int64(*ids, 4, static_cast<int64_t>(kPage - 1) * kPageSize);
    Stmt row(db,
             "SELECT id, camid, type, eventTime, duration, \"group\", beginX, beginY, endX, endY, beginRa, beginDec, "
             "endRa, endDec, showerState, showerIauNo, showerCode, showerScore, showerSol, showerRadiantSep, "
             "showerRadiantRa, showerRadiantDec, pixelSpeed, speed, magnitude, picture, video, thumbnail "
             "FROM meteor WHERE id = ?1");
    std::vector<std::shared_ptr<Meteor>> page;
    while (ids.Step()) {
        sqlite3_bind_int(*row, 1, sqlite3_column_int(*ids, 0));
        if (row.Step()) {
            page.push_back(ReadMeteor(*row));
        }
        // A statement that has been stepped rejects new bindings until it is reset, and the next
        // id would not take effect. The row has been copied into its record by now.
        sqlite3_reset(*row);
    }
    return page;
}

// Day buckets by hand: the year's event times, bucketed in a sorted map.
ov::BucketSeries HandWrittenDays(sqlite3* db)
{
    constexpr int64_t kDay = 86400;
    Stmt times(db, "SELECT eventTime FROM meteor WHERE eventTime >= ?1 AND eventTime < ?2");
    sqlite3_bind_int64(*times, 1, kYearStart);
    sqlite3_bind_int64(*times, 2, kYearEnd);
    std::map<int64_t, int64_t> buckets;
    while (times.Step()) {
        // Whole days since 1970, turned back into the second at which that UTC day starts:
        // 1735776100 / 86400 is 20090.001, cut to 20090, giving 1735776000. The times here are
        // positive, so std::abs changes nothing. A day without meteors gets no bucket.
        const auto quotient = static_cast<int64_t>(sqlite3_column_double(*times, 0) / kDay);
        ++buckets[std::abs(quotient) * kDay];
    }
    return ov::BucketSeries(buckets.begin(), buckets.end());
}

// Shower counts by hand: one pass over the year's assignments.
std::vector<ov::MeteorShowerCount> HandWrittenShowers(sqlite3* db)
{
    // The two flags sort each row into named, sporadic or neither. A state of 1 with an empty code
    // fails both and counts as unknown, as does a state of -1.
    Stmt rows(db,
              "SELECT showerState = 1 AND showerCode <> '', showerState = 0, showerIauNo, showerCode "
              "FROM meteor WHERE eventTime >= ?1 AND eventTime < ?2");
    sqlite3_bind_int64(*rows, 1, kYearStart);
    sqlite3_bind_int64(*rows, 2, kYearEnd);
    std::map<std::pair<int32_t, std::string>, uint64_t> named;
    uint64_t sporadic = 0, unknown = 0;
    while (rows.Step()) {
        if (sqlite3_column_int(*rows, 0)) {
            ++named[{sqlite3_column_int(*rows, 2), Text(*rows, 3)}];
        } else if (sqlite3_column_int(*rows, 1)) {
            ++sporadic;
        } else {
            ++unknown;
        }
    }
    std::vector<ov::MeteorShowerCount> counts;
    for (const auto& [key, n] : named) {
        counts.push_back({1, key.first, key.second, n});
    }
    if (sporadic > 0) {
        counts.push_back({0, -1, "SPO", sporadic});
    }
    if (unknown > 0) {
        counts.push_back({-1, -1, "Unknown", unknown});
    }
    // Largest count first, equal counts by code. For the seeded year that is SPO with 40,000,
    // Unknown with 20,000, then GEM, ORI, PER and QUA with 10,000 each.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.count != b.count ? a.count > b.count : a.showerCode < b.showerCode;
    });
    return counts;
}

// Order matters as well as content, and lists of different lengths are unequal, since std::equal
// is given both ends.
bool SameCounts(const std::vector<ov::MeteorShowerCount>& a, const std::vector<ov::MeteorShowerCount>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.showerState == y.showerState && x.showerIauNo == y.showerIauNo && x.showerCode == y.showerCode &&
               x.count == y.count;
    });
}

void BM_GetMeteorsPage(benchmark::State& state)
{
    ov::DataBase database(Year().Path());
    const Plain plain;
    const auto expected = HandWrittenPage(plain.Db());
    // Measured before the timed loop, on the same file and in the same process, so that the ratio
    // compares like with like.
    const double baseline =
        ov::bench::MeanSecondsPerCall([&] { benchmark::DoNotOptimize(HandWrittenPage(plain.Db()).data()); });
    for (auto _ : state) {
        const auto page = database.GetMeteors(kYearStart, kYearEnd, kPage, kPageSize);
        benchmark::DoNotOptimize(page.data());
        // The size is compared first, so front() and back() are reached only when the page has as
        // many rows as the expected one. Comparing the last thumbnail makes an answer without the
        // pictures fail rather than look fast.
        if (page.size() != expected.size() || page.front()->id != expected.front()->id ||
            page.back()->thumbnail != expected.back()->thumbnail) {
            state.SkipWithError("page differs from the hand-written one");
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    ov::bench::ReportRatioTo(state, "x_handwritten", baseline);
}
BENCHMARK(BM_GetMeteorsPage)->Unit(benchmark::kMillisecond);

void BM_CountDailyMeteorsOverAYear(benchmark::State& state)
{
    ov::DataBase database(Year().Path());
    const Plain plain;
    const ov::BucketSeries expected = HandWrittenDays(plain.Db());
    const double baseline =
        ov::bench::MeanSecondsPerCall([&] { benchmark::DoNotOptimize(HandWrittenDays(plain.Db()).data()); });
    for (auto _ : state) {
        const ov::BucketSeries days = database.CountDailyMeteors(kYearStart, kYearEnd);
        benchmark::DoNotOptimize(days.data());
        // Compares every bucket, both its day and its count, so a fast but wrong answer is
        // reported as an error.
        if (days != expected) {
            state.SkipWithError("day counts differ from the hand-written ones");
            break;
        }
    }
    ov::bench::ReportRatioTo(state, "x_handwritten", baseline);
}
BENCHMARK(BM_CountDailyMeteorsOverAYear)->Unit(benchmark::kMillisecond);

void BM_CountMeteorShowersOverAYear(benchmark::State& state)
{
    ov::DataBase database(Year().Path());
    const Plain plain;
    const auto expected = HandWrittenShowers(plain.Db());
    const double baseline =
        ov::bench::MeanSecondsPerCall([&] { benchmark::DoNotOptimize(HandWrittenShowers(plain.Db()).data()); });
    for (auto _ : state) {
        const auto counts = database.CountMeteorShowers(kYearStart, kYearEnd);
        benchmark::DoNotOptimize(counts.data());
        // Both lists must be in the order HandWrittenShowers sorts into; the same counts in
        // another order are reported as a difference.
        if (!SameCounts(counts, expected)) {
            state.SkipWithError("shower counts differ from the hand-written ones");
            break;
        }
    }
    ov::bench::ReportRatioTo(state, "x_handwritten", baseline);
}
BENCHMARK(BM_CountMeteorShowersOverAYear)->Unit(benchmark::kMillisecond);

}  // namespace
