#pragma once

// Saving a file scan's meteors while the scan goes on: a thread of its own
// drains the meteor queue into event processing as the scan, on the
// caller's thread, hands meteors in. The scan waits when saving falls
// behind, so only a few found meteors hold their frames at a time, and none
// is dropped.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "camera/Cam.h"
#include "events/Detect.h"
#include "events/DetectContext.h"

namespace ov {

class FileScanSaver {
public:
    // Meteors queued or being saved at most before Hand waits.
    static constexpr std::size_t kBacklog = 3;

    // Starts the saving thread. `queue` and `ctx` must outlive the saver;
    // no other thread takes from `queue` or uses `ctx` meanwhile, so the
    // context needs no database mutex.
    FileScanSaver(MeteorQueue& queue, DetectContext& ctx, std::size_t backlog = kBacklog);
    // Finishes when Finish was not called.
    ~FileScanSaver();
    FileScanSaver(const FileScanSaver&) = delete;
    FileScanSaver& operator=(const FileScanSaver&) = delete;

    // Queues one meteor for saving; waits while `backlog` meteors are still
    // queued or being saved, unless `stop` is set: a stopping scan hands on
    // what it has at once.
    void Hand(Cam::MeteorPtr meteor, const std::atomic<bool>* stop = nullptr);
    // Waits until every meteor handed in has been saved or has failed, ends
    // the thread, and answers what became of them.
    DrainTotals Finish();

private:
    void Run();

    MeteorQueue& queue_;
    DetectContext& ctx_;
    const std::size_t backlog_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a meteor was handed in or saved, or the end was asked for
    std::size_t unsaved_ = 0;          // handed in, not yet through event processing
    bool finishing_ = false;
    DrainTotals totals_;
    std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace ov
