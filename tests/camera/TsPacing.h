#pragma once
// An MPEG-TS stream as a live sender paces it: cut into 1316-byte pieces
// (seven TS packets, as streaming cameras send them), each due at the clock
// reference it carries. Shared by the UDP and HTTP camera drivers.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov::test {

// One datagram-sized piece of the stream and when it is due, in seconds
// after the first.
struct TsDatagram {
    std::size_t offset = 0;
    std::size_t size = 0;
    double due = 0;
    std::vector<int64_t> frames;  // the video frames (index in display order) it carries data of
};

// The stream cut into datagrams, each due at the clock reference it carries
// (or the last one before it); frames are counted at `fps` from the first
// one shown.
std::vector<TsDatagram> CutIntoDatagrams(const std::vector<uint8_t>& ts, double fps);

// The most seconds by which a frame's data is all sent before the frame's
// own moment. A muxer paces a stream by decode order, so with B-frames an
// anchor frame goes out frames before it is shown: a clock that takes no
// frame to arrive before its capture may place the stream that much early.
double MostDataLead(const std::vector<TsDatagram>& datagrams, double fps);

}  // namespace ov::test
