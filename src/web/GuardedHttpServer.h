// GuardedHttpServer: the HTTP library's server with connection handling of
// its own, so that web clients cannot take the descriptors, memory or
// threads the rest of the station needs. A connection waits in one poll
// loop until a whole request (head and body) has arrived and its framing is
// unambiguous, and only then takes a worker thread; the worker hands the
// reply back to the poll loop, which writes what the client does not take at
// once, and reads a body left to it (a large file) piece by piece as the
// client takes it. Idle, slow-sending and slow-reading clients therefore
// cost a descriptor and a buffer, never a worker. The number of open
// connections is bounded, a request must arrive within a deadline, a reply
// must be taken at a minimum rate, measured by the bytes that leave the
// socket's send queue, and the reply bytes held for all clients are bounded.
//
// The files of a served folder are answered here, from the file: its size
// from the file system, its bytes read as the client takes them, and only
// a file opened beneath the folder (see OpenBeneath in ServedFile.h).
//
// The library never sees a Range: a GET's Range reaches the handlers as its
// header, and a file of a served folder is answered in the part it asks
// for here, as HTTP has it; every other reply is sent whole.
//
// Only the library's request processing (head parsing, routing, handlers,
// reply writing) is used; its accept loop hands sockets over through a
// private virtual and its thread pool is bypassed. Both are details of the
// library version checked in GuardedHttpServer.cpp.
#pragma once

#include <httplib.h>

#include "web/RequestHead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ov {

class ServedFile;

// Bounds of the connection handling. The defaults of the keep-alive
// settings and of the worker count are the HTTP library's own.
struct ConnectionLimits {
    // Open connections at once; a new one beyond this closes an idle one
    // (then one that has waited longest for its request to arrive). One
    // turned away with a 503 stays open beside them, a quarter as many at
    // most, until the client has sent what it was sending and closed; while
    // there is no room for one more even so, new connections wait in the
    // kernel's accept queue, so that none is closed unanswered.
    size_t maxConnections = 64;
    // Threads that run requests.
    size_t workers = CPPHTTPLIB_THREAD_POOL_COUNT;
    // Wait for the first byte of a request, on a new or a kept-alive connection.
    std::chrono::milliseconds idleTimeout{CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND * 1000};
    // From a request's first byte until all of it (head and body) has arrived.
    std::chrono::milliseconds receiveDeadline{15000};
    // Request line and headers together; a longer head is answered 431.
    size_t maxHeadBytes = 16384;
    // A request body; a longer one is answered 413 as soon as it is declared.
    size_t maxBodyBytes = 64 * 1024;
    // A chunk-size line with its extensions, and all trailer lines together.
    size_t maxChunkLineBytes = 4096;
    // A reply must be taken at `minSendBytes` per `sendInterval` at least
    // (the whole rest when less is left); a slower client is cut off. Taken
    // means gone from the socket's send queue, not handed to it.
    size_t minSendBytes = 16384;
    std::chrono::milliseconds sendInterval{10000};
    // Reply bytes held for clients that have not taken them yet, over all
    // connections. A reply that would pass it is written by its worker
    // itself, as long as half the workers stay free for other requests;
    // otherwise it is not sent: a 503 takes its place and the connection
    // closes. (A file read in pieces holds one piece, 64 KiB, beside it.)
    size_t maxPendingReplyBytes = size_t{64} << 20;
    // A whole request waits this long at most for a worker; past it, it is
    // answered 503 and its connection closed, so that no client waits
    // unanswered while every worker is held (by slow requests, or writing
    // their own replies to slow readers).
    std::chrono::milliseconds queueWait{10000};
    size_t maxRequestsPerConnection = CPPHTTPLIB_KEEPALIVE_MAX_COUNT;
};

// The connection bound for an open-file soft limit: a quarter of the
// descriptors, at least 16 and at most 512.
size_t ConnectionBoundForFileLimit(uint64_t softLimit);

// The current open-file soft limit of the process.
uint64_t OpenFileSoftLimit();

