#include "web/RequestHead.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace ov {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// An ASCII letter or digit, whatever the locale.
bool IsLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters of a token, as RFC 9110 has them: a field name is one.
bool IsTokenChar(char c)
{
    return IsLetterOrDigit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Whether `value` has a control character other than a tab (bytes from
// 0x80 on are text of some other encoding, which HTTP lets a value carry).
bool HasControl(std::string_view value)
{
    return std::any_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7f;
    });
}

bool AllDigits(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is a host name or an IPv4 address: letters, digits, "-",
// ".", "_", "~" and percent escapes. The other characters that RFC 3986 lets
// a registered name have ("!", "$", "*", ",", ";", "=" and the like) are in
// no name that DNS or an address gives, and a reader that splits a host
// apart at one of them would read another host: refused.
bool IsHostName(std::string_view name)
{
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '%') {
            if (i + 2 >= name.size() || !std::isxdigit(static_cast<unsigned char>(name[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
                return false;
            }
            i += 2;
        } else if (!IsLetterOrDigit(c) && c != '-' && c != '.' && c != '_' && c != '~') {
            return false;
        }
    }
    return true;
}

// Whether `host` is a Host field's value as RFC 9110 has it: a host name, an
// IPv4 address or a bracketed IPv6 address, then a port of digits after a
// colon, or none. Empty names no host, as a request for no authority has it.
bool IsHostValue(std::string_view host)
{
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) {
            return false;
        }
        in6_addr address{};
        return inet_pton(AF_INET6, std::string(host.substr(1, close - 1)).c_str(), &address) == 1;
    }
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    return IsHostName(host) && AllDigits(port);
}

RequestHead Refused(int status)
{
    RequestHead head;
    head.refusal = status;
    return head;
}

// Whether every CR of `head` ends a line with the LF after it, every LF
// follows a CR, and no byte is a NUL: where a reader that ends lines at LF
// alone and one that ends them at CRLF read the same lines.
bool LinesEndInCrLfOnly(std::string_view head)
{
    for (size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (c == '\0' || (c == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) ||
            (c == '\n' && (i == 0 || head[i - 1] != '\r'))) {
            return false;
        }
    }
    return true;
}

// Reads the request line `line` into `head`: three words apart by single
// spaces, of which the target is in origin form ("/path?query"), in absolute
// form ("http://host/path?query", served as its path and query), or "*".
// False for anything else.
bool ReadRequestLine(std::string_view line, RequestHead& head)
{
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find('\t') != std::string_view::npos) {
        return false;
    }
    head.method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    head.version = line.substr(second + 1);
    if (head.method.empty() || target.empty() || head.version.empty() ||
        head.version.find(' ') != std::string_view::npos) {
        return false;
    }
    if (target.front() == '/' || target == "*") {
        head.target = target;
        return true;
    }
    constexpr std::string_view kSchemeEnd = "://";
    const size_t schemeEnd = target.find(kSchemeEnd);
    if (schemeEnd == std::string_view::npos ||
        !(SameWord(target.substr(0, schemeEnd), "http") || SameWord(target.substr(0, schemeEnd), "https"))) {
        return false;
    }
    const std::string_view rest = target.substr(schemeEnd + kSchemeEnd.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    // An http URI has a host, and a user name in one is an error; so is a
    // fragment, which a reader that ends the host at "#" would take apart.
    if (authority.empty() || !IsHostValue(authority)) {
        return false;
    }
    const std::string_view pathAndQuery = rest.substr(authority.size());
    head.target = pathAndQuery.substr(0, 1) == "/" ? std::string(pathAndQuery) : "/" + std::string(pathAndQuery);
    head.targetHost = authority;
    return true;
}

// The tokens of a Connection field that the library acts on.
struct ConnectionOptions {
    bool close = false;
    bool keepAlive = false;
};

void ReadConnectionOptions(std::string_view value, ConnectionOptions& options)
{
    while (!value.empty()) {
        const size_t comma = std::min(value.find(','), value.size());
        const std::string_view token = TrimBlanks(value.substr(0, comma));
        options.close = options.close || SameWord(token, "close");
        options.keepAlive = options.keepAlive || SameWord(token, "keep-alive");
        value.remove_prefix(std::min(comma + 1, value.size()));
    }
}

void AppendField(std::string& text, std::string_view name, std::string_view value)
{
    text.append(name).append(": ");
    // The library decodes percent escapes in every value it reads: each "%"
    // goes as "%25", so that it decodes to the value read here.
    for (const char c : value) {
        if (c == '%') {
            text.append("%25");
        } else {
            text.push_back(c);
        }
    }
    text.append(kCrLf);
}

}  // namespace

