// Request framing and slow clients over real HTTP on a loopback port:
// declared lengths, chunked bodies and heads that a reader could take two
// ways are refused and the connection closed, so that nothing after them is
// served as a request; compressed bodies are refused before anything
// inflates them; slow senders and slow readers cost no worker; a reply
// taken slowly but steadily is never cut, a stalled one is.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "WebTestKit.h"
#include "support/BadInput.h"
#include "support/Polling.h"
#include "web/GuardedHttpServer.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// A request that must never be answered when it follows a refused one.
const std::string kSmuggled = "GET /state HTTP/1.1\r\nHost: x\r\n\r\n";

// Final replies in `reply` (interim 100 Continue ones left out).
size_t Replies(const std::string& reply)
{
    size_t count = 0;
    for (size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1)) {
        count += reply.compare(at, 12, "HTTP/1.1 100") != 0;
    }
    return count;
}

// Status of the first final reply in `reply`, 0 when none.
int FinalStatus(const std::string& reply)
{
    for (size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1)) {
        if (reply.compare(at, 12, "HTTP/1.1 100") != 0 && at + 12 <= reply.size()) {
            return std::stoi(reply.substr(at + 9, 3));
        }
    }
    return 0;
}

// The length of kSmuggled: a body that would be served as a request of its
// own by a reader that took no length from the head.
const std::string kSmuggledLength = std::to_string(kSmuggled.size());

// A request with one field more, as its name and value stand.
std::string GetWithField(const std::string& name, const std::string& value)
{
    return "GET /state HTTP/1.1\r\nHost: x\r\n" + name + ": " + value + "\r\n\r\n";
}

std::string PostWithField(const std::string& name, const std::string& value)
{
    return "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\n" + name + ": " + value + "\r\n\r\n";
}

// Camera controls, which answer 200 only when `host` names the station.
std::string ChunkedPost(const std::string& body, const std::string& host = "x")
{
    return "POST /cam/0/exp/1 HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
}

std::string PostWithLength(const std::string& length, const std::string& host = "x")
{
    return "POST /cam/0/exp/1 HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + length + "\r\n\r\n";
}

