// FrameClock: the capture time of each live frame of one camera, from the
// moment the frame reached the station and, where the source stamps its
// frames, the stamp. A link that hands frames on in bursts (Wi-Fi, a
// congested network, a stream's segments, the backlog after a connect)
// delivers many frames at one moment; their stamps keep the true spacing.
// A source's stamps need not run at real speed (an MJPEG stream stamped at
// a rate the camera does not have, a camera clock that runs fast or slow),
// and they may step back or leap (a new stream, pieces that overlap, a
// broken clock): the arrivals tell the real clock.
#pragma once

#include "camera/ArrivalSmoother.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

// The rule. Times are seconds on the camera's monotonic clock.
// - No frame is timed after it arrived, and each frame is timed at least a
//   millisecond after the one before (the detector never sees a span of 0);
//   the second rule wins where the two meet, as in a burst that comes
//   before any frame has shown the link's delay (a stream's first burst, a
//   connect's backlog): its frames are a millisecond apart.
// - A frame without a stamp is timed by arrivals alone: at its own, less
//   what the frames just before show it was held up on the way (see
//   ArrivalSmoother). A plug-in gives a stamp only where the source format
//   carries one, and the arrival of the frame's data rather than of its
//   decoded picture.
// - The stamps of one piece of a stream (from its first frame, or from a
//   break) are fitted to the arrivals. A frame cannot arrive before it was
//   captured, so among the points (stamp, arrival) of a sliding window the
//   least-delayed frames lie lowest: a burst's last frames, the frames that
//   come as captured after a backlog. The lower convex hull of the window,
//   at the edge under its mean stamp, gives the stamps' rate against the
//   real clock; the line of that rate through the lowest point gives the
//   link's least delay. Each frame is timed on that line. Where the lowest
//   point leaves the window, the line rises by kRise of each step at most:
//   a segment that came early once shows the link's least delay for long.
// - A long memory keeps the least-delayed frame of each second of stamps
//   for kMemorySeconds, and the line lies no higher than its lowest point:
//   a link whose delay creeps up for minutes and falls back (a live HLS
//   reader that fetches each segment a little later than the one before
//   until one reload finds two) neither lifts the line nor, when its delay
//   falls back, drops it. Once it spans kMemoryFrom, the rate is the one
//   nearest the rate it began with that its lowest points allow (from its
//   hull vertex nearest the middle of its span to those nearest its
//   quarters), within kDrift of it: a camera clock that runs fast or slow
//   is followed over that span, and a window that looks like a slower
//   rate only while it holds frames from before (a fall of the delay)
//   changes nothing. A window whose rate stays away from it longer, or
//   moves otherwise, begins a new memory at its rate.
// - The rate before (real speed at a stream's start) serves until the
//   piece's fit leaves the window's points clearly lower above its line:
//   half as high after a break, and at a stream's start for a fit within
//   half of real speed (a stream's first second, read by the opening with
//   the link's least delay, and the next with the delay risen a little, by
//   a reader catching up or pictures without B-frames, would pass for
//   stamps that run slow); two thirds as high for a fit farther off there
//   (stamps at a rate the camera does not have). In a stream's first
//   piece, an edge where the hull half a second before runs another way is
//   a bend, and no fit: the stream's first frames may all come at once long
//   after most of them were captured (a decoder that starts slowly), just
//   before the next burst, and the hull bends from their flat run up to the
//   bursts' lowest frames.
//   Nor is an edge of less than half a second of arrivals at less than half
//   real speed a fit there: the frames of one burst, handed on a few
//   milliseconds apart by a loaded machine, lie along their hand-over.
//   After a break, once a piece before has run long enough to show the
//   stream's rate, a fit of stamps slower than it is none: frames that
//   come later and later than that rate says are a station or link
//   falling behind (a loaded station reading a returned stream ever
//   later), since a frame's arrival only bounds its capture from above;
//   nor is a fit of faster stamps: frames that come sooner and sooner are
//   a station catching up with a stream it read late after a return.
//   A fit outside kMinRate..kMaxRate is none; where
//   every edge is steeper than kMaxRate (stamps nearly standing still) the
//   frames are timed at their arrival, and so are a stream's first frames
//   until its fit has a few frames to go on.
// - A piece's stamps keep their rate: once it is seasoned, its rate rises
//   no more than kSeasonedRise above the one it had then, or above the
//   rate before where that is higher (a young fit may be too slow). A window that
//   fits a steeper rate later shows a delay that grows (a station that
//   falls behind and reads the stream's data ever later), and a frame's
//   arrival is only the latest it can have been captured.
// - From frame to frame the time moves by the stamps' step at that rate,
//   turned toward the line by at most kSlew of the step: a spacing is never
//   off by more than that while the fit settles. In a young piece a line
//   more than a step and more than 0.25 s later than that is taken at
//   once: the piece was placed too early, by a burst or a segment. A line
//   less later is eased in as well: a piece placed by how late frames
//   usually came is off by up to the lead B-frames give an anchor's data.
// - A stamp step longer than the usual interval that puts its frame after
//   its arrival by the line is a step of the stamps: the piece's stamps go
//   on less that step, on the same line.
// - A loss told by the plug-in: where the next frame's stamp, on the line,
//   puts it after the last frame and before its arrival, the stamps run on
//   across the loss and the piece goes on.
// - A break: a stamp not after the last one, a stamp that leaps more than
//   kLeapLimit beyond what the line allows, a frame after an unstamped one,
//   a loss the stamps do not run on across, and the first frame. The new
//   piece's first frame comes a frame interval after the last one (at once
//   after a loss), or later where its arrival shows more time has passed
//   than the link usually adds to the first frame of what arrives together;
//   the next frames go on from there until the piece's own frames show
//   their least delay (two frames a second of stamps apart as far apart as
//   the stamps say); from then on they place the piece. A piece joined a
//   frame interval after the last goes on from there for a seasoned
//   piece's frames at least, and for twice the longest span of stamps the
//   piece before went without a frame on its line: it is off by no more
//   than the pictures the join lost, while the least delay its first frames
//   show may still be a burst's rather than the link's (a picture whose
//   data came a burst early, as B-frames bring, shows the link's); taken
//   before such a frame can have come, that would put it too late, and the
//   next frame that shows the link's would be timed a millisecond after the
//   one before. When it lets go, its frames have shown what the join
//   missed (the pictures an encoder with B-frames held when it restarted),
//   and its line moves to them, eased in as above: kept, the miss would
//   add up from one restart to the next.
// - A frame that arrived sooner after its capture than the line allows
//   (the link's least delay shown for the first time, lower than any
//   before) is timed at its arrival, or a millisecond after the frame
//   before where that came later: the one frame a clock that cannot know
//   it before it comes squeezes; the frames after it go on from it. Where
//   that frame would be squeezed (below), the stamped frames before it
//   make room for it if they can: the last kStampedRun frames of the piece
//   are held for hindsight, and each moves toward the latest the new
//   frame's arrival allows for its stamp, by k of n+1 shares of its miss
//   (the k-th of n held, oldest first), so that no spacing changes by more
//   than a share, and the new frame keeps to its arrival though the one
//   before was handed later. That is done only where none of them, nor the
//   new frame, then lies closer to the one before than kSqueezed of its
//   step; else nothing moves. A station reading a stream a little late,
//   now more and now less, thus loses no frame of a meteor to the squeeze.
// - A stamped frame timed closer to the one before than kSqueezed of its
//   stamps' step at the line's rate (frames that reach the station
//   together sooner after their capture than the line allows: a stream's
//   first burst, a connect's backlog, the end of a segment fetched sooner
//   than any before) is squeezed: its capture time cannot be known, and it
//   is told (Squeezed) so that it is left out of detection rather than
//   show a flight that never was. The frames after such a run keep their
//   spacing on the line it set. So is every frame that comes together
//   with the one before from the second frame after a loss on (a
//   reconnect's backlog: a server may start a returning client at its last
//   key frame, a second of pictures at once), wherever the line put it:
//   the piece's place came from how late the link's frames used to be,
//   which tells nothing of how old the backlog's first frame was.
// - Hindsight: a frame's time is final only once the frames that show its
//   truth have arrived. A frame without a stamp that came late (more than
//   half the camera's pace later than it should have) may have been held
//   up on the way, with the frames captured meanwhile waiting behind it (a
//   link that holds a frame now and then, as TCP over Wi-Fi does): it is
//   held, and so are the frames that come together with it (sooner than
//   three quarters of the pace after the one before: as fast as a loaded
//   machine hands them on), until a frame comes apart from them. Where
//   frames came together, each is then timed back from that frame at the
//   pace (at most that of the frames from the one before them to the one
//   after, or to the last of them where none came apart), no later than
//   the frames after it allow: a frame cannot arrive before its capture. At most kRun frames are held;
//   a stamped frame, a loss or SettleHeld settles what is held. Stamped
//   frames are held kStampedRun frames (see above); a squeezed frame, a
//   break, a frame without a stamp, a loss or SettleHeld settles them.
//   The times Time hands out are the ones known then; FinalTime tells the
//   final one.
// No allocation: the window and the memory are fixed arrays. Not shared:
// a camera's capture thread times frames and its detect thread asks for
// their final times under the camera's lock.
class FrameClock {
public:
    // The stamp of a frame that has none.
    static constexpr int64_t kNoStamp = std::numeric_limits<int64_t>::min();
    static constexpr double kMinRate = 0.2;  // arrival seconds per stamp second
    static constexpr double kMaxRate = 5.0;
    static constexpr double kLeapLimit = 0.5;
    static constexpr double kSlew = 0.05;
    static constexpr double kDrift = 0.002;           // a camera clock's most, as a share
    static constexpr double kMemorySeconds = 2400.0;  // several swings of an HLS reader
    static constexpr double kMemoryFrom = 120.0;

