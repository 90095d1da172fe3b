/*
 * Parses, normalizes, merges and checks the JSON objects that configure plug-ins, and checks the
 * schemas they are held against. Most functions take text, pass it through ParsePluginOptionsJson
 * and work on the resulting object, so a zero-length text counts as an empty object nearly
 * everywhere. Checks of a document against a schema first run ValidatePluginOptions, because the
 * value checks depend on sound bounds and known types. Results are built in locals and handed over
 * last, which keeps the caller's output intact on failure.
 */
#include "plugin_host/PluginOptions.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "plugin_host/StrictJson.h"

namespace ov {
namespace {

using nlohmann::json;

constexpr const char* kNotAnObject = "plugin options must be a top-level JSON object";

void SetError(std::string* error, std::string text)
{
    if (error != nullptr)
        *error = std::move(text);
}

void ClearError(std::string* error)
{
    if (error != nullptr)
        error->clear();
}

// Always returns false, so a check can report and leave in one statement, or stand as `condition
// || Fail(...)`, where the message is written only if the condition does not hold.
bool Fail(std::string* error, std::string text)
{
    SetError(error, std::move(text));
    return false;
}

std::string Quoted(const std::string& key)
{
    return "'" + key + "'";
}

// The checks of an enumeration option's value, in order.
bool ValidateEnumValue(const PluginOption& option, const std::string& value, std::string* error)
{
    const std::string name = "enum option " + Quoted(option.key);
    if (option.valuesJson.empty())
        return Fail(error, name + " has no values");
    const json values = ParseStrictJson(option.valuesJson);
    if (values.is_discarded() || !values.is_array() || values.empty())
        return Fail(error, name + " has invalid values JSON");
    std::set<std::string> seen;
    // The form of all elements is checked before any duplicate is looked for, so the next loop can
    // read "value" as a string without testing it again.
    for (const auto& element : values) {
        const bool wellFormed = element.is_object() && element.contains("value") && element["value"].is_string() &&
                                element.contains("label") && element["label"].is_string();
        if (!wellFormed)
            return Fail(error, name + " requires string value and label fields");
    }
    for (const auto& element : values) {
        if (!seen.insert(element["value"].get<std::string>()).second)
            return Fail(error, name + " has duplicate values");
    }
    if (seen.count(value) == 0)
        return Fail(error, name + " default is not listed");
    return true;
}

// Both bounds are inclusive: with min 0 and max 10, the value 10 passes and 10.5 does not. The
// step is not consulted. The bounds must be finite numbers with min <= max, which the schema check
// ensures.
bool WithinBounds(const PluginOption& option, const json& value, std::string* error)
{
    const double number = value.get<double>();
    if (number < option.min || number > option.max)
        return Fail(error, "option " + Quoted(option.key) + " is outside its numeric bounds");
    return true;
}

// Whether one JSON value fits one option.
bool ValidateOptionValue(const PluginOption& option, const json& value, std::string* error)
{
    const std::string incompatible = "option " + Quoted(option.key) + " has an incompatible JSON value";
    switch (option.type) {
        case PluginOptionType_Bool:
            return value.is_boolean() || Fail(error, incompatible);
        // Signed and unsigned integers both count as integers for the JSON library.
        case PluginOptionType_Integer:
            // 2.0 is a floating-point number, not an integer.
            if (!value.is_number_integer())
                return Fail(error, incompatible);
            return WithinBounds(option, value, error);
        case PluginOptionType_Number:
            if (!value.is_number())
                return Fail(error, incompatible);
            return WithinBounds(option, value, error);
        case PluginOptionType_String:
        case PluginOptionType_Text:
            return value.is_string() || Fail(error, incompatible);
        case PluginOptionType_Enum:
            if (!value.is_string())
                return Fail(error, incompatible);
            return ValidateEnumValue(option, value.get<std::string>(), error);
        // A type code without a case of its own accepts no value at all.
        default:
            return Fail(error, incompatible);
    }
}

bool HasNumericBounds(std::uint32_t type)
{
    return type == PluginOptionType_Integer || type == PluginOptionType_Number;
}

}  // namespace

bool ParsePluginOptionsJson(std::string_view text, json* out, std::string* error)
{
    if (out == nullptr)
        return Fail(error, "plugin options output is null");
    // Only a text of zero length is taken as {}; white space goes on to the parser.
    if (text.empty()) {
        *out = json::object();
        ClearError(error);
        return true;
    }
    json parsed = ParseStrictJson(text);
    if (parsed.is_discarded() || !parsed.is_object())
        return Fail(error, kNotAnObject);
    *out = std::move(parsed);
    ClearError(error);
    return true;
}

std::string NormalizePluginOptionsJson(std::string_view text)
{
    json document;
    if (!ParsePluginOptionsJson(text, &document))
        return "{}";
    return document.dump();
}

// Unlike the overload above, this one tells the caller why a text was refused instead of answering
// "{}". It calls the strict parser directly, because ParsePluginOptionsJson would reduce every
// defect to one general message. On success `error` is not cleared, so the return value is what
// counts.
bool NormalizePluginOptionsJson(std::string_view text, std::string& out, std::string& error,
                                std::vector<std::string>* repeatedKeys)
{
    if (text.empty()) {
        out = "{}";
        return true;
    }
    const json parsed = ParseStrictJson(text, &error, repeatedKeys);
    if (parsed.is_discarded())
        return false;
    if (!parsed.is_object()) {
        // Among the kinds that can reach this line only "array" needs "an"; the others read "a
        // string", "a number", "a boolean" or "a null".
        error = fmt::format("it holds {} {}, not a JSON object", parsed.is_array() ? "an" : "a", parsed.type_name());
        return false;
    }
    try {
        out = parsed.dump();
    } catch (const json::exception& e) {
        error = e.what();  // text that is not valid UTF-8
        return false;
    }
    return true;
}

std::vector<std::string> UnknownOptionKeys(const std::vector<PluginOption>& schema, std::string_view text)
{
    json document;
    if (!ParsePluginOptionsJson(text, &document))
        return {};
    std::vector<std::string> unknown;
    // The JSON library keeps object members sorted by key, which gives the result its ascending
    // order.
    for (const auto& item : document.items()) {
        const bool listed = std::any_of(schema.begin(), schema.end(),
                                        [&](const PluginOption& option) { return option.key == item.key(); });
        if (!listed)
            unknown.push_back(item.key());
    }
    return unknown;
}

std::string SerializePluginOptions(const json& options)
{
    // Dumping an array or a scalar would produce text that ParsePluginOptionsJson later refuses,
    // so it is stopped here.
    if (!options.is_object())
        throw std::invalid_argument(kNotAnObject);
    return options.dump();
}

bool MergePluginOptionsJson(std::string_view base, const json& overrides, std::string* out, std::string* error)
{
    if (out == nullptr)
        return Fail(error, "merged plugin options output is null");
    if (!overrides.is_object())
        return Fail(error, "plugin option overrides must be a JSON object");
    json merged;
    if (!ParsePluginOptionsJson(base, &merged, error))
        return false;
    // Base {"a":1,"b":{"x":1}} with overrides {"b":{"y":2}} gives {"a":1,"b":{"y":2}}. A null
    // override is stored as null; it does not remove the key.
    for (const auto& [key, value] : overrides.items())
        merged[key] = value;
    // dump() throws before the assignment takes place, so `out` keeps its old text on failure.
    try {
        *out = merged.dump();
    } catch (const json::exception& e) {
        // Only an override holding invalid UTF-8 can get here.
        return Fail(error, e.what());
    }
    ClearError(error);
    return true;
}

bool ValidatePluginOptions(const std::vector<PluginOption>& schema, std::string* error)
{
    std::set<std::string> keys;
    for (const auto& option : schema) {
        const std::string name = "option " + Quoted(option.key);
        if (option.key.empty())
            return Fail(error, "plugin option key is empty");
        if (!keys.insert(option.key).second)
            return Fail(error, "duplicate plugin option key " + Quoted(option.key));
        if (option.type >= PluginOptionType_Count)
            return Fail(error, name + " has an unknown type");
        // Any bit outside the known mask is refused, even when the other bits are known.
        if ((option.flags & ~static_cast<std::uint32_t>(PluginOptionFlag_All)) != 0)
            return Fail(error, name + " has unknown flags");
        const json defaultValue = ParseStrictJson(option.defaultJson);
        if (defaultValue.is_discarded())
            return Fail(error, name + " has invalid default JSON");
        // This has to come before the default is checked: both comparisons in WithinBounds are
        // false for a NaN bound, so every number would pass. The step must be above zero although
        // values are not compared with it.
        if (HasNumericBounds(option.type)) {
            const bool sound = std::isfinite(option.min) && std::isfinite(option.max) && std::isfinite(option.step) &&
                               option.min <= option.max && option.step > 0;
            if (!sound)
                return Fail(error, name + " has invalid numeric bounds");
        }
        if (!ValidateOptionValue(option, defaultValue, error))
            return false;
    }
    ClearError(error);
    return true;
}

bool ValidatePluginOptionsJson(const std::vector<PluginOption>& schema, std::string_view text, std::string* error)
{
    // A defect in the schema fails the call even if the document never mentions the option
    // concerned.
    if (!ValidatePluginOptions(schema, error))
        return false;
    json document;
    if (!ParsePluginOptionsJson(text, &document, error))
        return false;
    // Walking the schema rather than the document is what lets unknown keys pass unseen.
    for (const auto& option : schema) {
        const auto member = document.find(option.key);
        if (member != document.end() && !ValidateOptionValue(option, *member, error))
            return false;
    }
    ClearError(error);
    return true;
}

// Members already in the document are not checked against the schema; only the schema itself and
// the form of the text are.
json MergePluginOptionDefaults(const std::vector<PluginOption>& schema, std::string_view text)
{
    std::string error;
    if (!ValidatePluginOptions(schema, &error))
        throw std::invalid_argument(error);
    json document;
    if (!ParsePluginOptionsJson(text, &document, &error))
        throw std::invalid_argument(error);
    for (const auto& option : schema) {
        // Presence decides, not the value: {"gain":null} keeps its null. The default parses here
        // because ValidatePluginOptions has already parsed the same text.
        if (!document.contains(option.key))
            document[option.key] = ParseStrictJson(option.defaultJson);
    }
    return document;
}

void MergeDescriptorDefaults(const PluginDescriptor& descriptor, std::string* text)
{
    // Without options the text is left exactly as it was, not even brought into compact form.
    if (text == nullptr || descriptor.options.empty())
        return;
    // The right-hand side is complete before `*text` is assigned, so an exception from the merge
    // or the dump leaves the old text in place.
    try {
        *text = SerializePluginOptions(MergePluginOptionDefaults(descriptor.options, *text));
    } catch (const std::exception& e) {
        spdlog::warn("Cannot merge defaults for plugin '{}': {}", descriptor.type, e.what());
    }
}

}  // namespace ov
