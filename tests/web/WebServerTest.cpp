// The web server over real HTTP on a loopback port: error page, static files,
// compression, start and stop, and requests that must not break anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "WebTestKit.h"
#include "support/Polling.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kPage404 = "<p>Error Status: <span style='color:red;'>404</span></p>";

class WebServerTest : public WebFixture, public ::testing::Test {
protected:
    void SetUp() override
    {
        StartServer();
        ASSERT_GT(port, 0);
    }
    LogCapture quiet;
};

TEST_F(WebServerTest, UnknownPathGetsTheHtmlErrorPage)
{
    auto res = Client().Get("/nothing/here");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, kPage404);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
}

TEST_F(WebServerTest, HandlerOwn404BodyIsReplacedByTheErrorPage)
{
    auto res = Client().Get("/meteor/full/77");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, kPage404);
}

TEST_F(WebServerTest, WebRootFileShadowsTheStateRoute)
{
    WriteFile(fs::path(webRoot) / "state", "static state");
    auto res = Client().Get("/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "static state");
    EXPECT_EQ(Client().Get("/index.html")->body, "<html>front</html>");
}

TEST_F(WebServerTest, HeadReachesGetRoutes)
{
    auto res = Client().Head("/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST_F(WebServerTest, BrowsersGetGzipNotBrotli)
{
    std::string reply;
    const int status = RawRequest(port,
                                  "GET /state HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate, br\r\n"
                                  "Connection: close\r\n\r\n",
                                  &reply);
    EXPECT_EQ(status, 200);
    EXPECT_NE(reply.find("Content-Encoding: gzip"), std::string::npos);
}

TEST_F(WebServerTest, BadRequestsGetAClear4xx)
{
    RestartWithACamera();  // the camera controls answer
    const std::string huge(100 * 1024, 'a');
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"number beyond 64 bits", "GET /live/99999999999999999999999 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"page beyond 32 bits", "GET /meteor/4294967296/10/0/10 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"time beyond 64 bits", "GET /meteor/1/10/0/9223372036854775808 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"page size above 1000", "GET /meteor/1/1001/0/10 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"malformed path", "GET /meteor/1/x/0/10 HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"unknown method", "BREW /state HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"unknown id", "DELETE /meteor/del/12345 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
         404},
        {"100 KB URL", "GET /" + huge + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
        {"huge body",
         "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n" + huge,
         413},
        {"dot-dot", "GET /../events.db HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"encoded dot-dot", "GET /%2e%2e/events.db HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"encoded slash", "GET /..%2fevents.db HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"absolute path", "GET //etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"absolute URL", "GET http://x/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"one range", "GET /index.html HTTP/1.1\r\nHost: x\r\nRange: bytes=0-5\r\n\r\n", 206},
        // The name would end at the NUL: index.html served as a PNG.
        {"encoded NUL", "GET /index.html%00.png HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"raw NUL", "GET /index.html\0.png HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
        // Nothing says how long the body is: it is empty, and the route answers.
        {"POST without length", "POST /cam/0/exp/1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply;
        const auto start = std::chrono::steady_clock::now();
        const int status = RawRequest(port, c.request, &reply);
        // Well within the library's 5 s wait for a read.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        if (c.status == 400 && status == 404) {
            // Traversal the library answers as unknown: never the file.
            EXPECT_EQ(reply.find("SQLite"), std::string::npos);
        } else {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_EQ(reply.find("SQLite format"), std::string::npos);
        EXPECT_EQ(reply.find("root:"), std::string::npos);
        EXPECT_EQ(reply.find("EXCEPTION_WHAT"), std::string::npos);
        if (status != 206) {
            EXPECT_EQ(reply.find("<html>"), std::string::npos);
        }
    }
    // The server still answers.
    EXPECT_EQ(Client().Get("/state")->status, 200);
}

TEST_F(WebServerTest, KeptAliveAndPipelinedRequestsAreAllAnswered)
{
    // Two requests in one packet, then a third on the same connection.
    RawConnection c(port);
    ASSERT_TRUE(c.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string replies = c.ReceiveUntil("404</span>");
    EXPECT_NE(replies.find("HTTP/1.1 200 OK"), std::string::npos) << replies;
    EXPECT_NE(replies.find("HTTP/1.1 404 Not Found"), std::string::npos) << replies;
    ASSERT_TRUE(c.Send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.ReceiveUntil("\"camnum\":0").find("\"camnum\":0"), std::string::npos);

    // A client that keeps its connection: more requests than one
    // connection serves, and a reply far larger than a socket buffer.
    const std::string big(8 << 20, 'b');
    WriteFile(fs::path(webRoot) / "big.txt", big);
    httplib::Client client = Client();
    client.set_keep_alive(true);
    for (int i = 0; i < 7; ++i) {
        auto res = client.Get(i == 3 ? "/big.txt" : "/state");
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, 200);
        if (i == 3) {
            EXPECT_TRUE(res->body == big);
        }
    }
}

// Every request on a kept connection is answered at once: a reply's body is
// not held back until the client acknowledges its head (Nagle's rule
// against the client's delayed acknowledgement: some 40 ms a request).
TEST_F(WebServerTest, KeptConnectionAnswersEveryRequestAtOnce)
{
    std::vector<std::chrono::steady_clock::duration> took;
    for (int connection = 0; connection < 4; ++connection) {
        RawConnection c(port);
        // As many requests as one connection serves; the first of each is
        // answered at once anyway.
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(c.Send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n"));
            const std::string reply = c.ReceiveUntil("]]}");
            ASSERT_NE(reply.find("]]}"), std::string::npos) << i << ": " << reply;
            if (i > 0)
                took.push_back(std::chrono::steady_clock::now() - start);
        }
    }
    std::sort(took.begin(), took.end());
    // A millisecond or two each on an idle machine, some 40 ms each with the
    // fault; a loaded machine may hold up many, but not the fastest quarter.
    EXPECT_LT(took[took.size() / 4], std::chrono::milliseconds(25))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took[took.size() / 4]).count() << " ms";
}

TEST_F(WebServerTest, IdleAndSlowClientsDoNotDelayOthers)
{
    std::vector<RawConnection> idle, slow;
    for (int i = 0; i < 50; ++i)
        idle.emplace_back(port);
    for (int i = 0; i < 20; ++i)
        slow.emplace_back(port);
    // The slow ones send their request a byte at a time, 100 ms apart,
    // longer than the test lasts.
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        const std::string head = "GET /state HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'a');
        for (size_t i = 0; i < head.size() && !done; ++i) {
            for (auto& c : slow)
                c.Send(head.substr(i, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto res = Client().Get("/state");
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_LT(took, std::chrono::seconds(1)) << "request " << i;
    }
    done = true;
    dribble.join();
}

// Connections that send nothing reach the server only after a second
// (the kernel keeps them until their first bytes come), all together, and
// beyond the bound as many of them are closed as there are too many.
TEST_F(WebServerTest, ConnectionsBeyondTheBoundCloseTheLongestWaiting)
{
    const size_t bound = server->MaxConnections();
    ASSERT_GT(bound, 0u);
    std::vector<RawConnection> idle;
    for (size_t i = 0; i < bound + 10; ++i) {
        idle.emplace_back(port);
        ASSERT_TRUE(idle.back().Connected());
    }
    const auto closed = [&] {
        return std::count_if(idle.begin(), idle.end(), [](const RawConnection& c) { return c.ClosedByServer(); });
    };
    // Well within the idle time-out, after which all would go.
    EXPECT_TRUE(WaitFor([&] { return closed() >= 10; }, 4));
    EXPECT_EQ(closed(), 10);
    // A new client still gets in.
    auto res = Client().Get("/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// The value of header `name` in the raw reply `reply` (the first one), empty when it has none.
std::string HeaderOf(const std::string& reply, const std::string& name)
{
    const size_t headEnd = reply.find("\r\n\r\n");
    const size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > headEnd)
        return {};
    const size_t value = at + name.size() + 4;
    return reply.substr(value, reply.find("\r\n", value) - value);
}

std::string BodyOf(const std::string& reply)
{
    const size_t headEnd = reply.find("\r\n\r\n");
    return headEnd == std::string::npos ? std::string() : reply.substr(headEnd + 4);
}

// As RFC 9110 has it, for a file asked for by a client that accepts gzip: a
// well-formed range that starts at or beyond the end, or a suffix of no
// bytes, is unsatisfiable (416, with the length as "bytes */length"); a range
// past the end ends at the end, however long its digits; the unit is
// case-insensitive; a Range of another unit, one that does not parse and
// several ranges are ignored (the whole file). A part is sent uncompressed,
// so that its bytes are the ones Content-Range counts.
TEST_F(WebServerTest, RangesFollowTheHttpRules)
{
    const std::string file = "<html>front</html>";
    const struct {
        const char* range;
        int status;
        const char* contentRange;
        std::string body;
    } cases[] = {
        {"bytes=-0", 416, "bytes */18", ""},
        {"bytes=9999999-", 416, "bytes */18", ""},
        {"bytes=18-", 416, "bytes */18", ""},
        {"bytes=99999999999999999999-", 416, "bytes */18", ""},
        {"bytes=6-11", 206, "bytes 6-11/18", "front<"},
        {"bytes=-5", 206, "bytes 13-17/18", "html>"},
        {"bytes=10-999", 206, "bytes 10-17/18", "t</html>"},
        {"bytes=17-17", 206, "bytes 17-17/18", ">"},
        {"BYTES=0-1", 206, "bytes 0-1/18", "<h"},
        {"Bytes=0-", 206, "bytes 0-17/18", file},
        {"bytes=0-99999999999999999999", 206, "bytes 0-17/18", file},
        {"bytes=-99999999999999999999", 206, "bytes 0-17/18", file},
        {"items=0-10", 200, "", file},
        {"bytes=abc", 200, "", file},
        {"bytes=5-1", 200, "", file},
        {"bytes=", 200, "", file},
        {"bytes=-", 200, "", file},
        {"bytes=1-2-3", 200, "", file},
        {"bytes=+1-2", 200, "", file},
        {"bytes=0-1,3-4", 200, "", file},
        {"bytes=0-,0-", 200, "", file},
        {"bytes=99-,0-1", 200, "", file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        std::string reply;
        const int status = RawRequest(port,
                                      std::string("GET /index.html HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n") +
                                          "Range: " + c.range + "\r\nConnection: close\r\n\r\n",
                                      &reply);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(HeaderOf(reply, "Content-Range"), c.contentRange);
        EXPECT_EQ(HeaderOf(reply, "Content-Encoding"), "");
        if (c.status != 416) {
            EXPECT_EQ(BodyOf(reply), c.body);
            EXPECT_EQ(HeaderOf(reply, "Content-Length"), std::to_string(c.body.size()));
        }
    }
    // Without a Range the same client gets the file compressed.
    std::string reply;
    RawRequest(port, "GET /index.html HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n",
               &reply);
    EXPECT_EQ(HeaderOf(reply, "Content-Encoding"), "gzip");
}

// A file's replies carry no validator (no ETag, no Last-Modified), so no
// If-Range a client sends can match one: its Range is ignored and the whole
// file is sent, as HTTP has it for a validator that does not match.
TEST_F(WebServerTest, RangeWithAnIfRangeIsIgnored)
{
    for (const char* validator : {"\"abc\"", "W/\"abc\"", "Sat, 29 Oct 1994 19:43:31 GMT", ""}) {
        SCOPED_TRACE(validator);
        std::string reply;
        const int status = RawRequest(port,
                                      "GET /index.html HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\nIf-Range: " +
                                          std::string(validator) + "\r\nConnection: close\r\n\r\n",
                                      &reply);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(HeaderOf(reply, "Content-Range"), "");
        EXPECT_EQ(BodyOf(reply), "<html>front</html>");
        EXPECT_EQ(HeaderOf(reply, "ETag"), "");
        EXPECT_EQ(HeaderOf(reply, "Last-Modified"), "");
    }
}

// A Range applies only to a file's 200 reply: an error, a route's reply and
// a HEAD are answered whole, without Content-Range.
TEST_F(WebServerTest, RangeOfAnythingButAFileIsIgnored)
{
    const struct {
        const char* request;
        int status;
        const char* body;
    } cases[] = {
        {"GET /gone.mp4", 404, nullptr},
        {"GET /nonexistent", 404, nullptr},
        {"GET /meteor/full/77", 404, nullptr},
        {"GET /state", 200, "camnum"},
        {"HEAD /index.html", 200, ""},
    };
    for (const char* range : {"bytes=100-", "bytes=0-3"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.request) + " " + range);
            std::string reply;
            const int status = RawRequest(
                port,
                std::string(c.request) + " HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\nConnection: close\r\n\r\n",
                &reply);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(HeaderOf(reply, "Content-Range"), "");
            if (c.body == nullptr) {
                EXPECT_EQ(BodyOf(reply), kPage404);
            } else {
                EXPECT_NE(BodyOf(reply).find(c.body), std::string::npos);
            }
            if (c.status == 200 && std::string(c.request).rfind("HEAD", 0) == 0) {
                EXPECT_EQ(HeaderOf(reply, "Content-Length"), "18");
            }
        }
    }
}

// A link in the web root is served only when it is relative and what it
// names lies inside the web root too: one to a file or a folder elsewhere is
// no file of it, nor is an absolute link.
TEST_F(WebServerTest, LinksOutOfTheWebRootAreNotFollowed)
{
    const fs::path root(webRoot);
    WriteFile(dir / "secret.txt", "secret of the station");
    WriteFile(dir / "outside" / "notes.txt", "secret of the station");
    fs::create_directories(root / "pages");
    WriteFile(root / "pages" / "about.html", "<html>about</html>");
    fs::create_symlink(dir / "secret.txt", root / "leak.txt");
    fs::create_symlink("../secret.txt", root / "relative.txt");
    fs::create_directory_symlink(dir / "outside", root / "out");
    fs::create_symlink("/etc/passwd", root / "passwd");
    fs::create_symlink("index.html", root / "home.html");
    fs::create_directory_symlink("pages", root / "more");
    fs::create_symlink(root / "index.html", root / "absolute.html");
    const struct {
        const char* request;
        int status;
        const char* body;
    } cases[] = {
        {"GET /leak.txt", 404, nullptr},
        {"GET /relative.txt", 404, nullptr},
        {"GET /out/notes.txt", 404, nullptr},
        {"GET /passwd", 404, nullptr},
        {"HEAD /leak.txt", 404, nullptr},
        {"GET /home.html", 200, "<html>front</html>"},
        {"GET /more/about.html", 200, "<html>about</html>"},
        {"GET /absolute.html", 404, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply;
        const int status =
            RawRequest(port, std::string(c.request) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", &reply);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(reply.find("secret"), std::string::npos);
        EXPECT_EQ(reply.find("root:"), std::string::npos);
        if (c.body != nullptr) {
            EXPECT_EQ(BodyOf(reply), c.body);
        }
    }
}

// Someone who may write in the web root (another user, a sync job) swaps a
// folder of it for a link to a folder elsewhere while clients ask for a file
// in it: a path checked before it is opened would serve the file elsewhere
// whenever the swap falls between the check and the open. What is served
// comes from the web root, or is not served.
TEST_F(WebServerTest, FolderSwappedForALinkOutServesNothingFromOutside)
{
    const fs::path root(webRoot);
    WriteFile(root / "d" / "f.txt", "inside file");
    WriteFile(dir / "outside" / "f.txt", "secret of the station");
    std::atomic<bool> stop{false};
    size_t swaps = 0;
    std::thread swapper([&] { swaps = SwapFolderAndLink(root / "d", dir / "outside", stop); });
    std::atomic<int> served{0}, refused{0}, leaked{0}, failed{0};
    std::vector<std::thread> clients;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            httplib::Client client = Client();
            client.set_keep_alive(true);
            while (std::chrono::steady_clock::now() < end) {
                const auto res = client.Get("/d/f.txt");
                if (!res) {
                    ++failed;
                } else if (res->body.find("secret") != std::string::npos) {
                    ++leaked;
                } else if (res->status == 200 && res->body == "inside file") {
                    ++served;
                } else if (res->status == 404) {
                    ++refused;
                } else {
                    ++failed;
                }
            }
        });
    }
    for (auto& client : clients)
        client.join();
    stop = true;
    swapper.join();
    std::cout << served << " served, " << refused << " not found, " << leaked << " from outside, " << swaps
              << " swaps\n";
    EXPECT_EQ(leaked, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_GT(served + refused, 0);
    EXPECT_GT(swaps, 0u);
}

// A client that has begun its request keeps its connection while idle ones
// beyond the bound are closed.
TEST_F(WebServerTest, ConnectionsThatSentNothingAreClosedFirst)
{
    const size_t bound = server->MaxConnections();
    RawConnection browser(port);
    ASSERT_TRUE(browser.Send("GET /state HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<RawConnection> idle;
    for (size_t i = 0; i < bound + 10; ++i) {
        idle.emplace_back(port);
        ASSERT_TRUE(idle.back().Connected());
    }
    EXPECT_TRUE(WaitFor(
        [&] {
            return std::count_if(idle.begin(), idle.end(), [](const RawConnection& c) { return c.ClosedByServer(); }) >=
                   11;
        },
        4));
    ASSERT_TRUE(browser.Send("\r\n"));
    EXPECT_NE(browser.ReceiveUntil("camnum", 5).find("camnum"), std::string::npos);
}

TEST_F(WebServerTest, StartsAgainAfterStop)
{
    server->Stop();
    ASSERT_TRUE(server->Start());
    port = server->Port();
    for (int i = 0; i < 3; ++i) {
        const auto res = Client().Get("/state");
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, 200);
    }
}

TEST_F(WebServerTest, StopTwiceAndRightAfterStart)
{
    server->Stop();
    server->Stop();
    WebServer fresh(cfg, &db, &cameras, &dbMutex);
    fresh.Stop();
    ASSERT_TRUE(fresh.Start());
    fresh.Stop();
    fresh.Stop();
}

TEST_F(WebServerTest, PortInUseFailsTheBindWithAnError)
{
    LogCapture log;
    Config taken = cfg;
    taken.webport = port;
    WebServer second(taken, &db, &cameras, &dbMutex);
    EXPECT_FALSE(second.Start());
    EXPECT_TRUE(log.ContainsFragment("cannot listen on 127.0.0.1:" + std::to_string(port)));
    second.Stop();
    EXPECT_EQ(Client().Get("/state")->status, 200);
}

TEST(WebRootTest, RootDirectoryIsNeverMounted)
{
    LogCapture log;
    WebFixture f;
    f.cfg.webroot = "/";
    f.StartServer();
    EXPECT_NE(f.server->WebRoot(), "/");
    EXPECT_TRUE(log.ContainsFragment("is not served; serving"));
    auto res = f.Client().Get("/etc/passwd");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
}

TEST(DeleteRightTest, TokenOrLoopbackNamingTheStation)
{
    constexpr int kPort = 8080;
    const struct {
        const char* token;
        const char* auth;
        const char* peer;
        const char* host;
        bool allowed;
        const char* forwardedBy = "";
    } cases[] = {
        {"", "", "127.0.0.1", "127.0.0.1:8080", true},
        {"", "", "127.0.0.1", "127.0.0.1:8080", false, "X-Forwarded-For"},
        {"", "", "::1", "localhost:8080", false, "Via"},
        {"s3cret", "Bearer s3cret", "127.0.0.1", "127.0.0.1:8080", true, "Forwarded"},
        {"s3cret", "", "127.0.0.1", "127.0.0.1:8080", false, "X-Real-IP"},
        {"", "", "::1", "[::1]:8080", true},
        {"", "", "::ffff:127.0.0.1", "localhost:8080", true},
        {"", "", "127.0.0.1", "127.1.2.3:8080", true},
        {"", "", "127.0.0.1", "station.local:8080", true},  // the configured webaddr
        {"", "", "127.0.0.1", "STATION.local:8080", true},
        {"", "", "192.168.1.20", "127.0.0.1:8080", false},
        {"", "", "127.0.0.1", "attacker.example:8080", false},
        {"", "", "127.0.0.1", "127.0.0.1.attacker.example:8080", false},
        {"", "", "127.0.0.1", "localhost:8081", false},
        {"", "", "127.0.0.1", "localhost", false},
        {"", "", "127.0.0.1", "localhost:", false},
        {"", "", "127.0.0.1", "localhost:08080x", false},
        {"", "", "127.0.0.1", "[::1:8080", false},
        {"", "", "127.0.0.1", "", false},
        {"s3cret", "Bearer s3cret", "192.168.1.20", "attacker.example", true},
        {"s3cret", "bearer s3cret", "192.168.1.20", "", true},
        {"s3cret", "BEARER  s3cret", "192.168.1.20", "", true},
        {"s3cret", "Bearer s3creT", "127.0.0.1", "localhost:8080", false},
        {"s3cret", "Bearer s3cret2", "127.0.0.1", "localhost:8080", false},
        {"s3cret", "Bearer ", "127.0.0.1", "localhost:8080", false},
        {"s3cret", "Bearers3cret", "127.0.0.1", "localhost:8080", false},
        {"s3cret", "Basic s3cret", "127.0.0.1", "localhost:8080", false},
        {"s3cret", "", "127.0.0.1", "localhost:8080", false},
        {"s3cret", "s3cret", "127.0.0.1", "localhost:8080", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MayDeleteEvents(c.token, {c.auth, c.peer, c.host, c.forwardedBy}, "station.local", kPort), c.allowed)
            << c.token << " / " << c.auth << " / " << c.peer << " / " << c.host << " / " << c.forwardedBy;
    }
}

}  // namespace
}  // namespace ov::test
