// Hiding the secrets of camera URLs before they reach a log line or an
// error text.

#include "base/UrlRedaction.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ov {
namespace {

constexpr std::string_view kMask = "***";

std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Query names whose values are credentials: any name containing one of
// these words.
bool IsSecretName(std::string_view name)
{
    static constexpr std::array<std::string_view, 8> kWords = {"pass",   "pwd", "token",      "secret",
                                                               "apikey", "key", "credential", "auth"};
    const std::string lower = Lower(name);
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// A URL cut into its parts. Text without "://" is no URL.
struct UrlParts {
    std::string_view scheme;  // up to and with "://"
    std::string_view login;   // before the authority's last '@', without it
    bool hasLogin = false;
    std::string_view hostAndPath;  // the authority after the login, and the path
    std::string_view query;        // after the '?', without it
    bool hasQuery = false;
    std::string_view fragment;  // from the '#' on
};

bool SplitUrl(std::string_view source, UrlParts& parts)
{
    const size_t scheme = source.find("://");
    if (scheme == std::string_view::npos)
        return false;
    parts.scheme = source.substr(0, scheme + 3);
    std::string_view rest = source.substr(scheme + 3);
    const size_t hash = std::min(rest.find('#'), rest.size());
    parts.fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.hasQuery = true;
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    // The authority ends where FFmpeg's URL parser ends it.
    const size_t at = rest.substr(0, std::min(rest.find('/'), rest.size())).rfind('@');
    if (at != std::string_view::npos) {
        parts.hasLogin = true;
        parts.login = rest.substr(0, at);
        rest.remove_prefix(at + 1);
    }
    parts.hostAndPath = rest;
    return true;
}

// "user:password" becomes "user:***"; a login without password stays.
void RedactLogin(std::string& out, std::string_view login)
{
    const size_t colon = login.find(':');
    if (colon == std::string_view::npos)
        out.append(login);
    else
        out.append(login.substr(0, colon + 1)).append(kMask);
}

// "a=1&password=x" becomes "a=1&password=***".
void RedactQuery(std::string& out, std::string_view query)
{
    while (true) {
        const size_t end = std::min(query.find_first_of("&;"), query.size());
        const std::string_view pair = query.substr(0, end);
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && IsSecretName(pair.substr(0, equals)))
            out.append(pair.substr(0, equals + 1)).append(kMask);
        else
            out.append(pair);
        if (end == query.size())
            return;
        out.push_back(query[end]);
        query.remove_prefix(end + 1);
    }
}

}  // namespace

std::string RedactSourceSecrets(std::string_view source)
{
    UrlParts parts;
    if (!SplitUrl(source, parts))
        return std::string(source);
    std::string out(parts.scheme);
    if (parts.hasLogin) {
        RedactLogin(out, parts.login);
        out.push_back('@');
    }
    out.append(parts.hostAndPath);
    if (parts.hasQuery) {
        out.push_back('?');
        RedactQuery(out, parts.query);
    }
    out.append(parts.fragment);
    return out;
}

std::string RedactSecretsInText(std::string_view text)
{
    const auto isSchemeChar = [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; };
    const auto endsUrl = [](unsigned char c) {
        return std::isspace(c) || std::iscntrl(c) || c == '"' || c == '\'' || c == '<' || c == '>';
    };
    std::string out;
    size_t done = 0;  // text before this is in `out`
    size_t mark = text.find("://");
    while (mark != std::string_view::npos) {
        size_t start = mark;
        while (start > done && isSchemeChar(static_cast<unsigned char>(text[start - 1])))
            --start;
        size_t end = mark + 3;
        while (end < text.size() && !endsUrl(static_cast<unsigned char>(text[end])))
            ++end;
        out.append(text.substr(done, start - done));
        out.append(RedactSourceSecrets(text.substr(start, end - start)));
        done = end;
        mark = text.find("://", end);
    }
    out.append(text.substr(done));
    return out;
}

std::string StripSourceSecrets(std::string_view source)
{
    UrlParts parts;
    if (!SplitUrl(source, parts))
        return std::string(source);
    return std::string(parts.scheme).append(parts.hostAndPath);
}

}  // namespace ov
