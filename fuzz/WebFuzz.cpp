// Fuzz entry of the web interface: raw HTTP requests through the real
// routes, sent and read as the input says (in pieces, with pauses, over
// several connections, by slow readers, with half-closes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/DataBase.h"
#include "fuzz/FuzzTargets.h"
#include "web/GuardedHttpServer.h"
#include "web/WebServer.h"

namespace ov::fuzz {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Text of the files that lie beside the web root and must never be served.
constexpr std::string_view kSecret = "ov-fuzz-secret-5b1f0e";
// How every database file starts; the database lies outside the web root.
constexpr std::string_view kDatabaseMagic = "SQLite format 3";
// Texts that only an exception's message or a library's internals would put
// into a reply.
constexpr std::string_view kInternals[] = {"EXCEPTION_WHAT", "std::", "what()",   "basic_string", "[json.exception",
                                           "stoi",           "stol",  "vector::", "bad_alloc",    "filesystem error"};

constexpr int kEvents = 3;
constexpr int64_t kEventTime = 1700000000;
// The station's bound of a request body.
constexpr size_t kStationBodyBytes = 64 * 1024;

// Flags of an input's first byte.
constexpr uint8_t kRemotePeer = 1;      // sent from an address of the network, not loopback
constexpr uint8_t kTightServer = 2;     // to the server with small bounds (static files only)
constexpr uint8_t kSlowReaders = 4;     // small receive buffers, read a little at a time
constexpr uint8_t kHalfCloseAtEnd = 8;  // every sending side shut as soon as all is sent

// The rest of the input is sent as it stands, except where a 0xFF byte
// starts a command (0xFF 0xFF is one 0xFF byte):
constexpr char kEscape = '\xff';
constexpr char kPause = 'p';       // + n: wait n % 32 ms, reading replies meanwhile
constexpr char kConnection = 'c';  // + n: go on with connection n % kClients, opened at first use
constexpr char kHalfClose = 'h';   // shut the sending side of the current connection
constexpr char kAbort = 'x';       // reset and close the current connection
constexpr char kPace = 's';        // + n: the current connection reads 256 << (n % 6) bytes a turn

constexpr size_t kClients = 6;
// All pauses of one input together; a longer pause is cut short.
constexpr int kPauseBudgetMs = 80;
// Silence after which the server is taken to wait for more of a request
// that the input left unfinished: the sending sides are then closed, which
// ends the connections long before the server's read time-out would.
constexpr int kQuietMs = 30;
// How long replies may take to arrive after the input is sent, slow
// readers included, before the sending sides are closed.
constexpr int kSettleMs = 60;
// How long the server may take to close a connection whose sending side is closed.
constexpr int kCloseWaitMs = 5000;
// A slow reader's turn and its default share.
constexpr int kSlowTurnMs = 2;
constexpr size_t kSlowPiece = 512;
// The receive buffer asked for by a slow reader (the kernel doubles it).
constexpr int kSlowReceiveBuffer = 2048;

// The bounds of the tight server: few connections and workers, deadlines
// of milliseconds and small held replies, so that eviction, the time-outs
// and the minimum reply rate are reached within a run.
ov::ConnectionLimits TightLimits()
{
    ov::ConnectionLimits limits;
    limits.maxConnections = 3;
    limits.workers = 2;
    limits.idleTimeout = milliseconds(15);
    limits.receiveDeadline = milliseconds(25);
    limits.maxHeadBytes = 4096;
    limits.maxBodyBytes = 4096;
    limits.maxChunkLineBytes = 256;
    limits.minSendBytes = 8192;
    limits.sendInterval = milliseconds(10);
    limits.maxPendingReplyBytes = size_t{3} << 20;
    return limits;
}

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

// A file of `size` letters.
std::string Letters(size_t size)
{
    std::string text(size, 'a');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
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

// The connection handling with small bounds over the same web root, driven
// as the station drives its own: bound, opened, then the accept loop on a
// thread of its own.
class TightServer {
public:
    explicit TightServer(const std::string& webRoot) : server_(TightLimits())
    {
        server_.ServeFolder("/", webRoot);
        server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            res.set_content("<p>" + std::to_string(res.status) + "</p>", "text/html");
        });
        server_.SetRefusalPage([](int status) { return "<p>" + std::to_string(status) + "</p>"; });
        const int got = server_.bind_to_any_port("0.0.0.0");
        if (got <= 0) {
            return;
        }
        server_.Open();
        listener_ = std::thread([this] {
            server_.listen_after_bind();
            done_ = true;
        });
        port = got;
    }
    ~TightServer()
    {
        if (listener_.joinable()) {
            // stop() is ignored until the accept loop has begun.
            while (!done_) {
                server_.stop();
                std::this_thread::sleep_for(milliseconds(1));
            }
            listener_.join();
        }
        server_.Close();
    }
    TightServer(const TightServer&) = delete;
    TightServer& operator=(const TightServer&) = delete;

