#pragma once
// Strict, non-throwing JSON parsing for texts the host does not control
// (option documents, descriptors, option schemas).

#include <string_view>

#include <nlohmann/json.hpp>

namespace ov {

// Deepest nesting of arrays and objects accepted. Serialising and copying a
// JSON value recurse once per level, so a hostile text of a million '[' must
// be refused before it can exhaust the stack; real documents are flat.
inline constexpr int kMaxJsonDepth = 128;

// Parses `text` as exactly one JSON value: no comments, nothing but white
// space after it, nesting at most kMaxJsonDepth. Never throws; on any failure
// the result is discarded (`is_discarded()`).
nlohmann::json ParseStrictJson(std::string_view text);

}  // namespace ov
