// The loopback RTSP server of the camera plug-in's tests.

#include "plugins/RtspPeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

namespace ov::test {
namespace {

// Serves an MPEG-2 stream over RTSP on loopback to one client at a time, with the RTP packets
// inside the RTSP connection. The stream is split into pictures once, at construction; a server
// thread then accepts a client and alternates between answering its requests and sending the
// pictures that are due. RtspPeer loops over its pictures and starts each client at the first,
// while LiveRtspCamera ties each picture to a moment after its origin, plays the list once and
// goes through planned outages. Destructors set quit_ and join the thread before closing the
// listener, so the loops have to keep checking quit_.
constexpr size_t kPayloadLimit = 1200;  // RTP payload bytes per packet
// The static RTP payload type of MPEG video. The media line of the DESCRIBE answer names the same
// number, so the two have to change together.
constexpr int kMpegVideoPayloadType = 32;
// The default source for RtspPeer; LiveRtspCamera passes a source of its own for each session.
constexpr uint32_t kSsrc = 0x4f525641;

// Splits an MPEG-2 elementary stream into pictures: each starts at a
// sequence header, a GOP header or a picture start code that follows a
// picture, and runs to the next such start.
std::vector<std::string> SplitPictures(const std::string& es)
{
    std::vector<std::string> pictures;
    size_t begin = 0;
    bool hasPicture = false;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1)
            continue;
        const auto code = static_cast<unsigned char>(es[i + 3]);
        // 0xB3 opens a sequence and 0xB8 a group of pictures; 0x00 is a picture itself.
        const bool header = code == 0xB3 || code == 0xB8;
        // Cuts only once the current piece holds a picture, so headers stay with the picture they
        // precede. Sequence, group, picture, picture gives two pieces, the first with both
        // headers.
        if ((header || code == 0x00) && hasPicture) {
            pictures.push_back(es.substr(begin, i - begin));
            begin = i;
            hasPicture = false;
        }
        // Comes after the cut, because the picture code that ends one piece is also the picture of
        // the next.
        hasPicture = hasPicture || code == 0x00;
    }
    // Headers left over at the end without a picture are dropped.
    if (hasPicture)
        pictures.push_back(es.substr(begin));
    return pictures;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed connection into
// a false result; without it SIGPIPE would end the test process.
bool SendAll(int fd, const std::string& bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// One picture as interleaved RTP packets on channel 0 (RFC 2250 framing,
// a zero MPEG video header: the client parses the stream itself).
std::string Packets(const std::string& picture, uint16_t& sequence, uint32_t timestamp, uint32_t ssrc = kSsrc)
{
    // `sequence` is the caller's counter, so the numbers run on from picture to picture and wrap
    // from 65535 to 0.
    std::string out;
    for (size_t at = 0; at < picture.size(); at += kPayloadLimit) {
        const size_t size = std::min(kPayloadLimit, picture.size() - at);
        const bool last = at + size == picture.size();
        // Twelve bytes of RTP header and four of MPEG video header; the last four stay zero.
        std::string rtp(16, '\0');
        rtp[0] = static_cast<char>(0x80);
        // The marker bit on the last packet tells the client that the picture is complete.
        rtp[1] = static_cast<char>((last ? 0x80 : 0) | kMpegVideoPayloadType);
        rtp[2] = static_cast<char>(sequence >> 8);
        rtp[3] = static_cast<char>(sequence & 0xff);
        ++sequence;
        for (int b = 0; b < 4; ++b) {
            rtp[4 + b] = static_cast<char>(timestamp >> (24 - 8 * b));
            rtp[8 + b] = static_cast<char>(ssrc >> (24 - 8 * b));
        }
        rtp += picture.substr(at, size);
        // The interleaved frame: a dollar sign, channel 0 and a 16-bit length, high byte first. A
        // picture of 3000 bytes goes out as payloads of 1200, 1200 and 600 bytes with lengths
        // 1216, 1216 and 616.
        out += '$';
        out += '\0';
        out += static_cast<char>(rtp.size() >> 8);
        out += static_cast<char>(rtp.size() & 0xff);
        out += rtp;
    }
    return out;
}

// Reads what the client sent and answers each complete request; skips the
// interleaved packets (receiver reports) it sends. False when the client
// has gone. `playing` is set once PLAY was answered.
class RequestReader {
public:
    // The descriptor is borrowed: ServeOneAtATime closes it after the session.
    RequestReader(int fd, std::string url) : fd_(fd), url_(std::move(url)) {}

    // Waits for input, reads once and handles whatever is complete by then; a partial request or
    // packet stays in pending_ for the next call. True also covers a wait in which nothing came,
    // so callers can use the timeout as their pause.
    bool Poll(int timeoutMs, bool& playing)
    {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) <= 0)
            return true;
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending_.append(buffer, static_cast<size_t>(n));
        while (true) {
            if (!pending_.empty() && pending_[0] == '$') {
                if (pending_.size() < 4)
                    break;
                // The length counts only the bytes after the four-byte head: a length field of 28
                // means 32 bytes to drop.
                const size_t size = 4 + ((static_cast<unsigned char>(pending_[2]) << 8) |
                                         static_cast<unsigned char>(pending_[3]));
                if (pending_.size() < size)
                    break;
                pending_.erase(0, size);
                continue;
            }
            // The blank line ends a request; requests are expected to come without a body.
            const size_t end = pending_.find("\r\n\r\n");
            if (end == std::string::npos)
                break;
            const std::string request = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            if (!Answer(request, playing))
                return false;
        }
        return true;
    }

private:
    bool Answer(const std::string& request, bool& playing)
    {
        const std::string method = request.substr(0, request.find(' '));
        std::string cseq = "0";
        if (const size_t at = request.find("CSeq:"); at != std::string::npos)
            cseq = request.substr(at + 5, request.find("\r\n", at) - at - 5);
        // `cseq` still has the blank that followed the colon in the request, so none is added
        // here: `CSeq: 3` is answered with `CSeq: 3`.
        std::string reply = "RTSP/1.0 200 OK\r\nCSeq:" + cseq + "\r\n";
        std::string body;
        if (method == "OPTIONS") {
            reply += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";
        } else if (method == "DESCRIBE") {
            body = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=sky\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                   "m=video 0 RTP/AVP 32\r\na=control:track0\r\n";
            // The closing slash makes the relative control name `track0` resolve below the
            // stream's URL instead of replacing its last part.
            reply += "Content-Base: " + url_ + "/\r\nContent-Type: application/sdp\r\n";
        } else if (method == "SETUP") {
            // The same answer whatever transport the client proposes, since Packets writes to
            // channel 0 of this connection.
            reply += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 5150;timeout=60\r\n";
        } else if (method == "PLAY") {
            reply += "Session: 5150\r\n";
            // Set before the reply goes out, but the callers send pictures only after Poll
            // returns, so the client gets the PLAY answer first.
            playing = true;
        } else if (method != "TEARDOWN" && method != "GET_PARAMETER") {
            reply = "RTSP/1.0 405 Method Not Allowed\r\nCSeq:" + cseq + "\r\n";
        }
        reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return SendAll(fd_, reply);
    }

