// The event database's meteor and classifier-result operations.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "base/AtomicFile.h"
#include "base/ProcessOwner.h"
#include "base/ReadBinaryFile.h"
#include "base/StepObserver.h"
#include "database/DataBase.h"

namespace ov {

namespace fs = std::filesystem;
using namespace ov::db;
using Meteor = MeteorRecord;

namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kHourSeconds = 3600;

Expr InClosedRange(int64_t from, int64_t to)
{
    return Col(&Meteor::eventTime) >= from && Col(&Meteor::eventTime) <= to;
}

std::string FileBytes(const fs::path& path)
{
    if (!EntryExists(path)) {
        return {};
    }
    const std::vector<uint8_t> bytes = ReadBinaryFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Removes the entry at `path` (a link as a link); true when nothing stands
// there afterwards. A failure is logged.
bool RemoveEventFile(const fs::path& path)
{
    if (!EntryExists(path)) {
        return true;
    }
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        spdlog::warn("Cannot remove the event file '{}': {}", path.string(), ec.message());
        return false;
    }
    return true;
}

// `path` with its directory resolved (links, "." and "..", relative to the
// working directory) but its last component as it stands, so that a link is
// judged by where it lies, not by where it points.
fs::path ResolvedLocation(const fs::path& path)
{
    const fs::path absolute = fs::absolute(path);
    return fs::weakly_canonical(absolute.parent_path()) / absolute.filename();
}

// True when `file` lies inside the directory `root`, both resolved.
bool LiesInside(const fs::path& file, const fs::path& root)
{
    const fs::path resolvedRoot = fs::weakly_canonical(fs::absolute(root));
    const fs::path resolved = ResolvedLocation(file);
    const auto [rootEnd, fileAt] =
        std::mismatch(resolvedRoot.begin(), resolvedRoot.end(), resolved.begin(), resolved.end());
    return rootEnd == resolvedRoot.end() && fileAt != resolved.end();
}

// The image's path with the extension of its file name replaced by `ext`
// (appended when it has none): a dot in a directory name never counts.
fs::path WithExtension(const std::string& picture, const char* ext)
{
    return fs::path(picture).replace_extension(ext);
}

// The event's files as stored in `meteor`, the picture last.
std::vector<std::string> EventFiles(const Meteor& meteor, const std::string& cameraRoot)
{
    if (meteor.picture.empty()) {
        // No image path: the derived names would be relative to wherever the
        // program runs, so nothing is removed.
        return {};
    }
    const std::string stem = WithExtension(meteor.picture, "").string();
    std::vector<std::string> files;
    if (!meteor.video.empty() && EntryExists(meteor.video)) {
        if (!cameraRoot.empty() && LiesInside(meteor.video, cameraRoot)) {
            files.push_back(meteor.video);
        } else {
            spdlog::warn("DelMeteor: clip '{}' of meteor {} lies outside the camera's folder '{}'; left on disk",
                         meteor.video, meteor.id, cameraRoot);
        }
    } else {
        files.push_back(stem + ".mp4");
    }
    for (const char* suffix : {"-roi.png", ".roi.png", ".net.png", ".json", ".png"}) {
        files.push_back(stem + suffix);
    }
    return files;
}

// Why the event whose folder `dir` is missing must be kept, or empty when
// the folder was removed by hand: the camera's output root `cameraRoot`
// stands and holds it. A root that cannot be seen is a disk not mounted yet
// or another working folder, whose files may come back and must not come
// back without their rows.
std::string WhyAMissingFolderKeepsTheEvent(const std::string& dir, const std::string& cameraRoot)
{
    std::error_code ec;
    if (cameraRoot.empty() || !fs::is_directory(cameraRoot, ec)) {
        return fmt::format("the camera's output root '{}' cannot be seen either", cameraRoot);
    }
    if (!LiesInside(dir, cameraRoot)) {
        return fmt::format("lies outside the camera's output root '{}'", cameraRoot);
    }
    return {};
}

}  // namespace

std::vector<std::shared_ptr<Meteor>> DataBase::GetMeteors(int64_t from, int64_t to, int32_t page, int32_t size)
{
    return GetMeteorsById(GetMeteorPageIds(from, to, page, size));
}

std::vector<int32_t> DataBase::GetMeteorPageIds(int64_t from, int64_t to, int32_t page, int32_t size)
{
    const int64_t count = std::max<int64_t>(size, 0);
    const int64_t offset = (std::max<int64_t>(page, 1) - 1) * count;
    // The page's ids first: sorting whole rows would carry every thumbnail
    // of the range through the sorter.
    return storage_.Select(Col(&Meteor::id), Where(InClosedRange(from, to)),
                           OrderBy(Col(&Meteor::eventTime)).Then(Col(&Meteor::id)), Limit(count, offset));
}

