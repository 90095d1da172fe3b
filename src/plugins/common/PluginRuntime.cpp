// The plug-ins' error state and log forwarding.

#include "plugins/common/PluginRuntime.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace orvanta::plugin {

thread_local std::string PluginErrorState::create_error_;

void PluginErrorState::ClearCreate()
{
    create_error_.clear();
}

const char* PluginErrorState::CreateText()
{
    return create_error_.c_str();
}

uint32_t PluginErrorState::FailCreate(uint32_t code, std::string message)
{
    create_error_ = std::move(message);
    return code;
}

uint32_t PluginErrorState::Fail(uint32_t code, std::string message)
{
    text_ = std::move(message);
    return code;
}

PluginStatus Fail(PluginErrorState* state, PluginStatus code, std::string message)
{
    const auto raw = static_cast<uint32_t>(code);
    if (state != nullptr)
        state->Fail(raw, std::move(message));
    else
        PluginErrorState::FailCreate(raw, std::move(message));
    return code;
}

namespace {

// One pair per loaded library. Atomics because set_log may replace the pair
// while capture threads log; each is read once per line.
std::atomic<PluginLogCallback> g_plog_fn{nullptr};
std::atomic<void*> g_plog_user{nullptr};

}  // namespace

void SetLog(PluginLogCallback callback, void* user)
{
    g_plog_user.store(user, std::memory_order_release);
    g_plog_fn.store(callback, std::memory_order_release);
}

void plog(int level, const char* format, ...)
{
    const PluginLogCallback callback = g_plog_fn.load(std::memory_order_acquire);
    if (callback == nullptr)
        return;
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    callback(g_plog_user.load(std::memory_order_acquire), level, buffer);
}

}  // namespace orvanta::plugin
