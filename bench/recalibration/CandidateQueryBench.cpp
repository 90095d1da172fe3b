// The two candidate listings on a station's grown database: one camera's
// finalising night with 200 qualified events, beside 50,000 candidates of
// other nights (the camera's earlier nights, those of its previous
// incarnation, and seven other cameras). Counter "x_one_night" is the time
// over the same call on a file that holds only that night. Both run under
// the database mutex that every camera's event saving waits on.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "recalibration/EventRecalibrationRepository.h"
#include "support/TempDir.h"

namespace {

constexpr int kCamera = 1;
constexpr const char* kIncarnation = "incarnation-b";
constexpr int kQualifiedTonight = 200;
constexpr int kRejectedTonight = 50;
constexpr int kListed = 100;
constexpr int kOthers = 50000;
constexpr int kPerOtherNight = 100;
constexpr double kTonight = 1765000000.0;
constexpr double kNight = 86400.0;

void Check(int rc, sqlite3* db, const std::string& what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
    }
}

// Writes nights and candidates over a plain connection, in one transaction.
class Seeder {
public:
    explicit Seeder(const std::string& path)
    {
        Check(sqlite3_open(path.c_str(), &db_), db_, "open");
        Exec("PRAGMA synchronous=OFF; BEGIN");
        Check(sqlite3_prepare_v2(db_,
                                 "INSERT INTO camera_auto_calibration_night (camera_id, camera_incarnation_id, "
                                 "night_key, base_calibration_id, state, started_at) VALUES (?1, ?2, ?3, 1, ?4, ?5)",
                                 -1, &night_, nullptr),
              db_, "prepare night");
        Check(sqlite3_prepare_v2(db_,
                                 "INSERT INTO camera_auto_calibration_candidate (night_id, camera_id, event_id, "
                                 "event_time, image_path, image_width, image_height, status, solution_json, "
                                 "quality_json, details_json, rank_score) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, 1920, 1080, ?6, ?7, ?8, ?9, 0.5)",
                                 -1, &candidate_, nullptr),
              db_, "prepare candidate");
        // Documents of about the size the service stores.
        solution_ = "{\"pointing\":{" + std::string(1400, 'p') + "}}";
        details_ = "{\"stack\":{" + std::string(900, 'd') + "}}";
        quality_ = "{\"quality\":{" + std::string(250, 'q') + "}}";
    }
    ~Seeder()
    {
        sqlite3_finalize(night_);
        sqlite3_finalize(candidate_);
        sqlite3_close(db_);
    }
    Seeder(const Seeder&) = delete;
    Seeder& operator=(const Seeder&) = delete;

