// GuardedHttpServer: the HTTP library's server with connection handling of
// its own, so that web clients cannot take the descriptors, memory or
// threads the rest of the station needs. A connection waits in one poll
// loop until a whole request head has arrived, and only then takes a worker
// thread; idle and slow clients therefore cost a descriptor and a small
// buffer, never a worker. The number of open connections is bounded, and
// each request must be received, handled and answered within a deadline.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ov {

// Bounds of the connection handling. The defaults of the keep-alive
// settings and of the worker count are the HTTP library's own.
struct ConnectionLimits {
    // Open connections at once; a new one beyond this closes the connection
    // that has waited longest for its next request.
    size_t maxConnections = 64;
    // Threads that run requests.
    size_t workers = CPPHTTPLIB_THREAD_POOL_COUNT;
    // Wait for the first byte of a request, on a new or a kept-alive connection.
    std::chrono::milliseconds idleTimeout{CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND * 1000};
    // From a request's first byte until its reply is written.
    std::chrono::milliseconds requestDeadline{15000};
    // Request line and headers together.
    size_t maxHeadBytes = 16384;
    size_t maxRequestsPerConnection = CPPHTTPLIB_KEEPALIVE_MAX_COUNT;
};

// The connection bound for an open-file soft limit: a quarter of the
// descriptors, at least 16 and at most 512.
size_t ConnectionBoundForFileLimit(uint64_t softLimit);

// The current open-file soft limit of the process.
uint64_t OpenFileSoftLimit();

class GuardedHttpServer : public httplib::Server {
public:
    explicit GuardedHttpServer(const ConnectionLimits& limits);
    ~GuardedHttpServer() override;

    // After binding, before the accept loop: starts the poll loop and the
    // workers, and lets as many connections wait in the kernel's accept
    // queue as may be open.
    void Open();
    // After the accept loop has ended: closes every connection (a request
    // in progress gets a moment to finish) and joins the threads.
    void Close();

    const ConnectionLimits& Limits() const { return limits_; }

private:
    using Clock = std::chrono::steady_clock;

    // One client connection and what it has sent that no request has used yet.
    struct Connection {
        int fd = -1;
        std::string in;
        Clock::time_point since;                        // admitted, or its last reply written
        std::optional<Clock::time_point> requestStart;  // first byte of the request being received
        size_t served = 0;                              // requests answered on it
        size_t headScanned = 0;                         // bytes of `in` searched for the head's end
    };
    using ConnectionPtr = std::unique_ptr<Connection>;

    // Called by the accept loop for every accepted socket (the task queue
    // runs it inline on the listener thread).
    bool process_and_close_socket(socket_t sock) override;

    void PollLoop();
    void AdmitAndTakeBack(Clock::time_point now);
    enum class Arrival { Partial, WholeHead, Closed };
    // Reads what has arrived, up to the end of a request head.
    Arrival Receive(Connection& c, Clock::time_point now);
    // Whether `c` holds a whole request head within the bound.
    bool HeadComplete(Connection& c);
    Clock::time_point Deadline(const Connection& c) const;
    void HandToWorker(ConnectionPtr c);
    void WorkerLoop();
    // Answers the request at the head of `c`; true when the connection stays open.
    bool Serve(Connection& c);
    void Wake();
    void Drop(ConnectionPtr c);

    const ConnectionLimits limits_;
    int wakeFd_ = -1;
    std::thread poller_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable readyCv_;
    std::condition_variable idleCv_;
    bool stopping_ = false;
    std::vector<int> admitted_;            // accepted, not yet seen by the poll loop
    std::vector<ConnectionPtr> returned_;  // kept alive after a reply, back to the poll loop
    std::deque<ConnectionPtr> ready_;      // whole head received, waiting for a worker
    std::set<int> busy_;                   // sockets a worker is serving
    size_t open_ = 0;                      // connections not yet closed

    std::list<ConnectionPtr> waiting_;  // poll loop only: oldest first
};

}  // namespace ov
