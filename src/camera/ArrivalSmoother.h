// ArrivalSmoother: the capture times of frames without stamps, from their
// arrivals alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// A camera captures at a steady pace and no frame arrives before it was
// captured, so a frame held up on the way (a busy link, a capture thread
// held up on a busy machine) is known by the frames around it: it arrives
// later than they say, at their pace. Among the points (frame number,
// arrival) of the last kHorizon, back to the last pause, the least-held
// frames lie lowest; the lower hull's edge under the middle gives the pace,
// and each frame is timed on the line of that pace through the lowest
// point, but no earlier than its arrival by more than twice the stream's
// usual hold-up. A stream whose frames come as captured is timed at their
// arrivals, rate changes, pauses and all.
class ArrivalSmoother {
public:
    static constexpr double kHorizon = 2.0;  // seconds
    static constexpr double kPause = 0.4;    // a step this long is no frame held up

    // The capture time of a frame that arrived at `arrival` (seconds);
    // arrivals do not go back.
    double Time(double arrival);
    // The stream was lost or stamped: the frames before tell nothing.
    void Reset()
    {
        count_ = 0;
        pace_ = 0.0;
    }
    // The camera's pace (seconds a frame) the last frame was timed by; 0
    // before two frames have shown one.
    double Pace() const { return pace_; }

private:
    static constexpr std::size_t kFrames = 64;  // frames remembered

    struct Point {
        double stamp = 0.0;  // frame number in the span
        double arrival = 0.0;
    };
    // Twice the median hold-up of the `known` frames before, at most kFrames.
    double UsualHoldUp(std::size_t known);

    std::array<double, kFrames> arrivals_{};  // by frame number, a ring
    std::array<double, kFrames> holdUps_{};   // how much later each came than the frames before said
    std::array<double, kFrames> scratch_{};
    std::array<Point, kFrames> points_{};   // the span's frames
    std::array<uint16_t, kFrames> hull_{};  // their lower hull, by frame number
    std::size_t hullSize_ = 0;
    std::size_t count_ = 0;  // frames since the last reset
    double pace_ = 0.0;
};