    const ov::ConnectionLimits& Limits() const { return server_.Limits(); }

    int port = -1;

private:
    ov::GuardedHttpServer server_;
    std::thread listener_;
    std::atomic<bool> done_{false};
};

// A station's web interface on all addresses of this machine, over a real
// database with a few events, a web root with a front end, and secret files
// beside the web root; and the tight server over the same web root. Made
// once per process.
struct WebStation {
    WebStation()
    {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("fuzz", sink));
        spdlog::set_level(spdlog::level::info);
        WriteFile(webRoot / "index.html", "<html>front</html>");
        WriteFile(webRoot / "app.js", "let x = 1;");
        WriteFile(webRoot / "img" / "logo.png", "PNG");
        // Replies larger than a loopback socket's send buffer (up to 4 MiB):
        // one the tight server holds for a slow reader, and one past its
        // bound of held bytes.
        WriteFile(webRoot / "clip.bin", Letters(size_t{4} << 20));
        WriteFile(webRoot / "big.bin", Letters(size_t{8} << 20));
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
        tight = std::make_unique<TightServer>(webRoot.string());
        outside = OutsideAddress();
        RestoreEvents();
    }
    ~WebStation()
    {
        tight.reset();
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
    std::unique_ptr<TightServer> tight;
    int port = -1;
    std::string outside;
};

std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

bool SameWord(std::string_view a, std::string_view b)
{
    return Lower(a) == Lower(b);
}

std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The requests a server with `limits` answers at most, from all the bytes
// sent on one connection: the method of each whole request, in order. A
// request the server must refuse (framing it could read two ways, a head
// or body over its bound) ends the list: the refusal closes the connection.
// Its method is given as empty (a refusal always has a body).
class RequestCount {
public:
    explicit RequestCount(const ov::ConnectionLimits& limits) : limits_(limits) {}

    // The methods of the whole requests in `sent`; `partial` says whether
    // a request was still arriving after them.
    std::vector<std::string> Methods(std::string_view sent, bool* partial = nullptr)
    {
        std::vector<std::string> methods;
        if (partial != nullptr) {
            *partial = false;
        }
        for (size_t pos = 0; pos < sent.size();) {
            const std::string_view rest = sent.substr(pos);
            const HeadBounds head = FindHead(rest);
            if (head.ended ? head.end > limits_.maxHeadBytes : rest.size() > limits_.maxHeadBytes) {
                methods.emplace_back();  // 431
                break;
            }
            if (!head.ended) {
                if (partial != nullptr) {
                    *partial = true;
                }
                break;
            }
            // Lines that do not end in CRLF, up to the empty line, are refused.
            const bool crlfEnd = !head.bareCr && head.end - head.lines == 2;
            const Body body = crlfEnd ? ReadBody(rest.substr(0, head.lines)) : Body{true};
            if (body.refused) {
                methods.emplace_back();
                break;
            }
            const std::string_view content = rest.substr(head.end);
            size_t length = body.length;
            if (body.chunked) {
                const std::optional<size_t> chunked = ChunkedLength(content);
                if (!chunked) {
                    methods.emplace_back();  // 400 or 413
                    break;
                }
                length = *chunked;
            }
            if ((body.chunked && length == 0) || content.size() < length) {
                if (partial != nullptr) {
                    *partial = true;
                }
                break;  // not whole yet
            }
            // One empty line before the request line is ignored.
            const std::string_view request = rest.substr(rest.substr(0, 2) == "\r\n" ? 2 : 0);
            methods.emplace_back(request.substr(0, request.find(' ')));
            pos += head.end + length;
            if (body.closes) {
                break;  // HTTP/1.0 with a transfer coding: answered, then closed
            }
        }
        return methods;
    }

private:
    // Where the server takes a head to end: at the first empty line, its
    // lines ending in CRLF or a bare LF; or at a CR with anything but an LF
    // after it, which no head may have.
    struct HeadBounds {
        bool ended = false;
        bool bareCr = false;
        size_t lines = 0;  // through the last line's end
        size_t end = 0;    // with the empty line
    };

