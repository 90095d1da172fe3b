#pragma once
// One registry per plug-in kind: the accepted plug-ins keyed by their type
// name, in ascending byte order of the type. Filled by the plug-in manager on
// the loading thread, read-only afterwards: any thread may then read it
// without a lock.

#include <map>
#include <string>
#include <utility>

#include "plugin_api/plugin_api.h"
#include "plugin_host/PluginDescriptor.h"

namespace ov {

template <class Api>
class PluginRegistry {
public:
    // One registered plug-in. `api` is the host's full-size copy of the
    // plug-in's table (slots it did not provide are null); its functions
    // live in a library the plug-in manager keeps open, so an entry, or a
    // copy of it, is usable only while the manager exists.
    struct Entry {
        std::string type;
        PluginDescriptor descriptor;
        Api api{};
    };
    using Map = std::map<std::string, Entry>;

    // Files `entry` under `type` unless that type is present already: the
    // first registration wins. Returns whether it was inserted.
    bool Register(std::string type, Entry entry)
    {
        return entries_.try_emplace(std::move(type), std::move(entry)).second;
    }

    // The entry filed under exactly `type` (case-sensitive), or null. Stays
    // valid as long as the registry: entries are never removed or replaced.
    const Entry* Get(const std::string& type) const
    {
        const auto it = entries_.find(type);
        return it == entries_.end() ? nullptr : &it->second;
    }

    bool Has(const std::string& type) const { return entries_.count(type) != 0; }

    // Iteration in ascending byte order of the type: pairs of (type, Entry).
    typename Map::const_iterator begin() const { return entries_.begin(); }
    typename Map::const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    Map entries_;
};

using CameraRegistry = PluginRegistry<CamPluginApiV1>;
using ClassifierRegistry = PluginRegistry<ClsPluginApiV1>;
using DetectorRegistry = PluginRegistry<DetPluginApiV1>;
using VideoExporterRegistry = PluginRegistry<VexpPluginApiV1>;
using VideoReaderRegistry = PluginRegistry<VReaderPluginApiV1>;
using SkyFitSolverRegistry = PluginRegistry<SfsolvePluginApiV1>;

}  // namespace ov
