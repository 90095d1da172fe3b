#pragma once
// What a live source's capture learns about it: how long it is normally
// silent (so that its usual pauses are not taken for a loss), and which
// frames it already delivered (so that a reconnect that starts the stream
// a little way back hands none of them on twice).

#include <cstdint>
#include <vector>

namespace lumenflow {

// How long a live source may stay silent before it counts as lost: never
// less than 2 s; twice the gap the source announces (an HLS playlist's
// segment length); twice the longest silence it showed in the last one to
// two minutes (bursts over a slow link).
class SilenceLimit {
public:
    static constexpr int64_t kFloor = 2'000'000;  // microseconds

    // Microseconds of silence that make the source lost.
    int64_t Limit(int64_t announcedGap) const;
    // A read that waited `micros` for data at `now` (microseconds on the
    // monotonic clock) and got it.
    void NoteGap(int64_t micros, int64_t now);

private:
    // Learnt gaps longer than this do not raise the limit further: a source
    // whose silences keep growing is failing.
    static constexpr int64_t kLearntCap = 30'000'000;
    static constexpr int64_t kWindow = 60'000'000;
    // The longest gap of the current window and of the one before.
    int64_t current_ = 0;
    int64_t previous_ = 0;
    int64_t windowStart_ = -1;
};

// A cheap fingerprint of a packed picture (a sample of its bytes), so that
// the same stamp with other pixels is told from a frame seen before.
uint64_t PictureFingerprint(const uint8_t* data, int32_t stride, int32_t height);

// Remembers the stamps and fingerprints of the frames delivered lately.
// After a reconnect, frames that repeat one of them (an HLS source starts a
// few segments back) are recognised until the first new frame; a source
// that restarted its stamps shows other pictures and is never held back.
class ReplayFilter {
public:
    ReplayFilter();
    // A frame was handed to the host.
    void Delivered(int64_t stamp, uint64_t fingerprint);
    // The source was reopened: frames that repeat what was delivered
    // before are held back from now on until a new one comes.
    void Reconnected()
    {
        checking_ = true;
        heldBack_ = 0;
    }
    // True when this frame repeats one delivered before the reconnect.
    bool IsReplay(int64_t stamp, uint64_t fingerprint);
    // Once a new frame has ended a replay: the frames it held back (then 0
    // until the next replay ends); 0 before.
    int64_t TakeHeldBack();

private:
    struct Seen {
        int64_t stamp;
        uint64_t fingerprint;
    };
    std::vector<Seen> seen_;  // a ring, allocated once
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    bool checking_ = false;
    int64_t heldBack_ = 0;  // since the last reconnect
};

// The segments an HLS reader skipped because they left the playlist before
// the station read them (FFmpeg tells it only in its log): their frames
// are lost. The frames the reader had before the skip still come out of
// the demuxer and the decoder; the first after it is known by its stamp,
// which leaps (or, after a discontinuity, steps back).
class SegmentSkips {
public:
    SegmentSkips();
    // A line FFmpeg logged on the capture thread; `self` is the object.
    static void OnAvLine(void* self, const char* line);
    // The segments skipped before the frame stamped `stamp`, once: 0 when
    // it does not follow a skip. `segment` is the segment length
    // (microseconds).
    int SkippedBefore(int64_t stamp, int64_t segment);
    // A frame stamped `stamp` was handed on.
    void Delivered(int64_t stamp) { last_ = stamp; }
    // The stream was lost: what it skipped before is part of that loss,
    // and the reader opened afresh skips nothing yet.
    void Lost() { pending_ = 0; }

private:
    int pending_ = 0;  // skipped segments whose frames have not been passed yet
    int64_t last_;     // stamp of the last frame handed on
};

}  // namespace lumenflow
