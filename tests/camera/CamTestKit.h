// Test doubles for camera tests: the detect-thread-only camera, a back-end
// that answers from a script, and meteor records.
#pragma once

#include "camera/Cam.h"
#include "support/DetectOnlyCam.h"
#include "support/Polling.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ov::test {

using Meteor = Simd::Motion::Detector::Meteor;
using MeteorPtr = std::shared_ptr<Meteor>;
using MeteorList = IDetectorBackend::MeteorList;

// What a ScriptedBackend does and saw; shared with the test, which may
// change the script while the detect thread runs.
struct BackendScript {
    std::mutex mutex;
    std::deque<MeteorList> frames;  // answer of each NextFrame, in order; then empty
    MeteorList finish;              // answer of Finish
    MeteorList stopped;             // answer of FinishStopped
    int framesSeen = 0;
    std::vector<double> times;
    int finishCalls = 0;
    int stopCalls = 0;
    int clearCalls = 0;
    // Each RestartReference call as the number (from 1) of the frame that
    // came next.
    std::vector<int> restartsBefore;
    // Each NotePartsHeld call, likewise.
    std::vector<int> partsHeldBefore;
    std::vector<std::pair<std::string, std::string>> options;  // SetOption calls, in order
    // Called inside each NextFrame with the frame's number from 1, outside
    // the script's lock: a test's way to act in the middle of a detect pass.
    std::function<void(int)> duringFrame;

    int FramesSeen()
    {
        std::lock_guard lock(mutex);
        return framesSeen;
    }
};

// A back-end that does no work: it answers from its script.
class ScriptedBackend : public IDetectorBackend {
public:
    explicit ScriptedBackend(std::shared_ptr<BackendScript> script) : script_(std::move(script)) {}

    int PreferredFormat() override { return 0; }
    void Configure(const Simd::Motion::Options&, const Mask&) override {}
    MeteorList NextFrame(std::shared_ptr<FrameBundle>, double t) override
    {
        std::function<void(int)> during;
        int frame = 0;
        {
            std::lock_guard lock(script_->mutex);
            frame = ++script_->framesSeen;
            script_->times.push_back(t);
            during = script_->duringFrame;
        }
        if (during)
            during(frame);
        std::lock_guard lock(script_->mutex);
        if (script_->frames.empty())
            return {};
        MeteorList answer = std::move(script_->frames.front());
        script_->frames.pop_front();
        return answer;
    }
    MeteorList Finish() override
    {
        std::lock_guard lock(script_->mutex);
        ++script_->finishCalls;
        return std::move(script_->finish);
    }
    MeteorList FinishStopped() override
    {
        std::lock_guard lock(script_->mutex);
        ++script_->stopCalls;
        return std::move(script_->stopped);
    }
    void Clear() override
    {
        std::lock_guard lock(script_->mutex);
        ++script_->clearCalls;
    }
    void RestartReference() override
    {
        std::lock_guard lock(script_->mutex);
        script_->restartsBefore.push_back(script_->framesSeen + 1);
    }
    void NotePartsHeld() override
    {
        std::lock_guard lock(script_->mutex);
        script_->partsHeldBefore.push_back(script_->framesSeen + 1);
    }
    void SetOption(const std::string& key, const std::string& value) override
    {
        std::lock_guard lock(script_->mutex);
        script_->options.emplace_back(key, value);
    }
    int TrackingObjectCount() override { return 0; }
    int MovingRegionCount() override { return 0; }
    std::vector<std::string> DescribeMemory() override { return {"scripted backend"}; }

private:
    std::shared_ptr<BackendScript> script_;
};

// A meteor from (bx, by) to (ex, ey) whose box spans both points.
inline MeteorPtr MakeMeteor(double eventTime, double duration, int bx, int by, int ex, int ey)
{
    auto m = std::make_shared<Meteor>();
    m->eventTime = eventTime;
    m->duration = duration;
    m->beginX = bx;
    m->beginY = by;
    m->endX = ex;
    m->endY = ey;
    m->bbox = {std::min(bx, ex), std::min(by, ey), std::max(bx, ex) + 1, std::max(by, ey) + 1};
    return m;
}

// A manual clock in whole milliseconds, for Cam::SetClock and
// Cam::SetMonotonicClock.
struct ManualClock {
    std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);

    void SetSeconds(double seconds) { ms->store(static_cast<int64_t>(seconds * 1000.0)); }
    void AddSeconds(double seconds) { ms->fetch_add(static_cast<int64_t>(seconds * 1000.0)); }
    Cam::Clock Function() const
    {
        return [ms = ms] { return ms->load(); };
    }
};

// Which frame of a live stream the `k`th frame (from 0) a detector got may
// be, counted from the first it could get: a camera leaves frames the clock
// could only squeeze in out of detection (`leftOut` of them, as its log
// tells), each run of them before the frame the detector restarts its
// reference at; from the last such restart (`lastRestart`, the 1-based
// number ScriptedBackend records, 0: none) on the frames are in turn.
struct StreamFrameSpan {
    int earliest;
    int latest;
};
inline StreamFrameSpan StreamFrameOf(int k, int leftOut, int lastRestart)
{
    if (leftOut == 0 || k + 1 >= lastRestart)
        return {k + leftOut, k + leftOut};
    return {k, k + leftOut};
}

// A LIBAV camera of the HLS stream at `url`, detecting by day too.
inline CamCfg HlsCamera(const std::string& url, int fps)
{
    CamCfg cfg;
    cfg.id = 5;
    cfg.name = "hls";
    cfg.type = "LIBAV";
    cfg.fps = fps;
    cfg.daytimeDetect = true;
    cfg.device = url;
    return cfg;
}

// The frames a camera left out of detection as the clock could only squeeze
// them in, summed over the lines of `texts` (a LogCapture's) that tell them.
inline int FramesLeftOut(const std::vector<std::string>& texts)
{
    constexpr std::string_view kTold = "left out of detection ";
    int count = 0;
    for (const std::string& line : texts) {
        if (const std::size_t at = line.find(kTold); at != std::string::npos)
            count += std::atoi(line.c_str() + at + kTold.size());
    }
    return count;
}

// Everything in the queue, oldest first per producer.
inline MeteorList Drain(MeteorQueue& queue)
{
    MeteorList all;
    MeteorPtr m;
    while (queue.try_dequeue(m))
        all.push_back(std::move(m));
    return all;
}

}  // namespace ov::test