    static HeadBounds FindHead(std::string_view in)
    {
        HeadBounds head;
        for (size_t i = 0; i + 1 < in.size(); ++i) {
            if (in[i] == '\r' && in[i + 1] != '\n') {
                head.ended = head.bareCr = true;
                return head;
            }
            if (in[i] != '\n') {
                continue;
            }
            const size_t empty = in[i + 1] == '\n' ? 1 : in.substr(i + 1, 2) == "\r\n" ? 2 : 0;
            if (empty > 0) {
                head.ended = true;
                head.lines = i + 1;
                head.end = i + 1 + empty;
                return head;
            }
        }
        return head;
    }

    struct Body {
        bool refused = false;
        bool chunked = false;
        bool closes = false;
        size_t length = 0;  // declared by Content-Length
    };

    // Whether `name` is a token of RFC 9110.
    static bool IsToken(std::string_view name)
    {
        constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
        return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
                   return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != std::string_view::npos;
               });
    }

    // Whether `value` has a control byte other than a tab.
    static bool HasControl(std::string_view value)
    {
        return std::any_of(value.begin(), value.end(), [](char c) {
            return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == '\x7f';
        });
    }

    // Whether `host` is a host name of letters, digits, "-._~" and percent
    // escapes, or an IPv4 address, or a bracketed IPv6 address; then a
    // colon and port digits, or none.
    static bool IsHost(std::string_view host)
    {
        const bool bracketed = !host.empty() && host.front() == '[';
        const size_t close = bracketed ? host.find(']') : 0;
        const size_t colon = bracketed ? close + 1 : host.rfind(':');
        if (close == std::string_view::npos || (bracketed && colon < host.size() && host[colon] != ':')) {
            return false;
        }
        const std::string_view port = colon < host.size() ? host.substr(colon + 1) : std::string_view();
        if (port.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        if (bracketed) {
            in6_addr address{};
            return inet_pton(AF_INET6, std::string(host.substr(1, close - 1)).c_str(), &address) == 1;
        }
        const std::string_view name = host.substr(0, std::min(colon, host.size()));
        for (size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '%') {
                if (name.size() - i < 3 || !std::isxdigit(static_cast<unsigned char>(name[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
                    return false;
                }
                i += 2;
            } else if (!std::isalnum(static_cast<unsigned char>(name[i])) &&
                       std::string_view("-._~").find(name[i]) == std::string_view::npos) {
                return false;
            }
        }
        return true;
    }

    // The framing of a head (request line and header lines, each with its CRLF).
    Body ReadBody(std::string_view head) const
    {
        if (head.substr(0, 2) == "\r\n") {
            head.remove_prefix(2);  // one empty line before the request line
        }
        Body body;
        size_t lengths = 0;
        size_t codings = 0;
        size_t hosts = 0;
        size_t declared = 0;
        const size_t lineEnd = head.find("\r\n");
        const std::string_view method = head.substr(0, std::min(lineEnd, head.find(' ')));
        if (!OneReading(head)) {
            body.refused = true;
            return body;
        }
        for (size_t start = lineEnd + 2; lineEnd != std::string_view::npos && start < head.size();) {
            const size_t end = std::min(head.find("\r\n", start), head.size());
            const std::string_view line = head.substr(start, end - start);
            start = end + 2;
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) ||
                HasControl(line.substr(colon + 1))) {
                body.refused = true;
                return body;
            }
            const std::string_view name = line.substr(0, colon);
            const std::string_view value = TrimBlanks(line.substr(colon + 1));
            if (SameWord(name, "Host")) {
                ++hosts;
                if (!IsHost(value)) {
                    body.refused = true;
                    return body;
                }
            } else if (SameWord(name, "Content-Length")) {
                ++lengths;
                if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
                    body.refused = true;
                    return body;
                }
                declared = 0;
                for (const char digit : value) {
                    // Saturated: far past any bound is as good as any number.
                    declared = std::min<size_t>(declared * 10 + static_cast<size_t>(digit - '0'), size_t{1} << 40);
                }
            } else if (SameWord(name, "Transfer-Encoding")) {
                ++codings;
                body.chunked = SameWord(value, "chunked");
                body.refused = !body.chunked;
            }
        }
        const bool http10 = head.substr(0, lineEnd).ends_with(" HTTP/1.0");
        body.closes = http10 && codings > 0;
        body.refused = body.refused || hosts > 1 || (hosts == 0 && !http10) || lengths > 1 || codings > 1 ||
                       (lengths > 0 && codings > 0) ||
                       ((body.chunked || declared > 0) && (method == "GET" || method == "HEAD")) ||
                       declared > limits_.maxBodyBytes;
        body.length = body.chunked ? 0 : declared;
        return body;
    }

    // Whether the server reads `head` (with its last CRLF) as it stands: its
    // lines end in CRLF alone, it has no NUL, and its request line is three
    // words apart by single spaces with a target the server takes.
    static bool OneReading(std::string_view head)
    {
        for (size_t i = 0; i < head.size(); ++i) {
            if (head[i] == '\0' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) ||
                (head[i] == '\n' && (i == 0 || head[i - 1] != '\r'))) {
                return false;
            }
        }
        const std::string_view line = head.substr(0, head.find("\r\n"));
        const size_t first = line.find(' ');
        const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (first == 0 || second == std::string_view::npos || second == first + 1 ||
            line.find(' ', second + 1) != std::string_view::npos || second + 1 == line.size() ||
            line.find('\t') != std::string_view::npos) {
            return false;
        }
        const std::string_view target = line.substr(first + 1, second - first - 1);
        if (target.front() == '/' || target == "*") {
            return true;
        }
        const std::string lower = Lower(target);
        const size_t authority = lower.rfind("http://", 0) == 0 ? 7 : lower.rfind("https://", 0) == 0 ? 8 : 0;
        const std::string_view host = target.substr(authority, target.find_first_of("/?", authority) - authority);
        return authority > 0 && !host.empty() && IsHost(host);
    }

    // The length of a whole chunked body at the start of `in`; 0 while it is
    // not whole; none when the server refuses it.
    std::optional<size_t> ChunkedLength(std::string_view in) const
    {
        size_t pos = 0;
        size_t decoded = 0;
        size_t framing = 0;
        bool trailer = false;
        size_t trailerStart = 0;
        for (;;) {
            const size_t end = in.find("\r\n", pos);
            const size_t lineEnd = end == std::string_view::npos ? in.size() : end;
            if (lineEnd - (trailer ? trailerStart : pos) > limits_.maxChunkLineBytes) {
                return std::nullopt;
            }
            if (end == std::string_view::npos) {
                return 0;
            }
            const std::string_view line = in.substr(pos, end - pos);
            pos = end + 2;
            framing += line.size() + 2;
            if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
                return std::nullopt;
            }
            if (trailer) {
                if (line.empty()) {
                    return pos;
                }
                continue;
            }
            size_t digits = 0;
            while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
                ++digits;
            }
            // Leading zeros aside, more than 8 hex digits are past any bound.
            const std::string_view hex = line.substr(0, digits);
            const std::string significant(hex.substr(std::min(hex.find_first_not_of('0'), hex.size())));
            const size_t size =
                significant.size() > 8
                    ? limits_.maxBodyBytes + 1
                    : std::min<size_t>(std::strtoull(significant.c_str(), nullptr, 16), limits_.maxBodyBytes + 1);
            const std::string_view extension = TrimBlanks(line.substr(digits));
            if (digits == 0 || (!extension.empty() && extension.front() != ';')) {
                return std::nullopt;
            }
            decoded += size;
            if (decoded > limits_.maxBodyBytes || framing > limits_.maxHeadBytes) {
                return std::nullopt;
            }
            if (size == 0) {
                trailer = true;
                trailerStart = pos;
                continue;
            }
            if (in.size() - pos < size + 2) {
                return 0;
            }
            if (in.substr(pos + size, 2) != "\r\n") {
                return std::nullopt;
            }
            pos += size + 2;
            framing += 2;
        }
    }

    const ov::ConnectionLimits& limits_;
};

