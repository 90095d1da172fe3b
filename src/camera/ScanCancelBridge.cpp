// Cancel bridge of a file scan.
#include "camera/ScanCancelBridge.h"

#include <chrono>

namespace ov {

// The plug-in reads the flag through a plain pointer with an atomic load.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free);

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(20);
}

ScanCancelBridge::ScanCancelBridge(const std::atomic<bool>* source) : source_(source)
{
    if (source_ == nullptr)
        return;
    if (source_->load(std::memory_order_acquire))
        cancelled_.store(1, std::memory_order_release);
    else
        watcher_ = std::thread([this] { Monitor(); });
}

ScanCancelBridge::~ScanCancelBridge()
{
    Finish();
}

const volatile int32_t* ScanCancelBridge::PluginFlag() const
{
    return source_ == nullptr ? nullptr : reinterpret_cast<const volatile int32_t*>(&cancelled_);
}

void ScanCancelBridge::Finish()
{
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    if (watcher_.joinable())
        watcher_.join();
}

void ScanCancelBridge::Monitor()
{
    // The source may be set from a signal handler, which cannot wake a
    // waiter: it is polled. The end of the scan wakes the watcher at once,
    // so that Finish never waits out a poll interval.
    std::unique_lock lock(mutex_);
    while (!done_) {
        if (source_->load(std::memory_order_acquire)) {
            cancelled_.store(1, std::memory_order_release);
            return;
        }
        finished_.wait_for(lock, kPollInterval);
    }
}

}  // namespace ov
