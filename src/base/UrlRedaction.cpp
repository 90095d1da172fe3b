// Hiding the secrets of camera URLs before they reach a log line or an
// error text.

#include "base/UrlRedaction.h"

#include "base/KnownSecrets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <tuple>
#include <vector>

namespace ov {
namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kSchemeMark = "://";

std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A stretch [begin, end) of a URL to be shown as "***"; an empty one marks
// where an empty password stood.
struct Span {
    size_t begin = 0;
    size_t end = 0;
};

// A URL read two ways, since a password may hold any character. Read as
// FFmpeg reads it, the authority ends at the first '/', the query begins at
// the first '?' and the fragment at the first '#'. That reading is the true
// one when its authority is a plain "host[:port]": then a later '@' stands in
// the path or query ("udp://h:5?owner=me@home.net" contacts h). Otherwise
// the login ends at the URL's last '@' whatever stands before it, so that
// "rtsp://admin:ab#Pw@cam/s" and "rtsp://admin:Sl/ash@cam/s" have the
// logins "admin:ab#Pw" and "admin:Sl/ash". Whatever either reading calls a
// secret is hidden. Text without "://" is no URL.
struct UrlParts {
    size_t authority = 0;  // just after "://"
    // The login of the second reading: [authority, loginEnd), the '@' at
    // loginEnd; npos when the URL has no '@' after a ':' (no password) or
    // when FFmpeg's reading finds a plain host.
    size_t loginEnd = std::string_view::npos;
    // The first reading's login end (its authority's last '@'), npos when none.
    size_t plainLoginEnd = std::string_view::npos;
    size_t query = std::string_view::npos;     // the first reading's '?'
    size_t fragment = std::string_view::npos;  // the first reading's '#'
};

// A character of a host name, an IPv4 address or a bracketed IPv6 one.
bool IsHostChar(unsigned char c)
{
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '%' || c == '[' || c == ']' || c == ':';
}

// True for "host", "host:port" and "[v6]:port": what FFmpeg contacts as it
// stands, so that no login can begin inside it.
bool IsPlainHost(std::string_view authority)
{
    if (authority.empty() || !std::all_of(authority.begin(), authority.end(), [](char c) { return IsHostChar(c); }))
        return false;
    const size_t close = authority.rfind(']');
    const size_t colon = authority.find(':', close == std::string_view::npos ? 0 : close);
    if (close == std::string_view::npos && authority.find_first_of("[]") != std::string_view::npos)
        return false;
    if (colon == std::string_view::npos)
        return true;
    const std::string_view port = authority.substr(colon + 1);
    return std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool SplitUrl(std::string_view source, UrlParts& parts)
{
    const size_t scheme = source.find(kSchemeMark);
    if (scheme == std::string_view::npos)
        return false;
    parts.authority = scheme + kSchemeMark.size();
    parts.fragment = source.find('#', parts.authority);
    const std::string_view beforeFragment = source.substr(0, std::min(parts.fragment, source.size()));
    parts.query = beforeFragment.find('?', parts.authority);
    const size_t authorityEnd =
        std::min({beforeFragment.find('/', parts.authority), parts.query, beforeFragment.size()});
    const size_t plainAt = beforeFragment.substr(0, authorityEnd).rfind('@');
    if (plainAt != std::string_view::npos && plainAt >= parts.authority)
        parts.plainLoginEnd = plainAt;
    if (parts.plainLoginEnd == std::string_view::npos &&
        IsPlainHost(source.substr(parts.authority, authorityEnd - parts.authority)))
        return true;
    const size_t at = source.rfind('@');
    if (at != std::string_view::npos && at >= parts.authority &&
        source.substr(parts.authority, at - parts.authority).find(':') != std::string_view::npos)
        parts.loginEnd = at;
    return true;
}

// Where the host and what follows it begin: after the login of either
// reading, else right after "://".
size_t HostStart(const UrlParts& parts)
{
    if (parts.loginEnd != std::string_view::npos)
        return parts.loginEnd + 1;
    if (parts.plainLoginEnd != std::string_view::npos)
        return parts.plainLoginEnd + 1;
    return parts.authority;
}

// The value of every credential parameter of the query whose '?' is at
// `query`, up to `fragment` (npos: none). A credential value runs on to the
// next '&' whatever it holds: FFmpeg reads its SRT passphrase so, a '#' or
// ';' in it included, and a shorter span would show the rest.
void QuerySecrets(std::string_view source, size_t query, size_t fragment, std::vector<Span>& spans)
{
    if (query == std::string_view::npos)
        return;
    size_t end = std::min(fragment, source.size());
    size_t pair = query + 1;
    while (pair <= end) {
        size_t pairEnd = std::min(source.find_first_of("&;", pair), end);
        const size_t equals = source.substr(pair, pairEnd - pair).find('=');
        if (equals != std::string_view::npos && IsSecretName(source.substr(pair, equals))) {
            pairEnd = std::min(source.find('&', pair + equals + 1), source.size());
            spans.push_back({pair + equals + 1, pairEnd});
            end = std::max(end, pairEnd);  // what follows is query again
        }
        pair = pairEnd + 1;
    }
}

// The credential values of the query in every reading: FFmpeg's URL
// reading, its option reading (the SRT passphrase is looked up after the
// first '?', a '#' before it or not), and the one after the login's '@'.
void QuerySecrets(std::string_view source, const UrlParts& parts, std::vector<Span>& spans)
{
    QuerySecrets(source, parts.query, parts.fragment, spans);
    QuerySecrets(source, source.find('?', parts.authority), std::string_view::npos, spans);
    if (parts.loginEnd == std::string_view::npos)
        return;
    const size_t fragment = source.find('#', parts.loginEnd);
    const size_t query = source.substr(0, std::min(fragment, source.size())).find('?', parts.loginEnd);
    QuerySecrets(source, query, fragment, spans);
}

bool IsNameChar(unsigned char c)
{
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
}

// Every "name=value" after the host whose name is a credential's, wherever
// it stands: in the path too, as cheap cameras take their login
// ("/user=admin&password=pw&channel=1", "/user=admin_password=pw_channel=1").
// The name is the run of letters, digits, '_', '-' and '.' before the '=';
// the value runs to the next '&' whatever it holds, since nothing else
// tells where such a password ends.
void NamedSecrets(std::string_view source, const UrlParts& parts, std::vector<Span>& spans)
{
    const size_t host = HostStart(parts);
    const size_t rest = std::min(source.find_first_of("/?#", host), source.size());
    for (size_t equals = source.find('=', rest); equals != std::string_view::npos;
         equals = source.find('=', equals + 1)) {
        size_t name = equals;
        while (name > rest && IsNameChar(static_cast<unsigned char>(source[name - 1])))
            --name;
        if (name < equals && IsSecretName(source.substr(name, equals - name)))
            spans.push_back({equals + 1, std::min(source.find('&', equals + 1), source.size())});
    }
}

// The password and the credential values of `source`, in order, each
// once; they may overlap.
std::vector<Span> UnmergedSecretSpans(std::string_view source, const UrlParts& parts)
{
    std::vector<Span> spans;
    // "user:password": the password, from the login's first ':'. The second
    // reading's login holds the first's whenever that has a password.
    if (parts.loginEnd != std::string_view::npos) {
        const size_t colon = source.find(':', parts.authority);
        spans.push_back({colon + 1, parts.loginEnd});
    } else if (parts.plainLoginEnd != std::string_view::npos) {
        // A login without a password is a token given as the user name:
        // the whole of it is the secret.
        if (parts.plainLoginEnd > parts.authority)
            spans.push_back({parts.authority, parts.plainLoginEnd});
    }
    QuerySecrets(source, parts, spans);
    NamedSecrets(source, parts, spans);
    const auto order = [](const Span& a, const Span& b) { return std::tie(a.begin, a.end) < std::tie(b.begin, b.end); };
    const auto same = [](const Span& a, const Span& b) { return a.begin == b.begin && a.end == b.end; };
    std::sort(spans.begin(), spans.end(), order);
    spans.erase(std::unique(spans.begin(), spans.end(), same), spans.end());
    return spans;
}

// What `source` shows as "***", in order, overlapping stretches merged.
std::vector<Span> SecretSpans(std::string_view source, const UrlParts& parts)
{
    const std::vector<Span> spans = UnmergedSecretSpans(source, parts);
    std::vector<Span> merged;
    for (const Span& span : spans) {
        if (!merged.empty() && span.begin <= merged.back().end)
            merged.back().end = std::max(merged.back().end, span.end);
        else
            merged.push_back(span);
    }
    return merged;
}

bool IsSchemeChar(unsigned char c)
{
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
}

// Where a URL in free text ends as text is usually written: at a blank, a
// control character, a quote or an angle bracket.
bool EndsUrl(unsigned char c)
{
    return std::isspace(c) || std::iscntrl(c) || c == '"' || c == '\'' || c == '<' || c == '>';
}

// A character a host name (or an IPv6 address in brackets) may begin with.
bool BeginsHost(unsigned char c)
{
    return std::isalnum(c) || c == '[' || c == '_' || c == '-' || c == '.' || c == '%';
}

// The start of the URL whose "://" is at `mark`: its scheme's first
// character, not before `floor`.
size_t SchemeStart(std::string_view text, size_t mark, size_t floor)
{
    size_t start = mark;
    while (start > floor && IsSchemeChar(static_cast<unsigned char>(text[start - 1])))
        --start;
    return start;
}

size_t UsualEnd(std::string_view text, size_t from)
{
    while (from < text.size() && !EndsUrl(static_cast<unsigned char>(text[from])))
        ++from;
    return from;
}

// The end of the URL whose "://" is at `mark` in a free text. A password
// may hold a blank, a quote or an angle bracket, so a URL with a ':' after
// its "://" runs on to the last '@' that is followed by a host, on the same
// line and before the next URL, and from there to its usual end.
size_t UrlEnd(std::string_view text, size_t mark)
{
    const size_t authority = mark + kSchemeMark.size();
    size_t bound = std::min(text.find_first_of("\r\n", authority), text.size());
    if (const size_t next = text.find(kSchemeMark, authority); next < bound)
        bound = SchemeStart(text, next, authority);
    const std::string_view line = text.substr(0, bound);
    const size_t colon = line.find(':', authority);
    size_t at = line.rfind('@');
    while (at != std::string_view::npos && at > authority &&
           (at + 1 >= line.size() || !BeginsHost(static_cast<unsigned char>(line[at + 1]))))
        at = line.rfind('@', at - 1);
    if (colon == std::string_view::npos || at == std::string_view::npos || at <= colon)
        return UsualEnd(text, authority);
    return std::max(UsualEnd(text, authority), UsualEnd(text, at + 1));
}

}  // namespace

bool IsSecretName(std::string_view name)
{
    // "pas" also names the "loginpas" and "passwd" of cheap cameras;
    // "signature" and "hmac" sign URLs; an SRT stream id carries a user and
    // a secret ("u=...,s=...").
    static constexpr std::array<std::string_view, 10> kWords = {
        "pas", "pwd", "token", "secret", "key", "credential", "auth", "signature", "hmac", "streamid"};
    // Short ones only at a name's end ("pw", "loginpw", "sig", "url_sig"),
    // so that "sigma" or "pwm" stay plain settings.
    static constexpr std::array<std::string_view, 2> kEndings = {"pw", "sig"};
    const std::string lower = Lower(name);
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; }) ||
           std::any_of(kEndings.begin(), kEndings.end(), [&](std::string_view end) { return lower.ends_with(end); });
}

