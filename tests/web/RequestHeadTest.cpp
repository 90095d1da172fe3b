// The readers of a request's bytes, as tables of heads, chunked bodies and
// Range fields: what each refuses, and the head the HTTP library is handed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/RequestHead.h"

namespace ov {
namespace {

using namespace std::string_literals;

// 65536 bytes, so the Content-Length of 65537 in the table below is the first length to be
// refused.
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxLine = 8192;

// `head` as the connection handling reads it: through the last field's
// CRLF, without the empty line.
RequestHead Read(const std::string& head)
{
    return ReadRequestHead(head, kMaxBody, kMaxLine);
}

TEST(RequestHeadTest, RefusesWhatTwoReadersCouldTakeTwoWays)
{
    // As long as the whole bound by itself, so the line that holds it, with "X: " in front, comes
    // to 8195 characters and passes the limit.
    const std::string longValue(kMaxLine, 'a');
    const struct {
        const char* name;
        // A std::string, because some rows hold a NUL. Those carry the `s` suffix, which keeps the
        // literal's full length; without it the text would stop at the NUL and the row would test
        // something else.
        std::string head;
        // 0 means the head is accepted; other values are the HTTP status to answer with: 400 for
        // malformed or ambiguous heads, 413 for a body over its bound, 415 for a content coding,
        // 431 for a line too long and 501 for an unknown transfer coding.
        int refusal;
    } cases[] = {
        {"plain", "GET /state HTTP/1.1\r\nHost: x\r\n", 0},
        {"HTTP/1.0 without Host", "GET /state HTTP/1.0\r\n", 0},
        {"no Host", "GET /state HTTP/1.1\r\n", 400},
        {"no Host, version unknown", "GET /state HTTP/2.0\r\n", 400},
        {"two Hosts", "GET /state HTTP/1.1\r\nHost: x\r\nHOST: x\r\n", 400},
        {"two Hosts over HTTP/1.0", "GET /state HTTP/1.0\r\nHost: x\r\nHost: y\r\n", 400},
        {"bare LF in a field", "GET /state HTTP/1.1\r\nHost: x\r\nX: a\nRange: bytes=0-\r\n", 400},
        {"bare LF after the request line", "GET /state HTTP/1.1\nHost: x\r\n", 400},
        {"LF first", "\nGET /state HTTP/1.1\r\nHost: x\r\n", 400},
        {"bare CR", "GET /state HTTP/1.1\r\nHost: x\rY: 1\r\n", 400},
        {"CR at the end", "GET /state HTTP/1.1\r\nHost: x\r\nX: 1\r", 400},
        {"NUL in a name", "GET /state HTTP/1.1\r\nHost: x\r\nX\0Y: 1\r\n"s, 400},
        {"NUL in the request line", "GET /\0 HTTP/1.1\r\nHost: x\r\n"s, 400},
        {"no request line end", "GET /state HTTP/1.1", 400},
        {"two words", "GET /state\r\nHost: x\r\n", 400},
        {"four words", "GET /state HTTP/1.1 x\r\nHost: x\r\n", 400},
        {"double space", "GET /state  HTTP/1.1\r\nHost: x\r\n", 400},
        {"tab", "GET\t/state HTTP/1.1\r\nHost: x\r\n", 400},
        {"empty method", " /state HTTP/1.1\r\nHost: x\r\n", 400},
        {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n", 0},
        {"relative target", "GET state HTTP/1.1\r\nHost: x\r\n", 400},
        {"authority form", "CONNECT x:80 HTTP/1.1\r\nHost: x\r\n", 400},
        {"absolute", "GET http://x:1/state HTTP/1.1\r\nHost: y\r\n", 0},
        {"absolute https in capitals", "GET HTTPS://x/ HTTP/1.1\r\nHost: y\r\n", 0},
        {"absolute with a user", "GET http://u:p@x/ HTTP/1.1\r\nHost: x\r\n", 400},
        {"absolute without host", "GET http:///state HTTP/1.1\r\nHost: x\r\n", 400},
        {"other scheme", "GET file:///etc/passwd HTTP/1.1\r\nHost: x\r\n", 400},
        {"folded line", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n", 400},
        {"blank before the colon", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length : 1\r\n", 400},
        {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nX\r\n", 400},
        {"line too long", "GET / HTTP/1.1\r\nHost: x\r\nX: " + longValue + "\r\n", 431},
        {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n", 400},
        {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n",
         400},
        {"length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n", 400},
        {"length over the bound", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n", 413},
        {"other coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", 501},
        {"GET with a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n", 400},
        {"HEAD chunked", "HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n", 400},
        {"content coding", "POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: br\r\n", 415},
        {"identity coding", "POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: Identity\r\n", 0},
        {"one empty line first", "\r\nGET /state HTTP/1.1\r\nHost: x\r\n", 0},
        {"two empty lines first", "\r\n\r\nGET /state HTTP/1.1\r\nHost: x\r\n", 400},
        {"name not a token", "GET / HTTP/1.1\r\nHost: x\r\nX(Y: 1\r\n", 400},
        {"name with a vertical tab", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length\x0b: 1\r\n", 400},
        {"name with UTF-8", "GET / HTTP/1.1\r\nHost: x\r\nX\xc3\xa9: 1\r\n", 400},
        {"name of token characters", "GET / HTTP/1.1\r\nHost: x\r\n!#$%&'*+-.^_`|~: 1\r\n", 0},
        {"control in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x0b\r\n", 400},
        {"DEL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: \x7f\r\n", 400},
        {"tab and UTF-8 in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\tb\xc3\xa9\r\n", 0},
        {"Host of a name and port", "GET / HTTP/1.1\r\nHost: st-1.example_x~:8080\r\n", 0},
        {"Host of an IPv6 address", "GET / HTTP/1.1\r\nHost: [::ffff:127.0.0.1]\r\n", 0},
        {"Host with a percent escape", "GET / HTTP/1.1\r\nHost: a%3Ab\r\n", 0},
        {"empty Host", "GET / HTTP/1.1\r\nHost: \r\n", 0},
        {"Host with a user", "GET / HTTP/1.1\r\nHost: u:p@st\r\n", 400},
        {"Host with a sign in its port", "GET / HTTP/1.1\r\nHost: st:+80\r\n", 400},
        {"Host of an asterisk", "GET / HTTP/1.1\r\nHost: *\r\n", 400},
        {"Host of an IPv6 address with junk", "GET / HTTP/1.1\r\nHost: [::1]x\r\n", 400},
        {"Host with a broken escape", "GET / HTTP/1.1\r\nHost: a%4\r\n", 400},
        {"absolute with a fragment", "GET http://st#f/state HTTP/1.1\r\nHost: st\r\n", 400},
        {"absolute with an IPv6 host", "GET http://[::1]:80/state HTTP/1.1\r\nHost: st\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(c.head).refusal, c.refusal);
    }
}

// A head ends at its first empty line however its lines end, and a CR
// that ends no line shows at once that no end will make it a head; the
// search resumed on more bytes finds the same end as one over all of them.
TEST(RequestHeadTest, FindsTheEndOfAHeadHoweverItsLinesEnd)
{
    using Kind = HeadEnd::Kind;
    const struct {
        const char* name;
        std::string in;
        // A CR as the very last byte is still Partial, since its LF may be yet to come; it becomes
        // BareCr once another byte follows it.
        Kind kind;
        // For a whole head, the offset just past its last line's ending, without the empty line:
        // 16 + 9 = 25 in the first row. For a bare CR, the offset of that CR: 14 in "CR lines",
        // right after the 14 characters of the request line.
        size_t lines;
        // The offset just past the empty line, where a body would start: 25 + 2 = 27 when that
        // line is a CRLF, one more than `lines` when it is a lone LF. It stays 0 unless the head
        // is whole.
        size_t end;
    } cases[] = {
        {"CRLF", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Kind::Whole, 25, 27},
        {"LF LF", "GET / HTTP/1.1\nHost: x\n\n", Kind::Whole, 23, 24},
        {"CRLF LF", "GET / HTTP/1.1\r\nHost: x\r\n\n", Kind::Whole, 25, 26},
        {"LF CRLF", "GET / HTTP/1.1\r\nHost: x\n\r\n", Kind::Whole, 24, 26},
        {"request line alone", "GET / HTTP/1.0\n\n", Kind::Whole, 15, 16},
        {"body after the head", "POST / HTTP/1.1\r\n\r\nab\n\n", Kind::Whole, 17, 19},
        {"empty line first", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", Kind::Whole, 27, 29},
        {"two empty lines", "\r\n\r\nGET", Kind::Whole, 2, 4},
        {"not yet ended", "GET / HTTP/1.1\r\nHost: x\r\n", Kind::Partial, 0, 0},
        {"LF, CR to come", "GET / HTTP/1.1\r\nHost: x\n\r", Kind::Partial, 0, 0},
        {"CR last", "GET / HTTP/1.1\r", Kind::Partial, 0, 0},
        {"CR lines", "GET / HTTP/1.1\rHost: x\r\r", Kind::BareCr, 14, 0},
        {"CR CR LF", "GET / HTTP/1.1\r\nHost: x\r\r\n", Kind::BareCr, 23, 0},
        {"CR in a line", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", Kind::BareCr, 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeadEnd whole = FindHeadEnd(c.in, 0);
        EXPECT_EQ(whole.kind, c.kind);
        EXPECT_EQ(whole.lines, c.lines);
        EXPECT_EQ(whole.end, c.end);
        // The same, found a byte at a time as it arrives.
        HeadEnd found;
        size_t scanned = 0;
        // Depends on a fresh HeadEnd being Partial, or the loop would never start. It stops at the
        // first verdict, so bytes of a body after the head are not searched.
        for (size_t size = 1; size <= c.in.size() && found.kind == Kind::Partial; ++size) {
            // The line ends that close a head can arrive split over two calls, so each search
            // steps back a few bytes over what was already scanned; starting right at `scanned`
            // could miss an end whose first half came earlier. The test before the subtraction
            // keeps the unsigned value from wrapping on the first bytes.
            const size_t from = scanned >= kHeadEndOverlap ? scanned - kHeadEndOverlap : 0;
            // The view always starts at the buffer's first byte and only `from` moves, so the
            // offsets found can be compared directly with those of the single search.
            found = FindHeadEnd(std::string_view(c.in).substr(0, size), from);
            scanned = size;
        }
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(found.lines, c.lines);
        EXPECT_EQ(found.end, c.end);
    }
}

TEST(RequestHeadTest, ReadsTheBodyFraming)
{
    // Field names and the coding's name match in any case. The string built from the literal is
    // gone once this statement ends, so only flags and numbers are read from the head afterwards.
    const RequestHead chunked =
        Read("POST /x HTTP/1.1\r\nHost: x\r\ntransfer-encoding: Chunked\r\nExpect: 100-continue\r\n");
    EXPECT_TRUE(chunked.chunked);
    EXPECT_TRUE(chunked.declared);
    EXPECT_TRUE(chunked.expectContinue);
    // Blanks around the value are dropped before the number is read.
    const RequestHead sized = Read("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length:  42 \r\n");
    EXPECT_EQ(sized.length, 42u);
    EXPECT_TRUE(sized.declared);
    EXPECT_FALSE(sized.chunked);
    // No length and no coding means no body was declared, which is not the same as a declared
    // length of 0; the head for the library then gets a Content-Length: 0 of its own, as the next
    // test shows.
    EXPECT_FALSE(Read("DELETE /x HTTP/1.1\r\nHost: x\r\n").declared);
}

// The library reads exactly the fields read here, and the Range it must not
// act on is given back apart.
TEST(RequestHeadTest, LibraryGetsTheHeadAsRead)
{
    const struct {
        const char* name;
        std::string head;
        // The exact text handed over. Values are trimmed and Expect is gone. An absolute target is
        // cut to its path, or to "/" when it has none, and its host replaces the Host field. An
        // undeclared body gets Content-Length: 0. All Connection fields shrink to at most one at
        // the end, where close beats keep-alive and other tokens vanish.
        std::string library;
        // Set only for a single Range without If-Range. Accept-Encoding is then left out of the
        // library's text as well; when the Range is discarded instead, as with two of them,
        // Accept-Encoding stays. In neither case does the library see a Range.
        std::optional<std::string> range;
    } cases[] = {
        {"no body declared", "GET /state HTTP/1.1\r\nHost: x\r\nX-A:  a b \r\n",
         "GET /state HTTP/1.1\r\nHost: x\r\nX-A: a b\r\nContent-Length: 0\r\n\r\n", std::nullopt},
        {"body declared, Expect gone", "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n",
         "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", std::nullopt},
        {"Range given back without Accept-Encoding",
         "GET /f HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nRange: bytes=0-1\r\n",
         "GET /f HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "bytes=0-1"},
        {"two Ranges: none",
         "GET /f HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n",
         "GET /f HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", std::nullopt},
        {"If-Range: no Range", "GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\nIf-Range: \"a\"\r\n",
         "GET /f HTTP/1.1\r\nHost: x\r\nIf-Range: \"a\"\r\nContent-Length: 0\r\n\r\n", std::nullopt},
        {"absolute target", "GET http://h:8/s?q=1 HTTP/1.1\r\nHost: other\r\n",
         "GET /s?q=1 HTTP/1.1\r\nHost: h:8\r\nContent-Length: 0\r\n\r\n", std::nullopt},
        {"absolute without a path", "GET http://h?q HTTP/1.0\r\n",
         "GET /?q HTTP/1.0\r\nHost: h\r\nContent-Length: 0\r\n\r\n", std::nullopt},
        {"keep-alive in any case", "GET / HTTP/1.0\r\nConnection: foo, KEEP-alive\r\n",
         "GET / HTTP/1.0\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n", std::nullopt},
        {"close wins", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nconnection: Close\r\n",
         "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", std::nullopt},
        {"other Connection tokens", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n",
         "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestHead head = Read(c.head);
        // The rows below this point compare converted text, which only an accepted head can give,
        // so a refusal ends the test here.
        ASSERT_EQ(head.refusal, 0);
        const LibraryHead library = HeadForTheLibrary(head);
        EXPECT_EQ(library.text, c.library);
        EXPECT_EQ(library.range, c.range);
        // What the library is handed reads the same again.
        const std::string handed = library.text.substr(0, library.text.size() - kCrLf.size());
        const RequestHead again = Read(handed);
        EXPECT_EQ(again.refusal, 0);
        // Converting a second time must change nothing: the added Content-Length and the rewritten
        // Host and Connection read back as what they stand for.
        EXPECT_EQ(HeadForTheLibrary(again).text, library.text);
    }
}

// The library percent-decodes values and drops empty ones: every "%" goes
// escaped, and an empty field is given back apart, so that the handlers see
// each value as it was read. An HTTP/1.0 request with a transfer coding
// closes its connection.
TEST(RequestHeadTest, LibraryDecodesEachValueToTheValueRead)
{
    // Unlike the table above, these rows are not converted twice: a "%" already escaped to "%25"
    // would be escaped again, to "%2525".
    const struct {
        const char* name;
        std::string head;
        // Each "%" becomes "%25", whether or not a valid escape follows it, so "100%" goes out as
        // "100%25" and the library's decoding restores "100%". In the last row no Content-Length
        // is added, because the transfer coding already declares a body.
        std::string library;
        // Names of the fields left out of the text, in the order they came. A value of nothing but
        // blanks and tabs counts as empty, since it is trimmed first.
        std::vector<std::string> emptyFields;
    } cases[] = {
        {"percent in values",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1%3A80\r\nX-V: %0d%0aX-Injected: 1\r\nX-W: 100%\r\n",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1%253A80\r\nX-V: %250d%250aX-Injected: 1\r\nX-W: 100%25\r\n"
         "Content-Length: 0\r\n\r\n",
         {}},
        {"percent in an absolute target's host", "GET http://a%2Eb/ HTTP/1.0\r\n",
         "GET / HTTP/1.0\r\nHost: a%252Eb\r\nContent-Length: 0\r\n\r\n", {}},
        {"empty values", "GET / HTTP/1.1\r\nHost: \r\nX-E:\r\nX-F: \t \r\nX-G: g\r\n",
         "GET / HTTP/1.1\r\nX-G: g\r\nContent-Length: 0\r\n\r\n", {"Host", "X-E", "X-F"}},
        {"HTTP/1.0 with a coding", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n",
         "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestHead head = Read(c.head);
        ASSERT_EQ(head.refusal, 0);
        const LibraryHead library = HeadForTheLibrary(head);
        EXPECT_EQ(library.text, c.library);
        EXPECT_EQ(library.emptyFields, c.emptyFields);
    }
    // It takes both together: neither a transfer coding over HTTP/1.1 nor a plain length over
    // HTTP/1.0 closes the connection.
    EXPECT_TRUE(Read("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n").closeAfter);
    EXPECT_FALSE(Read("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n").closeAfter);
    EXPECT_FALSE(Read("POST / HTTP/1.0\r\nContent-Length: 1\r\n").closeAfter);
}

TEST(RequestHeadTest, ScansChunkedBodies)
{
    // In the order given: 64 bytes of body data, 32 for a size line or the trailers, and 128 for
    // the framing of the whole body. The row with size 41, hexadecimal for 65, is just over the
    // first and is refused on its size line, before any data arrives.
    const ChunkLimits limits{64, 32, 128};
    std::string framingOnly;
    // Each chunk carries 1 byte of data in 5 bytes of framing ("1", CRLF and the CRLF after the
    // data). Thirty of them hold 30 bytes of data, well within 64, but 150 bytes of framing, over
    // 128, so only the framing bound can refuse them.
    for (int i = 0; i < 30; ++i)
        framingOnly += "1\r\na\r\n";
    const struct {
        const char* name;
        // The size in "size beyond 64 bits" is 2^64 + 5. Were the overflow not caught, it would
        // wrap round to 5 and pass as a small chunk.
        std::string body;
        int refusal;
        size_t end;  // 0: not whole yet
    } cases[] = {
        {"two chunks", "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n", 0, 24},
        {"trailers", "1\r\na\r\n0\r\nX: 1\r\nY: 2\r\n\r\n", 0, 23},
        {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", 0, 20},
        {"not yet whole", "3\r\nab", 0, 0},
        {"size line not yet whole", "3", 0, 0},
        {"no size", "\r\nabc\r\n", 400, 0},
        {"sign", "-1\r\n", 400, 0},
        {"junk after the size", "3x\r\nabc\r\n", 400, 0},
        {"data without its CRLF", "3\r\nabcX0\r\n\r\n", 400, 0},
        {"bare LF in a size line", "3\nabc\r\n", 400, 0},
        {"bare LF in a trailer", "0\r\nX: 1\nY: 2\r\n\r\n", 400, 0},
        {"size line too long", "3;" + std::string(40, 'e') + "\r\n", 400, 0},
        {"trailers too long", "0\r\nX: " + std::string(40, 't') + "\r\n\r\n", 400, 0},
        {"over the body bound", "41\r\n", 413, 0},
        {"size beyond 64 bits", "10000000000000005\r\n", 413, 0},
        {"framing over its bound", framingOnly, 413, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scan for each row, because ScanChunks keeps its progress in it between calls.
        ChunkScan scan;
        EXPECT_EQ(ScanChunks(c.body, scan, limits), c.refusal);
        // After a refusal the end means nothing, so it is not compared.
        if (c.refusal == 0) {
            EXPECT_EQ(scan.end, c.end);
        }
    }
    // Read as it arrives, a byte at a time, the same body ends at the same place.
    const std::string body = "3\r\nabc\r\n0\r\nX: 1\r\n\r\n";
    // One scan serves all the calls here. Each call is given the body from its first byte, not
    // just the new bytes, and the scan remembers how far it got.
    ChunkScan scan;
    for (size_t n = 1; n <= body.size(); ++n) {
        ASSERT_EQ(ScanChunks(std::string_view(body).substr(0, n), scan, limits), 0);
        // The end stays 0 until the CRLF that closes the trailers is complete, so no prefix is
        // mistaken for a whole body.
        EXPECT_EQ(scan.end, n == body.size() ? body.size() : 0u);
    }
    // The trailers begin after the chunk (3 + 5 bytes) and the last size line (3 bytes).
    EXPECT_EQ(scan.trailerStart, 11u);
}

// Three outcomes are told apart for a resource of 100 bytes. A Part has inclusive ends cut to the
// last byte, 99. A well-formed range that selects no byte is Unsatisfiable: a start at 100 or
// beyond, or the last 0 bytes. Anything else, such as several ranges, another unit, a sign or
// reversed ends, gives Whole, as if the field had not been sent.
TEST(RequestHeadTest, ParsesOneByteRange)
{
    using Kind = ByteRange::Kind;
    const struct {
        // "bytes=-10" counts from the end, 100 - 10 = 90 to 99, and a count above the size takes
        // everything. The start of twenty nines does not fit in 64 bits and must count as past the
        // end, not wrap round to some small offset.
        const char* field;
        Kind kind;
        size_t first;
        size_t last;
    } cases[] = {
        {"bytes=0-9", Kind::Part, 0, 9},         {"BYTES=5-", Kind::Part, 5, 99},
        {"bytes=-10", Kind::Part, 90, 99},       {"bytes=90-1000", Kind::Part, 90, 99},
        {"bytes=-1000", Kind::Part, 0, 99},      {"bytes=100-", Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", Kind::Unsatisfiable, 0, 0}, {"bytes=99999999999999999999-", Kind::Unsatisfiable, 0, 0},
        {"bytes=5-1", Kind::Whole, 0, 0},        {"bytes=0-1,3-4", Kind::Whole, 0, 0},
        {"items=0-1", Kind::Whole, 0, 0},        {"bytes=", Kind::Whole, 0, 0},
        {"bytes=-", Kind::Whole, 0, 0},          {"bytes=+1-2", Kind::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const ByteRange range = ParseByteRange(c.field, 100);
        EXPECT_EQ(range.kind, c.kind);
        // The ends matter only for a Part; the zeros in the other rows are fillers and are not
        // compared.
        if (c.kind == Kind::Part) {
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.last, c.last);
        }
    }
}

}  // namespace
}  // namespace ov