uint64_t DataBase::StoredThumbnailBytes(const std::vector<int32_t>& ids)
{
    if (ids.empty()) {
        return 0;
    }
    // The engine reads a stored value's length from its row header.
    uint64_t bytes = 0;
    for (const int64_t length : storage_.Select(LengthOf(Col(&Meteor::thumbnail)), Where(In(Col(&Meteor::id), ids)))) {
        bytes += static_cast<uint64_t>(std::max<int64_t>(length, 0));
    }
    return bytes;
}

std::vector<std::shared_ptr<Meteor>> DataBase::GetMeteorsById(const std::vector<int32_t>& ids)
{
    std::vector<std::shared_ptr<Meteor>> meteors;
    if (ids.empty()) {
        return meteors;
    }
    std::vector<Meteor> rows = storage_.GetAll<Meteor>(Where(In(Col(&Meteor::id), ids)));
    std::unordered_map<int32_t, std::size_t> position;
    position.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        position.emplace(ids[i], i);
    }
    meteors.resize(ids.size());
    for (Meteor& row : rows) {
        const auto it = position.find(row.id);
        if (it != position.end()) {
            meteors[it->second] = std::make_shared<Meteor>(std::move(row));
        }
    }
    std::erase(meteors, nullptr);
    return meteors;
}

MeteorStretch DataBase::NextMeteors(int64_t from, int64_t to, const std::optional<MeteorPlace>& after, int64_t limit)
{
    // From the range's start (its ends bound as given, whole seconds of 64
    // bits); then from the time of the last meteor passed, past those of
    // that time up to its id.
    static const std::string fromStart =
        "SELECT \"id\", \"eventTime\" FROM \"meteor\" WHERE \"eventTime\" >= ?1 AND \"eventTime\" <= ?2 "
        "ORDER BY \"eventTime\", \"id\" LIMIT ?3";
    static const std::string fromPlace =
        "SELECT \"id\", \"eventTime\" FROM \"meteor\" WHERE \"eventTime\" >= ?1 AND \"eventTime\" <= ?2 "
        "AND (\"eventTime\" > ?1 OR \"id\" > ?4) ORDER BY \"eventTime\", \"id\" LIMIT ?3";
    MeteorStretch stretch;
    const auto pass = [&stretch](const Statement& row) {
        stretch.ids.push_back(static_cast<int32_t>(row.ColumnInt64(0)));
        stretch.last = MeteorPlace{row.ColumnDouble(1), row.ColumnInt64(0)};
    };
    const int64_t most = std::max<int64_t>(limit, 0);
    if (after) {
        storage_.Query(fromPlace, {after->time, to, most, after->id}, pass);
    } else {
        storage_.Query(fromStart, {from, to, most}, pass);
    }
    return stretch;
}

int32_t DataBase::CountMeteors(int64_t from, int64_t to)
{
    const auto counts = storage_.Select(CountOf(Col(&Meteor::id)), Where(InClosedRange(from, to)));
    return counts.empty() ? 0 : static_cast<int32_t>(counts.front());
}

int32_t DataBase::CountMeteorsByCam(int64_t from, int64_t to, int32_t cameraId)
{
    const auto counts =
        storage_.Select(CountOf(Col(&Meteor::id)), Where(InClosedRange(from, to) && Col(&Meteor::camid) == cameraId));
    return counts.empty() ? 0 : static_cast<int32_t>(counts.front());
}

BucketSeries DataBase::CountBuckets(int64_t from, int64_t to, int64_t width)
{
    // One pass over the range's times, bucketed here: a GROUP BY on the
    // bucket would send every row of the range through the engine's sorter,
    // which costs as much as the scan itself. The bucket is the engine's
    // ABS(CAST(eventTime / width AS INTEGER)) * width: the quotient truncated
    // toward zero, made non-negative (folding the rare time before the epoch
    // into the positive buckets).
    static const std::string sql =
        "SELECT \"eventTime\" FROM \"meteor\" WHERE \"eventTime\" >= ?1 AND \"eventTime\" < ?2";
    std::map<int64_t, int64_t> buckets;
    storage_.Query(sql, {from, to}, [&](const Statement& row) {
        const auto quotient = static_cast<int64_t>(row.ColumnDouble(0) / static_cast<double>(width));
        ++buckets[(quotient < 0 ? -quotient : quotient) * width];
    });
    return BucketSeries(buckets.begin(), buckets.end());
}