std::vector<std::string> SourceSecretValues(std::string_view source)
{
    std::vector<std::string> values;
    UrlParts parts;
    if (!SplitUrl(source, parts))
        return values;
    for (const Span& span : UnmergedSecretSpans(source, parts)) {
        if (span.end > span.begin)
            values.emplace_back(source.substr(span.begin, span.end - span.begin));
    }
    return values;
}

size_t SecretsEnd(std::string_view source)
{
    UrlParts parts;
    if (!SplitUrl(source, parts))
        return 0;
    size_t end = 0;
    for (const Span& span : UnmergedSecretSpans(source, parts))
        end = std::max(end, span.end);
    return end;
}

std::string RedactSourceSecrets(std::string_view source)
{
    if (KnownSecretIn(source))
        return RedactSourceSecrets(MaskKnownSecrets(source));
    UrlParts parts;
    if (!SplitUrl(source, parts))
        return std::string(source);
    std::string out;
    size_t done = 0;
    for (const Span& span : SecretSpans(source, parts)) {
        out.append(source.substr(done, span.begin - done)).append(kMask);
        done = span.end;
    }
    out.append(source.substr(done));
    return out;
}

std::string RedactSecretsInText(std::string_view text)
{
    if (KnownSecretIn(text))
        return RedactSecretsInText(MaskKnownSecrets(text));
    std::string out;
    size_t done = 0;  // text before this is in `out`
    size_t mark = text.find(kSchemeMark);
    while (mark != std::string_view::npos) {
        const size_t start = SchemeStart(text, mark, done);
        const size_t end = UrlEnd(text, mark);
        out.append(text.substr(done, start - done));
        out.append(RedactSourceSecrets(text.substr(start, end - start)));
        done = end;
        mark = text.find(kSchemeMark, end);
    }
    out.append(text.substr(done));
    return out;
}

