// Fuzz entry of the web interface: raw HTTP requests through the real routes.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/DataBase.h"
#include "fuzz/FuzzTargets.h"
#include "web/WebServer.h"

namespace ov::fuzz {

namespace {

namespace fs = std::filesystem;

// Text of the files that lie beside the web root and must never be served.
constexpr std::string_view kSecret = "ov-fuzz-secret-5b1f0e";
// How every database file starts; the database lies outside the web root.
constexpr std::string_view kDatabaseMagic = "SQLite format 3";
// Texts that only an exception's message or a library's internals would put
// into a reply.
constexpr std::string_view kInternals[] = {"EXCEPTION_WHAT", "std::", "what()", "basic_string", "[json.exception",
                                           "stoi", "stol", "vector::", "bad_alloc", "filesystem error"};

constexpr int kEvents = 3;
constexpr int64_t kEventTime = 1700000000;

// Keeps the messages of the log lines written while a request is handled.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> Take()
    {
        std::lock_guard lock(mutex_);
        return std::move(messages_);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        messages_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> messages_;
};

void WriteFile(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The first IPv4 address of this machine that is not a loopback one: the
// peer address of a request that comes from elsewhere. Empty when the
// machine has none.
std::string OutsideAddress()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    std::string found;
    for (const ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (std::string_view(text).rfind("127.", 0) != 0) {
            found = text;
        }
    }
    freeifaddrs(list);
    return found;
}

// A station's web interface on all addresses of this machine, over a real
// database with a few events, a web root with a front end, and secret files
// beside the web root. Made once per process.
struct WebStation {
    WebStation()
    {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("fuzz", sink));
        spdlog::set_level(spdlog::level::info);
        WriteFile(webRoot / "index.html", "<html>front</html>");
        WriteFile(webRoot / "app.js", "let x = 1;");
        WriteFile(webRoot / "img" / "logo.png", "PNG");
        // Beside the web root, and in a folder whose name starts like it.
        WriteFile(dir / "secret.txt", kSecret);
        WriteFile(dir / "www-private" / "index.html", kSecret);
        WriteFile(dir / "events" / "secret.txt", kSecret);
        Config config;
        config.webroot = webRoot.string();
        config.webaddr = "0.0.0.0";
        config.webport = 0;
        server = std::make_unique<WebServer>(config, &db, &cameras, &dbMutex);
        if (server->Start()) {
            port = server->Port();
        }
        outside = OutsideAddress();
        RestoreEvents();
    }
    ~WebStation()
    {
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A new, empty folder of this process's own.
    static fs::path FreshDir()
    {
        const fs::path path = fs::temp_directory_path() / ("ov_fuzz_" + std::to_string(::getpid()) + "_web");
        fs::remove_all(path);
        fs::create_directories(path);
        return path;
    }

    fs::path EventFile(int event, const char* extension) const
    {
        return dir / "events" / ("event" + std::to_string(event) + extension);
    }

    // Events 1..kEvents with an image file and a clip each, put back after a
    // delete took any of them: every input meets the same station.
    void RestoreEvents()
    {
        std::lock_guard lock(dbMutex);
        bool whole = db.CountMeteors(0, kEventTime + kEvents) == kEvents;
        for (int i = 1; i <= kEvents && whole; ++i) {
            whole = fs::exists(EventFile(i, ".png")) && fs::exists(EventFile(i, ".mp4"));
        }
        if (whole) {
            return;
        }
        db.Storage().RemoveAll<MeteorRecord>();
        for (int i = 1; i <= kEvents; ++i) {
            const fs::path picture = EventFile(i, ".png");
            const fs::path video = EventFile(i, ".mp4");
            WriteFile(picture, "PNG-" + std::to_string(i));
            WriteFile(video, "MP4-" + std::to_string(i));
            MeteorRecord m;
            m.id = i;
            m.eventTime = double(kEventTime + i);
            m.picture = picture.string();
            m.video = video.string();
            m.thumbnail = i == 1 ? std::vector<uint8_t>{'T', 'N'} : std::vector<uint8_t>{};
            db.Storage().Replace(m);
        }
    }

    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    fs::path dir = FreshDir();
    fs::path webRoot = dir / "www";
    DataBase db{(dir / "events.db").string()};
    WebServer::CameraList cameras;
    std::mutex dbMutex;
    std::unique_ptr<WebServer> server;
    int port = -1;
    std::string outside;
};

// Silence after which the server is taken to wait for more of a request
// that the input left unfinished: the sending side is then closed, which
// ends the connection long before the server's read time-out would.
constexpr int kQuietMs = 50;

// True once `reply` holds one whole final response (after any interim 1xx
// ones): its head and as many body bytes as it announced (or the last chunk
// of a chunked body).
bool WholeResponse(const std::string& reply)
{
    const size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return false;
    }
    if (reply.rfind("HTTP/1.1 1", 0) == 0) {
        return WholeResponse(reply.substr(headEnd + 4));
    }
    std::string head = reply.substr(0, headEnd + 2);
    for (char& c : head) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
        return reply.find("\r\n0\r\n\r\n", headEnd) != std::string::npos;
    }
    const size_t length = head.find("\r\ncontent-length: ");
    const size_t body = length == std::string::npos ? 0 : std::strtoull(head.c_str() + length + 18, nullptr, 10);
    return reply.size() - (headEnd + 4) >= body;
}

// Sends the input from `from` (a local address) to `to` and answers what the
// server wrote back: its first whole response, or all it sent before it
// closed the connection.
std::string Exchange(const std::string& from, const std::string& to, int port, std::string_view request)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return {};
    }
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
    std::string reply;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        bool halfClosed = false;
        while (!WholeResponse(reply)) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, halfClosed ? 10000 : kQuietMs) == 0) {
                if (halfClosed) {
                    break;  // the server neither answers nor closes
                }
                shutdown(fd, SHUT_WR);
                halfClosed = true;
                continue;
            }
            char buffer[16384];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

// What a failed handler logged after "failed: ": its exception's message.
std::vector<std::string> FailureTexts(const std::vector<std::string>& messages)
{
    std::vector<std::string> texts;
    for (const std::string& m : messages) {
        const size_t at = m.find("failed: ");
        if (at != std::string::npos && m.size() - at - 8 >= 6) {
            texts.push_back(m.substr(at + 8));
        }
    }
    return texts;
}

}  // namespace

int WebRequest(const uint8_t* data, size_t size)
{
    static WebStation station;
    if (station.port <= 0 || size < 1) {
        return 0;
    }
    // The first byte chooses the peer: the machine itself, or (odd) an
    // address a request from the network would come from.
    const bool remote = (data[0] & 1) != 0 && !station.outside.empty();
    const std::string peer = remote ? station.outside : "127.0.0.1";
    const std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);
    station.sink->Take();
    const std::string reply = Exchange(peer, peer, station.port, request);
    // The handlers may still be logging after the server closed the
    // connection; what they logged up to now is enough.
    const std::vector<std::string> failures = FailureTexts(station.sink->Take());

    if (reply.find(kSecret) != std::string::npos || reply.find(kDatabaseMagic) != std::string::npos) {
        __builtin_trap();  // a file outside the web root was served
    }
    for (std::string_view internal : kInternals) {
        if (reply.find(internal) != std::string::npos) {
            __builtin_trap();  // internals reached the client
        }
    }
    for (const std::string& text : failures) {
        if (reply.find(text) != std::string::npos) {
            __builtin_trap();  // an exception's message reached the client
        }
    }
    station.RestoreEvents();
    return 0;
}

}  // namespace ov::fuzz
