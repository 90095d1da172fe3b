#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace ov {

// Name of the process-wide default logger.
inline constexpr const char* kLoggerName = "orvanta";
// The rotating log file, in the working directory.
inline constexpr const char* kLogFileName = "ov_log.txt";
inline constexpr std::size_t kLogFileMaxBytes = 10485760;
inline constexpr std::size_t kLogFileMaxFiles = 10;

// Log levels are numbered as spdlog numbers them and as plug-ins send them:
// 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 critical, 6 off.
int ClampLogLevel(int level);
spdlog::level::level_enum LogLevelFromNumber(int level);

// Installs the default logger: a colour console sink on standard output and
// a rotating file sink on `logFile` (appended to, never rotated at open).
// Every line reaches them with each secret the station knows masked
// (base/KnownSecrets.h), whoever wrote it.
// The level starts at info; lines of warning level and above are flushed
// as they are written. Returns the installed logger. When the file cannot be
// opened (no write permission, a directory of that name) the logger has the
// console sink only and `fileError`, when given, receives the reason.
std::shared_ptr<spdlog::logger> InitLogging(const std::string& logFile = kLogFileName,
                                            std::string* fileError = nullptr);

// The one warning line for a log file that InitLogging could not open;
// nothing when `fileError` is empty.
void WarnLogFileUnavailable(const std::string& logFile, const std::string& fileError);

// Sets the default logger's level from a number, clamped to 0..6.
void SetLogLevel(int level);

// SetLogLevel for --verbose: a number outside 0..6 is first warned about
// (while the warning can still be seen), naming the level used instead.
void SetVerboseLevel(int level);

}  // namespace ov
