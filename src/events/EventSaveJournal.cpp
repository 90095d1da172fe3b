/*
 * Turns the save records found at start-up into action, and supplies the pieces that takes: owner
 * strings, prefix matching, rename lists as JSON and renames that never overwrite. For a record
 * whose owner is gone, the sweep looks up the event's row, and that row decides between making the
 * owed renames and deleting the temporaries. An event still lacking files after the renames loses
 * its rows and then its files. On each path the record is dropped last, after the directory sync,
 * so a sweep cut short before that still finds it.
 */
#include "events/EventSaveJournal.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "base/AtomicFile.h"
#include "database/DataBase.h"

namespace ov {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The start time of process `pid` in clock ticks after boot (field 22 of its
// stat file), or empty when it does not run.
std::string ProcessStart(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return {};
    // The command name (field 2) is in parentheses and may hold anything.
    const auto close = stat.rfind(')');
    // The last parenthesis is the one that counts: in "812 (a) b) S 1", the name is "a) b" and the
    // fields resume at "S".
    if (close == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Counting starts at 3 because the pid and the name, fields 1 and 2, lie before the cut.
    for (int n = 3; n <= 22 && fields >> field; ++n) {
        if (n == 22)
            return field;
    }
    return {};
}

// The stored event's picture when the rows of `entry` were stored.
std::optional<MeteorRecord> StoredEvent(DataBase& db, const EventSaveEntry& entry, const SaveRenames& renames)
{
    if (entry.eventId < 0)
        return std::nullopt;
    std::optional<MeteorRecord> row = db.Storage().GetOptional<MeteorRecord>(entry.eventId);
    if (!row)
        return std::nullopt;
    // An id alone does not prove the row belongs to this save, so its picture must also be one of
    // the final names the save recorded. An empty rename list matches nothing, and the row then
    // counts as not stored.
    const bool ours = std::any_of(renames.begin(), renames.end(), [&](const auto& rename) {
        return EventFilePath(entry.dir, rename.second) == row->picture;
    });
    return ours ? row : std::nullopt;
}

bool IsWhole(const MeteorRecord& row)
{
    // Swaps a four-character extension: "m_12.png" gives the stem "m_12" and the sidecar
    // "m_12.json".
    const std::string stem = row.picture.substr(0, row.picture.size() - 4);
    return fs::is_regular_file(row.picture) && fs::is_regular_file(stem + ".json") &&
           (row.video.empty() || EntryExists(row.video));
}

void RecoverSave(DataBase& db, const EventSaveEntry& entry)
{
    const SaveRenames renames = DecodeRenames(entry.renames);
    const std::optional<MeteorRecord> row = StoredEvent(db, entry, renames);
    if (!row) {
        RemoveSaveTemporaries(entry.dir, entry.prefix);
        SyncDirectory(entry.dir);
        db.CloseEventSave(entry.token);
        spdlog::info("Interrupted event save in {} undone", entry.dir);
        return;
    }
    for (const auto& rename : renames) {
        // A rename made before the crash has no temporary left and is skipped, so repeating the
        // sweep does no harm. A failed rename is only logged here; the check after the loop
        // decides the event's fate.
        if (EntryExists(EventFilePath(entry.dir, rename.first)) &&
            !EntryExists(EventFilePath(entry.dir, rename.second))) {
            std::string error;
            if (!PlaceEventFile(entry.dir, rename, &error))
                spdlog::error("Interrupted save of event {}: {}", row->id, error);
        }
    }
    if (IsWhole(*row)) {
        RemoveSaveTemporaries(entry.dir, entry.prefix);
        SyncDirectory(entry.dir);
        db.CloseEventSave(entry.token);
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
        fs::remove_all(EventFilePath(entry.dir, rename.second), ec);
    }
    RemoveSaveTemporaries(entry.dir, entry.prefix);
    SyncDirectory(entry.dir);
    db.CloseEventSave(entry.token);
    spdlog::warn("Interrupted save of event {} could not be finished; the event is removed", row->id);
}

}  // namespace

std::string EventFilePath(const std::string& dir, const std::string& name)
{
    return (fs::path(dir) / name).string();
}

std::string SaveOwner()
{
    // Built once per process, in the form "812:90417".
    static const std::string owner = fmt::format("{}:{}", static_cast<long>(getpid()), ProcessStart(getpid()));
    return owner;
}

bool IsOwnerRunning(const std::string& owner)
{
    const auto colon = owner.find(':');
    if (colon == std::string::npos)
        return false;
    // Parsing stops at the colon, so "812:90417" gives 812.
    const long pid = std::strtol(owner.c_str(), nullptr, 10);
    const std::string start = owner.substr(colon + 1);
    // A process that is gone has an empty start time, so an owner recorded as "812:" would match
    // it and seem to run; the check for an empty start prevents that.
    return pid > 0 && !start.empty() && ProcessStart(pid) == start;
}

bool IsSaveTemporary(std::string_view name, std::string_view prefix)
{
    // With the prefix ".m-1", ".m-1.png" matches and ".m-12.png" does not. An empty prefix would
    // match every entry of the directory, so it matches none.
    return !prefix.empty() && name.substr(0, prefix.size()) == prefix &&
           (name.size() == prefix.size() || !std::isdigit(static_cast<unsigned char>(name[prefix.size()])));
}

size_t RemoveSaveTemporaries(const std::string& dir, const std::string& prefix, const std::vector<std::string>& keep)
{
    size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsSaveTemporary(name, prefix) || std::find(keep.begin(), keep.end(), name) != keep.end())
            continue;
        // Kept apart from the listing's error code, which ends the loop: one entry that cannot be
        // removed does not spare the rest.
        std::error_code removal;
        fs::remove_all(it->path(), removal);
        if (removal)
            spdlog::error("Cannot remove the temporary '{}': {}", it->path().string(), removal.message());
        else
            ++removed;
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
        spdlog::error("Cannot list '{}' for temporaries: {}", dir, ec.message());
    return removed;
}

std::string EncodeRenames(const SaveRenames& renames)
{
    // Starting from an explicit array makes an empty list encode as "[]" and not "null". The dump
    // throws on a name that is not valid UTF-8.
    json list = json::array();
    for (const auto& [from, to] : renames)
        list.push_back({from, to});
    return list.dump();
}

SaveRenames DecodeRenames(const std::string& text)
{
    SaveRenames renames;
    // With exceptions turned off, malformed text yields a discarded value, which is not an array.
    const json list = json::parse(text, nullptr, false);
    if (!list.is_array())
        return renames;
    for (const json& pair : list) {
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
            renames.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return renames;
}

bool PlaceEventFile(const std::string& dir, const SaveRenames::value_type& rename, std::string* error)
{
    return RenameNoReplace(EventFilePath(dir, rename.first), EventFilePath(dir, rename.second), error);
}

void RecoverInterruptedSaves(DataBase& db)
{
    std::vector<EventSaveEntry> entries;
    try {
        entries = db.EventSaves();
    } catch (const std::exception& e) {
        spdlog::error("Interrupted event saves cannot be read: {}", e.what());
        return;
    }
    for (const EventSaveEntry& entry : entries) {
        if (IsOwnerRunning(entry.owner))
            continue;  // another station at work on the same database
        // Caught per entry, so one save that cannot be recovered does not hold up those after it.
        try {
            RecoverSave(db, entry);
        } catch (const std::exception& e) {
            spdlog::error("Interrupted event save in {} not recovered: {}", entry.dir, e.what());
        }
    }
}

}  // namespace ov
