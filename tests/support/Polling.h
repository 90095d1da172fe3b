#pragma once

// Waiting in tests for what another thread or process does.

#include <chrono>
#include <thread>

namespace ov::test {

// Polls `done` every `every` until it holds or `seconds` pass; answers its
// last value.
template <class Done>
bool WaitFor(Done&& done, double seconds = 10.0, std::chrono::milliseconds every = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace ov::test
