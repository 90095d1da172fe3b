// The database work of the two requests the station's page makes, on a new
// station and on one that has run for years: "/state" (the counts and the
// hour and day buckets of the last day, week and month) and the page's list
// (the first 20 events of the last 30 days, their thumbnails weighed, their
// rows and the range's total). Events come at 30 a night, each with a 4 KiB
// thumbnail, back from a fixed now: 100 of them are the last three nights,
// 100,000 some nine years. Both requests should cost about the same on
// either: what they read is the last month's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/DataBase.h"
#include "support/TempDir.h"

namespace {

constexpr int64_t kNow = 1767225600;  // 2026-01-01 00:00 UTC
constexpr int kPerNight = 30;
constexpr std::size_t kThumbnailBytes = 4 * 1024;

void Check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
    }
}

// A station's database file of `events` events, written once per run.
class Station {
public:
    explicit Station(int events)
    {
        {
            ov::DataBase schema(path_);
        }
        sqlite3* db = nullptr;
        Check(sqlite3_open(path_.c_str(), &db), db, "open");
        Check(sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db, "begin");
        sqlite3_stmt* insert = nullptr;
        Check(sqlite3_prepare_v2(db, "INSERT INTO meteor (eventTime, picture, thumbnail) VALUES (?1, ?2, ?3)", -1,
                                 &insert, nullptr),
              db, "prepare");
        std::vector<uint8_t> thumbnail(kThumbnailBytes);
        uint32_t noise = 777;
        for (uint8_t& byte : thumbnail) {
            noise = noise * 1664525u + 1013904223u;
            byte = static_cast<uint8_t>(noise >> 24);
        }
        for (int i = events - 1; i >= 0; --i) {
            const std::string picture = "/data/meteor_" + std::to_string(i) + ".png";
            sqlite3_bind_double(insert, 1, static_cast<double>(kNow) - (i + 0.5) * 86400.0 / kPerNight);
            sqlite3_bind_text(insert, 2, picture.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 3, thumbnail.data(), static_cast<int>(thumbnail.size()), SQLITE_STATIC);
            Check(sqlite3_step(insert), db, "insert");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
        sqlite3_close(db);
        database_ = std::make_unique<ov::DataBase>(path_);
    }

    ov::DataBase& Database() { return *database_; }

    // The station of `events` events, made at its first use.
    static Station& Of(int events)
    {
        static std::map<int, std::unique_ptr<Station>> stations;
        auto& station = stations[events];
        if (!station) {
            station = std::make_unique<Station>(events);
        }
        return *station;
    }

private:
    ov::test::TempDir dir_;
    std::string path_ = (dir_ / "events.db").string();
    std::unique_ptr<ov::DataBase> database_;
};

void BM_StateQueries(benchmark::State& state)
{
    ov::DataBase& db = Station::Of(static_cast<int>(state.range(0))).Database();
    for (auto _ : state) {
        int64_t counted = 0;
        for (const int64_t window : {86400, 604800, 2592000}) {
            counted += db.CountMeteors(kNow - window, kNow);
        }
        benchmark::DoNotOptimize(counted);
        benchmark::DoNotOptimize(db.CountHourlyMeteors(kNow - 86400, kNow).data());
        benchmark::DoNotOptimize(db.CountDailyMeteors(kNow - 604800, kNow).data());
        benchmark::DoNotOptimize(db.CountDailyMeteors(kNow - 2592000, kNow).data());
    }
}
BENCHMARK(BM_StateQueries)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_PageListQueries(benchmark::State& state)
{
    ov::DataBase& db = Station::Of(static_cast<int>(state.range(0))).Database();
    constexpr int64_t kFrom = kNow - 2592000;
    for (auto _ : state) {
        const std::vector<int32_t> ids = db.GetMeteorPageIds(kFrom, kNow, 1, 20);
        benchmark::DoNotOptimize(db.StoredThumbnailBytes(ids));
        const auto rows = db.GetMeteorsById(ids);
        benchmark::DoNotOptimize(rows.data());
        benchmark::DoNotOptimize(db.CountMeteors(kFrom, kNow));
        if (rows.size() != 20) {
            state.SkipWithError("the page is not 20 events");
            break;
        }
    }
}
BENCHMARK(BM_PageListQueries)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
