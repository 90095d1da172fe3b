/*
 * Turns what a plug-in library hands over into values the host owns. A descriptor text goes
 * through the strict JSON parser and then field by field into a local PluginDescriptor, which
 * replaces the caller's object only when no field reported a problem. Option records take a
 * separate path: the getter is called once and its records are copied member by member into a
 * list. Whether a version suits the host or an option makes sense is not judged at this stage.
 */
#include "plugin_host/PluginDescriptor.h"

#include <limits>

#include "plugin_host/PluginTables.h"
#include "plugin_host/StrictJson.h"

namespace ov {
namespace {

using nlohmann::json;

// Most option records and longest option text the host copies from a
// plug-in: a count or a text beyond these is a broken plug-in, not a schema.
constexpr std::uint32_t kMaxPluginOptions = 1024;
constexpr std::size_t kMaxOptionTextBytes = 65536;

// Reads a text member: absent gives the fallback, a non-string an error.
bool ReadText(const json& object, const char* key, const std::string& fallback, std::string* value, std::string* error)
{
    const auto member = object.find(key);
    if (member == object.end()) {
        *value = fallback;
        return true;
    }
    if (!member->is_string()) {
        *error = std::string("plugin_info field '") + key + "' must be a string";
        return false;
    }
    *value = member->get<std::string>();
    return true;
}

// Reads an unsigned 32-bit member written as plain digits.
bool ReadUnsigned(const json& object, const char* key, std::uint32_t fallback, std::uint32_t* value, std::string* error)
{
    const auto member = object.find(key);
    if (member == object.end()) {
        *value = fallback;
        return true;
    }
    // The parser files digits without sign, fraction or exponent that fit
    // 64 bits, and only those, as unsigned; -0, 1.0, 1e0 and longer digit
    // runs land elsewhere.
    if (!member->is_number_unsigned()) {
        *error = std::string("plugin_info field '") + key + "' must be a non-negative integer";
        return false;
    }
    const auto number = member->get<std::uint64_t>();
    // The limit itself passes: 4294967295 is accepted and 4294967296 is refused, so the cast below
    // cannot drop bits.
    if (number > std::numeric_limits<std::uint32_t>::max()) {
        *error = std::string("plugin_info field '") + key + "' is out of range";
        return false;
    }
    *value = static_cast<std::uint32_t>(number);
    return true;
}

// Fills `d` in a fixed order and stops at the first defect. Every path that returns false must
// leave a non-empty message, because the caller ignores the result and tests the message instead.
bool ParseFields(const json& object, PluginDescriptor* d, std::string* error)
{
    if (!ReadText(object, "category", "", &d->category, error) || !ReadText(object, "type", "", &d->type, error))
        return false;
    // Absent and empty members both end here, since the fallback above is an empty text.
    if (d->category.empty() || d->type.empty()) {
        *error = "plugin_info missing category/type";
        return false;
    }
    // `type` has to be read before this point, as it is the fallback for `name`. With
    // {"category":"camera","type":"X"} the name becomes "X", the interface version 1.0 and the
    // lowest host minor 0.
    return ReadText(object, "name", d->type, &d->name, error) &&
           ReadText(object, "plugin_version", "", &d->pluginVersion, error) &&
           ReadUnsigned(object, "api_major", 1, &d->apiMajor, error) &&
           ReadUnsigned(object, "api_minor", 0, &d->apiMinor, error) &&
           ReadUnsigned(object, "min_host_minor", 0, &d->minHostMinor, error);
}

}  // namespace

bool ParsePluginDescriptor(const char* text, PluginDescriptor* out, std::string* error)
{
    std::string problem;
    PluginDescriptor parsed;
    if (text == nullptr || out == nullptr) {
        // A null `out` is reported with this same message.
        problem = "plugin_info is null";
    } else {
        const json object = ParseStrictJson(text);
        if (object.is_discarded() || !object.is_object())
            problem = "invalid plugin_info JSON";
        else
            ParseFields(object, &parsed, &problem);
    }
    // `problem` doubles as the failure flag; `out` is not written until this test has passed.
    if (!problem.empty()) {
        if (error != nullptr)
            *error = std::move(problem);
        return false;
    }
    *out = std::move(parsed);
    return true;
}

std::vector<PluginOption> CopyPluginOptions(PluginGetOptionsFn getOptions)
{
    std::vector<PluginOption> options;
    if (getOptions == nullptr)
        return options;
    const PluginOptionDescV1* records = nullptr;
    std::uint32_t count = 0;
    // The count is checked before any record is read. 1024 records are copied, while 1025 give an
    // empty list, not the first 1024.
    if (getOptions(&records, &count) != PluginStatus::Ok || records == nullptr || count > kMaxPluginOptions)
        return options;
    options.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const PluginOptionDescV1& record = records[i];
        PluginOption option;
        option.key = CopyPluginText(record.key, kMaxOptionTextBytes);
        // Only a null label takes the key, which must therefore be copied first; a label that is
        // present but empty does not.
        option.label = record.label != nullptr ? CopyPluginText(record.label, kMaxOptionTextBytes) : option.key;
        option.type = record.type;
        option.defaultJson = CopyPluginText(record.default_json, kMaxOptionTextBytes);
        option.min = record.min;
        option.max = record.max;
        option.step = record.step;
        option.valuesJson = CopyPluginText(record.values_json, kMaxOptionTextBytes);
        option.flags = record.flags;
        options.push_back(std::move(option));
    }
    return options;
}

}  // namespace ov