    int fd_;
    std::string url_;
    std::string pending_;
};

// A listening socket on loopback at `port` (0: any free one), reusable at
// once after a close; -1 when it cannot listen.
int ListenOnLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int yes = 1;
    // Has to come before bind. Connections of the previous listener that linger in TIME_WAIT would
    // otherwise block the port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Needed after binding to port 0, where the kernel makes the choice; 0 means that it could not be
// read.
int PortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Whether the picture begins with a sequence header: a key frame a decoder
// can start at.
bool StartsSequence(const std::string& picture)
{
    // The length is given because the literal begins with zero bytes, at which a plain conversion
    // to a string would stop.
    return picture.size() >= 4 && picture.compare(0, 4, std::string("\0\0\1\xB3", 4)) == 0;
}

// Serves one client at a time until `quit`: each connection accepted on
// the socket `listener` gives (after taking a restarting server through
// an outage due) is handed to `stream`, then closed.
void ServeOneAtATime(const std::atomic<bool>& quit, const std::function<int()>& listener,
                     const std::function<void(int)>& stream)
{
    while (!quit.load()) {
        // The socket is asked for anew each round, since an outage replaces it. A listener of -1
        // is fine here: poll ignores negative descriptors, so the call just times out after 20 ms
        // and `quit` is read again.
        pollfd ready{listener(), POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0)
            continue;
        const int client = accept4(ready.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Blocks for the whole session; further clients wait in the listen queue meanwhile.
        stream(client);
        close(client);
    }
}

}  // namespace

