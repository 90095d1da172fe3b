// The readers of a request as it arrives: its head, the framing of its body,
// its chunked body and the Range it asks for. Pure functions of the bytes
// received, so that the connection handling reads every head once and the
// HTTP library is handed only what this reading found.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::string_view kCrLf = "\r\n";

// Whether `a` and `b` are the same word, ASCII letters in any case.
bool SameWord(std::string_view a, std::string_view b);

// `s` without the spaces and tabs at its ends.
std::string_view TrimBlanks(std::string_view s);

// A decimal number of digits only, saturated at SIZE_MAX; none for anything else.
std::optional<size_t> Decimal(std::string_view text);

// Where a request head ends in the bytes received, however its lines end:
// an empty line is an LF after an LF, with or without a CR between (CRLF
// CRLF, LF LF, CRLF LF, LF CRLF), so that a head a reader would take as
// ended is answered at once rather than waited on. A CR followed by
// anything but an LF ends no line and belongs in no head: it is found as
// soon as the byte after it has arrived.
struct HeadEnd {
    enum class Kind {
        Partial,  // no end yet
        Whole,    // `lines` and `end` are set
        BareCr,   // a CR not followed by an LF, at `lines`
    };
    Kind kind = Kind::Partial;
    size_t lines = 0;  // the head through the line end of its last line
    size_t end = 0;    // the head with the empty line that ends it
    // Whether the empty line is a CRLF: a head is read only when it is.
    bool CrLfEnd() const { return end - lines == 2; }
};

// Searches `in` from `from` on; a search resumed on more bytes must start
// at most `kHeadEndOverlap` bytes before where the last one stopped.
HeadEnd FindHeadEnd(std::string_view in, size_t from);
inline constexpr size_t kHeadEndOverlap = 2;

// A header field as the head holds it, its value without the blanks around it.
struct HeadField {
    std::string_view name;
    std::string_view value;
};

// What a request head says, as far as the connection handling reads it. The
// views point into the head that was read.
struct RequestHead {
    int refusal = 0;  // the status that refuses the request, or 0
    std::string_view method;
    // The target as the library is to see it: the path and query of an
    // absolute-form target, otherwise the target as sent.
    std::string target;
    std::string_view version;
    // The host of an absolute-form target, which stands in for the Host field.
    std::optional<std::string_view> targetHost;
    std::vector<HeadField> fields;
    // How the body ends.
    bool chunked = false;
    size_t length = 0;      // declared by Content-Length
    bool declared = false;  // a Content-Length or Transfer-Encoding is given
    bool expectContinue = false;
    // The connection closes after this request: an HTTP/1.0 request with a
    // Transfer-Encoding, whose framing RFC 9112 has no reader trust.
    bool closeAfter = false;
};

// Reads a request head: the request line and header lines, each ending in
// CRLF, the empty line excluded; one empty line before the request line is
// ignored. Anything two readers could take two ways is refused: a CR that
// ends no line, an LF that a CR does not precede, a NUL, a request line other
// than three words apart by single spaces, a target in none of the forms a
// server takes, no Host field in an HTTP/1.1 request or more than one in
// any, a Host (or the host of an absolute-form target) that is no host name
// or address with an optional port, a folded line, a field name that is not
// a token (RFC 9110: no blank, separator, control byte or non-ASCII byte), a
// control character other than a tab in a value, two Content-Lengths,
// Content-Length with Transfer-Encoding, a length that is not a plain
// number, a transfer coding other than chunked, and a body on a GET or
// HEAD, whose body the library would leave to be read as the next request. A header line longer than `maxLineBytes` with its CRLF is
// answered 431, as a long head is. A content coding other than identity is
// refused too: the library would inflate such a body into memory without
// bound, and no route takes one.
RequestHead ReadRequestHead(std::string_view head, size_t maxBody, size_t maxLineBytes);

// The head the library is to read for `head`, made of what ReadRequestHead
// read and nothing else, and the Range given back to the handlers once the
// library has passed it (see GuardedHttpServer).
struct LibraryHead {
    std::string text;  // request line, header lines and the empty line
    std::optional<std::string> range;
    // Names of the fields with an empty value, given back with the Range:
    // the library drops such a field.
    std::vector<std::string> emptyFields;
};

// Makes the library's head: the request line with the target as read; the
// fields as read, except these. An Expect goes, since the body has been read
// by then (the library would send a late 100 Continue); every Range goes,
// since the library would apply it to any reply, error pages included, and
// refuse with 416 where HTTP has it ignored: the one Range of a request
// without an If-Range is given back (no reply carries a validator, so none
// an If-Range names can match, and the Range is then ignored). A request
// whose Range is given back goes without Accept-Encoding, so that a part's
// bytes are the ones its Content-Range counts. The Connection fields become
// one the library reads (it compares their values case-sensitively): close,
// or Keep-Alive; close for a request after which the connection closes.
// The Host of an absolute-form target replaces the Host field. A request
// that declares no body gets an empty one, which the library would otherwise
// read to the end of the connection. Every "%" of a value goes as "%25",
// since the library percent-decodes values: the handlers see each value as
// it was read here.
LibraryHead HeadForTheLibrary(const RequestHead& head);

// Limits of a chunked body.
struct ChunkLimits {
    size_t maxBody = 0;     // data bytes
    size_t maxLine = 0;     // a size line with its extensions, and all trailer lines together
    size_t maxFraming = 0;  // size lines, extensions and line ends together
};

// How far a chunked body has been read; positions count from the start of
// the buffer it is read in.
struct ChunkScan {
    size_t pos = 0;   // where the next size line, data or trailer begins
    size_t left = 0;  // data bytes of the current chunk still to come
    bool inTrailer = false;
    size_t trailerStart = 0;
    size_t decoded = 0;       // data bytes
    size_t framingBytes = 0;  // size lines, extensions and line ends
    // Once the body is whole, just past its last CRLF; 0 until then. The
    // trailer lines are then [trailerStart, end - 2).
    size_t end = 0;
};

// Reads the chunked body in `in` from `scan.pos` as far as it has arrived:
// a refusal status (400, 413), or 0 with `scan` advanced.
int ScanChunks(std::string_view in, ChunkScan& scan, const ChunkLimits& limits);

// The part of a representation of `length` bytes that a Range field asks
// for, as RFC 9110 reads it: one range of bytes (the unit in any case), whose
// last position past the end ends at the end, or a suffix of the last bytes.
// Anything else (another unit, a field that does not parse, several ranges)
// asks for the whole: a server may always ignore a Range.
struct ByteRange {
    enum class Kind { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    size_t first = 0;
    size_t last = 0;  // included
};

ByteRange ParseByteRange(std::string_view field, size_t length);

}  // namespace ov
