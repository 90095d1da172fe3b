#pragma once

// Replacing a file's contents without ever leaving it half-written.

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

}  // namespace ov