RtspPeer::RtspPeer(const std::string& m2v, double fps) : pictures_(SplitPictures(m2v)), fps_(fps)
{
    if (pictures_.empty())
        throw std::runtime_error("no pictures in the MPEG-2 stream");
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the pictures, the listener and, through Url(), the
    // port.
    thread_ = std::thread([this] { Serve(); });
}

RtspPeer::~RtspPeer()
{
    quit_.store(true);
    thread_.join();
    close(listener_);
}

std::string RtspPeer::Url() const
{
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/sky";
}

void RtspPeer::Serve()
{
    ServeOneAtATime(quit_, [this] { return listener_; }, [this](int client) { Stream(client); });
}

// The end is kept as nanoseconds of the steady clock in one value that the server thread reads
// before each picture. A later call replaces it, even with an earlier end. Requests are still
// answered during a hold.
void RtspPeer::Hold(double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    holdUntil_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
}

std::vector<double> RtspPeer::SendTimes() const
{
    const std::lock_guard lock(sendTimesMutex_);
    return sendTimes_;
}

void RtspPeer::NoteSent()
{
    {
        const std::lock_guard lock(sendTimesMutex_);
        sendTimes_.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
    }
    // Raised after the time is stored, so whoever sees a count of n finds at least n entries in
    // SendTimes().
    sent_.fetch_add(1);
}

void RtspPeer::Stream(int client)
{
    RequestReader requests(client, Url());
    // Drops a silence asked for before this client came. One asked for during the session lasts to
    // its end, since `silent` is not set back; the next client is served normally.
    silent_.store(false);
    bool silent = false;
    const auto held = [this] {
        return std::chrono::steady_clock::now().time_since_epoch() < std::chrono::nanoseconds(holdUntil_.load());
    };
    bool playing = false;
    // Counters are local, so each client starts at picture, sequence number and time stamp 0.
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    const auto period = std::chrono::duration<double>(1.0 / fps_);
    auto due = std::chrono::steady_clock::now();
    for (size_t next = 0; !quit_.load();) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        // While nothing may be sent, requests are polled every 10 ms. Otherwise the poll lasts
        // until the picture is due, or not at all when that moment has passed.
        const bool waiting = !playing || silent || held();
        if (!requests.Poll(waiting ? 10 : std::max<int>(0, static_cast<int>(wait.count())), playing))
            return;
        silent = silent || silent_.exchange(false);
        // Checked again after the poll, which a request may have ended early.
        if (!playing || silent || held() || std::chrono::steady_clock::now() < due)
            continue;
        if (!SendAll(client, Packets(pictures_[next], sequence, timestamp)))
            return;
        NoteSent();
        next = (next + 1) % pictures_.size();
        // At 25 pictures a second the stamp grows by 3600 each time, and it keeps growing when
        // `next` returns to the first picture.
        timestamp += static_cast<uint32_t>(90000.0 / fps_);
        // Counted from the previous due time and not from now, so delays in sending do not add up.
        // After a hold the missed pictures follow without a pause: two seconds at 25 a second are
        // about 50 pictures.
        due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    }
}

}  // namespace ov::test

