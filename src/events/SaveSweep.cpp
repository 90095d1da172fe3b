#include "events/SaveSweep.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/AtomicFile.h"
#include "base/ProcessOwner.h"
#include "database/DataBase.h"

namespace ov {

namespace {

namespace fs = std::filesystem;

// The stored event when the rows of `record` were stored.
std::optional<MeteorRecord> StoredEvent(DataBase& db, const SaveRecord& record, const SaveRenames& renames)
{
    if (record.eventId < 0)
        return std::nullopt;
    std::optional<MeteorRecord> row = db.Storage().GetOptional<MeteorRecord>(record.eventId);
    if (!row)
        return std::nullopt;
    const bool ours = std::any_of(renames.begin(), renames.end(), [&](const auto& rename) {
        return EventFilePath(record.dir, rename.second) == row->picture;
    });
    return ours ? row : std::nullopt;
}

bool IsWhole(const MeteorRecord& row)
{
    const std::string stem = row.picture.substr(0, row.picture.size() - 4);
    return fs::is_regular_file(row.picture) && fs::is_regular_file(stem + ".json") &&
           (row.video.empty() || EntryExists(row.video));
}

void RecoverSave(DataBase& db, const SaveRecord& record)
{
    const SaveRenames renames = DecodeRenames(record.renames);
    const std::optional<MeteorRecord> row = StoredEvent(db, record, renames);
    if (!row) {
        RemoveSaveTemporaries(record.dir, record.prefix);
        SyncDirectory(record.dir);
        db.RemoveSaveRecord(record.key);
        spdlog::info("Interrupted event save in {} undone", record.dir);
        return;
    }
    for (const auto& rename : renames) {
        if (EntryExists(EventFilePath(record.dir, rename.first)) &&
            !EntryExists(EventFilePath(record.dir, rename.second))) {
            std::string error;
            if (!PlaceEventFile(record.dir, rename, &error))
                spdlog::error("Interrupted save of event {}: {}", row->id, error);
        }
    }
    if (IsWhole(*row)) {
        RemoveSaveTemporaries(record.dir, record.prefix);
        SyncDirectory(record.dir);
        db.RemoveSaveRecord(record.key);
        spdlog::info("Interrupted save of event {} finished", row->id);
        return;
    }
    // Its files are lost: the event goes, rows first, so that no row names
    // a missing file.
    {
        db::WriteScope scope = db.Storage().BeginWriteScope();
        db.RemoveMeteorRows(row->id);
        scope.Commit();
    }
    for (const auto& rename : renames) {
        std::error_code ec;
        fs::remove_all(EventFilePath(record.dir, rename.second), ec);
    }
    RemoveSaveTemporaries(record.dir, record.prefix);
    SyncDirectory(record.dir);
    db.RemoveSaveRecord(record.key);
    spdlog::warn("Interrupted save of event {} could not be finished; the event is removed", row->id);
}

}  // namespace

void RecoverInterruptedSaves(DataBase& db)
{
    std::vector<SaveRecord> records;
    try {
        records = db.SaveRecords();
    } catch (const std::exception& e) {
        spdlog::error("Interrupted event saves cannot be read: {}", e.what());
        return;
    }
    for (const SaveRecord& record : records) {
        if (IsOwnerRunning(record.owner))
            continue;  // another station at work on the same database
        try {
            RecoverSave(db, record);
        } catch (const std::exception& e) {
            spdlog::error("Interrupted event save in {} not recovered: {}", record.dir, e.what());
        }
    }
}

}  // namespace ov
