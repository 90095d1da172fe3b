#pragma once
// PluginManager loads every plug-in library of the plug-in directory, checks
// it and files it in the registry of its kind. A rejected file is closed at
// once, logged as "Plugin load rejected: <path>: <reason>" and never stops
// the others. Accepted libraries stay open until the manager is destroyed.
//
// Loading runs on one thread before the registries are handed out; after
// that the manager is read-only and any thread may read it without a lock.

#include <cstdint>
#include <string>
#include <vector>

#include "base/RuntimePaths.h"
#include "plugin_host/DynLib.h"
#include "plugin_host/PluginRegistry.h"

namespace ov {

// The log callback every accepted plug-in gets through `set_log`: writes the
// message to the default logger at the plug-in's level (0 trace ... 6 off),
// with the secrets of any URL in it masked as in the station's own lines.
// The user pointer is ignored. Thread-safe.
void HostLog(void* user, std::int32_t level, const char* message);

class PluginManager {
public:
    // One accepted library.
    struct PluginHandle {
        DynLib library;  // keeps the library open
        std::string category;
        std::string type;
    };

    PluginManager() = default;
    // Drops the registries first, then closes the libraries in load order.
    // Every context made through a registry entry must be gone by then.
    ~PluginManager() = default;
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // The directory of the running executable, where plug-ins are looked for
    // when the configuration names none. Inline so that the plug-in host does
    // not link the configuration library, which itself builds on the host;
    // callers link ov_config.
    static std::string DefaultPluginDir() { return ExecutableDirectory().string(); }

    // Loads the candidates of `dir` and of its first-level subdirectories:
    // regular files (links followed) named "cam_", "cls_", "det_",
    // "sfsolve_", "vexp_" or "vreader_" ... ".so", in ascending byte order of
    // their full paths. A missing directory is only a debug line.
    void LoadDir(const std::string& dir);

    // Loads one library file; a rejection is recorded, never thrown.
    void LoadFile(const std::string& path);

    // Logs and keeps one rejection line "<path>: <reason>".
    void RecordError(const std::string& path, const std::string& reason);

    // Rejection lines in order of rejection.
    const std::vector<std::string>& Errors() const { return errors_; }
    // Accepted libraries in load order.
    const std::vector<PluginHandle>& Handles() const { return handles_; }

private:
    // Checks an opened library and registers it. Returns the rejection
    // reason, or "" when it was accepted or its rejection is recorded.
    std::string Admit(DynLib& library, const std::string& path);
    // Finds the kind's getter and binds its table; false when rejected
    // (`reason` set, or already recorded when left empty).
    bool LoadTableOfKind(const DynLib& library, PluginDescriptor descriptor, std::string* reason);
    // Fetches, checks and registers one kind's table; false when rejected
    // (the rejection is recorded).
    template <class Api>
    bool LoadV1Table(void* getter, PluginDescriptor descriptor, PluginRegistry<Api>& registry);

    // Declared before the registries so that they are destroyed after them:
    // entries hold function addresses inside these libraries.
    std::vector<PluginHandle> handles_;
    std::vector<std::string> errors_;

public:
    CameraRegistry cameras;
    ClassifierRegistry classifiers;
    DetectorRegistry detectors;
    VideoExporterRegistry videoExporters;
    VideoReaderRegistry videoReaders;
    SkyFitSolverRegistry skyFitSolvers;
};

}  // namespace ov