namespace ov::test {

LiveRtspCamera::LiveRtspCamera(const std::string& m2v, double fps, std::vector<Outage> outages,
                               bool keepsLastKeyFrame, std::chrono::steady_clock::time_point origin)
    : pictures_(SplitPictures(m2v)), fps_(fps), outages_(std::move(outages)), keepsLastKeyFrame_(keepsLastKeyFrame),
      origin_(origin)
{
    // The first picture has to start a sequence because sessions begin at such pictures; Stream
    // also relies on it when it walks back through the list.
    if (pictures_.empty() || !StartsSequence(pictures_[0]))
        throw std::runtime_error("no pictures from a key frame in the MPEG-2 stream");
    const auto sinceOrigin = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
    // The wall-clock time of the origin. If the origin was 3 s ago and the wall clock now reads
    // 1000 s, this is 997 s; an origin in the future works the same way with a negative
    // difference.
    originWall_ =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - sinceOrigin;
    listener_ = ListenOnLoopback(0);
    if (listener_ < 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = PortOf(listener_);
    thread_ = std::thread([this] { Serve(); });
}

LiveRtspCamera::~LiveRtspCamera()
{
    quit_.store(true);
    thread_.join();
    // Quitting during an outage leaves listener_ at -1, with nothing to close.
    if (listener_ >= 0)
        close(listener_);
}

std::string LiveRtspCamera::Url() const
{
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/sky";
}

// Goes by the clock alone: true once the last picture's moment has passed, whether or not a client
// got it.
bool LiveRtspCamera::Done() const
{
    return std::chrono::steady_clock::now() > Due(pictures_.size() - 1);
}

std::vector<LiveRtspCamera::Session> LiveRtspCamera::Sessions() const
{
    const std::lock_guard lock(sessionsMutex_);
    return sessions_;
}

// Computed from the origin for each picture, so rounding does not build up. At 25 pictures a
// second picture 50 is due 2 s after the origin.
std::chrono::steady_clock::time_point LiveRtspCamera::Due(std::size_t index) const
{
    return origin_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(index) / fps_));
}

// The first picture that is not past its moment. At 25 pictures a second and 0.1 s after the
// origin, 2.5 rounds up to 3, which is due at 0.12 s. Before the origin it is 0, and after the end
// it may lie beyond the list, so callers check the range.
std::size_t LiveRtspCamera::DueIndex() const
{
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
    return since <= 0 ? 0 : static_cast<std::size_t>(std::ceil(since * fps_));
}

// Looks only at the next outage, so the list must be ordered by `at`. It changes nothing: Stream
// uses it to leave the session, and SitOutOutageDue then acts on the same outage.
int LiveRtspCamera::OutageDue(std::chrono::steady_clock::time_point now) const
{
    if (nextOutage_ >= outages_.size())
        return -1;
    const auto at = origin_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(outages_[nextOutage_].at));
    return now >= at ? static_cast<int>(nextOutage_) : -1;
}

void LiveRtspCamera::Serve()
{
    // Runs before each wait for a client. When an outage falls due during a session, Stream
    // returns and the connection is closed first, and only then does the listener go away.
    const auto listener = [this] {
        SitOutOutageDue();
        return listener_;
    };
    ServeOneAtATime(quit_, listener, [this](int client) { Stream(client); });
}

void LiveRtspCamera::SitOutOutageDue()
{
    const int outage = OutageDue(std::chrono::steady_clock::now());
    if (outage < 0)
        return;
    // The server process is gone: nothing listens on its port.
    ++nextOutage_;
    close(listener_);
    listener_ = -1;
    // The length counts from the moment the listener closed, not from the planned start.
    const auto back = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(outages_[static_cast<std::size_t>(outage)].seconds));
    // Sleeps in steps of 10 ms so that the destructor need not wait for a long outage to pass.
    while (!quit_.load() && std::chrono::steady_clock::now() < back)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Listen();
    // The restarted server knows nothing of earlier pictures: Stream does not go back beyond this
    // index for a kept key frame.
    listensSince_ = DueIndex();
}

