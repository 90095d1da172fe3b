#include "app/ScanInterrupt.h"

#include <csignal>

namespace ov {
namespace {

// Written by the handler: only lock-free atomics are safe there.
std::atomic<bool> interrupted{false};
std::atomic<int> lastSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

struct sigaction previousInt {};
struct sigaction previousTerm {};
struct sigaction previousHup {};

extern "C" void OnInterrupt(int signal)
{
    lastSignal.store(signal);
    interrupted.store(true);
}

}  // namespace

ScanInterrupt::ScanInterrupt()
{
    interrupted.store(false);
    lastSignal.store(0);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume: the scan notices the flag by polling.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
    // A closed terminal or ssh session: stopped as cleanly as by SIGTERM.
    sigaction(SIGHUP, &action, &previousHup);
}

ScanInterrupt::~ScanInterrupt()
{
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    sigaction(SIGHUP, &previousHup, nullptr);
}

const std::atomic<bool>& ScanInterrupt::Flag()
{
    return interrupted;
}

int ScanInterrupt::Signal()
{
    return lastSignal.load();
}

}  // namespace ov
