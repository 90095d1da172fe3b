#pragma once

// One variant of the shared test plate-solver plug-in (a directory under
// OV_TEST_SFSOLVE_PLUGIN_DIR, which the including test target defines),
// copied into a temporary directory and loaded from there through the real
// plug-in manager.

#include <filesystem>
#include <string>

#include "plugin_host/PluginManager.h"
#include "support/TempDir.h"

namespace ov::test {

class SolverPlugin {
public:
    explicit SolverPlugin(const std::string& variant)
    {
        std::filesystem::copy_file(std::filesystem::path(OV_TEST_SFSOLVE_PLUGIN_DIR) / variant / "sfsolve_test.so",
                                   dir_.Path() / "sfsolve_test.so");
        manager_.LoadDir(dir_.Path().string());
    }
    const SkyFitSolverRegistry::Entry& Entry() const { return *manager_.skyFitSolvers.Get("DEFAULT"); }

private:
    TempDir dir_;
    PluginManager manager_;
};

}  // namespace ov::test
