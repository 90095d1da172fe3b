// Cameras that could not start with the station, started again on a thread
// of their own with the waits of a lost stream (2, 5, 10, 30, then 60 s),
// until each one runs or the station stops: a camera whose stream is down
// at start-up records as soon as the stream comes up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ReconnectionBackoff.h"
#include "camera/CamPlugin.h"

class CameraStartRetry {
public:
    // `second` is how long one second of the waits lasts (tests shorten it).
    explicit CameraStartRetry(std::chrono::milliseconds second = std::chrono::seconds(1));
    // Stop.
    ~CameraStartRetry();
    CameraStartRetry(const CameraStartRetry&) = delete;
    CameraStartRetry& operator=(const CameraStartRetry&) = delete;

    // Takes on `camera`, whose Start has just failed: it is started again
    // after each wait. Each time the wait grows the camera is logged at
    // error with the reason of its last failure; its own failure lines go
    // to debug meanwhile. A camera that starts is logged as "Opened".
    void Add(std::shared_ptr<CamPlugin> camera);
    // Ends the retries, asking a start in progress to stop (it undoes
    // itself); returns once the retry thread has ended. Any number of times.
    void Stop();
    // Cameras not started yet.
    std::size_t Waiting() const;

private:
    struct Pending {
        std::shared_ptr<CamPlugin> camera;
        ov::ReconnectionBackoff backoff;
        int32_t wait = 0;  // seconds, of the last wait
        std::chrono::steady_clock::time_point due;
    };

    void Run();
    // Sets the next attempt of `pending` and says so.
    void Schedule(Pending& pending);

    const std::chrono::milliseconds second_;
    mutable std::mutex mutex_;  // guards everything below but thread_
    std::condition_variable wake_;
    bool stopping_ = false;
    bool ended_ = false;  // Run has returned
    std::vector<Pending> pending_;
    std::thread thread_;
};
