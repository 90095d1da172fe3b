/*
 * Keeps the files of one event save under temporary names until they can be given final ones.
 * Write and Adopt record suffixes in one shared list, from which Renames and FinalNameTaken build
 * the final names and RemoveStrays its list of entries to keep. An entry must therefore be staged
 * before those calls, while RemoveAll needs the prefix alone.
 */
#include "events/StagedFiles.h"

#include <algorithm>

#include "base/AtomicFile.h"

namespace ov {

bool StagedFiles::Write(const std::string& suffix, std::string_view bytes, std::string* error)
{
    if (!WriteNewFile(TemporaryBase() + suffix, bytes, error)) {
        return false;
    }
    // Recorded only once the write succeeded, so a failed one gets no rename.
    suffixes_.push_back(suffix);
    return true;
}

bool StagedFiles::Adopt(const std::string& suffix)
{
    for (const char* own : {".png", ".roi.png", ".net.png", ".json"}) {
        if (suffix == own) {
            return false;
        }
    }
    suffixes_.push_back(suffix);
    adopted_.push_back(suffix);
    return true;
}

bool StagedFiles::SyncAdopted(std::string* error) const
{
    for (const std::string& suffix : adopted_) {
        if (!SyncTree(TemporaryBase() + suffix, error)) {
            return false;
        }
    }
    return true;
}

SaveRenames StagedFiles::Renames(const std::string& finalName) const
{
    SaveRenames renames;
    for (const std::string& suffix : suffixes_) {
        renames.emplace_back(prefix_ + suffix, finalName + suffix);
    }
    // Suffixes staged as .png, .json come out as .json, .png: the others keep their order, and a
    // picture under its final name means they were placed before it.
    std::stable_partition(renames.begin(), renames.end(),
                          [&](const auto& rename) { return rename.second != finalName + ".png"; });
    return renames;
}

bool StagedFiles::FinalNameTaken(const std::string& finalName) const
{
    return std::any_of(suffixes_.begin(), suffixes_.end(),
                       [&](const std::string& suffix) { return EntryExists(EventFilePath(dir_, finalName + suffix)); });
}

void StagedFiles::RemoveStrays() const
{
    std::vector<std::string> keep;
    for (const std::string& suffix : suffixes_) {
        keep.push_back(prefix_ + suffix);
    }
    RemoveSaveTemporaries(dir_, prefix_, keep);
}

bool StagedFiles::RemoveAll() const
{
    return RemoveSaveTemporaries(dir_, prefix_);
}

bool PlaceEventFile(const std::string& dir, const SaveRenames::value_type& rename, std::string* error)
{
    return RenameNoReplace(EventFilePath(dir, rename.first), EventFilePath(dir, rename.second), error);
}

}  // namespace ov