std::string StripSourceSecrets(std::string_view source)
{
    UrlParts parts;
    if (!SplitUrl(source, parts))
        return std::string(source);
    const std::string_view scheme = source.substr(0, parts.authority);
    if (parts.loginEnd != std::string_view::npos) {
        // Where the login's '@' lies inside a credential value of the query
        // as FFmpeg reads it ("?password=p@ss"), either reading may be the
        // true one: nothing after the scheme is shown.
        std::vector<Span> values;
        QuerySecrets(source, parts, values);
        if (std::any_of(values.begin(), values.end(),
                        [&](const Span& s) { return s.begin <= parts.loginEnd && parts.loginEnd < s.end; }))
            return std::string(scheme);
    }
    // The host and path after the login, without their own query and
    // fragment, and without the path's part from a segment that holds a
    // credential on.
    const size_t host = HostStart(parts);
    size_t end = parts.loginEnd == std::string_view::npos ? std::min({parts.query, parts.fragment, source.size()})
                                                          : std::min(source.find_first_of("?#", host), source.size());
    std::vector<Span> named;
    NamedSecrets(source, parts, named);
    for (const Span& span : named) {
        if (span.begin < end)
            end = source.rfind('/', span.begin);
    }
    return std::string(scheme).append(source.substr(host, end - host));
}

}  // namespace ov