    // The most frames held for hindsight at once (see the rule), and the
    // stamped frames held so that a frame after them may move them.
    static constexpr std::size_t kRun = 12;
    static constexpr std::size_t kStampedRun = 4;
    // A stamped frame timed closer than this share of its step is squeezed.
    static constexpr double kSqueezed = 0.8;

    // The capture time of a frame that arrived at `arrival` (seconds) with
    // the source's stamp `stampMicros` (microseconds on the stream's own
    // timeline, any origin) or kNoStamp, as far as it is known now (see
    // FinalTime). Whole milliseconds.
    double Time(double arrival, int64_t stampMicros);
    // The final time of the frame Time handed `handed` into `time`, never
    // later than that; false while the frame is held (see the rule).
    bool FinalTime(double handed, double& time) const;
    // Nothing more will tell the held frames' truth (a gap, a wait that
    // lasted too long): their times are final as they stand.
    void SettleHeld();
    // Whether the last frame Time timed was squeezed (see the rule): its
    // capture time cannot be known.
    bool Squeezed() const { return squeezed_; }
    // The stream was lost: the next frame starts a new piece.
    void Reset()
    {
        lost_ = true;
        unstamped_.Reset();
        SettleHeld();
    }

private:
    // A frame of the window: stamp and arrival in seconds from the piece's
    // first frame, and how much later than the fitted line it arrived.
    struct Point {
        double stamp = 0.0;
        double arrival = 0.0;
        double lateness = 0.0;
        bool leads = false;  // came well after the frame before
    };
    static constexpr std::size_t kWindow = 1024;    // frames fitted
    static constexpr std::size_t kTrimEvery = 256;  // frames added between trims
    static constexpr std::size_t kCapacity = kWindow + kTrimEvery;
    static constexpr std::size_t kSteps = 9;  // stamp steps for the frame interval
    // The long memory: one frame a second of stamps.
    static constexpr std::size_t kMemory = static_cast<std::size_t>(kMemorySeconds);
    static constexpr std::size_t kMemoryCapacity = kMemory + kTrimEvery;
    // A point of the long memory: stamp and arrival, piece seconds.
    struct Mark {
        double stamp = 0.0;
        double arrival = 0.0;
    };

