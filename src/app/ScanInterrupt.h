#pragma once

// SIGINT, SIGTERM and SIGHUP during a file scan or in camera mode: the
// handler only raises a flag that the scan polls as its cancel flag (camera
// mode as its exit flag), so the current file stops at a frame boundary and
// every event already found is saved before the program ends.

#include <atomic>

namespace ov {

// Installs the handlers for its lifetime and puts the previous ones back
// afterwards. One at a time, on the main thread.
class ScanInterrupt {
public:
    ScanInterrupt();
    ~ScanInterrupt();
    ScanInterrupt(const ScanInterrupt&) = delete;
    ScanInterrupt& operator=(const ScanInterrupt&) = delete;

    // The flag to hand to the scan: set once a signal arrived.
    static const std::atomic<bool>& Flag();
    // The number of the last signal that arrived, 0 before any.
    static int Signal();
};

}  // namespace ov
