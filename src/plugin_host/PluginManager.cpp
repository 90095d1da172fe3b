#include "plugin_host/PluginManager.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/UrlRedaction.h"
#include "plugin_host/PluginTables.h"

namespace ov {
namespace fs = std::filesystem;

namespace {

// File extension of a plug-in library.
constexpr const char* DYNLIB_EXT = ".so";

// Name prefixes that make a file a candidate; the descriptor's category, not
// the prefix, decides the kind.
constexpr std::string_view kCandidatePrefixes[] = {"cam_", "cls_", "det_", "sfsolve_", "vexp_", "vreader_"};

bool IsCandidateName(const fs::path& file)
{
    if (file.extension() != DYNLIB_EXT)
        return false;
    const std::string name = file.filename().string();
    return std::any_of(std::begin(kCandidatePrefixes), std::end(kCandidatePrefixes),
                       [&](std::string_view prefix) { return name.compare(0, prefix.size(), prefix) == 0; });
}

// The entry's type with symbolic links followed; `none` when it cannot be
// told (a dangling link, a file removed meanwhile).
fs::file_type TargetType(const fs::directory_entry& entry)
{
    std::error_code error;
    const fs::file_status status = entry.status(error);
    if (error && error != std::errc::no_such_file_or_directory)
        spdlog::warn("Cannot query plugin candidate {}: {}", entry.path().string(), error.message());
    return error ? fs::file_type::none : status.type();
}

// Adds the candidates of `dir` to `out`; with `descend`, also those of its
// subdirectories, one level deep. Listing errors are logged and skip what
// cannot be read; they never end the scan.
void CollectCandidates(const fs::path& dir, bool descend, std::vector<std::string>& out)
{
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) {
        spdlog::warn("Cannot list plugin directory {}: {}", dir.string(), error.message());
        return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            break;
        const fs::file_type type = TargetType(*it);
        if (type == fs::file_type::directory && descend)
            CollectCandidates(it->path(), false, out);
        else if (type == fs::file_type::regular && IsCandidateName(it->path()))
            out.push_back(it->path().string());
    }
    if (error)
        spdlog::warn("Cannot list plugin directory {}: {}", dir.string(), error.message());
}

spdlog::level::level_enum HostLogLevel(std::int32_t level)
{
    // Levels 0..6 are spdlog's own numbers; anything else from a plug-in is
    // kept visible at info rather than dropped or indexed out of range.
    if (level < spdlog::level::trace || level > spdlog::level::off)
        return spdlog::level::info;
    return static_cast<spdlog::level::level_enum>(level);
}

}  // namespace

void HostLog(void* /*user*/, std::int32_t level, const char* message)
{
    if (message == nullptr)
        return;
    // Lines of plug-ins and of the libraries they pass on (FFmpeg's own
    // errors quote the stream URL) get the redaction of the station's own
    // lines here, where every one of them enters the log: a plug-in is not
    // trusted to have done it. The string_view overload writes the text as
    // it is: a plug-in's "{}" is not a format string.
    const std::string line = RedactSecretsInText(message);
    spdlog::default_logger_raw()->log(spdlog::source_loc{}, HostLogLevel(level), spdlog::string_view_t(line));
}

void PluginManager::LoadDir(const std::string& dir)
{
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
        spdlog::debug("Plugin dir not found: {}", dir);
        return;
    }
    std::vector<std::string> candidates;
    CollectCandidates(dir, true, candidates);
    // Byte order of the full path: the first of two same-type plug-ins wins.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& path : candidates)
        LoadFile(path);
}

void PluginManager::LoadFile(const std::string& path)
{
    // Declared outside the try block: an exception thrown from plug-in code
    // must be read before the library that holds it is closed.
    DynLib library;
    std::string reason;
    try {
        library = DynLib::Load(path);
        reason = Admit(library, path);
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown exception while loading";
    }
    if (!reason.empty())
        RecordError(path, reason);
    // A rejected library closes here; an accepted one moved into handles_.
}

