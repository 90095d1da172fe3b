// Pacing an MPEG-TS stream as a live sender does.

#include "camera/TsPacing.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace ov::test {
namespace {

constexpr std::size_t kTsPacket = 188;
constexpr std::size_t kDatagram = 7 * kTsPacket;  // 1316 bytes, as streaming cameras send

// The program clock reference of a TS packet in seconds, or -1 when the
// packet carries none.
double PcrSeconds(const uint8_t* packet)
{
    const bool adaptation = (packet[3] & 0x20) != 0;
    if (packet[0] != 0x47 || !adaptation || packet[4] < 7 || (packet[5] & 0x10) == 0)
        return -1;
    const uint64_t base = (uint64_t{packet[6]} << 25) | (uint64_t{packet[7]} << 17) | (uint64_t{packet[8]} << 9) |
                          (uint64_t{packet[9]} << 1) | (uint64_t{packet[10]} >> 7);
    return static_cast<double>(base) / 90000.0;
}

// The presentation time (90 kHz) of the PES packet starting at `pes`, or -1.
int64_t PesPts(const uint8_t* pes, std::size_t size)
{
    if (size < 14 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[7] & 0x80) == 0)
        return -1;
    const uint8_t* p = pes + 9;
    return (int64_t{p[0] & 0x0e} << 29) | (int64_t{p[1]} << 22) | (int64_t{p[2] & 0xfe} << 14) | (int64_t{p[3]} << 7) |
           (int64_t{p[4]} >> 1);
}

// The video frame (its index from the first in display order) each TS
// packet carries data of, -1 for packets of no video frame.
std::vector<int64_t> VideoFrameOfPackets(const std::vector<uint8_t>& ts, double fps)
{
    std::vector<int64_t> pts(ts.size() / kTsPacket, -1);
    int videoPid = -1;
    int64_t current = -1, first = -1;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const uint8_t* packet = &ts[i * kTsPacket];
        const int pid = ((packet[1] & 0x1f) << 8) | packet[2];
        const bool unitStart = (packet[1] & 0x40) != 0;
        const std::size_t payload = 4 + ((packet[3] & 0x20) != 0 ? 1 + packet[4] : 0);
        if (payload >= kTsPacket || (packet[3] & 0x10) == 0)
            continue;
        if (unitStart && (videoPid < 0 || pid == videoPid)) {
            const uint8_t* pes = packet + payload;
            if (kTsPacket - payload >= 4 && pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[3] & 0xf0) == 0xe0) {
                videoPid = pid;
                current = PesPts(pes, kTsPacket - payload);
                if (current >= 0 && (first < 0 || current < first))
                    first = current;
            }
        }
        if (pid == videoPid)
            pts[i] = current;
    }
    // Frames are 1/fps apart from the first one shown.
    std::vector<int64_t> frames(pts.size(), -1);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (pts[i] >= 0)
            frames[i] = std::llround(static_cast<double>(pts[i] - first) * fps / 90000.0);
    }
    return frames;
}

}  // namespace

std::vector<TsDatagram> CutIntoDatagrams(const std::vector<uint8_t>& ts, double fps)
{
    const std::vector<int64_t> frameOf = VideoFrameOfPackets(ts, fps);
    std::vector<TsDatagram> datagrams;
    double first = -1, last = 0;
    for (std::size_t offset = 0; offset < ts.size(); offset += kDatagram) {
        const std::size_t size = std::min(kDatagram, ts.size() - offset);
        TsDatagram datagram{offset, size, 0, {}};
        for (std::size_t p = 0; p + kTsPacket <= size; p += kTsPacket) {
            const int64_t frame = frameOf[(offset + p) / kTsPacket];
            if (frame >= 0 && (datagram.frames.empty() || datagram.frames.back() != frame))
                datagram.frames.push_back(frame);
            const double pcr = PcrSeconds(&ts[offset + p]);
            if (pcr < 0)
                continue;
            if (first < 0)
                first = pcr;
            last = std::max(last, pcr - first);
        }
        datagram.due = last;
        datagrams.push_back(std::move(datagram));
    }
    return datagrams;
}

double MostDataLead(const std::vector<TsDatagram>& datagrams, double fps)
{
    std::map<int64_t, double> allSent;  // frame: the moment its last datagram is due
    for (const TsDatagram& d : datagrams)
        for (const int64_t frame : d.frames)
            allSent[frame] = d.due;
    double lead = 0;
    for (const auto& [frame, due] : allSent)
        lead = std::max(lead, static_cast<double>(frame) / fps - due);
    return lead;
}

}  // namespace ov::test