bool SameWord(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<size_t> Decimal(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const size_t digit = static_cast<size_t>(c - '0');
        value = value > (SIZE_MAX - digit) / 10 ? SIZE_MAX : value * 10 + digit;
    }
    return value;
}

HeadEnd FindHeadEnd(std::string_view in, size_t from)
{
    HeadEnd found;
    for (size_t at = in.find_first_of("\r\n", from); at != std::string_view::npos;
         at = in.find_first_of("\r\n", at + 1)) {
        if (in[at] == '\r') {
            if (at + 1 < in.size() && in[at + 1] != '\n') {
                found.kind = HeadEnd::Kind::BareCr;
                found.lines = at;
                return found;
            }
            continue;
        }
        // An LF: the line after it is empty when an LF or a CRLF follows.
        const std::string_view next = in.substr(at + 1, kCrLf.size());
        const size_t empty = next.substr(0, 1) == "\n" ? 1 : next == kCrLf ? kCrLf.size() : 0;
        if (empty > 0) {
            found.kind = HeadEnd::Kind::Whole;
            found.lines = at + 1;
            found.end = at + 1 + empty;
            return found;
        }
    }
    return found;
}

RequestHead ReadRequestHead(std::string_view head, size_t maxBody, size_t maxLineBytes)
{
    // One empty line before the request line is left over from a client's
    // last body; RFC 9112 has a server ignore it.
    if (head.substr(0, kCrLf.size()) == kCrLf) {
        head.remove_prefix(kCrLf.size());
    }
    const size_t lineEnd = head.find(kCrLf);
    RequestHead read;
    if (!LinesEndInCrLfOnly(head) || lineEnd == std::string_view::npos ||
        !ReadRequestLine(head.substr(0, lineEnd), read)) {
        return Refused(400);
    }
    size_t lengths = 0;
    size_t codings = 0;
    size_t hosts = 0;
    for (size_t start = lineEnd + kCrLf.size(); start < head.size();) {
        const size_t end = std::min(head.find(kCrLf, start), head.size());
        const std::string_view line = head.substr(start, end - start);
        start = end + kCrLf.size();
        if (line.size() + kCrLf.size() > maxLineBytes) {
            return Refused(431);
        }
        // A name that is no token (a folded line's blank, a blank before
        // the colon, a stray control byte) is one that a lenient reader
        // could fold into a field it knows.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) ||
            HasControl(line.substr(colon + 1))) {
            return Refused(400);
        }
        const HeadField field{line.substr(0, colon), TrimBlanks(line.substr(colon + 1))};
        read.fields.push_back(field);
        if (SameWord(field.name, "Host")) {
            ++hosts;
            if (!IsHostValue(field.value)) {
                return Refused(400);
            }
        } else if (SameWord(field.name, "Content-Length")) {
            ++lengths;
            const std::optional<size_t> length = Decimal(field.value);
            if (!length) {
                return Refused(400);
            }
            read.length = *length;
        } else if (SameWord(field.name, "Transfer-Encoding")) {
            ++codings;
            read.chunked = SameWord(field.value, "chunked");
            if (!read.chunked) {
                return Refused(501);  // a coding the library cannot decode
            }
        } else if (SameWord(field.name, "Expect")) {
            read.expectContinue = SameWord(field.value, "100-continue");
        } else if (SameWord(field.name, "Content-Encoding") && !SameWord(field.value, "identity")) {
            return Refused(415);
        }
    }
    read.declared = lengths > 0 || codings > 0;
    // Only HTTP/1.0 may leave the host out.
    if (hosts > 1 || (hosts == 0 && read.version != "HTTP/1.0")) {
        return Refused(400);
    }
    if (lengths > 1 || codings > 1 || (lengths > 0 && codings > 0)) {
        return Refused(400);
    }
    // HTTP/1.0 has no transfer coding: such a message is answered, but its
    // framing cannot be trusted for what follows it.
    read.closeAfter = codings > 0 && read.version == "HTTP/1.0";
    if ((read.chunked || read.length > 0) && (read.method == "GET" || read.method == "HEAD")) {
        return Refused(400);
    }
    if (read.length > maxBody) {
        return Refused(413);
    }
    return read;
}

