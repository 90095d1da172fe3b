#pragma once
// A live sender's waits for a camera that falls behind. A machine too busy
// to detect in real time (sanitizers, tests in parallel) would have the
// camera's ring drop frames, a loss of its own that no network caused: the
// sender waits for the camera instead, as on a station that keeps up, and
// the stream's own time leaves the waits out. Shared by the UDP and HTTP
// camera drivers.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ov::test {

class SenderWaits {
public:
    // What a wait does to the stream.
    enum class Kind {
        // The stream stops for it: every later moment moves on by it, and
        // the stream's own time leaves it out (a camera that captures a
        // frame as it sends it).
        kPauses,
        // The stream's moments run on through it (its frames carry the
        // moments they were captured at): it only delays what fell due
        // meanwhile, which goes out at once after it.
        kDelays,
    };

    explicit SenderWaits(Kind kind = Kind::kPauses) : kind_(kind) {}

    static double WallSeconds()
    {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    // The stream begins now.
    void Started()
    {
        const std::lock_guard lock(mutex_);
        startWall_ = WallSeconds();
    }

    // Waits while the camera does not keep up and `stop` is clear; answers
    // how far the stream's later moments move on (how long it waited, where
    // the stream pauses).
    std::chrono::steady_clock::duration AwaitCamera(const std::function<bool()>& keepsUp, const std::atomic<bool>& stop)
    {
        return AwaitCamera(keepsUp, stop, std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
    }
    // The same for what was due at `due`: a sender the machine held up
    // past it more than `slack` counts that as a wait too (a pausing stream
    // goes on at its pace from there rather than send what fell due
    // meanwhile at once).
    std::chrono::steady_clock::duration AwaitCamera(const std::function<bool()>& keepsUp, const std::atomic<bool>& stop,
                                                    std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::duration slack)
    {
        while (!stop && !keepsUp())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto waited = std::chrono::steady_clock::now() - due;
        if (waited <= slack)
            return std::chrono::steady_clock::duration::zero();
        const std::lock_guard lock(mutex_);
        waits_.push_back({WallSeconds(), std::chrono::duration<double>(waited).count()});
        return kind_ == Kind::kPauses ? waited : std::chrono::steady_clock::duration::zero();
    }

    // The stream's own time (seconds after it began) of the wall clock
    // `wall` (Unix seconds): the time since the start, less the waits
    // before it where the stream paused for them.
    double StreamTime(double wall) const
    {
        const std::lock_guard lock(mutex_);
        double waited = 0;
        for (const Wait& w : waits_)
            if (kind_ == Kind::kPauses && w.endWall <= wall)
                waited += w.seconds;
        return wall - startWall_ - waited;
    }

    // All the time the stream waited for the camera, in seconds.
    double Waited() const
    {
        const std::lock_guard lock(mutex_);
        double waited = 0;
        for (const Wait& w : waits_)
            waited += w.seconds;
        return waited;
    }

private:
    struct Wait {
        double endWall = 0;  // Unix seconds
        double seconds = 0;
    };
    const Kind kind_;
    mutable std::mutex mutex_;
    double startWall_ = 0;     // guarded by mutex_: Unix seconds when the stream began
    std::vector<Wait> waits_;  // guarded by mutex_
};

}  // namespace ov::test
