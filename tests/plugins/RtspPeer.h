#pragma once
// A small RTSP server over loopback for the camera plug-in's tests: it
// answers one client's OPTIONS, DESCRIBE, SETUP and PLAY and then sends an
// MPEG-2 video stream as RTP packets interleaved on the RTSP connection
// (RTP/AVP/TCP, as the plug-in asks for), one picture every frame period,
// until it is told to fall silent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov::test {

class RtspPeer {
public:
    // Serves the pictures of an MPEG-2 elementary stream (`m2v`, bytes as
    // the ffmpeg program writes them with "-f mpeg2video") in a loop at
    // `fps` pictures a second.
    RtspPeer(const std::string& m2v, double fps);
    ~RtspPeer();
    RtspPeer(const RtspPeer&) = delete;
    RtspPeer& operator=(const RtspPeer&) = delete;

    std::string Url() const;
    // Stops sending pictures on the current connection; it stays open and
    // requests are still answered, as a camera whose encoder hangs. The
    // next connection gets pictures again.
    void FallSilent() { silent_.store(true); }
    // Sends nothing for `seconds`, then the pictures held back at once, as
    // a link that delivers in bursts.
    void Hold(double seconds);
    // Pictures sent so far.
    int64_t Sent() const { return sent_.load(); }
    // When each picture went out, in steady-clock seconds (as NowSeconds()):
    // the gaps the stream really showed, whenever this thread got to run.
    std::vector<double> SendTimes() const;

private:
    void Serve();
    void Stream(int client);
    void NoteSent();  // a picture went out now

    std::vector<std::string> pictures_;
    double fps_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> quit_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int64_t> sent_{0};
    std::atomic<int64_t> holdUntil_{0};  // steady-clock nanoseconds
    mutable std::mutex sendTimesMutex_;
    std::vector<double> sendTimes_;
    std::thread thread_;
};

// A live camera's RTSP server whose pictures are a sky's at their real
// moments: picture k of the MPEG-2 stream is due `k / fps` seconds after
// the sky began, whether or not a client reads it. A session starts at the
// first key frame (a picture with a sequence header) due after its PLAY,
// or, for a server that keeps the last key frame's pictures for new
// clients, at the last one due since it listened, its pictures due so far
// sent at once; with RTP stamps, sequence numbers and source id drawn
// afresh, and ends at the sky's last picture. At each outage the server goes away as a
// restarting camera's does: the connection and the listener close, the
// port refuses connections for the outage's length, then the server listens
// on the same port again. The pictures due meanwhile are never sent.
class LiveRtspCamera {
public:
    struct Outage {
        double at = 0;      // sky seconds
        double seconds = 0;
    };
    // A stretch of the sky one session sent: its first and last picture's
    // moments, and the moment it began sending (after its first picture's
    // where it sent the pictures from the last key frame at once), sky
    // seconds.
    struct Session {
        double first = 0;
        double last = 0;
        double began = 0;
    };

    // The sky's picture 0 is due at `origin`.
    LiveRtspCamera(const std::string& m2v, double fps, std::vector<Outage> outages, bool keepsLastKeyFrame = false,
                   std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now());
    ~LiveRtspCamera();
    LiveRtspCamera(const LiveRtspCamera&) = delete;
    LiveRtspCamera& operator=(const LiveRtspCamera&) = delete;

    std::string Url() const;
    // The sky's moment (seconds) at the wall clock's `wall` (system clock
    // seconds).
    double SkyTime(double wall) const { return wall - originWall_; }
    // Whether the sky's last picture is past due.
    bool Done() const;
    std::vector<Session> Sessions() const;

private:
    void Serve();
    // Takes the server through the outage due now, if any: its port
    // refuses connections until it listens again.
    void SitOutOutageDue();
    void Listen();
    void Stream(int client);
    // The picture due now or next; the sky's moment of picture `index`.
    std::size_t DueIndex() const;
    std::chrono::steady_clock::time_point Due(std::size_t index) const;
    // The outage due at `now`, if any (its index), else -1.
    int OutageDue(std::chrono::steady_clock::time_point now) const;

    std::vector<std::string> pictures_;
    double fps_;
    std::vector<Outage> outages_;
    bool keepsLastKeyFrame_;
    std::size_t nextOutage_ = 0;  // serve thread only
    std::size_t listensSince_ = 0;  // the first picture due since it listened; serve thread only
    std::chrono::steady_clock::time_point origin_;
    double originWall_ = 0;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> quit_{false};
    uint32_t sessionSeed_ = 0x5eed;  // serve thread only
    mutable std::mutex sessionsMutex_;
    std::vector<Session> sessions_;
    std::thread thread_;
};

}  // namespace ov::test