// Reads from `client` `chunk` bytes every 100 ms until more than `size`
// have come, the connection ends or `limit` passes; answers the bytes read.
size_t ReadSlowly(RawConnection& client, size_t size, size_t chunk, std::chrono::seconds limit)
{
    const auto start = Clock::now();
    size_t got = 0;
    while (got <= size && Clock::now() - start < limit) {
        const long n = client.ReadSome(chunk);
        if (n < 0)
            break;
        got += static_cast<size_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
}

// `size` zero bytes, gzip-compressed: about a thousandth of their size.
std::string GzipOfZeros(size_t size)
{
    z_stream z{};
    // 16 + 15 window bits: a gzip wrapper.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buf[65536];
    for (size_t left = size; left > 0 || z.avail_in > 0;) {
        if (z.avail_in == 0) {
            const size_t n = std::min(left, zeros.size());
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            z.avail_in = static_cast<uInt>(n);
            left -= n;
        }
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// Reads `client`'s reply of `size` bytes at about `rate` bytes a second, in
// ten pieces a second, until all has come or it ends; answers the bytes read.
size_t ReadAtRate(RawConnection& client, size_t size, size_t rate, std::chrono::seconds limit)
{
    return ReadSlowly(client, size, std::max<size_t>(rate / 10, 1), limit);
}

class WebFramingTest : public WebFixture, public ::testing::Test {
protected:
    void SetUp() override
    {
        StartServer();
        ASSERT_GT(port, 0);
    }

    struct StateProbes {
        int count = 0;
        int failures = 0;  // no answer within the time-out, or not 200
        Clock::duration slowest{};
    };
    // Asks for the state every 200 ms for `span`, each time waiting at most
    // `timeoutSeconds` for the answer; prints the count and the slowest.
    StateProbes ProbeState(std::chrono::seconds span, time_t timeoutSeconds) const
    {
        StateProbes probes;
        for (const auto end = Clock::now() + span; Clock::now() < end; ++probes.count) {
            const auto start = Clock::now();
            httplib::Client client = Client();
            client.set_read_timeout(timeoutSeconds, 0);
            const auto res = client.Get("/state");
            probes.slowest = std::max(probes.slowest, Clock::now() - start);
            probes.failures += !res || res->status != 200;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::cout << probes.count << " state probes, slowest "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(probes.slowest).count() << " ms\n";
        return probes;
    }

    LogCapture quiet;
};

TEST_F(WebFramingTest, DeclaredBodyLengthIsCheckedBeforeTheBody)
{
    const struct {
        const char* length;
        int status;
    } cases[] = {
        {"-1", 400},       {"12abc", 400}, {"", 400},    {"99999999999999999999", 413}, {"18446744073709551621", 413},
        {"70000", 413},    {"+5", 400},    {"0x10", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        RawConnection client(port);
        const auto start = Clock::now();
        // Only the head: the answer must not wait for a body.
        ASSERT_TRUE(client.Send(PostWithLength(c.length)));
        bool closed = false;
        const std::string reply = client.ReceiveUntilClosed(5, closed);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(FinalStatus(reply), c.status) << reply;
        EXPECT_TRUE(closed);
    }
}

// Among heads a reader could take two ways: lines end in CRLF alone, since a
// bare LF ends a line to the library but not to a reader that splits at
// CRLF, and a field hidden behind one (a coding, a Range, an
// Accept-Encoding) would reach the library unchecked; so a head with a bare
// LF, a bare CR or a NUL, or a request line that is not three words apart by
// single spaces, is refused as well.
TEST_F(WebFramingTest, AmbiguousFramingIsRefusedAndWhatFollowsIsNeverServed)
{
    const std::string pad(17 * 1024, 'a');
    const std::string longLine(10 * 1024, '1');
    std::string overlong;
    for (int i = 0; i < 17; ++i)
        overlong += "1000\r\n" + std::string(4096, 'b') + "\r\n";
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"length and chunked",
         "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"chunked and length",
         "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         400},
        {"two lengths", "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 32\r\n\r\n",
         400},
        {"length list", PostWithLength("0, 32"), 400},
        {"length with a blank before the colon",
         "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\nContent-Length : 32\r\n\r\n", 400},
        {"folded coding", "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\nX-A: a\r\n Transfer-Encoding: chunked\r\n\r\n",
         400},
        {"GET with a body",
         "GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kSmuggled.size()) + "\r\n\r\n",
         400},
        {"GET with a chunked body", "GET /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"unknown coding", "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 501},
        {"two codings",
         "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         400},
        {"chunk size zz", ChunkedPost("zz\r\n"), 400},
        {"chunk size -1", ChunkedPost("-1\r\n"), 400},
        {"chunk size 2^64+5", ChunkedPost("10000000000000005\r\n"), 413},
        {"chunk without its line end", ChunkedPost("5\r\nhelloXX0\r\n\r\n"), 400},
        {"endless chunk size line", ChunkedPost(longLine), 400},
        {"long chunk extension", ChunkedPost("5;" + longLine + "\r\nhello\r\n0\r\n\r\n"), 400},
        {"long trailers", ChunkedPost("0\r\nX-T: " + longLine + "\r\n\r\n"), 400},
        {"chunked body over the limit", ChunkedPost(overlong + "0\r\n\r\n"), 413},
        {"header line of 9 KB in a short head",
         "GET /state HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9 * 1024, 'a') + "\r\n\r\n", 431},
        {"head over 16 KB", "GET /state HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\n", 431},
        {"head of 70 KB", "GET /state HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + pad + pad + pad + "\r\n\r\n", 431},
        {"endless head", "GET /state HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad, 431},
        {"LF hiding a length", "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\nX: a\nContent-Length: 5\r\n\r\nhello", 400},
        {"LF hiding a coding", "GET /state HTTP/1.1\r\nHost: x\r\nX: a\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"LF hiding Accept-Encoding",
         "GET /index.html HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\nX: a\nAccept-Encoding: gzip\r\n\r\n", 400},
        {"LF ending the request line", "GET /state HTTP/1.1\nHost: x\r\n\r\n", 400},
        {"LF before the empty line", "GET /state HTTP/1.1\r\nHost: x\n\r\n\r\n", 400},
        {"bare CR in a field", "GET /state HTTP/1.1\r\nHost: x\r\nX: a\rRange: bytes=0-1\r\n\r\n", 400},
        {"CR CR LF", "GET /state HTTP/1.1\r\nHost: x\r\r\n\r\n", 400},
        {"NUL in the target", "GET /st\0ate HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
        {"NUL in a value", "GET /state HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, 400},
        {"two spaces in the request line", "GET  /state HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"tab in the request line", "GET\t/state HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"space before the method", " GET /state HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"two empty lines before the request line", "\r\n\r\nGET /state HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        // A name with a stray byte is an unknown field to one reader, and
        // the field it resembles to another that folds or drops the byte.
        {"length named with a vertical tab", PostWithField("Content-Length\x0b", kSmuggledLength), 400},
        {"coding named with a vertical tab", PostWithField("Transfer-Encoding\x0b", "chunked"), 400},
        {"length named with a form feed", PostWithField("Content-Length\x0c", kSmuggledLength), 400},
        {"length named with a NBSP", PostWithField("Content-Length\xc2\xa0", kSmuggledLength), 400},
        {"length named after a vertical tab", PostWithField("\x0b" "Content-Length", kSmuggledLength), 400},
        {"length named with a blank within", PostWithField("Content Length", kSmuggledLength), 400},
        {"Host named with a vertical tab", GetWithField("Host\x0b", "x"), 400},
        {"space in a name", GetWithField("X Y", "1"), 400},
        {"tab in a name", GetWithField("X\tY", "1"), 400},
        {"slash in a name", GetWithField("X/Y", "1"), 400},
        {"at sign in a name", GetWithField("X@Y", "1"), 400},
        {"parenthesis in a name", GetWithField("X(Y", "1"), 400},
        {"closing parenthesis in a name", GetWithField("X)Y", "1"), 400},
        {"quote in a name", GetWithField("X\"Y", "1"), 400},
        {"comma in a name", GetWithField("X,Y", "1"), 400},
        {"semicolon in a name", GetWithField("X;Y", "1"), 400},
        {"equals sign in a name", GetWithField("X=Y", "1"), 400},
        {"question mark in a name", GetWithField("X?Y", "1"), 400},
        {"backslash in a name", GetWithField("X\\Y", "1"), 400},
        {"angle bracket in a name", GetWithField("X<Y", "1"), 400},
        {"square bracket in a name", GetWithField("X[Y", "1"), 400},
        {"brace in a name", GetWithField("X{Y", "1"), 400},
        {"closing angle bracket in a name", GetWithField("X>Y", "1"), 400},
        {"closing square bracket in a name", GetWithField("X]Y", "1"), 400},
        {"closing brace in a name", GetWithField("X}Y", "1"), 400},
        {"SOH in a name", GetWithField("X\x01Y", "1"), 400},
        {"escape in a name", GetWithField("X\x1bY", "1"), 400},
        {"DEL in a name", GetWithField("X\x7f", "1"), 400},
        {"byte 0x80 in a name", GetWithField("X\x80", "1"), 400},
        {"NBSP in a name", GetWithField("X\xc2\xa0Y", "1"), 400},
        {"name of a blank", GetWithField(" ", "1"), 400},
        {"empty name", GetWithField("", "1"), 400},
        // Control characters other than a tab in a value.
        {"SOH in a value", GetWithField("X-V", "a\x01" "b"), 400},
        {"vertical tab in a value", GetWithField("X-V", "a\x0b"), 400},
        {"form feed ending a value", GetWithField("X-V", "a\x0c"), 400},
        {"escape in a value", GetWithField("X-V", "\x1b[31m"), 400},
        {"DEL in a value", GetWithField("X-V", "a\x7f"), 400},
        {"unit separator in a Host", GetWithField("Host", "x\x1f"), 400},
        // A Host that is no host name or address with a port (RFC 9112 has
        // it refused with 400), in the field or an absolute-form target.
        {"Host with a blank", "GET /state HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"Host with a user", "GET /state HTTP/1.1\r\nHost: a@b\r\n\r\n", 400},
        {"Host with a user and password", "GET /state HTTP/1.1\r\nHost: u:p@st\r\n\r\n", 400},
        {"Host with a negative port", "GET /state HTTP/1.1\r\nHost: st:-1\r\n\r\n", 400},
        {"Host with an open bracket", "GET /state HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
        {"Host with a control byte", "GET /state HTTP/1.1\r\nHost: st\x01\r\n\r\n", 400},
        {"Host with a fragment", "GET /state HTTP/1.1\r\nHost: st#x\r\n\r\n", 400},
        {"Host with two ports", "GET /state HTTP/1.1\r\nHost: st:80:80\r\n\r\n", 400},
        {"Host of an asterisk", "GET /state HTTP/1.1\r\nHost: *\r\n\r\n", 400},
        {"Host of a bracketed name", "GET /state HTTP/1.1\r\nHost: [st]:80\r\n\r\n", 400},
        {"Host with a percent not escaping", "GET /state HTTP/1.1\r\nHost: st%zz\r\n\r\n", 400},
        {"absolute target with a fragment in its host", "GET http://st#f/state HTTP/1.1\r\nHost: st\r\n\r\n",
         400},
        {"absolute target with two ports", "GET http://st:1:2/state HTTP/1.1\r\nHost: st\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client(port);
        ASSERT_TRUE(client.Send(c.request + kSmuggled));
        bool closed = false;
        const std::string reply = client.ReceiveUntilClosed(5, closed);
        EXPECT_EQ(FinalStatus(reply), c.status) << reply.substr(0, 200);
        EXPECT_EQ(Replies(reply), 1u);
        EXPECT_EQ(reply.find("camnum"), std::string::npos);
        EXPECT_NE(reply.find("Error Status"), std::string::npos);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(Client().Get("/state")->status, 200);
}

// A head whose lines end in bare LFs, in a mix of LF and CRLF, or in bare
// CRs is answered 400 as soon as it has ended (for a CR, once the byte after
// it shows it ends no line), not left unanswered until the receive deadline
// (15 s); a head of CRLFs is served as ever.
TEST_F(WebFramingTest, HeadsEndingOtherwiseThanInCrLfAreAnswered400AtOnce)
{
    const struct {
        const char* name;
        std::string head;
        int status;
    } cases[] = {
        {"CRLF throughout", "GET /state HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"LF throughout", "GET /state HTTP/1.1\nHost: x\n\n", 400},
        {"request line alone, LF LF", "GET /state HTTP/1.0\n\n", 400},
        {"CRLF lines, LF empty line", "GET /state HTTP/1.1\r\nHost: x\r\n\n", 400},
        {"LF last line, CRLF empty line", "GET /state HTTP/1.1\r\nHost: x\n\r\n", 400},
        {"LF request line, LF LF", "GET /state HTTP/1.1\nHost: x\r\n\n", 400},
        {"CRLF request line, LF lines", "GET /state HTTP/1.1\r\nHost: x\nX: 1\n\n", 400},
        {"empty line first, then LF LF", "\r\nGET /state HTTP/1.1\nHost: x\n\n", 400},
        {"CR lines", "GET /state HTTP/1.1\rHost: x\r\r", 400},
        {"CR CR LF", "GET /state HTTP/1.1\r\nHost: x\r\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client(port);
        const auto start = Clock::now();
        ASSERT_TRUE(client.Send(c.head));
        const std::string reply = client.ReceiveUntil(c.status == 200 ? "camnum" : "</p>", 5);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(FinalStatus(reply), c.status) << reply.substr(0, 200);
        if (c.status == 400) {
            EXPECT_TRUE(client.ClosedByServer(3));
        }
    }
    EXPECT_EQ(Client().Get("/state")->status, 200);
}

// An HTTP/1.1 request names its host in one Host field; HTTP/1.0 may leave it
// out. A target in absolute form is served as its path, with the host it names.
TEST_F(WebFramingTest, HostIsOneFieldAndAnAbsoluteTargetIsServedAsItsPath)
{
    const struct {
        const char* name;
        std::string request;
        int status;
        const char* body;  // a text of the reply's body, or none
    } cases[] = {
        {"no Host", "GET /state HTTP/1.1\r\n\r\n", 400, nullptr},
        {"two Hosts", "GET /state HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, nullptr},
        {"two Hosts in two cases", "GET /state HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", 400, nullptr},
        {"HTTP/1.0 without Host", "GET /state HTTP/1.0\r\n\r\n", 200, "camnum"},
        {"absolute", "GET http://x/state HTTP/1.1\r\nHost: y\r\n\r\n", 200, "camnum"},
        {"absolute with port and query", "GET HTTP://127.0.0.1:8080/state?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200,
         "camnum"},
        {"absolute without a path", "GET http://x HTTP/1.1\r\nHost: x\r\n\r\n", 200, "front"},
        {"absolute over HTTP/1.0", "GET http://x/index.html HTTP/1.0\r\n\r\n", 200, "front"},
        {"absolute with a user", "GET http://user@x/state HTTP/1.1\r\nHost: x\r\n\r\n", 400, nullptr},
        {"absolute without a host", "GET http:///state HTTP/1.1\r\nHost: x\r\n\r\n", 400, nullptr},
        {"another scheme", "GET ftp://x/state HTTP/1.1\r\nHost: x\r\n\r\n", 400, nullptr},
        {"relative target", "GET state HTTP/1.1\r\nHost: x\r\n\r\n", 400, nullptr},
        {"Host of an IPv6 address", "GET /state HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, "camnum"},
        {"Host with an empty port", "GET /state HTTP/1.1\r\nHost: st.example:\r\n\r\n", 200, "camnum"},
        {"Host with a percent escape", "GET /state HTTP/1.1\r\nHost: st%2Dx\r\n\r\n", 200, "camnum"},
        {"empty Host", "GET /state HTTP/1.1\r\nHost: \r\n\r\n", 200, "camnum"},
        {"tab and UTF-8 in a value", "GET /state HTTP/1.1\r\nHost: x\r\nX-V: a\tb \xc3\xa9\r\n\r\n", 200, "camnum"},
        {"names of every token character", "GET /state HTTP/1.1\r\nHost: x\r\n!#$%&'*+-.^_`|~09az: 1\r\n\r\n", 200,
         "camnum"},
        // RFC 9112 has a server ignore one, left over from a client's last body.
        {"one empty line before the request line", "\r\nGET /state HTTP/1.1\r\nHost: x\r\n\r\n", 200, "camnum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client(port);
        ASSERT_TRUE(client.Send(c.request));
        const std::string reply = client.ReceiveUntil(c.body != nullptr ? c.body : "</p>", 5);
        EXPECT_EQ(FinalStatus(reply), c.status) << reply.substr(0, 200);
        if (c.body != nullptr) {
            EXPECT_NE(reply.find(c.body), std::string::npos) << reply.substr(0, 200);
        }
    }
}

// HTTP/1.0 has no transfer coding: a request of it with one is answered,
// but its framing is not trusted for what follows (RFC 9112): the
// connection closes after its reply, and a request behind it gets none.
TEST_F(WebFramingTest, Http10WithATransferCodingIsAnsweredThenClosed)
{
    for (const char* connection : {"", "Connection: keep-alive\r\n"}) {
        SCOPED_TRACE(connection);
        RawConnection client(port);
        ASSERT_TRUE(client.Send(std::string("POST /cam/0/exp/1 HTTP/1.0\r\n") + connection +
                                "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kSmuggled));
        bool closed = false;
        const std::string reply = client.ReceiveUntilClosed(5, closed);
        EXPECT_EQ(Replies(reply), 1u) << reply;
        EXPECT_EQ(reply.find("camnum"), std::string::npos);
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
        EXPECT_TRUE(closed);
    }
}

// Connection's values are read in any case: an HTTP/1.0 client that asks to
// keep its connection keeps it, an HTTP/1.1 client that asks to close it
// has it closed after the reply.
TEST_F(WebFramingTest, ConnectionValuesAreReadInAnyCase)
{
    for (const char* value : {"keep-alive", "Keep-Alive", "KEEP-ALIVE", "foo, keep-alive"}) {
        SCOPED_TRACE(value);
        RawConnection client(port);
        const std::string request = "GET /state HTTP/1.0\r\nConnection: " + std::string(value) + "\r\n\r\n";
        ASSERT_TRUE(client.Send(request));
        EXPECT_NE(client.ReceiveUntil("camnum", 5).find("camnum"), std::string::npos);
        EXPECT_FALSE(client.ClosedByServer(0.5));
        ASSERT_TRUE(client.Send(request));
        EXPECT_NE(client.ReceiveUntil("camnum", 5).find("camnum"), std::string::npos);
    }
    for (const char* value : {"close", "Close", "CLOSE", "keep-alive, close"}) {
        SCOPED_TRACE(value);
        RawConnection client(port);
        ASSERT_TRUE(client.Send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: " + std::string(value) + "\r\n\r\n" +
                                kSmuggled));
        bool closed = false;
        const std::string reply = client.ReceiveUntilClosed(5, closed);
        EXPECT_EQ(Replies(reply), 1u) << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos);
        EXPECT_TRUE(closed);
    }
}

// A compressed body would be inflated into memory without bound before any
// route runs (64 MB from this 64 KB one): it is refused with 415 and a close,
// whatever the path; only the identity coding is taken.
TEST_F(WebFramingTest, CompressedBodiesAreRefusedBeforeAnythingInflatesThem)
{
    RestartWithACamera();  // the camera controls answer
    const std::string bomb = GzipOfZeros(size_t{64} << 20);
    ASSERT_LT(bomb.size(), 64u * 1024);
    const struct {
        const char* path;
        const char* coding;
        std::string body;
        int status;
    } cases[] = {
        {"/cam/0/exp/1", "gzip", bomb, 415},
        {"/nothing/here", "gzip", bomb, 415},
        {"/cam/0/exp/1", "deflate", "x", 415},
        {"/cam/0/exp/1", "br", "x", 415},
        {"/cam/0/exp/1", "GZip", bomb, 415},
        {"/cam/0/exp/1", "identity, gzip", bomb, 415},
        {"/cam/0/exp/1", "identity", "x", 200},
        {"/cam/0/exp/1", "IDENTITY", "x", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.coding);
        RawConnection client(port);
        ASSERT_TRUE(client.Send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nContent-Encoding: " + c.coding +
                                "\r\nContent-Length: " + std::to_string(c.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + c.body));
        bool closed = false;
        const std::string reply = client.ReceiveUntilClosed(10, closed);
        EXPECT_EQ(FinalStatus(reply), c.status) << reply.substr(0, 200);
        EXPECT_TRUE(closed);
    }
}

TEST_F(WebFramingTest, PlainChunkedAndContinuedBodiesAreServedOnAKeptConnection)
{
    RestartWithACamera();  // the camera controls answer
    const std::string station = "127.0.0.1:" + std::to_string(port);
    RawConnection client(port);
    ASSERT_TRUE(client.Send(ChunkedPost("3;name=value\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", station) +
                            PostWithLength("4", station) + "wxyz" + kSmuggled));
    const std::string replies = client.ReceiveUntil("camnum");
    EXPECT_EQ(Replies(replies), 3u) << replies;
    EXPECT_EQ(FinalStatus(replies), 200);
    EXPECT_EQ(replies.find("HTTP/1.1 4"), std::string::npos) << replies;

    // A client that waits to be asked for its body.
    RawConnection waiting(port);
    ASSERT_TRUE(waiting.Send("POST /cam/0/gain/3 HTTP/1.1\r\nHost: " + station +
                             "\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(waiting.ReceiveUntil("100 Continue", 3).find("100 Continue"), std::string::npos);
    ASSERT_TRUE(waiting.Send("hello"));
    bool closed = false;
    const std::string reply = waiting.ReceiveUntilClosed(5, closed);
    EXPECT_EQ(FinalStatus(reply), 200);
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << "a second interim reply";
}

// Bodies HTTP/1.1 frames plainly: none at all when nothing declares one, and
// a chunked body with trailer fields. Each is served, and so is the request
// after it on the same connection.
TEST_F(WebFramingTest, EmptyBodiesAndTrailersAreServedOnAKeptConnection)
{
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"POST without length or body", "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"DELETE without length or body", "DELETE /meteor/del/12345 HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"chunked with a trailer", ChunkedPost("3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n")},
        {"chunked with trailers only", ChunkedPost("0\r\nX-T: 1\r\nX-U: " + std::string(3000, 'u') + "\r\n\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client(port);
        ASSERT_TRUE(client.Send(c.request + kSmuggled));
        const std::string replies = client.ReceiveUntil("camnum", 5);
        EXPECT_EQ(Replies(replies), 2u) << replies;
        EXPECT_EQ(replies.find("HTTP/1.1 400"), std::string::npos) << replies;
        EXPECT_NE(replies.find("camnum"), std::string::npos);
        EXPECT_FALSE(client.ClosedByServer());
    }
}

// A client that sends its requests and at once shuts its sending side:
// every request that arrived whole is answered before the close.
TEST_F(WebFramingTest, PipelinedRequestsBeforeAHalfCloseAreAllAnswered)
{
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        RawConnection client(port);
        ASSERT_TRUE(client.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n" + kSmuggled));
        ASSERT_TRUE(client.ShutdownSending());
        bool closed = false;
        const std::string replies = client.ReceiveUntilClosed(5, closed);
        EXPECT_EQ(Replies(replies), 2u) << replies;
        EXPECT_NE(replies.find("<html>front</html>"), std::string::npos);
        EXPECT_NE(replies.find("camnum"), std::string::npos);
        EXPECT_TRUE(closed);
    }
}

// Eight clients that send a body a byte a second and eight that read a
// 3 MB reply a byte a second hold every worker the library would have; the
// state still answers at once throughout.
TEST_F(WebFramingTest, SlowBodiesAndSlowReadersLeaveTheStateFree)
{
    WriteFile(fs::path(webRoot) / "big.bin", std::string(3 << 20, 'z'));
    const size_t kEach = 8;
    std::vector<RawConnection> senders, readers;
    for (size_t i = 0; i < kEach; ++i) {
        senders.emplace_back(port);
        ASSERT_TRUE(senders.back().Send(PostWithLength("60000")));
        readers.emplace_back(port, 4096);
        ASSERT_TRUE(readers.back().Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        while (!done) {
            for (auto& c : senders)
                c.Send("x");
            for (auto& c : readers)
                c.ReadSome(1);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const StateProbes probes = ProbeState(std::chrono::seconds(6), 10);
    done = true;
    dribble.join();
    EXPECT_EQ(probes.failures, 0) << "of " << probes.count;
    // Well under a second on an idle machine; the bound leaves room for a loaded one.
    EXPECT_LT(probes.slowest, std::chrono::seconds(3));
    // The slow readers are still being served.
    for (auto& c : readers)
        EXPECT_FALSE(c.ClosedByServer());
}

// Twenty-four clients reading a 20 MB file at 10 KB/s through small
// receive buffers: were each reply held whole or written by its worker,
// they would take every worker. The file is read as they take it, the state
// answers at once throughout, and they keep being served.
TEST_F(WebFramingTest, TwentyFourSlowReadersOfALargeFileLeaveTheStateFree)
{
    const size_t size = 20 << 20;
    WriteFile(fs::path(webRoot) / "clip.mp4", std::string(size, 'c'));
    std::vector<RawConnection> readers;
    for (int i = 0; i < 24; ++i) {
        readers.emplace_back(port, 4096);
        ASSERT_TRUE(readers.back().Send("GET /clip.mp4 HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    std::atomic<bool> done{false};
    std::vector<size_t> got(readers.size());
    std::thread dribble([&] {
        while (!done) {
            for (size_t i = 0; i < readers.size(); ++i)
                got[i] += static_cast<size_t>(std::max(readers[i].ReadSome(1024), 0L));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const StateProbes probes = ProbeState(std::chrono::seconds(5), 3);
    done = true;
    dribble.join();
    EXPECT_EQ(probes.failures, 0) << "of " << probes.count;
    // Milliseconds on an idle machine; the bound leaves room for a loaded one.
    EXPECT_LT(probes.slowest, std::chrono::seconds(2));
    for (size_t i = 0; i < readers.size(); ++i) {
        EXPECT_GT(got[i], 0u) << "reader " << i;
        EXPECT_FALSE(readers[i].ClosedByServer()) << "reader " << i;
    }
}

// A large file read in pieces is the same file, whole, in ranges and for HEAD.
TEST_F(WebFramingTest, LargeFileReadInPiecesArrivesWhole)
{
    std::string content(3 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    WriteFile(fs::path(webRoot) / "clip.bin", content);
    httplib::Client client = Client();
    const auto whole = client.Get("/clip.bin");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == content) << whole->body.size() << " bytes";
    const auto part = client.Get("/clip.bin", {{"Range", "bytes=1048570-1048589"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, content.substr(1048570, 20));
    const auto rest = client.Get("/clip.bin", {{"Range", "bytes=100-"}});
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 206);
    EXPECT_EQ(rest->get_header_value("Content-Range"), "bytes 100-" + std::to_string(content.size() - 1) + "/" +
                                                           std::to_string(content.size()));
    EXPECT_TRUE(rest->body == content.substr(100)) << rest->body.size() << " bytes";
    const auto head = client.Head("/clip.bin");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(head->body.empty());
}

// A sparse file of `size` bytes in the web root: large, and never in
// memory (or on disk) as a whole.
void WriteSparseFile(const fs::path& path, uintmax_t size)
{
    WriteFile(path, "");
    fs::resize_file(path, size);
}

constexpr uintmax_t kLargeFileBytes = uintmax_t{100} << 20;
constexpr int64_t kHeldReplyBound = int64_t{64} << 20;

// Forty clients ask for a 100 MB file of the web root and read nothing: each
// holds a piece of the file, not the file, and the state answers at once.
TEST_F(WebFramingTest, FortyClientsThatReadNothingOfALargeFileStayWithinTheHeldBound)
{
    WriteSparseFile(fs::path(webRoot) / "big.bin", kLargeFileBytes);
    std::vector<RawConnection> stalled;
    StateProbes probes;
    const int64_t growth = PeakResidentGrowth([&] {
        for (int i = 0; i < 40; ++i) {
            stalled.emplace_back(port, 4096);
            ASSERT_TRUE(stalled.back().Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        probes = ProbeState(std::chrono::seconds(3), 3);
    });
    if (growth < 0)
        GTEST_SKIP() << "the kernel does not let the peak resident size be reset";
    std::cout << "resident growth " << growth / 1024 / 1024 << " MiB\n";
    EXPECT_LT(growth, kHeldReplyBound);
    EXPECT_EQ(probes.failures, 0) << "of " << probes.count;
    // Workers held by the stalled readers would fail the probes; a sanitized
    // build on a loaded machine takes about a second for its own turn.
    EXPECT_LT(probes.slowest, std::chrono::seconds(3));
    for (size_t i = 0; i < stalled.size(); ++i)
        EXPECT_NE(stalled[i].ReceiveUntil("\r\n\r\n", 1).find("HTTP/1.1 200 OK"), std::string::npos) << i;
}

// Sixteen clients at once ask for the first hundred bytes of a 100 MB file,
// then sixteen for its head: none of them reads the file.
TEST_F(WebFramingTest, RangesAndHeadsOfALargeFileDoNotReadIt)
{
    WriteSparseFile(fs::path(webRoot) / "big.bin", kLargeFileBytes);
    const struct {
        const char* name;
        const char* request;
        int status;
        std::string length;
    } cases[] = {
        {"range", "GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-99\r\nConnection: close\r\n\r\n", 206,
         "100"},
        {"head", "HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", 200, std::to_string(kLargeFileBytes)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> replies(16);
        const int64_t growth = PeakResidentGrowth([&] {
            std::vector<std::thread> clients;
            for (auto& reply : replies)
                clients.emplace_back([&] { RawRequest(port, c.request, &reply); });
            for (auto& client : clients)
                client.join();
        });
        if (growth < 0)
            GTEST_SKIP() << "the kernel does not let the peak resident size be reset";
        std::cout << c.name << ": resident growth " << growth / 1024 / 1024 << " MiB\n";
        EXPECT_LT(growth, kHeldReplyBound);
        for (const std::string& reply : replies) {
            EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply.substr(0, 200);
            EXPECT_NE(reply.find("Content-Length: " + c.length + "\r\n"), std::string::npos) << reply.substr(0, 200);
        }
    }
}

// The guarded server on its own, with short time bounds and small socket
// buffers (unless `sendBuffer` is 0: the kernel's own, which grow to
// megabytes), so that a reply stays mostly with the server while it is taken.
class GuardedServer {
public:
    // `routes` adds routes of the test's own before the server starts.
    explicit GuardedServer(const ConnectionLimits& limits, int sendBuffer = 16 * 1024,
                           const std::function<void(GuardedHttpServer&)>& routes = nullptr)
        : server(limits)
    {
        if (routes)
            routes(server);
        server.set_socket_options([sendBuffer](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (sendBuffer > 0)
                setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        });
        server.Get("/reply/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1].str()), 'r'), "application/octet-stream");
        });
        server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
        // The fields as a handler sees them, one "name=value" line each.
        server.Get("/fields", [](const httplib::Request& req, httplib::Response& res) {
            std::string fields;
            for (const auto& [name, value] : req.headers)
                fields += name + "=" + value + "\n";
            res.set_content(fields, "text/plain");
        });
        port = server.bind_to_any_port("127.0.0.1");
        server.Open();
        listener_ = std::thread([this] {
            server.listen_after_bind();
            done_ = true;
        });
    }
    ~GuardedServer()
    {
        while (!done_) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        listener_.join();
        server.Close();
    }

    httplib::Client Client() const
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        return client;
    }

    // How long a small request takes to be answered; max() when it fails.
    Clock::duration HelloTakes() const
    {
        const auto start = Clock::now();
        const auto res = Client().Get("/hello");
        return res && res->body == "hi" ? Clock::now() - start : Clock::duration::max();
    }

    GuardedHttpServer server;
    int port = -1;

private:
    std::atomic<bool> done_{false};
    std::thread listener_;
};

ConnectionLimits ShortLimits()
{
    ConnectionLimits limits;
    limits.workers = 1;
    limits.receiveDeadline = std::chrono::milliseconds(1000);
    limits.sendInterval = std::chrono::milliseconds(1000);
    limits.minSendBytes = 64 * 1024;
    return limits;
}

// A client with a small receive buffer that has asked for a reply of `size` bytes.
RawConnection AskForReply(int port, size_t size)
{
    RawConnection client(port, 16 * 1024);
    client.Send("GET /reply/" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return client;
}

TEST(GuardedServerTest, SteadySlowDownloadOutlastsTheRequestDeadline)
{
    GuardedServer s(ShortLimits());
    ASSERT_GT(s.port, 0);
    // 1 MB at about 320 KB/s: three times the receive deadline.
    const size_t size = 1 << 20;
    RawConnection client = AskForReply(s.port, size);
    const auto start = Clock::now();
    const size_t got = ReadSlowly(client, size, 32 * 1024, std::chrono::seconds(30));
    EXPECT_GT(got, size) << "cut after " << std::chrono::duration<double>(Clock::now() - start).count() << " s";
    EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(2000));
}

TEST(GuardedServerTest, StalledReaderIsCutOffAndHoldsNoWorker)
{
    GuardedServer s(ShortLimits());
    ASSERT_GT(s.port, 0);
    const size_t size = 4 << 20;
    RawConnection stalled = AskForReply(s.port, size);
    // The only worker is free for others at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(s.HelloTakes(), std::chrono::seconds(2));
    // After a few intervals without progress the reply is cut.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_LT(ReadSlowly(stalled, size, 1 << 20, std::chrono::seconds(10)), size);
}

TEST(GuardedServerTest, ReplyBeyondThePendingBoundIsWrittenByItsWorker)
{
    ConnectionLimits limits = ShortLimits();
    limits.maxPendingReplyBytes = 0;
    // One of two may write its own reply; a single worker never does.
    limits.workers = 2;
    GuardedServer s(limits);
    ASSERT_GT(s.port, 0);
    const auto res = s.Client().Get("/reply/3000000");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, std::string(3000000, 'r'));
}

// With the kernel's own buffers, the socket takes megabytes at once and
// reports room only after a third of that has gone: counted by what is
// handed to it, a client reading steadily at twenty times the minimum rate
// looked stalled. What the client takes is what counts; a client that takes
// nothing is still cut off.
TEST(GuardedServerTest, SteadyReaderWithTheKernelsBuffersGetsTheWholeReply)
{
    ConnectionLimits limits = ShortLimits();
    limits.sendInterval = std::chrono::milliseconds(500);
    limits.minSendBytes = 16 * 1024;
    GuardedServer s(limits, 0);
    ASSERT_GT(s.port, 0);
    const size_t size = 8 << 20;
    const std::string request = "GET /reply/" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    RawConnection steady(s.port);
    RawConnection stalled(s.port);
    ASSERT_TRUE(steady.Send(request));
    ASSERT_TRUE(stalled.Send(request));
    const auto start = Clock::now();
    // About 1.3 MB/s: some six seconds.
    const size_t got = ReadAtRate(steady, size, 1300 * 1024, std::chrono::seconds(30));
    EXPECT_GT(got, size) << "cut after " << std::chrono::duration<double>(Clock::now() - start).count() << " s";
    // Cut long since: only what its buffer held has come.
    EXPECT_LT(ReadSlowly(stalled, size, 1 << 20, std::chrono::seconds(10)), size);
}

// Over the bound of held reply bytes, workers write their own replies to
// stalled clients only while half of them stay free for other requests.
TEST(GuardedServerTest, WorkersWritingToSlowReadersLeaveOthersFree)
{
    ConnectionLimits limits = ShortLimits();
    limits.workers = 2;
    limits.maxPendingReplyBytes = 0;
    limits.sendInterval = std::chrono::milliseconds(10000);
    limits.minSendBytes = 16 * 1024;
    GuardedServer s(limits);
    ASSERT_GT(s.port, 0);
    std::vector<RawConnection> stalled;
    for (int i = 0; i < 3; ++i)
        stalled.push_back(AskForReply(s.port, 4 << 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(s.HelloTakes(), std::chrono::seconds(2));
}

// Clients that read nothing of replies far larger than their sockets take:
// the bytes held for them stay within the bound whatever the workers are
// doing. A reply that would pass it is written by its worker while half
// the workers stay free, else refused with 503 and its connection closed;
// a small request is still answered at once.
TEST(GuardedServerTest, HeldRepliesStayWithinTheirBound)
{
    ConnectionLimits limits = ShortLimits();
    limits.workers = 4;
    limits.maxPendingReplyBytes = 8 << 20;
    limits.sendInterval = std::chrono::milliseconds(10000);
    limits.minSendBytes = 16 * 1024;
    GuardedServer s(limits);
    ASSERT_GT(s.port, 0);
    std::vector<RawConnection> stalled;
    for (int i = 0; i < 12; ++i) {
        stalled.push_back(AskForReply(s.port, 3 << 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(s.server.HeldReplyBytes(), limits.maxPendingReplyBytes);
    // Workers held by the stalled replies would keep it for their 10 s.
    EXPECT_LT(s.HelloTakes(), std::chrono::seconds(3));
    size_t refused = 0;
    for (auto& client : stalled) {
        if (client.ReceiveUntil("\r\n\r\n", 1).rfind("HTTP/1.1 503", 0) == 0) {
            ++refused;
            bool closed = false;
            client.ReceiveUntilClosed(3, closed);
            EXPECT_TRUE(closed);
        }
    }
    // 36 MB asked: 8 MB held at most, two replies written by their workers.
    EXPECT_GE(refused, 6u);
}

// A reply refused for the bound of held bytes leaves a warning line, as one
// refused for want of a connection does: the first at once, then at most
// one a second with the count since the last.
TEST(GuardedServerTest, RepliesRefusedForTheHeldBoundAreLoggedOnceASecond)
{
    ConnectionLimits limits = ShortLimits();
    limits.maxPendingReplyBytes = 0;  // and one worker, which never writes its own reply
    LogCapture log;
    GuardedServer s(limits);
    ASSERT_GT(s.port, 0);
    const auto refused = [&s] {
        RawConnection client = AskForReply(s.port, 4 << 20);
        return client.ReceiveUntil("\r\n\r\n", 10).rfind("HTTP/1.1 503", 0) == 0;
    };
    // Three refusals at once, then one more past the second.
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(refused());
    const bool withinASecond = Clock::now() - start < std::chrono::milliseconds(900);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(refused());
    std::vector<size_t> counts;
    for (const std::string& text : log.Texts(spdlog::level::warn)) {
        const size_t at = text.find(" request(s) answered 503");
        if (at == std::string::npos)
            continue;
        EXPECT_NE(text.find("held"), std::string::npos) << text;
        counts.push_back(std::stoul(text.substr(text.rfind(' ', at - 1) + 1)));
    }
    ASSERT_FALSE(counts.empty());
    // The first is logged at once; every one is counted in some line.
    EXPECT_EQ(counts.front(), 1u);
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), size_t{0}), 4u);
    if (withinASecond) {
        EXPECT_EQ(counts, (std::vector<size_t>{1, 3}));
    }
}

// Eight stalled readers of a 20 MB file of a served folder: each holds a
// piece of it at most, not the file.
TEST(GuardedServerTest, StalledReadersOfALargeFileHoldAPieceEach)
{
    ConnectionLimits limits = ShortLimits();
    limits.sendInterval = std::chrono::milliseconds(10000);
    GuardedServer s(limits);
    ASSERT_GT(s.port, 0);
    TempDir folder;
    WriteFile(folder / "clip.mp4", std::string(20 << 20, 'c'));
    ASSERT_TRUE(s.server.ServeFolder("/", folder.Path().string()));
    std::vector<RawConnection> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.emplace_back(s.port, 4096);
        ASSERT_TRUE(stalled.back().Send("GET /clip.mp4 HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(s.server.HeldReplyBytes(), 8u * 256 * 1024);
    EXPECT_LT(s.HelloTakes(), std::chrono::seconds(2));
}

// The library percent-decodes every value it reads and drops a field with
// an empty value: a handler would see a line break the head never had, a
// Host the head never named, and miss a field the head had. Handlers see
// each field as the head has it.
TEST(GuardedServerTest, HandlersSeeEachFieldAsTheHeadHasIt)
{
    GuardedServer s(ShortLimits());
    ASSERT_GT(s.port, 0);
    std::string reply;
    ASSERT_EQ(RawRequest(s.port,
                         "GET /fields HTTP/1.1\r\nHost: 127.0.0.1%3A8080\r\nX-V: %0d%0aX-Injected: 1\r\n"
                         "X-E:\r\nX-P: 100% %25 %u0041 %\r\nX-Blank:  \t \r\nConnection: close\r\n\r\n",
                         &reply),
              200)
        << reply;
    const std::string fields = reply.substr(reply.find("\r\n\r\n") + 4);
    for (const char* line : {"Host=127.0.0.1%3A8080\n", "X-V=%0d%0aX-Injected: 1\n", "X-E=\n",
                             "X-P=100% %25 %u0041 %\n", "X-Blank=\n"}) {
        EXPECT_NE(fields.find(line), std::string::npos) << line << " in\n" << fields;
    }
    EXPECT_EQ(fields.find("X-Injected="), std::string::npos) << fields;
    EXPECT_EQ(fields.find('\r'), std::string::npos) << fields;
}

TEST(GuardedServerTest, IncompleteRequestsHoldNoWorker)
{
    // A deadline long enough that a request held up by the incomplete ones
    // (their worker freed only at their deadline) stands far from one a
    // loaded machine merely slows.
    ConnectionLimits limits = ShortLimits();
    limits.receiveDeadline = std::chrono::milliseconds(6000);
    GuardedServer s(limits);
    ASSERT_GT(s.port, 0);
    RawConnection head(s.port);
    ASSERT_TRUE(head.Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
    RawConnection body(s.port);
    ASSERT_TRUE(body.Send(PostWithLength("10") + "abc"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(s.HelloTakes(), std::chrono::seconds(3));
}

// Every request that reaches the server is answered, however busy it is.
// A route whose reply body the poll loop makes, first holding the loop up
// (as a slow disk or a machine at a load of twenty would), and a route that
// holds its worker until released.
class BusyServer {
public:
    explicit BusyServer(ConnectionLimits limits)
        : s(limits, 16 * 1024, [this](GuardedHttpServer& server) {
              server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
                  res.set_content_provider(2, "text/plain", [this](size_t, size_t, httplib::DataSink& sink) {
                      stalled = true;
                      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                      return sink.write("ok", 2);
                  });
              });
              // Holds the poll loop until the test lets it go.
              server.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
                  res.set_content_provider(2, "text/plain", [this](size_t, size_t, httplib::DataSink& sink) {
                      held = true;
                      for (int i = 0; i < 3000 && !unhold; ++i)
                          std::this_thread::sleep_for(std::chrono::milliseconds(10));
                      return sink.write("ok", 2);
                  });
              });
              server.Get("/block", [this](const httplib::Request&, httplib::Response& res) {
                  blocked = true;
                  for (int i = 0; i < 1000 && !release; ++i)
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  res.set_content("done", "text/plain");
              });
          })
    {
    }
    ~BusyServer() { release = unhold = true; }

    std::atomic<bool> stalled{false}, blocked{false}, release{false}, held{false}, unhold{false};
    GuardedServer s;
};

const std::string kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

// A kept-alive client that sends its next request well within the idle
// time-out, while the poll loop is held up past it: the request is served,
// not taken for an idle connection and closed.
TEST(GuardedServerTest, RequestOnAKeptConnectionIsServedWhenThePollLoopIsLate)
{
    ConnectionLimits limits = ShortLimits();
    limits.workers = 2;
    limits.idleTimeout = std::chrono::milliseconds(500);
    BusyServer b(limits);
    ASSERT_GT(b.s.port, 0);
    RawConnection kept(b.s.port);
    ASSERT_TRUE(kept.Send(kHello));
    ASSERT_NE(kept.ReceiveUntil("hi", 5).find("hi"), std::string::npos);
    RawConnection staller(b.s.port);
    ASSERT_TRUE(staller.Send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(WaitFor([&] { return b.stalled.load(); }));
    ASSERT_TRUE(kept.Send(kHello));
    const std::string reply = kept.ReceiveUntil("hi", 10);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(staller.ReceiveUntil("ok", 10).find("ok"), std::string::npos);
}

// With every connection taken by requests in work, a new client's request
// and one still arriving when its connection must go are each answered
// with a 503 and a log line, not met by a closed connection.
TEST(GuardedServerTest, RequestsBeyondAFullServerAreAnswered503)
{
    ConnectionLimits limits = ShortLimits();
    limits.maxConnections = 2;
    LogCapture log;
    BusyServer b(limits);
    ASSERT_GT(b.s.port, 0);
    RawConnection working(b.s.port);
    ASSERT_TRUE(working.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(WaitFor([&] { return b.blocked.load(); }));
    // Half a request: the connection that has waited longest for its request.
    RawConnection arriving(b.s.port);
    ASSERT_TRUE(arriving.Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Its place goes to a whole request.
    RawConnection whole(b.s.port);
    ASSERT_TRUE(whole.Send(kHello));
    const std::string first = arriving.ReceiveUntil("\r\n\r\n", 5);
    EXPECT_EQ(first.rfind("HTTP/1.1 503", 0), 0u) << first;
    // It waits for the one worker, and no connection can go now: the next
    // is answered 503.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawConnection refused(b.s.port);
    ASSERT_TRUE(refused.Send(kHello));
    const std::string second = refused.ReceiveUntil("\r\n\r\n", 5);
    EXPECT_EQ(second.rfind("HTTP/1.1 503", 0), 0u) << second;
    b.release = true;
    EXPECT_NE(working.ReceiveUntil("done", 10).find("done"), std::string::npos);
    EXPECT_NE(whole.ReceiveUntil("hi", 10).find("hi"), std::string::npos);
    EXPECT_TRUE(log.ContainsFragment("503"));
}

// While every worker is held, whole requests wait for one at most the
// queue's bound: each is then answered 503 (with a log line) and its
// connection closed, rather than left without a reply for as long as the
// workers are held. Once a worker is free, requests are served again.
TEST(GuardedServerTest, RequestsWaitingForAWorkerAreAnswered503WithinTheBound)
{
    ConnectionLimits limits = ShortLimits();
    limits.queueWait = std::chrono::milliseconds(1000);
    LogCapture log;
    BusyServer b(limits);
    ASSERT_GT(b.s.port, 0);
    RawConnection working(b.s.port);
    ASSERT_TRUE(working.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(WaitFor([&] { return b.blocked.load(); }));
    std::vector<RawConnection> queued;
    const auto sent = Clock::now();
    for (int i = 0; i < 6; ++i) {
        queued.emplace_back(b.s.port);
        ASSERT_TRUE(queued.back().Send(kHello));
    }
    for (size_t i = 0; i < queued.size(); ++i) {
        SCOPED_TRACE(i);
        // The worker is held for ten seconds: a reply within them is the queue's.
        const std::string reply = queued[i].ReceiveUntil("\r\n\r\n", 8);
        EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
        EXPECT_GE(Clock::now() - sent, limits.queueWait);
        bool closed = false;
        queued[i].ReceiveUntilClosed(5, closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(log.ContainsFragment("every worker busy"));
    b.release = true;
    EXPECT_NE(working.ReceiveUntil("done", 10).find("done"), std::string::npos);
    EXPECT_LT(b.s.HelloTakes(), std::chrono::seconds(5));
}

// A client turned away with a 503 while it is still sending its request
// (a new connection to a full server, and one whose request was still
// arriving when its place was needed) can send the rest and read the 503:
// the server reads and drops what comes until the client closes, rather
// than closing at once and resetting the connection under it, when a client
// may lose the reply in the reset or stop at the failed send.
TEST(GuardedServerTest, ClientsTurnedAwayWhileSendingAreNotReset)
{
    const std::string body(60000, 'b');
    const std::string head =
        "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    for (const bool arriving : {false, true}) {
        SCOPED_TRACE(arriving ? "request still arriving, its place needed" : "new connection to a full server");
        ConnectionLimits limits = ShortLimits();
        limits.maxConnections = arriving ? 2 : 1;
        limits.receiveDeadline = std::chrono::milliseconds(10000);
        LogCapture log;
        BusyServer b(limits);
        ASSERT_GT(b.s.port, 0);
        RawConnection working(b.s.port);
        ASSERT_TRUE(working.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(WaitFor([&] { return b.blocked.load(); }));
        RawConnection client(b.s.port);
        ASSERT_TRUE(client.Send(head + body.substr(0, 1000)));
        std::unique_ptr<RawConnection> newcomer;
        if (arriving) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            newcomer = std::make_unique<RawConnection>(b.s.port);
            ASSERT_TRUE(newcomer->Send(kHello));
        }
        const std::string reply = client.ReceiveUntil("\r\n\r\n", 5);
        ASSERT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
        // The rest of the body, in pieces, as a client writes it.
        for (size_t at = 1000; at < body.size(); at += 10000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(client.Send(body.substr(at, 10000))) << "at " << at << ": " << std::strerror(errno);
        }
        ASSERT_TRUE(client.ShutdownSending());
        // The connection ends with the server's close, not a reset.
        char byte = 0;
        pollfd p{client.Fd(), POLLIN, 0};
        poll(&p, 1, 5000);
        const ssize_t n = recv(client.Fd(), &byte, 1, 0);
        EXPECT_EQ(n, 0) << (n < 0 ? std::strerror(errno) : "more bytes");
        b.release = true;
        EXPECT_NE(working.ReceiveUntil("done", 10).find("done"), std::string::npos);
    }
}

// Connects to 127.0.0.1:`port` without waiting: the socket, whose connect
// may still be under way.
int StartConnect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in addr = LoopbackAddress(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the connect of `fd` has completed, waiting at most until `deadline`.
bool Connected(int fd, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) > 0) {
            int error = 0;
            socklen_t len = sizeof error;
            return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
        if (Clock::now() >= deadline)
            return false;
    }
}

// The start of what arrives on `fd` until a reply's head is whole, the
// connection ends or `deadline` passes.
std::string ReplyHead(int fd, Clock::time_point deadline)
{
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A burst of clients twenty times the connection bound while the poll loop
// is held up (as a loaded machine or a slow disk holds it, and the accept
// loop with it once a bound of new connections waits for the poll loop):
// the kernel lets every one of them in at once, and each is answered once
// the loop goes on, 503 at worst. None is dropped before the server sees it.
TEST(GuardedServerTest, BurstFarBeyondTheBoundWhileThePollLoopIsHeldIsAllAnswered)
{
    ConnectionLimits limits = ShortLimits();
    limits.maxConnections = 2;
    LogCapture log;
    BusyServer b(limits);
    ASSERT_GT(b.s.port, 0);
    RawConnection holder(b.s.port);
    ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(WaitFor([&] { return b.held.load(); }));
    constexpr int kClients = 40;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i)
        fds.push_back(StartConnect(b.s.port));
    // A loopback connect completes within its own call when the kernel lets
    // it in; a dropped one is tried again only after 1, 3, 7 s, and again
    // dropped while the loop is held.
    const auto connectBy = Clock::now() + std::chrono::seconds(10);
    std::vector<int> asked;
    for (int& fd : fds) {
        if (fd >= 0 && Connected(fd, connectBy) && send(fd, kHello.data(), kHello.size(), MSG_NOSIGNAL) > 0)
            asked.push_back(std::exchange(fd, -1));
    }
    EXPECT_EQ(asked.size(), size_t{kClients}) << "connected while the loop was held";
    b.unhold = true;
    int ok = 0;
    int busy = 0;
    const auto replyBy = Clock::now() + std::chrono::seconds(20);
    for (const int fd : asked) {
        const std::string head = ReplyHead(fd, replyBy);
        ok += head.rfind("HTTP/1.1 200", 0) == 0;
        busy += head.rfind("HTTP/1.1 503", 0) == 0;
        close(fd);
    }
    for (const int fd : fds) {
        if (fd >= 0)
            close(fd);
    }
    EXPECT_EQ(size_t(ok + busy), asked.size()) << ok << " answered 200, " << busy << " answered 503";
    EXPECT_GT(ok, 0);
    EXPECT_TRUE(log.ContainsFragment("503"));
    EXPECT_NE(holder.ReceiveUntil("ok", 10).find("ok"), std::string::npos);
}

// What one client of a burst saw of its request.
struct BurstReply {
    int sendError = 0;     // errno of a send that failed; 0 when all went out
    int receiveError = 0;  // errno of a receive that failed (a reset); 0 when none did
    std::string reply;     // what came until the reply was whole or the server closed
};

// A client of a burst: connects to 127.0.0.1:`port`, waits `delay` (a
// client still making its request), sends all of `request`, then reads the
// reply until it is whole (by its Content-Length) or the server closes.
BurstReply AskAfter(int port, std::chrono::milliseconds delay, const std::string& request)
{
    BurstReply r;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        r.sendError = errno;
        return r;
    }
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // A link of its own: what the client sends waits for the server to read
    // it, rather than all of it going to the kernel's buffers at once.
    const int sendBuffer = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const sockaddr_in addr = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        r.sendError = errno;
        close(fd);
        return r;
    }
    std::this_thread::sleep_for(delay);
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            r.sendError = n < 0 ? errno : EPIPE;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    char buf[4096];
    for (;;) {
        const size_t headEnd = r.reply.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::string key = "Content-Length: ";
            const size_t at = r.reply.find(key);
            if (at != std::string::npos && at < headEnd &&
                r.reply.size() >= headEnd + 4 + std::stoul(r.reply.substr(at + key.size()))) {
                break;
            }
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            r.receiveError = errno;
        }
        if (n <= 0) {
            break;
        }
        r.reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return r;
}

// A burst of clients four times the connection bound: whether each sends
// its request at once or only 10 to 100 ms after connecting (a connection
// that has had no time to send its head is not idle), every one is
// answered 200 or 503, none meets a closed connection. A client that posts
// a body of 1 MB to a server whose every place is busy sends all of it and
// reads its 503: it is not reset first.
TEST(GuardedServerTest, EveryClientOfABurstBeyondTheBoundIsAnswered)
{
    const std::string upload(1 << 20, 'u');
    const struct {
        const char* name;
        int minDelayMs, maxDelayMs;
        bool busy;  // every place taken by a request in work
        std::string request;
    } cases[] = {
        {"sending at once", 0, 0, false, kHello},
        {"sending 10 to 100 ms after connecting", 10, 100, false, kHello},
        {"posting 1 MB while every place is busy", 0, 0, true,
         "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionLimits limits = ShortLimits();
        limits.maxConnections = c.busy ? 4 : 16;
        limits.workers = 4;
        LogCapture log;
        BusyServer b(limits);
        ASSERT_GT(b.s.port, 0);
        std::vector<RawConnection> working;
        if (c.busy) {
            for (size_t i = 0; i < limits.maxConnections; ++i) {
                working.emplace_back(b.s.port);
                ASSERT_TRUE(working.back().Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
            }
            ASSERT_TRUE(WaitFor([&] { return b.blocked.load(); }));
        }
        const size_t clients = c.busy ? 20 : 4 * limits.maxConnections;
        std::vector<BurstReply> replies(clients);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < clients; ++i) {
            const auto delay = std::chrono::milliseconds(
                c.minDelayMs + static_cast<int>(i) * (c.maxDelayMs - c.minDelayMs) / static_cast<int>(clients));
            threads.emplace_back([&, i, delay] { replies[i] = AskAfter(b.s.port, delay, c.request); });
        }
        for (auto& t : threads)
            t.join();
        size_t ok = 0;
        size_t busy = 0;
        for (size_t i = 0; i < clients; ++i) {
            const BurstReply& r = replies[i];
            const int status = FinalStatus(r.reply);
            ok += status == 200;
            busy += status == 503;
            EXPECT_TRUE(status == 503 || (status == 200 && !c.busy))
                << "client " << i << ": " << (r.reply.empty() ? "closed without a byte" : r.reply.substr(0, 40));
            EXPECT_EQ(r.sendError, 0) << "client " << i << ": " << std::strerror(r.sendError);
            EXPECT_EQ(r.receiveError, 0) << "client " << i << ": " << std::strerror(r.receiveError);
        }
        std::cout << c.name << ": " << ok << " answered 200, " << busy << " answered 503 of " << clients << "\n";
        b.release = true;
        for (auto& w : working)
            EXPECT_NE(w.ReceiveUntil("done", 10).find("done"), std::string::npos);
    }
}

// Requests a second a crowd of `clients` keep-alive clients asking for a
// small reply gets answered 200 in `span`; no request may meet a closed
// connection or a reply cut short.
double CrowdRate(int port, size_t clients, std::chrono::milliseconds span)
{
    std::atomic<int> counts[4] = {};
    const auto end = Clock::now() + span;
    std::vector<std::thread> threads;
    for (size_t c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            KeepAliveClient client(port);
            while (Clock::now() < end)
                ++counts[static_cast<int>(client.Get("/hello"))];
        });
    }
    for (auto& t : threads)
        t.join();
    const int answered = counts[static_cast<int>(Outcome::Answered)].load();
    std::cout << clients << " clients: " << answered << " answered, " << counts[static_cast<int>(Outcome::Busy)]
              << " busy, " << counts[static_cast<int>(Outcome::NoReply)] << " closed without a reply, "
              << counts[static_cast<int>(Outcome::Broken)] << " broken\n";
    EXPECT_EQ(counts[static_cast<int>(Outcome::NoReply)].load(), 0) << clients << " clients";
    EXPECT_EQ(counts[static_cast<int>(Outcome::Broken)].load(), 0) << clients << " clients";
    return answered / std::chrono::duration<double>(span).count();
}

// A crowd of keep-alive clients four times the connection bound: no request
// meets a closed connection (a kept-alive connection between two requests
// is not idle), and the crowd is answered at about the rate a crowd within
// the bound is.
TEST(GuardedServerTest, KeepAliveCrowdFourTimesTheBoundIsServedAsASmallOneIs)
{
    ConnectionLimits limits = ShortLimits();
    limits.maxConnections = 8;
    limits.workers = 2;
    LogCapture log;
    GuardedServer s(limits);
    ASSERT_GT(s.port, 0);
    const auto span = std::chrono::milliseconds(3000);
    const double within = CrowdRate(s.port, limits.maxConnections / 2, span);
    const double beyond = CrowdRate(s.port, 4 * limits.maxConnections, span);
    EXPECT_GT(within, 0);
    EXPECT_GT(beyond, within / 3) << beyond << " a second beyond the bound, " << within << " within it";
}

// The full-size case of a slow link: 13 MB, about the full view of an
// event with a 10 MB clip, taken at 2 Mbit/s (about 53 s). Run by hand:
// --gtest_also_run_disabled_tests --gtest_filter=*ThirteenMegabytes*
TEST_F(WebFramingTest, DISABLED_ThirteenMegabytesAtTwoMegabits)
{
    const size_t size = 13 << 20;
    WriteFile(fs::path(webRoot) / "full.bin", std::string(size, 'f'));
    RawConnection client(port, 64 * 1024);
    ASSERT_TRUE(client.Send("GET /full.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto start = Clock::now();
    const size_t got = ReadSlowly(client, size, 25 * 1024, std::chrono::seconds(120));
    EXPECT_GT(got, size);
    std::cout << got << " bytes in " << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";
}

}  // namespace
}  // namespace ov::test
