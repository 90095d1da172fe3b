#include "events/SaveSweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/AtomicFile.h"
#include "base/ProcessOwner.h"
#include "base/StepObserver.h"
#include "database/DataBase.h"
#include "events/StagedFiles.h"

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

// Why the folder of `record` cannot be worked in; empty when it can: it
// stands and can be listed.
std::string FolderTrouble(const SaveRecord& record)
{
    std::error_code ec;
    const fs::path dir = record.dir.empty() ? fs::path(".") : fs::path(record.dir);
    if (!fs::is_directory(dir, ec))
        return ec ? ec.message() : std::string("no such folder");
    fs::directory_iterator listing(dir, ec);
    return ec ? ec.message() : std::string();
}

// Removes the temporaries left beside the event and flushes the folder;
// false (with one warning) when that fails.
bool ClearTemporaries(const SaveRecord& record)
{
    std::string error;
    if (!RemoveSaveTemporaries(record.dir, record.prefix)) {
        error = "a temporary cannot be removed";
    } else if (SyncDirectory(record.dir, &error)) {
        return true;
    }
    spdlog::warn("Interrupted event save in {} left for the next start: {}", record.dir, error);
    return false;
}

// True when `a` and `b` are regular files of the same size holding the same
// bytes; false when either cannot be read.
bool SameBytes(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    if (lstat(a.c_str(), &sa) != 0 || lstat(b.c_str(), &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) ||
        sa.st_size != sb.st_size)
        return false;
    std::ifstream ia(a, std::ios::binary);
    std::ifstream ib(b, std::ios::binary);
    std::array<char, 65536> ba;
    std::array<char, 65536> bb;
    off_t left = sa.st_size;
    while (left > 0) {
        const auto n = static_cast<std::streamsize>(std::min<off_t>(left, static_cast<off_t>(ba.size())));
        if (!ia.read(ba.data(), n) || !ib.read(bb.data(), n) || !std::equal(ba.begin(), ba.begin() + n, bb.begin()))
            return false;
        left -= n;
    }
    return ia.is_open() && ib.is_open();
}

// Gives the staged file of `rename` its final name. A final name that holds
// the same bytes already is that file, placed by a link whose old name a kill
// kept: on a file system that shows two linked names as two inodes (sshfs)
// the two cannot be told apart otherwise. Only the old name then goes.
bool FinishPlacing(const std::string& dir, const SaveRenames::value_type& rename, std::string* error)
{
    const std::string staged = EventFilePath(dir, rename.first);
    if (!SameBytes(staged, EventFilePath(dir, rename.second)))
        return PlaceEventFile(dir, rename, error);
    if (unlink(staged.c_str()) == 0)
        return true;
    *error = fmt::format("cannot remove '{}': {}", staged, std::strerror(errno));
    return false;
}

void DropRecord(DataBase& db, const SaveRecord& record)
{
    db.RemoveSaveRecord(record.key);
    PassStep("save record removed");
}

// The event's files that its row names but the disk lacks.
std::vector<std::string> MissingFiles(const MeteorRecord& row)
{
    std::vector<std::string> missing;
    const std::string sidecar = fs::path(row.picture).replace_extension(".json").string();
    for (const std::string& file : {sidecar, row.video}) {
        if (!file.empty() && !EntryExists(file))
            missing.push_back(file);
    }
    return missing;
}