class GuardedHttpServer : public httplib::Server {
public:
    // The body of a reply the connection handling sends itself (a request it
    // refuses before the library sees it), for its status.
    using RefusalPage = std::function<std::string(int status)>;

    // What the poll loop reads of a body left to it at a time; a reply body
    // no larger than this is better made at once, in the reply.
    static constexpr size_t kBodyPieceBytes = 64 * 1024;

    explicit GuardedHttpServer(const ConnectionLimits& limits);
    ~GuardedHttpServer() override;

    // After binding, before the accept loop: starts the poll loop and the
    // workers, and lets as many connections wait in the kernel's accept
    // queue as the kernel allows (net.core.somaxconn), however few may be
    // open: each is answered once the server gets to it. The kernel hands a
    // new connection over once its first bytes have come, or after a second
    // without any (TCP_DEFER_ACCEPT).
    void Open();
    // After the accept loop has ended: closes every connection (a request
    // in progress gets a moment to finish) and joins the threads. The
    // server may then be bound and opened again.
    void Close();

    void SetRefusalPage(RefusalPage page) { refusalPage_ = std::move(page); }

    // The pre-routing handler, set here in place of the library's own: it
    // runs first, and a GET or HEAD it leaves unhandled is answered with a
    // file of a served folder when there is one.
    void SetPreRoutingHandler(HandlerWithResponse handler) { preRouting_ = std::move(handler); }

    // Serves the files of `dir` at `mountPoint` as the library's mount
    // point would (GET and HEAD, before the routes; "index.html" for a
    // folder), but from the file: a file larger than a piece is read piece
    // by piece as the client takes it, never whole. A link is followed only
    // when it is relative and what it leads to lies inside `dir`. False when
    // `dir` is not a folder.
    bool ServeFolder(const std::string& mountPoint, const std::string& dir);

    // The post-routing handler, to be called by one set in its place. Before
    // any of the reply is written it decides how the reply goes out: a body
    // of known length that `res` would have the worker produce through its
    // content provider (a file read in pieces) is produced by the poll loop
    // instead, a piece at a time as the client takes it; what the socket
    // will not take at once is held within `maxPendingReplyBytes`, else the
    // worker writes it itself while half the workers stay free, else the
    // reply is replaced by a 503 and the connection closed. Replies not
    // served by a GuardedHttpServer are left as they are.
    static void BeforeReplyHead(const httplib::Request& req, httplib::Response& res);

    const ConnectionLimits& Limits() const { return limits_; }
    // Reply bytes held for clients that have not taken them yet.
    size_t HeldReplyBytes() const { return pendingReplyBytes_.load(); }
    // Counts `size` bytes that a handler keeps in memory for a reply among
    // the held reply bytes, when they stay within the bound; false, counting
    // nothing, otherwise. Each counted byte is given back with ReleaseHeldBytes.
    bool HoldReplyBytes(size_t size) { return ReserveHeldBytes(size); }
    void ReleaseHeldBytes(size_t size) { pendingReplyBytes_ -= size; }

private:
    using Clock = std::chrono::steady_clock;

    enum class Phase {
        Receiving,  // waiting for a request, or for the rest of one
        Sending,    // a reply the client has not taken yet
        Lingering,  // reply sent, sending side shut: reading until the client closes
    };

    // How the request being received ends, as far as it has arrived.
    struct Framing {
        size_t headScanned = 0;  // bytes of `in` searched for the head's end
        size_t headEnd = 0;      // length of the head; 0 until it is whole
        bool chunked = false;
        size_t bodyLength = 0;  // declared by Content-Length
        ChunkScan chunks;       // a chunked body, as far as it has arrived
        size_t requestEnd = 0;  // length of the whole request; 0 until it is whole
        // The request's Range and its fields with an empty value, kept from
        // the library's parser (see Serve).
        std::optional<std::string> range;
        std::vector<std::string> emptyFields;
    };

