/*
 * Turns the file list of an event save into JSON text and back, and clears a save's temporary
 * files by name prefix. Renames are stored as an array of pairs and removals as an object, so each
 * decoder takes the other's text as holding nothing of its own.
 */
#include "database/SaveRecord.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

namespace ov {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string EventFilePath(const std::string& dir, const std::string& name)
{
    return (fs::path(dir) / name).string();
}

bool IsSaveTemporary(std::string_view name, std::string_view prefix)
{
    // An empty prefix matches nothing; otherwise a clean-up would take nearly the whole folder.
    // With prefix "s1", "s1.jpg" matches but "s12.jpg" does not, as it may belong to save "s12".
    return !prefix.empty() && name.substr(0, prefix.size()) == prefix &&
           (name.size() == prefix.size() || !std::isdigit(static_cast<unsigned char>(name[prefix.size()])));
}

bool RemoveSaveTemporaries(const std::string& dir, const std::string& prefix, const std::vector<std::string>& keep)
{
    bool none = true;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsSaveTemporary(name, prefix) || std::find(keep.begin(), keep.end(), name) != keep.end())
            continue;
        // Kept apart from ec, so one entry that cannot be removed does not end the listing.
        std::error_code removal;
        fs::remove_all(it->path(), removal);
        if (removal) {
            spdlog::error("Cannot remove the temporary '{}': {}", it->path().string(), removal.message());
            none = false;
        }
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        spdlog::error("Cannot list '{}' for temporaries: {}", dir, ec.message());
        none = false;
    }
    return none;
}

std::string EncodeRenames(const SaveRenames& renames)
{
    json list = json::array();
    for (const auto& [from, to] : renames)
        list.push_back({from, to});
    return list.dump();
}

SaveRenames DecodeRenames(const std::string& text)
{
    SaveRenames renames;
    // With exceptions off, malformed text parses to a discarded value, which fails the array test.
    const json list = json::parse(text, nullptr, false);
    if (!list.is_array())
        return renames;
    for (const json& pair : list) {
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
            renames.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return renames;
}

std::string EncodeRemovals(const std::vector<std::string>& files)
{
    return json{{"remove", files}}.dump();
}

std::optional<std::vector<std::string>> DecodeRemovals(const std::string& text)
{
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("remove") || !doc["remove"].is_array())
        return std::nullopt;
    std::vector<std::string> files;
    for (const json& file : doc["remove"]) {
        // One entry that is not a string voids the whole list, whereas DecodeRenames skips only
        // the bad pair.
        if (!file.is_string())
            return std::nullopt;
        files.push_back(file.get<std::string>());
    }
    return files;
}

}  // namespace ov
