#pragma once
// DynLib owns one open dynamic library: it opens it, looks up its exported
// symbols and closes it when destroyed. Move-only; not safe to move or
// destroy while another thread calls into the library.

#include <string>

namespace ov {

class DynLib {
public:
    // Holds no library.
    DynLib() = default;
    // Closes the library, if any.
    ~DynLib();

    DynLib(DynLib&& other) noexcept;
    DynLib& operator=(DynLib&& other) noexcept;
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;

    // Opens `path` with lazy binding and its symbols made global. Throws
    // std::runtime_error "dlopen failed: <loader message>".
    static DynLib Load(const std::string& path);

    // From now on, libraries opened by Load stay mapped after they are closed
    // (RTLD_NODELETE), until the process ends. The station sets this once at
    // start-up: plug-ins pull in libraries (FFmpeg, hardware drivers) that keep
    // threads, caches and exit handlers of their own, and unmapping them while
    // the process runs leaves those pointing into released code and hides their
    // state from the leak checker. Off by default, so tests can unload.
    static void KeepClosedLibrariesMapped(bool keep);

    // Address of an exported symbol of this library (looked up on its own
    // handle), or null when absent or when no library is held.
    void* Symbol(const char* name) const;

    bool IsOpen() const { return handle_ != nullptr; }

private:
    explicit DynLib(void* handle) : handle_(handle) {}
    void Close();

    void* handle_ = nullptr;  // from dlopen; null when empty
};

}  // namespace ov