std::string PluginManager::Admit(DynLib& library, const std::string& path)
{
    const auto info = reinterpret_cast<const char* (*)()>(library.Symbol("plugin_info"));
    if (info == nullptr)
        return "missing plugin_info symbol";
    const char* text = info();
    if (text == nullptr)
        return "plugin_info() returned null";

    PluginDescriptor descriptor;
    std::string reason;
    if (!ParsePluginDescriptor(text, &descriptor, &reason))
        return reason;
    descriptor.path = path;
    if (descriptor.apiMajor != kHostApiMajor) {
        return "api_major " + std::to_string(descriptor.apiMajor) + " incompatible with host api_major " +
               std::to_string(kHostApiMajor);
    }
    if (descriptor.minHostMinor > kHostApiMinor) {
        return "min_host_minor " + std::to_string(descriptor.minHostMinor) + " above host api_minor " +
               std::to_string(kHostApiMinor);
    }

    const std::string category = descriptor.category;
    const std::string type = descriptor.type;
    // Room for the handle first, so that nothing can fail between
    // registering the table and keeping its library open.
    handles_.reserve(handles_.size() + 1);
    if (!LoadTableOfKind(library, std::move(descriptor), &reason))
        return reason;
    handles_.push_back(PluginHandle{std::move(library), category, type});
    spdlog::info("Loaded plugin [{}]: {}", category, type);
    return {};
}

bool PluginManager::LoadTableOfKind(const DynLib& library, PluginDescriptor descriptor, std::string* reason)
{
    const std::string& category = descriptor.category;
    const auto bind = [&](const char* symbol, auto& registry) {
        void* getter = library.Symbol(symbol);
        if (getter == nullptr) {
            *reason = std::string("missing required symbol: ") + symbol;
            return false;
        }
        // LoadV1Table records its own rejection.
        return LoadV1Table(getter, std::move(descriptor), registry);
    };
    if (category == "camera")
        return bind("cam_plugin_get_api_v1", cameras);
    if (category == "classifier")
        return bind("cls_plugin_get_api_v1", classifiers);
    if (category == "detector")
        return bind("det_plugin_get_api_v1", detectors);
    if (category == "video_exporter")
        return bind("vexp_plugin_get_api_v1", videoExporters);
    if (category == "video_reader")
        return bind("vreader_plugin_get_api_v1", videoReaders);
    if (category == "skyfit_solver")
        return bind("sfsolve_plugin_get_api_v1", skyFitSolvers);
    *reason = "unknown category '" + category + "'";
    return false;
}

template <class Api>
bool PluginManager::LoadV1Table(void* getter, PluginDescriptor descriptor, PluginRegistry<Api>& registry)
{
    using Getter = PluginStatus (*)(std::uint32_t, Api*);
    const std::string path = descriptor.path;

    // The plug-in writes into a zero-filled table of the host's size...
    Api offered{};
    offered.struct_size = sizeof(Api);
    const PluginStatus status = reinterpret_cast<Getter>(getter)(kHostApiMinor, &offered);
    if (status != PluginStatus::Ok) {
        RecordError(path, "api getter failed with status " + std::to_string(static_cast<std::uint32_t>(status)));
        return false;
    }
    // ...and the host keeps only what both sides know: a larger struct_size is
    // cut to the host's table, a smaller one leaves the later slots zero.
    Api api{};
    std::memcpy(&api, &offered, std::min<std::size_t>(offered.struct_size, sizeof(Api)));
    if (api.api_minor == 0)
        api.get_options = nullptr;  // minor 0 predates option descriptors

    if (std::string problem = ValidateApiV1(api); !problem.empty()) {
        RecordError(path, problem);
        return false;
    }
    api.set_log(HostLog, nullptr);
    // A schema is read exactly when the kept table has the slot: struct_size
    // covers get_options and the pointer survived the minor-0 rule above.
    if (HasSlot(api, &Api::get_options))
        descriptor.options = CopyPluginOptions(api.get_options);

    const std::string type = descriptor.type;
    typename PluginRegistry<Api>::Entry entry{type, std::move(descriptor), api};
    if (!registry.Register(type, std::move(entry))) {
        RecordError(path,
                    "duplicate type '" + type + "' already registered from " + registry.Get(type)->descriptor.path);
        return false;
    }
    return true;
}

void PluginManager::RecordError(const std::string& path, const std::string& reason)
{
    std::string line = path + ": " + reason;
    spdlog::warn("Plugin load rejected: {}", line);
    errors_.push_back(std::move(line));
}

}  // namespace ov
