#include "web/GuardedHttpServer.h"
#include "web/ServedFile.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace ov {

// The connection handling relies on these details of this library version
// that another version may change without a compile error, or with one:
// the accept loop hands every socket to the private virtual
// `Server::process_and_close_socket` (overridden below) through the task
// queue, whose `TaskQueue::enqueue` returns nothing (InlineTaskQueue); and
// the protected `Server::process_request` parses and answers one request
// from a Stream (called by Serve), calling its `setup_request` after it has
// parsed the Range field; the pre-routing handler runs before the library
// looks for a mount point's file (AnswerFile answers them, no mount point is
// set); the post-routing handler runs before the head is written, for every
// reply, after the Content-Length of a body or a provider has been set, and
// a body is then written only from the reply's body or from a content
// provider still set (BeforeReplyHead).
// Check them before accepting another version here.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "GuardedHttpServer relies on the accept path of cpp-httplib 0.11.4; check it for this version");

namespace {

using Clock = std::chrono::steady_clock;

// How long Close lets a request in progress finish.
constexpr std::chrono::seconds kCloseGrace{1};
// After a last reply, how long the client may send nothing before its
// connection is closed (it may go on sending what it was sending, until the
// receive deadline has passed once more), and what is read of it a turn.
constexpr std::chrono::seconds kLinger{2};
constexpr size_t kLingerTurnBytes = 256 * 1024;
// How long a kept-alive connection, or a new one the kernel hands over
// before its first bytes, waits for a request before it counts as idle: a
// client between two requests, or still making its first, is not.
constexpr std::chrono::seconds kSendGrace{1};

// Runs every task at once on the accept loop's thread: the connection
// handling below queues the sockets itself. (The accept loop ignores what
// `enqueue` gives back: nothing, in the version checked above.)
class InlineTaskQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

int MillisecondsUntil(Clock::time_point deadline, Clock::time_point now)
{
    if (deadline <= now) {
        return 0;
    }
    // Rounded up, so that a wake-up never comes before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 60000));
}

const char* ReasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// The numeric address and port of one end of socket `fd`, as `query`
// (getpeername or getsockname) gives it; left as they are on failure.
void SocketAddress(int fd, int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (query(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

// Sends what socket `fd` takes without waiting: the bytes sent, or -1 when
// the client has gone.
ssize_t SendNow(int fd, const char* data, size_t size)
{
    for (;;) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            return n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

}  // namespace

namespace {

// The bytes of a file that a reply sends.
struct FilePart {
    size_t first = 0;
    size_t length = 0;
};

// Chooses the part of a file of `size` bytes that a GET's Range asks for
// and sets the status of `res` (200, 206 or 416) and its Content-Range.
FilePart ChooseFilePart(const httplib::Request& req, size_t size, httplib::Response& res)
{
    const ByteRange range = ParseByteRange(req.get_header_value("Range"), size);
    switch (range.kind) {
    case ByteRange::Kind::Whole:
        break;
    case ByteRange::Kind::Part:
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                            "/" + std::to_string(size));
        return {range.first, range.last - range.first + 1};
    case ByteRange::Kind::Unsatisfiable:
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return {};
    }
    res.status = 200;
    return {0, size};
}

// Bytes socket `fd` can still take at once, by its send buffer's size and
// what it holds; 0 when they cannot be told.
size_t SendRoom(int fd)
{
    int buffer = 0;
    socklen_t len = sizeof buffer;
    int queued = 0;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &len) != 0 || ioctl(fd, SIOCOUTQ, &queued) != 0 ||
        buffer <= queued) {
        return 0;
    }
    return static_cast<size_t>(buffer - queued);
}

// The bytes of the reply that `res` will make for `req`, its head counted
// generously: what the post-routing handler knows before it is written.
size_t ReplyBytes(const httplib::Request& req, const httplib::Response& res)
{
    size_t size = 256;  // status line, blank line and the headers the library adds
    for (const auto& [name, value] : res.headers) {
        size += name.size() + value.size() + 4;
    }
    if (req.method == "HEAD") {
        return size;
    }
    return size + (res.body.empty() && res.content_provider_ ? res.content_length_ : res.body.size());
}

}  // namespace

// One whole request for the library's request processing, read from the
// connection's buffer (the poll loop has received and checked all of it;
// reading past it fails), and its reply: what the socket takes at once is
// sent, the rest is kept for the poll loop to send within the bound of held
// reply bytes, or written here at the minimum rate (see StartReply).
class GuardedHttpServer::RequestStream : public httplib::Stream {
public:
    RequestStream(Connection& c, GuardedHttpServer& server) : c_(c), server_(server) {}
    ~RequestStream() override
    {
        server_.pendingReplyBytes_ -= reserved_;
        if (selfWriting_) {
            --server_.selfWriters_;
        }
    }
    RequestStream(const RequestStream&) = delete;
    RequestStream& operator=(const RequestStream&) = delete;

    bool is_readable() const override { return consumed_ < c_.framing.requestEnd; }
    bool is_writable() const override { return !failed_; }

