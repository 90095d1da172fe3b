/*
 * Drives a web server from the client side over loopback, with raw sockets where a test must
 * control the bytes and the timing, and builds what that server needs around it. A fixture is
 * constructed first, its configuration may then be changed, and StartServer creates the server
 * from it and records the port that clients connect to. KeepAliveClient works through
 * RawConnection, keeping one connection across requests and dropping it once its stream can't be
 * reused. The server works on the fixture's own database, camera list and mutex, so the methods
 * that stop or restart it destroy the server before they touch the cameras.
 */
#include "WebTestKit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

namespace ov::test {

sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int RawRequest(int port, const std::string& request, std::string* reply)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    // The limit holds for each call, not for the whole exchange: a server that keeps the
    // connection open and sends nothing ends the loops below after five seconds.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const sockaddr_in addr = LoopbackAddress(port);
    std::string got;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        size_t sent = 0;
        while (sent < request.size()) {
            // send may take only part of the request, so the next call starts at `sent`.
            // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
            // would end the test process.
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            // A failed send ends only the sending. The reply is still read, since a server may
            // answer and close before it has taken the whole request.
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            got.append(buf, static_cast<size_t>(n));
            // A request without "Connection: close" may leave the connection open, so reading
            // stops once the head is complete; `reply` then holds the head and whatever part of
            // the body came with it.
            if (got.find("\r\n\r\n") != std::string::npos && request.find("Connection: close") == std::string::npos) {
                break;
            }
        }
    }
    close(fd);
    if (reply != nullptr) {
        *reply = got;
    }
    // The status is the three characters after the nine of "HTTP/1.1 ", so "HTTP/1.1 404 Not
    // Found" gives 404 and 12 is the shortest usable length.
    if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) {
        return 0;
    }
    return std::stoi(got.substr(9, 3));
}

