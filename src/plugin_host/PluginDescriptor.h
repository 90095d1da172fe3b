#pragma once
// Host-side records of a loaded plug-in: its parsed descriptor and the
// option schema copied from it. Plain values: once filled they own all their
// text and point into no library.

#include <cstdint>
#include <string>
#include <vector>

#include "plugin_api/plugin_api_v1.h"

namespace ov {

// One option of a plug-in's schema (copied from a PluginOptionDescV1).
struct PluginOption {
    std::string key;                               // key in option documents
    std::string label;                             // display label
    std::uint32_t type = PluginOptionType_String;  // PluginOptionType_* code
    std::string defaultJson;                       // JSON text of the default value; may be empty
    double min = 0;                                // lower bound of integer and number options
    double max = 0;                                // upper bound
    double step = 0;                               // step; does not constrain values
    std::string valuesJson;                        // enumerations: JSON array of {"value","label"}
    std::uint32_t flags = 0;                       // PluginOptionFlag_* bits
};

// The parsed `plugin_info` of a plug-in, with its library path and schema.
struct PluginDescriptor {
    std::string category;               // plug-in kind, e.g. "camera"
    std::string type;                   // registry key, e.g. "V4L2"
    std::string name;                   // display name
    std::string pluginVersion;          // the plug-in's own version text
    std::uint32_t apiMajor = 0;         // interface major it implements
    std::uint32_t apiMinor = 0;         // interface minor it implements
    std::uint32_t minHostMinor = 0;     // lowest host minor it accepts
    std::string path;                   // library file; set by the loader
    std::vector<PluginOption> options;  // schema in the plug-in's order; set by the loader
};

// Parses a descriptor text. On success `out` is replaced as a whole (its path
// and options become empty) and true is returned; on failure `out` is left
// unchanged and `error`, when given, receives the first defect:
// "plugin_info is null", "invalid plugin_info JSON",
// "plugin_info missing category/type", or
// "plugin_info field '<key>' must be a string" / "... must be a non-negative
// integer" / "... is out of range".
bool ParsePluginDescriptor(const char* text, PluginDescriptor* out, std::string* error = nullptr);

// Calls a plug-in's option getter and copies the records it returns into
// host-owned options. Never fails: a null or failing getter, a null array or
// an implausible count gives an empty list. Nothing is validated here.
std::vector<PluginOption> CopyPluginOptions(PluginGetOptionsFn getOptions);

}  // namespace ov
