#pragma once

// Replacing a file's contents without ever leaving it half-written.

#include <filesystem>
#include <string>
#include <string_view>

namespace ov {

// Writes `bytes` to a new temporary file beside `path`, flushes it to disk
// and renames it over `path`, so readers see either the old file or the
// complete new one. A link at `path` is followed and its target replaced. An
// existing file's permission bits are kept. No directory is created. On
// failure the old file is untouched, no temporary file is left behind,
// `error` (when given) receives the reason and the result is false.
bool ReplaceFileContents(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// Creates `path` holding `bytes`, flushed to disk. Fails when anything
// already stands at `path` (which is left alone) or a write fails (the new
// file is then removed); `error` (when given) receives the reason.
bool WriteNewFile(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// True when any kind of entry stands at `path`, a link counted as itself
// (a dangling one too); an error counts as nothing there.
bool EntryExists(const std::filesystem::path& path);

// Renames `from` to `to` in one step unless anything already stands at
// `to`: an existing entry is never replaced.
bool RenameNoReplace(const std::string& from, const std::string& to, std::string* error = nullptr);

// Makes the creations, renames and removals of entries in `dir` durable.
// Best effort: a failure loses nothing already written.
void SyncDirectory(const std::string& dir);

}  // namespace ov
