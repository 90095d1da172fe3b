// FrameRing: the fixed ring of frames between a camera's capture thread and
// its detect thread. One producer and one consumer, lock-free, no allocation
// after construction; the consumer may wait a bounded time for the next item,
// and the producer for a free slot.
// Its calls are named as those of readerwriterqueue's ring, which it replaced.
//
// The wait is measured on the monotonic clock. A wait against an absolute
// wall-clock deadline (sem_timedwait, as general-purpose rings use) lasts as
// long as the wall clock is stepped back while it runs: a day for a step of
// a day, and the detect thread would not see a stop meanwhile.
#pragma once

#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

template <typename T>
class FrameRing {
public:
    // Makes `capacity` empty slots and the semaphores that count the filled
    // and the free ones.
    explicit FrameRing(std::size_t capacity) : slots_(capacity)
    {
        if (capacity == 0 || capacity > SEM_VALUE_MAX || sem_init(&filled_, 0, 0) != 0)
            throw std::invalid_argument("FrameRing: cannot make a ring of " + std::to_string(capacity) + " slots");
        if (sem_init(&free_, 0, static_cast<unsigned>(capacity)) != 0) {
            sem_destroy(&filled_);
            throw std::invalid_argument("FrameRing: cannot make a ring of " + std::to_string(capacity) + " slots");
        }
    }
    // Releases the semaphores; items still held are released with the slots.
    ~FrameRing()
    {
        sem_destroy(&free_);
        sem_destroy(&filled_);
    }
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // Producer: puts a copy of `item` in the next slot; false when all are full.
    bool try_enqueue(const T& item)
    {
        if (sem_trywait(&free_) != 0)
            return false;
        Put(item);
        return true;
    }

    // Producer: puts a copy of `item` in the next slot, waiting up to
    // `timeout` on the monotonic clock for one to be free; false when none
    // was (or a signal ended the wait early: the caller's loop waits again).
    bool wait_enqueue_timed(const T& item, std::chrono::microseconds timeout)
    {
        if (sem_trywait(&free_) != 0) {
            const timespec deadline = MonotonicDeadline(timeout);
            if (sem_clockwait(&free_, CLOCK_MONOTONIC, &deadline) != 0)
                return false;
        }
        Put(item);
        return true;
    }

    // Consumer: takes the oldest item, or answers false at once.
    bool try_dequeue(T& item)
    {
        if (sem_trywait(&filled_) != 0)
            return false;
        Take(item);
        return true;
    }

    // Consumer: takes the oldest item, waiting up to `timeout` on the
    // monotonic clock for one; false when none came (or a signal ended the
    // wait early: the caller's loop waits again).
    bool wait_dequeue_timed(T& item, std::chrono::microseconds timeout)
    {
        if (sem_trywait(&filled_) != 0) {
            const timespec deadline = MonotonicDeadline(timeout);
            if (sem_clockwait(&filled_, CLOCK_MONOTONIC, &deadline) != 0)
                return false;
        }
        Take(item);
        return true;
    }

    // The items in the ring, exact only when neither side is busy.
    std::size_t size_approx() const
    {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }

    std::size_t capacity() const { return slots_.size(); }

private:
    static timespec MonotonicDeadline(std::chrono::microseconds timeout)
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t nanos = now.tv_nsec + static_cast<int64_t>(timeout.count()) * 1000;
        return {now.tv_sec + static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
    }

    // After the semaphore granted a free slot: fills it.
    void Put(const T& item)
    {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        // Acquire the consumer's release of the slot (see Take).
        (void)head_.load(std::memory_order_acquire);
        slots_[tail % slots_.size()] = item;
        tail_.store(tail + 1, std::memory_order_release);
        sem_post(&filled_);
    }

    // After the semaphore granted one item: moves it out and frees its slot.
    void Take(T& item)
    {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        // Acquire the producer's store of the slot: the semaphore orders it
        // too, but the thread checker follows only atomics and locks.
        (void)tail_.load(std::memory_order_acquire);
        T& slot = slots_[head % slots_.size()];
        item = std::move(slot);
        slot = T{};
        head_.store(head + 1, std::memory_order_release);
        sem_post(&free_);
    }

    std::vector<T> slots_;
    sem_t filled_;
    sem_t free_;
    alignas(64) std::atomic<std::size_t> head_{0};  // next slot to take; consumer writes
    alignas(64) std::atomic<std::size_t> tail_{0};  // next slot to fill; producer writes
};