    // Whether the frame breaks the piece (see the rule).
    bool Breaks(double arrival, int64_t stampMicros) const;
    // Whether the first frame after a loss goes on with the piece: its
    // stamp, on the piece's line, puts it after the last frame and before
    // its arrival.
    bool RunsOn(double arrival, int64_t stampMicros) const;
    // Whether the piece's own frames have shown the link's least delay.
    bool ShowsLeastDelay() const;
    // Starts a new piece at this frame (`afterLoss`: a loss was told
    // before it); answers its time.
    double Splice(double arrival, int64_t stampMicros, bool afterLoss);
    // A stamp in seconds on the piece's line: from its first frame, less
    // the steps it took forward.
    double PieceStamp(int64_t stampMicros) const;
    // Adds a frame of the current piece to the window and the hull.
    void Add(const Point& point);
    // Keeps the newest kWindow frames and rebuilds the hull.
    void Trim();
    void AddToHull(std::size_t index);
    // Keeps the frame in the open second of the long memory if it is the
    // least delayed; a frame of a later second closes it.
    void Remember(const Point& point);
    // Adds the closed second's frame to the long memory, keeping its newest
    // kMemory seconds, and finds the rates it allows.
    void AddToMemory(const Mark& mark);
    // Empties the long memory; it begins again at this rate.
    void Forget(double rate);
    // The rate to time by, from the window's `rate` (see the rule); may
    // begin a new memory.
    double Steady(double rate);
    // Fits the line to the window: rate_, offset_, untrusted_.
    void Fit();
    // The rate of the hull edge under the window's mean stamp; -1 when it
    // is no camera's, 0 when it is a bend in a stream's first piece.
    double FittedRate() const;
    // The line of a rate as low as the window's lowest point allows: its
    // arrival at stamp 0.
    double Floor(double rate) const;
    // The same for the long memory (infinity when it is empty).
    double MemoryFloor(double rate) const;
    // How high the window's points lie above that line, on average.
    double Height(double rate) const;
    // The link's usual extra delay over the line, for the first frame of
    // what arrives together (a frame of a live stream, a burst's first).
    double Lateness();
    // The longest span of stamps the window went without a frame on its
    // line: how long the link may go without showing its least delay.
    double LongestUnshown() const;
    // Whether a joined piece has run twice as long as the piece before
    // went without a frame on its line.
    bool ShownLongEnough() const;
    // The stamps' usual step between frames, seconds.
    double Interval() const;
    void NoteStep(double step);
    // Rounds to whole milliseconds, at least one after the last time.
    double Hand(double time);
    // Hand for a stamped frame `step` of stamps after the one before, noting
    // whether it came out squeezed.
    double HandStamped(double time, double step);

