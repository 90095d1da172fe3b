// The per-camera detector interface. A camera owns exactly one back-end and
// talks to it only through this class.
//
// Not thread-safe: the camera serialises every call (frames, options, clear,
// finish, counts and the memory report) with its detector lock.
#pragma once

#include "detector/Detector.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

class FrameBundle;

class IDetectorBackend {
public:
    using MeteorList = std::vector<std::shared_ptr<Simd::Motion::Detector::Meteor>>;
    using Mask = Simd::View<Simd::MiAllocator>;

    virtual ~IDetectorBackend() = default;
    // 0 = 8-bit grey frames, 1 = 24-bit BGR frames, other = the camera's native frames.
    virtual int PreferredFormat() = 0;
    virtual void Configure(const Simd::Motion::Options& options, const Mask& mask) = 0;
    // One frame; returns the meteors finished during this step.
    virtual MeteorList NextFrame(std::shared_ptr<FrameBundle> bundle, double t) = 0;
    // End of stream: returns the meteors still in progress.
    virtual MeteorList Finish() = 0;
    // A stop before the end of the stream: returns every meteor already
    // complete, as Finish would, and drops the tracks still open, whose
    // meteor may go on in frames that will never come. Clear follows.
    virtual MeteorList FinishStopped() = 0;
    // The earliest event time (seconds, the time base of NextFrame) that a
    // meteor not handed out yet may still carry, whether it is being tracked,
    // held back or begun by frames to come. Minus infinity when the back-end
    // cannot tell.
    virtual double EarliestOpenEventTime() { return -std::numeric_limits<double>::infinity(); }
    virtual void Clear() = 0;
    // The stream broke after the last frame (it was lost; frames may come
    // again): returns the meteors complete so far. A back-end that can carry
    // slow movers' tracks across the break keeps them and compares the next
    // frame with nothing; one that cannot ends the stream and clears.
    virtual MeteorList FinishAtBreak()
    {
        MeteorList meteors = Finish();
        Clear();
        return meteors;
    }
    // The next frame does not follow the last one: frames were left out
    // between them (a source set damaged pictures aside). A back-end that
    // compares frames with the ones before starts afresh at the next frame,
    // keeping its tracks; one that cannot tell it ignores it.
    virtual void RestartReference() {}
    // The next frame was damaged and comes with parts held at an earlier
    // picture's pixels: what moves in it may go unseen. A back-end that
    // links tracks across unseen time does not count the time up to such a
    // frame; one that cannot tell it ignores it.
    virtual void NotePartsHeld() {}
    virtual void SetOption(const std::string& key, const std::string& value) = 0;
    virtual int TrackingObjectCount() = 0;
    virtual int MovingRegionCount() = 0;
    virtual std::vector<std::string> DescribeMemory() = 0;
};
