/*
 * Runs event saving on its own thread while another thread hands meteors in. Hand queues and
 * counts a meteor under the mutex, and Run drains the queue through Detect with the mutex
 * released. The count in unsaved_ links both sides, holding Hand back and waking Run.
 */
#include "app/FileScanSaver.h"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

namespace ov {
namespace {

// How often a waiting Hand looks at the caller's stop flag, which a signal
// handler sets without notifying anyone.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

}  // namespace

FileScanSaver::FileScanSaver(MeteorQueue& queue, DetectContext& ctx, std::size_t backlog)
    : queue_(queue), ctx_(ctx), backlog_(std::max<std::size_t>(backlog, 1)), thread_([this] { Run(); })
{
}

FileScanSaver::~FileScanSaver()
{
    Finish();
}

void FileScanSaver::Hand(Cam::MeteorPtr meteor, const std::atomic<bool>* stop)
{
    if (!meteor)
        return;
    std::unique_lock lock(mutex_);
    while (unsaved_ >= backlog_ && (stop == nullptr || !stop->load()))
        changed_.wait_for(lock, kStopPoll);
    // Queued and counted under one lock: a drain already running may take this meteor at once, but
    // it cannot subtract it before it has been counted.
    if (!queue_.enqueue(std::move(meteor))) {
        spdlog::error("Fail to save meteor: the meteor queue cannot grow");
        ++totals_.taken;
        ++totals_.failed;
        return;
    }
    ++unsaved_;
    changed_.notify_all();
}

DrainTotals FileScanSaver::Finish()
{
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    // After the first call the thread is no longer joinable, so the destructor's second call
    // passes straight through.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    return totals_;
}

void FileScanSaver::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return unsaved_ > 0 || finishing_; });
        if (unsaved_ == 0)
            return;  // finishing, and everything handed in is through
        lock.unlock();
        const DrainTotals drained = Detect(queue_, ctx_);
        lock.lock();
        totals_ += drained;
        // Capped so that the unsigned count stops at 0 instead of wrapping round.
        unsaved_ -= std::min(unsaved_, drained.taken);
        changed_.notify_all();
    }
}

}  // namespace ov