    void Exec(const std::string& sql) { Check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), db_, sql); }

    // A night of `camera` starting at `start`; answers its id.
    int64_t Night(int camera, const std::string& incarnation, const std::string& key, double start, const char* state)
    {
        sqlite3_bind_int(night_, 1, camera);
        sqlite3_bind_text(night_, 2, incarnation.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(night_, 3, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(night_, 4, state, -1, SQLITE_STATIC);
        sqlite3_bind_double(night_, 5, start);
        Check(sqlite3_step(night_), db_, "insert night");
        sqlite3_reset(night_);
        return sqlite3_last_insert_rowid(db_);
    }

    // `n` candidates of the night, every `rejectEvery`-th rejected (0: none).
    void Candidates(int64_t night, int camera, double start, int n, int rejectEvery)
    {
        for (int i = 0; i < n; ++i) {
            const bool rejected = rejectEvery > 0 && i % rejectEvery == 0;
            const int event = ++events_;
            const std::string image = "/data/c" + std::to_string(camera) + "/e" + std::to_string(event) + ".png";
            sqlite3_bind_int64(candidate_, 1, night);
            sqlite3_bind_int(candidate_, 2, camera);
            sqlite3_bind_int(candidate_, 3, event);
            sqlite3_bind_double(candidate_, 4, start + 30.0 * i);
            sqlite3_bind_text(candidate_, 5, image.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(candidate_, 6, rejected ? "Rejected" : "Qualified", -1, SQLITE_STATIC);
            sqlite3_bind_text(candidate_, 7, rejected ? "" : solution_.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(candidate_, 8, quality_.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(candidate_, 9, rejected ? "" : details_.c_str(), -1, SQLITE_STATIC);
            Check(sqlite3_step(candidate_), db_, "insert candidate");
            sqlite3_reset(candidate_);
        }
    }

    void Commit() { Exec("COMMIT"); }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* night_ = nullptr;
    sqlite3_stmt* candidate_ = nullptr;
    std::string solution_, details_, quality_;
    int events_ = 0;
};

// A database file in a temporary directory, removed at exit, holding
// tonight's candidates of the camera and, on request, the 50,000 others.
class StationFile {
public:
    explicit StationFile(bool withOthers)
    {
        {
            ov::DataBase schema(path_);
        }
        Seeder seed(path_);
        seed.Exec("INSERT INTO camera_calibration_state (camera_id, active_calibration_id, incarnation_id) VALUES (" +
                  std::to_string(kCamera) + ", 1, '" + kIncarnation + "')");
        if (withOthers) {
            SeedOthers(seed);
        }
        tonight_ = seed.Night(kCamera, kIncarnation, "tonight", kTonight, ov::kNightFinalizing);
        // Rejected events interleaved with the qualified ones.
        const int all = kQualifiedTonight + kRejectedTonight;
        seed.Candidates(tonight_, kCamera, kTonight, all, all / kRejectedTonight);
        seed.Commit();
    }
    StationFile(const StationFile&) = delete;
    StationFile& operator=(const StationFile&) = delete;

    const std::string& Path() const { return path_; }
    int Tonight() const { return static_cast<int>(tonight_); }

private:
    // The camera's earlier nights (a fifth of the others), its previous
    // incarnation's nights (a tenth), and seven other cameras' nights, one
    // camera after another, all before tonight.
    static void SeedOthers(Seeder& seed)
    {
        const int nights = kOthers / kPerOtherNight;
        for (int n = 0; n < nights; ++n) {
            int camera = 2 + n % 7;
            std::string incarnation = "incarnation-" + std::to_string(camera);
            if (n % 10 < 2) {
                camera = kCamera;
                incarnation = kIncarnation;
            } else if (n % 10 == 2) {
                camera = kCamera;
                incarnation = "incarnation-a";
            }
            const double start = kTonight - kNight * (1 + n / 7);
            const int64_t night =
                seed.Night(camera, incarnation, "night-" + std::to_string(n), start, ov::kNightFinalizedNoUpdate);
            seed.Candidates(night, camera, start, kPerOtherNight, 4);
        }
    }

    ov::test::TempDir dir_;
    std::string path_ = (dir_ / "events.db").string();
    int64_t tonight_ = -1;
};

const StationFile& OneNight()
{
    static const StationFile file(false);
    return file;
}

const StationFile& Grown()
{
    static const StationFile file(true);
    return file;
}

// The repository over a file, as the station opens it.
struct Station {
    explicit Station(const StationFile& file) : database(file.Path()), repository(database, &mutex) {}
    ov::DataBase database;
    std::mutex mutex;
    ov::EventRecalibrationRepository repository;
};

using Listing = std::function<std::vector<ov::CameraAutoCalibrationCandidate>(Station&, const StationFile&)>;

// Runs `listing` on the grown file, checking it answers `rows` rows, and
// reports its time over the same call's on the one-night file.
void RunAgainstOneNight(benchmark::State& state, const Listing& listing, std::size_t rows)
{
    Station small(OneNight());
    const double oneNight =
        ov::bench::MeanSecondsPerCall([&] { benchmark::DoNotOptimize(listing(small, OneNight()).data()); });
    Station grown(Grown());
    for (auto _ : state) {
        const auto candidates = listing(grown, Grown());
        benchmark::DoNotOptimize(candidates.data());
        if (candidates.size() != rows) {
            state.SkipWithError("unexpected number of rows");
            break;
        }
    }
    ov::bench::ReportRatioTo(state, "x_one_night", oneNight);
}

void BM_LoadQualifiedCandidates(benchmark::State& state)
{
    RunAgainstOneNight(
        state, [](Station& s, const StationFile& f) { return s.repository.LoadQualifiedCandidates(f.Tonight(), 4097); },
        kQualifiedTonight);
}
BENCHMARK(BM_LoadQualifiedCandidates)->Unit(benchmark::kMicrosecond);

void BM_LoadCandidatesForCamera(benchmark::State& state)
{
    RunAgainstOneNight(
        state, [](Station& s, const StationFile&) { return s.repository.LoadCandidatesForCamera(kCamera, kListed); },
        kListed);
}
BENCHMARK(BM_LoadCandidatesForCamera)->Unit(benchmark::kMicrosecond);

}  // namespace