void RecoverSave(DataBase& db, const SaveRecord& record)
{
    if (const std::string trouble = FolderTrouble(record); !trouble.empty()) {
        // A disk not mounted yet, or a station started from another working
        // folder: nothing can be judged, so nothing is touched.
        spdlog::warn("Interrupted event save in {} left for the next start: its folder cannot be seen ({})", record.dir,
                     trouble);
        return;
    }
    if (const auto removals = DecodeRemovals(record.renames)) {
        if (db.TakeBackEvent(record, *removals))
            spdlog::info("Interrupted removal of event {} finished", record.eventId);
        return;
    }
    const SaveRenames renames = DecodeRenames(record.renames);
    const std::optional<MeteorRecord> row = StoredEvent(db, record, renames);
    if (!row) {
        if (ClearTemporaries(record)) {
            DropRecord(db, record);
            spdlog::info("Interrupted event save in {} undone", record.dir);
        }
        return;
    }
    for (const auto& rename : renames) {
        if (!EntryExists(EventFilePath(record.dir, rename.first)))
            continue;
        std::string error;
        if (!FinishPlacing(record.dir, rename, &error)) {
            spdlog::warn("Interrupted save of event {} left for the next start: {}", row->id, error);
            return;
        }
        PassStep("renamed");
    }
    if (EntryExists(row->picture)) {
        if (!ClearTemporaries(record))
            return;
        DropRecord(db, record);
        const std::vector<std::string> missing = MissingFiles(*row);
        if (missing.empty())
            spdlog::info("Interrupted save of event {} finished", row->id);
        else
            spdlog::warn("Interrupted save of event {} finished without '{}'", row->id, fmt::join(missing, "', '"));
        return;
    }
    // Neither the staged nor the final picture is there: the event cannot be
    // made whole and is taken back, files first.
    std::vector<std::string> files;
    for (const auto& rename : renames)
        files.push_back(EventFilePath(record.dir, rename.second));
    if (db.TakeBackEvent(record, files))
        spdlog::warn("Interrupted save of event {} could not be finished; the event is removed", row->id);
}

// The save records of `db`; nothing (with an error line) when they cannot
// be read.
std::optional<std::vector<SaveRecord>> ReadSaveRecords(DataBase& db)
{
    try {
        return db.SaveRecords();
    } catch (const std::exception& e) {
        spdlog::error("Interrupted event saves cannot be read: {}", e.what());
        return std::nullopt;
    }
}

// The folders of the saves of `owner`, each once.
std::vector<std::string> Folders(const std::vector<SaveRecord>& records, const std::string& owner)
{
    std::vector<std::string> folders;
    for (const SaveRecord& record : records) {
        if (record.owner == owner && std::find(folders.begin(), folders.end(), record.dir) == folders.end())
            folders.push_back(record.dir);
    }
    return folders;
}

// Settles the saves of the gone `owner` as the database holds them now:
// another station may have settled some since they were first read.
void RecoverSavesOf(DataBase& db, const std::string& owner)
{
    const std::optional<std::vector<SaveRecord>> records = ReadSaveRecords(db);
    for (const SaveRecord& record : records.value_or(std::vector<SaveRecord>())) {
        if (record.owner != owner)
            continue;
        try {
            RecoverSave(db, record);
        } catch (const std::exception& e) {
            spdlog::error("Interrupted event save in {} not recovered: {}", record.dir, e.what());
        }
    }
}

}  // namespace

void RecoverInterruptedSaves(DataBase& db, const std::string& ownerLockFolder)
{
    const std::optional<std::vector<SaveRecord>> records = ReadSaveRecords(db);
    if (!records)
        return;
    // A killed run may have committed rows without flushing the database's
    // folder: until it is flushed a power cut may still take them back, so
    // no file is named, kept or removed on their word before that, as in a
    // live save. A flush that fails leaves every save for the next start.
    if (!records->empty()) {
        std::string error;
        if (!db.FlushCommit(&error)) {
            spdlog::warn("Interrupted event saves left for the next start: the database's folder cannot be flushed: {}",
                         error);
            return;
        }
    }
    std::vector<std::string> owners;
    for (const SaveRecord& record : *records) {
        if (std::find(owners.begin(), owners.end(), record.owner) == owners.end())
            owners.push_back(record.owner);
    }
    for (const std::string& owner : owners) {
        // A gone owner's lock stays taken while its saves are settled, so
        // that no station starting at the same time settles them too.
        const OwnerJudgement judgement = JudgeOwner(owner, ownerLockFolder);
        switch (judgement.state) {
            case OwnerState::Running:
                continue;  // another station at work on the same database
            case OwnerState::Unknown:
                spdlog::warn("Interrupted event saves in {} left alone: its owner '{}' cannot be judged ({})",
                             fmt::join(Folders(*records, owner), ", "), owner, judgement.why);
                continue;
            case OwnerState::Gone:
                RecoverSavesOf(db, owner);
                break;
        }
    }
    if (const int removed = RemoveStaleOwnerLocks(ownerLockFolder); removed > 0)
        spdlog::info("Removed {} lock files of stations gone from {}", removed, ownerLockFolder);
}

}  // namespace ov