    ssize_t read(char* ptr, size_t size) override
    {
        const size_t n = std::min(size, c_.framing.requestEnd - consumed_);
        if (n == 0) {
            overread_ = true;  // the library wants more than the request holds
            return -1;
        }
        std::memcpy(ptr, c_.in.data() + consumed_, n);
        consumed_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (failed_) {
            return -1;
        }
        if (selfWriting_) {
            if (!SendAtMinimumRate(c_, ptr, size, server_.limits_)) {
                failed_ = true;
                return -1;
            }
            return static_cast<ssize_t>(size);
        }
        size_t rest = size;
        if (c_.out.empty()) {
            const ssize_t n = Hand(c_, ptr, size);
            if (n < 0) {
                failed_ = true;
                return -1;
            }
            ptr += n;
            rest -= static_cast<size_t>(n);
        }
        if (rest > 0) {
            Hold(ptr, rest);
        }
        return static_cast<ssize_t>(size);
    }

    // Decides, before any of it is written, how the reply that `res` holds
    // goes out: what the socket will not take at once is held, within the
    // bound; else the worker writes the reply itself, while half the
    // workers stay free; else it is not sent, and a 503 takes its place.
    void StartReply(const httplib::Request& req, httplib::Response& res)
    {
        const size_t size = ReplyBytes(req, res);
        // The kernel's count of its send buffer includes its own overhead:
        // half of the room is what it surely takes.
        const size_t room = SendRoom(c_.fd) / 2;
        const size_t held = size > room ? size - room : 0;
        if (held == 0 || server_.ReserveHeldBytes(held)) {
            reserved_ = held;
        } else if (TakeWriterPlace()) {
            selfWriting_ = true;
        } else {
            ReplaceByUnavailable(res);
        }
    }

    // Leaves the body that `provider` makes, `length` bytes, to the poll loop.
    void LeaveBody(httplib::ContentProvider provider, size_t length)
    {
        c_.body = std::move(provider);
        c_.bodyOffset = 0;
        c_.bodyEnd = length;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        SocketAddress(c_.fd, getpeername, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        SocketAddress(c_.fd, getsockname, ip, port);
    }

    socket_t socket() const override { return c_.fd; }

    bool Failed() const { return failed_; }
    // Whether the reply was replaced by a 503, after which the connection closes.
    bool Refused() const { return refused_; }
    // Whether the library read the request to its end.
    bool ReadWhole() const { return consumed_ == c_.framing.requestEnd && !overread_; }

private:
    // Keeps `size` bytes for the poll loop, counted first against the bytes
    // reserved for this reply.
    void Hold(const char* data, size_t size)
    {
        const size_t reserved = std::min(size, reserved_);
        reserved_ -= reserved;
        server_.pendingReplyBytes_ += size - reserved;
        c_.out.append(data, size);
    }

    // A place among the workers that may write their own reply: at most
    // half of them, so that the others stay free for other requests.
    bool TakeWriterPlace()
    {
        size_t writers = server_.selfWriters_.load();
        while (writers < server_.limits_.workers / 2) {
            if (server_.selfWriters_.compare_exchange_weak(writers, writers + 1)) {
                return true;
            }
        }
        return false;
    }

    // Makes `res` a 503 that closes the connection, with nothing of the
    // reply it was.
    void ReplaceByUnavailable(httplib::Response& res)
    {
        constexpr int kUnavailable = 503;
        c_.body = nullptr;
        res.content_provider_ = nullptr;
        res.content_length_ = 0;
        res.is_chunked_content_provider_ = false;
        res.headers.clear();
        res.status = kUnavailable;
        res.body = server_.refusalPage_ ? server_.refusalPage_(kUnavailable) : std::string();
        res.set_header("Content-Type", "text/html");
        res.set_header("Content-Length", std::to_string(res.body.size()));
        res.set_header("Connection", "close");
        refused_ = true;
        if (const size_t count = server_.overHeld_.Add(Clock::now()); count > 0) {
            spdlog::warn("web server: replies held for clients that have not taken them reached their bound of {} "
                         "MiB; {} request(s) answered 503",
                         server_.limits_.maxPendingReplyBytes >> 20, count);
        }
    }

    Connection& c_;
    GuardedHttpServer& server_;
    size_t consumed_ = 0;
    bool overread_ = false;
    bool failed_ = false;       // the client has gone
    size_t reserved_ = 0;       // held bytes counted for this reply, not yet used
    bool selfWriting_ = false;  // the worker writes the whole reply itself
    bool refused_ = false;
};

thread_local GuardedHttpServer::RequestStream* GuardedHttpServer::serving_ = nullptr;

void GuardedHttpServer::BeforeReplyHead(const httplib::Request& req, httplib::Response& res)
{
    if (serving_ == nullptr) {
        return;
    }
    // The library writes the head after this and the body only from a
    // provider still set; a ranged body it would cut from the provider
    // itself. A body the poll loop produces is held a piece at a time.
    if (req.method != "HEAD" && req.ranges.empty() && res.body.empty() && res.content_provider_ &&
        !res.is_chunked_content_provider_ && res.content_length_ > 0 && !res.content_provider_resource_releaser_) {
        serving_->LeaveBody(std::move(res.content_provider_), res.content_length_);
        res.content_provider_ = nullptr;
    }
    serving_->StartReply(req, res);
}

bool GuardedHttpServer::ReserveHeldBytes(size_t size)
{
    size_t held = pendingReplyBytes_.load();
    while (held <= limits_.maxPendingReplyBytes && size <= limits_.maxPendingReplyBytes - held) {
        if (pendingReplyBytes_.compare_exchange_weak(held, held + size)) {
            return true;
        }
    }
    return false;
}

size_t ConnectionBoundForFileLimit(uint64_t softLimit)
{
    return static_cast<size_t>(std::clamp<uint64_t>(softLimit / 4, 16, 512));
}

uint64_t OpenFileSoftLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    return limit.rlim_cur;
}

GuardedHttpServer::GuardedHttpServer(const ConnectionLimits& limits) : limits_(limits)
{
    new_task_queue = [] { return new InlineTaskQueue; };
    set_payload_max_length(limits_.maxBodyBytes);
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (preRouting_ && preRouting_(req, res) == HandlerResponse::Handled) {
            return HandlerResponse::Handled;
        }
        return AnswerFile(req, res) ? HandlerResponse::Handled : HandlerResponse::Unhandled;
    });
    set_post_routing_handler(BeforeReplyHead);
}

