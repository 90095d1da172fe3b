// Fuzz entries of the configuration file and the plug-in option documents.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "fuzz/FuzzTargets.h"
#include "plugin_host/PluginOptions.h"

namespace ov::fuzz {

namespace {

// A file of this process's own in the temporary directory, rewritten for
// each input.
std::string ScratchFile(const char* name, const uint8_t* data, size_t size)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("ov_fuzz_" + std::to_string(::getpid()) + "_" + name)).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

// A schema with one option of each kind the documents are checked against.
const std::vector<PluginOption>& Schema()
{
    static const std::vector<PluginOption> schema{
        {"gain", "Gain", PluginOptionType_Integer, "4", 0, 16, 1, "", 0},
        {"exposure_ms", "Exposure", PluginOptionType_Number, "20.5", 0.1, 1000, 0.1, "", 0},
        {"auto", "Auto", PluginOptionType_Bool, "true", 0, 0, 0, "", 0},
        {"name", "Name", PluginOptionType_String, "\"cam\"", 0, 0, 0, "", 0},
        {"mode", "Mode", PluginOptionType_Enum, "\"a\"", 0, 0, 0,
         R"([{"value":"a","label":"A"},{"value":"b","label":"B"}])", 0},
    };
    return schema;
}

}  // namespace

int ConfigFile(const uint8_t* data, size_t size)
{
    // Bad files are logged at critical level; the log is not tested here.
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    const std::string path = ScratchFile("station.json", data, size);
    Config config(path);
    std::filesystem::remove(path);
    return 0;
}

int PluginOptions(const uint8_t* data, size_t size)
{
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json parsed;
    std::string error;
    if (ParsePluginOptionsJson(text, &parsed, &error)) {
        std::string merged;
        MergePluginOptionsJson(R"({"gain":2})", parsed, &merged, &error);
        MergePluginOptionsJson(text, nlohmann::json{{"gain", 3}}, &merged, &error);
    }
    NormalizePluginOptionsJson(text);
    ValidatePluginOptionsJson(Schema(), text, &error);
    try {
        MergePluginOptionDefaults(Schema(), text);
    } catch (const std::invalid_argument&) {
        // a document that is not an object: refused with its reason
    }
    return 0;
}

}  // namespace ov::fuzz
