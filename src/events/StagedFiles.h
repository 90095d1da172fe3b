// The files of one event save while they stand under temporary names in the
// event directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/SaveRecord.h"

namespace ov {

// Each temporary is the save's prefix followed by the suffix its final name
// gets after the event's base name.
class StagedFiles {
public:
    StagedFiles(std::string dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

    const std::string& Dir() const { return dir_; }
    const std::string& Prefix() const { return prefix_; }
    // The temporary base path handed to the video exporter.
    std::string TemporaryBase() const { return EventFilePath(dir_, prefix_); }

    // Writes the temporary of `suffix`, which must not exist yet.
    bool Write(const std::string& suffix, std::string_view bytes, std::string* error);
    // Takes in an entry the exporter made under the temporary base; false
    // when the suffix is one the save's own files take.
    bool Adopt(const std::string& suffix);

    // (temporary name, final name) in the event directory, for the final
    // base name `finalName`; the picture last.
    SaveRenames Renames(const std::string& finalName) const;
    // True when an entry stands at a final name of `finalName`.
    bool FinalNameTaken(const std::string& finalName) const;
    // Flushes the entries the exporter made to the disk; false, with the
    // reason, when one cannot be.
    bool SyncAdopted(std::string* error) const;
    // Removes what the exporter left beside the staged files.
    void RemoveStrays() const;
    // Removes every temporary of the save; true when none is left.
    bool RemoveAll() const;

private:
    std::string dir_;
    std::string prefix_;
    std::vector<std::string> suffixes_;  // in the order staged
    std::vector<std::string> adopted_;   // the exporter's, among them
};

// Gives the entry `rename.first` of the event directory `dir` its final name
// `rename.second`, never replacing an entry that stands there.
bool PlaceEventFile(const std::string& dir, const SaveRenames::value_type& rename, std::string* error);

}  // namespace ov
