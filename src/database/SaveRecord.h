#pragma once

// The save record: what the database holds of one event save while it is in
// flight, and the file names it speaks of.
//
// A save writes its files under temporary names that begin with one prefix
// of its own, in the event directory, and adds its save record before the
// first file is written. The event's rows are stored in one transaction
// together with the renames still owed; the files then take their final
// names and the save record goes. After a crash the save record tells
// exactly what to do (events/SaveSweep.h): without stored rows every file
// with the prefix goes; with them the owed renames are made.
//
// Taking a stored event back (a deletion, or a save that cannot be made
// whole) is recorded the same way: the save record then lists the files to
// remove, which go first; the rows and the save record go last, together.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {

// One save record (a row of the table "ov_event_save").
struct SaveRecord {
    std::string key;       // unique to the save
    std::string owner;     // the saving process (base/ProcessOwner.h)
    std::string dir;       // the event directory
    std::string prefix;    // how the names of the save's temporary files in `dir` begin
    int32_t eventId = -1;  // the event's id, recorded with its rows; -1 before
    std::string renames;   // the files to rename once the rows are stored, recorded with them
};

// The path of the entry `name` of the event directory `dir`, spelled as the
// event's rows and sidecar spell it.
std::string EventFilePath(const std::string& dir, const std::string& name);

// True when `name` is one of the temporaries of the save with `prefix`: it
// begins with the prefix, and what follows does not begin with a digit (the
// prefix ends in a serial number, which another save's prefix may extend).
bool IsSaveTemporary(std::string_view name, std::string_view prefix);

// Removes every entry of `dir` that is a temporary of the save with
// `prefix` (directories with their contents), except the names in `keep`.
// Failures are logged. True when none is left: every one removed, and the
// folder listed whole (a missing folder holds none).
bool RemoveSaveTemporaries(const std::string& dir, const std::string& prefix,
                           const std::vector<std::string>& keep = {});

// The renames (temporary name, final name; names of entries of the event
// directory) as the save record holds them, and back. Decoding a text that
// is not such a list gives an empty list.
using SaveRenames = std::vector<std::pair<std::string, std::string>>;
std::string EncodeRenames(const SaveRenames& renames);
SaveRenames DecodeRenames(const std::string& text);

// The files a take-back of a stored event removes (full paths, the picture
// last), as the save record holds them in place of renames, and back.
// Decoding any other text gives nothing.
std::string EncodeRemovals(const std::vector<std::string>& files);
std::optional<std::vector<std::string>> DecodeRemovals(const std::string& text);

}  // namespace ov
