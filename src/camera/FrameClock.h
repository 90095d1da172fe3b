// FrameClock: the capture time of each live frame of one camera, from the
// moment the frame reached the station and, where the source stamps its
// frames, the stamp. A link that hands frames on in bursts (Wi-Fi, a
// congested network, a stream's segments, the backlog after a connect)
// delivers many frames at one moment; their stamps keep the true spacing.
#pragma once

#include <cstdint>
#include <limits>

// The rule. Times are seconds on the camera's monotonic clock.
// - A frame without a stamp is timed at its arrival.
// - A stamped frame is timed at its stamp plus an offset (arrival minus
//   stamp). The first stamped frame of a stream sets the offset so that it
//   is timed at its arrival; so does a stamp that steps back or leaps more
//   than kStampJumpLimit ahead of the last one (a new stream, a seek, a
//   broken clock), and so does a stamp after an unstamped frame or Reset.
// - The best estimate of the capture moment is the arrival of the frame
//   that waited least: when a frame comes earlier than its stamp and the
//   offset say (it would be timed after its arrival), the offset moves
//   toward it by at most kSlewRate of the stream time since the last frame,
//   so a burst's spacing shrinks by that rate at most while the clock
//   learns the link's delay. Times never run more than kMaxLead ahead of
//   arrival, nor more than kMaxLag behind (a source clock slower than ours):
//   beyond either the offset follows the arrival.
// - Times never go back: a frame timed before the last one gets its time.
// Used by the capture thread only.
class FrameClock {
public:
    // The stamp of a frame that has none.
    static constexpr int64_t kNoStamp = std::numeric_limits<int64_t>::min();
    static constexpr double kStampJumpLimit = 5.0;
    static constexpr double kSlewRate = 0.02;
    static constexpr double kMaxLead = 10.0;
    static constexpr double kMaxLag = 30.0;

    // The capture time of a frame that arrived at `arrival` (seconds) with
    // the source's stamp `stampMicros` (microseconds on the stream's own
    // timeline, any origin) or kNoStamp.
    double Time(double arrival, int64_t stampMicros);
    // The stream was lost or restarted: the next stamped frame anchors afresh.
    void Reset() { anchored_ = false; }

private:
    // Moves the offset toward the arrival for a frame stamped `stamp`.
    void Follow(double arrival, double stamp);

    bool anchored_ = false;
    double offset_ = 0.0;                                     // arrival clock minus stream clock, seconds
    double lastStamp_ = 0.0;                                  // stream seconds of the last stamped frame
    double last_ = -std::numeric_limits<double>::infinity();  // the last time handed out
};
