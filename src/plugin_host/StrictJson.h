#pragma once
// Strict, non-throwing JSON parsing for texts the host does not control
// (option documents, descriptors, option schemas).

#include <string>
#include <string_view>
#include <vector>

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

// As above, telling why a text is refused: the parser's message (with the
// line and column, WithoutParserEcho) or the nesting limit, in `error` when given. The path of
// every key that one object of the text repeats ("cameras[1].fps"; the parser
// keeps the last value) goes to `repeatedKeys` when given.
nlohmann::json ParseStrictJson(std::string_view text, std::string* error, std::vector<std::string>* repeatedKeys);

// The JSON library's message for a text it refused, without its echo of
// what it read last ("; last read: '...'"): the line and column tell where
// the fault is, and the echo may quote a piece of a password.
std::string WithoutParserEcho(std::string message);

// Parses `text` as exactly one JSON value, throwing the library's exception
// when it is not one, and a std::runtime_error for nesting deeper than
// kMaxJsonDepth and for a number too large for a double (naming the key that
// holds it: "the number of key 'station.latitude' is too large for a double"). The
// path of every key that one object repeats goes to `repeatedKeys`, in the
// order met.
nlohmann::json ParseJsonNamingRepeatedKeys(std::string_view text, std::vector<std::string>& repeatedKeys);

}  // namespace ov
