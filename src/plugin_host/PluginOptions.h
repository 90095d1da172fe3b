#pragma once
// Option documents: the JSON object that configures a plug-in, stored as
// text. Every text written here is compact (no white space, keys in ascending
// byte order), and "{}" stands for an empty, malformed or non-object text.
// Also the checks of an option schema and of values against it. No state;
// any thread may call these on separate values.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin_host/PluginDescriptor.h"

namespace ov {

// Parses an option document. An empty text gives {}. Fails, leaving `out`
// unchanged, with "plugin options output is null" or "plugin options must be
// a top-level JSON object" (malformed text, white space only, an array, a
// scalar, null). Never throws. `error` may be null; it is cleared on success.
bool ParsePluginOptionsJson(std::string_view text, nlohmann::json* out, std::string* error = nullptr);

// The compact form of a document, or "{}" when it is not a valid document.
std::string NormalizePluginOptionsJson(std::string_view text);

// The compact form of a document a person wrote (an empty text is {}), in
// `out`. False, with why in `error`, for a text that holds no JSON object:
// the parser's message with the line and column, or the kind of value it
// holds ("an array, not a JSON object"). A key that one object repeats (the
// last value is kept) goes to `repeatedKeys` by its path. Never throws.
bool NormalizePluginOptionsJson(std::string_view text, std::string& out, std::string& error,
                                std::vector<std::string>* repeatedKeys = nullptr);

// The top-level keys of the document `text` that `schema` does not list, in
// ascending order; none for a text that is not a document.
std::vector<std::string> UnknownOptionKeys(const std::vector<PluginOption>& schema, std::string_view text);

// The compact form of an object; throws std::invalid_argument "plugin options
// must be a top-level JSON object" for any other value.
std::string SerializePluginOptions(const nlohmann::json& options);

// Sets every top-level member of `overrides` into the parsed `base` (one
// level deep: an object value replaces the whole base value) and writes the
// compact result to `out`. Fails, leaving `out` unchanged, with "merged plugin
// options output is null", "plugin option overrides must be a JSON object" or
// the parse error of `base`.
bool MergePluginOptionsJson(std::string_view base, const nlohmann::json& overrides, std::string* out,
                            std::string* error = nullptr);

// Checks a schema option by option, stopping at the first problem (for
// example "duplicate plugin option key 'gain'" or "option 'gain' has invalid
// numeric bounds"). An empty schema is valid.
bool ValidatePluginOptions(const std::vector<PluginOption>& schema, std::string* error = nullptr);

// Checks the schema, then each document member the schema knows against its
// option. Unknown keys and missing options are accepted.
bool ValidatePluginOptionsJson(const std::vector<PluginOption>& schema, std::string_view text,
                               std::string* error = nullptr);

// The document completed with the schema's defaults for the keys it lacks;
// values already present stay as they are. Throws std::invalid_argument with
// the schema or parse error.
nlohmann::json MergePluginOptionDefaults(const std::vector<PluginOption>& schema, std::string_view text);

// Replaces `*text` by its compact completion with the descriptor's defaults.
// On any problem logs the warning "Cannot merge defaults for plugin '<type>':
// <reason>" and leaves the text unchanged. Null text or no options: nothing.
void MergeDescriptorDefaults(const PluginDescriptor& descriptor, std::string* text);

}  // namespace ov