BucketSeries DataBase::CountDailyMeteors(int64_t from, int64_t to)
{
    return CountBuckets(from, to, kDaySeconds);
}

BucketSeries DataBase::CountHourlyMeteors(int64_t from, int64_t to)
{
    return CountBuckets(from, to, kHourSeconds);
}

std::vector<RadiantTrackRecord> DataBase::GetRadiantTracks(int64_t from, int64_t to)
{
    static const std::string sql =
        "SELECT \"eventTime\", \"beginRa\", \"beginDec\", \"endRa\", \"endDec\", \"showerState\", \"showerIauNo\", "
        "\"showerCode\", \"showerRadiantRa\", \"showerRadiantDec\" FROM \"meteor\" "
        "WHERE \"eventTime\" >= ?1 AND \"eventTime\" < ?2 ORDER BY \"eventTime\" ASC";
    std::vector<RadiantTrackRecord> tracks;
    storage_.Query(sql, {from, to}, [&](const Statement& row) {
        tracks.push_back({row.ColumnDouble(0), row.ColumnDouble(1), row.ColumnDouble(2), row.ColumnDouble(3),
                          row.ColumnDouble(4), static_cast<int32_t>(row.ColumnInt64(5)),
                          static_cast<int32_t>(row.ColumnInt64(6)), row.ColumnText(7), row.ColumnDouble(8),
                          row.ColumnDouble(9)});
    });
    return tracks;
}

std::vector<MeteorShowerCount> DataBase::CountMeteorShowers(int64_t from, int64_t to)
{
    // One pass over the range, the engine telling the three groups apart
    // (named: state 1 with a code; sporadic: state 0; unknown: the rest);
    // three grouped queries would read every row of the range three times.
    static const std::string sql =
        "SELECT \"showerState\" = 1 AND \"showerCode\" <> '', \"showerState\" = 0, \"showerIauNo\", "
        "\"showerCode\" FROM \"meteor\" WHERE \"eventTime\" >= ?1 AND \"eventTime\" < ?2";
    std::map<std::pair<int64_t, std::string>, uint64_t> named;
    uint64_t sporadic = 0;
    uint64_t unknown = 0;
    storage_.Query(sql, {from, to}, [&](const Statement& row) {
        if (row.ColumnInt64(0) != 0) {
            ++named[{row.ColumnInt64(2), row.ColumnText(3)}];
        } else if (row.ColumnInt64(1) != 0) {
            ++sporadic;
        } else {
            ++unknown;
        }
    });
    std::vector<MeteorShowerCount> counts;
    counts.reserve(named.size() + 2);
    for (const auto& [shower, n] : named) {
        counts.push_back({1, static_cast<int32_t>(shower.first), shower.second, n});
    }
    if (sporadic > 0) {
        counts.push_back({0, -1, "SPO", sporadic});
    }
    if (unknown > 0) {
        counts.push_back({-1, -1, "Unknown", unknown});
    }
    std::stable_sort(counts.begin(), counts.end(), [](const MeteorShowerCount& a, const MeteorShowerCount& b) {
        return a.count != b.count ? a.count > b.count : a.showerCode < b.showerCode;
    });
    return counts;
}

FullViewFiles DataBase::GetFullViewFiles(int32_t id)
{
    const std::optional<Meteor> meteor = storage_.GetOptional<Meteor>(id);
    if (!meteor) {
        return {};
    }
    return {meteor->picture, meteor->video.empty() ? WithExtension(meteor->picture, ".mp4").string() : meteor->video};
}

std::string DataBase::GetFullImg(int32_t id)
{
    try {
        return FileBytes(GetFullViewFiles(id).image);
    } catch (...) {
        return {};
    }
}

std::string DataBase::GetVideo(int32_t id)
{
    try {
        return FileBytes(GetFullViewFiles(id).clip);
    } catch (...) {
        return {};
    }
}

