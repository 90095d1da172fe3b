#include "plugin_host/StrictJson.h"

#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace ov {
namespace {

using nlohmann::json;

// True when brackets outside strings nest deeper than `limit`.
bool NestsDeeperThan(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Follows the parser's events to name each key that an object repeats by
// its path from the root. The parser itself keeps the last value silently.
class RepeatedKeyWatch {
public:
    explicit RepeatedKeyWatch(std::vector<std::string>& found) : found_(found) {}

    bool operator()(int /*depth*/, json::parse_event_t event, const json& parsed)
    {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                open_.push_back({event == json::parse_event_t::object_start, ChildName(), {}, {}, 0});
                break;
            case json::parse_event_t::key:
                if (!open_.empty()) {
                    Container& top = open_.back();
                    top.key = parsed.get<std::string>();
                    if (!top.keys.insert(top.key).second)
                        found_.push_back(Path(top.key));
                }
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!open_.empty())
                    open_.pop_back();
                [[fallthrough]];
            case json::parse_event_t::value:
                if (!open_.empty() && !open_.back().isObject)
                    ++open_.back().index;
                break;
        }
        return true;
    }

    struct Container {
        bool isObject = false;
        std::string name;  // its place in its parent: a key, or "[i]"
        std::set<std::string> keys;
        std::string key;   // the key being read
        size_t index = 0;  // the element being read
    };

    std::string ChildName() const
    {
        if (open_.empty())
            return {};
        const Container& parent = open_.back();
        return parent.isObject ? parent.key : fmt::format("[{}]", parent.index);
    }

    // Where the value being read stands ("station.latitude", "cameras[2]").
    std::string Place() const
    {
        if (open_.empty())
            return "(the root)";
        const Container& top = open_.back();
        return top.isObject ? Path(top.key) : Path({}) + fmt::format("[{}]", top.index);
    }

private:
    std::string Path(const std::string& key) const
    {
        std::string path;
        for (const Container& c : open_) {
            if (!path.empty() && !c.name.starts_with('['))
                path += '.';
            path += c.name;
        }
        if (key.empty())
            return path;
        return path.empty() ? key : path + "." + key;
    }

    std::vector<std::string>& found_;
    std::vector<Container> open_;
};

}  // namespace

std::string WithoutParserEcho(std::string message)
{
    if (const size_t echo = message.find("; last read: '"); echo != std::string::npos) {
        // The echo may hold "'; expected " itself: the library's own comes last.
        const size_t expected = message.rfind("'; expected ");
        message.erase(echo, expected != std::string::npos && expected > echo ? expected + 1 - echo : std::string::npos);
    }
    return message;
}

nlohmann::json ParseStrictJson(std::string_view text)
{
    return ParseStrictJson(text, nullptr, nullptr);
}

nlohmann::json ParseStrictJson(std::string_view text, std::string* error, std::vector<std::string>* repeatedKeys)
{
    if (NestsDeeperThan(text, kMaxJsonDepth)) {
        if (error != nullptr)
            *error = fmt::format("arrays and objects nest deeper than {} levels", kMaxJsonDepth);
        return json(json::value_t::discarded);
    }
    try {
        if (repeatedKeys != nullptr)
            return ParseJsonNamingRepeatedKeys(text, *repeatedKeys);
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        if (error != nullptr)
            *error = WithoutParserEcho(e.what());
        return json(json::value_t::discarded);
    } catch (const std::exception& e) {
        if (error != nullptr)
            *error = e.what();
        return json(json::value_t::discarded);
    }
}

nlohmann::json ParseJsonNamingRepeatedKeys(std::string_view text, std::vector<std::string>& repeatedKeys)
{
    // The parser keeps one stack entry per level, so a text of millions of
    // '[' would take gigabytes before failing.
    if (NestsDeeperThan(text, kMaxJsonDepth))
        throw std::runtime_error(fmt::format("arrays and objects nest deeper than {} levels", kMaxJsonDepth));
    std::vector<std::string> found;
    RepeatedKeyWatch watch(found);
    try {
        json parsed = json::parse(text.begin(), text.end(), [&watch](int depth, json::parse_event_t event, json& value) {
            return watch(depth, event, value);
        });
        repeatedKeys = std::move(found);
        return parsed;
    } catch (const json::out_of_range& e) {
        // The library quotes the number but not where it stands.
        if (e.id != 406)
            throw;
        throw std::runtime_error(fmt::format("the number of key '{}' is too large for a double", watch.Place()));
    }
}

}  // namespace ov
