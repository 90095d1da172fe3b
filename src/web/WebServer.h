// WebServer: the station's HTTP interface (live previews, meteor counts,
// stored events and their deletion, static front-end files) over one
// cpp-httplib server whose accept loop runs on a listener thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "simd/SimdView.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

class Cam;

namespace ov {

class DataBase;
class GuardedHttpServer;

// The Base64 text of the half-size PNG of a BGR image; empty when the image
// is smaller than 2x2 or cannot be encoded.
std::string EncodeLivePreview(const Simd::View<Simd::MiAllocator>& bgr);

// What a request to delete events says of itself.
struct DeleteRequest {
    std::string authorization;  // its Authorization field
    std::string peer;           // the client's address
    std::string host;           // its Host field
    std::string forwardedBy;    // the first field of a proxy it carries ("Via"); empty when none
};

// Whether a request may delete events or change a camera's exposure or
// gain. With a token set, only when its Authorization is the Bearer scheme
// (the name in any case) with the token. Without one, only when it started
// on this machine: from a loopback peer, carrying no field of a proxy
// (Forwarded, X-Forwarded-For, X-Real-IP, Via: behind a proxy on this
// machine every client is a loopback peer), whose Host names the station as
// this machine reaches it: a loopback address, "localhost" or `webaddr`,
// with the station's `port`; a page of another site that a rebound name
// brings here names its own host. A refusal says why in `refusal`.
bool MayDeleteEvents(const std::string& token, const DeleteRequest& request, const std::string& webaddr, int port,
                     std::string* refusal = nullptr);

// A warning written at most once a minute.
class RateLimitedWarning {
public:
    // At `now` (Unix seconds): the count of warnings held back since the
    // last one written when this one is to be written; none when it is to
    // be held back.
    std::optional<size_t> Due(int64_t now);

private:
    std::mutex mutex_;
    std::optional<int64_t> last_;
    size_t heldBack_ = 0;
};

// Bucket starts and counts of one series of the state reply.
struct MeteorSeries {
    std::vector<int64_t> starts;
    std::vector<int64_t> counts;
};

class WebServer {
public:
    using CameraList = std::vector<std::shared_ptr<Cam>>;
    using Clock = std::function<int64_t()>;

    WebServer(const Config& config, DataBase* db, CameraList* cameras, std::mutex* dbMutex);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds on the calling thread; false (logged) when binding fails. On
    // success the accept loop runs on the listener thread.
    bool Start();
    void Stop();

    // The directory served at "/" (empty when none is mounted).
    const std::string& WebRoot() const { return webRoot_; }
    // The bound port (useful with port 0); -1 before a successful Start.
    int Port() const { return port_; }
    // Connections the server keeps open at once.
    size_t MaxConnections() const;
    // Unix seconds for the state route; the system clock by default.
    void SetClock(Clock clock) { clock_ = std::move(clock); }

private:
    void RegisterRoutes();
    void Live(const httplib::Request& req, httplib::Response& res);
    void State(const httplib::Request& req, httplib::Response& res);
    void CamControl(const httplib::Request& req, httplib::Response& res, bool exposure);
    void MeteorList(const httplib::Request& req, httplib::Response& res);
    void MeteorDelete(const httplib::Request& req, httplib::Response& res);
    void MeteorFull(const httplib::Request& req, httplib::Response& res);
    // The series of the window [from, to) from the database, which the
    // caller holds; no counts (a line in the log) when it fails.
    MeteorSeries Series(int64_t from, int64_t to, bool hourly);
    // Whether `req` may delete events or change a camera (MayDeleteEvents);
    // a refusal of `what` is warned of, saying why, at most once a minute
    // with the count of those refused since the last warning.
    bool MayChange(const httplib::Request& req, const char* what);

    Config config_;
    DataBase* db_;
    CameraList* cameras_;
    std::unique_ptr<GuardedHttpServer> server_;
    std::thread listener_;
    std::atomic<bool> listenerDone_{false};
    std::mutex* dbMutex_;
    std::string webRoot_;
    Clock clock_;
    int port_ = -1;
    RateLimitedWarning refusals_;  // of deletes and camera controls
    RateLimitedWarning busyLists_;  // of event lists answered 503
};

}  // namespace ov
