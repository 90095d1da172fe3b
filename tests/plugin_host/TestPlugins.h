#pragma once
// Where the build put the test plug-ins (see CMakeLists.txt).

#include <dlfcn.h>

#include <string>

namespace ov::test {

inline std::string TestPluginRoot()
{
    return OV_TEST_PLUGIN_ROOT;
}
// The scenario directory of good and bad libraries mixed.
inline std::string ScanDir()
{
    return TestPluginRoot() + "/scan";
}
// Single libraries for tests to copy or link.
inline std::string KitPath(const std::string& file)
{
    return TestPluginRoot() + "/kit/" + file;
}

// True while the library at `path` is mapped in this process.
inline bool IsLoaded(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);  // drops the reference RTLD_NOLOAD just took
    return true;
}

}  // namespace ov::test