void LiveRtspCamera::Listen()
{
    // The port may still be held for a moment by the connections just cut.
    for (int attempt = 0; listener_ < 0 && !quit_.load(); ++attempt) {
        // Uses the old port again, so the URL the client holds stays valid.
        listener_ = ListenOnLoopback(port_);
        if (listener_ < 0) {
            // At 10 ms a try this gives up after about five seconds.
            if (attempt > 500)
                throw std::runtime_error("cannot listen on port " + std::to_string(port_) + " again");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void LiveRtspCamera::Stream(int client)
{
    RequestReader requests(client, Url());
    bool playing = false;
    // A restarted server's session: RTP stamps, sequence and source afresh.
    std::mt19937 random(sessionSeed_++);
    // The seed grows by one with each session, so sessions differ from each other while a new run
    // of the test repeats the same values.
    auto sequence = static_cast<uint16_t>(random());
    const auto stampBase = static_cast<uint32_t>(random());
    const auto ssrc = static_cast<uint32_t>(random());
    std::size_t next = 0;
    bool began = false;  // PLAY came, and `next` is the session's next picture
    bool sent = false;   // a picture of this session went out
    while (!quit_.load()) {
        const auto now = std::chrono::steady_clock::now();
        // Checked before anything is sent, so no picture goes out once the outage is due.
        if (OutageDue(now) >= 0)
            return;
        if (playing && !began) {
            // Done once per session, at the first pass after PLAY. With sequence starts at 0, 12
            // and 24 and picture 20 next, a camera that keeps its last key frame begins at 12 and
            // sends 12 to 19 at once, as they are overdue. Without it, the session waits for 24.
            next = DueIndex();
            // The last picture due, back to its key frame.
            std::size_t kept = std::min(next > 0 ? next - 1 : 0, pictures_.size() - 1);
            // Ends at index 0 at the latest, because the constructor made sure that picture 0
            // starts a sequence.
            while (kept > listensSince_ && !StartsSequence(pictures_[kept]))
                --kept;
            if (keepsLastKeyFrame_ && kept >= listensSince_ && StartsSequence(pictures_[kept]))
                next = kept;
            // May run to the end of the list. Then nothing is sent, but requests are still
            // answered until the client leaves.
            while (next < pictures_.size() && !StartsSequence(pictures_[next]))
                ++next;
            began = true;
        }
        const bool pending = began && next < pictures_.size();
        const bool due = pending && now >= Due(next);
        // At most 10 ms even when the next picture is far off, so that an outage or quit_ is
        // noticed in time.
        int waitMs = 10;
        if (pending)
            waitMs = std::clamp<int>(
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Due(next) - now).count()), 0,
                10);
        if (!requests.Poll(due ? 0 : waitMs, playing))
            return;
        // `due` was judged before the poll; a picture that fell due meanwhile goes out in the next
        // pass.
        if (!due)
            continue;
        // Derived from the index rather than summed up, so rounding does not grow with odd rates.
        // At 25 pictures a second picture 50 lies 180000 ticks after the base; the sum may wrap at
        // 32 bits, as RTP stamps do.
        const auto stamp = stampBase + static_cast<uint32_t>(std::llround(static_cast<double>(next) * 90000.0 / fps_));
        if (!SendAll(client, Packets(pictures_[next], sequence, stamp, ssrc)))
            return;
        const double moment = static_cast<double>(next) / fps_;
        {
            const std::lock_guard lock(sessionsMutex_);
            // A session is listed only once a picture went out, so a client that leaves before
            // that adds no entry. The values are the first and last picture's moments in the
            // stream and the time since the origin at which the first was sent.
            if (!sent)
                sessions_.push_back(
                    {moment, moment, std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count()});
            sessions_.back().last = moment;
        }
        sent = true;
        ++next;
    }
}

}  // namespace ov::test
