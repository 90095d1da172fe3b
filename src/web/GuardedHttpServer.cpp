#include "web/GuardedHttpServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace ov {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// How long Close lets a request in progress finish.
constexpr std::chrono::seconds kCloseGrace{1};

// Runs every task at once on the accept loop's thread: the connection
// handling below queues the sockets itself.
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

bool SameWord(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether a request head says how long its body is; without either header
// a request has no body.
bool DeclaresBody(std::string_view head)
{
    size_t start = head.find("\r\n");
    while (start != std::string_view::npos && start + 2 < head.size()) {
        start += 2;
        const size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end - start);
        const std::string_view name = line.substr(0, line.find(':'));
        if (SameWord(name, "Content-Length") || SameWord(name, "Transfer-Encoding")) {
            return true;
        }
        start = end;
    }
    return false;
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

// One request on a connection, for the library's request processing: the
// bytes the poll loop has already received come first, then the socket.
// Every wait ends at the request's deadline. A body that the head does not
// declare is not read at all: the library then answers at once instead of
// waiting for bytes that will not come.
class RequestStream : public httplib::Stream {
public:
    RequestStream(int fd, std::string& buffered, Clock::time_point deadline)
        : fd_(fd), buffered_(buffered), deadline_(deadline)
    {
        const size_t end = buffered_.find(kHeadEnd);
        headEnd_ = end == std::string::npos ? buffered_.size() : end + kHeadEnd.size();
        declaresBody_ = DeclaresBody(std::string_view(buffered_).substr(0, headEnd_));
    }

    ~RequestStream() override { buffered_.erase(0, pos_); }

    bool is_readable() const override { return pos_ < buffered_.size() || Wait(POLLIN); }
    bool is_writable() const override { return Wait(POLLOUT); }

    ssize_t read(char* ptr, size_t size) override
    {
        size_t limit = size;
        if (!declaresBody_) {
            if (consumed_ >= headEnd_) {
                failed_ = true;
                return -1;
            }
            limit = std::min(size, headEnd_ - consumed_);
        }
        if (pos_ < buffered_.size()) {
            const size_t n = std::min(limit, buffered_.size() - pos_);
            std::memcpy(ptr, buffered_.data() + pos_, n);
            pos_ += n;
            consumed_ += n;
            return static_cast<ssize_t>(n);
        }
        while (Wait(POLLIN)) {
            const ssize_t n = recv(fd_, ptr, limit, 0);
            if (n >= 0) {
                consumed_ += static_cast<size_t>(n);
                return n;
            }
            if (errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
        failed_ = true;
        return -1;
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        while (Wait(POLLOUT)) {
            const ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0) {
                return n;
            }
            if (errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
        failed_ = true;
        return -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        SocketAddress(fd_, getpeername, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override { SocketAddress(fd_, getsockname, ip, port); }

    socket_t socket() const override { return fd_; }

    bool Failed() const { return failed_; }

private:
    // Waits for `events` until the deadline.
    bool Wait(short events) const
    {
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline_) {
                return false;
            }
            pollfd p{fd_, events, 0};
            const int r = poll(&p, 1, MillisecondsUntil(deadline_, now));
            if (r > 0) {
                return true;
            }
            if (r == 0 || errno != EINTR) {
                return false;
            }
        }
    }

    int fd_;
    std::string& buffered_;  // what is left is kept for the next request
    Clock::time_point deadline_;
    size_t pos_ = 0;       // of `buffered_` handed out
    size_t consumed_ = 0;  // bytes of this request handed out
    size_t headEnd_ = 0;
    bool declaresBody_ = false;
    bool failed_ = false;
};

}  // namespace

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
    // The library listens with a backlog of 5: a burst of connections would
    // have the kernel drop new ones until the accept loop catches up.
    ::listen(svr_sock_, static_cast<int>(limits_.maxConnections));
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
    ::close(wakeFd_);
    wakeFd_ = -1;
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock)
{
    {
        std::lock_guard lock(mutex_);
        // The poll loop admits or refuses each one; this only keeps a
        // stalled loop from collecting sockets without end.
        if (stopping_ || admitted_.size() >= limits_.maxConnections) {
            ::close(sock);
            return false;
        }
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
    std::lock_guard lock(mutex_);
    --open_;
}

GuardedHttpServer::Clock::time_point GuardedHttpServer::Deadline(const Connection& c) const
{
    return c.requestStart ? *c.requestStart + limits_.requestDeadline : c.since + limits_.idleTimeout;
}

void GuardedHttpServer::PollLoop()
{
    std::vector<pollfd> fds;
    for (;;) {
        Clock::time_point now = Clock::now();
        // Connections past their time are closed; the nearest deadline
        // bounds the wait.
        Clock::time_point next = Clock::time_point::max();
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            const Clock::time_point deadline = Deadline(**it);
            if (deadline <= now) {
                Drop(std::move(*it));
                it = waiting_.erase(it);
            } else {
                next = std::min(next, deadline);
                ++it;
            }
        }
        fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
        for (const auto& c : waiting_) {
            fds.push_back(pollfd{c->fd, POLLIN, 0});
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
            const Arrival arrival = fds[i].revents == 0 ? Arrival::Partial : Receive(**it, now);
            if (arrival == Arrival::Closed) {
                Drop(std::move(*it));
                it = waiting_.erase(it);
            } else if (arrival == Arrival::WholeHead) {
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
    for (auto& c : returned) {
        if (HeadComplete(*c)) {
            HandToWorker(std::move(c));
        } else {
            waiting_.push_back(std::move(c));
        }
    }
    for (const int fd : admitted) {
        bool full = false;
        {
            std::lock_guard lock(mutex_);
            full = open_ >= limits_.maxConnections;
            if (!full || !waiting_.empty()) {
                ++open_;
            }
        }
        if (full) {
            if (waiting_.empty()) {
                // Every connection is in a worker's hands: refuse the new one.
                ::close(fd);
                continue;
            }
            // The one that has waited longest makes room (open_ already counts the new one).
            Drop(std::move(waiting_.front()));
            waiting_.pop_front();
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->since = now;
        waiting_.push_back(std::move(c));
    }
}

GuardedHttpServer::Arrival GuardedHttpServer::Receive(Connection& c, Clock::time_point now)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            if (!c.requestStart) {
                c.requestStart = now;
            }
            c.in.append(buf, static_cast<size_t>(n));
            if (HeadComplete(c)) {
                return Arrival::WholeHead;  // the rest is read by the worker
            }
            if (c.in.size() > limits_.maxHeadBytes) {
                return Arrival::Closed;  // no head of a bounded size can end now
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return Arrival::Partial;
        }
        return Arrival::Closed;  // by the client, or broken
    }
}

bool GuardedHttpServer::HeadComplete(Connection& c)
{
    // Search only what is new, with room for an end split across reads.
    const size_t from = c.headScanned >= kHeadEnd.size() ? c.headScanned - (kHeadEnd.size() - 1) : 0;
    const size_t end = c.in.find(kHeadEnd, from);
    c.headScanned = c.in.size();
    return end != std::string::npos && end + kHeadEnd.size() <= limits_.maxHeadBytes;
}

void GuardedHttpServer::HandToWorker(ConnectionPtr c)
{
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(c));
    }
    readyCv_.notify_one();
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
        const bool keep = Serve(*c);
        {
            std::lock_guard lock(mutex_);
            busy_.erase(c->fd);
            if (keep && !stopping_) {
                const Clock::time_point now = Clock::now();
                c->since = now;
                c->headScanned = 0;
                // Bytes already there are the start of the next request.
                c->requestStart = c->in.empty() ? std::nullopt : std::optional(now);
                returned_.push_back(std::move(c));
            }
        }
        idleCv_.notify_all();
        if (c) {
            Drop(std::move(c));
        } else {
            Wake();
        }
    }
}

bool GuardedHttpServer::Serve(Connection& c)
{
    const bool lastRequest = c.served + 1 >= limits_.maxRequestsPerConnection;
    bool closed = false;
    bool answered = false;
    bool failed = true;
    try {
        RequestStream stream(c.fd, c.in, *c.requestStart + limits_.requestDeadline);
        answered = process_request(stream, lastRequest, closed, nullptr);
        failed = stream.Failed();
    } catch (const std::exception& e) {
        spdlog::error("web server: request failed: {}", e.what());
    }
    ++c.served;
    return answered && !failed && !closed && !lastRequest;
}

}  // namespace ov
