// Hiding the secrets of camera URLs before they reach a log line or an
// error text.

#include "plugins/common/UrlRedaction.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ov {
namespace {

// Copies a source string piece by piece into a new one, masking a login's password and the values
// of credential-like query parameters. RedactSourceSecrets cuts the text into scheme, authority,
// path, query and fragment. RedactLogin and RedactQuery append their part to the same output
// string, so the pieces must be handled from left to right. No state is kept between calls.
constexpr std::string_view kMask = "***";

std::string Lower(std::string_view text)
{
    std::string out(text);
    // std::tolower is undefined for negative values, so each byte goes in as unsigned char.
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
    // A substring match after lowering: access_token and AuthKey count, and so does monkey,
    // through "key".
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// "user:password@" becomes "user:***@"; a login without password stays.
void RedactLogin(std::string& out, std::string_view authority)
{
    // The last '@' ends the login, so a password holding one is masked whole: user:p@ss@host
    // becomes user:***@host.
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        out.append(authority);
        return;
    }
    const std::string_view login = authority.substr(0, at);
    const size_t colon = login.find(':');
    if (colon == std::string_view::npos)
        out.append(login);
    else
        out.append(login.substr(0, colon + 1)).append(kMask);
    out.append(authority.substr(at));
}

// "a=1&password=x" becomes "a=1&password=***".
void RedactQuery(std::string& out, std::string_view query)
{
    while (true) {
        // Without a further separator find_first_of gives npos; min turns that into the remaining
        // length, which ends the loop below.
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
    const size_t scheme = source.find("://");
    if (scheme == std::string_view::npos)
        return std::string(source);
    std::string out(source.substr(0, scheme + 3));
    std::string_view rest = source.substr(scheme + 3);
    // The authority ends where FFmpeg's URL parser ends it.
    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    RedactLogin(out, rest.substr(0, authorityEnd));
    rest.remove_prefix(authorityEnd);

    const size_t question = rest.find('?');
    if (question == std::string_view::npos) {
        out.append(rest);
        return out;
    }
    out.append(rest.substr(0, question + 1));
    rest.remove_prefix(question + 1);
    // Without a '#', hash is the full length, so the whole rest is query and the last append adds
    // nothing.
    const size_t hash = std::min(rest.find('#'), rest.size());
    RedactQuery(out, rest.substr(0, hash));
    out.append(rest.substr(hash));
    return out;
}

}  // namespace ov
