/*
 * Holds one loader handle per object: moves empty the source, so destruction and move assignment,
 * which both release through Close, drop each handle once.
 */
#include "plugin_host/DynLib.h"

#include <dlfcn.h>

#include <atomic>

#include <stdexcept>
#include <utility>

namespace ov {

DynLib::~DynLib()
{
    Close();
}

DynLib::DynLib(DynLib&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept
{
    // Without this test, self-assignment would close the library and leave the object empty.
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

namespace {
std::atomic<bool> gKeepClosedLibrariesMapped{false};
}  // namespace

void DynLib::KeepClosedLibrariesMapped(bool keep)
{
    gKeepClosedLibrariesMapped.store(keep, std::memory_order_relaxed);
}

DynLib DynLib::Load(const std::string& path)
{
    // Read at each load, so changing the flag alone leaves already open libraries as they were.
    const int keep = gKeepClosedLibrariesMapped.load(std::memory_order_relaxed) ? RTLD_NODELETE : 0;
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL | keep);
    if (handle == nullptr) {
        // dlerror clears its message when read, so one call must serve both test and text.
        const char* reason = dlerror();
        throw std::runtime_error(std::string("dlopen failed: ") + (reason != nullptr ? reason : "unknown error"));
    }
    return DynLib(handle);
}

void* DynLib::Symbol(const char* name) const
{
    if (handle_ == nullptr || name == nullptr)
        return nullptr;
    return dlsym(handle_, name);
}

void DynLib::Close()
{
    if (handle_ != nullptr) {
        dlclose(handle_);
        // A repeated Close then does nothing, and Symbol returns null.
        handle_ = nullptr;
    }
}

}  // namespace ov