    std::array<Point, kCapacity> points_{};
    std::array<double, kCapacity> scratch_{};  // for the window's usual lateness
    std::size_t count_ = 0;
    std::array<uint16_t, kCapacity> hull_{};  // indices of the lower hull, by stamp
    std::size_t hullSize_ = 0;
    double stampSum_ = 0.0;
    double arrivalSum_ = 0.0;
    double carriedLateness_ = 0.0;  // of the pieces before
    double carriedRate_ = 1.0;      // of the piece before (real speed before any)
    bool rateShown_ = false;        // a piece before ran long enough to show it
    double carriedShowing_ = 0.0;   // the piece before's LongestUnshown
    double rate_ = 1.0;             // arrival seconds per stamp second
    double seasonedRate_ = 1.0;     // rate_ as the piece became seasoned
    double offset_ = 0.0;           // the line's arrival at stamp 0, piece seconds
    bool untrusted_ = false;        // the piece's stamps fit no camera
    // Where the piece's first frame was put (piece seconds at stamp 0),
    // when a piece came before it.
    double anchor_ = 0.0;
    bool anchored_ = false;
    bool holding_ = false;  // the piece goes on from anchor_ until it shows its delay
    bool joined_ = false;   // the piece went on a frame interval after the last
    bool lost_ = false;     // a loss was told before the next frame
    // The piece began after a loss, and every frame since came together
    // with the one before: a backlog the source sent at once on its return
    // (a server that starts a new client at its last key frame), of which
    // the first frame's age, and so every frame's time, is unknown.
    bool backlog_ = false;

