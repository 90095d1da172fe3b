#pragma once

// Which registered plate-solver plug-in serves: the strict rule of automatic
// recalibration and the lenient general rule.

#include <string>

#include "plugin_host/PluginRegistry.h"

namespace ov {

struct SolverEntrySelection {
    const SkyFitSolverRegistry::Entry* entry = nullptr;  // owned by the registry
    std::string message;  // why a requested type was not taken; empty when nothing to say
};

// The configured type, or "DEFAULT" when none is configured; nothing else.
// `message` is set exactly when no entry is found.
SolverEntrySelection SelectAutomaticRecalibrationSolverEntry(const SkyFitSolverRegistry& registry,
                                                             const std::string& configuredType);

// The requested type (null or empty: none), then the configured type, then
// "DEFAULT", then the first registered type; `message` notes each requested
// type that was passed over.
SolverEntrySelection SelectSkyFitSolverEntry(const SkyFitSolverRegistry& registry, const std::string& configuredType,
                                             const char* requestedType);

}  // namespace ov
