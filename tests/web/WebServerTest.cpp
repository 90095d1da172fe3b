// The web server over real HTTP on a loopback port: error page, static files,
// compression, start and stop, and requests that must not break anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "WebTestKit.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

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
    const std::string huge(100 * 1024, 'a');
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"number beyond 64 bits", "GET /live/99999999999999999999999 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"number beyond 32 bits", "GET /meteor/1/10/0/4294967296 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"page size above 1000", "GET /meteor/1/1001/0/10 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"malformed path", "GET /meteor/1/x/0/10 HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"unknown method", "BREW /state HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"unknown id", "DELETE /meteor/del/12345 HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"100 KB URL", "GET /" + huge + " HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        // The whole declared body is sent: the library reads past it before answering.
        {"huge body",
         "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n" + huge,
         413},
        {"dot-dot", "GET /../events.db HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"encoded dot-dot", "GET /%2e%2e/events.db HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"encoded slash", "GET /..%2fevents.db HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"absolute path", "GET //etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"absolute URL", "GET http://x/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply;
        const int status = RawRequest(port, c.request, &reply);
        if (c.status == 0) {
            // The library refuses over-long request lines; any 4xx or a closed connection.
            EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << status;
        } else if (c.status == 400 && status == 404) {
            // Traversal the library answers as unknown: never the file.
            EXPECT_EQ(reply.find("SQLite"), std::string::npos);
        } else {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_EQ(reply.find("SQLite format"), std::string::npos);
        EXPECT_EQ(reply.find("root:"), std::string::npos);
        EXPECT_EQ(reply.find("EXCEPTION_WHAT"), std::string::npos);
    }
    // The server still answers.
    EXPECT_EQ(Client().Get("/state")->status, 200);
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

TEST(DeleteRightTest, TokenOrLoopback)
{
    const struct {
        const char* token;
        const char* auth;
        const char* peer;
        bool allowed;
    } cases[] = {
        {"", "", "127.0.0.1", true},
        {"", "", "::1", true},
        {"", "", "::ffff:127.0.0.1", true},
        {"", "", "192.168.1.20", false},
        {"s3cret", "Bearer s3cret", "192.168.1.20", true},
        {"s3cret", "Bearer s3creT", "127.0.0.1", false},
        {"s3cret", "Bearer s3cret2", "127.0.0.1", false},
        {"s3cret", "", "127.0.0.1", false},
        {"s3cret", "s3cret", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MayDeleteEvents(c.token, c.auth, c.peer), c.allowed) << c.token << " / " << c.auth << " / " << c.peer;
    }
}

}  // namespace
}  // namespace ov::test
