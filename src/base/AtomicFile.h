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
// `error` (when given) receives the reason and the result is false; a
// folder that cannot be flushed after the rename is reported the same way,
// the new contents then standing.
bool ReplaceFileContents(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// Creates `path` holding `bytes`, flushed to disk. Fails when anything
// already stands at `path` (which is left alone) or a write fails (the new
// file is then removed); `error` (when given) receives the reason.
bool WriteNewFile(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// True when any kind of entry stands at `path`, a link counted as itself
// (a dangling one too); an error counts as nothing there.
bool EntryExists(const std::filesystem::path& path);

// Renames `from` to `to` unless anything already stands at `to`: an
// existing entry is never replaced. The first way the file system offers is
// taken: a rename with RENAME_NOREPLACE, in one step; without that flag, a
// hard link under `to` (which fails when `to` exists, also in one step) and
// the removal of the old name; without hard links too (FAT and exFAT
// through FUSE, many cloud-storage mounts), a plain rename once `to` is
// seen to be free, which is sound only because the names a save places are
// its own (camera, time and the database's id). Which of the last two ways
// places names in a folder is logged once per folder and run (info). When
// `to` already is the same file as `from` (a move cut short after the
// link), the old name goes.
bool RenameNoReplace(const std::string& from, const std::string& to, std::string* error = nullptr);

// Test seams: RenameNoReplace acts as on a file system without
// RENAME_NOREPLACE, and without hard links as well.
void RenameAsWithoutNoReplace(bool on);
void RenameAsWithoutHardLinks(bool on);

// True when `a` and `b` are the same entry of the same file system.
bool SameEntry(const std::string& a, const std::string& b);

// Makes the creations, renames and removals of entries in `dir` durable.
// A folder that cannot be opened or whose file system does not flush
// folders is passed over, with one warning per folder and run naming it and
// the reason: the error numbers that mean so are listed once, in
// FolderCannotBeFlushed (AtomicFile.cpp). False, with the reason in `error`
// when given, on any other failure: a write failure or a folder that is not
// there.
bool SyncDirectory(const std::string& dir, std::string* error = nullptr);

// Flushes the file at `path`, or a directory with everything inside it, to
// the disk. False, with the reason, on the first failure.
bool SyncTree(const std::string& path, std::string* error = nullptr);

// Makes the entry of every folder of `dir` durable in its parent, up to the
// root, so that folders made on the way to `dir` survive a power cut. Each
// parent is flushed as SyncDirectory does, passed over where it cannot be;
// false, with the reason, on the first failure.
bool SyncFolderChain(const std::string& dir, std::string* error = nullptr);

}  // namespace ov
