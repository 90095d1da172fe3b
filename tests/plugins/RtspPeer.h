#pragma once
// A small RTSP server over loopback for the camera plug-in's tests: it
// answers one client's OPTIONS, DESCRIBE, SETUP and PLAY and then sends an
// MPEG-2 video stream as RTP packets interleaved on the RTSP connection
// (RTP/AVP/TCP, as the plug-in asks for), one picture every frame period,
// until it is told to fall silent.

#include <atomic>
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

}  // namespace ov::test
