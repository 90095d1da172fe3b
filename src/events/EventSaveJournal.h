// What an event save records while it is in flight, and the start-up sweep
// that finishes or undoes the saves a killed process left.
//
// A save writes its files under temporary names that begin with one prefix
// of its own, in the event directory, and records that prefix in the
// database before the first file is written. The event's rows are stored in
// one transaction together with the list of renames still owed; the files
// are then renamed to their final names and the record is dropped. After a
// crash the record tells exactly what to do: without stored rows every file
// with the prefix goes; with them the owed renames are made.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {

class DataBase;

// The path of the entry `name` of the event directory `dir`, spelled as the
// event's rows and sidecar spell it.
std::string EventFilePath(const std::string& dir, const std::string& name);

// The running process as a save's owner: its process id and start time, so
// that a recycled process id does not pass for the same process.
std::string SaveOwner();

// True when the process `owner` names still runs; its saves are its own.
bool IsOwnerRunning(const std::string& owner);

// True when `name` is one of the temporaries of the save with `prefix`: it
// begins with the prefix, and what follows does not begin with a digit (the
// prefix ends in a serial number, which another save's prefix may extend).
bool IsSaveTemporary(std::string_view name, std::string_view prefix);

// Removes every entry of `dir` that is a temporary of the save with
// `prefix` (directories with their contents), except the names in `keep`.
// Failures are logged. Answers how many entries were removed.
size_t RemoveSaveTemporaries(const std::string& dir, const std::string& prefix,
                             const std::vector<std::string>& keep = {});

// The renames (temporary name, final name; names of entries of the event
// directory) as the database records them, and back. Decoding a text that
// is not such a list gives an empty list.
using SaveRenames = std::vector<std::pair<std::string, std::string>>;
std::string EncodeRenames(const SaveRenames& renames);
SaveRenames DecodeRenames(const std::string& text);

// Gives the entry `rename.first` of the event directory `dir` its final name
// `rename.second`, never replacing an entry that stands there.
bool PlaceEventFile(const std::string& dir, const SaveRenames::value_type& rename, std::string* error);

// The start-up sweep: for each save recorded in `db` whose owner no longer
// runs, makes the renames it owes when its rows were stored (and removes
// the event whole when it still cannot be made whole), else removes its
// temporaries; then drops the record. Each outcome is logged; a failure
// leaves the record for the next start. Runs before anything else uses the
// database.
void RecoverInterruptedSaves(DataBase& db);

}  // namespace ov