// What the replies on one connection are: how many whole final responses,
// and whether the bytes after one were anything but the start of another.
struct ReplyScan {
    size_t whole = 0;
    int lastStatus = 0;  // of the last whole reply
    bool malformed = false;
};

// The length of a whole chunked reply body at the start of `in`; none while it is not whole.
std::optional<size_t> ChunkedReplyLength(std::string_view in)
{
    size_t pos = 0;
    for (;;) {
        const size_t end = in.find("\r\n", pos);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const size_t size = std::strtoull(std::string(in.substr(pos, end - pos)).c_str(), nullptr, 16);
        pos = end + 2;
        if (size == 0) {
            const size_t last = in.find("\r\n\r\n", pos - 2);
            return last == std::string_view::npos ? std::nullopt : std::optional(last + 4);
        }
        if (in.size() - pos < size + 2) {
            return std::nullopt;
        }
        pos += size + 2;
    }
}

// Splits what the server wrote on one connection into its responses, the
// i-th answering the i-th request of `methods` (interim 1xx ones skipped).
ReplyScan ScanReplies(std::string_view reply, const std::vector<std::string>& methods, bool closed)
{
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    ReplyScan scan;
    for (size_t pos = 0; pos < reply.size();) {
        const std::string_view rest = reply.substr(pos);
        if (rest.substr(0, kVersion.size()) != kVersion.substr(0, std::min(rest.size(), kVersion.size()))) {
            scan.malformed = true;
            break;
        }
        const size_t headEnd = rest.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) {
            break;
        }
        if (rest.size() < 12 || !std::isdigit(static_cast<unsigned char>(rest[9])) ||
            !std::isdigit(static_cast<unsigned char>(rest[10])) ||
            !std::isdigit(static_cast<unsigned char>(rest[11]))) {
            scan.malformed = true;
            break;
        }
        const int status = std::atoi(std::string(rest.substr(9, 3)).c_str());
        const std::string_view content = rest.substr(headEnd + 4);
        if (status < 200) {
            pos += headEnd + 4;
            continue;
        }
        const std::string head = Lower(rest.substr(0, headEnd + 2));
        const bool toHead = scan.whole < methods.size() && methods[scan.whole] == "HEAD";
        const size_t at = head.find("\r\ncontent-length: ");
        const size_t length = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 18, nullptr, 10);
        std::optional<size_t> body = 0;
        if (toHead && status == 400 && closed && content.size() == length && length > 0 &&
            content.substr(0, kVersion.size()) != kVersion) {
            // A request line the library cannot read is no HEAD request to
            // it: its error page may follow, as the last bytes before the close.
            body = length;
        } else if (toHead || status == 204 || status == 304) {
            body = 0;
        } else if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
            body = ChunkedReplyLength(content);
        } else if (at != std::string::npos) {
            body = content.size() >= length ? std::optional(length) : std::nullopt;
        } else {
            body = closed ? std::optional(content.size()) : std::nullopt;  // ends with the connection
        }
        if (!body) {
            break;
        }
        ++scan.whole;
        scan.lastStatus = status;
        pos += headEnd + 4 + *body;
    }
    return scan;
}