LibraryHead HeadForTheLibrary(const RequestHead& head)
{
    LibraryHead library;
    std::vector<std::string_view> ranges;
    bool ifRange = false;
    ConnectionOptions connection;
    for (const HeadField& field : head.fields) {
        if (SameWord(field.name, "Range")) {
            ranges.push_back(field.value);
        } else if (SameWord(field.name, "If-Range")) {
            ifRange = true;
        } else if (SameWord(field.name, "Connection")) {
            ReadConnectionOptions(field.value, connection);
        }
    }
    if (ranges.size() == 1 && !ifRange) {
        library.range = std::string(ranges.front());
    }
    std::string& text = library.text;
    text.append(head.method).append(" ").append(head.target).append(" ").append(head.version).append(kCrLf);
    for (const HeadField& field : head.fields) {
        const bool dropped = SameWord(field.name, "Range") || SameWord(field.name, "Expect") ||
                             SameWord(field.name, "Connection") ||
                             (library.range && SameWord(field.name, "Accept-Encoding")) ||
                             (head.targetHost && SameWord(field.name, "Host"));
        if (dropped) {
            continue;
        }
        if (field.value.empty()) {
            library.emptyFields.emplace_back(field.name);  // the library drops it
        } else {
            AppendField(text, field.name, field.value);
        }
    }
    if (head.targetHost) {
        AppendField(text, "Host", *head.targetHost);
    }
    if (!head.declared) {
        AppendField(text, "Content-Length", "0");
    }
    if (connection.close || head.closeAfter) {
        AppendField(text, "Connection", "close");
    } else if (connection.keepAlive) {
        AppendField(text, "Connection", "Keep-Alive");
    }
    text.append(kCrLf);
    return library;
}

int ScanChunks(std::string_view in, ChunkScan& scan, const ChunkLimits& limits)
{
    while (scan.end == 0) {
        if (scan.left > 0) {
            if (in.size() - scan.pos < scan.left + kCrLf.size()) {
                return 0;
            }
            if (in.substr(scan.pos + scan.left, kCrLf.size()) != kCrLf) {
                return 400;
            }
            scan.pos += scan.left + kCrLf.size();
            scan.framingBytes += kCrLf.size();
            scan.left = 0;
            continue;
        }
        const size_t end = in.find(kCrLf, scan.pos);
        const size_t lineEnd = end == std::string_view::npos ? in.size() : end;
        // A size line alone, or the trailer lines together.
        const size_t lineStart = scan.inTrailer ? scan.trailerStart : scan.pos;
        if (lineEnd - lineStart > limits.maxLine) {
            return 400;
        }
        if (end == std::string_view::npos) {
            return 0;
        }
        const std::string_view line = in.substr(scan.pos, end - scan.pos);
        scan.pos = end + kCrLf.size();
        scan.framingBytes += line.size() + kCrLf.size();
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            return 400;
        }
        if (scan.inTrailer) {
            if (line.empty()) {
                scan.end = scan.pos;
            }
            continue;
        }
        size_t digits = 0;
        size_t size = 0;
        for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) {
            const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
            // Beyond the body bound the exact size no longer matters.
            size = std::min(size * 16 + static_cast<size_t>(d <= '9' ? d - '0' : d - 'a' + 10), limits.maxBody + 1);
        }
        const std::string_view extension = TrimBlanks(line.substr(digits));
        if (digits == 0 || (!extension.empty() && extension.front() != ';')) {
            return 400;
        }
        scan.decoded += size;
        if (scan.decoded > limits.maxBody || scan.framingBytes > limits.maxFraming) {
            return 413;
        }
        scan.left = size;
        if (size == 0) {
            scan.inTrailer = true;
            scan.trailerStart = scan.pos;
        }
    }
    return 0;
}

ByteRange ParseByteRange(std::string_view field, size_t length)
{
    constexpr std::string_view kUnit = "bytes=";
    if (!SameWord(field.substr(0, kUnit.size()), kUnit)) {
        return {};
    }
    const std::string_view spec = field.substr(kUnit.size());
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) {
        return {};
    }
    const std::string_view firstText = spec.substr(0, dash);
    const std::string_view lastText = spec.substr(dash + 1);
    // Both saturate: a position past the end is as good as the end.
    const std::optional<size_t> first = Decimal(firstText);
    const std::optional<size_t> last = Decimal(lastText);
    if (firstText.empty()) {
        if (!last) {
            return {};
        }
        if (*last == 0 || length == 0) {
            return {ByteRange::Kind::Unsatisfiable};
        }
        return {ByteRange::Kind::Part, length - std::min(*last, length), length - 1};
    }
    if (!first || (!lastText.empty() && (!last || *last < *first))) {
        return {};
    }
    if (*first >= length) {
        return {ByteRange::Kind::Unsatisfiable};
    }
    return {ByteRange::Kind::Part, *first, lastText.empty() ? length - 1 : std::min(*last, length - 1)};
}

}  // namespace ov
