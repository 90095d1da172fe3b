#pragma once
// ReadMarks: how far the byte stream of a source had been read at moments
// of the opening probe. The probe reads the first seconds of a live stream
// and keeps its packets; the demuxer then hands them on all at once. Each
// of them arrived when its bytes did, not when it is handed on, and the
// marks tell when that was. A packet that has no place in such a byte
// stream (an RTSP stream's, read from interleaved RTP) arrived no later
// than the opening's reads ended, when the demuxer hands it on without a
// read of its own before the reader's first read after the opening.

extern "C" {
#include <libavformat/avformat.h>
}

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

class ReadMarks {
public:
    // Starts noting the reads of `format` made on the calling thread, and
    // forgets the marks and probed packets before.
    void Start(const AVFormatContext* format);
    // Notes where the stream stands (from FFmpeg's interrupt callback, which
    // it calls before each read; other threads' calls are ignored).
    void Note();
    // Stops noting; the marks up to here stay, and so does the moment the
    // opening's reads ended, for the packets it kept.
    void Stop();
    // Stops noting and forgets the marks: a source whose packets' places
    // are not in this byte stream (an HLS reader's lie in its segments).
    void Forget();
    // When the bytes of the stream up to `end` had arrived
    // (av_gettime_relative), or -1 where the marks do not reach that far.
    int64_t ArrivalOf(int64_t end) const;
    // When the data of `packet` came: where it lies in the marks, when its
    // bytes were read; else, for a packet the opening kept, when its reads
    // ended; else `handed`, when the demuxer handed it on.
    int64_t DataArrival(const AVPacket& packet, int64_t handed) const;

    // Calls of FFmpeg's interrupt callback on the calling thread so far:
    // FFmpeg asks it before each read, so a packet handed on with no call
    // came from what the demuxer had read before.
    static uint64_t CallsOnThisThread();
    // The reader got a packet, with a read of its own (`read`) or without:
    // after its first read, no packet handed on is one the opening kept.
    void NoteHandOver(bool read);

    // The first-picture probe decodes packets before capture begins; their
    // pictures may come out of the decoder once it runs. Each such packet
    // gets a place of its own, below -1 (none of capture's decode order),
    // and when its data came is kept for its picture.
    void TagProbed(AVPacket& packet, int64_t handed);
    // When the data of the probed packet at `place` came, or -1.
    int64_t ProbedArrival(int64_t place) const;

private:
    struct Mark {
        int64_t pos = 0;
        int64_t at = 0;
    };
    // A probe of a few seconds reads a few thousand datagrams at most; a
    // probe that reads more is timed by its hand-over beyond the last mark.
    static constexpr std::size_t kCapacity = 8192;

    // Far more packets than a decoder holds back before its first picture.
    static constexpr std::size_t kProbed = 256;

    std::array<Mark, kCapacity> marks_{};
    std::size_t count_ = 0;
    std::array<int64_t, kProbed> probed_{};
    std::size_t probedCount_ = 0;
    const AVFormatContext* format_ = nullptr;
    // When the opening's reads ended, while the packets handed on may still
    // be the ones it kept; -1 when not.
    int64_t keptUntil_ = -1;
    std::atomic<std::thread::id> reader_{};  // the thread noted, none when not noting
};