// One client connection of an input.
struct Client {
    int fd = -1;
    std::string sent;
    std::string reply;
    bool sendingShut = false;
    bool ended = false;    // the server closed it, or it was aborted
    size_t piece = 16384;  // read at once per turn
    Clock::time_point nextRead;
};

// Opens a connection from `from` to `to`, with a small receive buffer when
// `slow`; -1 when it cannot be had at once.
int Connect(const std::string& from, const std::string& to, int port, bool slow)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (slow) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSlowReceiveBuffer, sizeof kSlowReceiveBuffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        if (errno != EINPROGRESS || poll(&p, 1, 200) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
            error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// The connections of one input and what went over them.
class Session {
public:
    Session(std::string peer, int port, bool slow) : peer_(std::move(peer)), port_(port), slow_(slow) {}
    ~Session()
    {
        for (Client& c : clients_) {
            if (c.fd >= 0) {
                close(c.fd);
            }
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs the input's script: its bytes and commands.
    void Run(std::string_view script)
    {
        std::string piece;
        for (size_t i = 0; i < script.size(); ++i) {
            if (script[i] != kEscape || i + 1 == script.size()) {
                piece += script[i];
                continue;
            }
            const char command = script[++i];
            const bool hasArgument = command == kPause || command == kConnection || command == kPace;
            const uint8_t argument =
                hasArgument && i + 1 < script.size() ? static_cast<uint8_t>(script[++i]) : uint8_t{0};
            if (command == kEscape) {
                piece += kEscape;
                continue;
            }
            Send(piece);
            piece.clear();
            switch (command) {
                case kPause:
                    Pause(argument % 32);
                    break;
                case kConnection:
                    current_ = argument % kClients;
                    break;
                case kHalfClose:
                    ShutSending(Current());
                    break;
                case kAbort:
                    Abort(Current());
                    break;
                case kPace:
                    Current().piece = size_t{256} << (argument % 6);
                    break;
                default:
                    piece.push_back(kEscape);
                    piece.push_back(command);
            }
        }
        Send(piece);
    }

    // Reads the replies to the end: until every request sent is answered
    // or the server falls silent, then with the sending sides closed until
    // the server has closed every connection.
    void Finish(bool shutAtOnce, const std::vector<std::vector<std::string>>& methods)
    {
        if (shutAtOnce) {
            for (Client& c : clients_) {
                ShutSending(c);
            }
        }
        const Clock::time_point settled = Clock::now() + milliseconds(kSettleMs);
        Clock::time_point quiet = Clock::now() + milliseconds(kQuietMs);
        while (Clock::now() < std::min(settled, quiet) && !AllAnswered(methods)) {
            if (Pump(std::min(settled, quiet))) {
                quiet = Clock::now() + milliseconds(kQuietMs);
            }
        }
        for (Client& c : clients_) {
            ShutSending(c);
            c.piece = 16384;
        }
        const Clock::time_point end = Clock::now() + milliseconds(kCloseWaitMs);
        while (Clock::now() < end && !AllEnded()) {
            Pump(end);
        }
    }

    std::vector<Client>& Clients() { return clients_; }

private:
    Client& Current()
    {
        while (clients_.size() <= current_) {
            clients_.emplace_back();
        }
        Client& c = clients_[current_];
        if (c.fd < 0 && !c.ended) {
            c.fd = Connect(peer_, peer_, port_, slow_);
            c.ended = c.fd < 0;
            c.piece = slow_ ? kSlowPiece : 16384;
        }
        return c;
    }

    void Send(std::string_view bytes)
    {
        if (bytes.empty()) {
            return;
        }
        Client& c = Current();
        const Clock::time_point giveUp = Clock::now() + milliseconds(200);
        while (!bytes.empty() && !c.ended && !c.sendingShut && Clock::now() < giveUp) {
            const ssize_t n = send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.sent.append(bytes.data(), static_cast<size_t>(n));
                bytes.remove_prefix(static_cast<size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The server takes no more now: read meanwhile, as a client would.
                Pump(std::min(giveUp, Clock::now() + milliseconds(5)));
            } else if (n < 0 && errno != EINTR) {
                break;  // the server has gone
            }
        }
    }

    void Pause(int ms)
    {
        const int granted = std::min(ms, pauseLeft_);
        pauseLeft_ -= granted;
        const Clock::time_point end = Clock::now() + milliseconds(granted);
        while (Clock::now() < end) {
            Pump(end);
        }
    }

    static void ShutSending(Client& c)
    {
        if (!c.ended && !c.sendingShut) {
            shutdown(c.fd, SHUT_WR);
            c.sendingShut = true;
        }
    }

    static void Abort(Client& c)
    {
        if (!c.ended) {
            const linger reset{1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(c.fd);
            c.fd = -1;
            c.ended = true;
        }
    }

    // Reads what the connections have, each at its pace, until `until` or
    // until something arrives; whether anything did.
    bool Pump(Clock::time_point until)
    {
        std::vector<pollfd> fds;
        std::vector<Client*> polled;
        Clock::time_point now = Clock::now();
        Clock::time_point wake = until;
        for (Client& c : clients_) {
            if (c.ended || c.fd < 0) {
                continue;
            }
            if (c.nextRead > now) {
                wake = std::min(wake, c.nextRead);
                continue;
            }
            fds.push_back(pollfd{c.fd, POLLIN, 0});
            polled.push_back(&c);
        }
        const auto ms = std::chrono::ceil<milliseconds>(wake - now).count();
        if (poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(ms, 0))) <= 0) {
            return false;
        }
        bool got = false;
        now = Clock::now();
        char buffer[16384];
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Client& c = *polled[i];
            const ssize_t n = recv(c.fd, buffer, std::min(sizeof buffer, c.piece), MSG_DONTWAIT);
            if (n > 0) {
                c.reply.append(buffer, static_cast<size_t>(n));
                got = true;
                if (c.piece < sizeof buffer) {
                    c.nextRead = now + milliseconds(kSlowTurnMs);
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                c.ended = true;
            }
        }
        return got;
    }

    bool AllAnswered(const std::vector<std::vector<std::string>>& methods) const
    {
        for (size_t i = 0; i < clients_.size(); ++i) {
            const Client& c = clients_[i];
            if (!c.ended && c.fd >= 0 && ScanReplies(c.reply, methods[i], false).whole < methods[i].size()) {
                return false;
            }
        }
        return true;
    }

    bool AllEnded() const
    {
        return std::all_of(clients_.begin(), clients_.end(), [](const Client& c) { return c.ended || c.fd < 0; });
    }

    std::string peer_;
    int port_;
    bool slow_;
    size_t current_ = 0;
    int pauseLeft_ = kPauseBudgetMs;
    std::vector<Client> clients_;
};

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

// Traps when a reply shows what must never leave the server.
void CheckNothingLeaks(const std::string& reply, const std::vector<std::string>& failures)
{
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
}

}  // namespace

int WebRequest(const uint8_t* data, size_t size)
{
    static WebStation station;
    if (station.port <= 0 || station.tight->port <= 0 || size < 1) {
        return 0;
    }
    const uint8_t flags = data[0];
    const bool remote = (flags & kRemotePeer) != 0 && !station.outside.empty();
    const std::string peer = remote ? station.outside : "127.0.0.1";
    const bool tight = (flags & kTightServer) != 0;
    const ov::ConnectionLimits stationLimits = [] {
        ov::ConnectionLimits limits;
        limits.maxBodyBytes = kStationBodyBytes;
        return limits;
    }();
    const ov::ConnectionLimits& limits = tight ? station.tight->Limits() : stationLimits;
    const std::string_view script(reinterpret_cast<const char*>(data + 1), size - 1);
    station.sink->Take();

    Session session(peer, tight ? station.tight->port : station.port, (flags & kSlowReaders) != 0);
    session.Run(script);
    RequestCount count(limits);
    std::vector<std::vector<std::string>> methods;
    std::vector<bool> partial;
    for (const Client& c : session.Clients()) {
        bool arriving = false;
        methods.push_back(count.Methods(c.sent, &arriving));
        partial.push_back(arriving);
    }
    session.Finish((flags & kHalfCloseAtEnd) != 0, methods);
    // The handlers may still be logging after the server closed the
    // connection; what they logged up to now is enough.
    const std::vector<std::string> failures = FailureTexts(station.sink->Take());

    for (size_t i = 0; i < session.Clients().size(); ++i) {
        const Client& c = session.Clients()[i];
        CheckNothingLeaks(c.reply, failures);
        const ReplyScan scan = ScanReplies(c.reply, methods[i], c.ended);
        if (scan.malformed) {
            __builtin_trap();  // bytes after a reply that start no reply: a body left over, or a reply cut in two
        }
        // A request still arriving on a connection the server must close
        // to make room is answered 503: one reply more, and only that one.
        const bool refusedArriving = partial[i] && scan.whole == methods[i].size() + 1 && scan.lastStatus == 503;
        if (scan.whole > methods[i].size() && !refusedArriving) {
            __builtin_trap();  // more replies than requests: a body or a remnant was served as a request
        }
    }
    station.RestoreEvents();
    return 0;
}

}  // namespace ov::fuzz