    // One client connection.
    struct Connection {
        int fd = -1;
        Phase phase = Phase::Receiving;
        std::string in;  // received, not yet used by a request
        Framing framing;
        Clock::time_point since;      // admitted, its last reply written, or its last byte while lingering
        Clock::time_point lingerEnd;  // when lingering ends however the client sends
        std::optional<Clock::time_point> requestStart;  // first byte of the request being received
        size_t served = 0;                              // requests answered on it
        std::string out;                                // reply bytes the client has not taken yet
        size_t outSent = 0;
        bool closeAfterReply = false;
        bool peerClosed = false;  // the client has sent all it will
        uint64_t handed = 0;      // bytes handed to the socket, over the connection's life
        Clock::time_point windowStart;  // of the current interval of the minimum send rate
        uint64_t windowTaken = 0;       // bytes the client had taken when it began
        // A reply body the poll loop reads in pieces into `out`, from
        // `bodyOffset` up to `bodyEnd`; empty when none is left.
        httplib::ContentProvider body;
        size_t bodyOffset = 0;
        size_t bodyEnd = 0;
        // Turned away with a 503 for want of room: it goes on only to send
        // that and wait for the client's close, outside the count of open
        // connections, and is never evicted.
        bool turnedAway = false;
        Clock::time_point queued;  // handed to the workers' queue
    };
    using ConnectionPtr = std::unique_ptr<Connection>;
    class RequestStream;

    // Called by the accept loop for every accepted socket (the task queue
    // runs it inline on the listener thread). A private virtual of the
    // library, overridden here: see the version check in the .cpp.
    bool process_and_close_socket(socket_t sock) override;

    // The file of a folder of ServeFolder that answers `path`, open; null
    // when there is none inside a folder.
    std::shared_ptr<ServedFile> FolderFile(const std::string& path) const;
    // Answers a GET or HEAD of a file of a served folder, in the part its
    // Range asks for; false when `req` asks for no such file.
    bool AnswerFile(const httplib::Request& req, httplib::Response& res) const;
    // Counts `size` more reply bytes as held when they stay within the bound.
    bool ReserveHeldBytes(size_t size);
    void PollLoop();
    void AdmitAndTakeBack(Clock::time_point now);
    // Whether `c` waits for a request of which nothing has come, and has had
    // the time to send one: it may then be closed to make room, unanswered.
    bool Idle(const Connection& c, Clock::time_point now) const;
    // Makes room for one more connection: an idle or lingering one goes,
    // else (with `mayTurnAway`) a request still arriving is answered 503;
    // false when none can go.
    bool Evict(Clock::time_point now, bool mayTurnAway);
    // Turned-away connections kept open beside the bound at most.
    size_t MaxTurnedAway() const { return std::max<size_t>(limits_.maxConnections / 4, 1); }
    // Tells the accept loop how many new connections the poll loop can take
    // now without closing one unanswered (see `room_`).
    void PublishRoom(Clock::time_point now);
    // Before `c` goes for want of room: a request that has begun on it (or,
    // with `fresh`, any it may carry) is answered 503 and logged, so that no
    // request meets a closed connection. Gone when the client has gone or
    // `c` carried no request; kept apart otherwise (see TurnedAway).
    void TurnAway(ConnectionPtr c, Clock::time_point now, bool fresh);
    enum class Next { Wait, Work, Close };
    // Hands `c` to a worker, closes it or keeps it waiting, as its state asks.
    void Settle(ConnectionPtr c, Clock::time_point now);
    // After poll reported `c` ready.
    Next OnReady(Connection& c, Clock::time_point now);
    // What `c`, past its time, needs once what has arrived on it is read:
    // a late poll loop still serves a request that came in time. Close
    // when it is to go.
    Next CatchUp(Connection& c, Clock::time_point now);
    // What a connection needs after something happened on it.
    Next Step(Connection& c, Clock::time_point now);
    // Reads what has arrived; false when the connection is broken.
    bool Receive(Connection& c, Clock::time_point now);
    // Reads and drops what a closing client still sends; false once it is done.
    bool Linger(Connection& c, Clock::time_point now);
    // Whether a whole request is in `c.in`; queues a refusal when it cannot be one.
    bool RequestComplete(Connection& c, Clock::time_point now);
    // Checks the chunked body as far as it has arrived; a refusal status or 0.
    int ScanChunks(Connection& c);
    // An error reply of the connection handling's own, closing the connection.
    std::string RefusalReply(int status) const;
    // Queues an error reply of the connection handling's own, then the close.
    void Refuse(Connection& c, int status, Clock::time_point now);
    // Writes what the client takes now, a bounded amount of a body left to
    // the poll loop a turn; false when the client has gone.
    bool SendPending(Connection& c);
    // Replaces the sent `c.out` with the next piece of `c.body`; false when
    // the body cannot be read.
    bool ReadBodyPiece(Connection& c);
    // Hands what socket `c.fd` takes without waiting to it: the bytes
    // handed, or -1 when the client has gone.
    static ssize_t Hand(Connection& c, const char* data, size_t size);
    // Bytes handed to `c.fd` that have left its send queue.
    static uint64_t Taken(const Connection& c);
    static void StartInterval(Connection& c, Clock::time_point now);
    // Hands all of `data` to `c.fd`, waiting for the client as long as it
    // takes at least `limits.minSendBytes` in every send interval.
    static bool SendAtMinimumRate(Connection& c, const char* data, size_t size, const ConnectionLimits& limits);
    void ReplyDone(Connection& c, Clock::time_point now);
    Clock::time_point Deadline(const Connection& c) const;
    // Whether `c` is past its time; a reply taken at the minimum rate
    // starts its next interval instead.
    bool Overdue(Connection& c, Clock::time_point now) const;
    void HandToWorker(ConnectionPtr c);
    // Answers 503 to the requests that have waited `queueWait` for a worker,
    // closing their connections; lowers `next` to when the oldest of the
    // others will have.
    void TurnAwayQueued(Clock::time_point now, Clock::time_point& next);
    void WorkerLoop();
    // Answers the whole request at the head of `c.in`; false when the
    // client has gone.
    bool Serve(Connection& c);
    void Wake();
    void Drop(ConnectionPtr c);

