#pragma once
// Camera sources may carry a login ("rtsp://user:secret@host/...") or a
// token in their query. Everything that logs, reports or names a file after
// a source passes it through here first. Plug-ins and the host share this
// one URL rule (the library links into both).

#include <string>
#include <string_view>
#include <vector>

namespace ov {

// True for a name whose value is a credential: a query parameter, path
// parameter or option key that contains "pas", "pwd", "token", "secret",
// "key", "credential", "auth", "signature", "hmac" or "streamid", or ends in
// "pw" or "sig", in any letter case.
bool IsSecretName(std::string_view name);

// The source with the password of its login (or the whole login when it has
// no password: a token as user name) replaced by "***", and the value of
// every "name=value" of its query or path whose name IsSecretName replaced by
// "***" (and every secret the station knows, KnownSecrets.h, where it stands
// as a value). A password may hold any character ('#', '?', '/', a quote, a
// blank): the login runs to the URL's last '@', unless FFmpeg's reading (up
// to the first '/', '?' or '#') finds a plain host and port. Anything that
// is not a URL comes back unchanged. The form for every log line, of the
// host and of the plug-ins, that names a device or a scanned source.
std::string RedactSourceSecrets(std::string_view source);

// The secrets of `source` as written in it: the password of its login and
// the values of its credential query parameters, each read as
// RedactSourceSecrets reads it. Nothing for a text that is not a URL.
std::vector<std::string> SourceSecretValues(std::string_view source);

// Where the last of those secrets ends in `source`; 0 when it has none.
size_t SecretsEnd(std::string_view source);

// A free text, such as a library's log line, with every URL in it passed
// through RedactSourceSecrets. A URL runs from its scheme to the next blank,
// control character, quote or angle bracket; one with a ':' after its "://"
// runs on past them to the last '@' that a host follows on the same line
// (before any next URL), since its password may hold them.
std::string RedactSecretsInText(std::string_view text);

// The source with its whole login, query and fragment removed, and its path
// from a segment holding a credential on ("rtsp://user:pw@cam:554/live?token=t"
// gives "rtsp://cam:554/live"): the
// form for debug file names and debug table columns. Anything that is not a
// URL comes back unchanged.
std::string StripSourceSecrets(std::string_view source);

}  // namespace ov
