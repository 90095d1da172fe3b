#pragma once
// What every shipped plug-in carries between its own work and the host: the
// error state behind get_last_error, the log function that forwards to the
// host's callback, the getter's table copy and the adapters' exception guard.
// Compiled into each plug-in library; nothing here is exported from it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "plugin_api/plugin_api_v1.h"

namespace orvanta::plugin {

// A context's last-error text, plus the calling thread's text for failures
// that have no context to hold them (getter, create, null-context calls).
// A context's text is written only by the host-facing slots, one host call
// at a time, so it needs no lock (a camera's stop, which may come beside
// its open, leaves the text alone). The threads' texts sit in a locked table
// rather than in thread-locals: a dlopen()ed library's thread-locals either
// trip LeakSanitizer at exit or, in static TLS, use up glibc's small reserve
// after a few loads.
class PluginErrorState {
public:
    // Stores `message` as the calling thread's create error; returns `code`.
    static uint32_t FailCreate(uint32_t code, std::string message);
    // Stores `message` as this context's text; returns `code`.
    uint32_t Fail(uint32_t code, std::string message);

    void Clear() { text_.clear(); }
    // Forgets the calling thread's create error (a create succeeded).
    static void ClearCreate();

    const char* Text() const { return text_.c_str(); }
    // The calling thread's create error ("" if none); valid until this
    // thread's next create error call.
    static const char* CreateText();

private:
    std::string text_;
};

// Stores `message` in `state`, or in the thread's create error when the
// context (and so its state) is missing; returns `code` as a status.
PluginStatus Fail(PluginErrorState* state, PluginStatus code, std::string message);

// Stores the host's log callback for the whole library (`set_log`). May be
// replaced while plug-in threads log.
void SetLog(PluginLogCallback callback, void* user);

// Formats a printf message into 512 bytes (longer ones are cut to 511
// characters) and hands it to the host's callback at `level` (0 trace ...
// 4 error). Does nothing before SetLog. Safe from any thread.
void plog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The getter's work for a table type `Api` whose own copy is `own`: refuses
// a null table or a declared size below 8 with `tableError`, otherwise
// copies min(declared, own) bytes over it and clears the thread's create
// error. Never writes beyond the declared size.
template <class Api>
PluginStatus CopyTable(const Api& own, Api* out, const char* tableError, const char* unknownException) noexcept
{
    try {
        if (out == nullptr || out->struct_size < sizeof(PluginApiHeader))
            return static_cast<PluginStatus>(PluginErrorState::FailCreate(1, tableError));
        const std::size_t count = std::min<std::size_t>(out->struct_size, sizeof(Api));
        std::memcpy(static_cast<void*>(out), &own, count);
        PluginErrorState::ClearCreate();
        return PluginStatus::Ok;
    } catch (const std::exception& e) {
        return static_cast<PluginStatus>(PluginErrorState::FailCreate(6, e.what()));
    } catch (...) {
        return static_cast<PluginStatus>(PluginErrorState::FailCreate(6, unknownException));
    }
}

// Runs an adapter's body, turning any exception into status 6 with its
// message (or `unknownText`) stored in `state` (the thread's create error
// when `state` is null).
template <class Body>
PluginStatus Guarded(PluginErrorState* state, const char* unknownText, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        return Fail(state, PluginStatus::Exception, e.what());
    } catch (...) {
        return Fail(state, PluginStatus::Exception, unknownText);
    }
}

// The same for slots without a status (destroy, close, stop).
template <class Body>
void GuardedVoid(PluginErrorState* state, const char* unknownText, Body&& body) noexcept
{
    Guarded(state, unknownText, [&] {
        std::forward<Body>(body)();
        return PluginStatus::Ok;
    });
}

// get_last_error: the context's text, else the thread's create error; never
// null.
inline const char* LastError(const PluginErrorState* state, const char* unknownText) noexcept
{
    try {
        return state != nullptr ? state->Text() : PluginErrorState::CreateText();
    } catch (...) {
        PluginErrorState::FailCreate(6, unknownText);
        return PluginErrorState::CreateText();
    }
}

}  // namespace orvanta::plugin