bool GuardedHttpServer::ServeFolder(const std::string& mountPoint, const std::string& dir)
{
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(dir, error);
    if (error || !std::filesystem::is_directory(folder, error) || mountPoint.empty() || mountPoint.front() != '/') {
        return false;
    }
    folders_.emplace_back(mountPoint, folder.string());
    return true;
}

std::shared_ptr<ServedFile> GuardedHttpServer::FolderFile(const std::string& path) const
{
    // The library's own lookup: the first mount point before the path whose
    // folder has the file.
    for (const auto& [mountPoint, dir] : folders_) {
        if (path.compare(0, mountPoint.size(), mountPoint) != 0) {
            continue;
        }
        std::string name = path.substr(mountPoint.size());
        if (name.empty() || name.back() == '/') {
            name += "index.html";
        }
        auto file = std::make_shared<ServedFile>(dir, name);
        if (file->IsOpen()) {
            return file;
        }
    }
    return nullptr;
}

bool GuardedHttpServer::AnswerFile(const httplib::Request& req, httplib::Response& res) const
{
    if (req.method != "GET" && req.method != "HEAD") {
        return false;
    }
    std::shared_ptr<ServedFile> file = FolderFile(req.path);
    if (!file) {
        return false;
    }
    const FilePart part = ChooseFilePart(req, file->Size(), res);
    const char* type = file->ContentType();
    if (part.length <= kBodyPieceBytes) {
        // One piece: held in the reply, which the library may compress.
        if (!file->Read(part.first, part.length, res.body)) {
            res.status = 500;
        } else if (type != nullptr && res.status != 416) {
            res.set_header("Content-Type", type);
        }
        return true;
    }
    // Larger: read as the client takes it (see BeforeReplyHead).
    res.set_content_provider(part.length, type != nullptr ? type : "text/plain",
                             [file, offset = part.first](size_t at, size_t length, httplib::DataSink& sink) {
                                 return file->Write(offset + at, length, sink);
                             });
    return true;
}

GuardedHttpServer::~GuardedHttpServer()
{
    Close();
}

void GuardedHttpServer::Open()
{
    if (poller_.joinable()) {
        return;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        throw std::runtime_error(std::string("web server: no event descriptor: ") + std::strerror(errno));
    }
    // The library listens with a backlog of 5. Any backlog near the
    // connection bound is too short as well: while the poll loop is held
    // up (a loaded machine, a slow disk), the accept loop stops once a
    // bound of new connections waits for it, and the kernel then drops
    // every connect beyond the backlog before the server can answer it (a
    // client sees a connect that hangs for seconds, or a reset). The
    // kernel's largest backlog keeps them waiting instead, at no descriptor
    // each, until the server answers them, 503 at worst.
    ::listen(svr_sock_, SOMAXCONN);
    // A client that connects and sends its request a moment later must not
    // be taken for an idle one and closed to make room: the kernel keeps a
    // new connection until its first bytes come (or a second has passed),
    // and one handed over without any has had its time.
    const int deferSeconds = static_cast<int>(kSendGrace.count());
    deferredAccept_ = setsockopt(svr_sock_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds) == 0;
    {
        std::lock_guard lock(mutex_);
        room_ = limits_.maxConnections + MaxTurnedAway();
    }
    poller_ = std::thread([this] { PollLoop(); });
    for (size_t i = 0; i < limits_.workers; ++i) {
        workers_.emplace_back([this] { WorkerLoop(); });
    }
}