// A failed connection throws nothing: it is kept in `connected_`, and Send and ShutdownSending
// then answer false.
RawConnection::RawConnection(int port, int receiveBuffer) : fd_(socket(AF_INET, SOCK_STREAM, 0))
{
    // This has to come before connect, because TCP settles the window scale during the handshake.
    if (receiveBuffer > 0 && fd_ >= 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    const sockaddr_in addr = LoopbackAddress(port);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), connected_(other.connected_)
{
    // The moved-from object must not close the descriptor that now belongs to this one.
    other.fd_ = -1;
}

bool RawConnection::Send(const std::string& bytes)
{
    return connected_ && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawConnection::ShutdownSending()
{
    return connected_ && shutdown(fd_, SHUT_WR) == 0;
}

std::string RawConnection::ReceiveUntil(const std::string& text, double seconds)
{
    bool closed = false;
    return Receive(text, seconds, closed);
}

bool RawConnection::ClosedByServer(double seconds) const
{
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both count as not closed.
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) {
        return false;
    }
    // Readable: a reply, or the end of the stream.
    char byte;
    // Peeking leaves the byte for the next read. While reply bytes are still unread the answer is
    // false, even if the server closed after sending them.
    const ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string RawConnection::ReceiveUntilClosed(double seconds, bool& closed)
{
    return Receive("", seconds, closed);
}

std::string RawConnection::Receive(const std::string& text, double seconds, bool& closed)
{
    std::string got;
    closed = false;
    // The deadline is fixed once, so a server that trickles bytes can't extend it. The search
    // covers all that has arrived, so `text` is found even when split over two reads, and the
    // result may run past it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (auto now = std::chrono::steady_clock::now();
         now < deadline && (text.empty() || got.find(text) == std::string::npos);
         now = std::chrono::steady_clock::now()) {
        pollfd p{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The cast cuts fractions off, so 0.4 ms left would become a wait of zero; the extra
        // millisecond carries the wait to the deadline.
        if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) {
            break;
        }
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            // A reset counts as closing too; other errors leave `closed` false.
            closed = n == 0 || errno == ECONNRESET;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

long RawConnection::ReadSome(size_t size)
{
    std::string buf(size, '\0');
    const ssize_t n = recv(fd_, buf.data(), size, MSG_DONTWAIT);
    // Zero is kept for "nothing waiting yet", so the end of the stream, which recv reports as 0,
    // becomes -1.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return -1;
    }
    return n < 0 ? 0 : static_cast<long>(n);
}

// Each character adds six bits, and a byte leaves as soon as eight are there. "TWE=" has the
// values 19, 22 and 4: after W, 12 bits give 77 ('M') and leave 4; after E, 10 bits give 97 ('a'),
// and the last 2 are dropped. A character outside the alphabet empties the whole result.
std::vector<uint8_t> Base64Decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') {
            break;
        }
        const size_t v = alphabet.find(c);
        if (v == std::string::npos) {
            return {};
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

WebFixture::WebFixture()
{
    std::filesystem::create_directories(webRoot);
    WriteFile(std::filesystem::path(webRoot) / "index.html", "<html>front</html>");
    cfg.webroot = webRoot;
    cfg.webaddr = "127.0.0.1";
    // Port 0 asks the system for a free port; StartServer reads back the one in use.
    cfg.webport = 0;
}

void WebFixture::StopServerAndCamera(std::shared_ptr<CamPlugin>& cam)
{
    // The server goes first, so it serves no request while the camera stops. `cam` is a reference,
    // so the caller's own pointer is released as well.
    server.reset();
    if (cam)
        cam->Stop(true);
    cameras.clear();
    cam.reset();
}

void WebFixture::RestartWithACamera()
{
    // The server holds the address of `cameras`, which is refilled below.
    server.reset();
    fedCamera = std::make_unique<FedCamera>();
    cameras = {fedCamera->cam};
    StartServer();
}

void WebFixture::StartServer()
{
    server = std::make_unique<WebServer>(cfg, &db, &cameras, &dbMutex);
    // After a failed start `port` keeps its earlier value, -1 if no start has succeeded.
    if (server->Start()) {
        port = server->Port();
    }
}

httplib::Client WebFixture::Client() const
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    return client;
}

size_t SwapFolderAndLink(const std::filesystem::path& inside, const std::filesystem::path& outside,
                         const std::atomic<bool>& stop)
{
    namespace fs = std::filesystem;
    const fs::path link = inside.string() + ".link";
    fs::create_directory_symlink(outside, link);
    size_t swaps = 0;
    for (; !stop; ++swaps) {
        // One rename that exchanges the two where the file system can; a
        // folder moved aside and a link put in its place otherwise.
        if (renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
            // This way each pass ends with the folder back in place, while an exchange leaves the
            // two swapped until the next pass.
            const fs::path aside = inside.string() + ".aside";
            fs::rename(inside, aside);
            fs::create_directory_symlink(outside, inside);
            fs::remove(inside);
            fs::rename(aside, inside);
        }
    }
    // After an odd number of exchanges, say 5, `inside` is the link, and one more uncounted
    // exchange restores the folder.
    if (fs::is_symlink(inside)) {
        renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
    fs::remove(link);
    return swaps;
}

Outcome KeepAliveClient::Get(const std::string& path)
{
    if (!connection_ || connection_->ClosedByServer(0)) {
        connection_ = std::make_unique<RawConnection>(port_);
    }
    if (!connection_->Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        connection_.reset();
        return Outcome::NoReply;
    }
    bool closed = false;
    std::string got = connection_->ReceiveUntil("\r\n\r\n", 60);
    const size_t headEnd = got.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        // NoReply needs both no bytes and a closed connection; a timeout or half a head is Broken.
        const bool none = got.empty() && connection_->ClosedByServer(0);
        connection_.reset();
        return none ? Outcome::NoReply : Outcome::Broken;
    }
    const std::string head = got.substr(0, headEnd);
    const std::string key = "Content-Length: ";
    const size_t at = head.find(key);
    const size_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + key.size()));
    // Body bytes often arrive with the head: 130 bytes with the separator at 100 leave 26. The
    // body is only counted, not kept.
    size_t body = got.size() - headEnd - 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (body < length && !closed && std::chrono::steady_clock::now() < deadline) {
        const long n = connection_->ReadSome(1 << 16);
        if (n < 0) {
            closed = true;
        } else if (n == 0) {
            // Waits up to 100 ms for more bytes instead of spinning on ReadSome.
            pollfd p{connection_->Fd(), POLLIN, 0};
            poll(&p, 1, 100);
        }
        body += static_cast<size_t>(std::max(n, 0L));
    }
    const bool busy = head.rfind("HTTP/1.1 503", 0) == 0;
    if (busy || closed || head.find("Connection: close") != std::string::npos) {
        connection_.reset();
    }
    // Surplus bytes are as bad as missing ones: they would be read as the start of the next reply.
    if (body != length) {
        connection_.reset();
        return Outcome::Broken;
    }
    return busy ? Outcome::Busy : Outcome::Answered;
}

FedCamera::FedCamera()
{
    manager.LoadDir(OV_TEST_CAMERA_PLUGIN_DIR);
    // `cam` stays null when the plug-in isn't found, and Feed needs it set.
    if (const auto* entry = manager.cameras.Get("TESTCAM")) {
        CamCfg camCfg;
        camCfg.id = 1;
        cam = std::make_shared<CamPlugin>(camCfg, &queue, StationCfg(), *entry, &manager.detectors);
    }
}

void FedCamera::Feed(const std::vector<uint8_t>& bgr, int width, int height)
{
    // The camera was never started, so the flag is raised by hand for this one call. Rows are
    // packed without padding: `bgr` must hold width * 3 * height bytes.
    cam->running = true;
    cam->OnFrame(bgr.data(), width * 3, width, height, 0);
    cam->running = false;
}

}  // namespace ov::test
