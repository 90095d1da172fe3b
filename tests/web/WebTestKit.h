// Shared pieces of the web tests: a running server on a loopback port over a
// real database file and web root, raw HTTP, Base64 decoding.
#pragma once

#include <httplib.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/CamPlugin.h"
#include "config/Config.h"
#include "database/DataBase.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "web/WebServer.h"

namespace ov::test {

// 127.0.0.1:`port`.
sockaddr_in LoopbackAddress(int port);

// Sends `request` as it stands to 127.0.0.1:`port`; answers the status of
// the reply (0 when none came) and the whole reply in `reply`.
int RawRequest(int port, const std::string& request, std::string* reply = nullptr);

std::vector<uint8_t> Base64Decode(const std::string& text);

// Swaps folder `inside` with a link to the folder `outside`, back and forth,
// until `stop`: at one moment the path through `inside` leads where it did,
// at the next to `outside`. Answers the number of swaps; the folder is back
// in its place at the end.
size_t SwapFolderAndLink(const std::filesystem::path& inside, const std::filesystem::path& outside,
                         const std::atomic<bool>& stop);

// A client connection to 127.0.0.1:`port` that sends only what it is told
// to: idle and slow clients. Closed with the object.
class RawConnection {
public:
    // With `receiveBuffer` > 0, the socket's receive buffer is set to about
    // that many bytes before connecting: a client that reads slowly.
    explicit RawConnection(int port, int receiveBuffer = 0);
    ~RawConnection();
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&&) = delete;

    bool Connected() const { return connected_; }
    int Fd() const { return fd_; }
    bool Send(const std::string& bytes);
    // Half-closes the connection: the client will send nothing more.
    bool ShutdownSending();
    // What arrives until it contains `text`, or `seconds` pass.
    std::string ReceiveUntil(const std::string& text, double seconds = 10);
    // Whether the server has closed the connection, waiting at most
    // `seconds` for it.
    bool ClosedByServer(double seconds = 0) const;
    // All that arrives until the server closes the connection (`closed`
    // true) or `seconds` pass.
    std::string ReceiveUntilClosed(double seconds, bool& closed);
    // Reads at most `size` bytes that have arrived, without waiting: the
    // bytes read, or -1 once the connection has ended.
    long ReadSome(size_t size);

private:
    // What arrives until it contains `text` (when not empty), the server
    // closes the connection (`closed` true), or `seconds` pass.
    std::string Receive(const std::string& text, double seconds, bool& closed);

    int fd_ = -1;
    bool connected_ = false;
};

// What a keep-alive client saw of one request.
enum class Outcome {
    Answered,  // a whole reply
    Busy,      // a 503
    NoReply,   // the connection closed before any byte of a reply
    Broken,    // a reply cut short, or none within the time allowed
};

// A client on one keep-alive connection, as browsers and HTTP libraries
// use one: before a request it makes sure the server has not closed the
// connection (else it opens another), and it reads each reply by its
// Content-Length.
class KeepAliveClient {
public:
    explicit KeepAliveClient(int port) : port_(port) {}

    Outcome Get(const std::string& path);

private:
    int port_;
    std::unique_ptr<RawConnection> connection_;
};

// Camera 1 of the shared test plug-in, not started: tests hand it frames
// through its capture path.
class FedCamera {
public:
    FedCamera();
    // One BGR frame, as the plug-in's capture thread delivers it.
    void Feed(const std::vector<uint8_t>& bgr, int width, int height);

    MeteorQueue queue{20};
    PluginManager manager;
    std::shared_ptr<CamPlugin> cam;  // goes before the manager, whose entry it uses
};

class WebFixture {
public:
    WebFixture();
    // Creates the server with `cfg` changes applied, then starts it.
    void StartServer();
    httplib::Client Client() const;
    // Stops the server, then the running camera `cam`, and lets go of both
    // (the camera before the plug-in manager whose entry it uses).
    void StopServerAndCamera(std::shared_ptr<CamPlugin>& cam);
    // Stops the server and starts it again with a camera of the shared test
    // plug-in (not started) as camera 0: for requests that reach a camera.
    void RestartWithACamera();

    TempDir dir;
    std::string webRoot = (dir / "www").string();
    Config cfg;
    DataBase db{(dir / "events.db").string()};
    // Goes after the server and the camera list, which hold its camera.
    std::unique_ptr<FedCamera> fedCamera;
    WebServer::CameraList cameras;
    std::mutex dbMutex;
    std::unique_ptr<WebServer> server;
    int port = -1;
};

}  // namespace ov::test
