// The plug-ins' error state and log forwarding.

#include "plugins/common/PluginRuntime.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace orvanta::plugin {

namespace {

// Set once the table below is destroyed (library unloaded or process
// exiting); trivially destructible, so late calls still read it safely.
std::atomic<bool> g_create_errors_gone{false};

// The create error of each thread whose last create failed. An entry goes
// when its thread's create succeeds, so the table holds failed threads only.
// Nodes never move, so a text handed out stays put until its own thread
// changes it.
class CreateErrors {
public:
    ~CreateErrors()
    {
        std::lock_guard lock(mutex_);
        g_create_errors_gone.store(true, std::memory_order_release);
        texts_.clear();
    }

    void Set(std::string message)
    {
        std::lock_guard lock(mutex_);
        texts_[std::this_thread::get_id()] = std::move(message);
    }

    void Clear()
    {
        std::lock_guard lock(mutex_);
        texts_.erase(std::this_thread::get_id());
    }

    const char* Text()
    {
        std::lock_guard lock(mutex_);
        const auto found = texts_.find(std::this_thread::get_id());
        return found == texts_.end() ? "" : found->second.c_str();
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::thread::id, std::string> texts_;
};

// Null after destruction: callers then keep no text.
CreateErrors* TheCreateErrors()
{
    static CreateErrors table;
    return g_create_errors_gone.load(std::memory_order_acquire) ? nullptr : &table;
}

}  // namespace

void PluginErrorState::ClearCreate()
{
    if (CreateErrors* table = TheCreateErrors())
        table->Clear();
}

const char* PluginErrorState::CreateText()
{
    CreateErrors* table = TheCreateErrors();
    return table != nullptr ? table->Text() : "";
}

uint32_t PluginErrorState::FailCreate(uint32_t code, std::string message)
{
    if (CreateErrors* table = TheCreateErrors())
        table->Set(std::move(message));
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
