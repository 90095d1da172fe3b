#pragma once

// Paths the station resolves relative to the running program and to its
// configuration file. Text work and file-status queries only: nothing here
// changes the file system, keeps state or writes a log line, so every
// function may be called from any thread.

#include <filesystem>
#include <string>
#include <vector>

namespace ov {

// Directory holding the running executable (from /proc/self/exe, not
// normalised), or "." when the link cannot be read.
std::filesystem::path ExecutableDirectory();

// A path read from the configuration file made independent of the working
// directory: empty stays empty, an absolute path is returned unchanged, a
// relative one is joined to the configuration file's directory and brought
// into lexical normal form.
std::filesystem::path ResolveConfigRelativePath(const std::filesystem::path& configPath,
                                                const std::filesystem::path& configValue);

// `path` made independent of a later change of the working directory: empty
// stays empty, an absolute path is returned unchanged, a relative one is
// joined to the current working directory and brought into lexical normal
// form. Nothing needs to exist; when the working directory cannot be read
// the path is returned as it is.
std::filesystem::path AbsoluteFromWorkingDirectory(const std::filesystem::path& path);

// The folder of the file at `path`, links resolved, so that every process
// reaching the file by another name or link names the same folder (the
// database's, where its journal and the stations' owner locks lie).
std::string FolderOfFile(const std::string& path);

// Classifier model files that exist as regular files (links followed), in the
// order to try them: every known model name in `modelDir`, then in
// `baseDir`/models. Equal texts are listed once; file-system errors count as
// "not there". Empty when there is no model.
std::vector<std::string> ClassifierModelCandidates(const std::filesystem::path& modelDir,
                                                   const std::filesystem::path& baseDir);

// The log file "ov_log.txt" inside `logDir`.
std::filesystem::path GuiLogPath(const std::filesystem::path& logDir);

}  // namespace ov