bool DataBase::DelMeteor(int32_t id, const std::string& cameraRoot)
{
    try {
        const std::optional<Meteor> meteor = storage_.GetOptional<Meteor>(id);
        if (!meteor) {
            return false;
        }
        SaveRecord record;
        record.key = fmt::format("{}/delete/{}", CurrentOwner(), id);
        record.owner = CurrentOwner();
        record.dir = fs::path(meteor->picture).parent_path().string();
        record.eventId = id;
        std::vector<std::string> files = EventFiles(*meteor, cameraRoot);
        struct stat folder {};
        if (!files.empty() && stat(record.dir.empty() ? "." : record.dir.c_str(), &folder) != 0) {
            if (errno != ENOENT) {
                // Only a folder that is not there may have been removed by
                // hand; one that cannot be looked at (a parent folder this
                // user may not search, a failing disk) may hold the event.
                spdlog::warn("Event {} is kept: its folder '{}' cannot be looked at: {}", id, record.dir,
                             std::strerror(errno));
                return false;
            }
            if (const std::string why = WhyAMissingFolderKeepsTheEvent(record.dir, cameraRoot); !why.empty()) {
                spdlog::warn("Event {} is kept: its folder '{}' cannot be seen and {}", id, record.dir, why);
                return false;
            }
            spdlog::warn("Event {}: its folder '{}' is gone while the camera's output root '{}' can be seen; its "
                         "rows are removed",
                         id, record.dir, cameraRoot);
            files.clear();  // removed or archived by hand: nothing is left to remove
        }
        if (!TakeBackEvent(record, files)) {
            spdlog::error("DelMeteor({}): the event is kept for now", id);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        spdlog::error("DelMeteor({}) failed: {}", id, e.what());
        return false;
    }
}

bool DataBase::TakeBackEvent(SaveRecord record, const std::vector<std::string>& files)
{
    const bool touchesFiles = !files.empty() || !record.prefix.empty();
    std::error_code ec;
    if (touchesFiles && !fs::is_directory(record.dir.empty() ? "." : record.dir, ec)) {
        // A disk not mounted yet, or another working folder: removing the
        // rows now would leave the files without them for good.
        spdlog::warn("Event {} is kept: its folder '{}' cannot be seen{}", record.eventId, record.dir,
                     ec ? ": " + ec.message() : std::string());
        return false;
    }
    record.renames = EncodeRemovals(files);
    PutSaveRecord(record);
    // The removals the record lists must outlast a power cut before the
    // first file goes, or the rows would stay naming files that are gone.
    if (std::string error; !FlushCommit(&error)) {
        spdlog::error("Event {}: the record of its removal cannot be made durable: {}; its files and rows stay and "
                      "the next start tries again",
                      record.eventId, error);
        return false;
    }
    PassStep("take-back recorded");
    bool removed = true;
    for (size_t i = 0; i < files.size(); ++i) {
        // The picture, last, goes only with every other file: a kept event
        // keeps its picture.
        if (i + 1 < files.size() || removed) {
            removed = RemoveEventFile(files[i]) && removed;
            PassStep("file removed");
        }
    }
    removed = RemoveSaveTemporaries(record.dir, record.prefix) && removed;
    std::string error;
    if (removed && touchesFiles && !SyncDirectory(record.dir, &error)) {
        spdlog::error("Event {}: {}", record.eventId, error);
        removed = false;
    }
    if (!removed) {
        spdlog::error("Event {}: a file cannot be removed; its rows stay and the next start tries again",
                      record.eventId);
        return false;
    }
    WriteScope scope = storage_.BeginWriteScope();
    RemoveMeteorRows(record.eventId);
    RemoveSaveRecord(record.key);
    scope.Commit();
    PassStep("rows removed");
    return true;
}

void DataBase::RemoveMeteorRows(int32_t id)
{
    storage_.Remove<MeteorExtra>(id);
    storage_.Remove<Meteor>(id);
}

bool DataBase::UpsertMeteorExtra(const MeteorExtra& extra)
{
    try {
        storage_.Replace(extra);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("UpsertMeteorExtra replace failed: {}", e.what());
        return false;
    }
}

MeteorExtraMap DataBase::GetMeteorExtras(const std::vector<int32_t>& ids)
{
    MeteorExtraMap extras;
    if (ids.empty()) {
        return extras;
    }
    std::vector<MeteorExtra> rows = storage_.GetAll<MeteorExtra>(Where(In(Col(&MeteorExtra::meteor_id), ids)));
    extras.reserve(rows.size());
    for (MeteorExtra& row : rows) {
        extras[row.meteor_id] = row;
    }
    return extras;
}

int32_t DataBase::CountMeteorExtras()
{
    const auto counts = storage_.Select(CountOf(Col(&MeteorExtra::meteor_id)));
    return counts.empty() ? 0 : static_cast<int32_t>(counts.front());
}

int32_t DataBase::MaxMeteorExtraId()
{
    try {
        const auto ids =
            storage_.Select(Col(&MeteorExtra::meteor_id), OrderBy(Col(&MeteorExtra::meteor_id)).Desc(), Limit(1));
        return ids.empty() ? -1 : ids.front();
    } catch (...) {
        return -1;
    }
}

}  // namespace ov