    const ConnectionLimits limits_;
    RefusalPage refusalPage_;
    HandlerWithResponse preRouting_;
    int wakeFd_ = -1;
    std::thread poller_;
    std::vector<std::thread> workers_;
    std::atomic<size_t> pendingReplyBytes_{0};
    std::atomic<size_t> selfWriters_{0};  // workers writing their own reply
    static thread_local RequestStream* serving_;  // the request a worker is serving

    std::mutex mutex_;
    std::condition_variable readyCv_;
    std::condition_variable idleCv_;
    std::condition_variable admitCv_;  // the poll loop has taken the admitted sockets
    bool stopping_ = false;
    std::vector<int> admitted_;            // accepted, not yet seen by the poll loop
    std::vector<ConnectionPtr> returned_;  // answered, back to the poll loop
    std::deque<ConnectionPtr> ready_;      // whole request received, waiting for a worker
    std::set<int> busy_;                   // sockets a worker is serving
    size_t open_ = 0;                      // connections not yet closed, turned away ones aside
    size_t turnedAwayOpen_ = 0;            // turned away, not yet closed
    // New connections the poll loop can take now: free places, places of
    // idle or lingering connections, room for the turned away; less those
    // admitted since it counted. The accept loop waits while there is none.
    size_t room_ = 0;
    bool deferredAccept_ = false;  // the kernel holds new connections until their first bytes

    std::list<ConnectionPtr> waiting_;  // poll loop only

    // Requests answered 503 for one cause since the last line saying so:
    // a line is due at most once a second, with the count.
    class RefusalCount {
    public:
        // Counts one; the count to log now, or 0 while no line is due.
        size_t Add(Clock::time_point now);

    private:
        std::mutex mutex_;
        size_t count_ = 0;
        std::optional<Clock::time_point> logged_;
    };
    RefusalCount turnedAway_;  // for want of a connection
    RefusalCount overHeld_;    // for the bound of held reply bytes
    RefusalCount overQueued_;  // for the bound of the wait for a worker
    std::vector<std::pair<std::string, std::string>> folders_;  // mount point, resolved folder
};

}  // namespace ov
