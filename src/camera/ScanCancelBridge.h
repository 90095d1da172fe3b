// Turns a caller's cancel flag into the 32-bit flag a camera plug-in polls
// during a file scan, through a watcher thread that lives while the scan
// runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ov {

// Constructed on the scanning thread right before scan_file, finished right
// after it; the watcher is the only other thread.
class ScanCancelBridge {
public:
    // A source already set marks the flag at once and starts no watcher; an
    // unset one starts the watcher; a null one gives the plug-in no flag.
    explicit ScanCancelBridge(const std::atomic<bool>* source);
    ~ScanCancelBridge();
    ScanCancelBridge(const ScanCancelBridge&) = delete;
    ScanCancelBridge& operator=(const ScanCancelBridge&) = delete;

    // The flag to hand to scan_file: null without a source. Plug-ins read it
    // with PluginCancelRequested (an acquire load).
    const volatile int32_t* PluginFlag() const;
    // Ends the watcher and waits for it; safe to call more than once.
    void Finish();
    bool HasWatcher() const { return watcher_.joinable(); }

private:
    void Monitor();

    const std::atomic<bool>* source_;
    std::atomic<int32_t> cancelled_{0};  // 1 once cancellation is seen
    std::mutex mutex_;
    std::condition_variable finished_;  // wakes the watcher when the scan returns
    bool done_ = false;                 // the scan has returned; under mutex_
    std::thread watcher_;
};

}  // namespace ov