    bool pieceOpen_ = false;
    int64_t originStamp_ = 0;     // the piece's first stamp, microseconds
    double shift_ = 0.0;          // the steps forward its stamps took, seconds
    double originArrival_ = 0.0;  // its arrival, seconds
    int64_t lastStamp_ = 0;

    std::array<Mark, kMemoryCapacity> memory_{};
    std::size_t memoryCount_ = 0;
    std::array<uint16_t, kMemoryCapacity> memoryHull_{};  // its lower hull, by stamp
    std::size_t memoryHullSize_ = 0;
    Mark second_{};              // the open second's least-delayed frame
    double secondIndex_ = -1.0;  // which second of stamps, -1 before any
    double memoryRate_ = 1.0;    // the window's rate when the memory began
    // The rates its lowest points allow once it spans kMemoryFrom, else -1.
    double memoryLow_ = -1.0;
    double memoryHigh_ = -1.0;
    double strayFrom_ = -1.0;  // since when the window's rate is another, -1 if not

    std::array<double, kSteps> steps_{};
    std::size_t stepCount_ = 0;
    std::size_t nextStep_ = 0;

    // A frame held for hindsight: the time handed out, its arrival, its
    // time so far, and whether it is still held.
    struct Held {
        double handed = 0.0;
        double arrival = 0.0;
        double time = 0.0;
        double stamp = 0.0;  // piece seconds, of a stamped frame
        bool open = false;
    };
    // Time's answer for a stamped frame (see the rule).
    double Stamped(double arrival, int64_t stampMicros);
    // Holds the frame without a stamp handed `handed` where it may have
    // been held up on the way, and settles what the frame shows (see the
    // rule).
    void Hold(double handed, double arrival);
    // Settles the held frames, a frame arriving at `next` after them
    // (infinity: none).
    void SettleOpen(double next);
    // Holds a stamped frame that was not squeezed, its time so far `time`,
    // keeping the newest kStampedRun so, and settles the frames without
    // stamps held before it.
    void HoldStamped(double handed, double arrival, double time);
    // Adds a frame to the ring of held ones, still held.
    void Keep(const Held& held);
    // Makes the oldest `count` stamped frames held final as they stand.
    void CloseStamped(std::size_t count);
    // Moves the stamped frames held toward the line of a frame handed
    // `handed` at piece stamp `stamp` (see the rule); false, and nothing
    // moved, where that would bring any of them, or the frame, closer to
    // the one before than kSqueezed of its step.
    bool EaseHeld(double handed, double stamp);

    ArrivalSmoother unstamped_;  // times frames without stamps

    // The frames held, and those settled with a time of their own, kept
    // for FinalTime: a ring, oldest first, its newest `open_` still held.
    static constexpr std::size_t kKept = 64;
    std::array<Held, kKept> held_{};
    std::size_t heldFirst_ = 0;
    std::size_t heldCount_ = 0;
    std::size_t open_ = 0;
    bool openStamped_ = false;  // the frames held are stamped ones
    // Where EaseHeld put the stamped frame just timed, before its handed
    // time (NaN: at it).
    double easedTo_ = std::numeric_limits<double>::quiet_NaN();
    // The piece stamp of the newest stamped frame made final (NaN: none of
    // the piece); its time is lastFinal_.
    double closedStamp_ = std::numeric_limits<double>::quiet_NaN();
    double lastArrival_ = 0.0;  // of the last frame without a stamp
    // The final time of the newest frame not held, and of the frame before
    // the held ones with its arrival.
    double lastFinal_ = -std::numeric_limits<double>::infinity();
    double beforeTime_ = -std::numeric_limits<double>::infinity();
    double beforeArrival_ = std::numeric_limits<double>::infinity();

    bool squeezed_ = false;  // the last frame timed was squeezed
    bool timed_ = false;     // a time was handed out
    int64_t lastMs_ = 0;  // the last time handed out, milliseconds
};