void GuardedHttpServer::Close()
{
    if (!poller_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    admitCv_.notify_all();
    Wake();
    poller_.join();
    readyCv_.notify_all();
    {
        std::unique_lock lock(mutex_);
        idleCv_.wait_for(lock, kCloseGrace, [this] { return busy_.empty(); });
        for (const int fd : busy_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto& worker : workers_) {
        worker.join();
    }
    workers_.clear();
    std::lock_guard lock(mutex_);
    for (const int fd : admitted_) {
        ::close(fd);
    }
    admitted_.clear();
    for (auto& c : returned_) {
        ::close(c->fd);
    }
    returned_.clear();
    for (auto& c : ready_) {
        ::close(c->fd);
    }
    ready_.clear();
    open_ = 0;
    turnedAwayOpen_ = 0;
    room_ = 0;
    pendingReplyBytes_ = 0;
    ::close(wakeFd_);
    wakeFd_ = -1;
    // Ready for another Open: a server still stopping would close every
    // connection it accepts.
    stopping_ = false;
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock)
{
    {
        std::unique_lock lock(mutex_);
        // The poll loop admits or refuses each one. While it has no room for
        // one more, or has not yet taken a full bound of them, the accept
        // loop waits, and further clients wait in the kernel's accept queue
        // rather than being closed. The library's stop() closes the
        // listening socket: the wait ends then too.
        const auto mayAdmit = [this] { return stopping_ || (room_ > 0 && admitted_.size() < limits_.maxConnections); };
        while (!admitCv_.wait_for(lock, std::chrono::milliseconds(100), mayAdmit)) {
            if (svr_sock_ == INVALID_SOCKET) {
                break;
            }
        }
        if (stopping_ || !mayAdmit()) {
            ::close(sock);
            return false;
        }
        --room_;
        admitted_.push_back(sock);
    }
    Wake();
    return true;
}

void GuardedHttpServer::Wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void GuardedHttpServer::Drop(ConnectionPtr c)
{
    ::close(c->fd);
    pendingReplyBytes_ -= c->out.size();
    std::lock_guard lock(mutex_);
    --(c->turnedAway ? turnedAwayOpen_ : open_);
}

GuardedHttpServer::Clock::time_point GuardedHttpServer::Deadline(const Connection& c) const
{
    switch (c.phase) {
    case Phase::Sending:
        return c.windowStart + limits_.sendInterval;
    case Phase::Lingering:
        return std::min(c.since + kLinger, c.lingerEnd);
    case Phase::Receiving:
        break;
    }
    return c.requestStart ? *c.requestStart + limits_.receiveDeadline : c.since + limits_.idleTimeout;
}

bool GuardedHttpServer::Overdue(Connection& c, Clock::time_point now) const
{
    if (now < Deadline(c)) {
        return false;
    }
    if (c.phase == Phase::Sending && Taken(c) - c.windowTaken >= limits_.minSendBytes) {
        // The client keeps up: a new interval.
        StartInterval(c, now);
        return false;
    }
    return true;
}

void GuardedHttpServer::PollLoop()
{
    std::vector<pollfd> fds;
    for (;;) {
        Clock::time_point now = Clock::now();
        // Connections past their time are closed, once what has arrived on
        // them is read; the nearest deadline bounds the wait.
        Clock::time_point next = Clock::time_point::max();
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            const Next step = Overdue(**it, now) ? CatchUp(**it, now) : Next::Wait;
            if (step == Next::Work) {
                HandToWorker(std::move(*it));
                it = waiting_.erase(it);
            } else if (step == Next::Close) {
                if ((*it)->phase == Phase::Sending) {
                    // The reply is cut: a reset, so that the kernel does not
                    // go on offering the rest to a client that takes nothing.
                    const linger reset{1, 0};
                    setsockopt((*it)->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                Drop(std::move(*it));
                it = waiting_.erase(it);
            } else {
                next = std::min(next, Deadline(**it));
                // Room counted anew once it has become idle.
                if ((*it)->phase == Phase::Receiving && !(*it)->requestStart && !Idle(**it, now)) {
                    next = std::min(next, (*it)->since + kSendGrace);
                }
                ++it;
            }
        }
        TurnAwayQueued(now, next);
        // Before the wait, as the accept loop may wait for room meanwhile.
        PublishRoom(now);
        fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
        for (const auto& c : waiting_) {
            const short events = c->phase == Phase::Sending ? POLLOUT : c->peerClosed ? 0 : POLLIN;
            fds.push_back(pollfd{c->fd, events, 0});
        }
        const int timeout = next == Clock::time_point::max() ? -1 : MillisecondsUntil(next, now);
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            spdlog::error("web server: poll failed: {}", std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        now = Clock::now();
        // The sockets polled are the first fds.size() - 1 of the list; new
        // and returned connections are appended after them below.
        auto it = waiting_.begin();
        for (size_t i = 1; i < fds.size(); ++i) {
            const Next step = fds[i].revents == 0 ? Next::Wait : OnReady(**it, now);
            if (step == Next::Close) {
                Drop(std::move(*it));
                it = waiting_.erase(it);
            } else if (step == Next::Work) {
                HandToWorker(std::move(*it));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
        if (fds[0].revents != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                break;
            }
        }
        AdmitAndTakeBack(now);
    }
    for (auto& c : waiting_) {
        ::close(c->fd);
    }
    waiting_.clear();
}

void GuardedHttpServer::AdmitAndTakeBack(Clock::time_point now)
{
    std::vector<int> admitted;
    std::vector<ConnectionPtr> returned;
    {
        std::lock_guard lock(mutex_);
        admitted.swap(admitted_);
        returned.swap(returned_);
    }
    admitCv_.notify_all();
    for (auto& c : returned) {
        c->phase = Phase::Sending;
        StartInterval(*c, now);
        Settle(std::move(c), now);
    }
    for (const int fd : admitted) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // A reply goes out in several writes (head, body, pieces): none of
        // them waits for the client to acknowledge the one before.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->since = now;
        bool full = false;
        {
            std::lock_guard lock(mutex_);
            full = open_ >= limits_.maxConnections;
            ++open_;  // until it is closed, evicts another or is set apart
        }
        // A request sent with the connection is read now, so that the
        // connection does not count as idle.
        if (!Receive(*c, now)) {
            Drop(std::move(c));
            continue;
        }
        // Only a connection with a request may cost another its request.
        if (full && !Evict(now, !c->in.empty())) {
            if (Idle(*c, now)) {
                Drop(std::move(c));  // idle as those it would have displaced
            } else {
                // Every place is taken by a request: the new one is refused
                // with a 503, not closed on the request it carries.
                TurnAway(std::move(c), now, true);
            }
            continue;
        }
        Settle(std::move(c), now);
    }
}

void GuardedHttpServer::PublishRoom(Clock::time_point now)
{
    size_t evictable = 0;
    for (const auto& c : waiting_) {
        evictable += !c->turnedAway && (c->phase == Phase::Lingering || Idle(*c, now));
    }
    {
        std::lock_guard lock(mutex_);
        const size_t places = limits_.maxConnections > open_ ? limits_.maxConnections - open_ : 0;
        const size_t apart = MaxTurnedAway() > turnedAwayOpen_ ? MaxTurnedAway() - turnedAwayOpen_ : 0;
        const size_t room = places + evictable + apart;
        room_ = room > admitted_.size() ? room - admitted_.size() : 0;
    }
    admitCv_.notify_all();
}

void GuardedHttpServer::Settle(ConnectionPtr c, Clock::time_point now)
{
    switch (Step(*c, now)) {
    case Next::Work:
        HandToWorker(std::move(c));
        break;
    case Next::Close:
        Drop(std::move(c));
        break;
    case Next::Wait:
        waiting_.push_back(std::move(c));
        break;
    }
}

void GuardedHttpServer::TurnAway(ConnectionPtr c, Clock::time_point now, bool fresh)
{
    // What has arrived is read first: closing on unread bytes would reset
    // the connection, and the client could lose the reply.
    const bool readable = c->phase == Phase::Receiving && Receive(*c, now);
    if (!readable || (!fresh && c->in.empty())) {
        Drop(std::move(c));  // gone, its reply out already, or an idle connection with no request
        return;
    }
    if (const size_t count = turnedAway_.Add(now); count > 0) {
        spdlog::warn("web server: all {} connections in use; {} request(s) answered 503", limits_.maxConnections,
                     count);
    }
    // Kept apart, a quarter of the connection bound at most (the accept
    // loop waits while there are as many), so that a flood of clients costs
    // few descriptors beyond the bound.
    {
        std::lock_guard lock(mutex_);
        --open_;
        ++turnedAwayOpen_;
    }
    // Sent, then kept until the client closes (or the linger time passes),
    // as every refusal is: closed at once, the rest of a request still
    // arriving would reset the connection, and a client that meets the
    // reset while sending may never read the 503.
    c->turnedAway = true;
    Refuse(*c, 503, now);
    Settle(std::move(c), now);
}

size_t GuardedHttpServer::RefusalCount::Add(Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    ++count_;
    if (logged_ && now - *logged_ < std::chrono::seconds(1)) {
        return 0;
    }
    logged_ = now;
    return std::exchange(count_, 0);
}

bool GuardedHttpServer::Idle(const Connection& c, Clock::time_point now) const
{
    if (c.phase != Phase::Receiving || c.requestStart || c.turnedAway) {
        return false;
    }
    // A new connection the kernel held until its first bytes came has had
    // its time when it is handed over without any.
    return (c.served == 0 && deferredAccept_) || now - c.since >= kSendGrace;
}

bool GuardedHttpServer::Evict(Clock::time_point now, bool mayTurnAway)
{
    // Idle connections go first, the one idle longest; then those whose
    // last reply is out; then (with `mayTurnAway`), with a 503, the one
    // whose request has taken longest to arrive. Replies being sent, and
    // connections that have had no time yet to send a request, are never cut.
    auto victim = waiting_.end();
    int victimRank = 3;
    Clock::time_point victimTime;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        const Connection& c = **it;
        if (c.turnedAway) {
            continue;  // holds no place
        }
        int rank = 3;
        Clock::time_point time = c.since;
        if (Idle(c, now)) {
            rank = 0;
        } else if (c.phase == Phase::Lingering) {
            rank = 1;
        } else if (c.phase == Phase::Receiving && c.requestStart && mayTurnAway) {
            rank = 2;
            time = *c.requestStart;
        }
        if (rank < victimRank || (rank == victimRank && rank < 3 && time < victimTime)) {
            victim = it;
            victimRank = rank;
            victimTime = time;
        }
    }
    if (victim == waiting_.end()) {
        return false;
    }
    ConnectionPtr c = std::move(*victim);
    waiting_.erase(victim);
    TurnAway(std::move(c), now, false);
    return true;
}

GuardedHttpServer::Next GuardedHttpServer::CatchUp(Connection& c, Clock::time_point now)
{
    // Only a request can be waiting unread: a reply the client does not
    // take, or a close it does not make, has had its time.
    if (c.phase != Phase::Receiving || !Receive(c, now)) {
        return Next::Close;
    }
    const Next next = Step(c, now);
    return next == Next::Wait && Overdue(c, now) ? Next::Close : next;
}

GuardedHttpServer::Next GuardedHttpServer::OnReady(Connection& c, Clock::time_point now)
{
    switch (c.phase) {
    case Phase::Receiving:
        if (!Receive(c, now)) {
            return Next::Close;
        }
        break;
    case Phase::Sending:
        break;
    case Phase::Lingering:
        return Linger(c, now) ? Next::Wait : Next::Close;
    }
    return Step(c, now);
}

GuardedHttpServer::Next GuardedHttpServer::Step(Connection& c, Clock::time_point now)
{
    for (;;) {
        switch (c.phase) {
        case Phase::Receiving:
            if (RequestComplete(c, now)) {
                return Next::Work;
            }
            if (c.phase == Phase::Receiving) {
                return c.peerClosed ? Next::Close : Next::Wait;
            }
            break;  // refused: the refusal is to be sent
        case Phase::Sending:
            if (!SendPending(c)) {
                return Next::Close;
            }
            if (c.outSent < c.out.size() || c.body) {
                return Next::Wait;
            }
            ReplyDone(c, now);
            break;
        case Phase::Lingering:
            return c.peerClosed ? Next::Close : Next::Wait;
        }
    }
}

bool GuardedHttpServer::Receive(Connection& c, Clock::time_point now)
{
    // No request is longer than this (a head, a body, and the chunked
    // framing's sizes and trailers); anything longer is refused by then.
    const size_t bound = 2 * limits_.maxHeadBytes + limits_.maxBodyBytes + 2 * limits_.maxChunkLineBytes + 16;
    char buf[16384];
    while (c.in.size() < bound && !c.peerClosed) {
        const ssize_t n = recv(c.fd, buf, std::min(sizeof buf, bound - c.in.size()), 0);
        if (n > 0) {
            if (!c.requestStart) {
                c.requestStart = now;
            }
            c.in.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            c.peerClosed = true;  // what has arrived may still be a whole request
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool GuardedHttpServer::Linger(Connection& c, Clock::time_point now)
{
    // All of it is read, however much: closed on unread bytes, the
    // connection would be reset, and a client still sending (a large body
    // it was refused) would meet the reset before it reads the reply.
    char buf[16384];
    for (size_t read = 0; read < kLingerTurnBytes;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            read += static_cast<size_t>(n);
            c.since = now;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;  // the rest on the next turn
}

bool GuardedHttpServer::RequestComplete(Connection& c, Clock::time_point now)
{
    Framing& f = c.framing;
    if (f.headEnd == 0) {
        // Search only what is new, with room for an end split across reads.
        const size_t from = f.headScanned >= kHeadEndOverlap ? f.headScanned - kHeadEndOverlap : 0;
        const HeadEnd end = FindHeadEnd(c.in, from);
        f.headScanned = c.in.size();
        if (end.kind == HeadEnd::Kind::Whole ? end.end > limits_.maxHeadBytes : c.in.size() > limits_.maxHeadBytes) {
            Refuse(c, 431, now);
            return false;
        }
        if (end.kind == HeadEnd::Kind::Partial) {
            return false;
        }
        // A head whose lines end otherwise than in CRLF is refused as soon
        // as it has ended (or a bare CR shows it never can), not left to
        // the receive deadline.
        if (end.kind == HeadEnd::Kind::BareCr || !end.CrLfEnd()) {
            Refuse(c, 400, now);
            return false;
        }
        f.headEnd = end.end;
        const RequestHead head = ReadRequestHead(std::string_view(c.in).substr(0, end.lines), limits_.maxBodyBytes,
                                                 CPPHTTPLIB_HEADER_MAX_LENGTH);
        if (head.refusal != 0) {
            Refuse(c, head.refusal, now);
            return false;
        }
        if (head.expectContinue && (head.chunked || head.length > 0) && c.in.size() == f.headEnd) {
            // The client waits for this before it sends its body.
            constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            Hand(c, kContinue.data(), kContinue.size());
        }
        // The library reads the head as read here, and nothing else.
        LibraryHead library = HeadForTheLibrary(head);
        c.in.replace(0, f.headEnd, library.text);
        f.headEnd = library.text.size();
        f.range = std::move(library.range);
        f.emptyFields = std::move(library.emptyFields);
        f.headScanned = c.in.size();
        f.chunked = head.chunked;
        f.bodyLength = head.length;
        f.chunks.pos = f.headEnd;
    }
    if (!f.chunked) {
        if (c.in.size() - f.headEnd < f.bodyLength) {
            return false;
        }
        f.requestEnd = f.headEnd + f.bodyLength;
        return true;
    }
    if (const int refusal = ScanChunks(c); refusal != 0) {
        Refuse(c, refusal, now);
        return false;
    }
    return f.requestEnd != 0;
}

int GuardedHttpServer::ScanChunks(Connection& c)
{
    Framing& f = c.framing;
    if (f.requestEnd != 0) {
        return 0;
    }
    // Sizes, extensions and line ends may add as much as a head.
    const ChunkLimits limits{limits_.maxBodyBytes, limits_.maxChunkLineBytes, limits_.maxHeadBytes};
    if (const int refusal = ov::ScanChunks(c.in, f.chunks, limits); refusal != 0 || f.chunks.end == 0) {
        return refusal;
    }
    // The library's chunked reader takes no trailer field, and the station
    // uses none: they go.
    c.in.erase(f.chunks.trailerStart, f.chunks.end - kCrLf.size() - f.chunks.trailerStart);
    f.requestEnd = f.chunks.trailerStart + kCrLf.size();
    return 0;
}

std::string GuardedHttpServer::RefusalReply(int status) const
{
    const std::string body = refusalPage_ ? refusalPage_(status) : std::string();
    return "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
           "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

void GuardedHttpServer::Refuse(Connection& c, int status, Clock::time_point now)
{
    c.out = RefusalReply(status);
    pendingReplyBytes_ += c.out.size();
    c.outSent = 0;
    c.in.clear();
    c.closeAfterReply = true;
    c.phase = Phase::Sending;
    StartInterval(c, now);
}

bool GuardedHttpServer::SendPending(Connection& c)
{
    // A client that takes a large body as fast as it is made would keep
    // the poll loop from every other connection until its body ends: it
    // gets this much a turn.
    constexpr uint64_t kTurnBytes = 16 * kBodyPieceBytes;
    const uint64_t turnEnd = c.handed + kTurnBytes;
    for (;;) {
        if (c.outSent == c.out.size()) {
            if (!c.body || c.handed >= turnEnd) {
                return true;
            }
            if (!ReadBodyPiece(c)) {
                return false;
            }
        }
        const ssize_t n = Hand(c, c.out.data() + c.outSent, c.out.size() - c.outSent);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        c.outSent += static_cast<size_t>(n);
    }
}

bool GuardedHttpServer::ReadBodyPiece(Connection& c)
{
    pendingReplyBytes_ -= c.out.size();
    c.out.clear();
    c.outSent = 0;
    const size_t length = std::min(kBodyPieceBytes, c.bodyEnd - c.bodyOffset);
    httplib::DataSink sink;
    // More than was asked for would run past the length the head declared.
    sink.write = [&c, length](const char* data, size_t size) {
        c.out.append(data, std::min(size, length - c.out.size()));
        return true;
    };
    sink.is_writable = [] { return true; };
    sink.done = [] {};
    bool read = false;
    try {
        read = c.body(c.bodyOffset, length, sink);
    } catch (const std::exception& e) {
        spdlog::error("web server: reply body failed: {}", e.what());
    }
    if (!read || c.out.empty()) {
        return false;
    }
    c.bodyOffset += c.out.size();
    pendingReplyBytes_ += c.out.size();
    if (c.bodyOffset == c.bodyEnd) {
        c.body = nullptr;
    }
    return true;
}

ssize_t GuardedHttpServer::Hand(Connection& c, const char* data, size_t size)
{
    const ssize_t n = SendNow(c.fd, data, size);
    if (n > 0) {
        c.handed += static_cast<uint64_t>(n);
    }
    return n;
}

uint64_t GuardedHttpServer::Taken(const Connection& c)
{
    // The kernel takes far more than a slow client does (its send buffer
    // grows to megabytes): what the client took is what has left the queue.
    int queued = 0;
    if (ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
        return c.handed;
    }
    return c.handed - std::min(c.handed, static_cast<uint64_t>(queued));
}

void GuardedHttpServer::StartInterval(Connection& c, Clock::time_point now)
{
    c.windowStart = now;
    c.windowTaken = Taken(c);
}

bool GuardedHttpServer::SendAtMinimumRate(Connection& c, const char* data, size_t size,
                                          const ConnectionLimits& limits)
{
    StartInterval(c, Clock::now());
    while (size > 0) {
        const ssize_t n = Hand(c, data, size);
        if (n < 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        if (size == 0) {
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= c.windowStart + limits.sendInterval) {
            if (Taken(c) - c.windowTaken < limits.minSendBytes) {
                return false;
            }
            StartInterval(c, now);
        }
        pollfd p{c.fd, POLLOUT, 0};
        if (poll(&p, 1, MillisecondsUntil(c.windowStart + limits.sendInterval, now)) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void GuardedHttpServer::ReplyDone(Connection& c, Clock::time_point now)
{
    pendingReplyBytes_ -= c.out.size();
    c.out = std::string();
    c.outSent = 0;
    c.since = now;
    if (c.closeAfterReply) {
        // Closing with unread bytes would reset the connection, and the
        // client could lose the reply: wait for its end first.
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Phase::Lingering;
        c.lingerEnd = now + std::max<Clock::duration>(limits_.receiveDeadline, kLinger);
        return;
    }
    c.phase = Phase::Receiving;
    c.framing = {};
    // Bytes already there are the start of the next request.
    c.requestStart = c.in.empty() ? std::nullopt : std::optional(now);
}

void GuardedHttpServer::HandToWorker(ConnectionPtr c)
{
    // Only the poll loop queues, so the queue stays in the order of waiting.
    c->queued = Clock::now();
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(c));
    }
    readyCv_.notify_one();
}

void GuardedHttpServer::TurnAwayQueued(Clock::time_point now, Clock::time_point& next)
{
    std::vector<ConnectionPtr> late;
    {
        std::lock_guard lock(mutex_);
        while (!ready_.empty() && now - ready_.front()->queued >= limits_.queueWait) {
            late.push_back(std::move(ready_.front()));
            ready_.pop_front();
        }
        if (!ready_.empty()) {
            next = std::min(next, ready_.front()->queued + limits_.queueWait);
        }
    }
    for (ConnectionPtr& c : late) {
        if (const size_t count = overQueued_.Add(now); count > 0) {
            spdlog::warn("web server: every worker busy for {} ms; {} request(s) answered 503",
                         limits_.queueWait.count(), count);
        }
        Refuse(*c, 503, now);
        Settle(std::move(c), now);
    }
}

void GuardedHttpServer::WorkerLoop()
{
    for (;;) {
        ConnectionPtr c;
        {
            std::unique_lock lock(mutex_);
            readyCv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
            if (stopping_) {
                break;
            }
            c = std::move(ready_.front());
            ready_.pop_front();
            busy_.insert(c->fd);
        }
        const bool usable = Serve(*c);
        {
            std::lock_guard lock(mutex_);
            busy_.erase(c->fd);
            if (usable && !stopping_) {
                returned_.push_back(std::move(c));
            }
        }
        idleCv_.notify_all();
        if (c) {
            Drop(std::move(c));
        }
        // A reply to send, or a place freed: either way the poll loop counts anew.
        Wake();
    }
}

bool GuardedHttpServer::Serve(Connection& c)
{
    // A client that has closed its side is answered every request it sent
    // whole; the last of them closes the connection.
    const bool lastRequest =
        c.served + 1 >= limits_.maxRequestsPerConnection || (c.peerClosed && c.in.size() <= c.framing.requestEnd);
    bool closed = false;
    bool answered = false;
    bool failed = true;
    bool readWhole = false;
    bool refused = false;
    try {
        RequestStream stream(c, *this);
        // The library's protected request processing: head parsing,
        // routing, the handler and the reply.
        // The Range taken from the head, back for the handlers once the
        // library has passed the point where it would act on it (Range is
        // defined for GET only), and the fields with an empty value that the
        // library drops, as they were read.
        const auto giveBack = [&c](httplib::Request& req) {
            if (c.framing.range && req.method == "GET") {
                req.set_header("Range", *c.framing.range);
            }
            for (const std::string& name : c.framing.emptyFields) {
                req.set_header(name, "");
            }
        };
        // The request this worker serves, for BeforeReplyHead, while the
        // library processes it (also when it throws).
        struct Serving {
            explicit Serving(RequestStream& s) { serving_ = &s; }
            ~Serving() { serving_ = nullptr; }
        } const serving(stream);
        answered = process_request(stream, lastRequest, closed, giveBack);
        failed = stream.Failed();
        readWhole = stream.ReadWhole();
        refused = stream.Refused();
    } catch (const std::exception& e) {
        spdlog::error("web server: request failed: {}", e.what());
    }
    ++c.served;
    c.in.erase(0, c.framing.requestEnd);
    // A request the library did not read to its end is one it took
    // otherwise than the framing said: nothing after it can be trusted.
    c.closeAfterReply = !answered || closed || lastRequest || !readWhole || refused;
    return !failed;
}

}  // namespace ov
